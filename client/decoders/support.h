// SPDX-License-Identifier: MIT
// What a decoder needs from the client record beyond the public calls:
// drawing into the framebuffer, its scratch buffer, and reading payload.
// The decoders include this and the public headers, never the core's.
#ifndef RASTRA_CLIENT_DECODERS_SUPPORT_H
#define RASTRA_CLIENT_DECODERS_SUPPORT_H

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

// Reads and drops n bytes of payload; false when the connection fails.
bool skipBytes(rfbClient* client, size_t n);

}  // namespace rastra::client

#endif
