// Hextile rectangles: 16x16 tiles, each sent as raw pixels or as a
// background plus solid subrectangles, with the background and foreground
// carried over from tile to tile within one rectangle.
//
// Speed: a band of 16 rows is translated in one call into the session's
// scratch buffer (or read in place when the viewer's format is the
// framebuffer's); each tile row becomes 16-bit masks of compared pixels
// (SSE2, or AVX2 or AVX-512 where the processor has it), so the colour
// test, the subrectangle search and the decision to send a tile raw run on
// masks rather than on pixels.  Runs that need no search go out in bulk,
// and the searches of one row do not wait for each other (with AVX-512
// most of them run side by side in vector lanes).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <rastra/rfb.h>

#include "common/cpu.h"
#include "protocol/rfbswap.h"
#include "server/encodings/encoder_state.h"
#include "server/encodings/encoders.h"
#include "server/encodings/pixelmask.h"

namespace {

constexpr int kTileSize = 16;
// Mask reads take 16 pixels at a time (17 for the right-neighbour test),
// past the end of a narrow tile's row: the buffers they read keep this
// much slack after their pixels.
constexpr size_t kReadSlack = (kTileSize + 1) * 4;

enum : uint8_t {
    kRaw = 1,
    kBackgroundSpecified = 2,
    kForegroundSpecified = 4,
    kAnySubrects = 8,
    kSubrectsColoured = 16,
};

inline uint8_t packNibbles(int hi, int lo) { return static_cast<uint8_t>((hi << 4) | lo); }

template <typename T>
inline void putPixel(char* p, T v) {
    memcpy(p, &v, sizeof(T));
}

// One tile row; full rows are a fixed-size copy the compiler keeps in
// vector registers.
template <typename T>
inline void copyRow(void* dst, const T* src, int n) {
    if (n == kTileSize)
        memcpy(dst, src, kTileSize * sizeof(T));
    else
        memcpy(dst, src, static_cast<size_t>(n) * sizeof(T));
}

// AVX-512 row coder for 32-bit pixels, chosen at run time; RASTRA_NO_AVX512
// leaves it out to test the other paths on any machine.
#if RASTRA_PIXELMASK_AVX2 && !defined(RASTRA_NO_AVX512)
#define RASTRA_HEXTILE_AVX512 1
#endif

using rastra::pixelmask::BaseOps;
#if RASTRA_PIXELMASK_AVX2
using rastra::pixelmask::Avx2Ops;
#endif

// Two-colour tile: the subrectangles of the foreground, found on one bit
// mask per row (bit x set where the pixel is not the background).  Returns
// the bytes written at out (count byte first), or -1 when the list would
// exceed the tile's raw size.  (Kept out of line, as is the coloured
// search: their own registers matter more than the call.)
__attribute__((noinline)) int monoSubrects(uint32_t* m, int h, int rawBytes, char* out) {
    int len = 1;
    int n = 0;
    for (int y = 0; y < h; y++) {
        while (m[y]) {
            const int x = __builtin_ctz(m[y]);
            const int hx = x + __builtin_ctz(~(m[y] >> x)) - 1;
            int vx = hx, hy = y, vy = y;
            bool growing = true;
            for (int j = y + 1; j < h; j++) {
                const uint32_t v = m[j] >> x;
                if (!(v & 1)) break;
                const int i = x + __builtin_ctz(~v) - 1;
                if (growing) {
                    if (i >= hx)
                        hy = j;
                    else
                        growing = false;
                }
                if (i < vx) vx = i;
                vy = j;
            }
            int rw, rh;
            if ((hx - x + 1) * (hy - y + 1) > (vx - x + 1) * (vy - y + 1)) {
                rw = hx - x + 1;
                rh = hy - y + 1;
            } else {
                rw = vx - x + 1;
                rh = vy - y + 1;
            }
            if (len + 2 > rawBytes) return -1;
            out[len] = static_cast<char>(packNibbles(x, y));
            out[len + 1] = static_cast<char>(packNibbles(rw - 1, rh - 1));
            len += 2;
            n++;
            const uint32_t clear = ~(((uint32_t{1} << rw) - 1) << x);
            for (int j = y; j < y + rh; j++) m[j] &= clear;
        }
    }
    out[0] = static_cast<char>(n);
    return len;
}

// Tile of three or more colours.  The pixels are read once, into masks
// per row: alive (not background and not yet in a subrectangle), right
// (bit x: pixel x equals pixel x + 1) and down (bit x: the pixel equals
// the one below it), plus down transposed into one mask per column.  A
// pixel equals the search's colour c exactly when it is alive and linked
// to the subrectangle's first pixel by equal neighbours, which is what
// painting sent subrectangles with the background would give; so the
// search runs on bits.  The rows after the tile's last stay zero, so that
// the search may read a few rows past it without tests.
constexpr int kPadRows = 4;
struct ColouredMasks {
    uint32_t alive[kTileSize + kPadRows], right[kTileSize + kPadRows], down[kTileSize];
    uint16_t downCols[kTileSize];
    int corners;  // the lower bound on the subrectangle count below
};

// Fills the masks row by row, counting on the way the pixels whose left
// and upper neighbours (where they exist) differ from them.  The search
// partitions the non-background pixels into solid rectangles, each with
// one top-left corner, and only such a pixel can be one: so their number
// bounds the subrectangle count from below, and a tile where it exceeds
// maxSubrects is sent raw at once (photographic tiles end here after a few
// rows).  The first `known` rows of alive are already filled in.
inline void finishMasks(int h, ColouredMasks& m);
template <typename T, typename Ops>
bool prepareColoured(const T* px, int stride, int w, int h, T bg, int known, int maxSubrects, ColouredMasks& m) {
    const uint32_t rowBits = (uint32_t{1} << w) - 1;
    int corners = 0;
    for (int y = 0; y < h; y++) {
        const T* row = px + y * stride;
        if (y >= known) m.alive[y] = ~Ops::eq(row, bg) & rowBits;
        m.right[y] = Ops::pairs(row, row + 1) & (rowBits >> 1);
        uint32_t c = m.alive[y] & ~(m.right[y] << 1);
        if (y > 0) {
            m.down[y - 1] = Ops::pairs(row - stride, row) & rowBits;
            c &= ~m.down[y - 1];
        }
        corners += Ops::pop(c);
        if (corners > maxSubrects) return false;
    }
    m.corners = corners;
    finishMasks(h, m);
    return true;
}

// The rows past the tile's last, and the column masks of down.
inline void finishMasks(int h, ColouredMasks& m) {
    for (int y = h; y < kTileSize + kPadRows; y++) m.alive[y] = m.right[y] = 0;
    for (int y = h - 1; y < kTileSize; y++) m.down[y] = 0;
    // column masks of down: a walk down a column is then one bit scan
#if RASTRA_PIXELMASK_SSE2
    // bit x of every row's mask, for all 16 rows, by byte-wise movemasks
    const __m128i* d = reinterpret_cast<const __m128i*>(m.down);
    const __m128i r0 = _mm_loadu_si128(d), r4 = _mm_loadu_si128(d + 1);
    const __m128i r8 = _mm_loadu_si128(d + 2), r12 = _mm_loadu_si128(d + 3);
    const __m128i lo = _mm_set1_epi32(0xFF);
    // byte j: bits 0-7 of row j, and bits 8-15
    __m128i low = _mm_packus_epi16(_mm_packs_epi32(_mm_and_si128(r0, lo), _mm_and_si128(r4, lo)),
                                   _mm_packs_epi32(_mm_and_si128(r8, lo), _mm_and_si128(r12, lo)));
    __m128i high = _mm_packus_epi16(_mm_packs_epi32(_mm_srli_epi32(r0, 8), _mm_srli_epi32(r4, 8)),
                                    _mm_packs_epi32(_mm_srli_epi32(r8, 8), _mm_srli_epi32(r12, 8)));
    for (int bit = 7; bit >= 0; bit--) {
        m.downCols[bit] = static_cast<uint16_t>(_mm_movemask_epi8(low));
        m.downCols[bit + 8] = static_cast<uint16_t>(_mm_movemask_epi8(high));
        low = _mm_add_epi8(low, low);
        high = _mm_add_epi8(high, high);
    }
#else
    for (int x = 0; x < kTileSize; x++) {
        uint32_t col = 0;
        for (int y = 0; y < kTileSize; y++) col |= (m.down[y] >> x & 1) << y;
        m.downCols[x] = static_cast<uint16_t>(col);
    }
#endif
}

// Bits set in a tile row's mask (the baseline target has no popcount
// instruction).
inline int pop16(uint32_t v) {
    v = v - ((v >> 1) & 0x5555u);
    v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
    v = (v + (v >> 4)) & 0x0F0Fu;
    return static_cast<int>((v + (v >> 8)) & 0x1Fu);
}

// One subrectangle entry: pixel, position, size.
template <typename T>
inline void putEntry(char* o, T pixel, int x, int y, int w1, int h1) {
    constexpr int P = sizeof(T);
    const uint32_t place = packNibbles(x, y) | static_cast<uint32_t>(packNibbles(w1, h1)) << 8;
    if constexpr (P == 4) {
        // one store; the two bytes past the entry lie inside the tile's
        // headroom and are overwritten by the next entry or never sent
        const uint64_t v = pixel | static_cast<uint64_t>(place) << 32;
        memcpy(o, &v, 8);
    } else {
        putPixel(o, pixel);
        const uint16_t v = static_cast<uint16_t>(place);
        memcpy(o + P, &v, 2);
    }
}

// The subrectangle of the search at (x, y), a pixel alive when reached
// whose colour continues right or down: its width and height, and its
// columns, which the caller marks no longer alive in the rows it covers.
// cut is set when it ends before the run of its colour in row y does; the
// rest of that run is searched next.
struct Piece {
    int w, h;
    bool cut;
    uint32_t cols;  // its columns, for the caller to clear in the rows it covers
};
// Rows y .. y + 3 of alive are read from a window, the caller's copies
// kept in registers; the rows after them from the masks.  Deeper searches
// are rare.  A search looks only at the columns from its first pixel on,
// which no earlier search of the same row has touched: so the caller
// clears the window's rows once a row is done, and the searches of a row
// do not wait for each other.
struct Window {
    uint32_t a0, a1, a2, a3;
    explicit Window(const uint32_t* alive) : a0(alive[0]), a1(alive[1]), a2(alive[2]), a3(alive[3]) {}
    void clear(uint32_t c1, uint32_t c2, uint32_t c3) {
        a1 &= ~c1;
        a2 &= ~c2;
        a3 &= ~c3;
    }
    void down(uint32_t next) {
        a0 = a1;
        a1 = a2;
        a2 = a3;
        a3 = next;
    }
};

// All ones when k < n, else zero; arithmetic, which the compiler leaves
// without a branch.
inline uint32_t below(int k, int n) { return static_cast<uint32_t>((k - n) >> 31); }

inline Piece searchAt(const ColouredMasks& m, const Window& w, int x, int y) {
    const uint32_t* alive = m.alive;
    const uint32_t* right = m.right + y;
    const int hxo = __builtin_ctz(~((right[0] & (w.a0 >> 1)) >> x));  // horizontal: columns x .. x + hxo
    const int depth = __builtin_ctz(~(uint32_t{m.downCols[x]} >> y));  // rows below of colour c
    const uint32_t need = (uint32_t{1} << hxo) - 1;                      // a row keeps the width hxo + 1
    // The vertical candidate's width: the common part of the runs of all
    // its rows.  The horizontal one's height: the rows that keep its width,
    // up to the first that does not.  The window's rows without branches
    // (a row past the walk counts as all ones), the rest in a loop.
    const uint32_t r0 = (right[0] & (w.a0 >> 1)) >> x;
    const uint32_t r1 = ((right[1] & (w.a1 >> 1)) >> x) | ~below(0, depth);
    const uint32_t r2 = ((right[2] & (w.a2 >> 1)) >> x) | ~below(1, depth);
    const uint32_t r3 = ((right[3] & (w.a3 >> 1)) >> x) | ~below(2, depth);
    uint32_t all = r0 & r1 & r2 & r3;
    const uint32_t keeps = 1u | static_cast<uint32_t>((r1 & need) == need) << 1 |
                           static_cast<uint32_t>((r2 & need) == need) << 2 |
                           static_cast<uint32_t>((r3 & need) == need) << 3;
    int hyo = __builtin_ctz(~keeps) - 1;
    if (depth > 3) {
        bool growing = hyo == 3;
        for (int k = 4; k <= depth; k++) {
            const uint32_t r = (right[k] & (alive[y + k] >> 1)) >> x;
            all &= r;
            growing = growing && (r & need) == need;
            hyo += growing;
        }
    }
    hyo = hyo < depth ? hyo : depth;
    const int vxo = __builtin_ctz(~all);
    // masks rather than selects, which the compiler makes branches of
    // here: which candidate wins is anyone's guess
    const int horizontal = -static_cast<int>((hxo + 1) * (hyo + 1) > (vxo + 1) * (depth + 1));
    const int rw = ((hxo & horizontal) | (vxo & ~horizontal)) + 1;
    const int rh = ((hyo & horizontal) | (depth & ~horizontal)) + 1;
    return {rw, rh, rw <= hxo, ((uint32_t{1} << rw) - 1) << x};
}

// The runs of one row, from its alive pixels: links has bit x where pixels
// x and x + 1 are alive and equal; a run starts at an alive pixel not
// linked to its left neighbour.  A run whose first pixel has no equal
// pixel below is one subrectangle, the run itself ("flat"); the others are
// cut into subrectangles by the search, piece after piece ("seeds").
struct RowRuns {
    uint32_t links, starts, seeds;
    RowRuns(const ColouredMasks& m, int y, uint32_t a)
        : links(m.right[y] & (a >> 1) & a), starts(a & ~(links << 1)), seeds(starts & m.down[y]) {}
};

// The coloured subrectangles; same result convention as monoSubrects.
template <typename T>
__attribute__((noinline)) int colouredSubrects(const T* px, int stride, int h, ColouredMasks& m, int rawBytes, char* out) {
    constexpr int P = sizeof(T);
    constexpr int kEntry = P + 2;
    uint32_t* alive = m.alive;
    // entries that fit in the tile's raw size after the count byte
    const int maxN = (rawBytes - 1) / kEntry;
    char* o = out + 1;
    int n = 0;
    Window w(alive);
    for (int y = 0; y < h; y++, w.down(alive[y + 3])) {
        const uint32_t a = w.a0;
        if (!a) continue;
        const T* row = px + y * stride;
        RowRuns r(m, y, a);
        uint32_t c1 = 0, c2 = 0, c3 = 0;  // cleared in the window's rows
        uint32_t rem = a;
        while (rem) {
            const uint32_t pend = r.seeds & rem;
            const uint32_t first = pend & (0u - pend);
            // flat runs before the next search (all of rem when none is left)
            uint32_t flat = r.starts & rem & (first - 1);
            if (flat) {
                n += pop16(flat);
                if (n > maxN) return -1;
                do {
                    const int x = __builtin_ctz(flat);
                    putEntry(o, row[x], x, y, __builtin_ctz(~(r.links >> x)), 0);
                    o += kEntry;
                    flat &= flat - 1;
                } while (flat);
            }
            if (!pend) break;
            if (++n > maxN) return -1;
            const int x = __builtin_ctz(pend);
            const Piece s = searchAt(m, w, x, y);
            c1 |= s.cols & below(1, s.h);
            c2 |= s.cols & below(2, s.h);
            c3 |= s.cols & below(3, s.h);
            for (int j = y + 4; j < y + s.h; j++) alive[j] &= ~s.cols;
            putEntry(o, row[x], x, y, s.w - 1, s.h - 1);
            o += kEntry;
            r.seeds |= static_cast<uint32_t>(s.cut) << (x + s.w);
            rem = a & ~((uint32_t{2} << (x + s.w - 1)) - 1);
        }
        w.clear(c1, c2, c3);
    }
    out[0] = static_cast<char>(n);
    return static_cast<int>(o - out);
}

#if RASTRA_HEXTILE_AVX512
#define RASTRA_HEXTILE_WIDE \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx512vpopcntdq,avx512bitalg,gfni,avx2," \
                          "popcnt,bmi,bmi2")))
