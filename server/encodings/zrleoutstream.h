// The ZRLE output stream: tile coders write uncompressed bytes into a fixed
// input buffer, which is deflated into a growing output buffer when it is
// full and when the rectangle ends.  One per session, for the whole
// connection, so the deflate dictionary carries over between rectangles.
#ifndef RASTRA_SERVER_ENCODINGS_ZRLEOUTSTREAM_H
#define RASTRA_SERVER_ENCODINGS_ZRLEOUTSTREAM_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <rastra/rfb.h>

struct zrleBuffer {
    unsigned char* start;
    unsigned char* ptr;
    unsigned char* end;
};

struct zrleOutStream {
    zrleBuffer input;
    zrleBuffer output;
    z_stream stream;
};

extern "C" {
zrleOutStream* zrleOutStreamNew(void);
void zrleOutStreamFree(zrleOutStream* os);
rfbBool zrleOutStreamFlush(zrleOutStream* os);
// Deflates what the input buffer holds so that size more bytes fit;
// returns how many of them fit now (0 after a failure).
int zrleOutStreamOverrun(zrleOutStream* os, int size);
void zrleOutStreamWriteBytes(zrleOutStream* os, const uint8_t* data, int length);
void zrleOutStreamWriteU8(zrleOutStream* os, uint8_t u);
void zrleOutStreamWriteOpaque8(zrleOutStream* os, uint8_t u);
void zrleOutStreamWriteOpaque16(zrleOutStream* os, uint16_t u);
void zrleOutStreamWriteOpaque32(zrleOutStream* os, uint32_t u);
void zrleOutStreamWriteOpaque24A(zrleOutStream* os, uint32_t u);
void zrleOutStreamWriteOpaque24B(zrleOutStream* os, uint32_t u);
}

namespace rastra::zrle {

// Room for n more input bytes, deflating first if needed.  False when the
// stream could not make room (the failure has been logged); the caller then
// drops the bytes rather than write past the buffer.
inline bool reserve(zrleOutStream* os, int n) {
    if (os->input.end - os->input.ptr >= n) return true;
    return zrleOutStreamOverrun(os, n) >= n;
}

// Appends n bytes from p (n at most 4).
inline void put(zrleOutStream* os, const void* p, int n) {
    if (!reserve(os, n)) return;
    memcpy(os->input.ptr, p, static_cast<size_t>(n));
    os->input.ptr += n;
}

inline void putU8(zrleOutStream* os, uint8_t u) {
    if (!reserve(os, 1)) return;
    *os->input.ptr++ = u;
}

}  // namespace rastra::zrle

#endif
