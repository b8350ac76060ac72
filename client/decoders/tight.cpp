// Tight rectangles: a control byte (stream resets and the coding), then a
// fill colour, a JPEG image, or basic data (copy, palette or gradient
// filter) either as it is (under 12 bytes, or with the no-zlib codings) or
// as the next piece of one of four inflate streams kept for the connection.
//
// Basic data is inflated into rectBuffer and every complete row is filtered
// straight into the framebuffer, so a rectangle never needs more staging
// than one row.  Everything read is checked against the rectangle: lengths,
// palette sizes and indices, filter ids, the gradient's row store, and the
// amount of data a stream yields.
#include <cstdio>  // before jpeglib.h, which needs FILE
#include <jpeglib.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__x86_64__)
#define RASTRA_TIGHT_SSSE3 1
#endif

#include "client/decoders/decoders.h"
#include "client/decoders/support.h"
#include "client/decoders/fill.h"
#include "common/cpu.h"

namespace rastra::client {

namespace {

constexpr int kMinToCompress = 12;     // shorter data comes without a length or zlib
constexpr int kMaxGradientWidth = 2048;  // pixels of tightPrevRow
constexpr uint8_t kFilterCopy = 0, kFilterPalette = 1, kFilterGradient = 2;
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

inline uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

template <typename Pixel>
inline Pixel swapPixel(Pixel v) {
    if constexpr (sizeof(Pixel) == 4) return __builtin_bswap32(v);
    else if constexpr (sizeof(Pixel) == 2) return swap16(v);
    else return v;
}

// What one rectangle's rows need to be filtered into the framebuffer.
struct TightRect {
    rfbClient* client;
    int x, y, w, h;
    int pixelBytes;   // P, in the framebuffer
    int tpixelBytes;  // P, or 3 with the 3-byte form
    bool cutZeros;
    bool swap;  // client byte order differs from the host's
    uint8_t filter;
    int colours;      // palette size (palette filter)
    int bits;         // data bits per pixel
    size_t rowBytes;  // data bytes per row
    int rowsDone;
};

// A 3-byte TPIXEL as a pixel stored in the client's byte order.
inline uint32_t pixelFrom24(const rfbPixelFormat& f, bool swap, const uint8_t* p) {
    uint32_t v = (uint32_t{p[0]} << f.redShift) | (uint32_t{p[1]} << f.greenShift) | (uint32_t{p[2]} << f.blueShift);
    return swap ? __builtin_bswap32(v) : v;
}

// One TPIXEL as the value to store in the framebuffer.
uint32_t tpixelValue(const TightRect& r, const uint8_t* p) {
    if (r.cutZeros) return pixelFrom24(r.client->pixelFormat, r.swap, p);
    switch (r.pixelBytes) {
    case 1: return p[0];
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    default: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    }
}

// ---------------------------------------------------------------- stores

// Rows of at least this many bytes go to the framebuffer with streaming
// stores: most of a large framebuffer is not in the cache, and a decoded
// rectangle is written whole, so its lines need not be read in first.
// Whoever streams calls streamFillDone() before returning.
constexpr size_t kStreamRow = 256;

// w 32-bit pixels from src to dst, each ANDed with `keep`; long rows as in
// streamCopyRow (from a pixel-aligned dst).
void streamMasked32(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t w, uint32_t keep) {
    auto plain = [keep](uint8_t* d, const uint8_t* s, size_t n) {
        for (size_t i = 0; i < n; i++) {
            uint32_t v;
            memcpy(&v, s + 4 * i, 4);
            v &= keep;
            memcpy(d + 4 * i, &v, 4);
        }
    };
#if defined(__SSE2__)
    if (w * 4 >= kStreamRow && reinterpret_cast<uintptr_t>(dst) % 4 == 0) {
        const size_t head = ((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) / 4;
        plain(dst, src, head);
        dst += 4 * head;
        src += 4 * head;
        w -= head;
        const __m128i m = _mm_set1_epi32(static_cast<int>(keep));
        for (; w >= 16; w -= 16, dst += 64, src += 64) {
            auto* d = reinterpret_cast<__m128i*>(dst);
            const auto* s = reinterpret_cast<const __m128i*>(src);
            _mm_stream_si128(d, _mm_and_si128(_mm_loadu_si128(s), m));
            _mm_stream_si128(d + 1, _mm_and_si128(_mm_loadu_si128(s + 1), m));
            _mm_stream_si128(d + 2, _mm_and_si128(_mm_loadu_si128(s + 2), m));
            _mm_stream_si128(d + 3, _mm_and_si128(_mm_loadu_si128(s + 3), m));
        }
    }
#endif
    plain(dst, src, w);
}

// ---------------------------------------------------------------- filters

template <unsigned RS, unsigned GS, unsigned BS>
void rgb24Fixed(const uint8_t* __restrict src, uint32_t* __restrict dst, int w) {
    for (int i = 0; i < w; i++)
        dst[i] = (uint32_t{src[3 * i]} << RS) | (uint32_t{src[3 * i + 1]} << GS) | (uint32_t{src[3 * i + 2]} << BS);
}

#ifdef RASTRA_TIGHT_SSSE3
// One pixel of rgb24Shuffle's layout.
inline uint32_t shuffledPixel(const uint8_t* src, const uint8_t* order) {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++)
        if (order[k] < 3) v |= uint32_t{src[order[k]]} << (8 * k);
    return v;
}

template <bool Stream>
__attribute__((target("ssse3"))) void rgb24Blocks(const uint8_t* __restrict& src, uint32_t* __restrict& dst, int& i,
                                                  int w, __m128i mask) {
    for (; i + 16 <= w; i += 16, src += 48, dst += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        const __m128i p0 = _mm_shuffle_epi8(a, mask);
        const __m128i p1 = _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), mask);
        const __m128i p2 = _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), mask);
        const __m128i p3 = _mm_shuffle_epi8(_mm_srli_si128(c, 4), mask);
        auto* d = reinterpret_cast<__m128i*>(dst);
        if constexpr (Stream) {
            _mm_stream_si128(d, p0);
            _mm_stream_si128(d + 1, p1);
            _mm_stream_si128(d + 2, p2);
            _mm_stream_si128(d + 3, p3);
        } else {
            _mm_storeu_si128(d, p0);
            _mm_storeu_si128(d + 1, p1);
            _mm_storeu_si128(d + 2, p2);
            _mm_storeu_si128(d + 3, p3);
        }
    }
}

