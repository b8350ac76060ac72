// Big-endian reads and writes of wire fields, shared by both libraries.
#ifndef RASTRA_PROTOCOL_RFBSWAP_H
#define RASTRA_PROTOCOL_RFBSWAP_H

#include <cstdint>
#include <cstring>

namespace rastra::wire {

inline uint16_t get16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t get32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline void put16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline void put32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// The 12-byte header in front of every rectangle of a FramebufferUpdate.
inline void putRectHeader(void* p, int x, int y, int w, int h, int32_t encoding) {
    auto* b = static_cast<uint8_t*>(p);
    put16(b, static_cast<uint16_t>(x));
    put16(b + 2, static_cast<uint16_t>(y));
    put16(b + 4, static_cast<uint16_t>(w));
    put16(b + 6, static_cast<uint16_t>(h));
    put32(b + 8, static_cast<uint32_t>(encoding));
}

// Converts a 16- or 32-bit field between host order and wire order in place
// semantics: the value read from a wire-ordered struct field, or the value
// to store into one.  Symmetric, so one function serves both directions.
inline uint16_t swap16IfLE(uint16_t v) {
    uint16_t out;
    put16(&out, v);
    return out;
}
inline uint32_t swap32IfLE(uint32_t v) {
    uint32_t out;
    put32(&out, v);
    return out;
}

}  // namespace rastra::wire

#endif
