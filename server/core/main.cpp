// Screen record, event loops and the update deferral.
#include "server/core/private.h"

#include "common/clock.h"
#include "common/scoped_lock.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <new>
#include <sys/select.h>
#include <unistd.h>


extern "C" {
// Nonzero on a little-endian host. The initial 1 is in place before constructors run; EndianProbe
// then stores the measured value, which buildScreenFormat reads to choose byte order and shifts.
char rfbEndianTest = 1;
}

namespace {

// Decided once at load time, before any screen exists.
struct EndianProbe {
    EndianProbe() {
        // A little-endian host stores the low byte of 1 first, so the first byte reads 1; on a
        // big-endian host it reads 0.
        const uint16_t one = 1;
        rfbEndianTest = *reinterpret_cast<const char*>(&one) == 1 ? 1 : 0;
    }
} endianProbe;

// At 8 pixels wide a row takes one byte, so 7 rows need 7 bytes here and 7 in the mask. Both
// arrays must keep matching the width and height given in defaultCursor.
unsigned char defaultCursorShape[] = {0x00, 0x42, 0x24, 0x18, 0x24, 0x42, 0x00};
unsigned char defaultCursorMask[] = {0xE7, 0xE7, 0x7E, 0x3C, 0x7E, 0xE7, 0xE7};

// rfbGetScreen puts this one static record into every screen it creates, so changing a field
// affects each screen still using it. rfbScreenCleanup recognises it by address and skips
// rfbFreeCursor.
rfbCursor defaultCursor = {
    0, 0, 0, 0,                      // owns nothing
    defaultCursorShape, defaultCursorMask,
    8, 7,                            // width, height
    3, 3,                            // hot spot
    0, 0, 0,                         // foreground black
    0xFFFF, 0xFFFF, 0xFFFF,          // background white
    nullptr, nullptr, 0};

// Installed by rfbGetScreen so that key and cut-text handling can call the callbacks without a
// null test. An application that replaces one must supply a real function.
void doNothingKey(rfbBool, uint32_t, rfbClientPtr) {}
void doNothingCutText(char*, int, rfbClientPtr) {}
rfbCursor* defaultGetCursor(rfbClientPtr client) { return client->screen->cursor; }

// Reads bitsPerPixel and depth from the screen, so both must be set before the call. With 8 bits
// per sample and 32 per pixel the maximum is 255 and the shifts are 0, 8, 16 on a little-endian
// host and 24, 16, 8 on a big-endian one; either way red is the first byte in memory.
void buildScreenFormat(rfbScreen* screen, int bitsPerSample) {
    rfbPixelFormat* f = &screen->screenFormat;
    // Clearing the whole record first gives unused bytes a fixed value, which rfbNewFramebuffer
    // relies on when it compares two formats with memcmp.
    memset(f, 0, sizeof *f);
    f->bitsPerPixel = static_cast<uint8_t>(screen->bitsPerPixel);
    f->depth = static_cast<uint8_t>(screen->depth);
    f->bigEndian = rfbEndianTest ? 0 : RFB_TRUE;
    f->trueColour = RFB_TRUE;
    screen->cmap.count = 0;
    screen->cmap.is16Bit = RFB_FALSE;
    screen->cmap.data.bytes = nullptr;
    if (screen->bitsPerPixel == 8) {
        // BGR233, whatever bitsPerSample says
        f->redMax = 7;
        f->greenMax = 7;
        f->blueMax = 3;
        // Red takes bits 0 to 2, green bits 3 to 5 and blue bits 6 and 7, so full blue alone is 3
        // << 6 = 192.
        f->redShift = 0;
        f->greenShift = 3;
        f->blueShift = 6;
        return;
    }
    const int s = bitsPerSample;
    // Five bits per sample give (1 << 5) - 1 = 31. The result must fit 16 bits, so 16 bits per
    // sample is the upper limit.
    const uint16_t max = static_cast<uint16_t>((1u << s) - 1);
    f->redMax = f->greenMax = f->blueMax = max;
    if (rfbEndianTest) {
        f->redShift = 0;
        f->greenShift = static_cast<uint8_t>(s);
        f->blueShift = static_cast<uint8_t>(2 * s);
    } else if (screen->bitsPerPixel == 24) {
        // Three bytes leave no spare one, so 8-bit samples sit at 16, 8 and 0. The branch below
        // shifts one sample further, which leaves the lowest bits unused.
        f->redShift = static_cast<uint8_t>(2 * s);
        f->greenShift = static_cast<uint8_t>(s);
        f->blueShift = 0;
    } else {
        f->redShift = static_cast<uint8_t>(3 * s);
        f->greenShift = static_cast<uint8_t>(2 * s);
        f->blueShift = static_cast<uint8_t>(s);
    }
}

// The deferral timers' clock: monotonic, on the scale of the time of day as
// it was when first read.  The timers' fields thus keep reading as times of
// day (code outside may set them so), while setting the wall clock neither
// stalls nor hurries a deferral.
long long deferralClockMs() {
    static const long long offsetMs = [] {
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        return static_cast<long long>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000 - rastra::monotonicMs();
    }();
    return rastra::monotonicMs() + offsetMs;
}

// One deferral timer: true when the deferral that started at *start has run
// for more than ms milliseconds (or starts in the future, as set from
// outside); starts it when none is running.  tv_usec 0 marks "not running"
// and a started timer never has it.
bool deferralExpired(struct timeval* start, int ms) {
    const long long t = deferralClockMs();
    if (start->tv_usec == 0) {
        start->tv_sec = static_cast<time_t>(t / 1000);
        start->tv_usec = static_cast<suseconds_t>(t % 1000 * 1000);
        if (start->tv_usec == 0) start->tv_usec = 1;
        return false;
    }
    const long long elapsed = t - (static_cast<long long>(start->tv_sec) * 1000 + start->tv_usec / 1000);
    if (elapsed < 0 || elapsed > ms) {
        start->tv_usec = 0;
        return true;
    }
    return false;
}

bool cursorShapeDue(rfbClientPtr cl) {
    return (cl->wantsCursorShape || cl->wantsRichCursor) && cl->cursorShapeChanged;
}

// Conditions under which a viewer has something to receive, apart from
// pixels it asked for that changed.
bool updateDueLocked(rfbClientPtr cl) {
    // The caller holds regionLock, since other threads change these regions and flags under it. An
    // empty wantedArea is not tested here; both callers check that first.
    rfbScreen* s = cl->screen;
    // A viewer that takes no cursor shapes sees the cursor as pixels, so a pointer that differs
    // from the last shown position is itself a reason to send. Viewers that do take shapes learn
    // of movement through cursorMoved.
    const bool wantsShapes = cl->wantsCursorShape || cl->wantsRichCursor;
    // the one-time replies are due on their own: a static screen must still
    // answer a viewer that asked for them
    return cursorShapeDue(cl) || cl->wantsSupportedMessages || cl->wantsSupportedEncodings ||
           cl->wantsServerIdentity ||
           (!wantsShapes && (cl->shownCursorX != s->pointerX || cl->shownCursorY != s->pointerY)) ||
           (cl->wantsNewFBSize && cl->fbSizeChangePending) || (cl->wantsCursorPos && cl->cursorMoved) ||
           !sraRgnEmpty(cl->copyArea) || !sraRgnEmpty(cl->dirtyArea);
}

// ---------------------------------------------------------------- threads

void* outputThreadMain(void* arg) {
    auto* cl = static_cast<rfbClientPtr>(arg);
    rfbScreen* screen = cl->screen;
    while (cl->sock != -1) {
        if (cl->state != rfbStateNormal || cl->onHold) {
            rastra::sleepMs(screen->deferUpdateMs > 0 ? screen->deferUpdateMs : 1);
            continue;
        }
        rastra::ScopedLock regions(cl->regionLock);
        bool due = false;
        if (!sraRgnEmpty(cl->wantedArea)) {
            due = updateDueLocked(cl);
            if (!due) {
                sraRgn* overlap = sraRgnCreateRgn(cl->dirtyArea);
                due = sraRgnAnd(overlap, cl->wantedArea);
                sraRgnDestroy(overlap);
            }
        }
        if (!due) {
            // a bounded wait, so that a closed socket is noticed even when
            // nobody signals
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 1;
            if (cl->sock != -1) pthread_cond_timedwait(&cl->regionCond, &cl->regionLock, &until);
            continue;
        }
        regions.unlock();
        rastra::sleepMs(screen->deferUpdateMs);  // gather more changes
        sraRgn* updateRegion;
        {
            rastra::ScopedLock lock(cl->regionLock);
            updateRegion = sraRgnCreateRgn(cl->dirtyArea);
        }
        rfbIncrClientRef(cl);
        {
            rastra::ScopedLock lock(cl->sendLock);
            rfbSendFramebufferUpdate(cl, updateRegion);
        }
        rfbDecrClientRef(cl);
        sraRgnDestroy(updateRegion);
    }
    return nullptr;
}

}  // namespace