// Byte triples into 32-bit little-endian pixels with one byte shuffle per
// four pixels.  `order` gives for each byte of four output pixels the
// source byte (0x80: zero).  Nothing is read past src + 3 * w.  With
// `stream`, the whole 64-byte lines of dst are written with streaming
// stores.
__attribute__((target("ssse3"))) void rgb24Shuffle(const uint8_t* __restrict src, uint32_t* __restrict dst, int w,
                                                   const uint8_t* order, bool stream) {
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order));
    int i = 0;
    if (stream && reinterpret_cast<uintptr_t>(dst) % 4 == 0) {
        for (; i < w && (reinterpret_cast<uintptr_t>(dst) & 63) != 0; i++, src += 3, dst++)
            *dst = shuffledPixel(src, order);
        rgb24Blocks<true>(src, dst, i, w, mask);
    } else {
        rgb24Blocks<false>(src, dst, i, w, mask);
    }
    for (; i + 4 <= w; i += 4, src += 12, dst += 4) {
        // exactly twelve bytes
        long long lo;
        int hi;
        memcpy(&lo, src, 8);
        memcpy(&hi, src + 8, 4);
        const __m128i v = _mm_unpacklo_epi64(_mm_cvtsi64_si128(lo), _mm_cvtsi32_si128(hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, mask));
    }
    for (; i < w; i++, src += 3, dst++) *dst = shuffledPixel(src, order);
}

bool haveSsse3() {
    static const bool yes = rastra::cpuFeatures().ssse3;
    return yes;
}
#endif

// Red, green, blue byte triples into 32-bit pixels.  The usual layouts
// have shifts known at compile time, so that the loop vectorises.  With
// `stream`, the byte-shuffle path writes with streaming stores.
void rgb24ToPixels(const uint8_t* __restrict src, uint32_t* __restrict dst, int w, const rfbPixelFormat& f,
                   bool swap, bool stream) {
    unsigned rs = f.redShift, gs = f.greenShift, bs = f.blueShift;
    const bool wholeBytes = rs % 8 == 0 && gs % 8 == 0 && bs % 8 == 0 && rs <= 24 && gs <= 24 && bs <= 24;
    if (swap && wholeBytes) {
        // a byte swap of whole-byte channels is a mirrored shift
        rs = 24 - rs;
        gs = 24 - gs;
        bs = 24 - bs;
        swap = false;
    }
#ifdef RASTRA_TIGHT_SSSE3
    // channels in distinct whole bytes are a pure byte shuffle (pixels are
    // stored little-endian on x86)
    if (!swap && wholeBytes && rs != gs && gs != bs && rs != bs && w >= 4 && haveSsse3()) {
        uint8_t order[16];
        memset(order, 0x80, sizeof order);
        for (int i = 0; i < 4; i++) {
            order[4 * i + rs / 8] = static_cast<uint8_t>(3 * i);
            order[4 * i + gs / 8] = static_cast<uint8_t>(3 * i + 1);
            order[4 * i + bs / 8] = static_cast<uint8_t>(3 * i + 2);
        }
        return rgb24Shuffle(src, dst, w, order, stream);
    }
#endif
    if (!swap && gs == 8 && rs == 16 && bs == 0) return rgb24Fixed<16, 8, 0>(src, dst, w);
    if (!swap && gs == 8 && rs == 0 && bs == 16) return rgb24Fixed<0, 8, 16>(src, dst, w);
    if (!swap && gs == 16 && rs == 24 && bs == 8) return rgb24Fixed<24, 16, 8>(src, dst, w);
    if (!swap && gs == 16 && rs == 8 && bs == 24) return rgb24Fixed<8, 16, 24>(src, dst, w);
    if (swap) {
        for (int i = 0; i < w; i++)
            dst[i] = __builtin_bswap32((uint32_t{src[3 * i]} << rs) | (uint32_t{src[3 * i + 1]} << gs) |
                                       (uint32_t{src[3 * i + 2]} << bs));
        return;
    }
    for (int i = 0; i < w; i++)
        dst[i] = (uint32_t{src[3 * i]} << rs) | (uint32_t{src[3 * i + 1]} << gs) | (uint32_t{src[3 * i + 2]} << bs);
}

