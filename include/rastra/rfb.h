/*
 * rastrasv: publish a framebuffer to RFB ("VNC") viewers.
 *
 * C API.  Records are plain structures allocated zero-filled by the library;
 * callbacks are plain function pointers.  Nothing here throws.
 */
#ifndef RASTRA_RFB_H
#define RASTRA_RFB_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>
#include <netinet/in.h>

#include <rastra/rfbproto.h>
#include <rastra/rfbregion.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RASTRA_VERSION_MAJOR 0
#define RASTRA_VERSION_MINOR 1
#define RASTRA_VERSION_PATCH 0

/* Size of every session's output buffer. */
#define rfbUpdateBufferSize 30000

struct rfbClientRecord;
struct rfbScreen;
typedef struct rfbClientRecord* rfbClientPtr;

/* Compression state lives behind these tags; their definitions are private. */
struct z_stream_s;

/* ------------------------------------------------------------------ */
/* Logging */

typedef void (*rfbLogProc)(const char* format, ...);
extern rfbLogProc rfbLog;
extern rfbLogProc rfbErr;
void rfbLogEnable(int enabled);
void rfbLogPerror(const char* text);

/* 1 on a little-endian host, 0 on a big-endian one */
extern char rfbEndianTest;
/* library-wide read/write time-out in ms, used when a screen sets none */
extern int rfbMaxClientWait;

/* ------------------------------------------------------------------ */
/* Cursor */

typedef struct rfbCursor {
    rfbBool ownsRecord, ownsShapeBits, ownsMaskBits, ownsRichPixels;
    unsigned char* shapeBits;
    unsigned char* maskBits;
    unsigned short width, height;
    unsigned short hotX, hotY;
    unsigned short fgRed, fgGreen, fgBlue;
    unsigned short bgRed, bgGreen, bgBlue;
    unsigned char* richPixels;
    unsigned char* alphaChannel;
    rfbBool premultiplied;
} rfbCursor;
typedef rfbCursor* rfbCursorPtr;

/* Frees what the cursor owns, and the record itself if it owns that. */
void rfbFreeCursor(rfbCursor* cursor);
rfbCursor* rfbMakeXCursor(int width, int height, const char* cursorString, const char* mask);
unsigned char* rfbMakeMaskForXCursor(int width, int height, const unsigned char* bitmap);
unsigned char* rfbMakeMaskFromAlphaSource(int width, int height, const unsigned char* alphaSource);
void rfbConvertLSBCursorBitmapOrMask(int width, int height, unsigned char* bitmap);
void rfbMakeXCursorFromRichCursor(struct rfbScreen* screen, rfbCursor* cursor);
void rfbMakeRichCursorFromXCursor(struct rfbScreen* screen, rfbCursor* cursor);
rfbBool rfbSendCursorShape(rfbClientPtr client);
rfbBool rfbSendCursorPos(rfbClientPtr client);
void rfbShowCursor(rfbClientPtr client);
void rfbHideCursor(rfbClientPtr client);
void rfbRedrawAfterHideCursor(rfbClientPtr client, sraRgn* updateRegion);
void rfbSetCursor(struct rfbScreen* screen, rfbCursor* cursor);
/* entry i is i with its 8 bits in reverse order */
extern unsigned char rfbReverseByte[256];

/* ------------------------------------------------------------------ */
/* Statistics */

typedef struct rfbStatEntry {
    uint32_t type;
    uint32_t countOut;
    uint32_t bytesOut;
    uint32_t rawBytesOut;
    uint32_t countIn;
    uint32_t bytesIn;
    uint32_t rawBytesIn;
    struct rfbStatEntry* next;
} rfbStatEntry;

/* ------------------------------------------------------------------ */
/* Protocol extensions */

