/*
 * rastracl: connect to RFB ("VNC") servers.
 *
 * C API.  One rfbClient record per connection:
 *
 *   rfbClient* cl = rfbGetClient(8, 3, 4);        // 32-bit true colour
 *   cl->...                                       // settings, callbacks
 *   if (!rfbInitClient(cl, &argc, argv)) return;  // record already freed
 *   while (WaitForMessage(cl, 500000) >= 0)
 *       if (!HandleRFBServerMessage(cl)) break;
 *   free(cl->frameBuffer);                        // owned by the caller
 *   rfbClientCleanup(cl);
 *
 * A record is used by one thread at a time.  The extension registry and the
 * logging globals are process-wide; set them up before connecting.
 */
#ifndef RASTRA_RFBCLIENT_H
#define RASTRA_RFBCLIENT_H

#include <stdint.h>
#include <stdio.h>

#include <rastra/rfbproto.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RASTRA_CLIENT_VERSION_MAJOR 0
#define RASTRA_CLIENT_VERSION_MINOR 1

#define RFB_BUFFER_SIZE (640 * 480)  /* rectBuffer: Raw rows and decoder staging */
#define RFB_BUF_SIZE 8192            /* read-ahead buffer */
#define RFB_INFLATE_INPUT_SIZE 30000 /* compressed-input staging buffer */

/* Kinds of credential asked for through GetCredential. */
#define rfbCredentialTypeX509 1
#define rfbCredentialTypeUser 2

/* Revocation-list checking of an X509 credential. */
#define rfbX509CrlVerifyNone 0
#define rfbX509CrlVerifyClient 1
#define rfbX509CrlVerifyAll 2

/* VeNCrypt subtypes */
#define rfbVeNCryptTLSNone 257
#define rfbVeNCryptTLSVNC 258
#define rfbVeNCryptTLSPlain 259
#define rfbVeNCryptX509None 260
#define rfbVeNCryptX509VNC 261
#define rfbVeNCryptX509Plain 262

/* Filled in by the application's GetCredential; every text is allocated
 * (malloc) and freed by the library after use. */
typedef union rfbCredential {
    struct {
        char* x509CACertFile;
        char* x509CACrlFile;
        char* x509ClientCertFile;
        char* x509ClientKeyFile;
        uint8_t x509CrlVerifyMode;
    } x509Credential;
    struct {
        char* username;
        char* password;
    } userCredential;
} rfbCredential;
typedef rfbCredential rfbClientCredential;

typedef struct rfbClient rfbClient;

typedef rfbBool (*MallocFrameBufferProc)(rfbClient* client);
typedef char* (*GetPasswordProc)(rfbClient* client);
typedef rfbCredential* (*GetCredentialProc)(rfbClient* client, int credentialType);
typedef void (*LockFrameBufferAreaProc)(rfbClient* client, int x, int y, int w, int h);
typedef void (*UnlockFrameBufferProc)(rfbClient* client);
typedef void (*GotFrameBufferUpdateProc)(rfbClient* client, int x, int y, int w, int h);
typedef void (*FinishedFrameBufferUpdateProc)(rfbClient* client);
typedef void (*GotCopyRectProc)(rfbClient* client, int srcX, int srcY, int w, int h, int destX,
                                int destY);
typedef void (*GotCursorShapeProc)(rfbClient* client, int xhot, int yhot, int width, int height,
                                   int bytesPerPixel);
typedef rfbBool (*HandleCursorPosProc)(rfbClient* client, int x, int y);
typedef void (*HandleKeyboardLedStateProc)(rfbClient* client, int value, int pad);
typedef void (*GotXCutTextProc)(rfbClient* client, const char* text, int textlen);
typedef void (*BellProc)(rfbClient* client);
typedef void (*HandleTextChatProc)(rfbClient* client, int value, char* text);
typedef void (*HandleXvpMsgProc)(rfbClient* client, uint8_t version, uint8_t opcode);

/* Application data attached to a record, found by tag. */
typedef struct rfbClientData {
    void* tag;
    void* data;
    struct rfbClientData* next;
} rfbClientData;
typedef rfbClientData rfbClientDataEntry;

/* Playback of a session file recorded by vncrec ("vncLog0.0", then the
 * server's bytes, each message preceded by a time stamp). */
typedef struct rfbClientPlayback {
    FILE* file;
    uint32_t tvSec;  /* previous time stamp; 0 = none read yet */
    uint32_t tvUsec;
    rfbBool readTimeStamp; /* read a time stamp before the next read */
    rfbBool noDelay;       /* set by the application: play at full speed */
} rfbClientPlayback;
typedef rfbClientPlayback rfbVNCRec;

struct rfbClient {
    uint8_t* frameBuffer; /* owned by the application, not freed by cleanup */
    int frameBufferWidth;
    int frameBufferHeight;

    int hostByteOrderProbe; /* 1: first byte nonzero on a little-endian host */

