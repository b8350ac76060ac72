// The viewer's side of a session, for protocol-level tests: builds client
// messages and reads what the server sends.
#ifndef RASTRA_TESTS_SUPPORT_VIEWER_H
#define RASTRA_TESTS_SUPPORT_VIEWER_H

#include <string>
#include <vector>

#include "protocol/rfbswap.h"
#include "test_util.h"

namespace testviewer {

using rastra::wire::get16;
using rastra::wire::get32;

// Plays the viewer by hand: small packers build client messages as byte strings, and a reader
// splits one server update into rectangles with their payloads. A test opens a session that is put
// straight into the normal state, sends it a message, which the server handles on the calling
// thread, and then reads the reply from the peer socket. Since nothing is buffered between reads,
// each payload length must be exact or the following rectangle header is read from the wrong
// place.
inline std::string u8(int v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16(int v) {
    char b[2];
    rastra::wire::put16(b, static_cast<uint16_t>(v));
    return std::string(b, 2);
}
inline std::string u32(uint32_t v) {
    char b[4];
    rastra::wire::put32(b, v);
    return std::string(b, 4);
}

inline std::string setEncodings(const std::vector<int32_t>& encs) {
    std::string m = u8(rfbSetEncodings) + u8(0) + u16(static_cast<int>(encs.size()));
    // The cast keeps the bits of negative pseudo-encodings: -1 goes out as FF FF FF FF.
    for (int32_t e : encs) m += u32(static_cast<uint32_t>(e));
    return m;
}
inline std::string updateRequest(bool incremental, int x, int y, int w, int h) {
    return u8(rfbFramebufferUpdateRequest) + u8(incremental ? 1 : 0) + u16(x) + u16(y) + u16(w) + u16(h);
}
inline std::string pointer(int mask, int x, int y) { return u8(rfbPointerEvent) + u8(mask) + u16(x) + u16(y); }
inline std::string key(bool down, uint32_t sym) { return u8(rfbKeyEvent) + u8(down ? 1 : 0) + u16(0) + u32(sym); }
inline std::string cutText(const std::string& text) {
    return u8(rfbClientCutText) + u8(0) + u16(0) + u32(static_cast<uint32_t>(text.size())) + text;
}
// 16 bytes: four single bytes, three 16-bit maxima, three shifts and three of padding.
inline std::string pixelFormat(const rfbPixelFormat& f) {
    return u8(f.bitsPerPixel) + u8(f.depth) + u8(f.bigEndian ? 1 : 0) + u8(f.trueColour ? 1 : 0) + u16(f.redMax) +
           u16(f.greenMax) + u16(f.blueMax) + u8(f.redShift) + u8(f.greenShift) + u8(f.blueShift) + std::string(3, '\0');
}
inline std::string setPixelFormat(const rfbPixelFormat& f) { return u8(rfbSetPixelFormat) + std::string(3, '\0') + pixelFormat(f); }

struct Rect {
    int x, y, w, h;
    int32_t encoding;
    std::string payload;
};

// When ok is false, rects still holds the rectangles read before the failure.
struct Update {
    bool ok = false;
    int count = 0;  // as in the header
    std::vector<Rect> rects;
};

// Reads one FramebufferUpdate; pixel payloads use bytesPerPixel.  Knows Raw,
// CopyRect and the pseudo-rectangles without cursor payloads.
inline Update readUpdate(int fd, int bytesPerPixel, int timeoutMs = 3000) {
    Update u;
    std::string h = testutil::readBytes(fd, 4, timeoutMs);
    // Another message type also ends here, with its first four bytes already consumed.
    if (h.size() != 4 || h[0] != rfbFramebufferUpdate) return u;
    u.count = get16(h.data() + 2);
    // A count of 0xFFFF means the number is not known in advance; only a LastRect ends the loop
    // then.
    for (int i = 0; u.count == 0xFFFF || i < u.count; i++) {
        std::string rh = testutil::readBytes(fd, 12, timeoutMs);
        if (rh.size() != 12) return u;
        Rect r{get16(rh.data()), get16(rh.data() + 2), get16(rh.data() + 4), get16(rh.data() + 6),
               static_cast<int32_t>(get32(rh.data() + 8)), {}};
        size_t len = 0;
        switch (r.encoding) {
        case rfbEncodingRaw:
            len = static_cast<size_t>(r.w) * r.h * bytesPerPixel;
            break;
        case rfbEncodingCopyRect:
            len = 4;
            break;
        case rfbEncodingSupportedMessages:
            len = 64;
            break;
        case rfbEncodingSupportedEncodings:
        case rfbEncodingServerIdentity:
            // These carry their payload's byte length in the width field.
            len = static_cast<size_t>(r.w);
            break;
        case rfbEncodingPointerPos:
        case rfbEncodingNewFBSize:
        case rfbEncodingLastRect:
        case rfbEncodingKeyboardLedState:
            break;
        case rfbEncodingXCursor:
            // Six bytes of colours, then two bitmaps with rows rounded up to whole bytes: 16x16
            // gives 6 + 2 * 2 * 16 = 70. An empty cursor has no colours either.
            len = r.w && r.h ? 6 + 2 * ((r.w + 7) / 8) * r.h : 0;
            break;
        case rfbEncodingRichCursor:
            // Pixels, then one mask: 19x21 at 4 bytes gives 1596 + 3 * 21 = 1659.
            len = static_cast<size_t>(r.w) * r.h * bytesPerPixel + ((r.w + 7) / 8) * r.h;
            break;
        default:
            return u;  // unknown payload: cannot go on
        }
        r.payload = testutil::readBytes(fd, len, timeoutMs);
        if (r.payload.size() != len) return u;
        u.rects.push_back(r);
        // The marker itself is already in rects.
        if (r.encoding == rfbEncodingLastRect) break;
    }
    u.ok = true;
    return u;
}

// A session in the normal state on a real loopback connection.
struct NormalSession {
    rfbClientPtr cl = nullptr;
    // Not closed by this struct; that is left to the test.
    int peer = -1;
};

inline NormalSession normalSession(testutil::TestScreen& t) {
    NormalSession s;
    s.peer = t.addSession(&s.cl);
    // Takes the 12-byte version greeting off the socket, so that the next read starts at a server
    // message.
    testutil::readBytes(s.peer, 12);
    s.cl->state = rfbStateNormal;
    return s;
}

// Sends bytes as the viewer and lets the server handle one message.
inline void send(const NormalSession& s, const std::string& bytes) {
    testutil::writeAll(s.peer, bytes);
    // Runs after the write because it reads the message from the session's socket; a string with
    // two messages needs a second call.
    rfbProcessClientMessage(s.cl);
}

}  // namespace testviewer

#endif
