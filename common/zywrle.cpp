// ZYWRLE wavelet transform: a reversible colour transform to one luma and
// two chroma bytes, one to three levels of a piecewise-linear Haar step on
// signed bytes, dead-zone quantisation of the detail bands, and the
// coefficients packed back into pixels of the tile's own format.
//
// Compiled into both libraries: the server exports the analysis, the
// client the synthesis.
#include "common/zywrle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/cpu.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

static_assert(sizeof(int) == 4, "a coefficient is four bytes: U, Y, V and one unused");

// Channel bytes of a coefficient int.
constexpr int kU = 0, kY = 1, kV = 2;

[[maybe_unused]] inline int8_t* coefficients(int* work) { return reinterpret_cast<int8_t*>(work); }

// The pair step, its own inverse: (a, b) at the lower and higher position
// become (s, d).  Signs are bit 7, so 0 counts as non-negative.
inline void pairStep(int8_t& a, int8_t& b) {
    const int8_t x = a, y = b;
    if ((x ^ y) & 0x80) {
        const int8_t s = static_cast<int8_t>(x + y);
        a = s;
        b = ((s ^ y) & 0x80) == 0 ? static_cast<int8_t>(-y) : x;
    } else {
        const int8_t d = static_cast<int8_t>(x - y);
        a = ((d ^ x) & 0x80) == 0 ? x : y;
        b = d;
    }
}

// One-dimensional step at level l over n coefficients skip ints apart.
[[maybe_unused]] void lineStep(int8_t* c, int n, int skip, int l) {
    const int pairs = n >> (l + 1);
    const int lo = (2 << l) * skip * 4, hi = (1 << l) * skip * 4;
    for (int i = 0; i < pairs; i++) {
        int8_t* a = c + i * lo;
        int8_t* b = a + hi;
        pairStep(a[kU], b[kU]);
        pairStep(a[kY], b[kY]);
        pairStep(a[kV], b[kV]);
    }
}

using Quantiser = std::array<int8_t, 256>;

// A quantiser from the lowest magnitude of each step and the value it
// takes; odd around zero, and -128 goes to 0.
template <size_t N>
constexpr Quantiser makeQuantiser(const int (&from)[N], const int (&to)[N]) {
    Quantiser q{};
    for (int m = 0; m < 128; m++) {
        int v = 0;
        for (size_t i = 0; i < N; i++)
            if (m >= from[i]) v = to[i];
        q[static_cast<size_t>(m)] = static_cast<int8_t>(v);
        if (m > 0) q[static_cast<size_t>(256 - m)] = static_cast<int8_t>(-v);
    }
    q[128] = 0;
    return q;
}

constexpr int kQ1From[] = {0, 23, 40, 51, 60, 68, 76, 82, 94, 99, 109, 118};
constexpr int kQ1To[] = {0, 32, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120};
constexpr int kQ2From[] = {0, 32, 56, 72, 85, 96, 107, 116};
constexpr int kQ2To[] = {0, 48, 64, 80, 88, 104, 112, 120};
constexpr int kQ3From[] = {0, 64};
constexpr int kQ3To[] = {0, 88};
constexpr int kQ0From[] = {0};
constexpr int kQ0To[] = {0};

constexpr Quantiser kQ0 = makeQuantiser(kQ0From, kQ0To);
constexpr Quantiser kQ1 = makeQuantiser(kQ1From, kQ1To);
constexpr Quantiser kQ2 = makeQuantiser(kQ2From, kQ2To);
constexpr Quantiser kQ3 = makeQuantiser(kQ3From, kQ3To);

// Quantiser of channel c (U, Y, V) at decomposition step l of level L.
[[maybe_unused]] inline const Quantiser& quantiser(int level, int l, int c) {
    if (l == 0) return c == kY ? (level == 1 ? kQ2 : kQ3) : kQ0;
    if (level == 3 && l == 1) return kQ2;
    return kQ1;
}