    rfbBool requestShared;
    const char* encodingNames; /* null: every encoding the library decodes */
    int compressionLevel;
    int imageQuality;
    rfbBool allowJpeg;
    rfbBool requestCursorShapes;
    int serverScale;
    const char* applicationName;

    char* serverHostName; /* or the session file when serverPortNumber is -1 */
    int serverPortNumber;
    rfbBool listenMode;
    int listenPortNumber;

    struct {
        int x, y, w, h;
    } initialUpdateRect; /* x < 0: the whole framebuffer */

    char rectBuffer[RFB_BUFFER_SIZE];

    int serverSocket;
    char* desktopTitle;
    rfbPixelFormat pixelFormat; /* what the client asks for and decodes into */
    rfbServerInitMsg serverInit; /* as received, host byte order */

    char readBuffer[RFB_BUF_SIZE];
    char* readPosition;
    int readAvailable;

    int ultraBufferSize;
    char* ultraBuffer;
    int decodeBufferSize;
    char* decodeBuffer;

    /* Decoder state.  The streams are zlib z_stream records allocated on
     * first use; they are kept opaque so that this header needs no zlib. */
    void* zlibStream;
    rfbBool zlibStreamReady;
    char inflateInput[RFB_INFLATE_INPUT_SIZE];
    void* tightStreams[4];
    rfbBool tightStreamActive[4];
    rfbBool tightCutZeros;
    int tightRectWidth;
    int tightRectColors;
    uint32_t tightPalette[256];
    uint16_t tightPrevRow[2048 * 3];
    rfbBool jpegFailed;
    void* jpegSource;
    uint8_t* jpegData;
    int jpegDataLength;

    uint8_t* cursorPixels; /* width x height pixels of pixelFormat */
    uint8_t* cursorMask;   /* width x height bytes, 1 = opaque */

    rfbClientData* clientDataList;
    rfbClientPlayback* playback;

    int keyboardLedsEnabled;
    int keyboardLedState;
    int acceptResize; /* nonzero: ask for NewFBSize */

    /* Replaces the default allocation. A framebuffer that starts on a
       64-byte boundary decodes faster (the decoders' wide stores then split
       fewer cache lines); the default one starts on one. */
    MallocFrameBufferProc AllocateFrameBuffer;
    GetPasswordProc AskPassword;
    GetCredentialProc GetCredential;
    LockFrameBufferAreaProc LockFrameBufferArea;
    UnlockFrameBufferProc UnlockFrameBuffer;
    GotFrameBufferUpdateProc FrameBufferUpdated;
    FinishedFrameBufferUpdateProc UpdateCompleted;
    GotCopyRectProc CopyFrameBufferRect; /* null: the library copies */
    GotCursorShapeProc CursorShapeChanged;
    HandleCursorPosProc CursorMoved;
    HandleKeyboardLedStateProc KeyboardLedsChanged;
    GotXCutTextProc ReceivedCutText;
    BellProc RingBell;
    HandleTextChatProc ReceivedTextChat;
    HandleXvpMsgProc ReceivedXvpMessage;

    uint8_t supportedClientToServer[32];
    uint8_t supportedServerToClient[32];

    int serverMajorVersion;
    int serverMinorVersion;
    uint32_t securityType;
    uint32_t securitySubType;
    void* tlsSession; /* OpenSSL session, null on a plain connection */
    uint32_t* clientSecurityTypes; /* zero-terminated; null: accept any */

    char* repeaterDestHost;
    int repeaterDestPort;
    int qosDscp;

    int listenSocket;
    const char* listenAddress; /* null: any */
    int listenSocket6;         /* opened by the application, watched too */
};

/* ---------------------------------------------------------------- record */
rfbClient* rfbGetClient(int bitsPerSample, int samplesPerPixel, int bytesPerPixel);
/* On false the record has already been released. */
rfbBool rfbInitClient(rfbClient* client, int* argc, char** argv);
void rfbClientCleanup(rfbClient* client);

void rfbClientSetClientData(rfbClient* client, void* tag, void* data);
void* rfbClientGetClientData(rfbClient* client, void* tag);

/* Extensions: extra encodings and message types, registered once per
 * process before any connection starts. */
typedef struct rfbClientProtocolExtension {
    int* encodings; /* zero-terminated, may be null */
    rfbBool (*handleEncoding)(rfbClient* client, rfbFramebufferUpdateRectHeader* rect);
    rfbBool (*handleMessage)(rfbClient* client, rfbServerToClientMsg* message);
    struct rfbClientProtocolExtension* next;
} rfbClientProtocolExtension;
typedef rfbClientProtocolExtension rfbClientExtension;
extern rfbClientProtocolExtension* rfbClientExtensions;
void rfbClientRegisterExtension(rfbClientProtocolExtension* extension);

rfbBool SupportsClient2Server(rfbClient* client, int messageType);
rfbBool SupportsServer2Client(rfbClient* client, int messageType);
void SetClient2Server(rfbClient* client, int messageType);
void SetServer2Client(rfbClient* client, int messageType);
void ClearClient2Server(rfbClient* client, int messageType);
void ClearServer2Client(rfbClient* client, int messageType);
void DefaultSupportedMessages(rfbClient* client);
void DefaultSupportedMessagesUltraVNC(rfbClient* client);
void DefaultSupportedMessagesTightVNC(rfbClient* client);

