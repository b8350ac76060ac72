/*
 * RFB wire definitions shared by rastrasv and rastracl.
 *
 * Every multi-byte integer on the wire is big-endian.  The structures below
 * have exactly their wire size (checked at compile time); the library code
 * that reads and writes them swaps byte order for itself.
 */
#ifndef RASTRA_RFBPROTO_H
#define RASTRA_RFBPROTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
#define RFB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define RFB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* One byte; 0 is false, all ones is true.  Test for non-zero. */
typedef uint8_t rfbBool;
#define RFB_TRUE ((rfbBool)0xFF)
#define RFB_FALSE ((rfbBool)0)

#define rfbProtocolVersionFormat "RFB %03d.%03d\n"
#define rfbProtocolMajorVersion 3
#define rfbProtocolMinorVersion 8
#define sz_rfbProtocolVersionMsg 12
typedef char rfbProtocolVersionMsg[13]; /* 12 bytes and a terminator */

/* ------------------------------------------------------------------ */
/* Pixel format: 16 bytes on the wire; in memory the maxima are in host
 * order. */
typedef struct rfbPixelFormat {
    uint8_t bitsPerPixel;
    uint8_t depth;
    uint8_t bigEndian;
    uint8_t trueColour;
    uint16_t redMax;
    uint16_t greenMax;
    uint16_t blueMax;
    uint8_t redShift;
    uint8_t greenShift;
    uint8_t blueShift;
    uint8_t pad1;
    uint16_t pad2;
} rfbPixelFormat;
#define sz_rfbPixelFormat 16
RFB_STATIC_ASSERT(sizeof(rfbPixelFormat) == sz_rfbPixelFormat, "pixel format is 16 bytes");

/* Rectangle header of every rectangle inside a FramebufferUpdate. */
typedef struct rfbRectangle {
    uint16_t x;
    uint16_t y;
    uint16_t w;
    uint16_t h;
} rfbRectangle;
#define sz_rfbRectangle 8

typedef struct rfbFramebufferUpdateRectHeader {
    rfbRectangle r;
    int32_t encoding;
} rfbFramebufferUpdateRectHeader;
#define sz_rfbFramebufferUpdateRectHeader 12
RFB_STATIC_ASSERT(sizeof(rfbFramebufferUpdateRectHeader) == 12, "rectangle header is 12 bytes");

/* 256 flags: message type t is bit (t mod 8) of byte (t div 8). */
typedef struct rfbSupportedMessages {
    uint8_t client2server[32];
    uint8_t server2client[32];
} rfbSupportedMessages;
#define sz_rfbSupportedMessages 64

/* ------------------------------------------------------------------ */
/* Security types */
#define rfbSecurityInvalid 0
#define rfbSecurityNone 1
#define rfbSecurityVncAuth 2
#define rfbSecurityTight 16
#define rfbSecurityTLS 18
#define rfbSecurityVeNCrypt 19
#define rfbSecurityARD 30
#define rfbSecurityMSLogon (-6)

#define rfbConnFailed 0
#define rfbNoAuth 1
#define rfbVncAuth 2

/* SecurityResult */
#define rfbVncAuthOK 0
#define rfbVncAuthFailed 1

#define CHALLENGESIZE 16

/* ClientInit: 1 byte */
typedef struct rfbClientInitMsg {
    uint8_t shared;
} rfbClientInitMsg;
#define sz_rfbClientInitMsg 1

/* ServerInit: followed by nameLength bytes of name */
typedef struct rfbServerInitMsg {
    uint16_t framebufferWidth;
    uint16_t framebufferHeight;
    rfbPixelFormat format;
    uint32_t nameLength;
} rfbServerInitMsg;
#define sz_rfbServerInitMsg 24
RFB_STATIC_ASSERT(sizeof(rfbServerInitMsg) == sz_rfbServerInitMsg, "ServerInit is 24 bytes");

/* ------------------------------------------------------------------ */
/* Message types, client to server */
#define rfbSetPixelFormat 0
#define rfbFixColourMapEntries 1
#define rfbSetEncodings 2
#define rfbFramebufferUpdateRequest 3
#define rfbKeyEvent 4
#define rfbPointerEvent 5
#define rfbClientCutText 6
#define rfbFileTransfer 7
#define rfbSetScale 8
#define rfbSetServerInput 9
#define rfbSetSingleWindow 10
#define rfbTextChat 11
#define rfbPalmVNCSetScale 15
#define rfbXvp 250

