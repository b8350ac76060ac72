// Viewer sessions: creation, version exchange, ClientInit, the session list
// with its iterators and reference counts, and teardown.
#include "server/core/private.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/scoped_lock.h"
#include "protocol/rfbswap.h"
#include "server/encodings/encoder_state.h"

using rastra::wire::put16;
using rastra::wire::put32;

namespace {

// Guards sessionList and the prev, next and unlinked links of its sessions. It is a plain mutex,
// so code holding it must not call linkAtHead, unlink or the iterator functions, which take it
// themselves. Where a session's refLock is needed as well, this lock is taken first and refLock
// inside it; taking them the other way round could deadlock with an iterator.
pthread_mutex_t clientListLock = PTHREAD_MUTEX_INITIALIZER;

// Puts a session that is ready for use in front of the list. From here on other threads can find
// it through an iterator and reference it, so its refLock has to exist already.
void linkAtHead(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    rastra::lockClientList();
    cl->refCount = 0;
    cl->prev = nullptr;
    cl->next = screen->sessionList;
    if (screen->sessionList) screen->sessionList->prev = cl;
    screen->sessionList = cl;
    rastra::unlockClientList();
}

// Takes the session off the list so that no iterator can newly reach it; references already held
// stay valid. The session keeps its own next pointer, which is why iterators test the unlinked
// flag before they follow it.
void unlink(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    rastra::lockClientList();
    // The flag makes a second call harmless: without it, stale neighbour pointers would be written
    // back into the list.
    if (!cl->unlinked) {
        // With a list A, B, C, removing B sets A's next to C and C's prev to A. Removing A has no
        // predecessor to patch, so the head moves to B.
        if (cl->prev)
            cl->prev->next = cl->next;
        else
            screen->sessionList = cl->next;
        if (cl->next) cl->next->prev = cl->prev;
        cl->unlinked = RFB_TRUE;
    }
    rastra::unlockClientList();
}

// Offers a new session to every registered extension.
void offerToExtensions(rfbClientPtr cl) {
    for (rfbProtocolExtension* e = rfbGetExtensionIterator(); e; e = e->next) {
        // The extension can hand back private data through this pointer; it is stored with the
        // slot when the session is accepted by clientCreated.
        void* data = nullptr;
        if (e->clientCreated && e->clientCreated(cl, &data)) rfbEnableExtension(cl, e, data);
    }
    rfbReleaseExtensionIterator();
}

// Frees a session that has no list links, and whose regions and locks need no teardown. It undoes
// the scaledUserCount increment made at creation, but leaves the socket and the extension slots to
// the caller. A UDP session has no host, and free accepts the null pointer.
void discardUnlisted(rfbClientPtr cl) {
    cl->viewScreen->scaledUserCount--;
    rfbResetStats(cl);
    free(cl->host);
    free(cl);
}

// Full teardown of a session that failed during creation.
rfbClientPtr failCreation(rfbClientPtr cl) {
    // Usable only after linkAtHead, because rfbClientConnectionGone destroys the regions and locks
    // that are set up just before it. Earlier failures go through discardUnlisted. The null result
    // lets callers return it directly.
    rfbCloseClient(cl);
    rfbClientConnectionGone(cl);
    return nullptr;
}

// Sends a reason text with its length in front, then closes the session whether or not the write
// worked. With failedHeader a zero word comes first: the reason "No" goes out as 0, 2, "No", ten
// bytes in total, and without the header as 2, "No", six bytes. If the buffer cannot be allocated,
// the session is closed without a reason.
void sendReason(rfbClientPtr cl, const char* reason, bool failedHeader, const char* what) {
    const size_t textLen = strlen(reason);
    const size_t headerLen = failedHeader ? 8 : 4;
    char* buf = static_cast<char*>(malloc(headerLen + textLen));
    if (buf) {
        size_t off = 0;
        if (failedHeader) {
            put32(buf, 0);
            off = 4;
        }
        put32(buf + off, static_cast<uint32_t>(textLen));
        memcpy(buf + headerLen, reason, textLen);
        // Header and text go out in one write, so no other message can fall between them.
        if (rfbWriteExact(cl, buf, static_cast<int>(headerLen + textLen)) < 0) rfbLogPerror(what);
        free(buf);
    }
    rfbCloseClient(cl);
}

rfbClientPtr newTcpClient(rfbScreen* screen, int sock) {
    auto* cl = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
    if (!cl) {
        rfbErr("rfbNewClient: out of memory\n");
        close(sock);
        return nullptr;
    }
    cl->screen = screen;
    cl->sock = sock;
    cl->viewOnly = RFB_FALSE;
    cl->viewScreen = screen;
    screen->scaledUserCount++;
    rfbResetStats(cl);
    cl->userData = nullptr;
    cl->onGone = rfbDoNothingWithClient;

    struct sockaddr_in addr;
    socklen_t addrLen = sizeof addr;
    memset(&addr, 0, sizeof addr);
    getpeername(sock, reinterpret_cast<struct sockaddr*>(&addr), &addrLen);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    cl->host = strdup(text);

    rfbLog("  other clients:\n");
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr other = rfbClientIteratorNext(it)) rfbLog("     %s\n", other->host);
    rfbReleaseClientIterator(it);

