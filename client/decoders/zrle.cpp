// ZRLE and ZYWRLE rectangles: the rectangle's piece of the connection's
// zlib stream is inflated whole, then its 64x64 tiles are drawn into the
// framebuffer: raw tiles in place, solid tiles in place as blocks of
// same-coloured neighbours, palette and run tiles in a staging tile first,
// so that the framebuffer gets whole rows in streaming stores (a full
// frame is larger than the caches).  A raw ZYWRLE tile carries a second,
// complete tile coding of wavelet coefficients, which is drawn and then
// synthesised in place.
//
// Malformed tile data ends the rectangle with "ZRLE decoding failed (%d)",
// the code telling what was wrong:
//   -2 no data left for a tile         -3 raw pixels cut short
//   -4 solid colour cut short          -5 packed palette tile cut short
//   -6 packed index beyond the palette -7 plain run pixel cut short
//   -8 run length cut short, or subencoding 129
//   -9 run palette cut short           -10 run index byte missing
//   -11 run length missing             -12 run beyond the tile
//   -13 run index beyond the palette   -14 subencoding 17..127
//   -15 bytes left after the last tile
#include "client/decoders/zrle.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "client/decoders/decoders.h"
#include "client/decoders/support.h"
#include "client/decoders/fill.h"
#include "client/decoders/inflate.h"
#include "common/zywrle.h"

namespace rastra::client {

namespace {

constexpr int kTileSize = 64;
// Bytes kept free past the inflated data: 3-byte pixels are loaded four
// bytes at a time, and a stream that ends exactly at the limit still has
// room for its flush marker.
constexpr size_t kSlack = 64;
// No rectangle of a real framebuffer comes near this; it keeps the sizes
// below within what one inflate call and decodeBufferSize can hold.
constexpr uint64_t kMaxInflated = uint64_t{1} << 30;

using Synthesis = void* (*)(void*, const void*, int, int, int, int, int*);

// Pixel: the framebuffer pixel; CBytes bytes of it arrive per CPIXEL, placed
// at memory offset COffset, the rest of the pixel zero.
template <class Pixel, int CBytes, int COffset>
struct Tiles {
    static_assert(CBytes + COffset <= static_cast<int>(sizeof(Pixel)), "CPIXEL lies inside the pixel");
    using PixelType = Pixel;
    static constexpr int kCBytes = CBytes;

    static Pixel load(const uint8_t* p) {
        if constexpr (CBytes == static_cast<int>(sizeof(Pixel))) {
            Pixel v;
            memcpy(&v, p, sizeof v);
            return v;
        } else {
            // four bytes where three are meant: the decode buffer has slack
            uint32_t v;
            memcpy(&v, p, 4);
            if constexpr (std::endian::native == std::endian::little)
                return COffset == 0 ? (v & 0x00FFFFFFu) : (v << 8);
            else
                return COffset == 0 ? (v & 0xFFFFFF00u) : (v >> 8);
        }
    }

    // The pixel repeated over 64 bits.
    static uint64_t pattern(Pixel p) { return fillPattern(p, sizeof(Pixel)); }

    // A long row of one colour; the caller ends the rectangle with a
    // store fence.
    static void streamRow(Pixel* row, int n, uint64_t pat) {
        streamFillRow(reinterpret_cast<uint8_t*>(row), static_cast<size_t>(n) * sizeof(Pixel), sizeof(Pixel), pat);
    }

    static void store64(Pixel* at, uint64_t pat) {
        auto* d = reinterpret_cast<uint8_t*>(at);
#if defined(__SSE2__)
        const __m128i v = _mm_set1_epi64x(static_cast<long long>(pat));
        for (int k = 0; k < 64; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), v);
#else
        for (int k = 0; k < 64; k += 8) memcpy(d + k, &pat, 8);
#endif
    }

    // n pixels of one colour in a few wide stores: the last store of each
    // size is placed flush with the end and may overlap the one before,
    // which writes the same bytes again (every offset stays a multiple of
    // the pixel size).
    static void fillRow(Pixel* row, int n, uint64_t pat) {
        fillBytes(reinterpret_cast<uint8_t*>(row), static_cast<size_t>(n) * sizeof(Pixel), pat);
    }