// Visits the grid indices of the aligned part in the order the
// coefficients are packed: per step bands 3, 2, 1, then band 0.
template <class Fn>
void visitPackOrder(int aw, int ah, int level, Fn&& fn) {
    for (int l = 0; l < level; l++) {
        const int s = 2 << l, half = 1 << l;
        for (int y = half; y < ah; y += s)
            for (int x = half; x < aw; x += s) fn(y * aw + x);
        for (int y = half; y < ah; y += s)
            for (int x = 0; x < aw; x += s) fn(y * aw + x);
        for (int y = 0; y < ah; y += s)
            for (int x = half; x < aw; x += s) fn(y * aw + x);
    }
    const int s = 1 << level;
    for (int y = 0; y < ah; y += s)
        for (int x = 0; x < aw; x += s) fn(y * aw + x);
}

// Visits the pixels outside the aligned part: right strip, bottom strip,
// corner, each row by row.
template <class Fn>
void visitUnaligned(int w, int h, int aw, int ah, Fn&& fn) {
    for (int y = 0; y < ah; y++)
        for (int x = aw; x < w; x++) fn(x, y);
    for (int y = ah; y < h; y++)
        for (int x = 0; x < aw; x++) fn(x, y);
    for (int y = ah; y < h; y++)
        for (int x = aw; x < w; x++) fn(x, y);
}

// Pixel layouts.  Kind 15 and 16 are 16-bit pixels, 32 a 32-bit one; the
// channel bits never depend on the viewer's shifts.
template <int Kind, bool BigEndian>
struct Layout {
    static constexpr int kBytes = Kind == 32 ? 4 : 2;
    static constexpr int kKind = Kind;
    static constexpr bool kBigEndian = BigEndian;

    static unsigned read16(const uint8_t* p) { return BigEndian ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8); }
    static void write16(uint8_t* p, unsigned v) {
        if (BigEndian) {
            p[0] = static_cast<uint8_t>(v >> 8);
            p[1] = static_cast<uint8_t>(v);
        } else {
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
        }
    }
    // memory bytes of red, green and blue in a 32-bit pixel
    static constexpr int kR = BigEndian ? 1 : 2, kG = BigEndian ? 2 : 1, kB = BigEndian ? 3 : 0;

    // Each channel as an 8-bit value with its bits at the top.
    static void readRGB(const uint8_t* p, int& r, int& g, int& b) {
        if constexpr (Kind == 32) {
            r = p[kR];
            g = p[kG];
            b = p[kB];
        } else if constexpr (Kind == 16) {
            const unsigned v = read16(p);
            r = static_cast<int>((v >> 11) & 0x1F) << 3;
            g = static_cast<int>((v >> 5) & 0x3F) << 2;
            b = static_cast<int>(v & 0x1F) << 3;
        } else {
            const unsigned v = read16(p);
            r = static_cast<int>((v >> 10) & 0x1F) << 3;
            g = static_cast<int>((v >> 5) & 0x1F) << 3;
            b = static_cast<int>(v & 0x1F) << 3;
        }
    }
    static void writeRGB(uint8_t* p, int r, int g, int b) {
        if constexpr (Kind == 32) {
            p[kR] = static_cast<uint8_t>(r);
            p[kG] = static_cast<uint8_t>(g);
            p[kB] = static_cast<uint8_t>(b);
        } else if constexpr (Kind == 16) {
            write16(p, (static_cast<unsigned>(r) >> 3) << 11 | (static_cast<unsigned>(g) >> 2) << 5 |
                           static_cast<unsigned>(b) >> 3);
        } else {
            write16(p, (static_cast<unsigned>(r) >> 3) << 10 | (static_cast<unsigned>(g) >> 3) << 5 |
                           static_cast<unsigned>(b) >> 3);
        }
    }

    // Low bits the packing into the channel fields drops; the transform
    // keeps them zero from here on.
    static constexpr int kYMask = Kind == 15 ? 7 : Kind == 16 ? 3 : 0;
    static constexpr int kUVMask = Kind == 32 ? 0 : 7;
};

