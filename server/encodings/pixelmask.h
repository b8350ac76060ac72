// Comparisons of 16 pixels at a time into bit masks, shared by the Hextile
// and RRE/CoRRE coders: SSE2 on x86-64 (plain loops elsewhere), and AVX2 or
// AVX-512 with the popcount instruction, chosen at run time.
#ifndef RASTRA_SERVER_ENCODINGS_PIXELMASK_H
#define RASTRA_SERVER_ENCODINGS_PIXELMASK_H

#include <cstdint>

#include "common/cpu.h"

// RASTRA_NO_SIMD builds the plain loops only, RASTRA_NO_AVX2 leaves out the
// run-time choice of AVX2 and AVX-512, RASTRA_NO_AVX512 that of AVX-512:
// they exist to test those paths on any machine.
#if defined(__SSE2__) && !defined(RASTRA_NO_SIMD)
#define RASTRA_PIXELMASK_SSE2 1
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RASTRA_NO_SIMD) && !defined(RASTRA_NO_AVX2)
#include <immintrin.h>
#define RASTRA_PIXELMASK_AVX2 1
#if !defined(RASTRA_NO_AVX512)
#define RASTRA_PIXELMASK_AVX512 1
#endif
#endif

namespace rastra::pixelmask {

// Row masks: eq(p, v) has bit i set where p[i] == v, pairs(a, b) where
// a[i] == b[i], for i < 16; pop counts the bits of a word.  Baseline
// version: SSE2 on x86-64, plain loops elsewhere.
struct BaseOps {
    template <typename T>
    static uint32_t eq(const T* p, T v) {
#if RASTRA_PIXELMASK_SSE2
        const auto* q = reinterpret_cast<const __m128i*>(p);
        if constexpr (sizeof(T) == 4) {
            const __m128i c = _mm_set1_epi32(static_cast<int>(v));
            uint32_t m = 0;
            for (int k = 0; k < 4; k++)
                m |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(q + k), c))))
                     << (4 * k);
            return m;
        } else if constexpr (sizeof(T) == 2) {
            const __m128i c = _mm_set1_epi16(static_cast<short>(v));
            const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(q), c);
            const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(q + 1), c);
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
        } else {
            const __m128i c = _mm_set1_epi8(static_cast<char>(v));
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q), c)));
        }
#else
        uint32_t m = 0;
        for (int i = 0; i < 16; i++) m |= static_cast<uint32_t>(p[i] == v) << i;
        return m;
#endif
    }
    template <typename T>
    static uint32_t pairs(const T* a, const T* b) {
#if RASTRA_PIXELMASK_SSE2
        const auto* p = reinterpret_cast<const __m128i*>(a);
        const auto* q = reinterpret_cast<const __m128i*>(b);
        if constexpr (sizeof(T) == 4) {
            uint32_t m = 0;
            for (int k = 0; k < 4; k++)
                m |= static_cast<uint32_t>(_mm_movemask_ps(
                         _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + k), _mm_loadu_si128(q + k)))))
                     << (4 * k);
            return m;
        } else if constexpr (sizeof(T) == 2) {
            const __m128i x = _mm_cmpeq_epi16(_mm_loadu_si128(p), _mm_loadu_si128(q));
            const __m128i y = _mm_cmpeq_epi16(_mm_loadu_si128(p + 1), _mm_loadu_si128(q + 1));
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(x, y)));
        } else {
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), _mm_loadu_si128(q))));
        }
#else
        uint32_t m = 0;
        for (int i = 0; i < 16; i++) m |= static_cast<uint32_t>(a[i] == b[i]) << i;
        return m;
#endif
    }
    // the baseline target has no popcount instruction (the builtin would be
    // a library call)
    static int pop(uint64_t v) {
        v = v - ((v >> 1) & 0x5555555555555555ull);
        v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
        v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return static_cast<int>((v * 0x0101010101010101ull) >> 56);
    }
};

#if RASTRA_PIXELMASK_AVX2
#define RASTRA_AVX2 __attribute__((target("avx2,popcnt")))
// The same with 256-bit compares and the popcount instruction, for
// processors that have them (chosen at run time).
struct Avx2Ops {
    template <typename T>
    RASTRA_AVX2 static uint32_t eq(const T* p, T v) {
        const auto* q = reinterpret_cast<const __m256i*>(p);
        if constexpr (sizeof(T) == 4) {
            const __m256i c = _mm256_set1_epi32(static_cast<int>(v));
            const uint32_t a = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_loadu_si256(q), c)));
            const uint32_t b =
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_loadu_si256(q + 1), c)));
            return a | (b << 8);
        } else if constexpr (sizeof(T) == 2) {
            const __m256i e = _mm256_cmpeq_epi16(_mm256_loadu_si256(q), _mm256_set1_epi16(static_cast<short>(v)));
            return static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_packs_epi16(_mm256_castsi256_si128(e), _mm256_extracti128_si256(e, 1))));
        } else {
            const __m128i c = _mm_set1_epi8(static_cast<char>(v));
            return static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), c)));
        }
    }
    template <typename T>
    RASTRA_AVX2 static uint32_t pairs(const T* a, const T* b) {
        const auto* p = reinterpret_cast<const __m256i*>(a);
        const auto* q = reinterpret_cast<const __m256i*>(b);
        if constexpr (sizeof(T) == 4) {
            const uint32_t x = _mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_loadu_si256(p), _mm256_loadu_si256(q))));
            const uint32_t y = _mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_loadu_si256(p + 1), _mm256_loadu_si256(q + 1))));
            return x | (y << 8);
        } else if constexpr (sizeof(T) == 2) {
            const __m256i e = _mm256_cmpeq_epi16(_mm256_loadu_si256(p), _mm256_loadu_si256(q));
            return static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_packs_epi16(_mm256_castsi256_si128(e), _mm256_extracti128_si256(e, 1))));
        } else {
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)))));
        }
    }
    RASTRA_AVX2 static int pop(uint64_t v) { return __builtin_popcountll(v); }
};
#endif

