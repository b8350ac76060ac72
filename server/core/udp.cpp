// Key and pointer input over UDP: one RFB input message per datagram, from
// one peer at a time, which the select loop connects the socket to.
#include "server/core/private.h"

#include "protocol/rfbswap.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Largest datagram looked at; anything longer is cut and then refused.
constexpr int kMaxDatagram = 20;

// Byte sent to every new peer so that it knows its input is heard.
constexpr unsigned char kGreeting = 50;

}  // namespace

extern "C" {

void rfbNewUDPConnection(rfbScreen* screen, int sock) {
    (void)screen;
    if (write(sock, &kGreeting, 1) != 1) rfbLogPerror("rfbNewUDPConnection: write");
}

void rfbProcessUDPInput(rfbScreen* screen) {
    rfbClientPtr cl = screen->udpClient;
    unsigned char buf[kMaxDatagram];

    if (!cl || cl->onHold) {
        // Nobody takes the input; drop the datagram, or the socket would stay
        // readable and the event loop would spin on it.
        (void)recv(screen->udpFd, buf, sizeof buf, MSG_DONTWAIT);
        return;
    }

    ssize_t n = read(screen->udpFd, buf, sizeof buf);
    if (n <= 0) {
        if (n < 0) rfbLogPerror("rfbProcessUDPInput: read");
        rfbDisconnectUDPSock(screen);
        return;
    }

    switch (buf[0]) {
        case rfbKeyEvent:
            if (n != sz_rfbKeyEventMsg) {
                rfbErr("rfbProcessUDPInput: key event incorrect length\n");
                rfbDisconnectUDPSock(screen);
                return;
            }
            if (screen->onKeyEvent) screen->onKeyEvent(buf[1], rastra::wire::get32(buf + 4), cl);
            break;
        case rfbPointerEvent:
            if (n != sz_rfbPointerEventMsg) {
                rfbErr("rfbProcessUDPInput: ptr event incorrect length\n");
                rfbDisconnectUDPSock(screen);
                return;
            }
            if (screen->onPointerEvent)
                screen->onPointerEvent(buf[1], rastra::wire::get16(buf + 2), rastra::wire::get16(buf + 4), cl);
            break;
        default:
            rfbErr("rfbProcessUDPInput: unknown message type %d\n", buf[0]);
            rfbDisconnectUDPSock(screen);
            return;
    }
}

}  // extern "C"
