// RRE and CoRRE rectangles: a background pixel and a list of solid
// subrectangles, with 16-bit (RRE) or 8-bit (CoRRE) coordinates; a
// rectangle whose list would outgrow its raw pixels goes out as Raw.
//
// Speed: the pixels are compared once, 16 at a time (SSE2, or AVX2 or
// AVX-512 where the processor has them), into three bit maps (not
// background; equal to the right neighbour; equal to the one below), with
// no links for 64 pixels of background, and the subrectangle search runs
// on those bits: runs one row high, single pixels among them, go out
// without a search, and a search below its first row reads only the
// static links, two rows at a time.  Where AVX-512 has the byte compress,
// the entries of those runs in 32-bit pixels are put together 16 at a time
// in vector registers.
// Both read the framebuffer in place when the viewer's format is the
// framebuffer's; otherwise RRE translates the rectangle and CoRRE a band
// of pieces at a time.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <rastra/rfb.h>

#include "common/cpu.h"
#include "protocol/rfbswap.h"
#include "server/encodings/encoder_state.h"
#include "server/encodings/encoders.h"
#include "server/encodings/pixelmask.h"

using rastra::wire::put16;
using rastra::wire::put32;

namespace {

// Header (12) plus the subrectangle count.
constexpr int kRectHeader = sz_rfbFramebufferUpdateRectHeader + 4;

// CoRRE coordinates are single bytes.
constexpr int kCoRREMaxSide = 255;

// Comparisons read 17 pixels from where they start; buffers keep this much
// slack after their last row.
constexpr size_t kReadSlack = 17 * 4;

template <typename T>
inline void putPixel(char* p, T v) {
    memcpy(p, &v, sizeof(T));
}

using rastra::pixelmask::BaseOps;
#if RASTRA_PIXELMASK_AVX2
using rastra::pixelmask::Avx2Ops;
#endif
#if RASTRA_PIXELMASK_AVX512
using rastra::pixelmask::Avx512Ops;
#endif

// Most frequent 8-bit value; a value takes the lead only with a strictly
// higher count, so of two equally frequent values the one that got there
// first wins.  The table is this call's own: sessions on other threads
// count at the same time.
uint8_t frequentColour8(const uint8_t* px, size_t stride, int w, int h) {
    uint32_t counts[256] = {};
    uint32_t best = 0;
    uint8_t colour = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t* row = px + y * stride;
        for (int x = 0; x < w; x++) {
            const uint32_t c = ++counts[row[x]];
            if (c > best) {
                best = c;
                colour = row[x];
            }
        }
    }
    return colour;
}

// Bit maps of a rectangle, `stride` 64-bit words a row: alive (not the
// background and not yet sent), right (bit x: pixel x equals pixel x + 1)
// and down (bit x: the pixel equals the one below).  A pixel equals the
// search's colour c exactly when it is alive and linked to the
// subrectangle's first pixel by equal neighbours, which is what painting
// sent subrectangles with the background would give.  In a word of 64
// background pixels both links are left clear: every link the search and
// the corner count act on has a pixel other than the background at one
// end, and such a link to a background pixel is clear anyway.
struct Maps {
    uint64_t* alive;
    uint64_t* right;
    uint64_t* down;
    int words;   // of pixels in a row
    int stride;  // words + 1: each row ends in a zero word, and alive has a
                 // zero row after the last, so neighbours never need a bounds test
};

// Fills the maps a few rows ahead of the search, so that the pixels it
// then reads are still in the cache, counting on the way the pixels whose
// left and upper neighbours (where they exist) differ from them.  The
// search partitions the non-background pixels into solid rectangles, each
// with one top-left corner, and only such a pixel can be one: so their
// number, even over the rows seen so far, bounds the subrectangle count
// from below, and once it exceeds maxSubrects the rectangle goes Raw
// (photographic content ends there after a part of its rows).
template <typename T>
struct MapBuilder {
    const T* px;
    size_t stride;  // pixels
    int w, h;
    T bg;
    const T* readEnd;
    long long maxSubrects;
    Maps* m;
    ptrdiff_t next;  // pixels from a row to what to prefetch with it; 0: the row four below
    int built = 0;
    long long corners = 0;
    bool (*buildRows)(MapBuilder&, int upto);  // false: too many corners
    // rows 0 .. rows - 1 filled in
    bool ensure(int rows) {
        if (rows > h) rows = h;
        if (built >= rows) return true;
        return buildRows(*this, rows + 16 < h ? rows + 16 : h);
    }
};

// The three masks of 16 * chunks (1 to 4) pixels at p whose lower
// neighbours are at q, all of them and the pixel after each 16 readable;
// links clear where all of them are the background (most of a page of
// text on white), which skips two thirds of the comparisons there.
template <typename T, typename Ops>
inline void maskWord(const T* p, const T* q, T bg, int chunks, uint64_t* av, uint64_t* rv, uint64_t* dv) {
    if constexpr (requires { Ops::template neighbourMasks<4>(p, q, bg, av, rv, dv); }) {
        if (chunks == 4 || sizeof(T) == 4) {
            if constexpr (sizeof(T) == 4) {
                switch (chunks) {
                    case 1: return Ops::template neighbourMasks<1>(p, q, bg, av, rv, dv);
                    case 2: return Ops::template neighbourMasks<2>(p, q, bg, av, rv, dv);
                    case 3: return Ops::template neighbourMasks<3>(p, q, bg, av, rv, dv);
                }
            }
            return Ops::template neighbourMasks<4>(p, q, bg, av, rv, dv);
        }
    }
    uint64_t same = 0, right = 0, down = 0;
    const auto chunk = [&](int c) {
        right |= static_cast<uint64_t>(Ops::pairs(p + c, p + c + 1)) << c;
        down |= static_cast<uint64_t>(Ops::pairs(p + c, q + c)) << c;
    };
    // unrolled: the count is the same for every row
    switch (chunks) {
        case 4:
            same |= static_cast<uint64_t>(Ops::eq(p + 48, bg)) << 48;
            [[fallthrough]];
        case 3:
            same |= static_cast<uint64_t>(Ops::eq(p + 32, bg)) << 32;
            [[fallthrough]];
        case 2:
            same |= static_cast<uint64_t>(Ops::eq(p + 16, bg)) << 16;
            [[fallthrough]];
        default:
            same |= Ops::eq(p, bg);
    }
    *av = ~same;
    if (~same << (64 - 16 * chunks) == 0) {
        *rv = *dv = 0;
        return;
    }
    switch (chunks) {
        case 4:
            chunk(48);
            [[fallthrough]];
        case 3:
            chunk(32);
            [[fallthrough]];
        case 2:
            chunk(16);
            [[fallthrough]];
        default:
            chunk(0);
    }
    *rv = right;
    *dv = down;
}