#if RASTRA_PIXELMASK_AVX512
#define RASTRA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,popcnt")))
// Compares straight into mask registers.
struct Avx512Ops {
    template <typename T>
    RASTRA_AVX512 static uint32_t eq(const T* p, T v) {
        if constexpr (sizeof(T) == 4)
            return _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(p), _mm512_set1_epi32(static_cast<int>(v)));
        else if constexpr (sizeof(T) == 2)
            return _mm256_cmpeq_epi16_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                           _mm256_set1_epi16(static_cast<short>(v)));
        else
            return _mm_cmpeq_epi8_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                       _mm_set1_epi8(static_cast<char>(v)));
    }
    template <typename T>
    RASTRA_AVX512 static uint32_t pairs(const T* a, const T* b) {
        if constexpr (sizeof(T) == 4)
            return _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
        else if constexpr (sizeof(T) == 2)
            return _mm256_cmpeq_epi16_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
        else
            return _mm_cmpeq_epi8_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    }
    // The same over 64 pixels of 1 or 2 bytes (65 read for pairs(a, a + 1)),
    // joined in the mask registers; 4-byte pixels take neighbourMasks.
    template <typename T>
    RASTRA_AVX512 static uint64_t eq64(const T* p, T v) {
        static_assert(sizeof(T) < 4);
        if constexpr (sizeof(T) == 2) {
            const __m512i c = _mm512_set1_epi16(static_cast<short>(v));
            const __mmask32 m0 = _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(p), c);
            const __mmask32 m1 = _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(p + 32), c);
            return _cvtmask64_u64(_mm512_kunpackd(m1, m0));
        } else {
            return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(static_cast<char>(v))));
        }
    }
    template <typename T>
    RASTRA_AVX512 static uint64_t pairs64(const T* a, const T* b) {
        static_assert(sizeof(T) < 4);
        if constexpr (sizeof(T) == 2) {
            const __mmask32 m0 = _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
            const __mmask32 m1 = _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(a + 32), _mm512_loadu_si512(b + 32));
            return _cvtmask64_u64(_mm512_kunpackd(m1, m0));
        } else {
            return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b)));
        }
    }
    // The three masks of 16 * kVecs (1 to 4) pixels at once: p[i] differs
    // from v, equals p[i + 1], equals q[i]; one pixel more is read at p.
    // They share the loads of p: the right neighbours are shifted in from
    // registers rather than read again from one pixel on, a load that
    // would split across cache lines, and 4-byte masks are joined in the
    // mask registers.  Where none differs from v the other two masks are
    // left 0.  Bits from 16 * kVecs up are 0 in all three.
    template <int kVecs, typename T>
    RASTRA_AVX512 static void neighbourMasks(const T* p, const T* q, T v, uint64_t* alive, uint64_t* right,
                                             uint64_t* down) {
        static_assert(kVecs >= 1 && kVecs <= 4 && (sizeof(T) == 4 || kVecs == 4));
        if constexpr (sizeof(T) == 4) {
            const __m512i c = _mm512_set1_epi32(static_cast<int>(v));
            __m512i a[kVecs + 1];
            __mmask16 e[kVecs], r[kVecs], d[kVecs];
            for (int k = 0; k < kVecs; k++) {
                a[k] = _mm512_loadu_si512(p + 16 * k);
                e[k] = _mm512_cmpneq_epi32_mask(a[k], c);
            }
            a[kVecs] = _mm512_set1_epi32(static_cast<int>(p[16 * kVecs]));
            *alive = join16<kVecs>(e);
            if (!*alive) {
                *right = *down = 0;
                return;
            }
            for (int k = 0; k < kVecs; k++) {
                r[k] = _mm512_cmpeq_epi32_mask(a[k], _mm512_maskz_alignr_epi32(0xFFFF, a[k + 1], a[k], 1));
                d[k] = _mm512_cmpeq_epi32_mask(a[k], _mm512_loadu_si512(q + 16 * k));
            }
            *right = join16<kVecs>(r);
            *down = join16<kVecs>(d);
        } else {
            const uint64_t same = eq64(p, v);
            *alive = ~same;
            *right = same == ~uint64_t{0} ? 0 : pairs64(p, p + 1);
            *down = same == ~uint64_t{0} ? 0 : pairs64(p, q);
        }
    }
    // kVecs (1 to 4) 16-bit masks as one word, low mask first.
    template <int kVecs>
    RASTRA_AVX512 static uint64_t join16(const __mmask16* m) {
        if constexpr (kVecs == 1) {
            return m[0];
        } else {
            const __mmask32 lo = _mm512_kunpackw(m[1], m[0]);
            if constexpr (kVecs == 2) return _cvtmask32_u32(lo);
            const __mmask32 hi = kVecs == 4 ? _mm512_kunpackw(m[3], m[2]) : __mmask32{m[2]};
            return _cvtmask64_u64(_mm512_kunpackd(hi, lo));
        }
    }
    RASTRA_AVX512 static int pop(uint64_t v) { return __builtin_popcountll(v); }
    static bool available() {
        const CpuFeatures& f = cpuFeatures();
        return f.avx512f && f.avx512bw && f.avx512vl && f.popcnt;
    }
};
#endif

}  // namespace rastra::pixelmask

#endif