// The AND of the sixteen 16-bit lanes.
RASTRA_HEXTILE_WIDE inline uint32_t andRows(__m256i v) {
    v = _mm256_and_si256(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_and_si256(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm256_and_si256(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm256_and_si256(v, _mm256_srli_epi32(v, 16));
    return static_cast<uint32_t>(_mm256_cvtsi256_si32(v)) & 0xFFFF;
}
// The searches of one row of a tile, on the masks as they were at the
// row's start; each records its piece in the row's collected state.  The
// rows' masks are 16 bits wide: 16-bit lanes keep the vectors at half width.
// Most searches run together in shallow(); the rest one by one below.
struct RowSearch {
    const ColouredMasks& m;
    int y;
    uint32_t links0;  // bit x: pixel x of the row continues right into an alive pixel
    __m256i links;    // the same for rows y .. y + 15, one per 16-bit lane (for the searches one by one)
    __m256i clear;    // columns their pieces take, per row below
    __m128i sizes;    // the size bytes of the pieces found, in their columns' bytes
    uint32_t pieces;  // their columns
    uint32_t rest;    // where pieces cut short of their run leave the rest of it
    uint32_t c1, c2, c3;  // columns shallow() pieces take in rows y + 1 .. y + 3
    RASTRA_HEXTILE_WIDE __attribute__((always_inline)) inline void operator()(int x) {
        const int hxo = __builtin_ctz(~(links0 >> x));                     // horizontal: columns x .. x + hxo
        const int depth = __builtin_ctz(~(uint32_t{m.downCols[x]} >> y));  // rows below of colour c
        const auto walk = static_cast<__mmask16>((2u << depth) - 1);      // rows y .. y + depth
        const __m256i t = _mm256_srlv_epi16(links, _mm256_set1_epi16(static_cast<short>(x)));
        // vertical: the columns every row of the walk continues into
        const int vxo = __builtin_ctz(~andRows(_mm256_mask_mov_epi16(_mm256_set1_epi16(-1), walk, t)));
        // horizontal: the rows that keep its width, up to the first that does not
        const __m256i need = _mm256_set1_epi16(static_cast<short>((1u << hxo) - 1));
        const uint32_t keeps = _mm256_cmpeq_epi16_mask(_mm256_and_si256(t, need), need);
        int hyo = __builtin_ctz(~keeps) - 1;
        hyo = hyo < depth ? hyo : depth;
        const int horizontal = -static_cast<int>((hxo + 1) * (hyo + 1) > (vxo + 1) * (depth + 1));
        const int rw = ((hxo & horizontal) | (vxo & ~horizontal)) + 1;
        const int rh = ((hyo & horizontal) | (depth & ~horizontal)) + 1;
        const uint32_t cols = ((uint32_t{1} << rw) - 1) << x;
        clear = _mm256_or_si256(clear, _mm256_maskz_set1_epi16(static_cast<__mmask16>((1u << rh) - 2),
                                                               static_cast<short>(cols)));
        sizes = _mm_mask_set1_epi8(sizes, static_cast<__mmask16>(1u << x),
                                   static_cast<char>(packNibbles(rw - 1, rh - 1)));
        pieces |= 1u << x;
        rest |= static_cast<uint32_t>(rw <= hxo) << (x + rw);
    }
    // The searches at all the given columns at once, one per 16-bit lane
    // (lane x: the search at column x), for walks of up to 3 rows, which
    // most are; returns the columns whose walk goes deeper, left to the
    // search above.  dcols holds the tile's column masks of "equal below",
    // ends the bits just past the row's runs, rows the links of rows
    // y .. y + 3, 16 bits each.
    RASTRA_HEXTILE_WIDE __attribute__((always_inline)) inline uint32_t shallow(uint32_t seeds, __m256i dcols,
                                                                             uint32_t ends, uint64_t rows) {
        const __m256i column = _mm256_set_epi16(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m256i one = _mm256_set1_epi16(1), ones = _mm256_set1_epi16(-1);
        const auto l0 = static_cast<uint32_t>(rows & 0xFFFF), l1 = static_cast<uint32_t>(rows >> 16 & 0xFFFF);
        const auto l2 = static_cast<uint32_t>(rows >> 32 & 0xFFFF), l3 = static_cast<uint32_t>(rows >> 48);
        // row y + k of links seen from each lane's column
        const __m256i t0 = _mm256_srlv_epi16(_mm256_set1_epi16(static_cast<short>(l0)), column);
        const __m256i t1 = _mm256_srlv_epi16(_mm256_set1_epi16(static_cast<short>(l1)), column);
        const __m256i t2 = _mm256_srlv_epi16(_mm256_set1_epi16(static_cast<short>(l2)), column);
        const __m256i t3 = _mm256_srlv_epi16(_mm256_set1_epi16(static_cast<short>(l3)), column);
        // bit k - 1 of walk: row y + k continues the column's colour
        const __m256i dc = _mm256_srl_epi16(dcols, _mm_cvtsi32_si128(y));
        const __m256i walk = _mm256_andnot_si256(_mm256_add_epi16(dc, one), dc);
        const uint32_t in1 = _mm256_test_epi16_mask(walk, one);
        const uint32_t in2 = _mm256_test_epi16_mask(walk, _mm256_set1_epi16(2));
        const uint32_t in3 = _mm256_test_epi16_mask(walk, _mm256_set1_epi16(4));
        const uint32_t deep = _mm256_test_epi16_mask(walk, _mm256_set1_epi16(8));
        // horizontal: width mask need, rows that keep it; vertical: the
        // columns every row of the walk continues into
        const __m256i need = _mm256_andnot_si256(_mm256_add_epi16(t0, one), t0);
        const __m256i all = _mm256_and_si256(
            _mm256_and_si256(t0, _mm256_mask_mov_epi16(ones, static_cast<__mmask16>(in1), t1)),
            _mm256_and_si256(_mm256_mask_mov_epi16(ones, static_cast<__mmask16>(in2), t2),
                             _mm256_mask_mov_epi16(ones, static_cast<__mmask16>(in3), t3)));
        const __m256i vmask = _mm256_andnot_si256(_mm256_add_epi16(all, one), all);
        const uint32_t k1 =
            _mm256_mask_cmpeq_epi16_mask(static_cast<__mmask16>(in1), _mm256_and_si256(t1, need), need);
        const uint32_t k2 =
            _mm256_mask_cmpeq_epi16_mask(static_cast<__mmask16>(in2), _mm256_and_si256(t2, need), need) & k1;
        const uint32_t k3 =
            _mm256_mask_cmpeq_epi16_mask(static_cast<__mmask16>(in3), _mm256_and_si256(t3, need), need) & k2;
        __m256i hh = _mm256_mask_sub_epi16(one, static_cast<__mmask16>(k1), one, ones);
        hh = _mm256_mask_sub_epi16(hh, static_cast<__mmask16>(k2), hh, ones);
        hh = _mm256_mask_sub_epi16(hh, static_cast<__mmask16>(k3), hh, ones);
        const __m256i dd = _mm256_add_epi16(_mm256_popcnt_epi16(walk), one);
        const __m256i hw = _mm256_add_epi16(_mm256_popcnt_epi16(need), one);
        const __m256i vw = _mm256_add_epi16(_mm256_popcnt_epi16(vmask), one);
        const uint32_t horizontal =
            _mm256_cmpgt_epu16_mask(_mm256_mullo_epi16(hw, hh), _mm256_mullo_epi16(vw, dd));
        const __mmask16 h16 = static_cast<__mmask16>(horizontal);
        const __m256i size = _mm256_sub_epi16(
            _mm256_add_epi16(_mm256_slli_epi16(_mm256_mask_mov_epi16(vw, h16, hw), 4),
                             _mm256_mask_mov_epi16(dd, h16, hh)),
            _mm256_set1_epi16(17));
        const uint32_t mine = seeds & ~deep;
        sizes = _mm_mask_mov_epi8(sizes, static_cast<__mmask16>(mine), _mm256_maskz_cvtepi16_epi8(0xFFFF, size));
        pieces |= mine;
        // The pieces' columns, as spans from each piece's first column to
        // the end of its run of ones in the mask of its kind: links of row y
        // for the horizontal ones, the AND of the walk's rows for the
        // vertical ones of each depth.  Adding a piece's first bit to such a
        // mask carries to the end of that run.
        const uint32_t a1 = l0 & l1, a2 = a1 & l2, a3 = a2 & l3;
        const auto end = [](uint32_t mask, uint32_t first) { return ((mask + first) & ~mask) << 1; };
        const uint32_t hor = mine & horizontal, ver = mine & ~horizontal;
        const uint32_t v1 = ver & in1 & ~in2, v2 = ver & in2 & ~in3, v3 = ver & in3;
        const uint32_t e1 = end(a1, v1), e2 = end(a2, v2), e3 = end(a3, v3);
        const uint32_t s1 = end(l0, hor & k1) - (hor & k1), s2 = end(l0, hor & k2) - (hor & k2);
        const uint32_t s3 = end(l0, hor & k3) - (hor & k3);
        const uint32_t below3 = s3 | (e3 - v3), below2 = s2 | (e2 - v2) | below3;
        c3 |= below3;
        c2 |= below2;
        c1 |= s1 | (e1 - v1) | below2;
        // a vertical piece narrower than its run leaves the rest of it
        rest |= (e1 | e2 | e3) & ~ends;
        return seeds & deep;
    }
};

// The pixels of rows y .. y + 15 (alive and right one row per 16-bit lane)
// that start a subrectangle of their own whatever the search does.
RASTRA_HEXTILE_WIDE inline int cornersLeft(const ColouredMasks& m, int y, __m256i alive, __m256i right) {
    const __m256i above = _mm256_set_epi16(14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0);
    const __m256i down = _mm512_maskz_cvtepi32_epi16(
        0xFFFF, _mm512_maskz_loadu_epi32(static_cast<__mmask16>(0xFFFFu >> y), m.down + y));
    const __m256i left =
        _mm256_slli_epi16(_mm256_and_si256(_mm256_and_si256(right, _mm256_srli_epi16(alive, 1)), alive), 1);
    const __m256i up = _mm256_maskz_permutexvar_epi16(0xFFFE, above, _mm256_and_si256(down, alive));
    const __m256i count = _mm256_sad_epu8(_mm256_popcnt_epi16(_mm256_andnot_si256(_mm256_or_si256(left, up), alive)),
                                          _mm256_setzero_si256());
    const __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
    return _mm_cvtsi128_si32(sum) + _mm_extract_epi32(sum, 2);
}

// 32-bit pixels with AVX-512: a row's entries are built in 16-bit lanes,
// one per column (position and size bytes), compressed with the row's
// pixels to the entries' columns and interleaved into the list with byte
// masks; no loop over a row's flat runs and no branch on them.  The
// searches only leave their size bytes in their columns' lanes.  The
// searches of a row look at the masks as they were at its start (a search
// never looks at the columns an earlier search of its row covered), and
// the walks of up to 3 rows, most of them, run all at once in vector
// lanes; their clears are applied at the row's end to the next three rows,
// kept in registers.  Deeper walks take the search one by one, on vectors
// of the rows below built for them.
RASTRA_HEXTILE_WIDE __attribute__((noinline)) int colouredSubrects32Avx512(const uint32_t* px, int stride, int h,
                                                                     ColouredMasks& m, int rawBytes, char* out) {
    constexpr int kEntry = 6;
    const int maxN = (rawBytes - 1) / kEntry;
    const __m256i column = _mm256_set_epi16(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i one = _mm256_set1_epi16(1);
    // Entries are packed from the row's pixels, compressed to the entries'
    // columns, and their 2-byte places, compressed likewise: byte k of
    // the list takes byte k % 6 of entry k / 6 from one or the other
    // (byte 64 on: the places).
    alignas(64) static constexpr std::array<uint8_t, 128> kInterleave = [] {
        std::array<uint8_t, 128> t{};
        for (int k = 0; k < 96; k++)
            t[k] = static_cast<uint8_t>(k % 6 < 4 ? k / 6 * 4 + k % 6 : 64 + k / 6 * 2 + k % 6 - 4);
        return t;
    }();
    const __m512i first = _mm512_load_si512(kInterleave.data()), second = _mm512_load_si512(kInterleave.data() + 64);
    const __m256i xy0 = _mm256_slli_epi16(column, 4);
    const __m256i dcols = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.downCols));
    char* o = out + 1;
    int n = 0;
    const bool close = maxN - m.corners < 32;
    // Rows y .. y + 3 of alive, with every clear so far, in registers; the
    // clears of deep pieces in the rows after those wait in pend.
    alignas(64) uint32_t pend[2 * kTileSize] = {};
    uint32_t w0 = m.alive[0], w1 = m.alive[1], w2 = m.alive[2], w3 = m.alive[3];
    // rows y .. y + 15 of alive and right, one per 16-bit lane (the rows
    // past the tile are zero), for deep walks and the bound
    const auto rowsBelow = [&](int y, __m256i& alive, __m256i& right) RASTRA_HEXTILE_WIDE {
        const auto inside = static_cast<__mmask16>(0xFFFFu >> y);
        const __m256i later = _mm512_maskz_cvtepi32_epi16(
            0xFFFF, _mm512_maskz_andnot_epi32(inside, _mm512_maskz_loadu_epi32(inside, pend + y),
                                              _mm512_maskz_loadu_epi32(inside, m.alive + y)));
        const uint64_t window = w0 | uint64_t{w1} << 16 | uint64_t{w2} << 32 | uint64_t{w3} << 48;
        alive = _mm256_mask_mov_epi16(later, 0xF, _mm256_set_epi64x(0, 0, 0, static_cast<long long>(window)));
        right = _mm512_maskz_cvtepi32_epi16(0xFFFF, _mm512_maskz_loadu_epi32(inside, m.right + y));
    };
    for (int y = 0; y < h; y++) {
        if (y > 0) {
            w0 = w1;
            w1 = w2;
            w2 = w3;
            w3 = m.alive[y + 3] & ~pend[y + 3];
        }
        // A tile whose pixel count of corners came close to the limit may
        // yet go raw: every fourth row, the same bound on what is left
        // (alive pixels whose left and upper neighbours are not alive
        // pixels of their colour each start a subrectangle of their own)
        // ends the search as soon as the list can no longer fit.
        if (close && (y & 3) == 0 && y > 0) {
            __m256i alive, right;
            rowsBelow(y, alive, right);
            if (n + cornersLeft(m, y, alive, right) > maxN) return -1;
        }
        // rows empty from the start are skipped on the tile's masks, which
        // are known long before those the searches above leave
        if (!m.alive[y]) continue;
        const uint32_t a = w0;
        const uint32_t* row = px + y * stride;
        RowRuns r(m, y, a);
        const uint32_t l0 = m.right[y] & (a >> 1);
        RowSearch search{m, y, l0, _mm256_setzero_si256(), _mm256_setzero_si256(), _mm_setzero_si128(), 0, 0, 0, 0, 0};
        // The runs' first pieces first, independent of each other, then the
        // rests of runs cut short (seldom); the entries go out in column
        // order whatever the order of the searches.
        if (r.seeds) {
            const uint64_t rows = l0 | uint64_t{m.right[y + 1] & (w1 >> 1)} << 16 |
                                  uint64_t{m.right[y + 2] & (w2 >> 1)} << 32 |
                                  uint64_t{m.right[y + 3] & (w3 >> 1)} << 48;
            const uint32_t ends = (a & ~r.links) << 1;
            uint32_t deep = search.shallow(r.seeds, dcols, ends, rows);
            bool walked = false;
            for (;;) {
                if (__builtin_expect(deep != 0, 0)) {
                    if (!walked) {
                        __m256i alive, right;
                        rowsBelow(y, alive, right);
                        search.links = _mm256_and_si256(right, _mm256_srli_epi16(alive, 1));
                        walked = true;
                    }
                    for (; deep; deep &= deep - 1) search(__builtin_ctz(deep));
                }
                if (__builtin_expect(search.rest == 0, 1)) break;
                const uint32_t rests = search.rest;
                search.rest = 0;
                deep = search.shallow(rests, dcols, ends, rows);
            }
            if (walked) {
                // the deep pieces' clears: rows y + 1 .. y + 3 in the window,
                // the rest for later
                const uint64_t near = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(search.clear)));
                search.c1 |= static_cast<uint32_t>(near >> 16 & 0xFFFF);
                search.c2 |= static_cast<uint32_t>(near >> 32 & 0xFFFF);
                search.c3 |= static_cast<uint32_t>(near >> 48);
                _mm512_storeu_si512(pend + y, _mm512_or_si512(_mm512_loadu_si512(pend + y),
                                                              _mm512_maskz_cvtepu16_epi32(0xFFF0, search.clear)));
            }
            w1 &= ~search.c1;
            w2 &= ~search.c2;
            w3 &= ~search.c3;
        }
        // flat runs: size byte (run length - 1) << 4, the length being the
        // ones of links from the run's first pixel
        const __m256i t = _mm256_srlv_epi16(_mm256_set1_epi16(static_cast<short>(r.links)), column);
        const __m256i len1 = _mm256_popcnt_epi16(_mm256_andnot_si256(_mm256_add_epi16(t, one), t));
        const __m256i size = _mm256_mask_mov_epi16(_mm256_slli_epi16(len1, 4), static_cast<__mmask16>(search.pieces),
                                                   _mm256_cvtepu8_epi16(search.sizes));
        const __m256i place =
            _mm256_or_si256(_mm256_or_si256(xy0, _mm256_set1_epi16(static_cast<short>(y))), _mm256_slli_epi16(size, 8));
        const uint32_t entries = (r.starts & ~r.seeds) | search.pieces;
        const int count = __builtin_popcount(entries);
        n += count;
        if (n > maxN) return -1;
        const auto e16 = static_cast<__mmask16>(entries);
        const __m512i pixels = _mm512_maskz_compress_epi32(e16, _mm512_loadu_si512(row));
        // (the zero-masked forms here and above: the plain ones trip a false
        // warning of this compiler about their undefined pass-through operand)
        const __m512i places =
            _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(), _mm256_maskz_compress_epi16(e16, place), 0);
        const unsigned bytes = static_cast<unsigned>(kEntry * count);
        _mm512_mask_storeu_epi8(o, _bzhi_u64(~uint64_t{0}, bytes), _mm512_permutex2var_epi8(pixels, first, places));
        _mm512_mask_storeu_epi8(o + 64, _bzhi_u64(~uint64_t{0}, bytes > 64 ? bytes - 64 : 0),
                                _mm512_permutex2var_epi8(pixels, second, places));
        o += bytes;
    }
    out[0] = static_cast<char>(n);
    return static_cast<int>(o - out);
}
#endif