[[maybe_unused]] inline int8_t masked(int v, int lowBits) {
    v &= ~lowBits;
    if (v == -128) v += lowBits + 1;  // -128 would not survive the pair step
    return static_cast<int8_t>(v);
}

// Reads the tile's pixels in sequence, row by row, w per row.
struct Cursor {
    uint8_t* base;
    int w, stride, bytes;
    int x = 0, y = 0;
    uint8_t* next() {
        uint8_t* p = base + (static_cast<ptrdiff_t>(y) * stride + x) * bytes;
        if (++x == w) {
            x = 0;
            y++;
        }
        return p;
    }
};

template <class F>
void* analyze(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    if (level < 1 || level > 3 || w <= 0 || h <= 0) return nullptr;
    const int low = (1 << level) - 1;
    const int aw = w & ~low, ah = h & ~low;
    if (aw == 0 || ah == 0) return nullptr;
    const auto* in = static_cast<const uint8_t*>(src);
    auto at = [&](const uint8_t* base, int x, int y) {
        return base + (static_cast<ptrdiff_t>(y) * stride + x) * F::kBytes;
    };

    int* rest = work + aw * ah;
    int n = 0;
    visitUnaligned(w, h, aw, ah, [&](int x, int y) {
        int v = 0;
        memcpy(&v, at(in, x, y), F::kBytes);
        rest[n++] = v;
    });

    int8_t* c = coefficients(work);
    for (int y = 0; y < ah; y++) {
        for (int x = 0; x < aw; x++) {
            int r, g, b;
            F::readRGB(at(in, x, y), r, g, b);
            int8_t* k = c + 4 * (y * aw + x);
            k[kV] = masked((r - g) >> 1, F::kUVMask);
            k[kU] = masked((b - g) >> 1, F::kUVMask);
            k[kY] = masked(((r + 2 * g + b) >> 2) - 128, F::kYMask);
        }
    }

    for (int l = 0; l < level; l++) {
        const int step = 1 << l;
        for (int y = 0; y < ah; y += step) lineStep(c + 4 * y * aw, aw, 1, l);
        for (int x = 0; x < aw; x += step) lineStep(c + 4 * x, ah, aw, l);
        const Quantiser* q[3] = {&quantiser(level, l, 0), &quantiser(level, l, 1), &quantiser(level, l, 2)};
        const int s = 2 << l, half = 1 << l;
        for (int y = 0; y < ah; y += half) {
            const bool oddRow = (y & half) != 0;
            for (int x = oddRow ? 0 : half; x < aw; x += oddRow ? half : s) {
                int8_t* k = c + 4 * (y * aw + x);
                for (int ch = 0; ch < 3; ch++) k[ch] = (*q[ch])[static_cast<uint8_t>(k[ch])];
            }
        }
    }

    Cursor out{static_cast<uint8_t*>(dst), w, stride, F::kBytes};
    visitPackOrder(aw, ah, level, [&](int i) {
        const int8_t* k = c + 4 * i;
        F::writeRGB(out.next(), static_cast<uint8_t>(k[kV]), static_cast<uint8_t>(k[kY]),
                    static_cast<uint8_t>(k[kU]));
    });
    for (int i = 0; i < n; i++) memcpy(out.next(), &rest[i], F::kBytes);
    return dst;
}

// ---------------------------------------------------------------- synthesis
//
// The coefficient pixels arrive in band order, and that is the order the
// inverse steps want: each band of step l is an (ah >> (l+1)) x
// (aw >> (l+1)) image, row by row.  Undoing step l takes the approximation
// of that step (band 0 after the last step, else the image the step above
// rebuilt) and its bands 1, 2 and 3, and rebuilds the approximation one
// level finer, a 2x2 block at a time: first the column pairs, then the row
// pairs.  So every band is read with contiguous loads and the steps never
// walk the grid with a stride.