typedef struct rfbProtocolExtension {
    rfbBool (*clientCreated)(rfbClientPtr client, void** data);
    rfbBool (*clientReady)(rfbClientPtr client, void* data);
    int* pseudoEncodingList; /* zero-terminated */
    rfbBool (*pseudoEncodingRequested)(rfbClientPtr client, void** data, int encoding);
    rfbBool (*messageReceived)(rfbClientPtr client, void* data, const rfbClientToServerMsg* message);
    void (*clientClosed)(rfbClientPtr client, void* data);
    void (*printUsage)(void);
    int (*parseArgument)(int argc, char* argv[]);
    struct rfbProtocolExtension* next;
} rfbProtocolExtension;

typedef struct rfbExtensionSlot {
    rfbProtocolExtension* extension;
    void* data; /* freed with free() when the extension is disabled */
    struct rfbExtensionSlot* next;
} rfbExtensionSlot;

void rfbRegisterProtocolExtension(rfbProtocolExtension* extension);
void rfbUnregisterProtocolExtension(rfbProtocolExtension* extension);
rfbProtocolExtension* rfbGetExtensionIterator(void);
void rfbReleaseExtensionIterator(void);
rfbBool rfbEnableExtension(rfbClientPtr client, rfbProtocolExtension* extension, void* data);
rfbBool rfbDisableExtension(rfbClientPtr client, rfbProtocolExtension* extension);
void* rfbGetExtensionClientData(rfbClientPtr client, rfbProtocolExtension* extension);

/* ------------------------------------------------------------------ */
/* Callbacks */

enum rfbNewClientAction {
    rfbClientAccept = 0,
    rfbClientOnHold = 1,
    rfbClientRefuse = 2
};

typedef void (*rfbKeyEventProc)(rfbBool down, uint32_t keySym, rfbClientPtr client);
typedef void (*rfbReleaseAllKeysProc)(rfbClientPtr client);
typedef void (*rfbPointerEventProc)(int buttonMask, int x, int y, rfbClientPtr client);
typedef void (*rfbCutTextProc)(char* text, int length, rfbClientPtr client);
typedef rfbCursor* (*rfbGetCursorProc)(rfbClientPtr client);
typedef rfbBool (*rfbChooseTranslationProc)(rfbClientPtr client);
typedef void (*rfbSingleWindowProc)(rfbClientPtr client, int x, int y);
typedef void (*rfbServerInputProc)(rfbClientPtr client, int status);
typedef rfbBool (*rfbAllowFileTransferProc)(rfbClientPtr client);
typedef void (*rfbTextChatProc)(rfbClientPtr client, int length, char* text);
typedef enum rfbNewClientAction (*rfbNewSessionProc)(rfbClientPtr client);
typedef void (*rfbBeforeUpdateProc)(rfbClientPtr client);
typedef int (*rfbGetLedStateProc)(struct rfbScreen* screen);
typedef void (*rfbAfterUpdateProc)(rfbClientPtr client, int result);
typedef rfbBool (*rfbXvpProc)(rfbClientPtr client, uint8_t version, uint8_t code);
typedef rfbBool (*rfbPasswordCheckProc)(rfbClientPtr client, const char* response, int length);
typedef void (*rfbClientGoneProc)(rfbClientPtr client);
typedef void (*rfbTranslateFnType)(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* inPtr,
                                   char* outPtr, int bytesBetweenInputLines, int width, int height);

/* ------------------------------------------------------------------ */
/* Screen record */

typedef struct rfbColourMap {
    uint32_t count;
    rfbBool is16Bit;
    union {
        uint8_t* bytes;
        uint16_t* shorts;
    } data; /* count * 3 entries: red, green, blue */
} rfbColourMap;