// Tiles coded with the processor's widest row coder that fits.
#if RASTRA_HEXTILE_AVX512
// AVX-512 compares straight into mask registers for 32-bit pixels.
struct WideOps : Avx2Ops {
    template <typename T>
    RASTRA_HEXTILE_WIDE static uint32_t eq(const T* p, T v) {
        if constexpr (sizeof(T) == 4)
            return _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(p), _mm512_set1_epi32(static_cast<int>(v)));
        else
            return Avx2Ops::eq(p, v);
    }
    template <typename T>
    RASTRA_HEXTILE_WIDE static uint32_t pairs(const T* a, const T* b) {
        if constexpr (sizeof(T) == 4)
            return _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
        else
            return Avx2Ops::pairs(a, b);
    }
};
#endif
#if RASTRA_HEXTILE_AVX512
// prepareColoured for 32-bit pixels with AVX-512: each row is read once,
// its right neighbours shifted in within the register, the row below
// compared with the register kept from the step before.  Down is gathered
// in a register, one row per lane, for the column masks, which come from
// it by two 8x8 bit transposes.
RASTRA_HEXTILE_WIDE bool prepareColoured32Wide(const uint32_t* px, int stride, int w, int h, uint32_t bg, int known,
                                               int maxSubrects, ColouredMasks& m) {
    const uint32_t rowBits = (uint32_t{1} << w) - 1;
    const __m512i b = _mm512_set1_epi32(static_cast<int>(bg));
    __m512i above = _mm512_setzero_si512(), down = above;
    int corners = 0;
    for (int y = 0; y < h; y++) {
        const __m512i cur = _mm512_loadu_si512(px + y * stride);
        if (y >= known) m.alive[y] = ~static_cast<uint32_t>(_mm512_cmpeq_epi32_mask(cur, b)) & rowBits;
        // (the last pixel's right neighbour is never asked for)
        const uint32_t r =
            _mm512_cmpeq_epi32_mask(cur, _mm512_maskz_alignr_epi32(0x7FFF, cur, cur, 1)) & (rowBits >> 1);
        m.right[y] = r;
        uint32_t c = m.alive[y] & ~(r << 1);
        if (y > 0) {
            const uint32_t d = _mm512_cmpeq_epi32_mask(above, cur) & rowBits;
            down = _mm512_mask_set1_epi32(down, static_cast<__mmask16>(1u << (y - 1)), static_cast<int>(d));
            c &= ~d;
        }
        corners += __builtin_popcount(c);
        if (corners > maxSubrects) return false;
        above = cur;
    }
    m.corners = corners;
    for (int y = h; y < kTileSize + kPadRows; y++) m.alive[y] = m.right[y] = 0;
    _mm512_storeu_si512(m.down, down);
    // qwords: rows 0-7 and 8-15 of columns 0-7, then the same of columns
    // 8-15, a byte per row; each transposed to a byte per column by the
    // affine step on single-bit bytes (which takes its matrix rows in
    // reverse byte order, hence the reversal), then the halves of each
    // column paired into its 16-bit mask
    const __m256i blocks = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm512_maskz_cvtepi32_epi8(0xFFFF, down)),
        _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, down, 8)), 1);
    const __m256i reversed =
        _mm256_shuffle_epi8(blocks, _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                    11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i cols = _mm256_gf2p8affine_epi64_epi8(_mm256_set1_epi64x(0x8040201008040201LL), reversed, 0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.downCols),
                        _mm256_unpacklo_epi8(cols, _mm256_srli_si256(cols, 8)));
    return true;
}
#endif
template <typename T, typename Ops>
inline bool prepare(const T* px, int stride, int w, int h, T bg, int known, int maxSubrects, ColouredMasks& m) {
#if RASTRA_HEXTILE_AVX512
    if constexpr (sizeof(T) == 4 && std::is_same_v<Ops, WideOps>)
        return prepareColoured32Wide(px, stride, w, h, bg, known, maxSubrects, m);
#endif
    return prepareColoured<T, Ops>(px, stride, w, h, bg, known, maxSubrects, m);
}
template <typename T, typename Ops>
inline int codeColoured(const T* px, int stride, int h, ColouredMasks& m, int rawBytes, char* out) {
#if RASTRA_HEXTILE_AVX512
    if constexpr (sizeof(T) == 4 && std::is_same_v<Ops, WideOps>)
        return colouredSubrects32Avx512(px, stride, h, m, rawBytes, out);
#endif
    return colouredSubrects(px, stride, h, m, rawBytes, out);
}