    // Writes runs one after another through a tile staged without gaps
    // between its rows.
    struct Runs {
        Pixel* at;
        Pixel* const end;
        void one(Pixel p) { *at++ = p; }
        void run(Pixel p, int n) {
            const uint64_t pat = pattern(p);
            // A short run with room behind it: a fixed 64-byte store, so
            // that run lengths cost no mispredicted branches.  What it
            // writes past the run lies ahead in the tile, which the later
            // runs cover.
            constexpr int kWide = 64 / static_cast<int>(sizeof(Pixel));
            if (n <= kWide && end - at >= kWide)
                store64(at, pat);
            else
                fillRow(at, n, pat);
            at += n;
        }
    };

    // Runs in the staged tile while nothing unusual happens, without a
    // branch on the run's shape: every run starts with a 32-byte store of
    // its colour (the staged tile has room behind it), and only a run
    // longer than that stores again.  The plain loop below takes over at
    // the first thing this one leaves alone (a length byte of 255, a run
    // beyond the tile, a bad index, the end of the data), so every error
    // is still found there.
    static constexpr size_t kShort = 32 / sizeof(Pixel);

    static void put32(Pixel* at, uint64_t pat) {
        auto* d = reinterpret_cast<uint8_t*>(at);
#if defined(__SSE2__)
        const __m128i v = _mm_set1_epi64x(static_cast<long long>(pat));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), v);
#else
        for (int k = 0; k < 32; k += 8) memcpy(d + k, &pat, 8);
#endif
    }

    static void plainRunsFast(const uint8_t*& p, const uint8_t* end, Pixel*& at, size_t& todo) {
        constexpr ptrdiff_t kRun = CBytes + 1;
        const uint8_t* q = p;
        Pixel* a = at;
        size_t left = todo;
        while (left > 0 && end - q > CBytes) {
            // Four short runs (most are) with one test: their stores go
            // one after another, each over the overshoot of the one before.
            if (end - q >= 4 * kRun) {
                const unsigned b0 = q[CBytes], b1 = q[kRun + CBytes], b2 = q[2 * kRun + CBytes], b3 = q[3 * kRun + CBytes];
                const size_t n0 = size_t{b0} + 1, n01 = n0 + b1 + 1, n012 = n01 + b2 + 1, total = n012 + b3 + 1;
                if ((b0 | b1 | b2 | b3) < kShort && total <= left) {
                    put32(a, pattern(load(q)));
                    put32(a + n0, pattern(load(q + kRun)));
                    put32(a + n01, pattern(load(q + 2 * kRun)));
                    put32(a + n012, pattern(load(q + 3 * kRun)));
                    a += total;
                    left -= total;
                    q += 4 * kRun;
                    continue;
                }
            }
            const uint64_t pat = pattern(load(q));
            const unsigned b = q[CBytes];
            const size_t n = size_t{b} + 1;
            if (b == 255 || n > left) break;
            put32(a, pat);
            if (n > kShort) fillRow(a, static_cast<int>(n), pat);
            a += n;
            left -= n;
            q += CBytes + 1;
        }
        p = q;
        at = a;
        todo = left;
    }

    // Palette runs: first the single pixels ahead (index bytes below 128,
    // up to eight of them, found in one 64-bit load), then one run of any
    // kind.  Writing all eight pixels of the load costs less than a branch
    // on how many there were; those past the last single lie ahead in the
    // tile and are written again.  palette has 128 entries, so that any
    // byte masked to seven bits names one.
    static void paletteRunsFast(const uint8_t*& p, const uint8_t* end, Pixel*& at, size_t& todo,
                                const Pixel* palette, const uint64_t* pats, unsigned colours) {
        constexpr uint64_t kHigh = 0x8080808080808080u;
        // sets bit 7 of an index byte that names no colour; a byte with bit 7
        // set may carry into the next, but only after the first stop
        const uint64_t bias = 0x0101010101010101u * (128 - colours);
        const uint8_t* q = p;
        Pixel* a = at;
        size_t left = todo;
        while (left > 0) {
            if (end - q >= 8) {
                uint64_t bytes;
                memcpy(&bytes, q, 8);
                if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
                const uint64_t stop = (bytes | (bytes + bias)) & kHigh;
                const size_t singles = std::min<size_t>(stop != 0 ? std::countr_zero(stop) >> 3 : 8, left);
                for (int k = 0; k < 8; k++) a[k] = palette[q[k] & 127];
                a += singles;
                q += singles;
                left -= singles;
                if (left == 0) break;
            }
            if (end - q < 2) break;
            const unsigned b = q[0], length = q[1];
            const unsigned run = b >> 7;
            const size_t n = 1 + (length & (0u - run));
            if ((b & 127) >= colours || (run & unsigned{length == 255}) != 0 || n > left) break;
            const uint64_t pat = pats[b & 127];
            put32(a, pat);
            if (n > kShort) fillRow(a, static_cast<int>(n), pat);
            a += n;
            left -= n;
            q += 1 + run;
        }
        p = q;
        at = a;
        todo = left;
    }

    // A staged tile into its place: rows of whole cache lines are written
    // with streaming stores, like solid rows.
    static void copyOut(const Pixel* src, int w, int h, Pixel* dst, ptrdiff_t stride, bool stream) {
        const size_t bytes = static_cast<size_t>(w) * sizeof(Pixel);
        for (int y = 0; y < h; y++, src += w, dst += stride) {
            if (stream && bytes >= 256)
                streamCopyRow(reinterpret_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src), bytes);
            else
                memcpy(dst, src, bytes);
        }
    }

    // Solid tiles side by side in one colour, filled as one block: a row
    // then has part-written cache lines only at the ends of the block, not
    // at every tile's edge.
    struct SolidSpan {
        Pixel* dst = nullptr;
        int w = 0, h = 0;
        uint64_t pat = 0;
        // false when the tile at dst does not continue the block
        bool extend(Pixel* at, int tw, int th, uint64_t p) {
            if (w == 0 || dst + w != at || h != th || pat != p) return false;
            w += tw;
            return true;
        }
        void flush(ptrdiff_t stride) {
            for (int r = 0; r < h && w > 0; r++) streamRow(dst + r * stride, w, pat);
            w = 0;
        }
    };

    // A run length: 1 plus the bytes up to and including the first below
    // 255.  False when the data ends inside it.
    static bool runLength(const uint8_t*& p, const uint8_t* end, int& n) {
        int length = 1;
        for (;;) {
            if (p == end) return false;
            const int b = *p++;
            length += b;
            if (b != 255) break;
            // no tile holds more pixels than this; stop counting early
            if (length > kTileSize * kTileSize) break;
        }
        n = length;
        return true;
    }

    // True when every index of a packed row names a palette entry.
    static bool indicesFit(const uint8_t* p, int w, int bits, int colours) {
        const int perByte = 8 / bits;
        const unsigned mask = (1u << bits) - 1;
        unsigned highest = 0;
        for (int x = 0; x < w; p++) {
            const unsigned byte = *p;
            for (int k = 0, shift = 8 - bits; k < perByte && x < w; k++, x++, shift -= bits) {
                const unsigned index = (byte >> shift) & mask;
                highest = index > highest ? index : highest;
            }
        }
        return highest < static_cast<unsigned>(colours);
    }

    // One packed row whose indices are known to fit: a whole byte of
    // indices at a time.
    static void packedRow(const uint8_t* p, Pixel* dst, int w, int bits, const Pixel* palette) {
        int x = 0;
        if (bits == 1) {
            const Pixel p0 = palette[0], flip = static_cast<Pixel>(palette[0] ^ palette[1]);
            for (; x + 8 <= w; x += 8, p++) {
                const unsigned byte = *p;
                for (int k = 0; k < 8; k++)
                    dst[x + k] = static_cast<Pixel>(p0 ^ (flip & static_cast<Pixel>(0u - ((byte >> (7 - k)) & 1u))));
            }
        } else if (bits == 2) {
            for (; x + 4 <= w; x += 4, p++) {
                const unsigned byte = *p;
                dst[x] = palette[byte >> 6];
                dst[x + 1] = palette[(byte >> 4) & 3];
                dst[x + 2] = palette[(byte >> 2) & 3];
                dst[x + 3] = palette[byte & 3];
            }
        } else {
            for (; x + 2 <= w; x += 2, p++) {
                const unsigned byte = *p;
                dst[x] = palette[byte >> 4];
                dst[x + 1] = palette[byte & 15];
            }
        }
        if (x < w) {
            const unsigned mask = (1u << bits) - 1;
            const unsigned byte = *p;
            for (int shift = 8 - bits; x < w; x++, shift -= bits) dst[x] = palette[(byte >> shift) & mask];
        }
    }

    // Draws one tile of w x h pixels at dst (stride in pixels) from data;
    // the number of bytes used, or a negative code.  level > 0 marks a
    // ZYWRLE tile whose raw coding nests the coefficients.  Palette and
    // run tiles are built in staged (room for a whole tile) and copied
    // into place once complete; a tile rejected half-way leaves its area
    // as it was.  stream is false for the coefficients of a wavelet tile,
    // which are read back at once and so are kept in the cache.
    static long tile(const uint8_t* data, size_t length, Pixel* dst, ptrdiff_t stride, int w, int h, int level,
                     Synthesis synth, int* work, Pixel* staged, bool stream = true) {
        const long used = draw(data, length, dst, stride, w, h, level, synth, work, staged, stream);
        if (used > 0 && data[0] >= 2) copyOut(staged, w, h, dst, stride, stream);
        return used;
    }

    static long draw(const uint8_t* data, size_t length, Pixel* dst, ptrdiff_t stride, int w, int h, int level,
                     Synthesis synth, int* work, Pixel* staged, bool stream) {
        if (length == 0) return -2;
        const uint8_t* p = data + 1;
        const uint8_t* const end = data + length;
        const int t = data[0];
        const size_t n = static_cast<size_t>(w) * h;
        const size_t left = length - 1;

        if (t == 0) {
            if (level > 0) {
                const long nested = tile(p, left, dst, stride, w, h, 0, nullptr, work, staged, false);
                if (nested < 0) return nested;
                synth(dst, dst, w, h, static_cast<int>(stride), level, work);  // null: narrower than the level
                return 1 + nested;
            }
            if (left < n * CBytes) return -3;
            for (int y = 0; y < h; y++, dst += stride) {
                if constexpr (CBytes == static_cast<int>(sizeof(Pixel))) {
                    memcpy(dst, p, static_cast<size_t>(w) * CBytes);
                    p += static_cast<size_t>(w) * CBytes;
                } else {
                    for (int x = 0; x < w; x++, p += CBytes) dst[x] = load(p);
                }
            }
            return p - data;
        }

        if (t == 1) {
            if (left < CBytes) return -4;
            const uint64_t pat = pattern(load(p));
            for (int y = 0; y < h; y++, dst += stride) {
                if (stream)
                    streamRow(dst, w, pat);
                else
                    fillRow(dst, w, pat);
            }
            return 1 + CBytes;
        }

        if (t <= 16) {
            const int bits = t > 4 ? 4 : t > 2 ? 2 : 1;
            const size_t rowBytes = (static_cast<size_t>(w) * bits + 7) / 8;
            if (left < static_cast<size_t>(t) * CBytes + rowBytes * h) return -5;
            Pixel palette[16];
            for (int i = 0; i < t; i++, p += CBytes) palette[i] = load(p);
            // index checks are needed only when the index bits can name
            // more colours than the palette holds
            const bool check = t != 2 && t != 4 && t != 16;
            Pixel* row = staged;
            for (int y = 0; y < h; y++, row += w, p += rowBytes) {
                if (check && !indicesFit(p, w, bits, t)) return -6;
                packedRow(p, row, w, bits, palette);
            }
            return p - data;
        }

        if (t == 128) {
            Runs out{staged, staged + n};
            size_t todo = n;
            while (todo > 0) {
                plainRunsFast(p, end, out.at, todo);
                if (todo == 0) break;
                // one run the careful way, then the fast loop again
                if (static_cast<size_t>(end - p) < CBytes + 1u) return -7;
                const Pixel c = load(p);
                p += CBytes;
                int run;
                if (!runLength(p, end, run)) return -8;
                if (static_cast<size_t>(run) > todo) return -12;
                out.run(c, run);
                todo -= static_cast<size_t>(run);
            }
            return p - data;
        }

        if (t >= 130) {
            const int colours = t - 128;
            if (left < 1 + static_cast<size_t>(colours) * CBytes) return -9;
            Pixel palette[128] = {};
            uint64_t pats[127];
            for (int i = 0; i < colours; i++, p += CBytes) {
                palette[i] = load(p);
                pats[i] = pattern(palette[i]);
            }
            Runs out{staged, staged + n};
            size_t todo = n;
            while (todo > 0) {
                paletteRunsFast(p, end, out.at, todo, palette, pats, static_cast<unsigned>(colours));
                if (todo == 0) break;
                if (p == end) return -10;
                int index = *p++;
                if (index < 128) {
                    if (index >= colours) return -13;
                    out.one(palette[index]);
                    todo--;
                    continue;
                }
                index -= 128;
                if (index >= colours) return -13;
                if (p == end) return -11;
                int run;
                if (!runLength(p, end, run)) return -8;
                if (static_cast<size_t>(run) > todo) return -12;
                out.run(palette[index], run);
                todo -= static_cast<size_t>(run);
            }
            return p - data;
        }

        return t == 129 ? -8 : -14;
    }
};