/* ---------------------------------------------------------------- logging */
typedef void (*rfbClientLogProc)(const char* format, ...);
extern rfbBool rfbEnableClientLogging;
extern rfbClientLogProc rfbClientLog;
extern rfbClientLogProc rfbClientErr;
extern rfbBool errorMessageOnReadFailure;

/* ---------------------------------------------------------------- handshake */
rfbBool ConnectToRFBServer(rfbClient* client, const char* hostname, int port);
rfbBool ConnectToRFBRepeater(rfbClient* client, const char* repeaterHost, int repeaterPort,
                             const char* destHost, int destPort);
void listenForIncomingConnections(rfbClient* client);
int listenForIncomingConnectionsNoFork(rfbClient* client, int timeoutMicroseconds);
rfbBool InitialiseRFBConnection(rfbClient* client);
void SetClientAuthSchemes(rfbClient* client, const uint32_t* authSchemes, int size);
rfbBool rfbHandleAuthResult(rfbClient* client);
void PrintPixelFormat(rfbPixelFormat* format);

/* ---------------------------------------------------------------- senders */
rfbBool SetFormatAndEncodings(rfbClient* client);
rfbBool SendFramebufferUpdateRequest(rfbClient* client, int x, int y, int w, int h,
                                     rfbBool incremental);
rfbBool SendIncrementalFramebufferUpdateRequest(rfbClient* client);
rfbBool SendKeyEvent(rfbClient* client, uint32_t key, rfbBool down);
rfbBool SendPointerEvent(rfbClient* client, int x, int y, int buttonMask);
rfbBool SendClientCutText(rfbClient* client, char* text, int len);
rfbBool SendScaleSetting(rfbClient* client, int scaleSetting);
rfbBool PermitServerInput(rfbClient* client, int enabled);
rfbBool TextChatSend(rfbClient* client, char* text);
rfbBool TextChatOpen(rfbClient* client);
rfbBool TextChatClose(rfbClient* client);
rfbBool TextChatFinish(rfbClient* client);
rfbBool SendXvpMsg(rfbClient* client, uint8_t version, uint8_t code);

/* ---------------------------------------------------------------- dispatch */
rfbBool HandleRFBServerMessage(rfbClient* client);
rfbBool HandleCursorShape(rfbClient* client, int xhot, int yhot, int width, int height,
                          uint32_t enc);

/* ---------------------------------------------------------------- sockets */
rfbBool ReadFromRFBServer(rfbClient* client, char* out, unsigned int n);
rfbBool WriteToRFBServer(rfbClient* client, const char* buf, unsigned int n);
/* >0: data can be read (or is already buffered), 0: time-out, <0: error */
int WaitForMessage(rfbClient* client, unsigned int usecs);
int ConnectClientToTcpAddr(unsigned int host, int port);
int ConnectClientToTcpAddr6(const char* hostname, int port);
int ConnectClientToUnixSock(const char* sockFile);
int FindFreeTcpPort(void);
int ListenAtTcpPortAndAddress(int port, const char* address);
int ListenAtTcpPort(int port);
int AcceptTcpConnection(int listenSock);
rfbBool SetNonBlocking(int sock);
rfbBool SetDSCP(int sock, int dscp);
rfbBool StringToIPAddr(const char* str, unsigned int* addr);
rfbBool SameMachine(int sock);
void PrintInHex(char* buf, int len);

/* Session recording: from now on everything the server sends is also
 * written to fileName in the vncrec format that playback reads
 * ("vncLog0.0", the handshake, then each message after its time stamp).
 * Call before rfbInitClient to capture the handshake.  The file is closed
 * by rfbClientCleanup.  False (after a log line) if it cannot be created. */
rfbBool rfbClientRecordSession(rfbClient* client, const char* fileName);

/* ---------------------------------------------------------------- TLS */
rfbBool HandleAnonTLSAuth(rfbClient* client);
rfbBool HandleVeNCryptAuth(rfbClient* client);
int ReadFromTLS(rfbClient* client, char* out, unsigned int n);
int WriteToTLS(rfbClient* client, const char* buf, unsigned int n);
void FreeTLS(rfbClient* client);

/* ---------------------------------------------------------------- ciphers */
/* Each behaves like the server library's rfb... function of the same stem
 * and keeps its own key schedule. */
void rfbClientDesKey(const unsigned char* key, int mode);
void rfbClientUseKey(const uint32_t* cookedKey);
void rfbClientCPKey(uint32_t* cookedKey);
void rfbClientDes(const unsigned char* in, unsigned char* out);
void rfbClientEncryptBytes(unsigned char* bytes, const char* passwd);
void rfbClientEncryptBytes2(unsigned char* where, const int length, const unsigned char* key);

#ifdef __cplusplus
}
#endif

#endif /* RASTRA_RFBCLIENT_H */