template <typename T, typename Ops>
bool buildRows(MapBuilder<T>& b, int upto) {
    Maps& m = *b.m;
    const int words = m.words, w = b.w;
    const size_t stride = b.stride;
    const T bg = b.bg;
    T here[32], under[32];
    // bits past the row's end: nothing alive, no neighbour
    const int tail = w - (words - 1) * 64;
    const uint64_t keep = tail == 64 ? ~uint64_t{0} : (uint64_t{1} << tail) - 1;
    const int tailChunks = (tail + 15) / 16;
    // pieces of a wide framebuffer read a few lines per row, too little for
    // the hardware to see the pattern: the same row of a piece to come, or
    // the row four below, is fetched into the second-level cache (asked for
    // the first, the lines in flight hold up the loads); whole rows stream
    // (below)
    const bool prefetch = b.next || (stride != static_cast<size_t>(w) && sizeof(T) * w <= 1024);
    const ptrdiff_t ahead = b.next ? b.next : 4 * static_cast<ptrdiff_t>(stride);
    const size_t rowBytes = sizeof(T) * static_cast<size_t>(w);
    const size_t ms = static_cast<size_t>(m.stride);
    // Rows with one below and room after both for whole 16-pixel reads (all
    // but the last few) take the short way; the others the careful one.
    const ptrdiff_t plainAvail = static_cast<ptrdiff_t>(stride) + 16 + w;
    // Whole rows wait on their first touch, the loads of the row below:
    // each word fetches its part of the row kStreamRows further down.
    constexpr int kStreamRows = 4;
    const bool stream = !prefetch;
    const ptrdiff_t streamAvail = (kStreamRows + 1) * static_cast<ptrdiff_t>(stride) + w;
    for (int y = b.built; y < upto; y++) {
        const T* row = b.px + y * stride;
        uint64_t* a = m.alive + y * ms;
        uint64_t* r = m.right + y * ms;
        uint64_t* d = m.down + y * ms;
        const bool below = y + 1 < b.h;
        const ptrdiff_t avail = b.readEnd - row;
        if (prefetch && (b.next || y + 4 < b.h) && avail >= ahead + w) {
            const char* p = reinterpret_cast<const char*>(row + ahead);
            for (size_t o = 0; o < rowBytes; o += 64) __builtin_prefetch(p + o, 0, 1);
        }
        if (words == 1 && below && avail >= plainAvail) {
            // a narrow piece (CoRRE's): one word a row, no loops
            uint64_t av, rv, dv;
            maskWord<T, Ops>(row, row + stride, bg, tailChunks, &av, &rv, &dv);
            av &= keep;
            rv &= keep >> 1;
            dv &= keep;
            a[0] = av;
            r[0] = rv;
            d[0] = dv;
            a[1] = r[1] = d[1] = 0;
            b.corners += Ops::pop(av & ~(rv << 1) & ~(y > 0 ? d[-static_cast<ptrdiff_t>(ms)] : 0));
            if (b.corners > b.maxSubrects) return false;
            continue;
        }
        if (below && avail >= plainAvail) {
            const char* s = stream && y + kStreamRows + 1 < b.h && avail >= streamAvail
                                ? reinterpret_cast<const char*>(row + (kStreamRows + 1) * stride)
                                : nullptr;
            for (int k = 0; k + 1 < words; k++) {
                if (s)
                    for (size_t o = 0; o < 64 * sizeof(T); o += 64) __builtin_prefetch(s + k * 64 * sizeof(T) + o);
                maskWord<T, Ops>(row + k * 64, row + stride + k * 64, bg, 4, a + k, r + k, d + k);
            }
            const int k = words - 1;
            maskWord<T, Ops>(row + k * 64, row + stride + k * 64, bg, tailChunks, a + k, r + k, d + k);
        } else {
            // the comparisons read 17 pixels of this row and 16 of the next
            // from each 16 columns; near readEnd they read copies instead;
            // the last row has no down links
            const ptrdiff_t below16 = below ? static_cast<ptrdiff_t>(stride) + 16 : 0;
            for (int k = 0; k < words; k++) {
                uint64_t av = 0, rv = 0, dv = 0;
                const int end = k + 1 < words ? 64 : tail;
                for (int c = 0; c < end; c += 16) {
                    const ptrdiff_t o = k * 64 + c;
                    const T* p = row + o;
                    const T* q = below ? p + stride : p;
                    if (o + 17 > avail || o + below16 > avail) {
                        memset(here, 0, sizeof here);
                        memset(under, 0, sizeof under);
                        memcpy(here, p, sizeof(T) * static_cast<size_t>(o + 17 <= avail ? 17 : avail - o));
                        if (below) {
                            const ptrdiff_t left = avail - o - static_cast<ptrdiff_t>(stride);
                            memcpy(under, q, sizeof(T) * static_cast<size_t>(left < 16 ? left : 16));
                        }
                        p = here;
                        q = under;
                    }
                    av |= static_cast<uint64_t>(~Ops::eq(p, bg) & 0xFFFFu) << c;
                    rv |= static_cast<uint64_t>(Ops::pairs(p, p + 1)) << c;
                    if (below) dv |= static_cast<uint64_t>(Ops::pairs(p, q)) << c;
                }
                a[k] = av;
                r[k] = rv;
                d[k] = dv;
            }
        }
        a[words - 1] &= keep;
        d[words - 1] &= keep;
        r[words - 1] &= keep >> 1;
        a[words] = r[words] = d[words] = 0;
        // corners: alive, not equal to the left neighbour, not equal to the
        // one above (the first row has none above)
        const uint64_t* up = y > 0 ? d - ms : nullptr;
        uint64_t carry = 0;
        for (int k = 0; k < words; k++) {
            const uint64_t left = (r[k] << 1) | carry;
            carry = r[k] >> 63;
            b.corners += Ops::pop(a[k] & ~left & ~(up ? up[k] : 0));
        }
        if (b.corners > b.maxSubrects) return false;
    }
    b.built = upto;
    if (upto == b.h) memset(m.alive + static_cast<size_t>(b.h) * m.stride, 0, sizeof(uint64_t) * m.stride);
    return true;
}

