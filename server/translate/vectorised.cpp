// Vectorised true-colour translation (AVX2, chosen at run time).
//
// Each channel value f becomes (f * outMax + inMax / 2) / inMax, exactly as
// the tables hold it; the division is a multiply-high by a constant that is
// checked against every value the channel can take before the path is used.
#include "server/translate/vectorised.h"

#include <cstring>

#include "common/cpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RASTRA_TRANSLATE_AVX2 1
#endif

namespace rastra::translate {

namespace {

#ifdef RASTRA_TRANSLATE_AVX2

// Enables AVX2 for single functions, so the rest of the file needs no AVX2 build flag. Code marked
// with it may run only after the processor check in planVectorised, and helpers that use the
// intrinsics need the mark too.
#define RASTRA_AVX2 __attribute__((target("avx2")))

// Finds magic and post with (x * magic) >> (16 + post) == x / inMax for every
// numerator x = f * outMax + inMax / 2, f = 0 ... inMax, all in 16 bits.
bool findMagic(unsigned inMax, unsigned outMax, uint16_t* magic, uint8_t* post) {
    // An inMax of 0 would divide by zero, and 1 would need a magic of 65536, one too large for a
    // lane. The second test bounds the largest numerator: 255 to 255 gives 65152 and fits, 1023 to
    // 255 does not.
    if (inMax < 2 || uint64_t(inMax) * outMax + inMax / 2 > 0xFFFF) return false;
    for (unsigned s = 0; s < 16; s++) {
        const uint64_t m = ((uint64_t(1) << (16 + s)) + inMax - 1) / inMax;
        // m grows with s, so once it exceeds 16 bits no later shift can fit either.
        if (m > 0xFFFF) break;
        bool exact = true;
        for (uint64_t f = 0; f <= inMax && exact; f++) {
            const uint64_t x = f * outMax + inMax / 2;
            exact = ((x * m) >> (16 + s)) == x / inMax;
        }
        if (exact) {
            *magic = static_cast<uint16_t>(m);
            *post = static_cast<uint8_t>(s);
            return true;
        }
    }
    return false;
}

// One channel's constants, loaded once per call.
struct Channel {
    // The shift counts are known only at run time, so they sit in 128-bit registers, the form in
    // which the shift instructions take one count for all lanes.
    __m128i inShift, post, outShift;
    __m256i inMask, mul, add, magic;
};

template <int IN>
RASTRA_AVX2 inline Channel loadChannel(const VectorParams& p, int c) {
    Channel r;
    r.inShift = _mm_cvtsi32_si128(p.inShift[c]);
    r.post = _mm_cvtsi32_si128(p.post[c]);
    r.outShift = _mm_cvtsi32_si128(p.outShift[c]);
    // The mask is as wide as an input pixel because it is applied before 32-bit pixels are packed
    // to 16 bits. The casts to short keep the bit pattern, so values above 32767 survive.
    r.inMask = IN == 32 ? _mm256_set1_epi32(p.inMax[c]) : _mm256_set1_epi16(static_cast<short>(p.inMax[c]));
    r.mul = _mm256_set1_epi16(static_cast<short>(p.outMax[c]));
    r.add = _mm256_set1_epi16(static_cast<short>(p.round[c]));
    r.magic = _mm256_set1_epi16(static_cast<short>(p.magic[c]));
    return r;
}

// One channel's scaled values for 16 pixels in 16-bit lanes.  With 32-bit
// input (two registers a and b) the lanes hold pixels 0-3, 8-11, 4-7, 12-15,
// the order of packing; permute4x64(0xD8) restores it.
template <int IN>
RASTRA_AVX2 inline __m256i scaledChannel(__m256i a, __m256i b, const Channel& r) {
    __m256i f;
    // Packing saturates, but the mask has already limited each value to 16 bits, so none is
    // altered.
    if constexpr (IN == 32)
        f = _mm256_packus_epi32(_mm256_and_si256(_mm256_srl_epi32(a, r.inShift), r.inMask),
                                _mm256_and_si256(_mm256_srl_epi32(b, r.inShift), r.inMask));
    else
        f = _mm256_and_si256(_mm256_srl_epi16(a, r.inShift), r.inMask);
    // Keeping just the low 16 bits of the product loses nothing, because findMagic refused formats
    // whose numerator could exceed 0xFFFF.
    const __m256i x = _mm256_add_epi16(_mm256_mullo_epi16(f, r.mul), r.add);
    // The high half of the product is the shift by 16, and post supplies the remainder. With 31 to
    // 255 and f = 11, x = 2820 times 4229 has the high half 181, and shifting by 1 gives 90.
    return _mm256_srl_epi16(_mm256_mulhi_epu16(x, r.magic), r.post);
}

// One channel's contribution to eight 32-bit output pixels.
RASTRA_AVX2 inline __m256i placed32(__m128i v, const Channel& r) {
    // Widening comes before the shift, so a channel placed at bit 16 or above is not lost.
    return _mm256_sll_epi32(_mm256_cvtepu16_epi32(v), r.outShift);
}

template <int IN, int OUT, bool SWAP>
RASTRA_AVX2 void translateVector(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* inPtr, char* outPtr,
                                 int bytesBetweenInputLines, int width, int height) {
    VectorParams p;
    // The parameters are copied out of the char buffer, which avoids relying on its alignment or
    // type.
    memcpy(&p, table, sizeof p);
    const Channel red = loadChannel<IN>(p, 0), green = loadChannel<IN>(p, 1), blue = loadChannel<IN>(p, 2);
    // The byte shuffle works within each 128-bit half, so the pattern is given twice.
    const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                            6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i swap32 = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                            4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i lowBytes = _mm256_set1_epi16(0xFF);
    // A width of 37 gives 2 blocks and leaves 5 pixels for the table translator.
    const int blocks = width / 16, rest = width % 16;
    const uint8_t* row = reinterpret_cast<const uint8_t*>(inPtr);
    uint8_t* op = reinterpret_cast<uint8_t*>(outPtr);
    for (int y = 0; y < height; y++) {
        const uint8_t* ip = row;
        for (int k = 0; k < blocks; k++) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ip));
            // 16-bit input fills only one register for 16 pixels; loading a second would read past
            // the block, so b merely repeats a and is not used.
            const __m256i b = IN == 32 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ip + 32)) : a;
            __m256i r = scaledChannel<IN>(a, b, red), g = scaledChannel<IN>(a, b, green),
                    bl = scaledChannel<IN>(a, b, blue);
            if constexpr (OUT == 32) {
                if constexpr (IN == 32) {
                    // The order must be restored before the registers are split, since lo takes
                    // pixels 0-7 and hi takes 8-15.
                    r = _mm256_permute4x64_epi64(r, 0xD8);
                    g = _mm256_permute4x64_epi64(g, 0xD8);
                    bl = _mm256_permute4x64_epi64(bl, 0xD8);
                }
                __m256i lo = _mm256_or_si256(_mm256_or_si256(placed32(_mm256_castsi256_si128(r), red),
                                                             placed32(_mm256_castsi256_si128(g), green)),
                                             placed32(_mm256_castsi256_si128(bl), blue));
                __m256i hi = _mm256_or_si256(_mm256_or_si256(placed32(_mm256_extracti128_si256(r, 1), red),
                                                             placed32(_mm256_extracti128_si256(g, 1), green)),
                                             placed32(_mm256_extracti128_si256(bl, 1), blue));
                if constexpr (SWAP) {
                    lo = _mm256_shuffle_epi8(lo, swap32);
                    hi = _mm256_shuffle_epi8(hi, swap32);
                }
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(op), lo);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(op + 32), hi);
            } else {
                // bits shifted beyond 16 are dropped, as the table entries drop them
                __m256i v = _mm256_or_si256(
                    _mm256_or_si256(_mm256_sll_epi16(r, red.outShift), _mm256_sll_epi16(g, green.outShift)),
                    _mm256_sll_epi16(bl, blue.outShift));
                // The channels are already combined here, so one permute does the work of three.
                if constexpr (IN == 32) v = _mm256_permute4x64_epi64(v, 0xD8);
                if constexpr (OUT == 16) {
                    if constexpr (SWAP) v = _mm256_shuffle_epi8(v, swap16);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(op), v);
                } else {
                    // Without this mask the saturating pack would change values above 255: 0x0123
                    // would become 0xFF instead of 0x23.
                    v = _mm256_and_si256(v, lowBytes);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(op),
                                     _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
                }
            }
            ip += 16 * (IN / 8);
            op += 16 * (OUT / 8);
        }
        if (rest) {
            // The tail runs for one row at a time, because its pixels must directly follow this
            // row's blocks in the output. Its tables begin after the parameter header.
            p.tail(table + kVectorHeaderBytes, in, out, reinterpret_cast<char*>(const_cast<uint8_t*>(ip)),
                   reinterpret_cast<char*>(op), bytesBetweenInputLines, rest, 1);
            op += rest * (OUT / 8);
        }
        // Input rows advance by the given stride from the row's start, while op simply runs on, so
        // output rows are packed without gaps.
        row += bytesBetweenInputLines;
    }
}

