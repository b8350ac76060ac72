// The client record: defaults, options, cleanup, client data, extensions,
// supported-message sets and the logging hooks.
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/core/private.h"
#include "client/decoders/decoders.h"

namespace {

// Default target of both rfbClientLog and rfbClientErr, so clearing rfbEnableClientLogging
// silences errors as well as messages. The flag is read on every call and can be switched at run
// time. If the local time cannot be had or does not fit the buffer, the message is printed without
// a stamp. The flush gets each message out even if the process dies soon after.
void defaultLogger(const char* format, ...) {
    if (!rfbEnableClientLogging) return;
    char stamp[256];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr && strftime(stamp, sizeof stamp, "%d/%m/%Y %X ", &local) > 0)
        fputs(stamp, stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

// On a cache line, and so is every row whose length is a multiple of 64
// bytes (1920 pixels at 32 bits): the decoders' wide and streaming stores
// then split no lines.  A framebuffer of 2 MiB or more starts on a 2 MiB
// boundary and asks for huge pages: tile-ordered decoding touches dozens of
// rows, each in a page of its own, for every tile, and the page walks show
// once the application's other memory crowds the TLB.  Such a framebuffer
// takes whole pages, and whole huge pages where that adds at most an eighth
// (1920x1080 at 32 bits: 94 KiB), so that its last one is huge too.  Freed
// with free().
void* allocateFrameBytes(size_t size) {
    constexpr size_t kHuge = size_t{2} << 20;
    // An empty framebuffer still gets one byte, so a null result means failure and nothing else.
    size_t bytes = size > 0 ? size : 1;
    if (size >= kHuge) {
        static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t huge = (size + kHuge - 1) & ~(kHuge - 1);
        // 1280x720 at 32 bits is 3,686,400 bytes. The next 2 MiB multiple is 4,194,304, which adds
        // 507,904, more than an eighth (460,800), so only whole small pages are taken: exactly 900
        // of 4 KiB.
        bytes = huge - size <= size / 8 ? huge : (size + page - 1) / page * page;
    }
    void* fb = nullptr;
    // posix_memalign reports failure through its return value and its memory goes back through
    // free(), which defaultAllocateFrameBuffer relies on when it replaces a framebuffer.
    if (posix_memalign(&fb, size >= kHuge ? kHuge : 64, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    if (size >= kHuge) {
        // Memory the allocator hands out again keeps the small pages it
        // already has, hint or not: they are given back first (a new
        // allocation's contents are undefined anyway), so that the first
        // touch faults in huge ones.  Both are hints: refused, small pages do.
        // The range is whole pages of this allocation only.
        madvise(fb, bytes, MADV_DONTNEED);
        madvise(fb, bytes, MADV_HUGEPAGE);
    }
#endif
    return fb;
}

// Replaces the framebuffer with one for the current width, height and bits per pixel, so those
// fields must be set before the call. The old buffer is released first, which avoids holding two
// at once but loses its contents. The pointer is cleared straight away, so a failure leaves null
// and not a dangling address.
rfbBool defaultAllocateFrameBuffer(rfbClient* client) {
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    // Worked out in 64 bits because 65535x65535 at 32 bits is 17,179,344,900 bytes, which would
    // wrap in 32 bits and give a buffer far too small. Here it is refused by the range check, as
    // is the negative product of one negative dimension.
    int64_t size = int64_t{static_cast<int32_t>(client->frameBufferWidth)} *
                   static_cast<int32_t>(client->frameBufferHeight) * client->pixelFormat.bitsPerPixel / 8;
    if (size < 0 || size >= int64_t{UINT32_MAX}) {
        rfbClientErr("CRITICAL: cannot allocate frameBuffer, requested size is too large\n");
        return 0;
    }
    client->frameBuffer = static_cast<uint8_t*>(allocateFrameBytes(static_cast<size_t>(size)));
    if (client->frameBuffer == nullptr)
        rfbClientErr("CRITICAL: frameBuffer allocation failed, requested size too large or not enough memory?\n");
    return client->frameBuffer != nullptr ? RFB_TRUE : 0;
}

// Reads one line from the terminal with echo off and returns it in heap memory. When standard
// input is not a terminal nobody is prompted, and the zeroed buffer comes back as an empty
// password. Null means only that memory ran out.
char* defaultAskPassword(rfbClient*) {
    // Eight characters, the most VNC authentication uses, plus a terminator that calloc has
    // already written.
    char* password = static_cast<char*>(calloc(9, 1));
    if (password == nullptr) return nullptr;
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return password;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards input typed before the prompt, so stray keys do not become part of the
    // password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return password;
    fputs("Password: ", stderr);
    fflush(stderr);
    size_t kept = 0;
    for (;;) {
        int c = fgetc(stdin);
        if (c == EOF || c == '\n') break;
        // Characters past the eighth are still read but dropped, so the rest of a long line does
        // not stay in stdin for the next reader.
        if (kept < 8) password[kept++] = static_cast<char>(c);
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputs("\n", stderr);
    return password;
}

void doNothingArea(rfbClient*, int, int, int, int) {}
void doNothing(rfbClient*) {}
rfbBool acceptCursorPosition(rfbClient*, int, int) { return RFB_TRUE; }
void ignoreLeds(rfbClient*, int, int) {}

// Looks at the byte stored at the lowest address of a 16-bit 1: it is 1 on a little-endian host
// and 0 on a big-endian one.
bool hostIsLittleEndian() {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first != 0;
}

// Removes argv[index .. index+count-1], shifting the rest down.
void removeArguments(int* argc, char** argv, int index, int count) {
    // With {prog, -quality, 7, host}, index 1 and count 2, host moves to slot 1, *argc becomes 2,
    // and the two slots left over at the end are set to null.
    for (int i = index; i + count < *argc; i++) argv[i] = argv[i + count];
    *argc -= count;
    for (int i = *argc; i < *argc + count; i++) argv[i] = nullptr;
}

// Copies the text before the first colon of "host[:port]"; *port points
// past the colon, or is null without one.
char* splitHostPort(const char* text, const char** port) {
    // For "host:5901" the colon is at offset 4, so four characters are copied and *port points at
    // "5901" inside the caller's text. That pointer is valid only as long as the text is. When
    // memory runs out *port is left unset, so callers test the result first.
    const char* colon = strchr(text, ':');
    size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    char* host = static_cast<char*>(malloc(hostLength + 1));
    if (host == nullptr) return nullptr;
    memcpy(host, text, hostLength);
    host[hostLength] = '\0';
    *port = colon != nullptr ? colon + 1 : nullptr;
    return host;
}

// Takes over a server address from the command line. The new name is built before the old one is
// freed, so running out of memory leaves the previous address intact.
bool setServerAddress(rfbClient* client, const char* address) {
    const char* port;
    char* host = splitHostPort(address, &port);
    if (host == nullptr) return false;
    free(client->serverHostName);
    client->serverHostName = host;
    // Without a colon the earlier port stays. That matters after -play, which sets -1: seen as
    // unsigned, -1 is far above 5900, so the display-number adjustment below leaves it alone.
    // "host:1" gives 5901, while "host:5902" stays as it is.
    if (port != nullptr) client->serverPortNumber = atoi(port);
    // a small number is a display number: port 1 means 5901
    if (static_cast<unsigned>(client->serverPortNumber) < 5900) client->serverPortNumber += 5900;
    return true;
}

// Unlike setServerAddress, this makes no display-number adjustment: "host:1" means port 1 here,
// and 5900 is used only when no port is given.
bool parseRepeaterDestination(rfbClient* client, const char* text) {
    const char* port;
    char* host = splitHostPort(text, &port);
    if (host == nullptr) return false;
    free(client->repeaterDestHost);
    client->repeaterDestHost = host;
    client->repeaterDestPort = port != nullptr ? atoi(port) : 5900;
    return true;
}

// Options that take a number: which field each sets.
int* numericOption(rfbClient* client, const char* name) {
    if (strcmp(name, "-compress") == 0) return &client->compressionLevel;
    if (strcmp(name, "-quality") == 0) return &client->imageQuality;
    if (strcmp(name, "-scale") == 0) return &client->serverScale;
    if (strcmp(name, "-qosdscp") == 0) return &client->qosDscp;
    return nullptr;
}

// Returns false when the arguments ask for a listen that failed.
bool parseOptions(rfbClient* client, int* argc, char** argv) {
    if (client->applicationName == nullptr) client->applicationName = argv[0];
    int i = 1;
    // Recognised options are cut out of argv, so the application later sees only what is left.
    // After a removal the next argument has moved into slot i, which is why those branches
    // continue without advancing i. An address stays in argv and i moves past it; if several are
    // given, the last one wins.
    while (i < *argc) {
        const char* arg = argv[i];
        if (arg == nullptr) break;
        if (strcmp(arg, "-listen") == 0) {
            listenForIncomingConnections(client);
            // Arguments after -listen are not parsed, so options meant for this client have to
            // come before it.
            break;
        }
        if (strcmp(arg, "-listennofork") == 0) {
            return listenForIncomingConnectionsNoFork(client, -1) > 0;
        }
        if (strcmp(arg, "-play") == 0) {
            client->serverPortNumber = -1;
            removeArguments(argc, argv, i, 1);
            continue;
        }
        if (i + 1 < *argc) {
            if (strcmp(arg, "-encodings") == 0) {
                // Only the pointer is kept, so the argument string must outlive its use by the
                // client. Removing it from argv moves pointers and leaves the text untouched.
                client->encodingNames = argv[i + 1];
                removeArguments(argc, argv, i, 2);
                continue;
            }
            if (int* field = numericOption(client, arg)) {
                *field = atoi(argv[i + 1]);
                removeArguments(argc, argv, i, 2);
                continue;
            }
            if (strcmp(arg, "-repeaterdest") == 0) {
                if (!parseRepeaterDestination(client, argv[i + 1])) return false;
                removeArguments(argc, argv, i, 2);
                continue;
            }
        }
        if (!setServerAddress(client, arg)) return false;
        i++;
    }
    return true;
}

// Takes the client from arguments to its first update request, stopping at the first step that
// fails. Nothing is undone here; rfbInitClient cleans up. Null or empty arguments are allowed, and
// the connection fields are then used as the application set them.
bool initialise(rfbClient* client, int* argc, char** argv) {
    if (argc != nullptr && argv != nullptr && *argc > 0) {
        if (!parseOptions(client, argc, argv)) return false;
    }
    // In listen mode no outgoing connection is made, and the handshake runs on what listening set
    // up.
    if (!client->listenMode) {
        if (client->serverHostName == nullptr) return false;
        bool connected = client->repeaterDestHost != nullptr
                             ? ConnectToRFBRepeater(client, client->serverHostName, client->serverPortNumber,
                                                    client->repeaterDestHost, client->repeaterDestPort)
                             : ConnectToRFBServer(client, client->serverHostName, client->serverPortNumber);
        if (!connected) return false;
    }
    if (!InitialiseRFBConnection(client)) return false;
    // The size from the handshake must be stored before the allocation callback runs, since the
    // default one computes the buffer size from these fields.
    client->frameBufferWidth = client->serverInit.framebufferWidth;
    client->frameBufferHeight = client->serverInit.framebufferHeight;
    if (client->AllocateFrameBuffer == nullptr || !client->AllocateFrameBuffer(client)) return false;
    if (!SetFormatAndEncodings(client)) return false;
    auto& first = client->initialUpdateRect;
    // rfbGetClient sets x to -1 to mean that no area was chosen, and the first request then covers
    // the whole framebuffer. An area set by the application beforehand is kept.
    if (first.x < 0) {
        first.x = first.y = 0;
        first.w = client->frameBufferWidth;
        first.h = client->frameBufferHeight;
    }
    if (client->serverScale > 1) {
        if (!SendScaleSetting(client, client->serverScale)) return false;
        // Once scaling is requested, coordinates are in the scaled space: at scale 2 a 1920x1080
        // area is requested as 960x540. Division rounds down.
        int s = client->serverScale;
        return SendFramebufferUpdateRequest(client, first.x / s, first.y / s, first.w / s, first.h / s, 0);
    }
    // The final 0 asks for a non-incremental update, so the server sends the full area and not
    // just changes; the new framebuffer has no valid contents yet.
    return SendFramebufferUpdateRequest(client, first.x, first.y, first.w, first.h, 0);
}

// Message types are kept as one bit each, eight to a byte, with the low bit first. Type 10 is bit
// 2 of byte 1, and type 250 is bit 2 of byte 31. The mask keeps the byte index within 0 to 31.
void setBit(uint8_t* set, int type) { set[(type & 0xFF) / 8] |= static_cast<uint8_t>(1u << (type % 8)); }
void clearBit(uint8_t* set, int type) { set[(type & 0xFF) / 8] &= static_cast<uint8_t>(~(1u << (type % 8))); }
bool testBit(const uint8_t* set, int type) { return (set[(type & 0xFF) / 8] >> (type % 8)) & 1; }

// Recording state, kept among the client data under a tag of its own so
// that the record's layout stays as applications know it.
struct Recorder {
    // Becomes null after a write error. The Recorder itself stays registered until stopRecording
    // frees it.
    FILE* file;
    bool stampPending;
};
// Only its address matters: being unique in the process, it cannot clash with an application's
// tag.
char recorderTag;

// Null means that nothing was ever recorded or that stopRecording has cleared the entry, so
// callers need a single test for both.
Recorder* recorderOf(rfbClient* client) {
    if (client->clientDataList == nullptr) return nullptr;
    return static_cast<Recorder*>(rfbClientGetClientData(client, &recorderTag));
}

}  // namespace

namespace rastra::client {

// Only marks that a stamp is due. The time is taken when bytes arrive, so two marks with no bytes
// between them produce one stamp.
void recordMessageStart(rfbClient* client) {
    if (Recorder* r = recorderOf(client)) r->stampPending = true;
}

void recordBytes(rfbClient* client, const char* bytes, size_t n) {
    Recorder* r = recorderOf(client);
    // An empty read returns before the pending mark is touched, so the stamp still goes ahead of
    // the first real byte.
    if (r == nullptr || r->file == nullptr || n == 0) return;
    if (r->stampPending) {
        r->stampPending = false;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        uint8_t stamp[8];
        rastra::wire::put32(stamp, static_cast<uint32_t>(now.tv_sec));
        // The second half of the stamp is microseconds: 250,000,000 ns is stored as 250,000.
        rastra::wire::put32(stamp + 4, static_cast<uint32_t>(now.tv_nsec / 1000));
        fwrite(stamp, 1, sizeof stamp, r->file);
    }
    if (fwrite(bytes, 1, n, r->file) != n) {
        rfbClientErr("Recording the session failed: %s\n", strerror(errno));
        // Closing the file and clearing the pointer turns later calls into no-ops, so a full disk
        // is reported once and the session itself carries on.
        fclose(r->file);
        r->file = nullptr;
    }
}

// May be called when nothing is being recorded. The list entry stays with null data and is reused
// by the next recording; without that reset recorderOf would return freed memory.
void stopRecording(rfbClient* client) {
    Recorder* r = recorderOf(client);
    if (r == nullptr) return;
    if (r->file != nullptr) fclose(r->file);
    free(r);
    rfbClientSetClientData(client, &recorderTag, nullptr);
}

}  // namespace rastra::client

extern "C" {

// Starts recording to a new file, ending any recording already in progress. The old one is stopped
// first, so it is over even when the new file cannot be created.
rfbBool rfbClientRecordSession(rfbClient* client, const char* fileName) {
    rastra::client::stopRecording(client);
    // Zeroed memory means no stamp is pending, so bytes that arrive before the first
    // recordMessageStart are written without one.
    auto* r = static_cast<Recorder*>(calloc(1, sizeof(Recorder)));
    if (r == nullptr) return 0;
    r->file = fopen(fileName, "wb");
    // The header is nine characters, written without the string's terminator.
    if (r->file == nullptr || fwrite("vncLog0.0", 1, 9, r->file) != 9) {
        rfbClientErr("Could not create %s: %s\n", fileName, strerror(errno));
        if (r->file != nullptr) fclose(r->file);
        free(r);
        return 0;
    }
    // Registered only once the header is written, so recordBytes never sees a recorder that failed
    // to start.
    rfbClientSetClientData(client, &recorderTag, r);
    return RFB_TRUE;
}


// These settings are global to the process and shared by all clients in it.
rfbBool rfbEnableClientLogging = RFB_TRUE;
rfbClientLogProc rfbClientLog = defaultLogger;
rfbClientLogProc rfbClientErr = defaultLogger;
rfbBool errorMessageOnReadFailure = RFB_TRUE;
rfbClientProtocolExtension* rfbClientExtensions = nullptr;

// Builds a client with defaults that the application may change before rfbInitClient. calloc makes
// every field not set below zero or null, which rfbClientCleanup depends on to tell what was never
// allocated.
rfbClient* rfbGetClient(int bitsPerSample, int samplesPerPixel, int bytesPerPixel) {
    auto* client = static_cast<rfbClient*>(calloc(1, sizeof(rfbClient)));
    if (client == nullptr) {
        rfbClientErr("Couldn't allocate client structure!\n");
        return nullptr;
    }
    const bool little = hostIsLittleEndian();
    rfbPixelFormat& pf = client->pixelFormat;
    pf.bitsPerPixel = static_cast<uint8_t>(bytesPerPixel * 8);
    pf.depth = static_cast<uint8_t>(bitsPerSample * samplesPerPixel);
    pf.bigEndian = little ? 0 : 1;
    pf.trueColour = 1;
    // Eight-bit pixels have a fixed layout whatever bitsPerSample says: three bits of red from bit
    // 0, three of green from bit 3 and two of blue from bit 6.
    if (pf.bitsPerPixel == 8) {
        pf.redMax = 7;
        pf.greenMax = 7;
        pf.blueMax = 3;
        pf.redShift = 0;
        pf.greenShift = 3;
        pf.blueShift = 6;
    } else {
        const int b = bitsPerSample;
        // The largest sample value: 8 bits give 255 and 5 bits give 31.
        const uint16_t max = static_cast<uint16_t>((1u << b) - 1);
        pf.redMax = pf.greenMax = pf.blueMax = max;
        // With 8-bit samples, all three layouts put red in the first byte in memory, then green,
        // then blue. Little-endian shifts are 0, 8 and 16. Big-endian shifts are 16, 8 and 0 for
        // 24-bit pixels, and 24, 16 and 8 for 32-bit ones, where the unused byte comes last.
        if (little) {
            pf.redShift = 0;
            pf.greenShift = static_cast<uint8_t>(b);
            pf.blueShift = static_cast<uint8_t>(2 * b);
        } else if (pf.bitsPerPixel == 24) {
            pf.redShift = static_cast<uint8_t>(2 * b);
            pf.greenShift = static_cast<uint8_t>(b);
            pf.blueShift = 0;
        } else {
            pf.redShift = static_cast<uint8_t>(3 * b);
            pf.greenShift = static_cast<uint8_t>(2 * b);
            pf.blueShift = static_cast<uint8_t>(b);
        }
    }

    client->hostByteOrderProbe = 1;
    client->requestShared = RFB_TRUE;
    client->encodingNames = "tight zrle ultra copyrect hextile zlib corre rre raw";
    client->compressionLevel = 3;
    client->imageQuality = 5;
    client->allowJpeg = RFB_TRUE;
    client->applicationName = "";
    // A heap copy and not a literal, because setServerAddress and rfbClientCleanup pass this field
    // to free().
    client->serverHostName = strdup("");
    client->serverPortNumber = 5900;
    client->initialUpdateRect.x = -1;
    // Descriptor 0 is valid, so -1 marks a socket as not open; cleanup closes only values of 0 and
    // up.
    client->serverSocket = -1;
    client->readPosition = client->readBuffer;
    client->decodeBufferSize = -1;
    client->repeaterDestPort = 5900;
    client->listenSocket = -1;
    client->listenSocket6 = -1;

    client->AllocateFrameBuffer = defaultAllocateFrameBuffer;
    client->AskPassword = defaultAskPassword;
    client->LockFrameBufferArea = doNothingArea;
    client->UnlockFrameBuffer = doNothing;
    client->FrameBufferUpdated = doNothingArea;
    client->CursorMoved = acceptCursorPosition;
    client->KeyboardLedsChanged = ignoreLeds;
    client->RingBell = doNothing;
    if (client->serverHostName == nullptr) {
        free(client);
        rfbClientErr("Couldn't allocate client structure!\n");
        return nullptr;
    }
    return client;
}

// On failure the client has already been cleaned up and freed, so the caller must neither use it
// nor call rfbClientCleanup on it again.
rfbBool rfbInitClient(rfbClient* client, int* argc, char** argv) {
    if (client == nullptr) return 0;
    if (!initialise(client, argc, argv)) {
        rfbClientCleanup(client);
        return 0;
    }
    return RFB_TRUE;
}

// Releases the client and what it owns. The framebuffer and the values stored as client data are
// not freed here; they remain the application's to release, and it must fetch their pointers
// before this call.
void rfbClientCleanup(rfbClient* client) {
    if (client == nullptr) return;
    // Has to come before the client data list is freed, because the recorder is found through that
    // list.
    rastra::client::stopRecording(client);
    rastra::client::freeDecoderState(client);
    FreeTLS(client);
    while (client->clientDataList != nullptr) {
        // The link is read before its entry is freed.
        rfbClientData* next = client->clientDataList->next;
        free(client->clientDataList);
        client->clientDataList = next;
    }
    if (client->playback != nullptr) {
        if (client->playback->file != nullptr) fclose(client->playback->file);
        free(client->playback);
    }
    if (client->serverSocket >= 0) close(client->serverSocket);
    if (client->listenSocket >= 0) close(client->listenSocket);
    free(client->cursorPixels);
    free(client->cursorMask);
    free(client->desktopTitle);
    free(client->serverHostName);
    free(client->repeaterDestHost);
    free(client->clientSecurityTypes);
    free(client);
}

// Tags are compared by address, one entry per tag. Setting a tag again overwrites the pointer
// without freeing the old value, so the caller releases that itself, as stopRecording does.
// Storing null keeps the entry.
void rfbClientSetClientData(rfbClient* client, void* tag, void* data) {
    for (rfbClientData* entry = client->clientDataList; entry != nullptr; entry = entry->next) {
        if (entry->tag == tag) {
            entry->data = data;
            return;
        }
    }
    auto* entry = static_cast<rfbClientData*>(malloc(sizeof(rfbClientData)));
    if (entry == nullptr) return;
    entry->tag = tag;
    entry->data = data;
    entry->next = client->clientDataList;
    client->clientDataList = entry;
}

// Null is returned both for an unknown tag and for one whose stored value is null.
void* rfbClientGetClientData(rfbClient* client, void* tag) {
    for (rfbClientData* entry = client->clientDataList; entry != nullptr; entry = entry->next)
        if (entry->tag == tag) return entry->data;
    return nullptr;
}

// Links the caller's own structure at the head of the list without copying it, so it must stay
// alive while the list is used. Registering the same one twice in a row would make it point to
// itself and turn a walk of the list into an endless loop.
void rfbClientRegisterExtension(rfbClientProtocolExtension* extension) {
    extension->next = rfbClientExtensions;
    rfbClientExtensions = extension;
}

rfbBool SupportsClient2Server(rfbClient* client, int type) {
    return testBit(client->supportedClientToServer, type) ? RFB_TRUE : 0;
}
rfbBool SupportsServer2Client(rfbClient* client, int type) {
    return testBit(client->supportedServerToClient, type) ? RFB_TRUE : 0;
}
void SetClient2Server(rfbClient* client, int type) { setBit(client->supportedClientToServer, type); }
void SetServer2Client(rfbClient* client, int type) { setBit(client->supportedServerToClient, type); }
void ClearClient2Server(rfbClient* client, int type) { clearBit(client->supportedClientToServer, type); }
void ClearServer2Client(rfbClient* client, int type) { clearBit(client->supportedServerToClient, type); }

// Resets both sets to the basic protocol messages. Clearing first drops whatever was set or
// learned earlier, so individual additions must come after this call.
void DefaultSupportedMessages(rfbClient* client) {
    memset(client->supportedClientToServer, 0, sizeof client->supportedClientToServer);
    memset(client->supportedServerToClient, 0, sizeof client->supportedServerToClient);
    for (int type : {rfbSetPixelFormat, rfbSetEncodings, rfbFramebufferUpdateRequest, rfbKeyEvent,
                     rfbPointerEvent, rfbClientCutText})
        SetClient2Server(client, type);
    for (int type : {rfbFramebufferUpdate, rfbSetColourMapEntries, rfbBell, rfbServerCutText})
        SetServer2Client(client, type);
}

void DefaultSupportedMessagesUltraVNC(rfbClient* client) {
    // Must run first, since it wipes both sets; the messages below are added on top of the basic
    // ones.
    DefaultSupportedMessages(client);
    for (int type : {rfbFileTransfer, rfbSetScale, rfbSetServerInput, rfbSetSingleWindow, rfbTextChat,
                     rfbPalmVNCSetScale})
        SetClient2Server(client, type);
    for (int type : {rfbResizeFrameBuffer, rfbFileTransfer, rfbTextChat, rfbPalmVNCReSize})
        SetServer2Client(client, type);
}

void DefaultSupportedMessagesTightVNC(rfbClient* client) {
    // As in the UltraVNC variant, the reset precedes the additions, so calling one variant after
    // the other leaves only the last one's set.
    DefaultSupportedMessages(client);
    for (int type : {rfbFileTransfer, rfbSetServerInput, rfbSetSingleWindow}) SetClient2Server(client, type);
    for (int type : {rfbFileTransfer, rfbTextChat}) SetServer2Client(client, type);
}

}  // extern "C"
