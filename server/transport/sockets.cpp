// Listening, accepting and connecting sockets of a screen, the plain stream,
// and the exact-length reads and writes every other module uses to talk to a
// viewer, over whichever stream its session has.
#include "server/transport/transport.h"
#include "server/transport/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/scoped_lock.h"

extern "C" {
// Milliseconds, so 20000 is 20 seconds. clientTimeoutMs falls back to it when a session's screen
// sets no positive limit of its own.
int rfbMaxClientWait = 20000;
}

namespace {

using rastra::fdInSelectRange;

// accept() failed for want of descriptors or memory: waiting on the
// listener again would find it readable at once.
bool exhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The caller must have checked that fd fits the set. highestFd only grows here; rfbCloseClient is
// where it shrinks again.
void watch(rfbScreen* screen, int fd) {
    FD_SET(fd, &screen->watchedFds);
    if (fd > screen->highestFd) screen->highestFd = fd;
}

void unwatch(rfbScreen* screen, int fd) {
    if (fdInSelectRange(fd)) FD_CLR(fd, &screen->watchedFds);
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

// The plain socket: the session's descriptor is read at every call, since
// closing the session sets it to -1 from another thread.
struct PlainStream final : rfbStream {
    int read(rfbClientPtr cl, char* buf, int len) const override {
        const int sock = cl->sock;
        if (sock < 0) return badDescriptor();
        return static_cast<int>(::read(sock, buf, static_cast<size_t>(len)));
    }
    int peek(rfbClientPtr cl, char* buf, int len) const override {
        const int sock = cl->sock;
        if (sock < 0) return badDescriptor();
        return static_cast<int>(recv(sock, buf, static_cast<size_t>(len), MSG_PEEK | MSG_DONTWAIT));
    }
    int write(rfbClientPtr cl, const char* buf, int len, bool more) const override {
        const int sock = cl->sock;
        if (sock < 0) return badDescriptor();
        // inside an update, tell the kernel more is coming so that the pieces
        // of one update travel together
        if (more) return static_cast<int>(send(sock, buf, static_cast<size_t>(len), MSG_MORE | MSG_NOSIGNAL));
        return static_cast<int>(::write(sock, buf, static_cast<size_t>(len)));
    }
    bool buffered(rfbClientPtr) const override { return false; }
    void close(rfbClientPtr) const override {}

private:
    static int badDescriptor() {
        errno = EBADF;
        return -1;
    }
};

const PlainStream thePlainStream;

// Lowest level of rfbWriteExact; the caller holds writeLock.
int writeExactLocked(rfbClientPtr cl, const char* buf, int len, int timeoutMs) {
    const rfbStream& stream = rastra::transport::streamOf(cl);
    len = stream.frame(cl, buf, len, &buf);
    if (len < 0) return -1;
    if (len <= 0) return 1;

    int waitedMs = 0;
    while (len > 0) {
        int sock = cl->sock;
        if (!fdInSelectRange(sock)) {
            errno = EBADF;
            return -1;
        }
        int n = stream.write(cl, buf, len, cl->moreToCome);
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

bool fdFitsSelectSet(int fd, const char* where) {
    if (fdInSelectRange(fd)) return true;
    rfbErr("%s: descriptor %d does not fit the select set, connection refused\n", where, fd);
    return false;
}

// A null client, a client without a screen, and a zero or negative screen limit all give the
// global default.
int clientTimeoutMs(rfbClientPtr client) {
    if (client && client->screen && client->screen->maxClientWait > 0) return client->screen->maxClientWait;
    return rfbMaxClientWait;
}

int acceptConnection(int listenFd, char* host, size_t hostSize) {
    sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    socklen_t peerLen = sizeof peer;
    int sock = accept(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (sock < 0) {
        const int error = errno;
        if (!exhausted(error)) rfbLogPerror("rfbCheckFds: accept");
        errno = error;
        return -1;
    }
    if (!fdFitsSelectSet(sock, "rfbCheckFds")) {
        close(sock);
        return -1;
    }
    if (!rfbSetNonBlocking(sock)) {
        close(sock);
        return -1;
    }
    if (!setNoDelay(sock)) {
        rfbLogPerror("rfbCheckFds: setsockopt");
        close(sock);
        return -1;
    }
    snprintf(host, hostSize, "unknown");
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, static_cast<socklen_t>(hostSize));
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, host, static_cast<socklen_t>(hostSize));
    return sock;
}

bool AcceptPause::startIfExhausted(int error, const char* where) {
    if (!exhausted(error)) return false;
    untilMs_ = monotonicMs() + kPauseMs;
    rfbErr("%s: accept: %s; not accepting new connections for %lld ms\n", where, strerror(error), kPauseMs);
    return true;
}

long long AcceptPause::remainingMs() const {
    const long long left = untilMs_ - monotonicMs();
    return untilMs_ != 0 && left > 0 ? left : 0;
}

bool transportHasBufferedInput(rfbClientPtr client) { return transport::streamOf(client).buffered(client); }

void closeSessionStream(rfbClientPtr client) {
    const int sock = client->sock;
    transport::streamOf(client).close(client);
    free(client->webSocketsPath);
    client->webSocketsPath = nullptr;
    shutdown(sock, SHUT_RDWR);
    close(sock);
    client->sock = -1;
}

const rfbStream& transport::plainStream() { return thePlainStream; }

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

int rfbReadExactTimeout(rfbClientPtr cl, char* buf, int len, int timeout) {
    if (len <= 0) return 1;
    const rfbStream& stream = rastra::transport::streamOf(cl);
    while (len > 0) {
        int sock = cl->sock;
        if (!fdInSelectRange(sock)) {
            errno = EBADF;
            return -1;
        }
        int n = stream.read(cl, buf, len);
        if (n > 0) {
            buf += n;
            len -= n;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
        // decrypted bytes never make the socket readable again
        if (stream.buffered(cl)) continue;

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

int rfbPeekExactTimeout(rfbClientPtr cl, char* buf, int len, int timeout) {
    // A short peek leaves the socket readable, so select cannot wait for the
    // rest; such peeks are repeated at this interval until more bytes show
    // up, and given up when none arrive within the timeout.
    const long long shortPeekPollMs = 5;
    int shortSeen = 0;
    long long shortDeadline = 0;
    const rfbStream& stream = rastra::transport::streamOf(cl);

    while (len > 0) {
        int sock = cl->sock;
        if (!fdInSelectRange(sock)) {
            errno = EBADF;
            return -1;
        }
        int n = stream.peek(cl, buf, len);
        if (n == len) return 1;
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
        }
        // a short peek with decrypted bytes pending is a short peek all the
        // same: it waits below, with the deadline, instead of spinning

        if (n > 0) {
            long long now = rastra::monotonicMs();
            if (n > shortSeen) {
                shortSeen = n;
                shortDeadline = now + timeout;
            } else if (now >= shortDeadline) {
                errno = ETIMEDOUT;
                return -1;
            }
            long long left = shortDeadline - now;
            rastra::sleepMs(left < shortPeekPollMs ? left : shortPeekPollMs);
            continue;
        }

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
    rastra::ScopedLock hold(cl->writeLock);
    return writeExactLocked(cl, buf, len, timeoutMs);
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