/* Message types, server to client */
#define rfbFramebufferUpdate 0
#define rfbSetColourMapEntries 1
#define rfbBell 2
#define rfbServerCutText 3
#define rfbResizeFrameBuffer 4
#define rfbPalmVNCReSize 15

/* Xvp */
#define rfbXvpFail 0
#define rfbXvpInit 1
#define rfbXvpVersion 1

/* Text chat lengths with special meaning */
#define rfbTextChatOpen 0xFFFFFFFFu
#define rfbTextChatClose 0xFFFFFFFEu
#define rfbTextChatFinished 0xFFFFFFFDu
#define rfbTextChatMaxLength 4096

/* ------------------------------------------------------------------ */
/* Encodings */
#define rfbEncodingRaw 0
#define rfbEncodingCopyRect 1
#define rfbEncodingRRE 2
#define rfbEncodingCoRRE 4
#define rfbEncodingHextile 5
#define rfbEncodingZlib 6
#define rfbEncodingTight 7
#define rfbEncodingZlibHex 8
#define rfbEncodingUltra 9
#define rfbEncodingZRLE 16
#define rfbEncodingZYWRLE 17
#define rfbEncodingTightPng (-260)

#define rfbEncodingCache ((int32_t)0xFFFF0000)
#define rfbEncodingCacheEnable ((int32_t)0xFFFF0001)
#define rfbEncodingXorZlib ((int32_t)0xFFFF0002)
#define rfbEncodingXorMonoZlib ((int32_t)0xFFFF0003)
#define rfbEncodingXorColorZlib ((int32_t)0xFFFF0004)
#define rfbEncodingSolidColor ((int32_t)0xFFFF0005)
#define rfbEncodingXorEnable ((int32_t)0xFFFF0006)
#define rfbEncodingCacheZip ((int32_t)0xFFFF0007)
#define rfbEncodingMonoZip ((int32_t)0xFFFF0008)
#define rfbEncodingUltraZip ((int32_t)0xFFFF0009)

/* Pseudo-encodings */
#define rfbEncodingXCursor (-240)
#define rfbEncodingRichCursor (-239)
#define rfbEncodingPointerPos (-232)
#define rfbEncodingLastRect (-224)
#define rfbEncodingNewFBSize (-223)

#define rfbEncodingCompressLevel0 (-256)
#define rfbEncodingCompressLevel1 (-255)
#define rfbEncodingCompressLevel2 (-254)
#define rfbEncodingCompressLevel3 (-253)
#define rfbEncodingCompressLevel4 (-252)
#define rfbEncodingCompressLevel5 (-251)
#define rfbEncodingCompressLevel6 (-250)
#define rfbEncodingCompressLevel7 (-249)
#define rfbEncodingCompressLevel8 (-248)
#define rfbEncodingCompressLevel9 (-247)

#define rfbEncodingQualityLevel0 (-32)
#define rfbEncodingQualityLevel1 (-31)
#define rfbEncodingQualityLevel2 (-30)
#define rfbEncodingQualityLevel3 (-29)
#define rfbEncodingQualityLevel4 (-28)
#define rfbEncodingQualityLevel5 (-27)
#define rfbEncodingQualityLevel6 (-26)
#define rfbEncodingQualityLevel7 (-25)
#define rfbEncodingQualityLevel8 (-24)
#define rfbEncodingQualityLevel9 (-23)

/* JPEG quality 1..100 = number + 512 */
#define rfbEncodingFineQualityLevel1 (-511)
#define rfbEncodingFineQualityLevel100 (-412)
/* JPEG subsampling level 0..3 = number + 768 */
#define rfbEncodingSubsampLevel0 (-768)
#define rfbEncodingSubsampLevel1 (-767)
#define rfbEncodingSubsampLevel2 (-766)
#define rfbEncodingSubsampLevel3 (-765)

#define rfbEncodingKeyboardLedState ((int32_t)0xFFFE0000)
#define rfbEncodingSupportedMessages ((int32_t)0xFFFE0001)
#define rfbEncodingSupportedEncodings ((int32_t)0xFFFE0002)
#define rfbEncodingServerIdentity ((int32_t)0xFFFE0003)
#define rfbEncodingXvp (-309)

/* ------------------------------------------------------------------ */
/* Server to client messages */

