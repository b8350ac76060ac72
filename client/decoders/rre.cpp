// RRE and CoRRE rectangles: a background fill, then solid sub-rectangles.
// The sub-rectangle list is read in batches that fit rectBuffer, so a long
// list costs no allocation and few reads; every sub-rectangle is checked
// against its rectangle before it is drawn, with the pixel type known at
// compile time.
#include <cstdint>
#include <cstring>

#include "client/core/private.h"
#include "client/decoders/decoders.h"
#include "client/decoders/fill.h"

namespace rastra::client {

namespace {

template <typename T>
inline T pixelAt(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);  // stored as it came: the client's byte order
    return v;
}

// Lists from busy pictures are mostly single pixels: those cost one store.
template <typename T>
inline void fillArea(uint8_t* origin, size_t stride, unsigned w, unsigned h, T pixel) {
    if (w == 1 && h == 1) {
        memcpy(origin, &pixel, sizeof pixel);
        return;
    }
    const uint64_t pat = fillPattern(pixel, sizeof(T));
    const size_t bytes = size_t{w} * sizeof(T);
    for (unsigned j = 0; j < h; j++, origin += stride) fillBytes(origin, bytes, pat);
}

// Compact (CoRRE) sub-rectangles carry one-byte coordinates, RRE ones
// big-endian 16-bit coordinates.
template <typename T, bool Compact>
bool decodeRREFamily(rfbClient* client, int rx, int ry, int rw, int rh) {
    constexpr unsigned P = sizeof(T);
    constexpr unsigned kEntry = P + (Compact ? 4 : 8);
    constexpr uint32_t kBatch = RFB_BUFFER_SIZE / kEntry;
    const char* name = Compact ? "CoRRE" : "RRE";

    uint8_t head[4 + P];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(head), sizeof head)) return false;
    uint32_t remaining = wire::get32(head);
    uint8_t* const fb = client->frameBuffer;
    const size_t stride = static_cast<size_t>(client->frameBufferWidth) * P;
    uint8_t* const origin = fb != nullptr ? fb + static_cast<size_t>(ry) * stride + static_cast<size_t>(rx) * P : nullptr;
    if (origin != nullptr) fillArea<T>(origin, stride, static_cast<unsigned>(rw), static_cast<unsigned>(rh), pixelAt<T>(head + 4));

    auto* buf = reinterpret_cast<uint8_t*>(client->rectBuffer);
    while (remaining > 0) {
        const uint32_t n = remaining < kBatch ? remaining : kBatch;
        if (!ReadFromRFBServer(client, client->rectBuffer, n * kEntry)) return false;
        const uint8_t* p = buf;
        for (uint32_t i = 0; i < n; i++, p += kEntry) {
            const uint8_t* c = p + P;
            unsigned sx, sy, sw, sh;
            if constexpr (Compact) {
                sx = c[0], sy = c[1], sw = c[2], sh = c[3];
            } else {
                sx = wire::get16(c), sy = wire::get16(c + 2), sw = wire::get16(c + 4), sh = wire::get16(c + 6);
            }
            if (!subRectInside(sx, sy, sw, sh, rw, rh)) {
                rfbClientLog("%s: subrectangle %ux%u at (%u, %u) lies outside the %dx%d rectangle\n", name, sw, sh,
                             sx, sy, rw, rh);
                return false;
            }
            if (origin != nullptr) fillArea<T>(origin + sy * stride + sx * P, stride, sw, sh, pixelAt<T>(p));
        }
        remaining -= n;
    }
    return true;
}

bool decodeRRE8(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint8_t, false>(c, x, y, w, h); }
bool decodeRRE16(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint16_t, false>(c, x, y, w, h); }
bool decodeRRE32(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint32_t, false>(c, x, y, w, h); }
bool decodeCoRRE8(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint8_t, true>(c, x, y, w, h); }
bool decodeCoRRE16(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint16_t, true>(c, x, y, w, h); }
bool decodeCoRRE32(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint32_t, true>(c, x, y, w, h); }

}  // namespace

bool handleRRE(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeRRE8(client, x, y, w, h);
    case 16: return decodeRRE16(client, x, y, w, h);
    case 32: return decodeRRE32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

bool handleCoRRE(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeCoRRE8(client, x, y, w, h);
    case 16: return decodeCoRRE16(client, x, y, w, h);
    case 32: return decodeCoRRE32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

}  // namespace rastra::client