    if (!rastra::fdFitsSelectSet(sock, "rfbNewClient") || !rfbSetNonBlocking(sock)) {
        close(sock);
        discardUnlisted(cl);
        return nullptr;
    }
    const int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        rfbLogPerror("setsockopt failed");
        close(sock);
        discardUnlisted(cl);
        return nullptr;
    }

    FD_SET(sock, &screen->watchedFds);
    if (sock > screen->highestFd) screen->highestFd = sock;

    pthread_mutex_init(&cl->writeLock, nullptr);
    pthread_mutex_init(&cl->refLock, nullptr);
    {
        // recursive: a new pixel format and its translation tables are
        // swapped as one step under sendLock, and the translation code,
        // which an application may replace, takes it too
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&cl->sendLock, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    pthread_cond_init(&cl->refZeroCond, nullptr);
    cl->state = rfbStateProtocolVersion;
    cl->isReverse = RFB_FALSE;
    cl->cmapReady = RFB_FALSE;
    cl->copyRectAllowed = RFB_FALSE;
    cl->chosenEncoding = -1;
    cl->correTileW = 48;
    cl->correTileH = 48;
    cl->zrleStream = nullptr;
    cl->copyArea = sraRgnCreate();
    cl->copyOffsetX = cl->copyOffsetY = 0;
    cl->dirtyArea = sraRgnCreateRect(0, 0, screen->width, screen->height);
    pthread_mutex_init(&cl->regionLock, nullptr);
    pthread_cond_init(&cl->regionCond, nullptr);
    cl->wantedArea = sraRgnCreate();
    cl->format = screen->screenFormat;
    cl->translatePixels = rfbTranslateNone;
    cl->translateTables = nullptr;

    linkAtHead(cl);

    cl->requestedQuality = -1;
    cl->tightCompression = 6;
    cl->jpegSubsampling = 0;
    cl->ultraTransfer = nullptr;
    cl->ledState = -1;
    {
        rastra::ScopedLock lock(screen->cursorLock);
        cl->shownCursorX = screen->pointerX;
        cl->shownCursorY = screen->pointerY;
    }
    cl->zlibStreamReady = RFB_FALSE;
    cl->zlibDeflateLevel = 5;
    cl->sliceY = 0;
    cl->enabledExtensions = nullptr;
    cl->pendingPtrX = -1;

    if (!webSocketsCheck(cl)) return failCreation(cl);

    char version[sz_rfbProtocolVersionMsg + 1];
    snprintf(version, sizeof version, rfbProtocolVersionFormat, screen->advertisedMajor, screen->advertisedMinor);
    if (rfbWriteExact(cl, version, sz_rfbProtocolVersionMsg) < 0) {
        rfbLogPerror("rfbNewClient: write");
        return failCreation(cl);
    }

    offerToExtensions(cl);

    switch (screen->onNewSession ? screen->onNewSession(cl) : rfbClientAccept) {
    case rfbClientOnHold:
        cl->onHold = RFB_TRUE;
        break;
    case rfbClientRefuse:
        return failCreation(cl);
    case rfbClientAccept:
    default:
        cl->onHold = RFB_FALSE;
        break;
    }
    return cl;
}

}  // namespace