[[maybe_unused]] inline int clampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The pair step on bytes U, Y and V of two coefficient ints.
[[maybe_unused]] inline void pairStep3(int& a, int& b) {
    auto* x = reinterpret_cast<int8_t*>(&a);
    auto* y = reinterpret_cast<int8_t*>(&b);
    pairStep(x[kU], y[kU]);
    pairStep(x[kY], y[kY]);
    pairStep(x[kV], y[kV]);
}

// The inverse colour transform of one coefficient into a pixel.
template <class F>
inline void writeColour(uint8_t* p, int c) {
    const auto* k = reinterpret_cast<const int8_t*>(&c);
    const int yy = k[kY] + 128, u = 2 * k[kU], v = 2 * k[kV];
    const int g = yy - ((u + v) >> 2);
    F::writeRGB(p, clampByte(v + g), clampByte(g), clampByte(u + g));
}

#if defined(__SSE2__)
// The bytes of each 32-bit lane in reverse order.
[[maybe_unused]] inline __m128i swapBytes32(__m128i v) {
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
#endif

// n coefficient pixels into coefficient ints: V, Y, U where red, green,
// blue would be.  On a little-endian host the int is built in one
// expression per layout, which vectorises.
template <class F>
void readCoefficients(const uint8_t* p, int* out, int n) {
    if constexpr (std::endian::native != std::endian::little) {
        for (int i = 0; i < n; i++, p += F::kBytes) {
            int v, y, u;
            F::readRGB(p, v, y, u);
            const int8_t k[4] = {static_cast<int8_t>(u), static_cast<int8_t>(y), static_cast<int8_t>(v), 0};
            memcpy(&out[i], k, 4);
        }
    } else if constexpr (F::kBytes == 4) {
        memcpy(out, p, static_cast<size_t>(n) * 4);  // little-endian: U, Y, V in bytes 0, 1, 2 already
        if constexpr (F::kBigEndian) {
            int i = 0;
#if defined(__SSE2__)
            for (auto* q = reinterpret_cast<__m128i*>(out); i + 4 <= n; i += 4, q++)
                _mm_storeu_si128(q, swapBytes32(_mm_loadu_si128(q)));
#endif
            for (; i < n; i++) out[i] = static_cast<int>(__builtin_bswap32(static_cast<uint32_t>(out[i])));
        }
    } else {
        for (int i = 0; i < n; i++) {
            const uint32_t x = F::read16(p + 2 * i);
            out[i] = static_cast<int>(F::kKind == 16 ? (x << 3 & 0xF8) | (x << 5 & 0xFC00) | (x << 8 & 0xF80000)
                                                     : (x << 3 & 0xF8) | (x << 6 & 0xF800) | (x << 9 & 0xF80000));
        }
    }
}

// Where a step's rebuilt coefficients go: the grid of the next finer
// approximation (w per row), or for the last step the tile's pixels.
struct GridSink {
    int* grid;
    int w;
    int* at(int y, int x) const { return grid + y * w + x; }
    void one(int y, int x, int c) { *at(y, x) = c; }
};

template <class F>
struct TileSink {
    uint8_t* base;
    ptrdiff_t stride;
    uint8_t* at(int y, int x) const { return base + (y * stride + x) * F::kBytes; }
    void one(int y, int x, int c) { writeColour<F>(at(y, x), c); }
};

// Undoes one step on the blocks of row i from column j to bw, one at a time.
template <class Sink>
void unstepPlain(const int* ll, const int* b1, const int* b2, const int* b3, int bw, int i, int j, Sink& sink) {
    for (const int row = i * bw; j < bw; j++) {
        int a = ll[row + j], p1 = b1[row + j], p2 = b2[row + j], p3 = b3[row + j];
        pairStep3(a, p2);  // columns: row 2i with row 2i + 1
        pairStep3(p1, p3);
        pairStep3(a, p1);  // rows: column 2j with column 2j + 1
        pairStep3(p2, p3);
        sink.one(2 * i, 2 * j, a);
        sink.one(2 * i, 2 * j + 1, p1);
        sink.one(2 * i + 1, 2 * j, p2);
        sink.one(2 * i + 1, 2 * j + 1, p3);
    }
}

#if defined(__SSE2__)
// Four coefficients per vector.  The pair step: where the signs differ
// s = a + b and d is the larger magnitude with the sign of a; where they
// agree s is that and d = a - b (a magnitude of 128 wraps to -128 as in
// pairStep).  The colour transform runs in 16-bit lanes and packs with
// unsigned saturation, which is the clamp to 0..255.
struct Sse2 {
    using V = __m128i;

    static V load(const int* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }

    static void pair(V& a, V& b) {
        const V zero = _mm_setzero_si128();
        const V differ = _mm_cmpgt_epi8(zero, _mm_xor_si128(a, b));
        const V sa = _mm_cmpgt_epi8(zero, a), sb = _mm_xor_si128(sa, differ);
        const V ma = _mm_sub_epi8(_mm_xor_si128(a, sa), sa), mb = _mm_sub_epi8(_mm_xor_si128(b, sb), sb);
        const V m = _mm_sub_epi8(_mm_xor_si128(_mm_max_epu8(ma, mb), sa), sa);
        const V n = _mm_sub_epi8(a, _mm_sub_epi8(_mm_xor_si128(b, differ), differ));
        const V t = _mm_and_si128(_mm_xor_si128(n, m), differ);
        a = _mm_xor_si128(m, t);
        b = _mm_xor_si128(n, t);
    }

    // Bytes B, G, R and G again per pixel.
    static V colour(V c) {
        const V e = _mm_srai_epi16(_mm_slli_epi16(c, 8), 8);                       // U, V
        const V o = _mm_srai_epi16(c, 8);                                          // Y, unused
        const V half = _mm_srai_epi32(_mm_madd_epi16(e, _mm_set1_epi16(1)), 1);    // (U + V) >> 1
        const V g = _mm_sub_epi16(_mm_add_epi16(o, _mm_set1_epi32(128)), half);    // G, unused
        const V gg = _mm_shufflehi_epi16(_mm_shufflelo_epi16(g, 0xA0), 0xA0);      // G, G
        const V p = _mm_packus_epi16(_mm_add_epi16(_mm_add_epi16(e, e), gg), gg);  // BRBRBRBR GGGGGGGG
        return _mm_unpacklo_epi8(p, _mm_srli_si128(p, 8));
    }

    // Four coefficients (a) and their right neighbours (b) into eight
    // pixels in a row.
    static void put(GridSink& s, int y, int x, V a, V b) {
        auto* q = reinterpret_cast<V*>(s.at(y, x));
        _mm_storeu_si128(q, _mm_unpacklo_epi32(a, b));
        _mm_storeu_si128(q + 1, _mm_unpackhi_epi32(a, b));
    }
    template <class F>
    static void put(TileSink<F>& s, int y, int x, V a, V b) {
        a = colour(a);
        b = colour(b);
        const V lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
        auto* q = reinterpret_cast<V*>(s.at(y, x));
        if constexpr (F::kBytes == 4) {
            // the byte no channel goes into keeps what the pixel had
            const V keep = _mm_set1_epi32(F::kBigEndian ? 0xFF : static_cast<int>(0xFF000000u));
            _mm_storeu_si128(
                q, _mm_or_si128(_mm_andnot_si128(keep, swap32<F>(lo)), _mm_and_si128(keep, _mm_loadu_si128(q))));
            _mm_storeu_si128(q + 1, _mm_or_si128(_mm_andnot_si128(keep, swap32<F>(hi)),
                                                 _mm_and_si128(keep, _mm_loadu_si128(q + 1))));
        } else {
            V r = _mm_packs_epi32(to16<F>(lo), to16<F>(hi));
            if constexpr (F::kBigEndian) r = _mm_or_si128(_mm_slli_epi16(r, 8), _mm_srli_epi16(r, 8));
            _mm_storeu_si128(q, r);
        }
    }

    template <class F>
    static V swap32(V v) {
        if constexpr (!F::kBigEndian) return v;
        return swapBytes32(v);
    }
    // B, G, R bytes into the 5-6-5 or 5-5-5 value, sign-extended from 16
    // bits so that the signed pack keeps it.
    template <class F>
    static V to16(V v) {
        constexpr int gs = F::kKind == 16 ? 5 : 6, rs = F::kKind == 16 ? 8 : 9;
        constexpr int gm = F::kKind == 16 ? 0x7E0 : 0x3E0, rm = F::kKind == 16 ? 0xF800 : 0x7C00;
        const V r = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 3), _mm_set1_epi32(0x1F)),
                                              _mm_and_si128(_mm_srli_epi32(v, gs), _mm_set1_epi32(gm))),
                                 _mm_and_si128(_mm_srli_epi32(v, rs), _mm_set1_epi32(rm)));
        return _mm_srai_epi32(_mm_slli_epi32(r, 16), 16);
    }
};

