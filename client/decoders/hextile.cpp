// Hextile rectangles: 16x16 tiles, each raw or a background plus solid
// sub-rectangles.  Tiles are small, so drawing is done here with the pixel
// type known at compile time; each tile costs one read, or three when it has
// sub-rectangles.
#include <cstdint>
#include <cstring>

#include "client/decoders/decoders.h"
#include "client/decoders/support.h"
#include "client/decoders/fill.h"

namespace rastra::client {

namespace {

constexpr uint8_t kRaw = 1;
constexpr uint8_t kBackgroundSpecified = 2;
constexpr uint8_t kForegroundSpecified = 4;
constexpr uint8_t kAnySubrects = 8;
constexpr uint8_t kSubrectsColoured = 16;

template <typename T>
inline T pixelAt(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);  // stored as it came: the client's byte order
    return v;
}

// Whole tile rows of 16 pixels are one to four vector stores each.
template <typename T>
inline void fillTile(uint8_t* origin, size_t stride, unsigned w, unsigned h, T pixel) {
    if (w != 16) {
        fillPixels<T>(origin, stride, w, h, pixel);
        return;
    }
    const uint64_t pat = fillPattern(pixel, sizeof(T));
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi64x(static_cast<long long>(pat));
    for (unsigned j = 0; j < h; j++, origin += stride)
        for (unsigned k = 0; k < sizeof(T); k++) _mm_storeu_si128(reinterpret_cast<__m128i*>(origin + 16 * k), v);
#else
    for (unsigned j = 0; j < h; j++, origin += stride) fillBytes(origin, 16 * sizeof(T), pat);
#endif
}

// Sub-rectangles from their position and size bytes (`Step` bytes apart,
// the pixel first when `Coloured`), each checked against its tile before it
// is drawn.  Returns the index of the first one outside, or n.
template <typename T, bool Coloured>
inline unsigned drawSubrects(uint8_t* tile, size_t stride, const uint8_t* s, unsigned n, unsigned tw, unsigned th,
                             T fg) {
    constexpr unsigned kStep = Coloured ? sizeof(T) + 2 : 2;
    for (unsigned i = 0; i < n; i++, s += kStep) {
        const uint8_t* ps = s + (Coloured ? sizeof(T) : 0);
        const unsigned sx = ps[0] >> 4, sy = ps[0] & 15, sw = (ps[1] >> 4) + 1u, sh = (ps[1] & 15) + 1u;
        if (sx + sw > tw || sy + sh > th) return i;
        if (tile == nullptr) continue;
        uint8_t* const at = tile + sy * stride + sx * sizeof(T);
        const T pixel = Coloured ? pixelAt<T>(s) : fg;
        if (isTinyArea(sw, sh))
            fillTinyArea<T>(at, stride, sw, sh, pixel);
        else
            fillPixels<T>(at, stride, sw, sh, pixel);
    }
    return n;
}

// A raw tile's pixels, or the colours of a tile without sub-rectangles, are
// read together with the next tile's mask byte (it always follows), so such
// a tile costs one read.
template <typename T>
bool decodeHextileT(rfbClient* client, int rx, int ry, int rw, int rh) {
    constexpr unsigned P = sizeof(T);
    // A tile that gives no colour of its own before any tile did: black.
    T bg = 0, fg = 0;
    uint8_t* const fb = client->frameBuffer;
    const size_t stride = static_cast<size_t>(client->frameBufferWidth) * P;
    auto* buf = reinterpret_cast<uint8_t*>(client->rectBuffer);
    if (rw <= 0 || rh <= 0) return true;

    uint8_t mask;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&mask), 1)) return false;
    for (int ty = ry; ty < ry + rh; ty += 16) {
        const unsigned th = ry + rh - ty < 16 ? unsigned(ry + rh - ty) : 16;
        for (int tx = rx; tx < rx + rw; tx += 16) {
            const unsigned tw = rx + rw - tx < 16 ? unsigned(rx + rw - tx) : 16;
            const unsigned next = (tx + 16 < rx + rw || ty + 16 < ry + rh) ? 1 : 0;  // the next tile's mask
            uint8_t* const tile = fb != nullptr ? fb + static_cast<size_t>(ty) * stride + static_cast<size_t>(tx) * P
                                                : nullptr;

            if (mask & kRaw) {
                const size_t rowBytes = size_t{tw} * P, bytes = rowBytes * th;
                if (!ReadFromRFBServer(client, client->rectBuffer, static_cast<unsigned>(bytes + next))) return false;
                if (tile != nullptr && tw == 16) {
                    for (unsigned j = 0; j < th; j++) memcpy(tile + j * stride, buf + j * 16 * P, 16 * P);
                } else if (tile != nullptr) {
                    for (unsigned j = 0; j < th; j++) memcpy(tile + j * stride, buf + j * rowBytes, rowBytes);
                }
                mask = buf[bytes];  // unused after the last tile
                continue;
            }

            // Background, foreground and count arrive back to back; without
            // sub-rectangles the next mask follows them.
            const bool any = (mask & kAnySubrects) != 0;
            const unsigned headLen = ((mask & kBackgroundSpecified) ? P : 0) +
                                     ((mask & kForegroundSpecified) ? P : 0) + (any ? 1 : 0);
            uint8_t head[2 * P + 2];
            const unsigned readLen = headLen + (any ? 0 : next);
            if (readLen > 0 && !ReadFromRFBServer(client, reinterpret_cast<char*>(head), readLen)) return false;
            const uint8_t* h = head;
            if (mask & kBackgroundSpecified) {
                bg = pixelAt<T>(h);
                h += P;
            }
            if (tile != nullptr) fillTile<T>(tile, stride, tw, th, bg);
            if (mask & kForegroundSpecified) {
                fg = pixelAt<T>(h);
                h += P;
            }
            if (!any) {
                mask = *h;
                continue;
            }

            // The next mask is read on its own here: a sub-rectangle list
            // that breaks the rules is refused as such even when the
            // stream ends right after it.
            const unsigned count = *h;
            const bool coloured = (mask & kSubrectsColoured) != 0;
            const unsigned bytes = count * (coloured ? P + 2 : 2);
            if (bytes > 0 && !ReadFromRFBServer(client, client->rectBuffer, bytes)) return false;
            const unsigned drawn = coloured ? drawSubrects<T, true>(tile, stride, buf, count, tw, th, fg)
                                            : drawSubrects<T, false>(tile, stride, buf, count, tw, th, fg);
            if (drawn < count) {
                const uint8_t* ps = buf + drawn * (coloured ? P + 2 : 2) + (coloured ? P : 0);
                rfbClientLog("Hextile: subrectangle %dx%d at (%d, %d) lies outside the %ux%u tile at (%d, %d)\n",
                             (ps[1] >> 4) + 1, (ps[1] & 15) + 1, ps[0] >> 4, ps[0] & 15, tw, th, tx, ty);
                return false;
            }
            if (coloured && count > 0) fg = pixelAt<T>(buf + bytes - P - 2);
            if (next && !ReadFromRFBServer(client, reinterpret_cast<char*>(&mask), 1)) return false;
        }
    }
    return true;
}

bool decodeHextile8(rfbClient* c, int x, int y, int w, int h) { return decodeHextileT<uint8_t>(c, x, y, w, h); }
bool decodeHextile16(rfbClient* c, int x, int y, int w, int h) { return decodeHextileT<uint16_t>(c, x, y, w, h); }
bool decodeHextile32(rfbClient* c, int x, int y, int w, int h) { return decodeHextileT<uint32_t>(c, x, y, w, h); }

}  // namespace

bool handleHextile(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeHextile8(client, x, y, w, h);
    case 16: return decodeHextile16(client, x, y, w, h);
    case 32: return decodeHextile32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

}  // namespace rastra::client