void* rastra::sessionInputThread(void* arg) {
    auto* cl = static_cast<rfbClientPtr>(arg);
    rfbScreen* screen = cl->screen;
    rfbScreenPrivate* priv = screen->priv;
    const bool haveOutput = pthread_create(&cl->outputThread, nullptr, outputThreadMain, cl) == 0;
    if (!haveOutput) rfbErr("rfbStartOnHoldClient: cannot start the output thread\n");
    while (cl->sock != -1) {
        const int sock = cl->sock;
        if (!rastra::fdFitsSelectSet(sock, "clientInput")) {
            rfbCloseClient(cl);
            break;
        }
        fd_set rfds, wfds, efds;
        FD_ZERO(&rfds);
        FD_ZERO(&wfds);
        FD_ZERO(&efds);
        FD_SET(sock, &rfds);
        FD_SET(sock, &efds);
        if (cl->ultraTransfer) FD_SET(sock, &wfds);
        // a deferred pointer event is delivered by this thread, which also
        // delivers the undeferred ones
        struct timeval tv = {60, 0};
        if (cl->pendingPtrX >= 0 && !cl->viewOnly) {
            if (screen->deferPointerMs == 0 || deferralExpired(&cl->pointerDeferStart, screen->deferPointerMs)) {
                screen->onPointerEvent(cl->ptrButtonMask, cl->pendingPtrX, cl->pendingPtrY, cl);
                cl->pendingPtrX = -1;
            } else {
                const int ms = screen->deferPointerMs + 1;
                tv.tv_sec = ms / 1000;
                tv.tv_usec = (ms % 1000) * 1000L;
            }
        }
        const int n = select(sock + 1, &rfds, cl->ultraTransfer ? &wfds : nullptr, &efds, &tv);
        if (n < 0) {
            if (errno == EINTR) continue;
            rfbLogPerror("ReadExact: select");
            break;
        }
        if (n == 0 || (!FD_ISSET(sock, &rfds) && !FD_ISSET(sock, &efds))) {
            rfbSendFileTransferChunk(cl);
            continue;
        }
        rastra::processClientInput(cl);
    }
    {
        rastra::ScopedLock lock(cl->regionLock);
        pthread_cond_signal(&cl->regionCond);
    }
    if (haveOutput) pthread_join(cl->outputThread, nullptr);
    rfbClientConnectionGone(cl);
    // last: after this the screen may be cleaned up
    {
        rastra::ScopedLock lock(priv->threadLock);
        priv->sessionThreads--;
        pthread_cond_broadcast(&priv->threadCond);
    }
    return nullptr;
}