// Carry-over state of one rectangle.
template <typename T>
struct Colours {
    bool bgValid = false, fgValid = false;
    T bg = 0, fg = 0;
};

// Codes one tile at out; px is the tile's first pixel, rows stride pixels
// apart, readable 17 pixels from the start of each row.  Returns the bytes
// written.
template <typename T, typename Ops>
int codeTile(const T* px, int stride, int tw, int th, Colours<T>& st, char* out) {
    constexpr int P = sizeof(T);
    const int rawBytes = tw * th * P;
    const uint32_t rowBits = (uint32_t{1} << tw) - 1;

    // colour test on masks: m1 marks colour 1 (the first pixel), m2 colour 2
    // (the first other pixel); rows are compared only as far as the test
    // needs them
    const T c1 = px[0];
    uint32_t m1[kTileSize], m2[kTileSize];
    T c2 = 0;
    int rows = 0;  // rows with both masks known
    int firstOther = -1, third = -1;
    for (; rows < th; rows++) {
        const T* row = px + rows * stride;
        m1[rows] = Ops::eq(row, c1) & rowBits;
        if (firstOther < 0) {
            m2[rows] = 0;
            if (m1[rows] == rowBits) continue;
            firstOther = rows;
            c2 = row[__builtin_ctz(~m1[rows] & rowBits)];
        }
        m2[rows] = Ops::eq(row, c2) & rowBits;
        if ((m1[rows] | m2[rows]) != rowBits) {
            third = rows++;
            break;
        }
    }
    const bool solid = firstOther < 0;
    const bool mono = third < 0;
    int n1 = tw * th, n2 = 0;
    if (!solid) {
        // counts over the pixels before the first third colour
        const int lastRow = mono ? th - 1 : third;
        const uint32_t lastBits = mono ? rowBits : (uint32_t{1} << __builtin_ctz(~(m1[third] | m2[third]) & rowBits)) - 1;
        n1 = n2 = 0;
        for (int j = 0; j < lastRow; j++) {
            n1 += Ops::pop(m1[j]);
            n2 += Ops::pop(m2[j]);
        }
        n1 += Ops::pop(m1[lastRow] & lastBits);
        n2 += Ops::pop(m2[lastRow] & lastBits);
    }
    const bool bgIsFirst = n1 > n2;
    const T newBg = bgIsFirst ? c1 : c2;
    const T newFg = bgIsFirst ? c2 : c1;

    uint8_t mask = 0;
    int len = 1;
    if (!st.bgValid || newBg != st.bg) {
        st.bgValid = true;
        st.bg = newBg;
        mask |= kBackgroundSpecified;
        putPixel(out + len, newBg);
        len += P;
    }
    if (solid) {
        out[0] = static_cast<char>(mask);
        return len;
    }
    mask |= kAnySubrects;
    int listLen;
    if (mono) {
        if (!st.fgValid || newFg != st.fg) {
            st.fgValid = true;
            st.fg = newFg;
            mask |= kForegroundSpecified;
            putPixel(out + len, newFg);
            len += P;
        }
        // the foreground pixels: colour 2's mask if colour 1 is the background
        listLen = monoSubrects(bgIsFirst ? m2 : m1, th, rawBytes, out + len);
    } else {
        st.fgValid = false;
        mask |= kSubrectsColoured;
        // the rows the colour test compared already give their alive masks
        ColouredMasks cm;
        const uint32_t* bgMask = bgIsFirst ? m1 : m2;
        for (int j = 0; j < rows; j++) cm.alive[j] = ~bgMask[j] & rowBits;
        if (prepare<T, Ops>(px, stride, tw, th, newBg, rows, (rawBytes - 1) / (P + 2), cm))
            listLen = codeColoured<T, Ops>(px, stride, th, cm, rawBytes, out + len);
        else
            listLen = -1;
    }
    if (listLen >= 0) {
        out[0] = static_cast<char>(mask);
        return len + listLen;
    }
    // raw tile; the viewer forgets both colours after it
    st.bgValid = st.fgValid = false;
    out[0] = static_cast<char>(kRaw);
    char* dst = out + 1;
    for (int j = 0; j < th; j++, dst += tw * P) copyRow(dst, px + j * stride, tw);
    return 1 + rawBytes;
}

