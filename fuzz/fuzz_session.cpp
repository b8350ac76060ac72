// Feeds arbitrary bytes to one viewer session over a real loopback
// connection, starting in a state chosen by the first byte, and handles
// input until the session closes.  Whatever a viewer sends must end in a
// closed connection, never in a crash, a hang or a leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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
        s->plainRfbOnly = RFB_TRUE;  // WebSockets detection has a target of its own
        return s;
    }();
    return screen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    rfbScreen* screen = theScreen();
    int server, peer;
    if (!fuzzutil::tcpPair(&server, &peer)) return 0;
    rfbClientPtr cl = rfbNewClient(screen, server);
    if (!cl) {
        close(peer);
        return 0;
    }
    static const int states[] = {rfbStateProtocolVersion, rfbStateSecurityType, rfbStateAuthentication,
                                 rfbStateInitialisation, rfbStateNormal, rfbStateInitialisationShared};
    cl->state = states[data[0] % 6];
    cl->peerMajor = 3;
    cl->peerMinor = 8;
    size_t off = 1;
    while (off < size) {
        ssize_t n = write(peer, data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(peer, SHUT_WR);
    for (int i = 0; i < 10000 && cl->sock != -1; i++) rfbProcessClientMessage(cl);
    if (cl->sock != -1) rfbCloseClient(cl);
    rfbClientConnectionGone(cl);
    close(peer);
    return 0;
}