#if RASTRA_PIXELMASK_AVX2
// Everything inlined into this, so that the comparisons are compiled for
// the wider instructions.
template <typename T>
RASTRA_AVX2 __attribute__((flatten)) bool buildRowsAvx2(MapBuilder<T>& b, int upto) {
    return buildRows<T, Avx2Ops>(b, upto);
}
#endif
#if RASTRA_PIXELMASK_AVX512
template <typename T>
RASTRA_AVX512 __attribute__((flatten)) bool buildRowsAvx512(MapBuilder<T>& b, int upto) {
    return buildRows<T, Avx512Ops>(b, upto);
}
#endif

template <typename T>
auto chooseBuildRows() -> bool (*)(MapBuilder<T>&, int) {
#if RASTRA_PIXELMASK_AVX512
    static const bool avx512 = Avx512Ops::available();
    if (avx512) return buildRowsAvx512<T>;
#endif
#if RASTRA_PIXELMASK_AVX2
    static const bool avx2 = rastra::cpuFeatures().avx2 && rastra::cpuFeatures().popcnt;
    if (avx2) return buildRowsAvx2<T>;
#endif
    return buildRows<T, BaseOps>;
}

// Last pixel of the run of equal alive pixels that starts at x: the first
// one at or after x not linked to its right neighbour.
inline int runEnd(const uint64_t* r, const uint64_t* a, int x) {
    int k = x >> 6;
    uint64_t q = ~(r[k] & ((a[k] >> 1) | (a[k + 1] << 63))) & (~uint64_t{0} << (x & 63));
    while (!q) {
        k++;
        q = ~(r[k] & ((a[k] >> 1) | (a[k + 1] << 63)));
    }
    return k * 64 + __builtin_ctzll(q);
}

// The same for a row below a subrectangle's first pixel, capped at hx.
// There nothing between x and hx has been sent yet (a subrectangle from
// an earlier seed reaching in there would also cover the first row's run),
// so the right links alone decide.
inline int runEndBelow(const uint64_t* r, int x, int hx) {
    const int k = x >> 6, s = x & 63;
    const int need = hx - x;  // links from x up to hx
    uint64_t win = r[k] >> s;
    if (s) win |= r[k + 1] << (64 - s);
    if (need < 64) {
        const uint64_t gaps = ~win & ((uint64_t{1} << need) - 1);
        return gaps ? x + __builtin_ctzll(gaps) : hx;
    }
    if (~win) return x + __builtin_ctzll(~win);
    for (int p = x + 64; p < hx; p += 64) {
        const int pk = p >> 6;
        uint64_t wv = r[pk] >> s;
        if (s) wv |= r[pk + 1] << (64 - s);
        if (~wv) {
            const int i = p + __builtin_ctzll(~wv);
            return i < hx ? i : hx;
        }
    }
    return hx;
}

inline void clearBits(uint64_t* a, int x, int n) {
    while (n > 0) {
        const int k = x >> 6, b = x & 63;
        const int span = n < 64 - b ? n : 64 - b;
        const uint64_t bits = span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1) << b;
        a[k] &= ~bits;
        x += span;
        n -= span;
    }
}

// Coordinates of one list entry as the bytes they go out as: four
// big-endian 16-bit values (RRE) or four bytes (CoRRE), packed into one
// integer whose memory image is those bytes.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline uint64_t coordsRRE(int x, int y, int w, int h) {
    return uint64_t{__builtin_bswap16(static_cast<uint16_t>(x))} |
           uint64_t{__builtin_bswap16(static_cast<uint16_t>(y))} << 16 |
           uint64_t{__builtin_bswap16(static_cast<uint16_t>(w))} << 32 |
           uint64_t{__builtin_bswap16(static_cast<uint16_t>(h))} << 48;
}
inline uint32_t coordsCoRRE(int x, int y, int w, int h) {
    return static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 8 | static_cast<uint32_t>(w) << 16 |
           static_cast<uint32_t>(h) << 24;
}
#else
inline uint64_t coordsRRE(int x, int y, int w, int h) {
    return uint64_t(static_cast<uint16_t>(x)) << 48 | uint64_t(static_cast<uint16_t>(y)) << 32 |
           uint64_t(static_cast<uint16_t>(w)) << 16 | static_cast<uint16_t>(h);
}
inline uint32_t coordsCoRRE(int x, int y, int w, int h) {
    return static_cast<uint32_t>(x) << 24 | static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(w) << 8 |
           static_cast<uint32_t>(h);
}
#endif

template <bool kCompact, typename T>
inline void putEntry(char* e, T c, int x, int y, int w, int h) {
    constexpr size_t P = sizeof(T);
    putPixel(e, c);
    if constexpr (kCompact) {
        const uint32_t v = coordsCoRRE(x, y, w, h);
        memcpy(e + P, &v, 4);
    } else {
        const uint64_t v = coordsRRE(x, y, w, h);
        memcpy(e + P, &v, 8);
    }
}