// The 32-bit layouts, chosen exactly as the server chooses its coder.
bool fitsLow(uint16_t max, uint8_t shift) {
    return max == 0 || (shift < 24 && (static_cast<uint64_t>(max) << shift) <= 0xFFFFFF);
}
bool colourFitsLow(const rfbPixelFormat& f) {
    return fitsLow(f.redMax, f.redShift) && fitsLow(f.greenMax, f.greenShift) && fitsLow(f.blueMax, f.blueShift);
}
bool colourFitsHigh(const rfbPixelFormat& f) { return f.redShift >= 8 && f.greenShift >= 8 && f.blueShift >= 8; }

template <class T>
bool decodeRect(rfbClient* client, int x, int y, int w, int h, int level, Synthesis synth) {
    using Pixel = typename T::PixelType;
    constexpr int cbytes = T::kCBytes;
    if (synth == nullptr) level = 0;

    if (client->frameBuffer != nullptr && !rectInFrameBuffer(client, x, y, w, h)) {
        rfbClientLog("ZRLE: rectangle %dx%d at (%d, %d) outside the framebuffer\n", w, h, x, y);
        return false;
    }

    uint32_t compressed;
    if (!readU32(client, &compressed)) return false;

    // The most a valid rectangle can inflate to: per pixel a CPIXEL and a
    // run byte, per tile the subencoding bytes and a full run palette.
    const uint64_t tilesAcross = (static_cast<uint64_t>(w) + kTileSize - 1) / kTileSize;
    const uint64_t tilesDown = (static_cast<uint64_t>(h) + kTileSize - 1) / kTileSize;
    const uint64_t tiles = tilesAcross * tilesDown;
    const uint64_t most = static_cast<uint64_t>(w) * h * (cbytes + 1) + tiles * (2 + 127 * cbytes);
    // deflate adds a few bytes per stored block and per flush
    const uint64_t mostCompressed = most + most / 1024 + 16 * tiles + 1024;
    if (most > kMaxInflated || compressed > mostCompressed) {
        rfbClientLog("ZRLE: %u compressed bytes are too many for a %dx%d rectangle\n", compressed, w, h);
        return false;
    }

    // Behind the inflated data: the staging tile and, with no framebuffer,
    // a scratch tile that stands in for it.
    const size_t room = static_cast<size_t>(most) + kSlack;
    const size_t tileBytes = kTileSize * kTileSize * sizeof(Pixel);
    const size_t stagedAt = (room + 63) & ~size_t{63};
    // the runs' wide stores may reach 32 bytes past the staged tile
    const size_t scratchAt = stagedAt + tileBytes + 64;
    const bool scratch = client->frameBuffer == nullptr;
    if (!growDecodeBuffer(client, scratchAt + (scratch ? tileBytes : 0))) return false;
    auto* const buffer = reinterpret_cast<uint8_t*>(client->decodeBuffer);
    auto* const staged = reinterpret_cast<Pixel*>(buffer + stagedAt);

    Inflater* z = sharedInflater(client);
    if (z == nullptr) return false;
    z->nextOut = buffer;
    z->availOut = room;
    uint32_t remaining = compressed;
    while (remaining > 0) {
        const uint32_t piece = std::min<uint32_t>(remaining, RFB_BUFFER_SIZE);
        if (!ReadFromRFBServer(client, client->rectBuffer, piece)) return false;
        z->nextIn = reinterpret_cast<const uint8_t*>(client->rectBuffer);
        z->availIn = piece;
        const int rc = z->inflate();
        if (rc == kInflateNeedDict) {
            rfbClientLog("zlib inflate needs a dictionary!\n");
            return false;
        }
        if (rc != kInflateOk && rc != kInflateBufError) {
            // Z_STREAM_END included: the connection's stream never ends
            rfbClientLog("zlib inflate returned error: %d, msg: %s\n", rc, z->msg != nullptr ? z->msg : "");
            return false;
        }
        if (z->availIn > 0) {
            rfbClientLog("zlib inflate ran out of space!\n");
            return false;
        }
        remaining -= piece;
    }
    size_t left = room - z->availOut;
    const uint8_t* data = buffer;

    auto* const fb = reinterpret_cast<Pixel*>(scratch ? buffer + scratchAt : client->frameBuffer);
    const ptrdiff_t stride = scratch ? kTileSize : client->frameBufferWidth;
    int* const work = reinterpret_cast<int*>((reinterpret_cast<uintptr_t>(client->inflateInput) + 3) & ~uintptr_t{3});
    static_assert(RFB_INFLATE_INPUT_SIZE - 3 >= kTileSize * kTileSize * sizeof(int), "room for the wavelet grid");

    typename T::SolidSpan solid;
    for (int ty = y; ty < y + h; ty += kTileSize) {
        const int th = std::min(kTileSize, y + h - ty);
        for (int tx = x; tx < x + w; tx += kTileSize) {
            const int tw = std::min(kTileSize, x + w - tx);
            Pixel* dst = scratch ? fb : fb + static_cast<ptrdiff_t>(ty) * stride + tx;
            if (!scratch && left > cbytes && data[0] == 1) {
                const uint64_t pat = T::pattern(T::load(data + 1));
                if (!solid.extend(dst, tw, th, pat)) {
                    solid.flush(stride);
                    solid = {dst, tw, th, pat};
                }
                data += 1 + cbytes;
                left -= 1 + cbytes;
                continue;
            }
            const long used = T::tile(data, left, dst, stride, tw, th, level, synth, work, staged);
            if (used < 0) {
                solid.flush(stride);
                streamFillDone();
                rfbClientLog("ZRLE decoding failed (%d)\n", static_cast<int>(used));
                return false;
            }
            data += used;
            left -= static_cast<size_t>(used);
        }
    }
    solid.flush(stride);
    streamFillDone();  // orders the streaming stores of solid rows
    if (left != 0) {
        rfbClientLog("ZRLE decoding failed (%d)\n", -15);
        return false;
    }
    return true;
}