namespace rastra {
void lockClientList() { pthread_mutex_lock(&clientListLock); }
void unlockClientList() { pthread_mutex_unlock(&clientListLock); }
}  // namespace rastra

// ---------------------------------------------------------------- handshake

void rfbProcessClientProtocolVersion(rfbClientPtr cl) {
    char text[sz_rfbProtocolVersionMsg + 1];
    // Zero means the peer closed the connection, a negative value a read error; the two differ
    // just in what is logged.
    const int n = rfbReadExact(cl, text, sz_rfbProtocolVersionMsg);
    if (n <= 0) {
        if (n == 0)
            rfbLog("rfbProcessClientProtocolVersion: client gone\n");
        else
            rfbLogPerror("rfbProcessClientProtocolVersion: read");
        rfbCloseClient(cl);
        return;
    }
    // The wire text carries no terminator, and sscanf needs one.
    text[sz_rfbProtocolVersionMsg] = '\0';
    int major = 0, minor = 0;
    if (sscanf(text, rfbProtocolVersionFormat, &major, &minor) != 2) {
        // the peer's bytes may hold anything: print only the printable ones
        for (char& c : text)
            if (c && (c < 0x20 || c > 0x7e)) c = '.';
        rfbErr("rfbProcessClientProtocolVersion: not a valid RFB client: %s\n", text);
        rfbCloseClient(cl);
        return;
    }
    rfbLog("Client Protocol Version %d.%d\n", major, minor);
    // A different major version is refused, while the minor version is free to differ.
    if (major != rfbProtocolMajorVersion) {
        rfbErr("RFB protocol version mismatch - server %d.%d, client %d.%d", cl->screen->advertisedMajor,
               cl->screen->advertisedMinor, major, minor);
        rfbCloseClient(cl);
        return;
    }
    cl->peerMajor = rfbProtocolMajorVersion;
    // The viewer's answer counts here, not the advertised version: if the server offered 3.8 and
    // the viewer replied 3.3, the session goes on with minor 3.
    cl->peerMinor = minor;
    rfbLog("Protocol version sent %d.%d, using %d.%d\n", rfbProtocolMajorVersion, minor, rfbProtocolMajorVersion,
           minor);
    rfbAuthNewClient(cl);
}