template <typename Pixel>
void copyRow(const TightRect& r, const uint8_t* __restrict src, Pixel* __restrict dst, bool stream) {
    if constexpr (sizeof(Pixel) == 4) {
        if (r.cutZeros) {
            rgb24ToPixels(src, dst, r.w, r.client->pixelFormat, r.swap, stream);
            return;
        }
    }
    if (stream) streamCopyRow(reinterpret_cast<uint8_t*>(dst), src, size_t(r.w) * sizeof(Pixel));
    else memcpy(dst, src, size_t(r.w) * sizeof(Pixel));
}

// Palette rows are expanded a piece at a time into a buffer on the stack
// and streamed from there into long framebuffer rows.
constexpr int kPiecePixels = 256;  // a multiple of 8: mono pieces start on a byte

template <typename Pixel, typename Expand>
void expandRow(Pixel* __restrict dst, int w, bool stream, Expand expand) {
    if (!stream) return expand(dst, 0, w);
    alignas(64) Pixel piece[kPiecePixels];
    for (int i = 0; i < w; i += kPiecePixels) {
        const int n = w - i < kPiecePixels ? w - i : kPiecePixels;
        expand(piece, i, n);
        streamCopyRow(reinterpret_cast<uint8_t*>(dst + i), reinterpret_cast<const uint8_t*>(piece),
                   size_t(n) * sizeof(Pixel));
    }
}

// Pixels from..from+n of a two-colour row.
template <typename Pixel>
void monoPixels(const TightRect& r, const uint8_t* __restrict src, Pixel* __restrict dst, int from, int n) {
    const Pixel bg = static_cast<Pixel>(r.client->tightPalette[0]);
    const Pixel flip = static_cast<Pixel>(bg ^ static_cast<Pixel>(r.client->tightPalette[1]));
    src += from / 8;
    const int whole = n / 8;
    for (int b = 0; b < whole; b++, dst += 8) {
        const unsigned bits = src[b];
        for (int k = 0; k < 8; k++) dst[k] = static_cast<Pixel>(bg ^ (flip & static_cast<Pixel>(0u - ((bits >> (7 - k)) & 1u))));
    }
    const int rest = n & 7;
    if (rest != 0) {
        const unsigned bits = src[whole];
        for (int k = 0; k < rest; k++) dst[k] = static_cast<Pixel>(bg ^ (flip & static_cast<Pixel>(0u - ((bits >> (7 - k)) & 1u))));
    }
}

template <typename Pixel>
void monoRow(const TightRect& r, const uint8_t* __restrict src, Pixel* __restrict dst, bool stream) {
    expandRow(dst, r.w, stream, [&](Pixel* out, int from, int n) { monoPixels<Pixel>(r, src, out, from, n); });
}

// False (drawing nothing of the row) when an index is outside the palette.
template <typename Pixel>
bool indexRow(const TightRect& r, const uint8_t* __restrict src, Pixel* __restrict dst, bool stream) {
    const int w = r.w;
    unsigned highest = 0;
    for (int i = 0; i < w; i++) highest = src[i] > highest ? src[i] : highest;
    if (highest >= unsigned(r.colours)) {
        rfbClientLog("Tight encoding: palette index %u out of range (%d colours).\n", highest, r.colours);
        return false;
    }
    const uint32_t* __restrict palette = r.client->tightPalette;
    expandRow(dst, w, stream, [&](Pixel* __restrict out, int from, int n) {
        for (int i = 0; i < n; i++) out[i] = static_cast<Pixel>(palette[src[from + i]]);
    });
    return true;
}