// unstepPlain four blocks at a time; returns the column it stopped at.
template <class Sink>
int unstepSse2(const int* ll, const int* b1, const int* b2, const int* b3, int bw, int i, int j, Sink& sink) {
    for (const int row = i * bw; j + 4 <= bw; j += 4) {
        __m128i a = Sse2::load(ll + row + j), p1 = Sse2::load(b1 + row + j), p2 = Sse2::load(b2 + row + j),
                p3 = Sse2::load(b3 + row + j);
        Sse2::pair(a, p2);
        Sse2::pair(p1, p3);
        Sse2::pair(a, p1);
        Sse2::pair(p2, p3);
        Sse2::put(sink, 2 * i, 2 * j, a, p1);
        Sse2::put(sink, 2 * i + 1, 2 * j, p2, p3);
    }
    return j;
}
#endif

#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#define RASTRA_ZYWRLE_AVX2 1
#define AVX2 __attribute__((target("avx2")))
// Sse2 on eight blocks per vector (each 128-bit half as there).
struct Avx2 {
    using V = __m256i;

    AVX2 static V load(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }

    // blendv looks at the sign bit only, so a ^ b and a serve as masks
    AVX2 static void pair(V& a, V& b) {
        const V differ = _mm256_xor_si256(a, b);
        const V n = _mm256_blendv_epi8(_mm256_sub_epi8(a, b), _mm256_add_epi8(a, b), differ);
        const V mag = _mm256_max_epu8(_mm256_abs_epi8(a), _mm256_abs_epi8(b));
        const V m = _mm256_blendv_epi8(mag, _mm256_sub_epi8(_mm256_setzero_si256(), mag), a);
        a = _mm256_blendv_epi8(m, n, differ);
        b = _mm256_blendv_epi8(n, m, differ);
    }