// Answers ClientInit with the screen size, pixel format and name, moves the session to the normal
// state and then settles whether it may coexist with other viewers. A failed read or write closes
// the session before it reaches the normal state.
void rfbProcessClientInitMessage(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    // Stays 1 when the session arrives in the shared state: no byte is read in that case and the
    // viewer counts as willing to share.
    uint8_t shared = 1;
    if (cl->state == rfbStateInitialisationShared) {
        cl->state = rfbStateInitialisation;
    } else {
        const int n = rfbReadExact(cl, reinterpret_cast<char*>(&shared), 1);
        if (n <= 0) {
            if (n == 0)
                rfbLog("rfbProcessClientInitMessage: client gone\n");
            else
                rfbLogPerror("rfbProcessClientInitMessage: read");
            rfbCloseClient(cl);
            return;
        }
    }

    // Large enough for the 24-byte fixed part and a name cut to 127 bytes, 151 in total.
    char buf[256];
    memset(buf, 0, sizeof buf);
    put16(buf, static_cast<uint16_t>(screen->width));
    put16(buf + 2, static_cast<uint16_t>(screen->height));
    // A copy, because the swaps below must not alter the format that the screen itself uses.
    rfbPixelFormat f = screen->screenFormat;
    // The maxima go out big-endian. On a little-endian host 255 (0x00FF) becomes 0xFF00 in memory,
    // which puts the bytes 00 FF on the wire.
    f.redMax = rastra::wire::swap16IfLE(f.redMax);
    f.greenMax = rastra::wire::swap16IfLE(f.greenMax);
    f.blueMax = rastra::wire::swap16IfLE(f.blueMax);
    // flags go out as 0 or 1: viewers that compare with 1 exist
    f.bigEndian = f.bigEndian ? 1 : 0;
    f.trueColour = f.trueColour ? 1 : 0;
    memcpy(buf + 4, &f, sz_rfbPixelFormat);
    const char* name = screen->desktopName ? screen->desktopName : "";
    const size_t nameLen = strnlen(name, 127);
    memcpy(buf + sz_rfbServerInitMsg, name, nameLen);
    put32(buf + 20, static_cast<uint32_t>(nameLen));
    // The name is sent without a terminator, as its length is in the header: "desk" gives 24 + 4 =
    // 28 bytes.
    if (rfbWriteExact(cl, buf, static_cast<int>(sz_rfbServerInitMsg + nameLen)) < 0) {
        rfbLogPerror("rfbProcessClientInitMessage: write");
        rfbCloseClient(cl);
        return;
    }

    for (rfbExtensionSlot* s = cl->enabledExtensions; s;) {
        // Read before clientReady and rfbDisableExtension run, since disabling can remove this
        // slot from the list.
        rfbExtensionSlot* following = s->next;
        if (s->extension->clientReady && !s->extension->clientReady(cl, s->data))
            rfbDisableExtension(cl, s->extension);
        s = following;
    }

    cl->state = rfbStateNormal;

    // Sharing ends here for reverse connections and wherever sharing is permitted. neverShared
    // wins over both alwaysShared and the viewer's byte; alwaysShared in turn overrides a byte of
    // 0. With neither set, the byte decides: 1 returns here, 0 goes on to the exclusive handling.
    if (cl->isReverse || (!screen->neverShared && (screen->alwaysShared || shared))) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    // With dontDisconnect the newcomer gives way to an established viewer; otherwise the
    // established ones are closed below.
    if (screen->dontDisconnect) {
        bool existing = false;
        // The newcomer is itself in the normal state by now, so it must be excluded. Sessions
        // still in their handshake do not count.
        while (rfbClientPtr other = rfbClientIteratorNext(it))
            if (other != cl && other->state == rfbStateNormal) existing = true;
        rfbReleaseClientIterator(it);
        if (existing) {
            rfbLog("-dontdisconnect: Not shared & existing client\n");
            rfbLog("  refusing new client %s\n", cl->host);
            rfbCloseClient(cl);
        }
        return;
    }
    while (rfbClientPtr other = rfbClientIteratorNext(it)) {
        // In background mode the iterator's reference keeps the other session from being freed
        // while it is logged and closed here; its teardown is left to rfbClientConnectionGone.
        if (other != cl && other->state == rfbStateNormal) {
            rfbLog("Not shared - closing connection to client %s\n", other->host);
            rfbCloseClient(other);
        }
    }
    rfbReleaseClientIterator(it);
}

