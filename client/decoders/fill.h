// Filling framebuffer rows with one pixel value, and copying long rows into
// it, shared by the drawing routine of the core and the decoders.  Decoding a desktop mostly means
// writing memory, so these use wide stores, and streaming stores for long
// rows (a large fill need not read the lines in first).
#ifndef RASTRA_CLIENT_DECODERS_FILL_H
#define RASTRA_CLIENT_DECODERS_FILL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rastra::client {

// A pixel of `pixelBytes` (1, 2 or 4) repeated over 64 bits.
inline uint64_t fillPattern(uint32_t pixel, size_t pixelBytes) {
    switch (pixelBytes) {
    case 1:
        return uint64_t{static_cast<uint8_t>(pixel)} * 0x0101010101010101u;
    case 2:
        return uint64_t{static_cast<uint16_t>(pixel)} * 0x0001000100010001u;
    default:
        return uint64_t{pixel} * 0x0000000100000001u;
    }
}

// `bytes` bytes of the pattern from d, in wide stores; the last store of
// each size sits flush with the end and may overlap the one before
// (offsets stay multiples of the pixel size).
inline void fillBytes(uint8_t* d, size_t bytes, uint64_t pat) {
    if (bytes >= 16) {
        uint8_t* const last = d + bytes - 16;
#if defined(__SSE2__)
        const __m128i v = _mm_set1_epi64x(static_cast<long long>(pat));
        for (; d < last; d += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(last), v);
#else
        for (; d < last; d += 16) {
            memcpy(d, &pat, 8);
            memcpy(d + 8, &pat, 8);
        }
        memcpy(last, &pat, 8);
        memcpy(last + 8, &pat, 8);
#endif
    } else if (bytes >= 8) {
        memcpy(d, &pat, 8);
        memcpy(d + bytes - 8, &pat, 8);
    } else if (bytes >= 4) {
        const auto v = static_cast<uint32_t>(pat);
        memcpy(d, &v, 4);
        memcpy(d + bytes - 4, &v, 4);
    } else if (bytes >= 2) {
        const auto v = static_cast<uint16_t>(pat);
        memcpy(d, &v, 2);
        memcpy(d + bytes - 2, &v, 2);
    } else if (bytes == 1) {
        *d = static_cast<uint8_t>(pat);
    }
}

// One pixel value over a w x h area whose rows lie `stride` bytes apart.
// Sub-rectangles of busy pictures are mostly single pixels, short runs and
// one-pixel columns: those cost a store or two per row, the choice of stores
// made once for the whole area, and no call.
template <typename T>
inline void fillPixels(uint8_t* origin, size_t stride, unsigned w, unsigned h, T pixel) {
    if (w == 1) {
        for (unsigned j = 0; j < h; j++, origin += stride) memcpy(origin, &pixel, sizeof pixel);
        return;
    }
    const uint64_t pat = fillPattern(pixel, sizeof(T));
    const size_t bytes = size_t{w} * sizeof(T);
    if (bytes <= 8) {
        // 2 to 8 bytes: two stores of half the size or more, meeting or
        // overlapping in the middle
        const size_t half = bytes >= 4 ? 4 : 2;
        const auto v4 = static_cast<uint32_t>(pat);
        const auto v2 = static_cast<uint16_t>(pat);
        for (unsigned j = 0; j < h; j++, origin += stride) {
            if (half == 4) {
                memcpy(origin, &v4, 4);
                memcpy(origin + bytes - 4, &v4, 4);
            } else {
                memcpy(origin, &v2, 2);
                memcpy(origin + bytes - 2, &v2, 2);
            }
        }
        return;
    }
    for (unsigned j = 0; j < h; j++, origin += stride) fillBytes(origin, bytes, pat);
}

// Areas of 1 to 4 pixels by 1 or 2, the bulk of the sub-rectangles of busy
// pictures, drawn without a branch on their size (a branch there is
// mispredicted on a good part of them): four stores on clamped columns in
// the first and the last row, some landing on the same pixel.
inline bool isTinyArea(unsigned w, unsigned h) { return ((w - 1) >> 2 | (h - 1) >> 1) == 0; }

template <typename T>
inline void fillTinyArea(uint8_t* origin, size_t stride, unsigned w, unsigned h, T pixel) {
    const unsigned c = w - 1;
    const size_t c1 = (c < 1 ? c : 1) * sizeof(T), c2 = (c < 2 ? c : 2) * sizeof(T), c3 = c * sizeof(T);
    uint8_t* row = origin;
    for (int k = 0; k < 2; k++, row = origin + (h - 1) * stride) {
        memcpy(row, &pixel, sizeof pixel);
        memcpy(row + c1, &pixel, sizeof pixel);
        memcpy(row + c2, &pixel, sizeof pixel);
        memcpy(row + c3, &pixel, sizeof pixel);
    }
}

// One long row: whole cache lines with streaming stores, the ends with
// ordinary ones.  The caller ends its fills with streamFillDone().
inline void streamFillRow(uint8_t* row, size_t bytes, size_t pixelBytes, uint64_t pat) {
#if defined(__SSE2__)
    uint8_t* const end = row + bytes;
    auto* a = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(row) + 63) & ~uintptr_t{63});
    if (end - a < 64 || size_t(a - row) % pixelBytes != 0) {  // short, or pixels off their alignment
        fillBytes(row, bytes, pat);
        return;
    }
    fillBytes(row, size_t(a - row), pat);
    const __m128i v = _mm_set1_epi64x(static_cast<long long>(pat));
    for (; end - a >= 64; a += 64) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(a), v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(a + 16), v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(a + 32), v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(a + 48), v);
    }
    fillBytes(a, size_t(end - a), pat);
#else
    (void)pixelBytes;
    fillBytes(row, bytes, pat);
#endif
}

// Fewer than 64 bytes, inline: the pieces of a row before and after its
// whole cache lines, whose sizes stay the same from row to row.
inline void copyShort(uint8_t* d, const uint8_t* s, size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
        if (n > 32) {
            const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
            const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 32));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), second);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 32), third);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), last);
        return;
    }
#endif
    memcpy(d, s, n);
}

// One long row copied: whole cache lines of the destination with streaming
// stores, the ends with ordinary ones.  The caller ends with
// streamFillDone().
inline void streamCopyRow(uint8_t* __restrict d, const uint8_t* __restrict s, size_t bytes) {
#if defined(__SSE2__)
    uint8_t* const e = d + bytes;
    auto* a = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(d) + 63) & ~uintptr_t{63});
    if (e - a < 64) {
        memcpy(d, s, bytes);
        return;
    }
    copyShort(d, s, static_cast<size_t>(a - d));
    s += a - d;
    for (; e - a >= 64; a += 64, s += 64) {
        const auto* q = reinterpret_cast<const __m128i*>(s);
        _mm_stream_si128(reinterpret_cast<__m128i*>(a), _mm_loadu_si128(q));
        _mm_stream_si128(reinterpret_cast<__m128i*>(a + 16), _mm_loadu_si128(q + 1));
        _mm_stream_si128(reinterpret_cast<__m128i*>(a + 32), _mm_loadu_si128(q + 2));
        _mm_stream_si128(reinterpret_cast<__m128i*>(a + 48), _mm_loadu_si128(q + 3));
    }
    copyShort(a, s, static_cast<size_t>(e - a));
#else
    memcpy(d, s, bytes);
#endif
}

// Orders the streaming stores before whatever reads the framebuffer next.
inline void streamFillDone() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace rastra::client

#endif