template <typename T, typename Ops>
bool sendTiles(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    constexpr int P = sizeof(T);
    // after this test a tile's worst case (mask, two pixels, 256 pixels) fits
    constexpr int kFlushAbove = rfbUpdateBufferSize - (1 + (2 + kTileSize * kTileSize) * P);
    rfbScreen* view = cl->viewScreen;
    const int srcBytesPerPixel = view->bitsPerPixel / 8;

    // a band of 16 rows in the viewer's format, in the session's scratch
    // buffer; tile by tile through a local buffer if that cannot grow
    const size_t bandBytes = static_cast<size_t>(rw) * kTileSize * P + kReadSlack;
    bool banded = bandBytes <= static_cast<size_t>(cl->preEncodeBufSize);
    if (!banded && bandBytes <= 0x7fffffff) {
        if (char* p = static_cast<char*>(realloc(cl->preEncodeBuf, bandBytes))) {
            cl->preEncodeBuf = p;
            cl->preEncodeBufSize = static_cast<int>(bandBytes);
            banded = true;
        }
    }
    alignas(16) char tileBuf[kTileSize * kTileSize * P + kReadSlack];
    T* tile = reinterpret_cast<T*>(tileBuf);
    Colours<T> st;
    long long sent = 0;  // payload bytes, counted once at the end
    // the window's start and end stay in registers across the tiles
    char* window = out.windowStart();
    char* dst = out.tail();

    // When the viewer's format is the framebuffer's, translation is a plain
    // copy: the tiles are then read in place, except where the mask reads
    // would run past the framebuffer's end.
    const bool inPlace = cl->translatePixels == rfbTranslateNone && srcBytesPerPixel == P &&
                         view->bytesPerRow % P == 0 && reinterpret_cast<uintptr_t>(view->frameBuffer) % P == 0;

    for (int y = ry; y < ry + rh; y += kTileSize) {
        const int th = ry + rh - y < kTileSize ? ry + rh - y : kTileSize;
        char* srcRow = view->frameBuffer + static_cast<ptrdiff_t>(y) * view->bytesPerRow;
        // the last tile's mask reads end 17 pixels from its start
        const bool direct = inPlace && static_cast<long long>(y + th - 1) * view->bytesPerRow +
                                               static_cast<long long>(rx + rw + 16) * P <=
                                           static_cast<long long>(view->height - 1) * view->bytesPerRow +
                                               static_cast<long long>(view->width) * P;
        const T* band = direct ? reinterpret_cast<const T*>(srcRow + rx * P) : reinterpret_cast<const T*>(cl->preEncodeBuf);
        const int bandStride = direct ? view->bytesPerRow / P : rw;
        if (banded && !direct)
            cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, srcRow + rx * srcBytesPerPixel,
                                cl->preEncodeBuf, view->bytesPerRow, rw, th);
        for (int x = rx; x < rx + rw; x += kTileSize) {
            const int tw = rx + rw - x < kTileSize ? rx + rw - x : kTileSize;
            if (dst - window > kFlushAbove) {
                out.commitTo(dst);
                if (!out.flush()) {
                    rfbStatRecordEncodingSentAdd(cl, rfbEncodingHextile, static_cast<int>(sent));
                    return false;
                }
                window = out.windowStart();
                dst = out.tail();
            }
            const T* px;
            int stride;
            if (banded || direct) {
                px = band + (x - rx);
                stride = bandStride;
            } else {
                cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format,
                                    srcRow + x * srcBytesPerPixel, reinterpret_cast<char*>(tile), view->bytesPerRow,
                                    tw, th);
                px = tile;
                stride = tw;
            }
            // Tiles read 16 short rows a whole row of the framebuffer apart,
            // a pattern the hardware does not prefetch: ask for the rows of
            // the tile after next while this one is coded.
            if (x + 2 * kTileSize < rx + rw && (banded || direct))
                for (int j = 0; j < th; j++) __builtin_prefetch(px + 2 * kTileSize + j * stride);
            const int len = codeTile<T, Ops>(px, stride, tw, th, st, dst);
            dst += len;
            sent += len;
        }
    }
    out.commitTo(dst);
    rfbStatRecordEncodingSentAdd(cl, rfbEncodingHextile, static_cast<int>(sent));
    return true;
}