    AVX2 static V colour(V c) {
        const V e = _mm256_srai_epi16(_mm256_slli_epi16(c, 8), 8);
        const V o = _mm256_srai_epi16(c, 8);
        const V half = _mm256_srai_epi32(_mm256_madd_epi16(e, _mm256_set1_epi16(1)), 1);
        const V g = _mm256_sub_epi16(_mm256_add_epi16(o, _mm256_set1_epi32(128)), half);
        const V gg = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(g, 0xA0), 0xA0);
        const V p = _mm256_packus_epi16(_mm256_add_epi16(_mm256_add_epi16(e, e), gg), gg);
        return _mm256_unpacklo_epi8(p, _mm256_srli_si256(p, 8));
    }

    // interleaved a0 b0 .. a3 b3 and a4 b4 .. a7 b7
    AVX2 static void interleave(V a, V b, V& lo, V& hi) {
        const V l = _mm256_unpacklo_epi32(a, b), h = _mm256_unpackhi_epi32(a, b);
        lo = _mm256_permute2x128_si256(l, h, 0x20);
        hi = _mm256_permute2x128_si256(l, h, 0x31);
    }

    AVX2 static void put(GridSink& s, int y, int x, V a, V b) {
        V lo, hi;
        interleave(a, b, lo, hi);
        auto* q = reinterpret_cast<V*>(s.at(y, x));
        _mm256_storeu_si256(q, lo);
        _mm256_storeu_si256(q + 1, hi);
    }
    template <class F>
    AVX2 static void put(TileSink<F>& s, int y, int x, V a, V b) {
        V lo, hi;
        interleave(colour(a), colour(b), lo, hi);
        auto* q = reinterpret_cast<V*>(s.at(y, x));
        if constexpr (F::kBytes == 4) {
            if constexpr (F::kBigEndian) {
                const V rev = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                               5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
                lo = _mm256_shuffle_epi8(lo, rev);
                hi = _mm256_shuffle_epi8(hi, rev);
            }
            const V keep = _mm256_set1_epi32(F::kBigEndian ? 0xFF : static_cast<int>(0xFF000000u));
            _mm256_storeu_si256(q, _mm256_blendv_epi8(lo, _mm256_loadu_si256(q), keep));
            _mm256_storeu_si256(q + 1, _mm256_blendv_epi8(hi, _mm256_loadu_si256(q + 1), keep));
        } else {
            V r = _mm256_permute4x64_epi64(_mm256_packus_epi32(to16<F>(lo), to16<F>(hi)), 0xD8);
            if constexpr (F::kBigEndian) r = _mm256_or_si256(_mm256_slli_epi16(r, 8), _mm256_srli_epi16(r, 8));
            _mm256_storeu_si256(q, r);
        }
    }
    template <class F>
    AVX2 static V to16(V v) {
        constexpr int gs = F::kKind == 16 ? 5 : 6, rs = F::kKind == 16 ? 8 : 9;
        constexpr int gm = F::kKind == 16 ? 0x7E0 : 0x3E0, rm = F::kKind == 16 ? 0xF800 : 0x7C00;
        return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 3), _mm256_set1_epi32(0x1F)),
                                               _mm256_and_si256(_mm256_srli_epi32(v, gs), _mm256_set1_epi32(gm))),
                               _mm256_and_si256(_mm256_srli_epi32(v, rs), _mm256_set1_epi32(rm)));
    }
};

