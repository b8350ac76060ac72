// SPDX-License-Identifier: MIT
// One pass of the select loop over a screen's sockets: new connections, the
// UDP input socket and the sessions whose sockets are readable; and closing
// a session, which the core does around the transport's close of its stream.
#include "server/core/private.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/scoped_lock.h"

namespace rastra {

void processClientInput(rfbClientPtr cl) {
    // TLS or the WebSockets decoder may hold further messages that the
    // socket will never signal again
    do {
        rfbProcessClientMessage(cl);
    } while (cl->sock != -1 && transportHasBufferedInput(cl));
}

}  // namespace rastra

namespace {

using rastra::fdInSelectRange;

// Gives every idle, watched session a chance to send file-transfer data.
void sendFileTransferChunks(rfbScreen* screen) {
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    if (!it) return;
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it)) != nullptr) {
        int sock = cl->sock;
        if (cl->onHold || !fdInSelectRange(sock) || !FD_ISSET(sock, &screen->watchedFds)) continue;
        rfbSendFileTransferChunk(cl);
    }
    rfbReleaseClientIterator(it);
}

void servePresetSocket(rfbScreen* screen) {
    screen->presetSockServed = RFB_TRUE;
    if (!rastra::fdFitsSelectSet(screen->presetSock, "rfbCheckFds")) {
        if (screen->presetSock >= 0) close(screen->presetSock);
        screen->presetSock = -1;
        return;
    }
    rfbNewClientConnection(screen, screen->presetSock);
}

// Handles a readable UDP socket; false when the pass must end with -1.
bool serveUdp(rfbScreen* screen) {
    if (!screen->udpClient) rfbNewUDPClient(screen);

    sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    socklen_t senderLen = sizeof sender;
    char first;
    // MSG_DONTWAIT: a datagram reported ready may still be gone by now, and
    // the event loop must not block on it.
    if (recvfrom(screen->udpFd, &first, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                 &senderLen) < 0) {
        rfbLogPerror("rfbCheckFds: UDP: recvfrom");
        screen->udpConnected = RFB_FALSE;
        return true;
    }
    if (!screen->udpConnected || memcmp(&sender, &screen->udpPeer, sizeof sender) != 0) {
        rfbLog("rfbCheckFds: UDP: got connection\n");
        memcpy(&screen->udpPeer, &sender, sizeof sender);
        screen->udpConnected = RFB_TRUE;
        if (connect(screen->udpFd, reinterpret_cast<sockaddr*>(&screen->udpPeer), sizeof screen->udpPeer) < 0) {
            rfbLogPerror("rfbCheckFds: UDP: connect");
            screen->udpConnected = RFB_FALSE;
            return false;
        }
        rfbNewUDPConnection(screen, screen->udpFd);
    }
    rfbProcessUDPInput(screen);
    return true;
}

// Accepts one connection waiting on fd into a new session.  False when none
// was made: logged, or (out of descriptors) the screen's accept pause begun.
bool acceptInto(rfbScreen* screen, int fd) {
    char host[INET6_ADDRSTRLEN];
    const int sock = rastra::acceptConnection(fd, host, sizeof host);
    if (sock < 0) {
        if (screen->priv) screen->priv->acceptPause.startIfExhausted(errno, "rfbCheckFds");
        return false;
    }
    rfbLog("Got connection from client %s\n", host);
    rfbNewClient(screen, sock);
    return true;
}

}  // namespace