typedef struct rfbScreen {
    struct rfbScreen* nextScaledCopy;
    int scaledUserCount;
    int width;
    int bytesPerRow;
    int height;
    int depth;
    int bitsPerPixel;
    int frameBufferSize;
    uint32_t blackValue;
    uint32_t whiteValue;
    void* userData;
    rfbPixelFormat screenFormat;
    rfbColourMap cmap;
    const char* desktopName;
    char hostName[255];
    rfbBool probePort;
    int port;
    int listenFd;
    int highestFd;
    fd_set watchedFds;
    int netState;
    int presetSock;
    rfbBool presetSockServed;
    int udpPort;
    int udpFd;
    rfbClientPtr udpClient;
    rfbBool udpConnected;
    struct sockaddr_in udpPeer;
    int maxClientWait;
    rfbBool httpReady;
    rfbBool httpProxyEnabled;
    int httpPort;
    char* httpDir;
    int httpListenFd;
    int httpConnFd;
    rfbPasswordCheckProc checkPassword;
    void* passwordSource;
    int firstViewOnlyPassword;
    int rectLimit;
    int deferUpdateMs;
    rfbBool alwaysShared;
    rfbBool neverShared;
    rfbBool dontDisconnect;
    rfbClientPtr sessionList;
    rfbClientPtr pointerOwner;
    int pointerX, pointerY;
    int savedUnderCursorSize;
    uint8_t* savedUnderCursor;
    rfbBool keepRichCursorOnly;
    rfbCursor* cursor;
    char* frameBuffer;
    rfbKeyEventProc onKeyEvent;
    rfbReleaseAllKeysProc onReleaseAllKeys;
    rfbPointerEventProc onPointerEvent;
    rfbCutTextProc onCutText;
    rfbGetCursorProc getCursor;
    rfbChooseTranslationProc chooseTranslation;
    rfbSingleWindowProc onSingleWindow;
    rfbServerInputProc onServerInput;
    rfbAllowFileTransferProc allowFileTransfer;
    rfbTextChatProc onTextChat;
    rfbNewSessionProc onNewSession;
    rfbBeforeUpdateProc beforeUpdate;
    rfbGetLedStateProc getLedState;
    pthread_mutex_t cursorLock;
    rfbBool runsInBackground;
    rfbBool ignoreBrokenPipe;
    int progressiveHeight;
    in_addr_t bindAddress; /* network byte order, 0 = any */
    int deferPointerMs;
    rfbBool drainInputEagerly;
    char* versionIdentity;
    int advertisedMajor;
    int advertisedMinor;
    rfbBool permitFileTransfer;
    rfbAfterUpdateProc afterUpdate;
    rfbXvpProc onXvp;
    char* sslKeyFile;
    char* sslCertFile;
    int port6;
    char* listenAddress6;
    int listenFd6;
    int httpPort6;
    int httpListenFd6;
    /* longest ClientCutText accepted, in bytes; a longer one closes the
     * session (default 16 MiB) */
    uint32_t maxCutTextBytes;
    /* true: the RFB port takes plain viewers only.  By default a new
     * connection is first watched for a WebSockets, TLS or Flash-policy
     * request, which costs a plain viewer (which waits for the server to
     * speak first) 100 ms before its session starts. */
    rfbBool plainRfbOnly;
    /* library-private state of the background event loop */
    struct rfbScreenPrivate* priv;
    /* library-private: the HTTP connection being served and its reply */
    struct rfbHttpState* httpState;
} rfbScreen;
typedef rfbScreen* rfbScreenInfoPtr;

/* ------------------------------------------------------------------ */
/* Session record */

enum rfbSessionState {
    rfbStateProtocolVersion = 0,
    rfbStateSecurityType = 1,
    rfbStateAuthentication = 2,
    rfbStateInitialisation = 3,
    rfbStateNormal = 4,
    rfbStateInitialisationShared = 5
};