extern "C" {

rfbClientPtr rfbNewClient(rfbScreen* screen, int sock) { return newTcpClient(screen, sock); }

void rfbNewClientConnection(rfbScreen* screen, int sock) { newTcpClient(screen, sock); }

rfbClientPtr rfbReverseConnection(rfbScreen* screen, char* host, int port) {
    const int sock = rfbConnect(screen, host, port);
    if (sock < 0) return nullptr;
    rfbClientPtr cl = newTcpClient(screen, sock);
    // Set after creation has finished, so extensions and onNewSession still see it as false.
    // rfbProcessClientInitMessage uses it to leave other viewers alone.
    if (cl) cl->isReverse = RFB_TRUE;
    return cl;
}

// Creates the session for the screen's UDP socket. It gets no regions, locks or list entry, so
// iterators do not find it and it must not be passed to the reference functions.
void rfbNewUDPClient(rfbScreen* screen) {
    auto* cl = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
    if (!cl) return;
    cl->screen = screen;
    cl->viewScreen = screen;
    screen->scaledUserCount++;
    cl->sock = screen->udpFd;
    cl->viewOnly = RFB_FALSE;
    rfbResetStats(cl);
    cl->userData = nullptr;
    cl->onGone = rfbDoNothingWithClient;
    cl->pendingPtrX = -1;
    cl->unlinked = RFB_TRUE;  // never on the session list
    rfbLog(" accepted UDP client\n");
    offerToExtensions(cl);
    switch (screen->onNewSession ? screen->onNewSession(cl) : rfbClientAccept) {
    case rfbClientRefuse:
        // Slots are freed by hand because discardUnlisted does not touch them; the screen's UDP
        // socket stays open.
        for (rfbExtensionSlot* s = cl->enabledExtensions; s;) {
            rfbExtensionSlot* following = s->next;
            free(s);
            s = following;
        }
        discardUnlisted(cl);
        return;
    case rfbClientOnHold:
        cl->onHold = RFB_TRUE;
        break;
    default:
        cl->onHold = RFB_FALSE;
        break;
    }
    // This pointer is how rfbClientConnectionGone recognises the UDP session and takes its short
    // teardown path.
    screen->udpClient = cl;
}

void rfbStartOnHoldClient(rfbClientPtr cl) {
    rfbScreenPrivate* priv = cl->screen->priv;
    {
        rastra::ScopedLock lock(priv->threadLock);
        priv->sessionThreads++;
    }
    cl->threadsStarted = RFB_TRUE;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&cl->clientThread, &attr, rastra::sessionInputThread, cl);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        rfbErr("rfbStartOnHoldClient: cannot start the session thread\n");
        cl->threadsStarted = RFB_FALSE;
        {
            rastra::ScopedLock lock(priv->threadLock);
            priv->sessionThreads--;
            pthread_cond_broadcast(&priv->threadCond);
        }
        rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
    }
}

void rfbRefuseOnHoldClient(rfbClientPtr cl) {
    rfbCloseClient(cl);
    rfbClientConnectionGone(cl);
}

void rfbClientConnectionGone(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    if (cl == screen->udpClient) {
        // the UDP session has no regions, locks or list links
        screen->udpClient = nullptr;
        cl->onGone(cl);
        for (rfbExtensionSlot* s = cl->enabledExtensions; s;) {
            rfbExtensionSlot* following = s->next;
            free(s);
            s = following;
        }
        rfbPrintStats(cl);
        discardUnlisted(cl);
        return;
    }

    unlink(cl);

    if (screen->runsInBackground) {
        rastra::ScopedLock lock(cl->refLock);
        while (cl->refCount > 0) pthread_cond_wait(&cl->refZeroCond, &cl->refLock);
    }

    if (cl->sock != -1) rfbCloseClient(cl);
    cl->viewScreen->scaledUserCount--;
    rastra::releaseEncoderState(cl);

    cl->onGone(cl);
    rfbLog("Client %s gone\n", cl->host);
    free(cl->host);
    cl->host = nullptr;

    {
        rastra::ScopedLock lock(screen->cursorLock);
        if (screen->pointerOwner == cl) screen->pointerOwner = nullptr;
    }

    sraRgnDestroy(cl->dirtyArea);
    sraRgnDestroy(cl->wantedArea);
    sraRgnDestroy(cl->copyArea);
    free(cl->translateTables);

    pthread_cond_destroy(&cl->regionCond);
    pthread_mutex_destroy(&cl->regionLock);
    // take and drop the write and send locks so that no writer is still inside
    pthread_mutex_lock(&cl->writeLock);
    pthread_mutex_unlock(&cl->writeLock);
    pthread_mutex_destroy(&cl->writeLock);
    pthread_mutex_lock(&cl->sendLock);
    pthread_mutex_unlock(&cl->sendLock);
    pthread_mutex_destroy(&cl->sendLock);
    pthread_cond_destroy(&cl->refZeroCond);
    pthread_mutex_destroy(&cl->refLock);

    for (rfbExtensionSlot* s = cl->enabledExtensions; s;) {
        rfbExtensionSlot* following = s->next;
        free(s);
        s = following;
    }
    cl->enabledExtensions = nullptr;

    rfbPrintStats(cl);
    rfbResetStats(cl);
    free(cl);
}

// Empties the list head without freeing sessions, so it belongs before the first session is
// created.
void rfbClientListInit(rfbScreen* screen) {
    rastra::lockClientList();
    screen->sessionList = nullptr;
    rastra::unlockClientList();
}