// Entries for the one-row runs of a row whose pixels are at row, starting
// at the bits of st in word k and ending at those of en: in order, the
// i-th start and the i-th end pair up.  Without kRuns all are single
// pixels (st == en).  rowPart: the coordinates with the row, no width.
template <bool kCompact, bool kRuns, typename T>
inline char* putRuns(char* o, const T* row, int k, uint64_t rowPart, uint64_t st, uint64_t en) {
    constexpr size_t kEntry = sizeof(T) + (kCompact ? 4 : 8);
    do {
        const int sx = __builtin_ctzll(st);
        const int x = k * 64 + sx;
        const int runW = kRuns ? __builtin_ctzll(en) - sx + 1 : 1;
        putPixel(o, row[x]);
        if constexpr (kCompact) {
            const uint32_t v = static_cast<uint32_t>(rowPart) | coordsCoRRE(x, 0, runW, 0);
            memcpy(o + sizeof(T), &v, 4);
        } else {
            const uint64_t v = rowPart | coordsRRE(x, 0, runW, 0);
            memcpy(o + sizeof(T), &v, 8);
        }
        o += kEntry;
        st &= st - 1;
        if constexpr (kRuns) en &= en - 1;
    } while (st);
    return o;
}

#if RASTRA_PIXELMASK_AVX512
#define RASTRA_RRE_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")))
// putRuns for 4-byte pixels, 16 entries at a time: the starts and ends
// are compressed out of the masks as bytes, the pixels picked out of the
// row by permutes, and the entries put together in vector registers and
// stored whole.  The row is read only where a start lies.  A call of its
// own: the search around it stays compiled for AVX2, which runs the text
// frames faster than the same search compiled for AVX-512.
template <bool kCompact>
RASTRA_RRE_VBMI2 __attribute__((noinline)) char* putRunsWide(char* o, const uint32_t* row, int k, uint64_t rowPart, uint64_t st,
                                          uint64_t en, int n) {
    constexpr int kDwords = kCompact ? 2 : 3;  // an entry's
    const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                                         44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26,
                                         25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                                         4, 3, 2, 1, 0);
    const __m512i xs = _mm512_maskz_compress_epi8(st, iota);
    // widths: end - start + 1
    const __m512i ws =
        _mm512_sub_epi8(_mm512_maskz_compress_epi8(en, iota), _mm512_sub_epi8(xs, _mm512_set1_epi8(1)));
    const uint32_t* p = row + k * 64;
    const __m512i r0 = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(st), p);
    const __m512i r1 = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(st >> 16), p + 16);
    const __m512i r2 = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(st >> 32), p + 32);
    const __m512i r3 = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(st >> 48), p + 48);
    // byte i + j of a compressed vector into dword j
    const __m512i spread = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (int i = 0; i < n; i += 16) {
        const __m512i at = _mm512_add_epi32(spread, _mm512_set1_epi32(i));
        const __m512i sx = _mm512_maskz_permutexvar_epi8(0x1111111111111111ull, at, xs);  // start in the word
        const __m512i w = _mm512_maskz_permutexvar_epi8(0x1111111111111111ull, at, ws);
        const __m512i low = _mm512_permutex2var_epi32(r0, sx, r1);
        const __m512i high = _mm512_permutex2var_epi32(r2, sx, r3);
        const __m512i px = _mm512_mask_blend_epi32(_mm512_test_epi32_mask(sx, _mm512_set1_epi32(32)), low, high);
        const int left = n - i < 16 ? n - i : 16;
        if constexpr (kCompact) {
            // x, y, width, height as bytes (x < 255: k is at most 3)
            const __m512i c = _mm512_or_si512(
                _mm512_or_si512(_mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(rowPart) | (k * 64))), sx),
                _mm512_maskz_slli_epi32(0xFFFF, w, 16));
            const __m512i lo = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
            const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(8));
            const __mmask16 m = static_cast<__mmask16>((1u << left) - 1);
            _mm512_mask_storeu_epi64(o, static_cast<__mmask8>(m), _mm512_permutex2var_epi32(px, lo, c));
            _mm512_mask_storeu_epi64(o + 64, static_cast<__mmask8>(m >> 8), _mm512_permutex2var_epi32(px, hi, c));
        } else {
            // big-endian 16-bit x and y, then width and height 1
            const __m512i x = _mm512_add_epi32(sx, _mm512_set1_epi32(k * 64));
            // the two low bytes of each dword swapped, the others zero
            const __m512i swap = _mm512_set4_epi32(static_cast<int>(0x80800C0Du), static_cast<int>(0x80800809u),
                                                   static_cast<int>(0x80800405u), static_cast<int>(0x80800001u));
            const int yPart = static_cast<int>(static_cast<uint32_t>(rowPart));
            const int hPart = static_cast<int>(static_cast<uint32_t>(rowPart >> 32));
            const __m512i xy = _mm512_or_si512(_mm512_shuffle_epi8(x, swap), _mm512_set1_epi32(yPart));
            const __m512i wh = _mm512_or_si512(_mm512_maskz_slli_epi32(0xFFFF, w, 8), _mm512_set1_epi32(hPart));
            // dword 3e: pixel e, 3e + 1: xy e, 3e + 2: wh e; first the
            // pixels and xy (index 16 + e), then wh over them
            const __m512i pa0 = _mm512_set_epi32(5, 0, 20, 4, 0, 19, 3, 0, 18, 2, 0, 17, 1, 0, 16, 0);
            const __m512i b0 = _mm512_set_epi32(15, 20, 13, 12, 19, 10, 9, 18, 7, 6, 17, 4, 3, 16, 1, 0);
            const __m512i pa1 = _mm512_set_epi32(26, 10, 0, 25, 9, 0, 24, 8, 0, 23, 7, 0, 22, 6, 0, 21);
            const __m512i b1 = _mm512_set_epi32(15, 14, 25, 12, 11, 24, 9, 8, 23, 6, 5, 22, 3, 2, 21, 0);
            const __m512i pa2 = _mm512_set_epi32(0, 31, 15, 0, 30, 14, 0, 29, 13, 0, 28, 12, 0, 27, 11, 0);
            const __m512i b2 = _mm512_set_epi32(31, 14, 13, 30, 11, 10, 29, 8, 7, 28, 5, 4, 27, 2, 1, 26);
            const __m512i o0 = _mm512_permutex2var_epi32(_mm512_permutex2var_epi32(px, pa0, xy), b0, wh);
            const __m512i o1 = _mm512_permutex2var_epi32(_mm512_permutex2var_epi32(px, pa1, xy), b1, wh);
            const __m512i o2 = _mm512_permutex2var_epi32(_mm512_permutex2var_epi32(px, pa2, xy), b2, wh);
            const int d = 3 * left;  // dwords to store
            const auto mask = [](int v) {
                return static_cast<__mmask16>(v <= 0 ? 0 : v >= 16 ? 0xFFFF : (1u << v) - 1);
            };
            _mm512_mask_storeu_epi32(o, mask(d), o0);
            _mm512_mask_storeu_epi32(o + 64, mask(d - 16), o1);
            _mm512_mask_storeu_epi32(o + 128, mask(d - 32), o2);
        }
        o += kDwords * 4 * left;
    }
    return o;
}
#endif