// Gradient filter on pixels in the client's format: each channel is the
// data plus the prediction above + left - above-left (clamped), modulo the
// channel's range.  tightPrevRow holds the row above, three values a pixel.
template <typename Pixel>
void gradientRow(const TightRect& r, const uint8_t* src, Pixel* dst) {
    rfbClient* c = r.client;
    const rfbPixelFormat& f = c->pixelFormat;
    uint16_t* above = c->tightPrevRow;
    if (r.cutZeros) {
        // channels are the three data bytes, sums modulo 256
        const unsigned rs = f.redShift, gs = f.greenShift, bs = f.blueShift;
        int left[3] = {0, 0, 0}, upperLeft[3] = {0, 0, 0};
        for (int i = 0; i < r.w; i++, src += 3) {
            int v[3];
            for (int k = 0; k < 3; k++) {
                const int up = above[i * 3 + k];
                int prediction = up;
                if (i > 0) {
                    prediction = up + left[k] - upperLeft[k];
                    prediction = prediction < 0 ? 0 : prediction > 255 ? 255 : prediction;
                }
                v[k] = (src[k] + prediction) & 0xFF;
                upperLeft[k] = up;
                left[k] = v[k];
                above[i * 3 + k] = static_cast<uint16_t>(v[k]);
            }
            uint32_t p = (uint32_t(v[0]) << rs) | (uint32_t(v[1]) << gs) | (uint32_t(v[2]) << bs);
            dst[i] = static_cast<Pixel>(r.swap ? __builtin_bswap32(p) : p);
        }
        return;
    }
    const int max[3] = {f.redMax, f.greenMax, f.blueMax};
    const unsigned shift[3] = {f.redShift, f.greenShift, f.blueShift};
    int left[3] = {0, 0, 0}, upperLeft[3] = {0, 0, 0};
    for (int i = 0; i < r.w; i++, src += sizeof(Pixel)) {
        Pixel data;
        memcpy(&data, src, sizeof(Pixel));
        if (r.swap) data = swapPixel(data);
        uint32_t out = 0;
        for (int k = 0; k < 3; k++) {
            const int up = above[i * 3 + k];
            int prediction = up;
            if (i > 0) {
                prediction = up + left[k] - upperLeft[k];
                prediction = prediction < 0 ? 0 : prediction > max[k] ? max[k] : prediction;
            }
            const int v = static_cast<int>(((uint32_t{data} >> shift[k]) + uint32_t(prediction)) & uint32_t(max[k]));
            upperLeft[k] = up;
            left[k] = v;
            above[i * 3 + k] = static_cast<uint16_t>(v);
            out |= uint32_t(v) << shift[k];
        }
        Pixel p = static_cast<Pixel>(out);
        dst[i] = r.swap ? swapPixel(p) : p;
    }
}

template <typename Pixel>
bool filterRows(TightRect& r, const uint8_t* src, int rows) {
    rfbClient* c = r.client;
    const size_t stride = size_t(c->frameBufferWidth);
    Pixel* dst = c->frameBuffer == nullptr
                     ? nullptr
                     : reinterpret_cast<Pixel*>(c->frameBuffer) + size_t(r.y + r.rowsDone) * stride + size_t(r.x);
    const bool stream = dst != nullptr && size_t(r.w) * sizeof(Pixel) >= kStreamRow;
    for (int j = 0; j < rows; j++, src += r.rowBytes) {
        if (r.filter == kFilterGradient) {
            // the row store must follow the data even without a framebuffer
            static thread_local Pixel scratch[kMaxGradientWidth];
            gradientRow<Pixel>(r, src, dst != nullptr ? dst : scratch);
        } else if (dst != nullptr) {
            if (r.filter == kFilterCopy) {
                copyRow<Pixel>(r, src, dst, stream);
            } else if (r.bits == 1) {
                monoRow<Pixel>(r, src, dst, stream);
            } else if (!indexRow<Pixel>(r, src, dst, stream)) {
                if (stream) streamFillDone();
                return false;
            }
        } else if (r.filter == kFilterPalette && r.bits == 8) {
            for (size_t i = 0; i < size_t(r.w); i++)
                if (src[i] >= r.colours) {
                    rfbClientLog("Tight encoding: palette index %u out of range (%d colours).\n", unsigned(src[i]),
                                 r.colours);
                    return false;
                }
        }
        if (dst != nullptr) dst += stride;
    }
    if (stream) streamFillDone();
    r.rowsDone += rows;
    return true;
}

bool filterRowsAny(TightRect& r, const uint8_t* src, int rows) {
    switch (r.pixelBytes) {
    case 1: return filterRows<uint8_t>(r, src, rows);
    case 2: return filterRows<uint16_t>(r, src, rows);
    default: return filterRows<uint32_t>(r, src, rows);
    }
}

// ---------------------------------------------------------------- input

// The compact length: 7 bits a byte from the lowest, bit 7 saying another
// byte follows; a third byte gives bits 14-21 whole.
bool readCompactLength(rfbClient* client, long* length) {
    uint8_t b;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&b), 1)) return false;
    long len = b & 0x7F;
    if (b & 0x80) {
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&b), 1)) return false;
        len |= long(b & 0x7F) << 7;
        if (b & 0x80) {
            if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&b), 1)) return false;
            len |= long(b) << 14;
        }
    }
    *length = len;
    return true;
}

