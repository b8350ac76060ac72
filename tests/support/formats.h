// SPDX-License-Identifier: MIT
// Pixel formats by their fields, for the tests, the benchmarks and the fuzz
// targets alike (no GoogleTest here).
#ifndef RASTRA_TESTS_SUPPORT_FORMATS_H
#define RASTRA_TESTS_SUPPORT_FORMATS_H

#include <bit>
#include <cstdint>
#include <cstring>

#include <rastra/rfb.h>

namespace testformats {

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// Everything not named is zero (the padding too), so formats compare with
// memcmp and travel in SetPixelFormat as written.
inline rfbPixelFormat makeFormat(int bpp, int depth, bool bigEndian, int rMax, int gMax, int bMax, int rShift,
                                 int gShift, int bShift, bool trueColour = true) {
    rfbPixelFormat f;
    memset(&f, 0, sizeof f);
    f.bitsPerPixel = static_cast<uint8_t>(bpp);
    f.depth = static_cast<uint8_t>(depth);
    f.bigEndian = bigEndian ? RFB_TRUE : RFB_FALSE;
    f.trueColour = trueColour ? RFB_TRUE : RFB_FALSE;
    f.redMax = static_cast<uint16_t>(rMax);
    f.greenMax = static_cast<uint16_t>(gMax);
    f.blueMax = static_cast<uint16_t>(bMax);
    f.redShift = static_cast<uint8_t>(rShift);
    f.greenShift = static_cast<uint8_t>(gShift);
    f.blueShift = static_cast<uint8_t>(bShift);
    return f;
}

}  // namespace testformats

#endif
