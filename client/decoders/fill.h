// Filling framebuffer rows with one pixel value, shared by the drawing
// routine of the core and the decoders.  Decoding a desktop mostly means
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

// Orders the streaming stores before whatever reads the framebuffer next.
inline void streamFillDone() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace rastra::client

#endif
