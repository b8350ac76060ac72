// WebSockets frame building and base64, free of any session or socket so
// that the framing cost can be measured on its own.
#ifndef RASTRA_SERVER_TRANSPORT_WEBSOCKETS_FRAME_H
#define RASTRA_SERVER_TRANSPORT_WEBSOCKETS_FRAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rastra::ws {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: halves the table look-ups of the
// encoder, which frames every byte a base64 viewer gets.
struct Base64PairTable {
    uint16_t pair[4096];
    Base64PairTable() : pair() {
        for (int i = 0; i < 4096; i++) {
            const auto hi = static_cast<uint8_t>(kBase64Alphabet[i >> 6]);
            const auto lo = static_cast<uint8_t>(kBase64Alphabet[i & 63]);
            // stored in memory order: first character first
            const uint8_t bytes[2] = {hi, lo};
            uint16_t v = 0;
            std::memcpy(&v, bytes, 2);
            pair[i] = v;
        }
    }
};

// Value of a base64 character: 0..63, kPad for '=', kBad for anything else.
inline constexpr int kPad = 64;
inline constexpr int kBad = 65;
struct Base64DecodeTable {
    uint8_t value[256];
    Base64DecodeTable() : value() {
        for (int i = 0; i < 256; i++) value[i] = kBad;
        for (int i = 0; i < 64; i++) value[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
        value[static_cast<uint8_t>('=')] = kPad;
    }
};

inline const Base64PairTable& base64Pairs() {
    static const Base64PairTable table;
    return table;
}
inline const Base64DecodeTable& base64Values() {
    static const Base64DecodeTable table;
    return table;
}

inline constexpr size_t base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Standard alphabet with '=' padding; returns the number of characters.
inline size_t base64Encode(const uint8_t* src, size_t n, char* out) {
    const uint16_t* pair = base64Pairs().pair;
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        std::memcpy(o, &pair[v >> 12], 2);
        std::memcpy(o + 2, &pair[v & 0xFFF], 2);
        o += 4;
    }
    if (i < n) {
        const uint32_t v = (uint32_t{src[i]} << 16) | (i + 1 < n ? uint32_t{src[i + 1]} << 8 : 0);
        o[0] = kBase64Alphabet[v >> 18];
        o[1] = kBase64Alphabet[(v >> 12) & 63];
        o[2] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    return static_cast<size_t>(o - out);
}

// Decodes a complete base64 text (length a multiple of 4, padding only at
// the end); returns the number of bytes or -1 for malformed text.
inline long base64Decode(const char* text, size_t n, uint8_t* out) {
    if (n % 4 != 0) return -1;
    const uint8_t* value = base64Values().value;
    uint8_t* o = out;
    for (size_t i = 0; i < n; i += 4) {
        const uint8_t a = value[static_cast<uint8_t>(text[i])], b = value[static_cast<uint8_t>(text[i + 1])];
        const uint8_t c = value[static_cast<uint8_t>(text[i + 2])], d = value[static_cast<uint8_t>(text[i + 3])];
        const bool last = i + 4 == n;
        if (a >= kPad || b >= kPad || c == kBad || d == kBad) return -1;
        if (c == kPad && (d != kPad || !last)) return -1;
        if (d == kPad && !last) return -1;
        *o++ = static_cast<uint8_t>(a << 2 | b >> 4);
        if (c != kPad) *o++ = static_cast<uint8_t>(b << 4 | c >> 2);
        if (d != kPad) *o++ = static_cast<uint8_t>(c << 6 | d);
    }
    return static_cast<long>(o - out);
}

// Server-to-viewer RFC 6455 frames: never masked, FIN set, one frame per write.
inline constexpr size_t hybiHeaderLength(size_t payload) { return payload <= 125 ? 2 : payload <= 65535 ? 4 : 10; }

inline size_t hybiWriteHeader(uint8_t* out, bool text, size_t payload) {
    out[0] = text ? 0x81 : 0x82;
    if (payload <= 125) {
        out[1] = static_cast<uint8_t>(payload);
        return 2;
    }
    if (payload <= 65535) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(payload >> 8);
        out[3] = static_cast<uint8_t>(payload);
        return 4;
    }
    out[1] = 127;
    const uint64_t len = payload;
    for (int i = 0; i < 8; i++) out[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return 10;
}

inline size_t hybiFrameLength(size_t n, bool text) {
    const size_t payload = text ? base64Length(n) : n;
    return hybiHeaderLength(payload) + payload;
}

// out must hold hybiFrameLength(n, text) bytes; returns that length.
inline size_t hybiEncode(const uint8_t* src, size_t n, bool text, uint8_t* out) {
    const size_t payload = text ? base64Length(n) : n;
    const size_t header = hybiWriteHeader(out, text, payload);
    if (text)
        base64Encode(src, n, reinterpret_cast<char*>(out + header));
    else if (n)
        std::memcpy(out + header, src, n);
    return header + payload;
}

// Hixie frames: 0x00, base64 text, 0xFF.
inline size_t hixieFrameLength(size_t n) { return base64Length(n) + 2; }

inline size_t hixieEncode(const uint8_t* src, size_t n, uint8_t* out) {
    out[0] = 0x00;
    const size_t chars = base64Encode(src, n, reinterpret_cast<char*>(out + 1));
    out[1 + chars] = 0xFF;
    return chars + 2;
}

}  // namespace rastra::ws

#endif