extern "C" {

int rfbCheckFds(rfbScreen* screen, long usec) {
    if (!screen->presetSockServed && screen->presetSock != -1) servePresetSocket(screen);

    int result = 0;
    do {
        fd_set readyFds = screen->watchedFds;
        const int listeners[] = {screen->listenFd, screen->listenFd6};
        // while paused the listeners are left out, and the sessions served
        const bool paused = screen->priv && screen->priv->acceptPause.active();
        if (paused)
            for (int fd : listeners)
                if (fdInSelectRange(fd)) FD_CLR(fd, &readyFds);
        timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = usec;
        int ready = select(screen->highestFd + 1, &readyFds, nullptr, nullptr, &tv);
        if (ready == 0) {
            sendFileTransferChunks(screen);
            return result;
        }
        if (ready < 0) {
            if (errno != EINTR) rfbLogPerror("rfbCheckFds: select");
            return -1;
        }
        result += ready;
        int pending = ready;

        for (int fd : listeners) {
            if (!fdInSelectRange(fd) || !FD_ISSET(fd, &readyFds)) continue;
            // out of descriptors the sessions are served all the same; any
            // other failure ends the pass as it always has
            if (!acceptInto(screen, fd) && !(screen->priv && screen->priv->acceptPause.active())) return -1;
            FD_CLR(fd, &readyFds);
            if (--pending == 0) return result;
        }

        int udpFd = screen->udpFd;
        if (fdInSelectRange(udpFd) && FD_ISSET(udpFd, &readyFds)) {
            if (!serveUdp(screen)) return -1;
            FD_CLR(udpFd, &readyFds);
            if (--pending == 0) return result;
        }

        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        if (it) {
            rfbClientPtr cl;
            while ((cl = rfbClientIteratorNext(it)) != nullptr) {
                int sock = cl->sock;
                if (cl->onHold || !fdInSelectRange(sock) || !FD_ISSET(sock, &screen->watchedFds)) continue;
                if (FD_ISSET(sock, &readyFds))
                    rastra::processClientInput(cl);
                else
                    rfbSendFileTransferChunk(cl);
            }
            rfbReleaseClientIterator(it);
        }
    } while (screen->drainInputEagerly);
    return result;
}

rfbBool rfbProcessNewConnection(rfbScreen* screen) {
    fd_set listenFds;
    FD_ZERO(&listenFds);
    int maxFd = -1;
    const int listeners[] = {screen->listenFd, screen->listenFd6};
    for (int fd : listeners) {
        if (!fdInSelectRange(fd)) continue;
        FD_SET(fd, &listenFds);
        if (fd > maxFd) maxFd = fd;
    }
    // Without a listener the untimed wait below would never return.
    if (maxFd < 0) return RFB_FALSE;
    if (screen->highestFd > maxFd) maxFd = screen->highestFd;
    if (select(maxFd + 1, &listenFds, nullptr, nullptr, nullptr) < 0) {
        rfbLogPerror("rfbProcessNewConnection: error in select");
        return RFB_FALSE;
    }

    int chosen = -1;
    if (fdInSelectRange(screen->listenFd) && FD_ISSET(screen->listenFd, &listenFds)) chosen = screen->listenFd;
    if (fdInSelectRange(screen->listenFd6) && FD_ISSET(screen->listenFd6, &listenFds)) chosen = screen->listenFd6;
    if (chosen < 0) return RFB_FALSE;

    return acceptInto(screen, chosen) ? RFB_TRUE : RFB_FALSE;
}

void rfbCloseClient(rfbClientPtr cl) {
    if (!cl) return;
    // The hooks release per-connection data, so they run once per
    // connection: a second close of the same session must not repeat them.
    if (cl->sock != -1) {
        rfbExtensionSlot* slot = cl->enabledExtensions;
        while (slot) {
            rfbExtensionSlot* following = slot->next;
            if (slot->extension && slot->extension->clientClosed) slot->extension->clientClosed(cl, slot->data);
            slot = following;
        }
    }

    rastra::ScopedLock hold(cl->regionLock);
    if (cl->sock != -1) {
        int sock = cl->sock;
        rfbScreen* screen = cl->screen;
        if (screen && fdInSelectRange(sock)) {
            FD_CLR(sock, &screen->watchedFds);
            if (sock == screen->highestFd) {
                int highest = 0;
                for (int fd = sock - 1; fd > 0; --fd) {
                    if (FD_ISSET(fd, &screen->watchedFds)) {
                        highest = fd;
                        break;
                    }
                }
                screen->highestFd = highest;
            }
        }
        rastra::closeSessionStream(cl);
    }
    pthread_cond_signal(&cl->regionCond);
}

}  // extern "C"
