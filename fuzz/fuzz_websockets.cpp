// Feeds arbitrary bytes to a new connection on the RFB port over a real
// loopback socket: either as the whole conversation (the detector and the
// opening handshake see them), or after a valid handshake of one of the
// dialects (the frame decoder sees them, in a session state chosen by the
// second byte).  Whatever arrives must end in a closed connection, never in
// a crash, a hang or a leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <rastra/rfb.h>

#include "fuzz_util.h"

namespace {

rfbScreen* theScreen() {
    static rfbScreen* screen = [] {
        rfbLogEnable(0);
        rfbScreen* s = rfbGetScreen(nullptr, nullptr, 64, 48, 8, 3, 4);
        static std::vector<char> fb(64 * 48 * 4);
        s->frameBuffer = fb.data();
        s->maxClientWait = 100;
        return s;
    }();
    return screen;
}

const char* const kHandshakes[] = {
    "",  // the input is the whole conversation
    "GET /websockify HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
    "GET /websockify HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: base64\r\n\r\n",
    "GET /demo HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: o\r\n\r\n^n:ds[4U",
    "GET /demo HTTP/1.1\r\nHost: h\r\nOrigin: o\r\n\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 16384) return 0;
    const size_t mode = data[0] % (sizeof kHandshakes / sizeof kHandshakes[0]);
    static const int states[] = {rfbStateNormal, rfbStateProtocolVersion, rfbStateSecurityType,
                                 rfbStateInitialisation};
    const int state = states[data[1] % 4];
    std::string bytes = kHandshakes[mode];
    bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);
    // fewer than four bytes would only make the detector wait for more
    if (bytes.size() < 4) return 0;

    rfbScreen* screen = theScreen();
    int server, peer;
    if (!fuzzutil::tcpPair(&server, &peer)) return 0;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(peer, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(peer, SHUT_WR);
    rfbClientPtr cl = rfbNewClient(screen, server);
    if (cl) {
        if (mode != 0) {
            cl->state = state;
            cl->peerMajor = 3;
            cl->peerMinor = 8;
        }
        for (int i = 0; i < 10000 && cl->sock != -1; i++) rfbProcessClientMessage(cl);
        if (cl->sock != -1) rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
    }
    close(peer);
    return 0;
}
