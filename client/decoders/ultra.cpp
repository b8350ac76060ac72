// Ultra and UltraZip rectangles: LZO1X-compressed pixels.  Ultra is one
// rectangle of raw pixels; UltraZip packs several sub-rectangles, each with a
// header of its own, into one compressed block whose header fields carry the
// sub-rectangle count and the decompressed size instead of a position.
#include <lzo/lzo1x.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/decoders/decoders.h"
#include "client/decoders/support.h"

namespace rastra::client {

namespace {

// Adding 3 and clearing the two low bits takes 5 to 8 and leaves 8 as it is.
constexpr uint64_t roundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// LZO1X's worst case for incompressible input.
constexpr uint64_t maxLzoLength(uint64_t raw) { return raw + raw / 16 + 64 + 3; }

// The function-local static runs lzo_init once, on the first call; later calls reuse its result,
// so a failure is not retried but is logged each time.
bool lzoReady() {
    static const bool ok = lzo_init() == LZO_E_OK;
    if (!ok) rfbClientLog("ultra: the LZO library cannot be used\n");
    return ok;
}

// Grows but never shrinks. The old contents are dropped rather than copied, because each rectangle
// refills the buffer from its start.
bool growUltraBuffer(rfbClient* client, uint64_t bytes) {
    if (client->ultraBuffer != nullptr && static_cast<uint64_t>(client->ultraBufferSize) >= bytes) return true;
    free(client->ultraBuffer);
    // malloc(0) may return null, which would read as out of memory, so at least one byte is
    // requested.
    client->ultraBuffer = static_cast<char*>(malloc(bytes > 0 ? bytes : 1));
    if (client->ultraBuffer == nullptr) {
        // Null pointer and zero size go together, so the next call allocates afresh.
        client->ultraBufferSize = 0;
        rfbClientLog("ultra: out of memory for %llu compressed bytes\n", static_cast<unsigned long long>(bytes));
        return false;
    }
    client->ultraBufferSize = static_cast<int>(bytes);
    return true;
}

// Reads `length` compressed bytes and decompresses them into decodeBuffer,
// never past its end; *out is the decompressed count.
bool readAndDecompress(rfbClient* client, uint32_t length, uint64_t bufferBytes, lzo_uint* out) {
    // Both buffers must already be grown by the caller: ultraBuffer to length, decodeBuffer to
    // bufferBytes.
    if (!lzoReady()) return false;
    if (!ReadFromRFBServer(client, client->ultraBuffer, length)) return false;
    *out = static_cast<lzo_uint>(bufferBytes);
    // out works both ways: it goes in as the room in decodeBuffer and comes back as the bytes
    // written. The safe variant reports an error instead of passing either limit. The null is the
    // work memory, which LZO1X decompression does not use.
    const int r = lzo1x_decompress_safe(reinterpret_cast<const lzo_bytep>(client->ultraBuffer), length,
                                        reinterpret_cast<lzo_bytep>(client->decodeBuffer), out, nullptr);
    if (r != LZO_E_OK) {
        rfbClientLog("ultra decompress returned error: %d\n", r);
        return false;
    }
    return true;
}

bool decodeUltraBytes(rfbClient* client, int x, int y, int w, int h, int bytesPerPixel) {
    const uint64_t raw = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(bytesPerPixel);
    uint32_t length;
    if (!readU32(client, &length)) return false;
    // Tested before raw, so an empty rectangle without data succeeds, while one that announces
    // data fails below. Nothing is drawn in this case.
    if (length == 0) return true;
    if (raw == 0) {
        rfbClientLog("ultra error: rectangle has 0 uncomressed bytes ((%dw * %dh) * (%d / 8))\n", w, h,
                     bytesPerPixel * 8);
        return false;
    }
    // Checked before any buffer grows, so the announced length alone cannot cause a huge
    // allocation. A 64x64 rectangle at 4 bytes per pixel has raw 16384 and may take at most 16384
    // + 1024 + 67 = 17475 compressed bytes.
    if (roundUp4(raw) > INT_MAX || length > maxLzoLength(raw)) {
        rfbClientLog("ultra: %u compressed bytes for a %dx%d rectangle is too much\n", length, w, h);
        return false;
    }
    // Because of the rounding, the decompressed count can pass raw by up to three bytes before LZO
    // reports an overrun.
    if (!growDecodeBuffer(client, roundUp4(raw)) || !growUltraBuffer(client, roundUp4(length))) return false;
    lzo_uint got;
    if (!readAndDecompress(client, length, roundUp4(raw), &got)) return false;
    // A wrong count is logged but does not fail the rectangle, which is still drawn.
    if (got != raw) {
        rfbClientLog("Ultra decompressed too little (%d < %d)", static_cast<int>(raw), static_cast<int>(got));
        // what the server left out is drawn black, not as stale memory
        if (got < raw) memset(client->decodeBuffer + got, 0, raw - got);
    }
    clientCopyRect(client, reinterpret_cast<const uint8_t*>(client->decodeBuffer), x, y, w, h);
    return true;
}

// x: sub-rectangle count; y + w * 65535: decompressed size; h unused.
bool decodeUltraZipBytes(rfbClient* client, int x, int y, int w, int h, int bytesPerPixel) {
    (void)h;
    // Four 16-bit fields (x, y, width, height) and a 32-bit encoding: 8 + 4 bytes.
    constexpr uint64_t kSubHeader = 12;
    const uint64_t count = static_cast<uint64_t>(x);
    // The factor is 65535, not 65536: y = 10 and w = 2 give 131080 bytes.
    const uint64_t size = static_cast<uint64_t>(y) + static_cast<uint64_t>(w) * 65535;
    uint32_t length;
    if (!readU32(client, &length)) return false;
    if (length == 0) return true;
    if (size == 0) {
        rfbClientLog("ultrazip error: rectangle has 0 uncomressed bytes (%dy + (%dw * 65535)) (%d rectangles)\n", y,
                     w, x);
        return false;
    }
    // Every drawn sub-rectangle lies inside the framebuffer, so the data
    // never needs more than one framebuffer of pixels plus the headers.
    const uint64_t frameBytes = static_cast<uint64_t>(client->frameBufferWidth > 0 ? client->frameBufferWidth : 0) *
                                static_cast<uint64_t>(client->frameBufferHeight > 0 ? client->frameBufferHeight : 0) *
                                static_cast<uint64_t>(bytesPerPixel);
    // Three sub-rectangles on an 800x600 framebuffer at 4 bytes per pixel allow 36 + 1920000 =
    // 1920036 bytes.
    if (size > count * kSubHeader + frameBytes || roundUp4(size + 500) > INT_MAX || length > maxLzoLength(size)) {
        rfbClientLog("ultrazip: %llu bytes in %u compressed bytes for %d rectangles is too much\n",
                     static_cast<unsigned long long>(size), length, x);
        return false;
    }
    // The data may decompress to more than size, up to this room, so the loop below is bounded by
    // got and not by size.
    const uint64_t room = roundUp4(size + 500);
    if (!growDecodeBuffer(client, room) || !growUltraBuffer(client, length)) return false;
    lzo_uint got;
    if (!readAndDecompress(client, length, room, &got)) return false;

    const auto* data = reinterpret_cast<const uint8_t*>(client->decodeBuffer);
    uint64_t pos = 0;
    for (uint64_t i = 0; i < count; i++) {
        // pos never exceeds got, since each advance follows a check that enough bytes remain;
        // otherwise this unsigned subtraction would wrap and the test would pass.
        if (got - pos < kSubHeader) {
            rfbClientLog("ultrazip: sub-rectangle %llu of %d runs past the %lu decompressed bytes\n",
                         static_cast<unsigned long long>(i + 1), x, static_cast<unsigned long>(got));
            return false;
        }
        const uint8_t* sub = data + pos;
        const int sx = wire::get16(sub), sy = wire::get16(sub + 2), sw = wire::get16(sub + 4), sh = wire::get16(sub + 6);
        const uint32_t encoding = wire::get32(sub + 8);
        // Moved before the encoding test, so that a skipped entry still leaves pos at the next
        // header.
        pos += kSubHeader;
        // Other encodings carry no data of their own here.
        if (encoding != rfbEncodingRaw) continue;
        const uint64_t bytes = static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh) * bytesPerPixel;
        // A failure from here on leaves the earlier sub-rectangles drawn.
        if (!rectInFrameBuffer(client, sx, sy, sw, sh)) {
            rfbClientLog("ultrazip: sub-rectangle %dx%d at (%d, %d) lies outside the framebuffer\n", sw, sh, sx, sy);
            return false;
        }
        if (got - pos < bytes) {
            rfbClientLog("ultrazip: sub-rectangle %dx%d at (%d, %d) runs past the %lu decompressed bytes\n", sw, sh, sx,
                         sy, static_cast<unsigned long>(got));
            return false;
        }
        // A raw sub-rectangle of zero area is valid: it draws nothing and pos stays at the next
        // header.
        if (bytes > 0) clientCopyRect(client, data + pos, sx, sy, sw, sh);
        pos += bytes;
    }
    // The count alone ends the loop; decompressed bytes left after the last sub-rectangle are
    // ignored.
    return true;
}

bool decodeUltra8(rfbClient* c, int x, int y, int w, int h) { return decodeUltraBytes(c, x, y, w, h, 1); }
bool decodeUltra16(rfbClient* c, int x, int y, int w, int h) { return decodeUltraBytes(c, x, y, w, h, 2); }
bool decodeUltra32(rfbClient* c, int x, int y, int w, int h) { return decodeUltraBytes(c, x, y, w, h, 4); }
bool decodeUltraZip8(rfbClient* c, int x, int y, int w, int h) { return decodeUltraZipBytes(c, x, y, w, h, 1); }
bool decodeUltraZip16(rfbClient* c, int x, int y, int w, int h) { return decodeUltraZipBytes(c, x, y, w, h, 2); }
bool decodeUltraZip32(rfbClient* c, int x, int y, int w, int h) { return decodeUltraZipBytes(c, x, y, w, h, 4); }

}  // namespace

// An unsupported depth fails before the length is read, so the rectangle's data stays unread on
// the connection.
bool handleUltra(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeUltra8(client, x, y, w, h);
    case 16: return decodeUltra16(client, x, y, w, h);
    case 32: return decodeUltra32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

// The four numbers must arrive here unclipped: they encode the count and size, and checking them
// as a position against the framebuffer would reject valid blocks.
bool handleUltraZip(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeUltraZip8(client, x, y, w, h);
    case 16: return decodeUltraZip16(client, x, y, w, h);
    case 32: return decodeUltraZip32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

}  // namespace rastra::client
