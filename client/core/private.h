// Internals of the client library shared by the core and the decoders.
#ifndef RASTRA_CLIENT_CORE_PRIVATE_H
#define RASTRA_CLIENT_CORE_PRIVATE_H

#include <rastra/rfbclient.h>

#include <cstddef>
#include <cstdint>

#include "protocol/rfbswap.h"

namespace rastra::client {

// Sets every pixel of the area to `pixel` (8, 16 or 32 bits per pixel).
// Does not clip: callers check the area first (see rectInFrameBuffer).
void clientFillRect(rfbClient* client, int x, int y, int w, int h, uint32_t pixel);

// Copies w*h pixels stored row after row without gaps into the area.
// Does nothing when there is no framebuffer.  Does not clip.
void clientCopyRect(rfbClient* client, const uint8_t* buffer, int x, int y, int w, int h);

// True when the area lies wholly inside the framebuffer (no overflow).
inline bool rectInFrameBuffer(const rfbClient* client, long x, long y, long w, long h) {
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= client->frameBufferWidth &&
           y + h <= client->frameBufferHeight;
}

// True when sub-rectangle (sx, sy, sw, sh), relative to a rectangle of
// w x h, lies wholly inside it.
inline bool subRectInside(long sx, long sy, long sw, long sh, long w, long h) {
    return sx >= 0 && sy >= 0 && sw >= 0 && sh >= 0 && sx + sw <= w && sy + sh <= h;
}

// Makes decodeBuffer at least `bytes` long (decodeBufferSize tracks it).
// Logs and returns false when the memory cannot be had.
bool growDecodeBuffer(rfbClient* client, size_t bytes);

// Bytes per pixel of the client's pixel format.
inline int bytesPerPixel(const rfbClient* client) { return client->pixelFormat.bitsPerPixel / 8; }

// Reads a big-endian 16/32-bit value from the server.
bool readU16(rfbClient* client, uint16_t* out);
bool readU32(rfbClient* client, uint32_t* out);

// Opens the recorded session file named by serverHostName.
bool openSessionFile(rfbClient* client);

// Session recording (record.cpp): a time stamp goes before the next bytes
// recorded; bytes read from a live server are appended; cleanup closes.
void recordMessageStart(rfbClient* client);
void recordBytes(rfbClient* client, const char* bytes, size_t n);
void stopRecording(rfbClient* client);

// "a, b, c": the numbers a server offered, for a log line (at most 500
// characters).
void joinNumbers(const uint32_t* values, int count, char (&out)[501]);

// Releases a credential from GetCredential (kind rfbCredentialTypeUser or
// rfbCredentialTypeX509), overwriting user names and passwords first.
void freeCredential(rfbCredential* cred, int kind);

// Reads and drops n bytes of payload; false when the connection fails.
bool skipBytes(rfbClient* client, size_t n);

}  // namespace rastra::client

#endif