#if RASTRA_PIXELMASK_AVX2
// Everything inlined into these, so that the whole tile coder is compiled
// for the wider instructions.
RASTRA_AVX2 __attribute__((flatten)) bool sendTiles8Avx2(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    return sendTiles<uint8_t, Avx2Ops>(cl, out, rx, ry, rw, rh);
}
RASTRA_AVX2 __attribute__((flatten)) bool sendTiles16Avx2(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    return sendTiles<uint16_t, Avx2Ops>(cl, out, rx, ry, rw, rh);
}
RASTRA_AVX2 __attribute__((flatten)) bool sendTiles32Avx2(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    return sendTiles<uint32_t, Avx2Ops>(cl, out, rx, ry, rw, rh);
}
bool haveAvx2() {
    static const bool yes = rastra::cpuFeatures().avx2 && rastra::cpuFeatures().popcnt;
    return yes;
}
#if RASTRA_HEXTILE_AVX512
RASTRA_HEXTILE_WIDE __attribute__((flatten)) bool sendTiles32Wide(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    return sendTiles<uint32_t, WideOps>(cl, out, rx, ry, rw, rh);
}
bool haveWide() {
    const rastra::CpuFeatures& f = rastra::cpuFeatures();
    static const bool yes = haveAvx2() && f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi && f.avx512vbmi2 &&
                            f.avx512vpopcntdq && f.avx512bitalg && f.gfni && f.bmi1 && f.bmi2;
    return yes;
}
#define RASTRA_DISPATCH_WIDE \
    if (haveWide()) return sendTiles32Wide(cl, out, rx, ry, rw, rh);