bool decode(rfbClient* client, int x, int y, int w, int h, int level) {
    const rfbPixelFormat& f = client->pixelFormat;
    const bool be = f.bigEndian != 0;
    switch (f.bitsPerPixel) {
    case 8:
        return decodeRect<Tiles<uint8_t, 1, 0>>(client, x, y, w, h, 0, nullptr);
    case 16: {
        const Synthesis s = f.greenMax < 32 ? (be ? zywrleSynthesize15BE : zywrleSynthesize15LE)
                                            : (be ? zywrleSynthesize16BE : zywrleSynthesize16LE);
        return decodeRect<Tiles<uint16_t, 2, 0>>(client, x, y, w, h, level, s);
    }
    case 32: {
        const Synthesis s = be ? zywrleSynthesize32BE : zywrleSynthesize32LE;
        const bool low = colourFitsLow(f), high = colourFitsHigh(f);
        // three bytes carry the colour: the low ones of a little-endian
        // value and the high ones of a big-endian value are memory bytes 0-2
        if ((low && !be) || (high && be)) return decodeRect<Tiles<uint32_t, 3, 0>>(client, x, y, w, h, level, s);
        if (low || high) return decodeRect<Tiles<uint32_t, 3, 1>>(client, x, y, w, h, level, s);
        return decodeRect<Tiles<uint32_t, 4, 0>>(client, x, y, w, h, level, s);
    }
    default:
        rfbClientLog("ZRLE: cannot decode into %d bits per pixel\n", f.bitsPerPixel);
        return false;
    }
}

}  // namespace

int zywrleLevelForQuality(int quality) {
    if (quality < 0) return 1;
    if (quality <= 2) return 3;
    if (quality <= 5) return 2;
    return 1;
}

bool handleZRLE(rfbClient* client, int x, int y, int w, int h) { return decode(client, x, y, w, h, 0); }

bool handleZYWRLE(rfbClient* client, int x, int y, int w, int h) {
    return decode(client, x, y, w, h, zywrleLevelForQuality(client->imageQuality));
}

}  // namespace rastra::client