// The subrectangles after the background already at out; returns their
// number, or -1 as soon as the list would pass limit bytes (or the corners
// say it will).
template <typename T, bool kCompact, typename Ops, bool kWideRuns = false>
long long search(MapBuilder<T>& b, char* out, size_t* outLen) {
    constexpr size_t kEntry = sizeof(T) + (kCompact ? 4 : 8);
    Maps& m = *b.m;
    const int words = m.words, h = b.h;
    const size_t ms = static_cast<size_t>(m.stride);
    const long long maxCount = b.maxSubrects;
    char* o = out + sizeof(T);
    long long count = 0;
    for (int y = 0; y < h; y++) {
        if (!b.ensure(y + 2)) return -1;
        uint64_t* a = m.alive + y * ms;
        const uint64_t* r = m.right + y * ms;
        const uint64_t* d = m.down + y * ms;
        const uint64_t* below = a + ms;  // the zero row after the last
        const T* row = b.px + y * b.stride;
        for (int k = 0; k < words; k++) {
            uint64_t rem = a[k];
            if (!rem) continue;
            // A run of equal alive pixels whose first pixel is not linked to
            // an alive one below is one subrectangle, the run itself, one row
            // high; what is sent from this row before reaching it cannot
            // change that (links only vanish, and only where a subrectangle
            // covers the run's start).  Such runs, single pixels among them,
            // are sent without a search; the others, and a run reaching into
            // the next word, seed one.
            const uint64_t downs = d[k] & below[k];
            // the coordinates' fields are separate bits: this row's part is
            // the same for all of them
            const uint64_t rowPart = kCompact ? coordsCoRRE(0, y, 0, 1) : coordsRRE(0, y, 0, 1);
            // runs' links, starts and the starts that seed a search, as of
            // rem; kept while each search sends a whole run
            uint64_t link, starts, pend;
            const auto findRuns = [&] {
                link = r[k] & rem & ((rem >> 1) | (a[k + 1] << 63));
                starts = rem & ~(link << 1);
                const uint64_t cross = link >> 63 ? uint64_t{1} << (63 - __builtin_clzll(starts)) : 0;
                pend = (starts & downs) | cross;
            };
            findRuns();
            while (rem) {
                const uint64_t first = pend & (0 - pend);
                const uint64_t flat = rem & (first - 1);  // all of rem when pend is empty
                if (flat) {
                    const uint64_t st = starts & flat, en = flat & ~link;
                    const int runs = Ops::pop(st);
                    count += runs;
                    if (count > maxCount) return -1;
#if RASTRA_PIXELMASK_AVX512
                    if constexpr (kWideRuns)
                        o = putRunsWide<kCompact>(o, row, k, rowPart, st, en, runs);
                    else
#endif
                        o = st == en ? putRuns<kCompact, false>(o, row, k, rowPart, st, en)
                                     : putRuns<kCompact, true>(o, row, k, rowPart, st, en);
                }
                if (!pend) break;
                if (++count > maxCount) return -1;
                const int x = k * 64 + __builtin_ctzll(pend);
                const int hx = runEnd(r, a, x);
                int vx = hx, hy = y, vy = y;
                const int bx = x >> 6, sx = x & 63;
                if (hx == x) {
                    // one column: both candidates are the run down it (the
                    // last row's down links are all clear), sent as it is walked
                    const uint64_t bit = uint64_t{1} << sx;
                    const uint64_t* dc = m.down + y * ms + bx;
                    uint64_t* ac = m.alive + y * ms + bx;
                    *ac &= ~bit;
                    for (;;) {
                        // links from rows above the last built one lead to
                        // built rows; two rows a step where both are there
                        const int last = b.built - 1;
                        for (; vy + 1 < last && (dc[0] & dc[ms] & bit); vy += 2) {
                            ac[ms] &= ~bit;
                            ac[2 * ms] &= ~bit;
                            dc += 2 * ms;
                            ac += 2 * ms;
                        }
                        if (vy < last && (*dc & bit)) {
                            vy++;
                            dc += ms;
                            ac += ms;
                            *ac &= ~bit;
                            continue;
                        }
                        if (vy < last || !(*dc & bit)) break;
                        if (!b.ensure(b.built + 1)) return -1;
                    }
                    putEntry<kCompact>(o, row[x], x, y, 1, vy - y + 1);
                    o += kEntry;
                    rem = a[k] & ~((first << 1) - 1);
                    pend &= ~((first << 1) - 1);
                    continue;
                }
                if (hx - x < 64) {
                    // the usual case: the first row's links fit one window.
                    // The last row's down links are all clear, so the walk
                    // ends inside the rectangle.
                    const uint64_t* dp = m.down + y * ms + bx;         // links into row j
                    const uint64_t* rp = m.right + (y + 1) * ms + bx;  // row j's right links
                    int j = y + 1;
                    const uint64_t bit = uint64_t{1} << sx;
                    // gaps(q): the missing links between x and hx of the row
                    // whose right links are at q, as bits whose position plus
                    // base is their column
                    const auto walk = [&](auto gaps, int base) -> bool {
                        // rows reaching hx: both candidates grow; two rows a
                        // step where both do
                        for (;;) {
                            const int built = b.built;
                            for (; j + 1 < built && (dp[0] & dp[ms] & bit) && !(gaps(rp) | gaps(rp + ms));
                                 j += 2, dp += 2 * ms, rp += 2 * ms) {
                            }
                            if (j < built && (*dp & bit) && !gaps(rp)) {
                                j++;
                                dp += ms;
                                rp += ms;
                                continue;
                            }
                            if (j < built || !(*dp & bit)) break;
                            if (!b.ensure(j + 1)) return false;
                        }
                        hy = vy = j - 1;
                        // then the vertical one alone, as narrow as its narrowest row
                        for (; ((*dp >> sx) & 1) && vx > x; j++, dp += ms, rp += ms) {
                            if (j >= b.built && !b.ensure(j + 1)) return false;
                            const uint64_t g = gaps(rp);
                            const int i = g ? base + __builtin_ctzll(g) : hx;
                            vx = i < vx ? i : vx;
                            vy = j;
                        }
                        return true;
                    };
                    const int need = hx - x;
                    bool ok;
                    if (sx + need <= 64) {
                        // within the seed's word
                        const uint64_t span = ((uint64_t{1} << need) - 1) << sx;
                        ok = walk([&](const uint64_t* q) { return ~q[0] & span; }, bx * 64);
                    } else {
                        const uint64_t span = (uint64_t{1} << need) - 1;
                        ok = walk([&](const uint64_t* q) { return ~((q[0] >> sx) | ((q[1] << 1) << (63 - sx))) & span; },
                                  x);
                    }
                    if (!ok) return -1;
                    // down to one column, only its height is left
                    while ((*dp >> sx) & 1) {
                        vy++;
                        if (vy >= b.built && !b.ensure(vy + 1)) return -1;
                        dp += ms;
                    }
                } else {
                    bool growing = true;
                    for (int j = y + 1; j < h; j++) {
                        if (!((m.down[(j - 1) * ms + bx] >> sx) & 1)) break;
                        if (j >= b.built && !b.ensure(j + 1)) return -1;
                        const int i = runEndBelow(m.right + j * ms, x, hx);
                        growing = growing && i >= hx;
                        hy = growing ? j : hy;
                        vx = i < vx ? i : vx;
                        vy = j;
                    }
                }
                // selects rather than branches: which one wins is anyone's guess
                const bool horizontal = static_cast<long long>(hx - x + 1) * (hy - y + 1) >
                                        static_cast<long long>(vx - x + 1) * (vy - y + 1);
                const int rw = (horizontal ? hx : vx) - x + 1;
                const int rh = (horizontal ? hy : vy) - y + 1;
                putEntry<kCompact>(o, row[x], x, y, rw, rh);
                o += kEntry;
                if (sx + rw <= 64) {
                    const uint64_t bits = (rw == 64 ? ~uint64_t{0} : (uint64_t{1} << rw) - 1) << sx;
                    // most subrectangles are one or two rows high (alive has a
                    // zero row after the last)
                    uint64_t* ab = m.alive + y * ms + bx;
                    ab[0] &= ~bits;
                    ab[ms] &= rh > 1 ? ~bits : ~uint64_t{0};
                    for (uint64_t *p = ab + 2 * ms, *e = ab + rh * ms; p < e; p += ms) *p &= ~bits;
                } else if (sx + rw <= 128) {
                    // across one word boundary
                    const int rest = sx + rw - 64;
                    const uint64_t lo = ~uint64_t{0} << sx;
                    const uint64_t hi = rest == 64 ? ~uint64_t{0} : (uint64_t{1} << rest) - 1;
                    for (uint64_t *p = m.alive + y * ms + bx, *e = p + rh * ms; p < e; p += ms) {
                        p[0] &= ~lo;
                        p[1] &= ~hi;
                    }
                } else {
                    for (int j = y; j < y + rh; j++) clearBits(m.alive + j * ms, x, rw);
                }
                // what is left of this word after the seed; the rest of a run
                // it did not cover starts a new one
                rem = a[k] & ~((first << 1) - 1);
                if (rw <= hx - x)
                    findRuns();
                else
                    pend &= ~((first << 1) - 1);
            }
        }
    }
    *outLen = static_cast<size_t>(o - out);
    return count;
}