typedef struct rfbClientRecord {
    rfbScreen* screen;
    rfbScreen* viewScreen;
    rfbBool palmVNCStyle;
    void* userData;
    rfbClientGoneProc onGone;
    int sock;
    char* host;
    int peerMajor;
    int peerMinor;
    pthread_t clientThread;
    int state;
    rfbBool isReverse;
    rfbBool onHold;
    rfbBool cmapReady;
    rfbBool copyRectAllowed;
    int chosenEncoding;
    int correTileW, correTileH;
    rfbBool viewOnly;
    uint8_t challengeBytes[CHALLENGESIZE];
    sraRgn* copyArea;
    int copyOffsetX, copyOffsetY;
    sraRgn* dirtyArea;
    sraRgn* wantedArea;
    struct timeval deferStart;
    struct timeval pointerDeferStart;
    int pendingPtrX;
    int pendingPtrY;
    int ptrButtonMask;
    rfbTranslateFnType translatePixels;
    char* translateTables;
    rfbPixelFormat format;
    char outBuf[rfbUpdateBufferSize];
    int outLen;
    rfbStatEntry* encodingStats;
    rfbStatEntry* messageStats;
    struct z_stream_s* zlibStream; /* allocated by the Zlib encoder */
    rfbBool zlibStreamReady;
    int zlibDeflateLevel;
    int requestedQuality;
    struct z_stream_s* tightStreams[4]; /* allocated by the Tight encoder */
    rfbBool tightStreamActive[4];
    int tightStreamLevel[4];
    int tightCompression;
    rfbBool ultraStreamReady;
    void* lzoWorkMem;
    struct rfbUltraTransfer* ultraTransfer; /* UltraVNC file transfer, NULL when idle */
    int ledState;
    rfbBool wantsSupportedMessages, wantsSupportedEncodings, wantsServerIdentity;
    rfbBool wantsLedState, wantsLastRect, wantsCursorShape, wantsCursorPos, wantsRichCursor;
    rfbBool cursorShapeChanged, cursorMoved;
    int shownCursorX, shownCursorY;
    rfbBool wantsNewFBSize;
    rfbBool fbSizeChangePending;
    struct rfbClientRecord* prev;
    struct rfbClientRecord* next;
    int refCount;
    pthread_mutex_t refLock;
    pthread_cond_t refZeroCond;
    pthread_mutex_t writeLock;
    pthread_mutex_t regionLock;
    pthread_cond_t regionCond;
    struct zrleOutStream* zrleStream;
    int zywrleQuantLevel;
    int zywrleCoeffBuf[64 * 64];
    int sliceY;
    rfbExtensionSlot* enabledExtensions;
    void* zrleTileBuf;
    void* zrlePalette;
    pthread_mutex_t sendLock;
    char* preEncodeBuf;
    int preEncodeBufSize;
    char* postEncodeBuf;
    int postEncodeBufSize;
    int postEncodeLen;
    int tightVariant;
    int jpegSubsampling;
    int jpegQuality;
    struct rfbTlsContext* tlsContext;
    struct rfbWebSocketsContext* webSocketsContext;
    char* webSocketsPath;
    /* library-private: output thread of the background mode, and whether
     * the session's threads were started */
    pthread_t outputThread;
    rfbBool threadsStarted;
    rfbBool unlinked; /* taken off the session list, teardown under way */
    rfbBool moreToCome; /* an update is being written in pieces */
    struct rfbTightState* tightState; /* Tight and TightPng encoder state */
    /* library-private: the connection's byte stream (plain, TLS, WebSockets
     * over either), chosen when the session is set up */
    const struct rfbStream* stream;
} rfbClientRecord;

/* Walks a screen's sessions, holding a reference on the current one. */
typedef struct rfbClientIterator* rfbClientIteratorPtr;

/* ------------------------------------------------------------------ */
/* Screen and event loop */

rfbScreen* rfbGetScreen(int* argc, char** argv, int width, int height, int bitsPerSample,
                        int samplesPerPixel, int bytesPerPixel);
void rfbNewFramebuffer(rfbScreen* screen, char* framebuffer, int width, int height, int bitsPerSample,
                       int samplesPerPixel, int bytesPerPixel);