typedef struct rfbFramebufferUpdateMsg {
    uint8_t type;
    uint8_t pad;
    uint16_t nRects; /* 0xFFFF: ended by a LastRect rectangle */
} rfbFramebufferUpdateMsg;
#define sz_rfbFramebufferUpdateMsg 4

typedef struct rfbCopyRect {
    uint16_t srcX;
    uint16_t srcY;
} rfbCopyRect;
#define sz_rfbCopyRect 4

typedef struct rfbSetColourMapEntriesMsg {
    uint8_t type;
    uint8_t pad;
    uint16_t firstColour;
    uint16_t nColours;
    /* followed by nColours * 3 * uint16 (r, g, b) */
} rfbSetColourMapEntriesMsg;
#define sz_rfbSetColourMapEntriesMsg 6

typedef struct rfbBellMsg {
    uint8_t type;
} rfbBellMsg;
#define sz_rfbBellMsg 1

typedef struct rfbServerCutTextMsg {
    uint8_t type;
    uint8_t pad1;
    uint16_t pad2;
    uint32_t length;
    /* followed by length bytes of text */
} rfbServerCutTextMsg;
#define sz_rfbServerCutTextMsg 8

typedef struct rfbResizeFrameBufferMsg {
    uint8_t type;
    uint8_t pad1;
    uint16_t framebufferWidth;
    uint16_t framebufferHeight;
} rfbResizeFrameBufferMsg;
#define sz_rfbResizeFrameBufferMsg 6

typedef struct rfbPalmVNCReSizeFrameBufferMsg {
    uint8_t type;
    uint8_t pad1;
    uint16_t desktopWidth;
    uint16_t desktopHeight;
    uint16_t bufferWidth;
    uint16_t bufferHeight;
    uint16_t pad2;
} rfbPalmVNCReSizeFrameBufferMsg;
#define sz_rfbPalmVNCReSizeFrameBufferMsg 12

/* Shared by both directions */
typedef struct rfbFileTransferMsg {
    uint8_t type;
    uint8_t contentType;
    uint8_t contentParam;
    uint8_t pad;
    uint32_t size;
    uint32_t length;
    /* followed by length bytes of payload */
} rfbFileTransferMsg;
#define sz_rfbFileTransferMsg 12

typedef struct rfbTextChatMsg {
    uint8_t type;
    uint8_t pad1;
    uint16_t pad2;
    uint32_t length;
    /* followed by text, unless length has a special meaning */
} rfbTextChatMsg;
#define sz_rfbTextChatMsg 8

typedef struct rfbXvpMsg {
    uint8_t type;
    uint8_t pad;
    uint8_t version;
    uint8_t code;
} rfbXvpMsg;
#define sz_rfbXvpMsg 4

/* ------------------------------------------------------------------ */
/* Client to server messages */

typedef struct rfbSetPixelFormatMsg {
    uint8_t type;
    uint8_t pad1;
    uint16_t pad2;
    rfbPixelFormat format;
} rfbSetPixelFormatMsg;
#define sz_rfbSetPixelFormatMsg 20

typedef struct rfbFixColourMapEntriesMsg {
    uint8_t type;
    uint8_t pad;
    uint16_t firstColour;
    uint16_t nColours;
} rfbFixColourMapEntriesMsg;
#define sz_rfbFixColourMapEntriesMsg 6

typedef struct rfbSetEncodingsMsg {
    uint8_t type;
    uint8_t pad;
    uint16_t nEncodings;
    /* followed by nEncodings * int32 */
} rfbSetEncodingsMsg;
#define sz_rfbSetEncodingsMsg 4

typedef struct rfbFramebufferUpdateRequestMsg {
    uint8_t type;
    uint8_t incremental;
    uint16_t x;
    uint16_t y;
    uint16_t w;
    uint16_t h;
} rfbFramebufferUpdateRequestMsg;
#define sz_rfbFramebufferUpdateRequestMsg 10

typedef struct rfbKeyEventMsg {
    uint8_t type;
    uint8_t down;
    uint16_t pad;
    uint32_t key;
} rfbKeyEventMsg;
#define sz_rfbKeyEventMsg 8

typedef struct rfbPointerEventMsg {
    uint8_t type;
    uint8_t buttonMask;
    uint16_t x;
    uint16_t y;
} rfbPointerEventMsg;
#define sz_rfbPointerEventMsg 6

