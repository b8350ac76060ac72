// Hextile rectangles: 16x16 tiles, each raw or a background plus solid
// sub-rectangles.  Tiles are small, so drawing is done here with the pixel
// type known at compile time rather than through the general fill; each tile
// costs at most three reads (mask, colours and count, sub-rectangles).
#include <cstdint>
#include <cstring>

#include "client/core/private.h"
#include "client/decoders/decoders.h"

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

template <typename T>
inline void fillArea(uint8_t* origin, size_t stride, int w, int h, T pixel) {
    if (w == 1 && h == 1) {
        memcpy(origin, &pixel, sizeof pixel);
        return;
    }
    for (int j = 0; j < h; j++) {
        auto* row = reinterpret_cast<T*>(origin + j * stride);
        if constexpr (sizeof(T) == 1) {
            memset(row, pixel, static_cast<size_t>(w));
        } else {
            for (int i = 0; i < w; i++) row[i] = pixel;
        }
    }
}

// Whole tiles: a width known at compile time becomes a few vector stores.
template <typename T>
inline void fillTile(uint8_t* origin, size_t stride, int w, int h, T pixel) {
    if (w != 16) {
        fillArea<T>(origin, stride, w, h, pixel);
        return;
    }
    T row[16];
    for (T& p : row) p = pixel;
    for (int j = 0; j < h; j++) memcpy(origin + j * stride, row, sizeof row);
}

// One sub-rectangle from its position and size bytes, checked against its
// tile first.
template <typename T>
inline bool drawSubrect(uint8_t* tile, size_t stride, const uint8_t* ps, int tw, int th, int tx, int ty, T pixel) {
    const int sx = ps[0] >> 4, sy = ps[0] & 15, sw = (ps[1] >> 4) + 1, sh = (ps[1] & 15) + 1;
    if (sx + sw > tw || sy + sh > th) {
        rfbClientLog("Hextile: subrectangle %dx%d at (%d, %d) lies outside the %dx%d tile at (%d, %d)\n", sw, sh, sx,
                     sy, tw, th, tx, ty);
        return false;
    }
    if (tile != nullptr) fillArea<T>(tile + sy * stride + sx * sizeof(T), stride, sw, sh, pixel);
    return true;
}

template <typename T>
bool decodeHextileT(rfbClient* client, int rx, int ry, int rw, int rh) {
    constexpr int P = sizeof(T);
    // A tile that gives no colour of its own before any tile did: black.
    T bg = 0, fg = 0;
    uint8_t* const fb = client->frameBuffer;
    const size_t stride = static_cast<size_t>(client->frameBufferWidth) * P;
    auto* buf = reinterpret_cast<uint8_t*>(client->rectBuffer);

    for (int ty = ry; ty < ry + rh; ty += 16) {
        const int th = ry + rh - ty < 16 ? ry + rh - ty : 16;
        for (int tx = rx; tx < rx + rw; tx += 16) {
            const int tw = rx + rw - tx < 16 ? rx + rw - tx : 16;
            uint8_t* const tile = fb != nullptr ? fb + static_cast<size_t>(ty) * stride + static_cast<size_t>(tx) * P
                                                : nullptr;
            uint8_t mask;
            if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&mask), 1)) return false;

            if (mask & kRaw) {
                const size_t rowBytes = static_cast<size_t>(tw) * P;
                if (!ReadFromRFBServer(client, client->rectBuffer, static_cast<unsigned>(rowBytes * th)))
                    return false;
                if (tile != nullptr && tw == 16) {
                    for (int j = 0; j < th; j++) memcpy(tile + j * stride, buf + j * 16 * P, 16 * P);
                } else if (tile != nullptr) {
                    for (int j = 0; j < th; j++) memcpy(tile + j * stride, buf + j * rowBytes, rowBytes);
                }
                continue;
            }

            // Background, foreground and count arrive back to back.
            const unsigned headLen = ((mask & kBackgroundSpecified) ? P : 0) +
                                     ((mask & kForegroundSpecified) ? P : 0) + ((mask & kAnySubrects) ? 1 : 0);
            uint8_t head[2 * P + 1];
            if (headLen > 0 && !ReadFromRFBServer(client, reinterpret_cast<char*>(head), headLen)) return false;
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
            if (!(mask & kAnySubrects)) continue;

            const unsigned count = *h;
            const bool coloured = (mask & kSubrectsColoured) != 0;
            const unsigned entry = coloured ? P + 2 : 2;
            if (count == 0) continue;
            if (!ReadFromRFBServer(client, client->rectBuffer, count * entry)) return false;
            const uint8_t* s = buf;
            if (coloured) {
                for (unsigned i = 0; i < count; i++, s += P + 2)
                    if (!drawSubrect<T>(tile, stride, s + P, tw, th, tx, ty, pixelAt<T>(s))) return false;
                fg = pixelAt<T>(s - P - 2);
            } else {
                for (unsigned i = 0; i < count; i++, s += 2)
                    if (!drawSubrect<T>(tile, stride, s, tw, th, tx, ty, fg)) return false;
            }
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