#if RASTRA_PIXELMASK_AVX2
template <typename T, bool kCompact>
RASTRA_AVX2 __attribute__((flatten)) long long searchAvx2(MapBuilder<T>& b, char* out, size_t* outLen) {
    return search<T, kCompact, Avx2Ops>(b, out, outLen);
}
#endif

#if RASTRA_PIXELMASK_AVX512
template <typename T, bool kCompact>
RASTRA_AVX2 __attribute__((flatten)) long long searchWideRuns(MapBuilder<T>& b, char* out, size_t* outLen) {
    return search<T, kCompact, Avx2Ops, true>(b, out, outLen);
}
#endif

template <typename T, bool kCompact>
long long searchBest(MapBuilder<T>& b, char* out, size_t* outLen) {
#if RASTRA_PIXELMASK_AVX512
    if constexpr (sizeof(T) == 4) {
        static const bool vbmi2 =
            Avx512Ops::available() && rastra::cpuFeatures().avx512vbmi2 && rastra::cpuFeatures().avx512vbmi;
        if (vbmi2) return searchWideRuns<T, kCompact>(b, out, outLen);
    }
#endif
#if RASTRA_PIXELMASK_AVX2
    static const bool avx2 = rastra::cpuFeatures().avx2 && rastra::cpuFeatures().popcnt;
    if (avx2) return searchAvx2<T, kCompact>(b, out, outLen);
#endif
    return search<T, kCompact, BaseOps>(b, out, outLen);
}

