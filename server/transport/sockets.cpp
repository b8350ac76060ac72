// Listening, accepting and connecting sockets of a screen, one pass of the
// select loop, and the exact-length reads and writes every other module uses
// to talk to a viewer.
#include "server/core/private.h"
#include "server/transport/websockets_hooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
// Milliseconds, so 20000 is 20 seconds. clientTimeoutMs falls back to it when a session's screen
// sets no positive limit of its own.
int rfbMaxClientWait = 20000;
}

namespace rastra {

void processClientInput(rfbClientPtr cl) {
    // TLS or the WebSockets decoder may hold further messages that the
    // socket will never signal again
    do {
        // Runs once before any test, because the caller has already seen the socket become
        // readable. Handling a message may close the session, so sock is tested before the
        // buffered-input check.
        rfbProcessClientMessage(cl);
    } while (cl->sock != -1 && transportHasBufferedInput(cl));
}

}  // namespace rastra

namespace {

// Silent form of the check, for places that only clean up.
bool fits(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

// The caller must have checked that fd fits the set. highestFd only grows here; rfbCloseClient is
// where it shrinks again.
void watch(rfbScreen* screen, int fd) {
    FD_SET(fd, &screen->watchedFds);
    if (fd > screen->highestFd) screen->highestFd = fd;
}

// Leaves highestFd alone. A bound that is too high only makes select look at empty bits, while one
// that is too low would hide sockets.
void unwatch(rfbScreen* screen, int fd) {
    if (fits(fd)) FD_CLR(fd, &screen->watchedFds);
}

// close() on an error path must not hide the error that got us there.
void closeKeepErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// Turns off Nagle's algorithm, so small protocol messages leave at once instead of waiting for
// earlier data to be acknowledged.
bool setNoDelay(int sock) {
    int one = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 becomes 1 s and 500000
// us.
timeval msToTimeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Waits for sock to become readable (or to have an exception pending).
int waitReadable(int sock, int ms) {
    // The result is select's own: positive when ready, 0 on timeout, negative on error. An
    // exception counts as ready too, so the caller's next read finds out what happened. sock must
    // already have passed fits().
    fd_set readFds, exceptFds;
    FD_ZERO(&readFds);
    FD_ZERO(&exceptFds);
    FD_SET(sock, &readFds);
    FD_SET(sock, &exceptFds);
    timeval tv = msToTimeval(ms);
    return select(sock + 1, &readFds, nullptr, &exceptFds, &tv);
}

// The monotonic clock does not jump when the wall clock is set, so deadlines built on it stay
// valid.
long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(long long ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // When a signal interrupts the sleep, nanosleep stores the remaining time back in ts, so the
    // loop sleeps only what is left rather than starting over.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Dotted quad first; otherwise the first IPv4 address the resolver gives.
// getaddrinfo rather than gethostbyname: this may run on several threads.
bool resolveIPv4(const char* host, in_addr_t* out) {
    in_addr parsed;
    // inet_pton returns 1 only for a well-formed address, so numeric hosts never reach the
    // resolver. Both routes give the address in network byte order.
    if (inet_pton(AF_INET, host, &parsed) == 1) {
        *out = parsed.s_addr;
        return true;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    // The address is copied out before freeaddrinfo releases the list. When no entry qualifies,
    // out stays unwritten and the result is false.
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
            *out = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
}

// port is in host byte order and converted here, while iface must already be in network byte
// order. Returns an open descriptor the caller owns, or -1 with errno describing the step that
// failed.
int openBoundSocket(int type, int port, in_addr_t iface) {
    int sock = socket(AF_INET, type, 0);
    if (sock < 0) return -1;
    int one = 1;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = iface;
    // The order matters: SO_REUSEADDR has to be set before bind to have an effect, and it lets a
    // restarted server take its port while old connections linger in TIME_WAIT. Datagram sockets
    // skip listen, which applies to stream sockets only.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        (type == SOCK_STREAM && listen(sock, 32) < 0)) {
        closeKeepErrno(sock);
        return -1;
    }
    return sock;
}

// Gives every idle, watched session a chance to send file-transfer data.
void sendFileTransferChunks(rfbScreen* screen) {
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    if (!it) return;
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it)) != nullptr) {
        int sock = cl->sock;
        // Testing the live watchedFds skips sessions whose socket has been closed or taken out of
        // the loop.
        if (cl->onHold || !fits(sock) || !FD_ISSET(sock, &screen->watchedFds)) continue;
        rfbSendFileTransferChunk(cl);
    }
    rfbReleaseClientIterator(it);
}

void servePresetSocket(rfbScreen* screen) {
    // Set before anything can fail, so rfbCheckFds tries the preset socket once only.
    // rfbShutdownSockets reads the same flag to decide whether the descriptor is still its own to
    // close.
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
    // The UDP pseudo-client is created on first use and then kept for later datagrams.
    if (!screen->udpClient) rfbNewUDPClient(screen);

    sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    socklen_t senderLen = sizeof sender;
    char first;
    // MSG_DONTWAIT: a datagram reported ready may still be gone by now, and
    // the event loop must not block on it.
    if (recvfrom(screen->udpFd, &first, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                 &senderLen) < 0) {
        // A failed peek drops the association but returns true, so the pass goes on to the other
        // sockets. The next datagram then takes the new-peer path below.
        rfbLogPerror("rfbCheckFds: UDP: recvfrom");
        screen->udpConnected = RFB_FALSE;
        return true;
    }
    // The whole structure is compared, which is why sender was zeroed first: stray padding bytes
    // would make a known peer look new. The port counts as well, so the same host sending from
    // another port is a new peer.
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
    // The datagram was only peeked at above, so it is still queued in full for this call.
    rfbProcessUDPInput(screen);
    return true;
}

// Lowest level of rfbWriteExact; the caller holds writeLock.
int writeExactLocked(rfbClientPtr cl, const char* buf, int len, int timeoutMs) {
    // The message is framed once, before the loop. A partial write then resumes inside the same
    // frame instead of wrapping the remainder in a second one.
    if (cl->webSocketsContext) {
        char* framed = nullptr;
        int framedLen = webSocketsEncode(cl, buf, len, &framed);
        if (framedLen < 0) {
            rfbErr("WriteExact: WebSockets encode error\n");
            return -1;
        }
        buf = framed;
        len = framedLen;
    }
    if (len <= 0) return 1;

    int waitedMs = 0;
    while (len > 0) {
        // Read afresh each round, since rfbCloseClient sets it to -1 and a stale copy could name a
        // reused descriptor.
        int sock = cl->sock;
        if (!fits(sock)) {
            errno = EBADF;
            return -1;
        }
        // inside an update, tell the kernel more is coming so that the pieces
        // of one update travel together
        int n = cl->tlsContext ? rfbssl_write(cl, buf, len)
                : cl->moreToCome ? static_cast<int>(send(sock, buf, len, MSG_MORE | MSG_NOSIGNAL))
                                 : static_cast<int>(write(sock, buf, len));
        // Any progress resets the wait, so the timeout limits how long the viewer may stall, not
        // how long the whole message may take.
        if (n > 0) {
            buf += n;
            len -= n;
            waitedMs = 0;
            continue;
        }
        if (n == 0) {
            rfbErr("WriteExact: write returned 0?\n");
            return 0;
        }
        if (errno == EINTR) continue;
        // Only a full send buffer leads to the wait below; other errors go back to the caller with
        // errno intact. The TLS path is judged by errno in the same way.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return n;

        fd_set writeFds;
        FD_ZERO(&writeFds);
        FD_SET(sock, &writeFds);
        timeval tv;
        tv.tv_sec = 5;
        tv.tv_usec = 0;
        int ready = select(sock + 1, nullptr, &writeFds, nullptr, &tv);
        if (ready > 0) {
            waitedMs = 0;
        } else if (ready == 0) {
            // Time is counted in whole 5-second slices, so the limit rounds up: 20000 ms gives up
            // after four empty waits, 12000 ms after three, at about 15 seconds.
            waitedMs += 5000;
            if (waitedMs >= timeoutMs) {
                errno = ETIMEDOUT;
                return -1;
            }
        } else if (errno != EINTR) {
            rfbLogPerror("WriteExact: select");
            return ready;
        }
    }
    return 1;
}

}  // namespace

