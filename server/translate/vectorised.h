// Vectorised true-colour translation for the common framebuffer formats.
//
// The table translators cost a few lookups per pixel; where the processor
// allows it, 16 pixels at a time are converted with the same rounding in
// 16-bit vector lanes instead.  The session's tables are still built (behind
// a small parameter header) and translate whatever is left at the end of a
// row, so both paths always give identical bytes.
#ifndef RASTRA_SERVER_TRANSLATE_VECTORISED_H
#define RASTRA_SERVER_TRANSLATE_VECTORISED_H

#include <rastra/rfb.h>

#include <cstddef>
#include <cstdint>

namespace rastra::translate {

// The parameters sit at the start of the table buffer, the tables follow.
constexpr size_t kVectorHeaderBytes = 64;

struct VectorParams {
    rfbTranslateFnType tail;  // table translator for the pixels after the last full vector
    uint16_t inMax[3];        // red, green, blue
    uint16_t outMax[3];
    uint16_t round[3];        // inMax / 2
    uint16_t magic[3];        // (x * magic) >> (16 + post) == x / inMax on every value that occurs
    uint8_t post[3];
    uint8_t inShift[3];
    uint8_t outShift[3];
};
static_assert(sizeof(VectorParams) <= kVectorHeaderBytes, "parameters fit the header");

// The vectorised translator for in -> out, with params filled, or NULL when
// the formats or the processor do not allow one.  tail is the table
// translator the tables are built for.
rfbTranslateFnType planVectorised(const rfbPixelFormat& in, const rfbPixelFormat& out, rfbTranslateFnType tail,
                                  VectorParams* params);

}  // namespace rastra::translate

#endif