namespace {

void* listenerThreadMain(void* arg) {
    auto* screen = static_cast<rfbScreen*>(arg);
    rfbScreenPrivate* priv = screen->priv;
    for (;;) {
        fd_set rfds;
        FD_ZERO(&rfds);
        int maxFd = priv->wakePipe[0];
        FD_SET(priv->wakePipe[0], &rfds);
        // out of descriptors, the listeners are left alone for a pause
        const long long pausedMs = priv->acceptPause.remainingMs();
        if (pausedMs == 0)
            for (int fd : {screen->listenFd, screen->listenFd6}) {
                if (fd < 0) continue;
                FD_SET(fd, &rfds);
                if (fd > maxFd) maxFd = fd;
            }
        // the HTTP server is served by this thread too, with a time-out so
        // that a stalled reply is given up in time; a pause ends the wait
        // when it is over
        fd_set wfds;
        FD_ZERO(&wfds);
        maxFd = rastraHttpAddFds(screen, &rfds, &wfds, maxFd);
        long long waitMs = screen->httpDir ? 100 : -1;
        if (pausedMs > 0 && (waitMs < 0 || pausedMs < waitMs)) waitMs = pausedMs;
        struct timeval tv = {static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000 * 1000)};
        const int n = select(maxFd + 1, &rfds, &wfds, nullptr, waitMs < 0 ? nullptr : &tv);
        if (n < 0) {
            if (errno == EINTR) continue;
            rfbLogPerror("listenerRun: error in select");
            return nullptr;
        }
        if (FD_ISSET(priv->wakePipe[0], &rfds)) return nullptr;
        if (screen->httpDir) rfbHttpCheckFds(screen);
        const int listeners[2] = {screen->listenFd, screen->listenFd6};
        for (int fd : listeners) {
            if (fd < 0 || !FD_ISSET(fd, &rfds)) continue;
            struct sockaddr_in peer;
            socklen_t len = sizeof peer;
            const int sock = accept(fd, reinterpret_cast<struct sockaddr*>(&peer), &len);
            if (sock < 0) {
                const int error = errno;
                if (!priv->acceptPause.startIfExhausted(error, "listenerRun")) {
                    errno = error;
                    rfbLogPerror("rfbCheckFds: accept");
                }
                continue;
            }
            if (!rastra::fdFitsSelectSet(sock, "listenerRun")) {
                close(sock);
                continue;
            }
            rfbClientPtr cl = rfbNewClient(screen, sock);
            if (cl && !cl->onHold) rfbStartOnHoldClient(cl);
        }
    }
}