// Starts with no current session, which rfbClientIteratorNext takes as a request for the head. The
// functions that use an iterator accept the null returned when memory runs out.
rfbClientIteratorPtr rfbGetClientIterator(rfbScreen* screen) {
    auto* it = static_cast<rfbClientIteratorPtr>(calloc(1, sizeof(struct rfbClientIterator)));
    if (!it) return nullptr;
    it->screen = screen;
    it->closedToo = RFB_FALSE;
    return it;
}

rfbClientIteratorPtr rfbGetClientIteratorWithClosed(rfbScreen* screen) {
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    if (it) it->closedToo = RFB_TRUE;
    return it;
}

// Restarts the walk at the first session and returns it referenced. Unlike rfbClientIteratorNext
// it does not skip a closed session, whatever closedToo says.
rfbClientPtr rfbClientIteratorHead(rfbClientIteratorPtr it) {
    if (!it) return nullptr;
    if (it->next) rfbDecrClientRef(it->next);
    rastra::lockClientList();
    rfbClientPtr head = it->screen->sessionList;
    // referenced before the list lock is dropped, so it cannot be freed
    // between the read and the reference
    if (head) rfbIncrClientRef(head);
    rastra::unlockClientList();
    it->next = head;
    return head;
}

// Moves one session on, handing the iterator's single reference from the old session to the new
// one. For a list A, B, C with B closed, a step from A returns C, or B if closed sessions are
// included. After the end it returns null and holds nothing, so a further call starts over at the
// head.
rfbClientPtr rfbClientIteratorNext(rfbClientIteratorPtr it) {
    if (!it) return nullptr;
    rfbClientPtr left = it->next;
    rastra::lockClientList();
    rfbClientPtr cl;
    if (!left || left->unlinked)
        // a session taken off the list no longer knows its true neighbour:
        // start again from the head (visiting some sessions twice is harmless)
        cl = it->screen->sessionList;
    else
        cl = left->next;
    if (!it->closedToo)
        while (cl && cl->sock == -1) cl = cl->next;
    if (cl) rfbIncrClientRef(cl);
    rastra::unlockClientList();
    // Released after the neighbour is referenced: until then this reference keeps left, and the
    // next pointer read from it, alive.
    if (left) rfbDecrClientRef(left);
    it->next = cl;
    return cl;
}

// A loop left early still holds a reference to its current session. Without this release, the
// teardown of that session in background mode would wait forever.
void rfbReleaseClientIterator(rfbClientIteratorPtr it) {
    if (!it) return;
    if (it->next) rfbDecrClientRef(it->next);
    free(it);
}

void rfbIncrClientRef(rfbClientPtr cl) {
    rastra::ScopedLock lock(cl->refLock);
    cl->refCount++;
}

void rfbDecrClientRef(rfbClientPtr cl) {
    rastra::ScopedLock lock(cl->refLock);
    cl->refCount--;
    if (cl->refCount <= 0) pthread_cond_signal(&cl->refZeroCond);
}

void rfbClientSendString(rfbClientPtr cl, const char* reason) {
    rfbLog("rfbClientSendString(\"%s\")\n", reason);
    sendReason(cl, reason, false, "rfbClientSendString: write");
}

void rfbClientConnFailed(rfbClientPtr cl, const char* reason) {
    rfbLog("rfbClientConnFailed(\"%s\")\n", reason);
    sendReason(cl, reason, true, "rfbClientConnFailed: write");
}

// Advances the session by one step according to its state. Both initialisation states share a
// handler, which tells them apart itself, and states not named here are handled as normal
// messages.
void rfbProcessClientMessage(rfbClientPtr cl) {
    switch (cl->state) {
    case rfbStateProtocolVersion:
        rfbProcessClientProtocolVersion(cl);
        return;
    case rfbStateSecurityType:
        rfbProcessClientSecurityType(cl);
        return;
    case rfbStateAuthentication:
        rfbAuthProcessClientMessage(cl);
        return;
    case rfbStateInitialisation:
    case rfbStateInitialisationShared:
        rfbProcessClientInitMessage(cl);
        return;
    default:
        rfbProcessClientNormalMessage(cl);
        return;
    }
}

}  // extern "C"