// Reads `total` bytes of uncompressed rows in rectBuffer-sized pieces.
bool readPlainRows(TightRect& r, size_t total) {
    rfbClient* c = r.client;
    const size_t rowsPerChunk = r.rowBytes == 0 ? size_t(r.h) : RFB_BUFFER_SIZE / r.rowBytes;
    while (r.rowsDone < r.h) {
        size_t rows = size_t(r.h - r.rowsDone);
        if (rows > rowsPerChunk) rows = rowsPerChunk;
        const size_t bytes = rows * r.rowBytes;
        if (bytes > total) return false;
        if (bytes > 0 && !ReadFromRFBServer(c, c->rectBuffer, static_cast<unsigned>(bytes))) return false;
        total -= bytes;
        if (!filterRowsAny(r, reinterpret_cast<const uint8_t*>(c->rectBuffer), int(rows))) return false;
    }
    return true;
}

// Longest piece a deflate stream can need for `raw` bytes: stored and
// fixed-Huffman blocks stay well inside an eighth more, plus room for the
// stream header and flush markers.
constexpr long maxPieceLength(long raw) { return raw + raw / 8 + 1024; }

bool inflateRows(TightRect& r, int streamIndex, long length) {
    rfbClient* c = r.client;
    const long raw = long(r.rowBytes) * r.h;
    if (length > maxPieceLength(raw)) {
        rfbClientLog("Tight encoding: %ld compressed bytes for a %dx%d rectangle is too much.\n", length, r.w, r.h);
        return false;
    }
    z_stream* zs = tightZlibStream(c, streamIndex);
    if (zs == nullptr) return false;

    uint8_t* staging = reinterpret_cast<uint8_t*>(c->rectBuffer);
    size_t have = 0;             // inflated bytes not yet filtered
    size_t owed = size_t(raw);   // bytes the rectangle still needs from the stream
    bool overflow = false;
    while (length > 0) {
        const long chunk = length < RFB_INFLATE_INPUT_SIZE ? length : RFB_INFLATE_INPUT_SIZE;
        if (!ReadFromRFBServer(c, c->inflateInput, static_cast<unsigned>(chunk))) return false;
        length -= chunk;
        zs->next_in = reinterpret_cast<Bytef*>(c->inflateInput);
        zs->avail_in = static_cast<uInt>(chunk);
        // inflate may hold output back when it fills the space given, so
        // go on until it stops short of that with all input taken
        for (;;) {
            size_t space = RFB_BUFFER_SIZE - have;
            if (space > owed) space = owed;
            Bytef spare;
            // once the rectangle is complete only flush markers may follow
            zs->next_out = space > 0 ? staging + have : &spare;
            zs->avail_out = space > 0 ? static_cast<uInt>(space) : 1;
            const uInt inBefore = zs->avail_in, outBefore = zs->avail_out;
            const int result = inflate(zs, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                if (zs->msg != nullptr)
                    rfbClientLog("Inflate error: %s.\n", zs->msg);
                else
                    rfbClientLog("Inflate error: %d.\n", result);
                return false;
            }
            const size_t produced = outBefore - zs->avail_out;
            if (space == 0) {
                if (produced > 0) overflow = true;
            } else {
                have += produced;
                owed -= produced;
                const size_t rows = have / r.rowBytes;
                if (rows > 0) {
                    if (!filterRowsAny(r, staging, int(rows))) return false;
                    const size_t used = rows * r.rowBytes;
                    have -= used;
                    if (have > 0) memmove(staging, staging + used, have);
                }
            }
            if (overflow || result == Z_STREAM_END) break;
            if (produced == 0 && zs->avail_in == inBefore) break;  // no progress
            if (zs->avail_in == 0 && zs->avail_out > 0) break;
        }
        if (overflow || zs->avail_in > 0) {
            rfbClientLog("Tight encoding: more data than the %dx%d rectangle holds.\n", r.w, r.h);
            return false;
        }
    }
    if (r.rowsDone != r.h) {
        rfbClientLog("Incorrect number of scan lines after decompression.\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- JPEG

struct JpegSource {
    jpeg_source_mgr pub;
    rfbClient* client;
};

struct JpegErrors {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

void jpegInitSource(j_decompress_ptr cinfo) {
    static_cast<rfbClient*>(cinfo->client_data)->jpegFailed = 0;
}

// The data ran out: mark the rectangle failed and end the image.
boolean jpegFillInput(j_decompress_ptr cinfo) {
    static_cast<rfbClient*>(cinfo->client_data)->jpegFailed = RFB_TRUE;
    cinfo->src->next_input_byte = kFakeEnd;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void jpegSkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    if (static_cast<unsigned long>(count) > src->bytes_in_buffer) {
        jpegFillInput(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

void jpegTermSource(j_decompress_ptr) {}

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void jpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    rfbClientLog("Tight encoding: JPEG: %s\n", text);
}

JpegSource* jpegSourceFor(rfbClient* client) {
    if (client->jpegSource == nullptr) {
        client->jpegSource = calloc(1, sizeof(JpegSource));
        if (client->jpegSource == nullptr) return nullptr;
    }
    auto* src = static_cast<JpegSource*>(client->jpegSource);
    src->pub.init_source = jpegInitSource;
    src->pub.fill_input_buffer = jpegFillInput;
    src->pub.skip_input_data = jpegSkipInput;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = jpegTermSource;
    src->pub.next_input_byte = client->jpegData;
    src->pub.bytes_in_buffer = static_cast<size_t>(client->jpegDataLength);
    src->client = client;
    return src;
}

// RGB triples of decoded rows into pixels: one table a channel, giving the
// channel's bits already in the client's byte order.
struct RgbTables {
    uint32_t red[256], green[256], blue[256];
};

void buildRgbTables(const rfbClient* client, int pixelBytes, bool swap, RgbTables* t) {
    const rfbPixelFormat& f = client->pixelFormat;
    auto value = [&](int v, unsigned max, unsigned shift) {
        uint32_t p = ((uint32_t(v) * max + 127) / 255) << shift;
        if (swap) p = pixelBytes == 4 ? __builtin_bswap32(p) : pixelBytes == 2 ? swap16(static_cast<uint16_t>(p)) : p;
        return p;
    };
    for (int v = 0; v < 256; v++) {
        t->red[v] = value(v, f.redMax, f.redShift);
        t->green[v] = value(v, f.greenMax, f.greenShift);
        t->blue[v] = value(v, f.blueMax, f.blueShift);
    }
}

template <typename Pixel>
void rgbRows(const RgbTables& t, const uint8_t* src, size_t srcStride, Pixel* dst, size_t dstStride, int w,
             int rows) {
    for (int j = 0; j < rows; j++, src += srcStride, dst += dstStride) {
        const uint8_t* s = src;
        for (int i = 0; i < w; i++, s += 3) dst[i] = static_cast<Pixel>(t.red[s[0]] | t.green[s[1]] | t.blue[s[2]]);
    }
}

void drawRgbRows(rfbClient* client, int pixelBytes, const RgbTables& t, const uint8_t* src, int x, int y, int w,
                 int rows) {
    if (client->frameBuffer == nullptr) return;
    const size_t stride = size_t(client->frameBufferWidth);
    const size_t offset = size_t(y) * stride + size_t(x);
    const rfbPixelFormat& f = client->pixelFormat;
    if (pixelBytes == 4 && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255) {
        // whole bytes a channel: shifts instead of tables
        const bool swap = (f.bigEndian != 0) != kHostBigEndian;
        uint32_t* dst = reinterpret_cast<uint32_t*>(client->frameBuffer) + offset;
        for (int j = 0; j < rows; j++, src += size_t(w) * 3, dst += stride) rgb24ToPixels(src, dst, w, f, swap, false);
        return;
    }
    switch (pixelBytes) {
    case 1: rgbRows(t, src, size_t(w) * 3, client->frameBuffer + offset, stride, w, rows); break;
    case 2: rgbRows(t, src, size_t(w) * 3, reinterpret_cast<uint16_t*>(client->frameBuffer) + offset, stride, w, rows); break;
    default: rgbRows(t, src, size_t(w) * 3, reinterpret_cast<uint32_t*>(client->frameBuffer) + offset, stride, w, rows); break;
    }
}

// The libjpeg output space that writes 32-bit pixels of the client's
// format as they are stored (channels of whole bytes), or JCS_UNKNOWN.
// libjpeg-turbo writes 0xFF into the fourth byte, so it is masked off with
// `keep` on the way into the framebuffer: the spare byte stays 0.
J_COLOR_SPACE directColourSpace(const rfbPixelFormat& f, int pixelBytes, uint32_t* keep) {
    if (pixelBytes != 4 || f.redMax != 255 || f.greenMax != 255 || f.blueMax != 255) return JCS_UNKNOWN;
    const unsigned shifts[3] = {f.redShift, f.greenShift, f.blueShift};
    int at[3];  // byte of each channel in memory
    for (int k = 0; k < 3; k++) {
        if (shifts[k] % 8 != 0 || shifts[k] > 24) return JCS_UNKNOWN;
        at[k] = (f.bigEndian != 0) ? 3 - int(shifts[k] / 8) : int(shifts[k] / 8);
    }
    J_COLOR_SPACE space;
    if (at[0] == 0 && at[1] == 1 && at[2] == 2) space = JCS_EXT_RGBX;
    else if (at[2] == 0 && at[1] == 1 && at[0] == 2) space = JCS_EXT_BGRX;
    else if (at[2] == 1 && at[1] == 2 && at[0] == 3) space = JCS_EXT_XBGR;
    else if (at[0] == 1 && at[1] == 2 && at[2] == 3) space = JCS_EXT_XRGB;
    else return JCS_UNKNOWN;
    uint8_t mask[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3; k++) mask[at[k]] = 0xFF;
    memcpy(keep, mask, 4);
    return space;
}

// Decodes client->jpegData into the rectangle.  Only plain data lives in
// this frame: libjpeg's errors leave it by longjmp.
bool decodeJpegData(rfbClient* client, int pixelBytes, int x, int y, int w, int h) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = jpegErrorExit;
    errors.pub.output_message = jpegOutputMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.client_data = client;
    JpegSource* src = jpegSourceFor(client);
    if (src == nullptr) {
        rfbClientLog("Memory allocation error.\n");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.src = &src->pub;
    jpeg_read_header(&cinfo, TRUE);
    if (client->jpegFailed || cinfo.image_width != JDIMENSION(w) || cinfo.image_height != JDIMENSION(h)) {
        rfbClientLog("Tight Encoding: Wrong JPEG data received.\n");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // 32-bit pixels of whole-byte channels are decoded in the framebuffer's
    // byte layout; everything else as RGB (grey images included) and
    // converted
    uint32_t keep = 0;
    const J_COLOR_SPACE direct =
        client->frameBuffer != nullptr ? directColourSpace(client->pixelFormat, pixelBytes, &keep) : JCS_UNKNOWN;
    cinfo.out_color_space = direct != JCS_UNKNOWN ? direct : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != JDIMENSION(w) || cinfo.output_height != JDIMENSION(h) ||
        cinfo.output_components != (direct != JCS_UNKNOWN ? 4 : 3)) {
        rfbClientLog("Tight Encoding: Wrong JPEG data received.\n");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    enum { kMaxRowsPerCall = 16 };
    JSAMPROW rows[kMaxRowsPerCall];
    if (direct != JCS_UNKNOWN) {
        // decoded into rectBuffer, then streamed into the framebuffer with
        // the pad byte cleared: cheaper than letting libjpeg read in the
        // framebuffer's lines and clearing the pad there afterwards
        const size_t stride = size_t(client->frameBufferWidth) * 4;
        uint8_t* origin = client->frameBuffer + size_t(y) * stride + size_t(x) * 4;
        const size_t rowBytes = size_t(w) * 4;
        const size_t fit = RFB_BUFFER_SIZE / rowBytes;
        const int batch = fit < kMaxRowsPerCall ? int(fit) : int(kMaxRowsPerCall);
        auto* staging = reinterpret_cast<uint8_t*>(client->rectBuffer);
        for (int i = 0; i < batch; i++) rows[i] = staging + size_t(i) * rowBytes;
        while (cinfo.output_scanline < cinfo.output_height) {
            const int first = int(cinfo.output_scanline);
            const int got = int(jpeg_read_scanlines(&cinfo, rows, JDIMENSION(batch)));
            if (client->jpegFailed || got <= 0) break;
            for (int i = 0; i < got; i++)
                streamMasked32(origin + size_t(first + i) * stride, staging + size_t(i) * rowBytes, size_t(w), keep);
        }
        streamFillDone();
    } else {
        RgbTables tables;
        const bool swap = (client->pixelFormat.bigEndian != 0) != kHostBigEndian;
        buildRgbTables(client, pixelBytes, swap, &tables);
        const size_t rowBytes = size_t(w) * 3;
        size_t fit = RFB_BUFFER_SIZE / rowBytes;
        const int batch = fit < kMaxRowsPerCall ? int(fit) : int(kMaxRowsPerCall);
        for (int i = 0; i < batch; i++)
            rows[i] = reinterpret_cast<JSAMPROW>(client->rectBuffer + size_t(i) * rowBytes);
        while (cinfo.output_scanline < cinfo.output_height) {
            const int first = int(cinfo.output_scanline);
            const int got = int(jpeg_read_scanlines(&cinfo, rows, JDIMENSION(batch)));
            if (client->jpegFailed || got <= 0) break;
            drawRgbRows(client, pixelBytes, tables, reinterpret_cast<const uint8_t*>(client->rectBuffer), x,
                        y + first, w, got);
        }
    }
    const bool ok = !client->jpegFailed && cinfo.output_scanline == cinfo.output_height;
    if (ok) jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (!ok) rfbClientLog("Tight encoding: JPEG data of the %dx%d rectangle ended early.\n", w, h);
    return ok;
}

// Upper bound of a baseline JPEG of w x h: six bytes a pixel of the image
// padded to whole 16 x 16 blocks, plus room for headers and tables.
long maxJpegLength(int w, int h) { return long((w + 15) & ~15) * long((h + 15) & ~15) * 6 + 65536; }

bool decodeTightJpeg(rfbClient* client, int pixelBytes, int x, int y, int w, int h) {
    if (!client->pixelFormat.trueColour) {
        rfbClientLog("Tight encoding: JPEG needs a true-colour pixel format.\n");
        return false;
    }
    long length;
    if (!readCompactLength(client, &length)) return false;
    if (length <= 0) {
        rfbClientLog("Incorrect data received from the server.\n");
        return false;
    }
    if (length > maxJpegLength(w, h)) {
        rfbClientLog("Tight encoding: %ld bytes of JPEG for a %dx%d rectangle is too much.\n", length, w, h);
        return false;
    }
    client->jpegData = static_cast<uint8_t*>(malloc(size_t(length)));
    if (client->jpegData == nullptr) {
        rfbClientLog("Memory allocation error.\n");
        return false;
    }
    client->jpegDataLength = int(length);
    bool ok = ReadFromRFBServer(client, reinterpret_cast<char*>(client->jpegData), static_cast<unsigned>(length));
    if (ok) ok = decodeJpegData(client, pixelBytes, x, y, w, h);
    free(client->jpegData);
    client->jpegData = nullptr;
    client->jpegDataLength = 0;
    return ok;
}

// ---------------------------------------------------------------- rectangle

bool decodeTight(rfbClient* client, int pixelBytes, int x, int y, int w, int h) {
    const rfbPixelFormat& f = client->pixelFormat;
    TightRect r{};
    r.client = client;
    r.x = x;
    r.y = y;
    r.w = w;
    r.h = h;
    r.pixelBytes = pixelBytes;
    r.cutZeros = pixelBytes == 4 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
    r.tpixelBytes = r.cutZeros ? 3 : pixelBytes;
    r.swap = (f.bigEndian != 0) != kHostBigEndian;
    client->tightCutZeros = r.cutZeros ? RFB_TRUE : 0;
    client->tightRectWidth = w;

    uint8_t control;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&control), 1)) return false;
    for (int i = 0; i < 4; i++)
        if (control & (1 << i)) resetTightZlibStream(client, i);
    const int coding = control >> 4;

    if (coding == 8) {
        uint8_t pixel[4];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(pixel), unsigned(r.tpixelBytes))) return false;
        if (w > 0 && h > 0) clientFillRect(client, x, y, w, h, tpixelValue(r, pixel));
        return true;
    }
    if (coding == 9) return decodeTightJpeg(client, pixelBytes, x, y, w, h);
    // 10 and 14: basic data without zlib (copy filter, explicit filter)
    const bool plain = coding == 10 || coding == 14;
    if (coding > 7 && !plain) {
        rfbClientLog("Tight encoding: bad subencoding value received.\n");
        return false;
    }

    r.filter = kFilterCopy;
    r.bits = r.tpixelBytes * 8;
    if (coding & 4) {
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&r.filter), 1)) return false;
        switch (r.filter) {
        case kFilterCopy:
            break;
        case kFilterPalette: {
            uint8_t count;
            if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&count), 1)) return false;
            r.colours = count + 1;
            if (r.colours < 2) {
                rfbClientLog("Tight encoding: error receiving palette.\n");
                return false;
            }
            uint8_t data[256 * 4];
            if (!ReadFromRFBServer(client, reinterpret_cast<char*>(data), unsigned(r.colours * r.tpixelBytes)))
                return false;
            for (int i = 0; i < r.colours; i++) client->tightPalette[i] = tpixelValue(r, data + i * r.tpixelBytes);
            r.bits = r.colours == 2 ? 1 : 8;
            break;
        }
        case kFilterGradient:
            if (w > kMaxGradientWidth) {
                rfbClientLog("Tight encoding: gradient filter on a rectangle %d pixels wide (at most %d).\n", w,
                             kMaxGradientWidth);
                return false;
            }
            memset(client->tightPrevRow, 0, size_t(w) * 3 * sizeof client->tightPrevRow[0]);
            break;
        default:
            rfbClientLog("Tight encoding: unknown filter code received.\n");
            return false;
        }
    }
    client->tightRectColors = r.filter == kFilterPalette ? r.colours : 0;
    r.rowBytes = (size_t(w) * size_t(r.bits) + 7) / 8;
    const size_t total = r.rowBytes * size_t(h);

    if (total < size_t(kMinToCompress)) return readPlainRows(r, total);

    long length;
    if (!readCompactLength(client, &length)) return false;
    if (length <= 0) {
        rfbClientLog("Incorrect data received from the server.\n");
        return false;
    }
    if (plain) {
        if (size_t(length) != total) {
            rfbClientLog("Tight encoding: %ld bytes of data for a %dx%d rectangle of %zu.\n", length, w, h, total);
            return false;
        }
        return readPlainRows(r, total);
    }
    return inflateRows(r, coding & 3, length);
}

}  // namespace

bool handleTight(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeTight(client, 1, x, y, w, h);
    case 16: return decodeTight(client, 2, x, y, w, h);
    case 32: return decodeTight(client, 4, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

}  // namespace rastra::client