template <int IN>
rfbTranslateFnType vectorTranslator(int outBits, bool swap) {
    switch (outBits) {
        // Single-byte pixels have no byte order, so swap is ignored.
        case 8: return translateVector<IN, 8, false>;
        case 16: return swap ? translateVector<IN, 16, true> : translateVector<IN, 16, false>;
        default: return swap ? translateVector<IN, 32, true> : translateVector<IN, 32, false>;
    }
}

#endif  // RASTRA_TRANSLATE_AVX2

}  // namespace

rfbTranslateFnType planVectorised(const rfbPixelFormat& in, const rfbPixelFormat& out, rfbTranslateFnType tail,
                                  VectorParams* params) {
#ifdef RASTRA_TRANSLATE_AVX2
    if (!in.trueColour || !out.trueColour) return nullptr;
    if (in.bitsPerPixel != 16 && in.bitsPerPixel != 32) return nullptr;
    if (out.bitsPerPixel != 8 && out.bitsPerPixel != 16 && out.bitsPerPixel != 32) return nullptr;
    if (!cpuFeatures().avx2) return nullptr;

    VectorParams p;
    memset(&p, 0, sizeof p);
    p.tail = tail;
    const unsigned inMax[3] = {in.redMax, in.greenMax, in.blueMax};
    const unsigned outMax[3] = {out.redMax, out.greenMax, out.blueMax};
    const uint8_t inShift[3] = {in.redShift, in.greenShift, in.blueShift};
    const uint8_t outShift[3] = {out.redShift, out.greenShift, out.blueShift};
    for (int c = 0; c < 3; c++) {
        if (!findMagic(inMax[c], outMax[c], &p.magic[c], &p.post[c])) return nullptr;
        p.inMax[c] = static_cast<uint16_t>(inMax[c]);
        p.outMax[c] = static_cast<uint16_t>(outMax[c]);
        p.round[c] = static_cast<uint16_t>(inMax[c] / 2);
        p.inShift[c] = inShift[c];
        p.outShift[c] = outShift[c];
    }
    *params = p;
    const bool swap = out.bitsPerPixel != 8 && !in.bigEndian != !out.bigEndian;
    return in.bitsPerPixel == 32 ? vectorTranslator<32>(out.bitsPerPixel, swap)
                                 : vectorTranslator<16>(out.bitsPerPixel, swap);
#else
    (void)in;
    (void)out;
    (void)tail;
    (void)params;
    return nullptr;
#endif
}

}  // namespace rastra::translate