void stopListener(rfbScreen* screen) {
    rfbScreenPrivate* priv = screen->priv;
    // Makes a second call harmless: rfbShutdownServer followed by rfbScreenCleanup stops the
    // listener once. The caller must not be the listener thread, which would be joining itself.
    if (!priv->listenerRunning) return;
    const char wake = 1;
    // A signal can interrupt the write before the byte is stored. Without the retry the join below
    // could wait forever.
    while (write(priv->wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    pthread_join(priv->listenerThread, nullptr);
    priv->listenerRunning = false;
}

// Sessions served by their own threads tear themselves down; wait for that.
void waitForSessionThreads(rfbScreen* screen) {
    rfbScreenPrivate* priv = screen->priv;
    rastra::ScopedLock lock(priv->threadLock);
    while (priv->sessionThreads > 0) pthread_cond_wait(&priv->threadCond, &priv->threadLock);
}

void closeAndRemoveSessions(rfbScreen* screen) {
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr cl = rfbClientIteratorNext(it);
    while (cl) {
        // Threaded sessions are just closed here and finish on their own, so callers follow up
        // with waitForSessionThreads. The others have no thread to do it and are released on the
        // spot.
        if (cl->threadsStarted) {
            // its input thread tears it down; close it while we hold a reference
            rfbCloseClient(cl);
            cl = rfbClientIteratorNext(it);
        } else {
            // The iterator moves on before the session is released, since the current entry is
            // gone afterwards.
            rfbClientPtr next = rfbClientIteratorNext(it);
            rfbCloseClient(cl);
            rfbClientConnectionGone(cl);
            cl = next;
        }
    }
    rfbReleaseClientIterator(it);
}

}  // namespace

extern "C" {

// Builds a screen in stages: memory and wake pipe, defaults, command-line options, then format,
// cursor and callbacks. It returns null on failure. The frame buffer is left for the application
// to set.
rfbScreen* rfbGetScreen(int* argc, char** argv, int width, int height, int bitsPerSample,
                        int /*samplesPerPixel*/, int bytesPerPixel) {
    // Zeroed memory leaves optional callbacks such as onTextChat and onXvp null, which the message
    // handlers test before calling.
    auto* screen = static_cast<rfbScreen*>(calloc(1, sizeof(rfbScreen)));
    if (!screen) return nullptr;
    auto* priv = new (std::nothrow) rfbScreenPrivate;
    if (!priv || pipe2(priv->wakePipe, O_CLOEXEC) != 0) {
        rfbLogPerror("rfbGetScreen");
        delete priv;
        free(screen);
        return nullptr;
    }
    screen->priv = priv;
    rastra::initLogLock();

    if (width % 4 != 0) rfbErr("WARNING: Width (%d) is not a multiple of 4. VncViewer has problems with that.\n", width);

    screen->port = 5900;
    screen->port6 = 5900;
    // Zero is a valid descriptor, so unopened sockets need -1 to be told apart from it.
    screen->listenFd = -1;
    screen->listenFd6 = -1;
    screen->udpFd = -1;
    screen->presetSock = -1;
    screen->httpListenFd = -1;
    screen->httpListenFd6 = -1;
    screen->httpConnFd = -1;
    FD_ZERO(&screen->watchedFds);
    screen->desktopName = "RastraServer";
    screen->deferUpdateMs = 5;
    screen->rectLimit = 50;
    screen->firstViewOnlyPassword = 1;
    screen->advertisedMajor = 3;
    screen->advertisedMinor = 8;
    screen->ignoreBrokenPipe = RFB_TRUE;
    // 16 << 20 is 16777216 bytes, the largest cut text handleCutText accepts unless the
    // application changes it.
    screen->maxCutTextBytes = 16u << 20;
    screen->checkPassword = rfbDefaultPasswordCheck;
    screen->width = width;
    screen->height = height;
    screen->bitsPerPixel = screen->depth = 8 * bytesPerPixel;

    // Runs after the defaults so that options can replace them. On failure cursorLock is not
    // initialised yet, so the pipe and memory are released by hand instead of through
    // rfbScreenCleanup.
    if (!rfbProcessArguments(screen, argc, argv)) {
        close(priv->wakePipe[0]);
        close(priv->wakePipe[1]);
        delete priv;
        free(screen);
        return nullptr;
    }

    if (gethostname(screen->hostName, sizeof screen->hostName) != 0) screen->hostName[0] = '\0';
    // gethostname need not terminate a name that it had to cut short.
    screen->hostName[sizeof screen->hostName - 1] = '\0';
    screen->bytesPerRow = width * bytesPerPixel;
    buildScreenFormat(screen, bitsPerSample);

    screen->cursor = &defaultCursor;
    pthread_mutex_init(&screen->cursorLock, nullptr);
    screen->runsInBackground = RFB_FALSE;

    screen->onKeyEvent = doNothingKey;
    screen->onReleaseAllKeys = rfbDoNothingWithClient;
    screen->onPointerEvent = rfbDefaultPtrAddEvent;
    screen->onCutText = doNothingCutText;
    screen->getCursor = defaultGetCursor;
    screen->chooseTranslation = rfbSetTranslateFunction;
    screen->onNewSession = [](rfbClientPtr) { return rfbClientAccept; };

    rfbClientListInit(screen);
    return screen;
}

void rfbNewFramebuffer(rfbScreen* screen, char* framebuffer, int width, int height, int bitsPerSample,
                       int /*samplesPerPixel*/, int bytesPerPixel) {
    const rfbPixelFormat old = screen->screenFormat;
    if (width % 4 != 0) rfbErr("WARNING: New width (%d) is not a multiple of 4.\n", width);
    screen->width = width;
    screen->height = height;
    screen->bitsPerPixel = screen->depth = 8 * bytesPerPixel;
    screen->bytesPerRow = width * bytesPerPixel;
    buildScreenFormat(screen, bitsPerSample);
    const bool formatChanged = memcmp(&old, &screen->screenFormat, sizeof old) != 0;
    screen->frameBuffer = framebuffer;
    {
        rastra::ScopedLock lock(screen->cursorLock);
        if (screen->pointerX >= width) screen->pointerX = width - 1;
        if (screen->pointerY >= height) screen->pointerY = height - 1;
    }

    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (formatChanged) screen->chooseTranslation(cl);
        rastra::ScopedLock lock(cl->regionLock);
        sraRgnDestroy(cl->dirtyArea);
        cl->dirtyArea = sraRgnCreateRect(0, 0, width, height);
        sraRgnMakeEmpty(cl->copyArea);
        cl->copyOffsetX = cl->copyOffsetY = 0;
        if (cl->wantsNewFBSize) cl->fbSizeChangePending = RFB_TRUE;
        pthread_cond_signal(&cl->regionCond);
    }
    rfbReleaseClientIterator(it);
}

void rfbInitServerWithPthreadsAndZRLE(rfbScreen* screen) {
    rfbInitSockets(screen);
    rfbHttpInitSockets(screen);
    // Writing to a closed connection then fails with an error instead of ending the process. The
    // setting applies to the whole process, not to this screen alone.
    if (screen->ignoreBrokenPipe) signal(SIGPIPE, SIG_IGN);
}

void rfbShutdownServer(rfbScreen* screen, rfbBool disconnectClients) {
    if (!screen) return;
    // The listener goes first so that it cannot add sessions while the existing ones are being
    // closed.
    stopListener(screen);
    if (disconnectClients) {
        closeAndRemoveSessions(screen);
        waitForSessionThreads(screen);
    }
    rfbShutdownSockets(screen);
    rfbHttpShutdownSockets(screen);
}

// Releases the screen and what it owns, but not its main frame buffer, which belongs to the
// application. Threads must end before anything they read is freed.
void rfbScreenCleanup(rfbScreen* screen) {
    if (!screen) return;
    rfbScreenPrivate* priv = screen->priv;
    if (priv) {
        // background threads must be gone before the record is freed
        stopListener(screen);
        if (screen->runsInBackground) {
            closeAndRemoveSessions(screen);
            waitForSessionThreads(screen);
        }
    }
    // an application may clean up without shutting the server down first
    rfbHttpShutdownSockets(screen);
    // The variant that includes closed sessions is needed, because one whose socket is already -1
    // still has memory to release.
    rfbClientIteratorPtr it = rfbGetClientIteratorWithClosed(screen);
    rfbClientPtr cl = rfbClientIteratorNext(it);
    while (cl) {
        rfbClientPtr next = rfbClientIteratorNext(it);
        rfbClientConnectionGone(cl);
        cl = next;
    }
    rfbReleaseClientIterator(it);
    if (screen->udpClient) {
        rfbClientConnectionGone(screen->udpClient);
        screen->udpClient = nullptr;
    }
    free(screen->cmap.data.bytes);
    screen->cmap.data.bytes = nullptr;
    free(screen->savedUnderCursor);
    screen->savedUnderCursor = nullptr;
    if (screen->cursor && screen->cursor != &defaultCursor) rfbFreeCursor(screen->cursor);
    screen->cursor = nullptr;
    free(screen->versionIdentity);
    rfbScreen* copy = screen->nextScaledCopy;
    while (copy) {
        // The link is read before its record is freed. Unlike the main screen, scaled copies own
        // their frame buffers.
        rfbScreen* following = copy->nextScaledCopy;
        free(copy->frameBuffer);
        pthread_mutex_destroy(&copy->cursorLock);
        delete copy->priv;
        free(copy);
        copy = following;
    }
    if (priv) {
        if (priv->wakePipe[0] >= 0) close(priv->wakePipe[0]);
        if (priv->wakePipe[1] >= 0) close(priv->wakePipe[1]);
        delete priv;
    }
    pthread_mutex_destroy(&screen->cursorLock);
    free(screen);
}

rfbBool rfbProcessEvents(rfbScreen* screen, long usec) {
    // A negative value selects the deferral time: 5 ms becomes 5000 microseconds.
    if (usec < 0) usec = screen->deferUpdateMs * 1000L;
    rfbCheckFds(screen, usec);
    rfbHttpCheckFds(screen);
    rfbBool result = RFB_FALSE;
    rfbClientIteratorPtr it = rfbGetClientIteratorWithClosed(screen);
    rfbClientPtr cl = rfbClientIteratorHead(it);
    while (cl) {
        result = rfbUpdateClient(cl);
        // Fetched before a possible release of cl, after which the iterator could not step on from
        // it.
        rfbClientPtr next = rfbClientIteratorNext(it);
        if (cl->sock == -1) {
            rfbClientConnectionGone(cl);
            result = RFB_TRUE;
        }
        cl = next;
    }
    rfbReleaseClientIterator(it);
    return result;
}

// In the background the listener thread takes over, usec is ignored and the call returns at once.
// In the foreground it blocks, making passes with rfbProcessEvents until rfbIsActive says no.
void rfbRunEventLoop(rfbScreen* screen, long usec, rfbBool runInBackground) {
    if (runInBackground) {
        rfbScreenPrivate* priv = screen->priv;
        if (priv->listenerRunning) return;
        screen->runsInBackground = RFB_TRUE;
        if (pthread_create(&priv->listenerThread, nullptr, listenerThreadMain, screen) != 0) {
            rfbLogPerror("rfbRunEventLoop: cannot start the listener thread");
            return;
        }
        priv->listenerRunning = true;
        return;
    }
    if (usec < 0) usec = screen->deferUpdateMs * 1000L;
    while (rfbIsActive(screen)) rfbProcessEvents(screen, usec);
}

rfbBool rfbIsActive(rfbScreen* screen) {
    // Sessions still open keep the loop running after netState reaches 2, so viewers left
    // connected at shutdown continue to be served.
    return (screen->netState != 2 || screen->sessionList != nullptr) ? RFB_TRUE : RFB_FALSE;
}

void rfbSetProtocolVersion(rfbScreen* screen, int major, int minor) {
    // Accepts 3.3 to 3.8. Anything else is logged and leaves the earlier version in force.
    if (major != 3 || minor < 3 || minor > 8) {
        rfbLog("rfbSetProtocolVersion(%d,%d) set to invalid values\n", major, minor);
        return;
    }
    screen->advertisedMajor = major;
    screen->advertisedMinor = minor;
}

void rfbSetServerVersionIdentity(rfbScreen* screen, const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // Freed after formatting, so the old identity may itself be an argument. Text beyond 255
    // characters is cut.
    free(screen->versionIdentity);
    screen->versionIdentity = strdup(buf);
}

void rfbDefaultPtrAddEvent(int /*buttonMask*/, int x, int y, rfbClientPtr client) {
    rfbScreen* screen = client->screen;
    bool moved;
    {
        rastra::ScopedLock lock(screen->cursorLock);
        moved = x != screen->pointerX || y != screen->pointerY;
        if (moved) {
            screen->pointerX = x;
            screen->pointerY = y;
        }
    }
    if (!moved) return;
    if (client->wantsCursorPos) client->cursorMoved = RFB_FALSE;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr other = rfbClientIteratorNext(it)) {
        if (other != client && other->wantsCursorPos) other->cursorMoved = RFB_TRUE;
    }
    rfbReleaseClientIterator(it);
}

