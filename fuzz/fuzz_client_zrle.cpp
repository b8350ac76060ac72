// ZRLE and ZYWRLE rectangles into a fixed 128x96 framebuffer through the
// client library's public API: a record in session-playback mode reads the
// messages built from the input, HandleRFBServerMessage runs until one fails.
//
// Input: one byte choosing the pixel format (low nibble) and the quality
// (high nibble), then rectangles, each
//   flags (bit 0: ZYWRLE, bit 1: the payload is sent as it is instead of
//          being deflated), x, y, w, h (taken modulo what fits),
//   length (u16, big-endian), payload.
// Wrapping the payload in stored deflate blocks on one stream for the whole
// input lets the fuzzer work on the tile data; the pass-through flag
// reaches the inflate checks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rastra/rfbclient.h>

#include "../tests/support/formats.h"
#include "fuzz_util.h"

namespace {

constexpr int kWidth = 128, kHeight = 96;

using testformats::makeFormat;

const rfbPixelFormat kFormats[8] = {
    makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0),    makeFormat(32, 24, true, 255, 255, 255, 16, 8, 0),
    makeFormat(32, 24, false, 255, 255, 255, 8, 16, 24),   makeFormat(32, 30, true, 1023, 1023, 1023, 20, 10, 0),
    makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0),       makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0),
    makeFormat(16, 15, true, 31, 31, 31, 10, 5, 0),        makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6),
};

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    rfbClientLog = fuzzutil::quiet;
    rfbClientErr = fuzzutil::quiet;
    const rfbPixelFormat& f = kFormats[data[0] & 7];
    const int quality = (data[0] >> 4) % 10;

    // the session: every message behind an 8-byte time stamp
    std::string session;
    bool streamBegun = false;
    size_t at = 1;
    while (at + 7 <= size) {
        const uint8_t flags = data[at];
        const int x = data[at + 1] % kWidth, y = data[at + 2] % kHeight;
        const int w = data[at + 3] % (kWidth - x + 1), h = data[at + 4] % (kHeight - y + 1);
        size_t n = size_t(data[at + 5]) << 8 | data[at + 6];
        at += 7;
        if (n > size - at) n = size - at;
        std::string piece;
        if (flags & 2) {
            piece.assign(reinterpret_cast<const char*>(data + at), n);
        } else {
            // a zlib header once, then one stored block per rectangle,
            // ending at a byte boundary as a sync flush does
            if (!streamBegun) piece = "\x78\x01";
            streamBegun = true;
            piece += '\0';
            piece += static_cast<char>(n & 0xFF);
            piece += static_cast<char>(n >> 8);
            piece += static_cast<char>(~n & 0xFF);
            piece += static_cast<char>((~n >> 8) & 0xFF);
            piece.append(reinterpret_cast<const char*>(data + at), n);
        }
        at += n;
        session += std::string(8, '\0');
        session += std::string("\0\0", 2);
        put16(session, 1);
        put16(session, static_cast<unsigned>(x));
        put16(session, static_cast<unsigned>(y));
        put16(session, static_cast<unsigned>(w));
        put16(session, static_cast<unsigned>(h));
        put32(session, (flags & 1) ? rfbEncodingZYWRLE : rfbEncodingZRLE);
        put32(session, static_cast<uint32_t>(piece.size()));
        session += piece;
    }
    if (session.empty()) return 0;

    rfbClient* client = fuzzutil::playbackClient(session.data(), session.size(), f, kWidth, kHeight);
    if (client == nullptr) return 0;
    client->imageQuality = quality;
    while (client->frameBuffer != nullptr && HandleRFBServerMessage(client)) {
    }
    fuzzutil::freePlaybackClient(client);
    return 0;
}