void rfbInitServerWithPthreadsAndZRLE(rfbScreen* screen);
#define rfbInitServer rfbInitServerWithPthreadsAndZRLE
void rfbShutdownServer(rfbScreen* screen, rfbBool disconnectClients);
void rfbScreenCleanup(rfbScreen* screen);
rfbBool rfbProcessEvents(rfbScreen* screen, long usec);
void rfbRunEventLoop(rfbScreen* screen, long usec, rfbBool runInBackground);
rfbBool rfbIsActive(rfbScreen* screen);
void rfbSetProtocolVersion(rfbScreen* screen, int major, int minor);
void rfbSetServerVersionIdentity(rfbScreen* screen, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void rfbDefaultPtrAddEvent(int buttonMask, int x, int y, rfbClientPtr client);
void rfbDoNothingWithClient(rfbClientPtr client);
rfbBool rfbUpdateClient(rfbClientPtr client);

/* Command-line options of the server; rfbGetScreen calls it. */
rfbBool rfbProcessArguments(rfbScreen* screen, int* argc, char* argv[]);

/* ------------------------------------------------------------------ */
/* Sessions */

rfbClientPtr rfbNewClient(rfbScreen* screen, int sock);
void rfbNewClientConnection(rfbScreen* screen, int sock);
rfbClientPtr rfbReverseConnection(rfbScreen* screen, char* host, int port);
void rfbNewUDPClient(rfbScreen* screen);
void rfbStartOnHoldClient(rfbClientPtr client);
void rfbRefuseOnHoldClient(rfbClientPtr client);
void rfbClientConnectionGone(rfbClientPtr client);
void rfbClientListInit(rfbScreen* screen);
rfbClientIteratorPtr rfbGetClientIterator(rfbScreen* screen);
rfbClientIteratorPtr rfbGetClientIteratorWithClosed(rfbScreen* screen);
rfbClientPtr rfbClientIteratorHead(rfbClientIteratorPtr iterator);
rfbClientPtr rfbClientIteratorNext(rfbClientIteratorPtr iterator);
void rfbReleaseClientIterator(rfbClientIteratorPtr iterator);
void rfbIncrClientRef(rfbClientPtr client);
void rfbDecrClientRef(rfbClientPtr client);
void rfbClientSendString(rfbClientPtr client, const char* reason);
void rfbClientConnFailed(rfbClientPtr client, const char* reason);
void rfbProcessClientMessage(rfbClientPtr client);

/* ------------------------------------------------------------------ */
/* Framebuffer updates and server messages */

void rfbMarkRectAsModified(rfbScreen* screen, int x1, int y1, int x2, int y2);
void rfbMarkRegionAsModified(rfbScreen* screen, sraRgn* modRegion);
void rfbScheduleCopyRegion(rfbScreen* screen, sraRgn* copyRegion, int dx, int dy);
void rfbScheduleCopyRect(rfbScreen* screen, int x1, int y1, int x2, int y2, int dx, int dy);
void rfbDoCopyRegion(rfbScreen* screen, sraRgn* copyRegion, int dx, int dy);
void rfbDoCopyRect(rfbScreen* screen, int x1, int y1, int x2, int y2, int dx, int dy);

/* Composes and sends one framebuffer update of the given region. */
rfbBool rfbSendFramebufferUpdate(rfbClientPtr client, sraRgn* givenRegion);
rfbBool rfbSendUpdateBuf(rfbClientPtr client);
rfbBool rfbSendRectEncodingRaw(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendCopyRegion(rfbClientPtr client, sraRgn* region, int dx, int dy);
rfbBool rfbSendLastRectMarker(rfbClientPtr client);
rfbBool rfbSendNewFBSize(rfbClientPtr client, int w, int h);
rfbBool rfbSendKeyboardLedState(rfbClientPtr client);
rfbBool rfbSendSupportedMessages(rfbClientPtr client);
rfbBool rfbSendSupportedEncodings(rfbClientPtr client);
rfbBool rfbSendServerIdentity(rfbClientPtr client);
void rfbSendBell(rfbScreen* screen);
void rfbSendServerCutText(rfbScreen* screen, char* text, int length);
rfbBool rfbSendSetColourMapEntries(rfbClientPtr client, int firstColour, int nColours);
rfbBool rfbSendXvp(rfbClientPtr client, uint8_t version, uint8_t code);

/* ------------------------------------------------------------------ */
/* Encoders: each appends one rectangle to the session's update buffer,
 * flushing as it needs, and returns false when a write failed. */

rfbBool rfbSendRectEncodingRRE(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendRectEncodingCoRRE(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendRectEncodingHextile(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendRectEncodingZlib(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendRectEncodingUltra(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendRectEncodingTight(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendRectEncodingTightPng(rfbClientPtr client, int x, int y, int w, int h);
rfbBool rfbSendRectEncodingZRLE(rfbClientPtr client, int x, int y, int w, int h);
/* Tight rectangles the coder will write for this one, 0 when unknown */
int rfbNumCodedRectsTight(rfbClientPtr client, int x, int y, int w, int h);
/* per-session encoder state, freed when the session goes */
void rfbFreeZrleData(rfbClientPtr client);
void rfbFreeUltraData(rfbClientPtr client);
void rfbFreeTightData(rfbClientPtr client);
/* screen-wide encoder state; encoder state is per session here, so these
 * have nothing left to free and stay for callers that expect them */
void rfbZlibCleanup(rfbScreen* screen);
void rfbTightCleanup(rfbScreen* screen);

/* UltraVNC file transfer: handles one FileTransfer message whose 12-byte
 * header has been read; reads any payload itself. */
rfbBool rfbProcessFileTransfer(rfbClientPtr client, uint8_t contentType, uint8_t contentParam, uint32_t size,
                               uint32_t length);

/* Sends the next piece of a running UltraVNC file download, if any. */
rfbBool rfbSendFileTransferChunk(rfbClientPtr client);

/* ------------------------------------------------------------------ */
/* UDP input */

void rfbNewUDPConnection(rfbScreen* screen, int sock);
void rfbProcessUDPInput(rfbScreen* screen);
void rfbDisconnectUDPSock(rfbScreen* screen);

/* ------------------------------------------------------------------ */
/* Sockets */

void rfbInitSockets(rfbScreen* screen);
void rfbShutdownSockets(rfbScreen* screen);
int rfbCheckFds(rfbScreen* screen, long usec);
rfbBool rfbProcessNewConnection(rfbScreen* screen);
void rfbCloseClient(rfbClientPtr client);
int rfbConnect(rfbScreen* screen, char* host, int port);
int rfbConnectToTcpAddr(char* host, int port);
int rfbListenOnTCPPort(int port, in_addr_t iface);
int rfbListenOnTCP6Port(int port, const char* iface);
int rfbListenOnUDPPort(int port, in_addr_t iface);
rfbBool rfbSetNonBlocking(int sock);
rfbBool rfbStringToAddr(char* string, in_addr_t* addr);
int rfbReadExact(rfbClientPtr client, char* buf, int len);
int rfbReadExactTimeout(rfbClientPtr client, char* buf, int len, int timeout);
int rfbPeekExactTimeout(rfbClientPtr client, char* buf, int len, int timeout);
int rfbWriteExact(rfbClientPtr client, const char* buf, int len);

/* HTTP server */
void rfbHttpInitSockets(rfbScreen* screen);
void rfbHttpCheckFds(rfbScreen* screen);
void rfbHttpShutdownSockets(rfbScreen* screen);

/* ------------------------------------------------------------------ */
/* Security */

/* A security type the application or an extension adds to the offer.  The
 * record stays owned by whoever registers it and must outlive its
 * registration; while registered, next is the registry link. */
typedef struct rfbSecurityHandler {
    uint8_t type;
    /* Runs when a viewer chooses type; it continues the handshake and sets
     * the session's state. */
    void (*handler)(rfbClientPtr client);
    struct rfbSecurityHandler* next;
} rfbSecurityHandler;

/* Register and unregister before viewers arrive: the registry has no lock. */
void rfbRegisterSecurityHandler(rfbSecurityHandler* handler);
void rfbUnregisterSecurityHandler(rfbSecurityHandler* handler);
void rfbAuthNewClient(rfbClientPtr client);
rfbBool rfbCheckPasswordByList(rfbClientPtr client, const char* response, int length);

/* ------------------------------------------------------------------ */
/* VNC authentication and DES */

#define EN0 0 /* rfbDesKey mode: encrypt */
#define DE1 1 /* rfbDesKey mode: decrypt */
void rfbDesKey(const unsigned char* key, int mode);
void rfbUseKey(const uint32_t* cookedKey);
void rfbCPKey(uint32_t* cookedKey);
void rfbDes(const unsigned char* in, unsigned char* out);
void rfbEncryptBytes(unsigned char* bytes, const char* passwd);
void rfbEncryptBytes2(unsigned char* where, const int length, const unsigned char* key);
void rfbRandomBytes(unsigned char* bytes);
int rfbEncryptAndStorePasswd(const char* passwd, const char* fname);
char* rfbDecryptPasswdFromFile(const char* fname);

/* ------------------------------------------------------------------ */
/* Statistics */

rfbStatEntry* rfbStatLookupEncoding(rfbClientPtr client, int type);
rfbStatEntry* rfbStatLookupMessage(rfbClientPtr client, int type);
void rfbStatRecordEncodingSent(rfbClientPtr client, int type, int byteCount, int byteIfRaw);
void rfbStatRecordEncodingSentAdd(rfbClientPtr client, int type, int byteCount);
void rfbStatRecordEncodingRcvd(rfbClientPtr client, int type, int byteCount, int byteIfRaw);
void rfbStatRecordMessageSent(rfbClientPtr client, int type, int byteCount, int byteIfRaw);
void rfbStatRecordMessageRcvd(rfbClientPtr client, int messageType, int byteCount, int byteIfRaw);
int rfbStatGetSentBytes(rfbClientPtr client);
int rfbStatGetSentBytesIfRaw(rfbClientPtr client);
int rfbStatGetRcvdBytes(rfbClientPtr client);
int rfbStatGetRcvdBytesIfRaw(rfbClientPtr client);
int rfbStatGetMessageCountSent(rfbClientPtr client, int type);
int rfbStatGetMessageCountRcvd(rfbClientPtr client, int type);
int rfbStatGetEncodingCountSent(rfbClientPtr client, int type);
int rfbStatGetEncodingCountRcvd(rfbClientPtr client, int type);
void rfbResetStats(rfbClientPtr client);
void rfbPrintStats(rfbClientPtr client);
char* messageNameServer2Client(uint32_t type, char* buf, int len);
char* messageNameClient2Server(uint32_t type, char* buf, int len);
char* encodingName(uint32_t enc, char* buf, int len);

/* ------------------------------------------------------------------ */
/* Pixel translation */

rfbBool rfbSetTranslateFunction(rfbClientPtr client);
rfbBool rfbSetClientColourMap(rfbClientPtr client, int firstColour, int nColours);
void rfbSetClientColourMaps(rfbScreen* screen, int firstColour, int nColours);
rfbBool rfbSetClientColourMapBGR233(rfbClientPtr client);
void rfbGotXCutText(rfbScreen* screen, char* str, int len);
/* when set, a 16-bit true-colour server uses three small tables */
extern char rfbEconomicTranslate;

/* ------------------------------------------------------------------ */
/* Scaled screens */

int ScaleX(rfbScreen* from, rfbScreen* to, int x);
int ScaleY(rfbScreen* from, rfbScreen* to, int y);
void rfbScaledCorrection(rfbScreen* from, rfbScreen* to, int* x, int* y, int* w, int* h, const char* function);
void rfbScalingSetup(rfbClientPtr client, int width, int height);
rfbBool rfbSendNewScaleSize(rfbClientPtr client);
void rfbScaledScreenUpdate(rfbScreen* screen, int x1, int y1, int x2, int y2);
void rfbTranslateNone(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* inPtr, char* outPtr,
                      int bytesBetweenInputLines, int width, int height);

#ifdef __cplusplus
}
#endif

#endif /* RASTRA_RFB_H */