#else
#define RASTRA_DISPATCH_WIDE
#endif
#define RASTRA_DISPATCH(bits)                                                                 \
    if (haveAvx2()) return sendTiles##bits##Avx2(cl, out, rx, ry, rw, rh);
#else
#define RASTRA_DISPATCH(bits)
#define RASTRA_DISPATCH_WIDE
#endif

bool hextileSendTiles8(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    RASTRA_DISPATCH(8)
    return sendTiles<uint8_t, BaseOps>(cl, out, rx, ry, rw, rh);
}
bool hextileSendTiles16(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    RASTRA_DISPATCH(16)
    return sendTiles<uint16_t, BaseOps>(cl, out, rx, ry, rw, rh);
}
bool hextileSendTiles32(rfbClientPtr cl, rastra::UpdateWriter& out, int rx, int ry, int rw, int rh) {
    RASTRA_DISPATCH_WIDE
    RASTRA_DISPATCH(32)
    return sendTiles<uint32_t, BaseOps>(cl, out, rx, ry, rw, rh);
}

}  // namespace

namespace rastra {

bool encodeHextile(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    if (!rectInsideView(cl, x, y, w, h, "rfbSendRectEncodingHextile")) return false;
    if (!out.rectHeader(x, y, w, h, rfbEncodingHextile)) return false;

    const int bpp = cl->format.bitsPerPixel;
    const long long rawBytes = static_cast<long long>(w) * h * (bpp / 8);
    rfbStatRecordEncodingSent(cl, rfbEncodingHextile, sz_rfbFramebufferUpdateRectHeader,
                              static_cast<int>(sz_rfbFramebufferUpdateRectHeader + rawBytes));

    switch (bpp) {
    case 8:
        return hextileSendTiles8(cl, out, x, y, w, h);
    case 16:
        return hextileSendTiles16(cl, out, x, y, w, h);
    case 32:
        return hextileSendTiles32(cl, out, x, y, w, h);
    default:
        rfbLog("rfbSendRectEncodingHextile: bpp %d?\n", bpp);
        // the update already announces this rectangle: the viewer cannot
        // follow the stream any more
        rfbCloseClient(cl);
        return false;
    }
}

}  // namespace rastra
