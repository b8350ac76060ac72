// ZYWRLE wavelet transform: a reversible colour transform to one luma and
// two chroma bytes, one to three levels of a piecewise-linear Haar step on
// signed bytes, dead-zone quantisation of the detail bands, and the
// coefficients packed back into pixels of the tile's own format.
//
// Compiled into both libraries: the server exports the analysis, the
// client the synthesis.
#include "common/zywrle.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

static_assert(sizeof(int) == 4, "a coefficient is four bytes: U, Y, V and one unused");

// Channel bytes of a coefficient int.
constexpr int kU = 0, kY = 1, kV = 2;

inline int8_t* coefficients(int* work) { return reinterpret_cast<int8_t*>(work); }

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
void lineStep(int8_t* c, int n, int skip, int l) {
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

[[maybe_unused]] inline int clampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

template <class F>
void* synthesize(void* dst, const void* src, int w, int h, int stride, int level, int* work) {
    if (level < 1 || level > 3 || w <= 0 || h <= 0) return nullptr;
    const int low = (1 << level) - 1;
    const int aw = w & ~low, ah = h & ~low;
    if (aw == 0 || ah == 0) return nullptr;

    int8_t* c = coefficients(work);
    Cursor in{const_cast<uint8_t*>(static_cast<const uint8_t*>(src)), w, stride, F::kBytes};
    visitPackOrder(aw, ah, level, [&](int i) {
        // a coefficient pixel holds V, Y, U where red, green, blue would be
        int v, y, u;
        F::readRGB(in.next(), v, y, u);
        int8_t* k = c + 4 * i;
        k[kV] = static_cast<int8_t>(v);
        k[kY] = static_cast<int8_t>(y);
        k[kU] = static_cast<int8_t>(u);
    });
    int* rest = work + aw * ah;
    const int n = w * h - aw * ah;
    for (int i = 0; i < n; i++) {
        int v = 0;
        memcpy(&v, in.next(), F::kBytes);
        rest[i] = v;
    }

    for (int l = level - 1; l >= 0; l--) {
        const int step = 1 << l;
        for (int x = 0; x < aw; x += step) lineStep(c + 4 * x, ah, aw, l);
        for (int y = 0; y < ah; y += step) lineStep(c + 4 * y * aw, aw, 1, l);
    }

    auto* out = static_cast<uint8_t*>(dst);
    auto at = [&](int x, int y) { return out + (static_cast<ptrdiff_t>(y) * stride + x) * F::kBytes; };
    for (int y = 0; y < ah; y++) {
        for (int x = 0; x < aw; x++) {
            const int8_t* k = c + 4 * (y * aw + x);
            const int yy = k[kY] + 128, u = 2 * k[kU], v = 2 * k[kV];
            const int g = yy - ((u + v) >> 2);
            F::writeRGB(at(x, y), clampByte(v + g), clampByte(g), clampByte(u + g));
        }
    }
    int i = 0;
    visitUnaligned(w, h, aw, ah, [&](int x, int y) { memcpy(at(x, y), &rest[i++], F::kBytes); });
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