typedef struct rfbClientCutTextMsg {
    uint8_t type;
    uint8_t pad1;
    uint16_t pad2;
    uint32_t length;
    /* followed by length bytes of text */
} rfbClientCutTextMsg;
#define sz_rfbClientCutTextMsg 8

typedef struct rfbSetScaleMsg {
    uint8_t type;
    uint8_t scale;
    uint16_t pad;
} rfbSetScaleMsg;
#define sz_rfbSetScaleMsg 4

typedef struct rfbPalmVNCSetScaleFactorMsg {
    uint8_t type;
    uint8_t scale;
    uint16_t pad;
} rfbPalmVNCSetScaleFactorMsg;
#define sz_rfbPalmVNCSetScaleFactorMsg 4

typedef struct rfbSetServerInputMsg {
    uint8_t type;
    uint8_t status;
    uint16_t pad;
} rfbSetServerInputMsg;
#define sz_rfbSetServerInputMsg 4

typedef struct rfbSetSingleWindowMsg {
    uint8_t type;
    uint8_t pad;
    uint16_t x;
    uint16_t y;
} rfbSetSingleWindowMsg;
#define sz_rfbSetSingleWindowMsg 6

RFB_STATIC_ASSERT(sizeof(rfbFramebufferUpdateMsg) == sz_rfbFramebufferUpdateMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbCopyRect) == sz_rfbCopyRect, "size");
RFB_STATIC_ASSERT(sizeof(rfbSetColourMapEntriesMsg) == sz_rfbSetColourMapEntriesMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbBellMsg) == sz_rfbBellMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbServerCutTextMsg) == sz_rfbServerCutTextMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbResizeFrameBufferMsg) == sz_rfbResizeFrameBufferMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbPalmVNCReSizeFrameBufferMsg) == sz_rfbPalmVNCReSizeFrameBufferMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbFileTransferMsg) == sz_rfbFileTransferMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbTextChatMsg) == sz_rfbTextChatMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbXvpMsg) == sz_rfbXvpMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbSetPixelFormatMsg) == sz_rfbSetPixelFormatMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbFixColourMapEntriesMsg) == sz_rfbFixColourMapEntriesMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbSetEncodingsMsg) == sz_rfbSetEncodingsMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbFramebufferUpdateRequestMsg) == sz_rfbFramebufferUpdateRequestMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbKeyEventMsg) == sz_rfbKeyEventMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbPointerEventMsg) == sz_rfbPointerEventMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbClientCutTextMsg) == sz_rfbClientCutTextMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbSetScaleMsg) == sz_rfbSetScaleMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbPalmVNCSetScaleFactorMsg) == sz_rfbPalmVNCSetScaleFactorMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbSetServerInputMsg) == sz_rfbSetServerInputMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbSetSingleWindowMsg) == sz_rfbSetSingleWindowMsg, "size");
RFB_STATIC_ASSERT(sizeof(rfbSupportedMessages) == sz_rfbSupportedMessages, "size");

/* Any client-to-server message, viewed through its type byte. */
typedef union rfbClientToServerMsg {
    uint8_t type;
    rfbSetPixelFormatMsg spf;
    rfbFixColourMapEntriesMsg fcme;
    rfbSetEncodingsMsg se;
    rfbFramebufferUpdateRequestMsg fur;
    rfbKeyEventMsg ke;
    rfbPointerEventMsg pe;
    rfbClientCutTextMsg cct;
    rfbSetScaleMsg ssc;
    rfbPalmVNCSetScaleFactorMsg pssf;
    rfbSetServerInputMsg sim;
    rfbSetSingleWindowMsg ssw;
    rfbFileTransferMsg ft;
    rfbTextChatMsg tc;
    rfbXvpMsg xvp;
} rfbClientToServerMsg;

/* Any server-to-client message, viewed through its type byte. */
typedef union rfbServerToClientMsg {
    uint8_t type;
    rfbFramebufferUpdateMsg fu;
    rfbSetColourMapEntriesMsg scme;
    rfbBellMsg b;
    rfbServerCutTextMsg sct;
    rfbResizeFrameBufferMsg rsfb;
    rfbPalmVNCReSizeFrameBufferMsg prsfb;
    rfbFileTransferMsg ft;
    rfbTextChatMsg tc;
    rfbXvpMsg xvp;
} rfbServerToClientMsg;

#ifdef __cplusplus
}
#endif

#endif /* RASTRA_RFBPROTO_H */