// unstepPlain eight blocks at a time; returns the column it stopped at.
template <class Sink>
AVX2 int unstepAvx2(const int* ll, const int* b1, const int* b2, const int* b3, int bw, int i, int j, Sink& sink) {
    for (const int row = i * bw; j + 8 <= bw; j += 8) {
        __m256i a = Avx2::load(ll + row + j), p1 = Avx2::load(b1 + row + j), p2 = Avx2::load(b2 + row + j),
                p3 = Avx2::load(b3 + row + j);
        Avx2::pair(a, p2);
        Avx2::pair(p1, p3);
        Avx2::pair(a, p1);
        Avx2::pair(p2, p3);
        Avx2::put(sink, 2 * i, 2 * j, a, p1);
        Avx2::put(sink, 2 * i + 1, 2 * j, p2, p3);
    }
    return j;
}

// Eight blocks at a time, then four, then one.
template <class Sink>
AVX2 void unstepWithAvx2(const int* ll, const int* b1, const int* b2, const int* b3, int bw, int bh, Sink& sink) {
    for (int i = 0; i < bh; i++) {
        const int j = unstepSse2(ll, b1, b2, b3, bw, i, unstepAvx2(ll, b1, b2, b3, bw, i, 0, sink), sink);
        unstepPlain(ll, b1, b2, b3, bw, i, j, sink);
    }
}
#undef AVX2

[[maybe_unused]] bool haveAvx2() {
    static const bool yes = rastra::cpuFeatures().avx2;
    return yes;
}
#endif

// Undoes one step: ll, b1, b2 and b3 are bw x bh images (bands 0 to 3 of
// the step); the sink receives the 2bw x 2bh rebuilt coefficients.
template <class Sink>
void unstep(const int* ll, const int* b1, const int* b2, const int* b3, int bw, int bh, Sink& sink) {
#ifdef RASTRA_ZYWRLE_AVX2
    if (haveAvx2()) return unstepWithAvx2(ll, b1, b2, b3, bw, bh, sink);
#endif
    for (int i = 0; i < bh; i++) {
        int j = 0;
#if defined(__SSE2__)
        j = unstepSse2(ll, b1, b2, b3, bw, i, j, sink);
#endif
        unstepPlain(ll, b1, b2, b3, bw, i, j, sink);
    }
}