// Background and subrectangles of the w x h pixels at px into
// postEncodeBuf; returns the subrectangle count, or -1 for Raw.
template <typename T, bool kCompact>
long long encodePixels(rfbClientPtr cl, const T* px, size_t stride, int w, int h, const T* readEnd, size_t limit,
                       Maps& m, ptrdiff_t next) {
    constexpr size_t P = sizeof(T);
    constexpr size_t kEntry = P + (kCompact ? 4 : 8);
    T bg;
    if constexpr (sizeof(T) == 1)
        bg = frequentColour8(px, stride, w, h);
    else
        bg = px[0];
    if (limit < P) return -1;
    MapBuilder<T> b{px, stride, w, h, bg, readEnd, static_cast<long long>((limit - P) / kEntry), &m, next, 0, 0,
                    chooseBuildRows<T>()};
    // Where the first rows already have corners at a rate that would pass
    // the limit, the maps are built to the end before any search: content
    // like photographs then goes Raw without searching a third of it.
    if (!b.ensure(32)) return -1;
    if (b.corners * 2 * h > b.maxSubrects * b.built && !b.ensure(h)) return -1;
    putPixel(cl->postEncodeBuf, bg);
    size_t len = 0;
    const long long count = searchBest<T, kCompact>(b, cl->postEncodeBuf, &len);
    if (count < 0) return -1;
    cl->postEncodeLen = static_cast<int>(len);
    return count;
}

// Subrectangle count into postEncodeBuf, or -1 for Raw.
long long codeRect(rfbClientPtr cl, const char* px, size_t stride, int w, int h, const char* end, size_t limit,
                   Maps& m, int P, bool compact, ptrdiff_t next) {
    using P8 = const uint8_t*;
    using P16 = const uint16_t*;
    using P32 = const uint32_t*;
    if (compact) {
        if (P == 1) return encodePixels<uint8_t, true>(cl, P8(px), stride, w, h, P8(end), limit, m, next);
        if (P == 2) return encodePixels<uint16_t, true>(cl, P16(px), stride, w, h, P16(end), limit, m, next);
        return encodePixels<uint32_t, true>(cl, P32(px), stride, w, h, P32(end), limit, m, next);
    }
    if (P == 1) return encodePixels<uint8_t, false>(cl, P8(px), stride, w, h, P8(end), limit, m, next);
    if (P == 2) return encodePixels<uint16_t, false>(cl, P16(px), stride, w, h, P16(end), limit, m, next);
    return encodePixels<uint32_t, false>(cl, P32(px), stride, w, h, P32(end), limit, m, next);
}

// Codes one rectangle whose pixels, in the viewer's format, are at px
// (stride pixels a row, readable up to readEnd) into the update buffer,
// with maps room for (3h + 1) (ceil(w / 64) + 1) words; Raw when the list would
// be longer than the pixels.  next: pixels from this rectangle to one coded
// soon after, which is read ahead (0: none).
bool sendCoded(rfbClientPtr cl, rastra::UpdateWriter& out, int x, int y, int w, int h, bool compact, const char* px,
               size_t stride, const char* readEnd, uint64_t* maps, ptrdiff_t next = 0) {
    const int encoding = compact ? rfbEncodingCoRRE : rfbEncodingRRE;
    const int P = cl->format.bitsPerPixel / 8;
    const size_t rawBytes = static_cast<size_t>(w) * h * P;
    Maps m;
    m.words = (w + 63) / 64;
    m.stride = m.words + 1;
    const size_t mapWords = static_cast<size_t>(m.stride) * h;
    m.alive = maps;
    m.right = maps + mapWords + m.stride;
    m.down = m.right + mapWords;

    const long long count = codeRect(cl, px, stride, w, h, readEnd, rawBytes, m, P, compact, next);
    if (count < 0) return rastra::encodeRaw(cl, out, x, y, w, h);

    const int len = cl->postEncodeLen;
    rfbStatRecordEncodingSent(cl, encoding, kRectHeader + len,
                              static_cast<int>(sz_rfbFramebufferUpdateRectHeader + rawBytes));

    char header[kRectHeader];
    rastra::wire::putRectHeader(header, x, y, w, h, encoding);
    put32(header + 12, static_cast<uint32_t>(count));
    if (!out.put(header, kRectHeader)) return false;

    // A list of a buffer-full or more goes out from where it was built, after
    // what is buffered: the same bytes, without copying them through the
    // update buffer piece by piece.
    if (len >= rastra::UpdateWriter::kWindow) return out.sendThrough(cl->postEncodeBuf, static_cast<size_t>(len));
    return out.append(cl->postEncodeBuf, static_cast<size_t>(len));
}

// A client pixel size the coder handles; the others are logged, and their
// rectangles (already counted in the update) go out as Raw.
bool codablePixels(rfbClientPtr cl) {
    const int bpp = cl->format.bitsPerPixel;
    if (bpp == 8 || bpp == 16 || bpp == 32) return true;
    rfbLog("getBgColour: bpp %d?\n", bpp);
    return false;
}