namespace rastra {

// FD_SET on a descriptor outside the set would write past the end of the fd_set. With an
// FD_SETSIZE of 1024, descriptor 1023 passes and 1024 is refused. The caller still owns a refused
// descriptor and has to close it.
bool fdFitsSelectSet(int fd, const char* where) {
    if (fits(fd)) return true;
    rfbErr("%s: descriptor %d does not fit the select set, connection refused\n", where, fd);
    return false;
}

// A null client, a client without a screen, and a zero or negative screen limit all give the
// global default.
int clientTimeoutMs(rfbClientPtr client) {
    if (client && client->screen && client->screen->maxClientWait > 0) return client->screen->maxClientWait;
    return rfbMaxClientWait;
}

}  // namespace rastra

extern "C" {

// netState is 1 once started and 2 after rfbShutdownSockets. Only 1 blocks a start, so sockets can
// be opened again after a shutdown.
void rfbInitSockets(rfbScreen* screen) {
    if (!screen || screen->netState == 1) return;
    // Set first, so that a failed start is not retried by a second call.
    screen->netState = 1;

    // A preset socket replaces listening altogether: each path in this block returns before any
    // TCP or UDP port is opened.
    if (screen->presetSock != -1) {
        int sock = screen->presetSock;
        if (!rastra::fdFitsSelectSet(sock, "rfbInitSockets")) {
            if (sock >= 0) close(sock);
            screen->presetSock = -1;
            return;
        }
        if (!rfbSetNonBlocking(sock)) return;
        if (!setNoDelay(sock)) {
            rfbLogPerror("setsockopt");
            return;
        }
        FD_ZERO(&screen->watchedFds);
        FD_SET(sock, &screen->watchedFds);
        screen->highestFd = sock;
        return;
    }

    if (screen->probePort) {
        FD_ZERO(&screen->watchedFds);
        rfbLog("Autoprobing TCP port \n");
        int sock = -1;
        int port = 5900;
        // Tries 5900 to 5999 and keeps the first port that can be bound and listened on. Any
        // failure moves on to the next one, not only a port in use.
        for (; port < 6000; ++port) {
            sock = rfbListenOnTCPPort(port, screen->bindAddress);
            if (sock >= 0) break;
        }
        if (sock < 0) {
            rfbLogPerror("Failure autoprobing");
            return;
        }
        if (!rastra::fdFitsSelectSet(sock, "rfbInitSockets")) {
            close(sock);
            return;
        }
        // Written back so that later readers of screen->port see the port really in use.
        screen->port = port;
        rfbLog("Autoprobing selected TCP port %d\n", port);
        screen->listenFd = sock;
        FD_SET(sock, &screen->watchedFds);
        screen->highestFd = sock;
    } else if (screen->port > 0) {
        FD_ZERO(&screen->watchedFds);
        int sock = rfbListenOnTCPPort(screen->port, screen->bindAddress);
        if (sock < 0) {
            rfbLogPerror("ListenOnTCPPort");
            return;
        }
        if (!rastra::fdFitsSelectSet(sock, "rfbInitSockets")) {
            close(sock);
            return;
        }
        rfbLog("Listening for VNC connections on TCP port %d\n", screen->port);
        screen->listenFd = sock;
        FD_SET(sock, &screen->watchedFds);
        screen->highestFd = sock;
    }

    if (screen->udpPort != 0) {
        rfbLog("rfbInitSockets: listening for input on UDP port %d\n", screen->udpPort);
        int sock = rfbListenOnUDPPort(screen->udpPort, screen->bindAddress);
        if (sock < 0) {
            rfbLogPerror("ListenOnUDPPort");
            return;
        }
        if (!rastra::fdFitsSelectSet(sock, "rfbInitSockets")) {
            close(sock);
            return;
        }
        screen->udpFd = sock;
        rfbLog("Listening for VNC connections on TCP port %d\n", screen->port);
        // watch() raises highestFd only if needed, so a TCP listener with a higher descriptor
        // stays inside select's range.
        watch(screen, sock);
    }
}

void rfbShutdownSockets(rfbScreen* screen) {
    // Acts only on started sockets, which makes a second shutdown harmless. Client sessions are
    // not closed here.
    if (!screen || screen->netState != 1) return;
    screen->netState = 2;

    if (screen->presetSock >= 0) {
        // Once served, the descriptor belongs to its session, which closes it;
        // closing it here again could hit an unrelated, reused descriptor.
        if (!screen->presetSockServed) {
            close(screen->presetSock);
            unwatch(screen, screen->presetSock);
        }
        screen->presetSock = -1;
    }
    // Pointers rather than values, so the loop can also reset each field to -1 and nothing later
    // uses a closed descriptor.
    int* owned[] = {&screen->listenFd, &screen->listenFd6, &screen->udpFd};
    for (int* fd : owned) {
        if (*fd < 0) continue;
        close(*fd);
        unwatch(screen, *fd);
        *fd = -1;
    }
}

// Returns the number of ready descriptors summed over the passes, 0 when nothing happened within
// usec, or -1 on an error. usec bounds each select, not the whole call: 50000 waits up to 50 ms
// per pass.
int rfbCheckFds(rfbScreen* screen, long usec) {
    if (!screen->presetSockServed && screen->presetSock != -1) servePresetSocket(screen);

    int result = 0;
    // Runs once unless drainInputEagerly is set. Then it repeats until a select times out or an
    // early return is taken: passes with 2, 1 and 0 ready descriptors return 3.
    do {
        // select overwrites the set it is given, and may change the timeout too, so both are
        // rebuilt on each pass.
        fd_set readyFds = screen->watchedFds;
        timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = usec;
        int ready = select(screen->highestFd + 1, &readyFds, nullptr, nullptr, &tv);
        if (ready == 0) {
            // A quiet pass is used to move file transfers forward.
            sendFileTransferChunks(screen);
            return result;
        }
        if (ready < 0) {
            // An interrupting signal is not logged, but it still ends the call with -1.
            if (errno != EINTR) rfbLogPerror("rfbCheckFds: select");
            return -1;
        }
        result += ready;
        // Counts ready descriptors not yet handled. With a listener and one viewer ready it starts
        // at 2, drops to 1 after the accept, and the viewers are still visited. With the listener
        // alone it reaches 0 and the call returns before the client loop.
        int pending = ready;

        const int listeners[] = {screen->listenFd, screen->listenFd6};
        for (int fd : listeners) {
            if (!fits(fd) || !FD_ISSET(fd, &readyFds)) continue;
            if (!rfbProcessNewConnection(screen)) return -1;
            FD_CLR(fd, &readyFds);
            if (--pending == 0) return result;
        }

        int udpFd = screen->udpFd;
        if (fits(udpFd) && FD_ISSET(udpFd, &readyFds)) {
            if (!serveUdp(screen)) return -1;
            FD_CLR(udpFd, &readyFds);
            if (--pending == 0) return result;
        }

        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        if (it) {
            rfbClientPtr cl;
            while ((cl = rfbClientIteratorNext(it)) != nullptr) {
                int sock = cl->sock;
                // watchedFds is consulted again, not just readyFds, because handling an earlier
                // client may have closed this one since select returned.
                if (cl->onHold || !fits(sock) || !FD_ISSET(sock, &screen->watchedFds)) continue;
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
        if (!fits(fd)) continue;
        FD_SET(fd, &listenFds);
        if (fd > maxFd) maxFd = fd;
    }
    // Without a listener the untimed wait below would never return.
    if (maxFd < 0) return RFB_FALSE;
    // Widens only the scanned range; listenFds still holds nothing but the listeners.
    if (screen->highestFd > maxFd) maxFd = screen->highestFd;
    // A null timeout waits until a connection arrives. rfbCheckFds calls this only after a
    // listener was reported ready, so it does not normally linger here.
    if (select(maxFd + 1, &listenFds, nullptr, nullptr, nullptr) < 0) {
        rfbLogPerror("rfbProcessNewConnection: error in select");
        return RFB_FALSE;
    }

    int chosen = -1;
    if (fits(screen->listenFd) && FD_ISSET(screen->listenFd, &listenFds)) chosen = screen->listenFd;
    // When both listeners are ready, listenFd6 wins and the other connection stays queued for a
    // later call.
    if (fits(screen->listenFd6) && FD_ISSET(screen->listenFd6, &listenFds)) chosen = screen->listenFd6;
    if (chosen < 0) return RFB_FALSE;

    sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    socklen_t peerLen = sizeof peer;
    int sock = accept(chosen, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (sock < 0) {
        rfbLogPerror("rfbCheckFds: accept");
        return RFB_FALSE;
    }
    // Until rfbNewClient takes the socket no session owns it, so each failure from here on has to
    // close it. Returning false makes rfbCheckFds end its pass with -1.
    if (!rastra::fdFitsSelectSet(sock, "rfbCheckFds")) {
        close(sock);
        return RFB_FALSE;
    }
    if (!rfbSetNonBlocking(sock)) {
        close(sock);
        return RFB_FALSE;
    }
    if (!setNoDelay(sock)) {
        rfbLogPerror("rfbCheckFds: setsockopt");
        close(sock);
        return RFB_FALSE;
    }

    char host[INET6_ADDRSTRLEN] = "unknown";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, sizeof host);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, host, sizeof host);
    rfbLog("Got connection from client %s\n", host);
    rfbNewClient(screen, sock);
    return RFB_TRUE;
}

// May be called repeatedly: once sock is -1, a further call only signals the condition.
void rfbCloseClient(rfbClientPtr cl) {
    if (!cl) return;
    // The hooks release per-connection data, so they run once per
    // connection: a second close of the same session must not repeat them.
    if (cl->sock != -1) {
        rfbExtensionSlot* slot = cl->enabledExtensions;
        while (slot) {
            // The next pointer is saved first, because a hook may release its own slot.
            rfbExtensionSlot* following = slot->next;
            if (slot->extension && slot->extension->clientClosed) slot->extension->clientClosed(cl, slot->data);
            slot = following;
        }
    }

    pthread_mutex_lock(&cl->regionLock);
    // Tested again under regionLock, since the hooks ran without it and the session may have been
    // closed in between.
    if (cl->sock != -1) {
        int sock = cl->sock;
        rfbScreen* screen = cl->screen;
        if (screen && fits(sock)) {
            // Taken out of the set before close, so a new descriptor that reuses the number is not
            // watched by accident.
            FD_CLR(sock, &screen->watchedFds);
            if (sock == screen->highestFd) {
                int highest = 0;
                // Searches downward for the next watched descriptor: closing 9 with 4 and 7 still
                // watched gives 7. With none left the bound becomes 0.
                for (int fd = sock - 1; fd > 0; --fd) {
                    if (FD_ISSET(fd, &screen->watchedFds)) {
                        highest = fd;
                        break;
                    }
                }
                screen->highestFd = highest;
            }
        }
        // TLS state is torn down while its socket is still open.
        if (cl->tlsContext) rfbssl_destroy(cl);
        free(cl->webSocketsPath);
        cl->webSocketsPath = nullptr;
        // shutdown ends the connection in both directions even if another thread is blocked on
        // this socket, which close alone does not guarantee.
        shutdown(sock, SHUT_RDWR);
        close(sock);
        // This is the closed mark: the read, peek and write loops turn it into EBADF, and
        // processClientInput stops on it.
        cl->sock = -1;
    }
    // Signalled even when already closed, so a thread waiting on regionCond wakes and can look at
    // sock again.
    pthread_cond_signal(&cl->regionCond);
    pthread_mutex_unlock(&cl->regionLock);
}

int rfbConnect(rfbScreen* screen, char* host, int port) {
    rfbLog("Making connection to client on host %s port %d\n", host ? host : "(null)", port);
    int sock = rfbConnectToTcpAddr(host, port);
    if (sock < 0) {
        rfbLogPerror("connection failed");
        return -1;
    }
    // Done only after the connection is up. On a non-blocking socket connect would return at once
    // with EINPROGRESS, which rfbConnectToTcpAddr treats as a failure.
    if (!rfbSetNonBlocking(sock)) {
        close(sock);
        return -1;
    }
    if (!setNoDelay(sock)) {
        rfbLogPerror("setsockopt failed");
        close(sock);
        return -1;
    }
    if (!rastra::fdFitsSelectSet(sock, "rfbConnect")) {
        close(sock);
        return -1;
    }
    // On success the socket is already watched, and the caller receives the descriptor.
    watch(screen, sock);
    return sock;
}

int rfbConnectToTcpAddr(char* host, int port) {
    in_addr_t addr;
    if (!host || !resolveIPv4(host, &addr)) {
        // Resolver failures do not reliably set errno, so it is set here for callers that log with
        // it, such as rfbConnect.
        errno = EINVAL;
        return -1;
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = addr;
    if (connect(sock, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
        closeKeepErrno(sock);
        return -1;
    }
    return sock;
}

int rfbListenOnTCPPort(int port, in_addr_t iface) { return openBoundSocket(SOCK_STREAM, port, iface); }

int rfbListenOnTCP6Port(int port, const char* iface) {
    (void)port;
    (void)iface;
    // Set before logging so that the message carries a fitting system error text. The call always
    // returns -1.
    errno = EAFNOSUPPORT;
    rfbLogPerror("This RastraServer does not have IPv6 support");
    return -1;
}

int rfbListenOnUDPPort(int port, in_addr_t iface) { return openBoundSocket(SOCK_DGRAM, port, iface); }

rfbBool rfbSetNonBlocking(int sock) {
    // The current flags are read first and O_NONBLOCK is added, since F_SETFL replaces the whole
    // set.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        rfbLogPerror("Setting socket to non-blocking failed");
        return RFB_FALSE;
    }
    return RFB_TRUE;
}

// Null, empty and "any" mean all interfaces. The result is in network byte order, ready to pass as
// iface to the listen functions, and is left unwritten when a name does not resolve.
rfbBool rfbStringToAddr(char* string, in_addr_t* addr) {
    if (!addr) return RFB_FALSE;
    if (!string || !*string || strcmp(string, "any") == 0) {
        *addr = htonl(INADDR_ANY);
        return RFB_TRUE;
    }
    if (strcmp(string, "localhost") == 0) {
        *addr = htonl(INADDR_LOOPBACK);
        return RFB_TRUE;
    }
    return resolveIPv4(string, addr) ? RFB_TRUE : RFB_FALSE;
}

// Returns 1 once all len bytes are in buf, 0 if the peer closed first, and a negative value on
// error. timeout applies to each wait, so a slow sender that keeps delivering can take longer in
// total.
int rfbReadExactTimeout(rfbClientPtr cl, char* buf, int len, int timeout) {
    if (len <= 0) return 1;
    while (len > 0) {
        int sock = cl->sock;
        if (!fits(sock)) {
            errno = EBADF;
            return -1;
        }
        int n;
        if (cl->webSocketsContext)
            n = webSocketsDecode(cl, buf, len);
        else if (cl->tlsContext)
            n = rfbssl_read(cl, buf, len);
        else
            n = static_cast<int>(read(sock, buf, len));

        if (n > 0) {
            buf += n;
            len -= n;
            continue;
        }
        // Also returned when the peer closes midway. The bytes read so far are consumed, so the
        // caller cannot retry the message.
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
        // Decrypted bytes held by the TLS layer do not make the socket readable, so select could
        // wait the full timeout while data is at hand.
        if (cl->tlsContext && rfbssl_pending(cl) > 0) continue;

        int ready = waitReadable(sock, timeout);
        if (ready < 0) {
            rfbLogPerror("ReadExact: select");
            return ready;
        }
        if (ready == 0) {
            rfbErr("ReadExact: select timeout\n");
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return 1;
}

int rfbReadExact(rfbClientPtr cl, char* buf, int len) {
    return rfbReadExactTimeout(cl, buf, len, rastra::clientTimeoutMs(cl));
}

// Looks at the next len bytes without consuming them, so a later read gets them again. Results
// follow rfbReadExactTimeout. WebSockets framing is not decoded here: the bytes seen are those on
// the socket or inside the TLS stream.
int rfbPeekExactTimeout(rfbClientPtr cl, char* buf, int len, int timeout) {
    // A short peek leaves the socket readable, so select cannot wait for the
    // rest; such peeks are repeated at this interval until more bytes show
    // up, and given up when none arrive within the timeout.
    const long long shortPeekPollMs = 5;
    int shortSeen = 0;
    long long shortDeadline = 0;

    while (len > 0) {
        int sock = cl->sock;
        if (!fits(sock)) {
            errno = EBADF;
            return -1;
        }
        int n = cl->tlsContext ? rfbssl_peek(cl, buf, len) : static_cast<int>(recv(sock, buf, len, MSG_PEEK));
        if (n == len) return 1;
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
        }
        // a short peek with decrypted bytes pending is a short peek all the
        // same: it waits below, with the deadline, instead of spinning

        if (n > 0) {
            long long now = monotonicMs();
            // Only a longer peek moves the deadline. With len 4 and timeout 100, 1 byte at time 0
            // sets it to 100, 3 bytes at 40 move it to 140, and still 3 bytes at 140 fail with
            // ETIMEDOUT.
            if (n > shortSeen) {
                shortSeen = n;
                shortDeadline = now + timeout;
            } else if (now >= shortDeadline) {
                errno = ETIMEDOUT;
                return -1;
            }
            long long left = shortDeadline - now;
            // Never sleeps past the deadline: with 3 ms left it sleeps 3, not 5.
            sleepMs(left < shortPeekPollMs ? left : shortPeekPollMs);
            continue;
        }

        // Reached only when nothing is queued at all, the case in which select can really wait for
        // data.
        int ready = waitReadable(sock, timeout);
        if (ready < 0) {
            rfbLogPerror("PeekExact: select");
            return ready;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return 1;
}

int rfbWriteExact(rfbClientPtr cl, const char* buf, int len) {
    int timeoutMs = rastra::clientTimeoutMs(cl);
    // Held for the whole message, so writes from several threads cannot interleave their bytes or
    // frames.
    pthread_mutex_lock(&cl->writeLock);
    int result = writeExactLocked(cl, buf, len, timeoutMs);
    pthread_mutex_unlock(&cl->writeLock);
    return result;
}

void rfbDisconnectUDPSock(rfbScreen* screen) {
    // With the flag cleared, serveUdp treats the next sender as new, whoever it is. The socket
    // itself stays open and watched.
    screen->udpConnected = RFB_FALSE;
    // Dissolve the association too: a connected UDP socket only receives
    // from its peer, so a forgotten peer would otherwise lock out every
    // other sender.
    if (screen->udpFd >= 0) {
        struct sockaddr unspec;
        memset(&unspec, 0, sizeof unspec);
        // Connecting a datagram socket to an AF_UNSPEC address is the standard way to remove its
        // peer.
        unspec.sa_family = AF_UNSPEC;
        (void)connect(screen->udpFd, &unspec, sizeof unspec);
    }
}

}  // extern "C"