constexpr int kMaxTile = 64;

template <class F>
void* synthesize(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    if (level < 1 || level > 3 || w <= 0 || h <= 0 || w > kMaxTile || h > kMaxTile) return nullptr;
    const int low = (1 << level) - 1;
    const int aw = w & ~low, ah = h & ~low;
    if (aw == 0 || ah == 0) return nullptr;

    // The tile's pixels in sequence: the coefficients, then the unaligned
    // pixels as they are.
    const auto* in = static_cast<const uint8_t*>(src);
    const int coeffs = aw * ah;
    for (int y = 0; y < h; y++) {
        const uint8_t* row = in + static_cast<ptrdiff_t>(y) * stride * F::kBytes;
        int* out = work + y * w;
        const int c = std::clamp(coeffs - y * w, 0, w);
        readCoefficients<F>(row, out, c);
        for (int x = c; x < w; x++) {
            int v = 0;
            memcpy(&v, row + x * F::kBytes, F::kBytes);
            out[x] = v;
        }
    }

    int bandsAt[3];  // where the bands of each step start: 3, 2, 1 in turn
    for (int l = 0, at = 0; l < level; l++) {
        bandsAt[l] = at;
        at += 3 * (aw >> (l + 1)) * (ah >> (l + 1));
    }
    // the approximations rebuilt between steps: 32x32 and 16x16 at most
    int finer[kMaxTile * kMaxTile / 4 + kMaxTile * kMaxTile / 16];
    const int* approx = work + coeffs - (aw >> level) * (ah >> level);
    for (int l = level - 1; l >= 0; l--) {
        const int bw = aw >> (l + 1), bh = ah >> (l + 1), q = bw * bh;
        const int* b3 = work + bandsAt[l];
        const int* b2 = b3 + q;
        const int* b1 = b2 + q;
        if (l > 0) {
            int* out = l == 1 ? finer : finer + kMaxTile * kMaxTile / 4;
            GridSink sink{out, 2 * bw};
            unstep(approx, b1, b2, b3, bw, bh, sink);
            approx = out;
        } else {
            TileSink<F> sink{static_cast<uint8_t*>(dst), stride};
            unstep(approx, b1, b2, b3, bw, bh, sink);
        }
    }

    auto* out = static_cast<uint8_t*>(dst);
    const int* rest = work + coeffs;
    int i = 0;
    visitUnaligned(w, h, aw, ah, [&](int x, int y) {
        memcpy(out + (static_cast<ptrdiff_t>(y) * stride + x) * F::kBytes, &rest[i++], F::kBytes);
    });
    return dst;
}

}  // namespace

#if !defined(RASTRA_CLIENT_LIBRARY)
extern "C" void* zywrleAnalyze15LE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return analyze<Layout<15, false>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleAnalyze15BE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return analyze<Layout<15, true>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleAnalyze16LE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return analyze<Layout<16, false>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleAnalyze16BE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return analyze<Layout<16, true>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleAnalyze32LE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return analyze<Layout<32, false>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleAnalyze32BE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return analyze<Layout<32, true>>(dst, src, w, h, stride, level, work);
}
#endif

#if !defined(RASTRA_SERVER_LIBRARY)
extern "C" void* zywrleSynthesize15LE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return synthesize<Layout<15, false>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleSynthesize15BE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return synthesize<Layout<15, true>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleSynthesize16LE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return synthesize<Layout<16, false>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleSynthesize16BE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return synthesize<Layout<16, true>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleSynthesize32LE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return synthesize<Layout<32, false>>(dst, src, w, h, stride, level, work);
}
extern "C" void* zywrleSynthesize32BE(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    return synthesize<Layout<32, true>>(dst, src, w, h, stride, level, work);
}
#endif