// Scratch for w x h pixels (when they are translated) and the maps of
// pieces up to mapW x mapH, in preEncodeBuf; the output list in
// postEncodeBuf.  Returns the maps' start, or null after logging.
uint64_t* scratch(rfbClientPtr cl, size_t pixelBytes, int mapW, int mapH, size_t listBytes, const char* where) {
    const size_t pixelPart = (pixelBytes + 7) & ~size_t{7};
    const size_t mapBytes = (3 * static_cast<size_t>(mapH) + 1) * ((mapW + 63) / 64 + 1) * 8;
    if (!rastra::growBuffer(&cl->preEncodeBuf, &cl->preEncodeBufSize, pixelPart + mapBytes) ||
        !rastra::growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, listBytes)) {
        rfbErr("%s: out of memory, sending Raw\n", where);
        return nullptr;
    }
    return reinterpret_cast<uint64_t*>(cl->preEncodeBuf + pixelPart);
}

}  // namespace

namespace rastra {

bool encodeRRE(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return true;
    if (!rectInsideView(cl, x, y, w, h, "rfbSendRectEncodingRRE")) return false;
    if (!codablePixels(cl)) return encodeRaw(cl, out, x, y, w, h);
    rfbScreen* view = cl->viewScreen;
    const int P = cl->format.bitsPerPixel / 8;
    const int srcBytesPerPixel = view->bitsPerPixel / 8;
    const size_t rawBytes = static_cast<size_t>(w) * h * P;
    char* src = view->frameBuffer + static_cast<ptrdiff_t>(y) * view->bytesPerRow + x * srcBytesPerPixel;
    // In the framebuffer's own format translation is a plain copy, so the
    // pixels are read in place, up to the framebuffer's end.
    const bool inPlace = cl->translatePixels == rfbTranslateNone && srcBytesPerPixel == P &&
                         view->bytesPerRow % P == 0 && reinterpret_cast<uintptr_t>(view->frameBuffer) % P == 0;
    uint64_t* maps = scratch(cl, inPlace ? 0 : rawBytes + kReadSlack, w, h, rawBytes, "rfbSendRectEncodingRRE");
    if (!maps) return encodeRaw(cl, out, x, y, w, h);  // Raw needs no scratch memory
    if (inPlace) {
        const char* end = view->frameBuffer + static_cast<ptrdiff_t>(view->height - 1) * view->bytesPerRow +
                          static_cast<ptrdiff_t>(view->width) * P;
        return sendCoded(cl, out, x, y, w, h, false, src, static_cast<size_t>(view->bytesPerRow / P), end, maps);
    }
    cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, src, cl->preEncodeBuf,
                        view->bytesPerRow, w, h);
    return sendCoded(cl, out, x, y, w, h, false, cl->preEncodeBuf, static_cast<size_t>(w),
                     cl->preEncodeBuf + rawBytes + kReadSlack, maps);
}

// Bands of correTileH rows top to bottom, each cut into pieces of
// correTileW columns left to right: composition counts the rectangles of
// an update with the same rule.  In the framebuffer's own format the
// pieces are read where they are; otherwise each band is translated in one
// go and its pieces are coded from there while it is still in the cache.
bool encodeCoRRE(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return true;
    if (!rectInsideView(cl, x, y, w, h, "rfbSendRectEncodingCoRRE")) return false;
    const int tileW = cl->correTileW > 0 ? cl->correTileW : 48;
    const int tileH = cl->correTileH > 0 ? cl->correTileH : 48;
    rfbScreen* view = cl->viewScreen;
    const int P = cl->format.bitsPerPixel / 8;
    // pieces wider or higher than one-byte coordinates allow go out as Raw
    const bool codable = codablePixels(cl);
    const bool pieceFits = tileW <= kCoRREMaxSide && tileH <= kCoRREMaxSide;
    const int srcBytesPerPixel = view->bitsPerPixel / 8;
    const bool inPlace = cl->translatePixels == rfbTranslateNone && srcBytesPerPixel == P &&
                         view->bytesPerRow % P == 0 && reinterpret_cast<uintptr_t>(view->frameBuffer) % P == 0;
    const char* fbEnd = view->frameBuffer + static_cast<ptrdiff_t>(view->height - 1) * view->bytesPerRow +
                        static_cast<ptrdiff_t>(view->width) * srcBytesPerPixel;
    for (int by = y; by < y + h; by += tileH) {
        const int bh = y + h - by < tileH ? y + h - by : tileH;
        const size_t bandBytes = static_cast<size_t>(w) * bh * P;
        char* src = view->frameBuffer + static_cast<ptrdiff_t>(by) * view->bytesPerRow + x * srcBytesPerPixel;
        uint64_t* maps = nullptr;
        if (codable && (pieceFits || bh <= kCoRREMaxSide)) {
            const int mapW = tileW < w ? tileW : w;
            maps = scratch(cl, inPlace ? 0 : bandBytes + kReadSlack, mapW > kCoRREMaxSide ? kCoRREMaxSide : mapW, bh,
                           static_cast<size_t>(mapW) * bh * P, "rfbSendRectEncodingCoRRE");
            if (maps && !inPlace)
                cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, src, cl->preEncodeBuf,
                                    view->bytesPerRow, w, bh);
        }
        const char* band = inPlace ? src : cl->preEncodeBuf;
        const size_t bandStride = inPlace ? static_cast<size_t>(view->bytesPerRow / P) : static_cast<size_t>(w);
        const char* bandEnd = inPlace ? fbEnd : cl->preEncodeBuf + bandBytes + kReadSlack;
        for (int bx = x; bx < x + w; bx += tileW) {
            const int bw = x + w - bx < tileW ? x + w - bx : tileW;
            bool ok;
            // the rows of a piece are short and far apart: each is fetched
            // with the same row two pieces on (one, near the band's end)
            const ptrdiff_t next = bx + 2 * tileW < x + w ? 2 * tileW : bx + tileW < x + w ? tileW : 0;
            if (!maps || bw > kCoRREMaxSide || bh > kCoRREMaxSide)
                ok = encodeRaw(cl, out, bx, by, bw, bh);
            else
                ok = sendCoded(cl, out, bx, by, bw, bh, true, band + static_cast<size_t>(bx - x) * P, bandStride,
                               bandEnd, maps, next);
            if (!ok) return false;
        }
    }
    return true;
}

}  // namespace rastra