void rfbDoNothingWithClient(rfbClientPtr) {}

rfbBool rfbUpdateClient(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    bool due = false;
    if (cl->sock != -1 && !cl->onHold) {
        rastra::ScopedLock lock(cl->regionLock);
        due = !sraRgnEmpty(cl->wantedArea) && updateDueLocked(cl);
    }
    if (due) {
        bool send = screen->deferUpdateMs == 0 || deferralExpired(&cl->deferStart, screen->deferUpdateMs);
        if (send) {
            sraRgn* updateRegion;
            {
                rastra::ScopedLock lock(cl->regionLock);
                updateRegion = sraRgnCreateRgn(cl->dirtyArea);
            }
            {
                rastra::ScopedLock lock(cl->sendLock);
                rfbSendFramebufferUpdate(cl, updateRegion);
            }
            sraRgnDestroy(updateRegion);
        }
    }
    if (!cl->viewOnly && cl->pendingPtrX >= 0 && cl->sock != -1) {
        if (screen->deferPointerMs == 0 || deferralExpired(&cl->pointerDeferStart, screen->deferPointerMs)) {
            screen->onPointerEvent(cl->ptrButtonMask, cl->pendingPtrX, cl->pendingPtrY, cl);
            cl->pendingPtrX = -1;
        }
    }
    return due ? RFB_TRUE : RFB_FALSE;
}

}  // extern "C"
