// Listeners, the select loop, reverse connections and the exact-length
// reads and writes, all on real loopback sockets.
#include <gtest/gtest.h>

#include <rastra/rfb.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- logging

std::mutex logMutex;
std::string logText;

void captureLog(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(logMutex);
    logText += line;
}

// Routes rfbLog and rfbErr into logText for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : savedLog_(rfbLog), savedErr_(rfbErr) {
        clear();
        rfbLog = captureLog;
        rfbErr = captureLog;
    }
    ~LogCapture() {
        rfbLog = savedLog_;
        rfbErr = savedErr_;
    }
    static std::string text() {
        std::lock_guard<std::mutex> lock(logMutex);
        return logText;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(logMutex);
        logText.clear();
    }
    static bool has(const std::string& part) { return text().find(part) != std::string::npos; }
    static int count(const std::string& part) {
        std::string all = text();
        int n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }

private:
    rfbLogProc savedLog_;
    rfbLogProc savedErr_;
};

// ---------------------------------------------------------------- sockets

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

using testsockets::localPort;
using testsockets::loopback;

void setRecvTimeout(int fd, int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A TCP listener of the test itself on 127.0.0.1; port 0 picks a free one.
int testListener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 8) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int freeTcpPort() {
    Fd l(testListener(0));
    return l.fd < 0 ? -1 : localPort(l.fd);
}

bool portIsFree(int port) {
    Fd l(testListener(port));
    return l.fd >= 0;
}

int connectTo(int port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    setRecvTimeout(fd, 3000);
    return fd;
}

// A connected loopback TCP pair: peer is the test's end, server the library's.
bool loopbackPair(Fd& peer, Fd& server, int peerRcvbuf = 0) {
    Fd l(testListener(0));
    if (l.fd < 0) return false;
    peer.reset(connectTo(localPort(l.fd), peerRcvbuf));
    if (peer.fd < 0) return false;
    server.reset(accept(l.fd, nullptr, nullptr));
    return server.fd >= 0;
}

// Reads exactly n bytes (blocking, with the socket's receive time-out).
bool readAll(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool readsEof(int fd) {
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

int sessionCount(rfbScreen* screen) {
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIteratorWithClosed(screen);
    while (rfbClientIteratorNext(it)) ++n;
    rfbReleaseClientIterator(it);
    return n;
}

// Occupies every free descriptor below FD_SETSIZE, so that the next socket
// the library opens lands past the select set.
class DescriptorFiller {
public:
    bool fill() {
        rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) < 0) return false;
        if (lim.rlim_cur < FD_SETSIZE + 64) {
            if (lim.rlim_max < FD_SETSIZE + 64) return false;
            lim.rlim_cur = FD_SETSIZE + 64;
            if (setrlimit(RLIMIT_NOFILE, &lim) < 0) return false;
        }
        int base = open("/dev/null", O_RDONLY);
        if (base < 0) return false;
        fds_.push_back(base);
        for (;;) {
            int fd = dup(base);
            if (fd < 0) return false;
            if (fd >= FD_SETSIZE) {
                close(fd);
                return true;
            }
            fds_.push_back(fd);
        }
    }
    void release() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }
    ~DescriptorFiller() { release(); }

private:
    std::vector<int> fds_;
};

const char kGreeting[] = "RFB 003.008\n";

// ---------------------------------------------------------------- screen fixture

class SocketsScreen : public ::testing::Test {
protected:
    void SetUp() override {
        int argc = 1;
        char arg0[] = "rastra_tests";
        char* argv[] = {arg0, nullptr};
        screen = rfbGetScreen(&argc, argv, 32, 32, 8, 3, 4);
        ASSERT_NE(screen, nullptr);
        screen->bindAddress = htonl(INADDR_LOOPBACK);
        screen->port = 0;
        LogCapture::clear();
    }
    void TearDown() override {
        if (!screen) return;
        rfbShutdownSockets(screen);
        // sessions closed by a test are still listed; cleanup takes the open ones
        rfbClientIteratorPtr it = rfbGetClientIteratorWithClosed(screen);
        std::vector<rfbClientPtr> closed;
        for (rfbClientPtr cl; (cl = rfbClientIteratorNext(it)) != nullptr;)
            if (cl->sock == -1) closed.push_back(cl);
        rfbReleaseClientIterator(it);
        for (rfbClientPtr cl : closed) rfbClientConnectionGone(cl);
        rfbScreenCleanup(screen);
    }

    // Runs select passes until the screen has `want` sessions.
    bool acceptUntil(int want) {
        for (int i = 0; i < 20 && sessionCount(screen) < want; ++i) rfbCheckFds(screen, 100000);
        return sessionCount(screen) == want;
    }

    void listenOnFreePort() {
        screen->port = freeTcpPort();
        ASSERT_GT(screen->port, 0);
        rfbInitSockets(screen);
        ASSERT_GE(screen->listenFd, 0);
    }

    LogCapture logs;
    rfbScreen* screen = nullptr;
};

TEST_F(SocketsScreen, FixedPortListensAndAccepts) {
    listenOnFreePort();
    const int listenFd = screen->listenFd;
    EXPECT_TRUE(FD_ISSET(listenFd, &screen->watchedFds));
    EXPECT_EQ(screen->highestFd, listenFd);
    EXPECT_TRUE(LogCapture::has("Listening for VNC connections on TCP port " + std::to_string(screen->port) + "\n"));
    EXPECT_EQ(screen->netState, 1);

    // a second start changes nothing
    rfbInitSockets(screen);
    EXPECT_EQ(screen->listenFd, listenFd);

    Fd viewer(connectTo(screen->port));
    ASSERT_GE(viewer.fd, 0);
    EXPECT_GE(rfbCheckFds(screen, 1000000), 1);
    ASSERT_EQ(sessionCount(screen), 1);
    rfbClientPtr cl = screen->sessionList;
    ASSERT_NE(cl, nullptr);
    EXPECT_GE(cl->sock, 0);
    EXPECT_TRUE(FD_ISSET(cl->sock, &screen->watchedFds));
    EXPECT_TRUE(fcntl(cl->sock, F_GETFL) & O_NONBLOCK);
    int nodelay = 0;
    socklen_t optLen = sizeof nodelay;
    ASSERT_EQ(getsockopt(cl->sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &optLen), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_TRUE(LogCapture::has("Got connection from client 127.0.0.1\n"));

    char greeting[12];
    ASSERT_TRUE(readAll(viewer.fd, greeting, sizeof greeting));
    EXPECT_EQ(std::string(greeting, 12), kGreeting);

    rfbShutdownSockets(screen);
    EXPECT_EQ(screen->netState, 2);
    EXPECT_EQ(screen->listenFd, -1);
    EXPECT_FALSE(FD_ISSET(listenFd, &screen->watchedFds));
}

TEST_F(SocketsScreen, ProbingSkipsTakenPort) {
    // Hold 5900 ourselves; if something else holds it already, it is taken all the same.
    Fd held(testListener(5900));
    if (held.fd < 0 && errno != EADDRINUSE) GTEST_SKIP() << "cannot bind 127.0.0.1:5900: " << strerror(errno);
    if (!portIsFree(5901)) GTEST_SKIP() << "port 5901 is in use on this machine";

    screen->probePort = RFB_TRUE;
    rfbInitSockets(screen);
    ASSERT_GE(screen->listenFd, 0);
    EXPECT_EQ(screen->port, 5901);
    EXPECT_EQ(localPort(screen->listenFd), 5901);
    EXPECT_TRUE(LogCapture::has("Autoprobing TCP port \n"));
    EXPECT_TRUE(LogCapture::has("Autoprobing selected TCP port 5901\n"));
}

TEST_F(SocketsScreen, ProbingFailsWhenAllPortsTaken) {
    std::vector<std::unique_ptr<Fd>> held;
    for (int port = 5900; port < 6000; ++port) {
        auto fd = std::make_unique<Fd>(testListener(port));
        if (fd->fd < 0 && errno != EADDRINUSE)
            GTEST_SKIP() << "cannot bind 127.0.0.1:" << port << ": " << strerror(errno);
        held.push_back(std::move(fd));
    }
    screen->probePort = RFB_TRUE;
    rfbInitSockets(screen);
    EXPECT_EQ(screen->listenFd, -1);
    EXPECT_EQ(screen->netState, 1);
    EXPECT_TRUE(LogCapture::has("Failure autoprobing: "));
    EXPECT_FALSE(LogCapture::has("Autoprobing selected"));
}

TEST_F(SocketsScreen, PortZeroOpensNothing) {
    const int highest = screen->highestFd;
    rfbInitSockets(screen);
    EXPECT_EQ(screen->listenFd, -1);
    EXPECT_EQ(screen->udpFd, -1);
    EXPECT_EQ(screen->highestFd, highest);
    EXPECT_FALSE(LogCapture::has("Listening"));
    EXPECT_EQ(rfbCheckFds(screen, 0), 0);
}

TEST_F(SocketsScreen, PresetSocketBecomesOneSession) {
    Fd peer, server;
    ASSERT_TRUE(loopbackPair(peer, server));
    const int sock = server.release();  // the library owns it from here
    screen->presetSock = sock;
    screen->port = 5900;  // ignored in this mode
    rfbInitSockets(screen);
    EXPECT_EQ(screen->listenFd, -1);
    EXPECT_TRUE(FD_ISSET(sock, &screen->watchedFds));
    EXPECT_EQ(screen->highestFd, sock);

    rfbCheckFds(screen, 0);
    ASSERT_EQ(sessionCount(screen), 1);
    EXPECT_EQ(screen->sessionList->sock, sock);
    EXPECT_NE(screen->presetSockServed, 0);
    char greeting[12];
    ASSERT_TRUE(readAll(peer.fd, greeting, sizeof greeting));
    EXPECT_EQ(std::string(greeting, 12), kGreeting);

    rfbCheckFds(screen, 0);
    rfbCheckFds(screen, 0);
    EXPECT_EQ(sessionCount(screen), 1);

    // The session ends and its descriptor number is reused by something
    // else; shutting the sockets down must leave that descriptor alone.
    rfbClientPtr cl = screen->sessionList;
    rfbCloseClient(cl);
    rfbClientConnectionGone(cl);
    std::vector<std::unique_ptr<Fd>> opened;
    for (int i = 0; i < 64; ++i) {
        opened.push_back(std::make_unique<Fd>(open("/dev/null", O_RDONLY)));
        if (opened.back()->fd == sock || opened.back()->fd < 0) break;
    }
    if (opened.back()->fd != sock) GTEST_SKIP() << "descriptor " << sock << " was not reused";
    rfbShutdownSockets(screen);
    EXPECT_NE(fcntl(sock, F_GETFD), -1) << "an unrelated descriptor was closed";
}

TEST_F(SocketsScreen, PresetSocketPastSelectSetIsRefused) {
    Fd peer, server;
    ASSERT_TRUE(loopbackPair(peer, server));
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const int high = FD_SETSIZE + 100;
    if (lim.rlim_cur <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
    ASSERT_EQ(dup2(server.fd, high), high);
    server.reset();

    screen->presetSock = high;
    rfbInitSockets(screen);
    EXPECT_TRUE(LogCapture::has("descriptor " + std::to_string(high) +
                                " does not fit the select set, connection refused\n"));
    EXPECT_EQ(screen->presetSock, -1);
    EXPECT_EQ(fcntl(high, F_GETFD), -1);
    EXPECT_EQ(rfbCheckFds(screen, 0), 0);
    EXPECT_EQ(sessionCount(screen), 0);
    EXPECT_TRUE(readsEof(peer.fd));
}

TEST_F(SocketsScreen, AcceptPastSelectSetIsRefused) {
    listenOnFreePort();
    Fd viewer(connectTo(screen->port));
    ASSERT_GE(viewer.fd, 0);

    DescriptorFiller filler;
    if (!filler.fill()) GTEST_SKIP() << "cannot fill the descriptor table up to FD_SETSIZE";
    int result = rfbCheckFds(screen, 1000000);
    filler.release();

    EXPECT_EQ(result, -1);
    EXPECT_TRUE(LogCapture::has("rfbCheckFds: descriptor "));
    EXPECT_TRUE(LogCapture::has(" does not fit the select set, connection refused\n"));
    EXPECT_EQ(sessionCount(screen), 0);
    EXPECT_TRUE(readsEof(viewer.fd));
}

TEST_F(SocketsScreen, ListenerAloneReturnsRightAfterAccept) {
    listenOnFreePort();
    screen->drainInputEagerly = RFB_TRUE;
    Fd viewer(connectTo(screen->port));
    ASSERT_GE(viewer.fd, 0);

    // Another pass would wait the full 2 s in select.
    auto start = Clock::now();
    EXPECT_EQ(rfbCheckFds(screen, 2000000), 1);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(sessionCount(screen), 1);
}

TEST_F(SocketsScreen, DataFromViewerIsDispatched) {
    listenOnFreePort();
    Fd viewer(connectTo(screen->port));
    ASSERT_TRUE(acceptUntil(1));
    char greeting[12];
    ASSERT_TRUE(readAll(viewer.fd, greeting, sizeof greeting));

    // the viewer hangs up: the next pass hands its socket to the message
    // handler, which sees the close
    viewer.reset();
    rfbClientPtr cl = screen->sessionList;
    for (int i = 0; i < 10 && cl->sock != -1; ++i) rfbCheckFds(screen, 100000);
    EXPECT_EQ(cl->sock, -1);
}

TEST_F(SocketsScreen, CloseClientLowersHighestFd) {
    listenOnFreePort();
    Fd viewerA(connectTo(screen->port));
    Fd viewerB(connectTo(screen->port));
    ASSERT_TRUE(acceptUntil(2));

    rfbClientPtr low = screen->sessionList;
    rfbClientPtr high = low->next;
    ASSERT_NE(high, nullptr);
    if (low->sock > high->sock) std::swap(low, high);
    const int highSock = high->sock;
    EXPECT_EQ(screen->highestFd, highSock);

    static int closeHookCalls;
    closeHookCalls = 0;
    rfbProtocolExtension ext;
    memset(&ext, 0, sizeof ext);
    ext.clientClosed = [](rfbClientPtr, void*) { ++closeHookCalls; };
    ASSERT_NE(rfbEnableExtension(high, &ext, nullptr), 0);

    rfbCloseClient(high);
    EXPECT_EQ(high->sock, -1);
    EXPECT_FALSE(FD_ISSET(highSock, &screen->watchedFds));
    EXPECT_EQ(screen->highestFd, low->sock);
    EXPECT_EQ(closeHookCalls, 1);

    // closing again is harmless and does not run the hooks twice
    rfbCloseClient(high);
    EXPECT_EQ(screen->highestFd, low->sock);
    EXPECT_EQ(closeHookCalls, 1);

    rfbCloseClient(low);
    EXPECT_EQ(screen->highestFd, screen->listenFd);

    char greeting[12];
    for (int fd : {viewerA.fd, viewerB.fd}) {
        ASSERT_TRUE(readAll(fd, greeting, sizeof greeting));
        EXPECT_TRUE(readsEof(fd));
    }
}

TEST_F(SocketsScreen, ConnectReachesListeningViewer) {
    Fd viewerListener(testListener(0));
    ASSERT_GE(viewerListener.fd, 0);
    const int port = localPort(viewerListener.fd);
    char host[] = "127.0.0.1";

    int sock = rfbConnect(screen, host, port);
    ASSERT_GE(sock, 0);
    Fd owned(sock);
    EXPECT_TRUE(FD_ISSET(sock, &screen->watchedFds));
    EXPECT_GE(screen->highestFd, sock);
    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(LogCapture::has("Making connection to client on host 127.0.0.1 port " + std::to_string(port) + "\n"));
    Fd accepted(accept(viewerListener.fd, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0);
    FD_CLR(sock, &screen->watchedFds);

    // by name, blocking
    char name[] = "localhost";
    Fd byName(rfbConnectToTcpAddr(name, port));
    EXPECT_GE(byName.fd, 0);
    EXPECT_FALSE(fcntl(byName.fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketsScreen, ConnectFailures) {
    const int closedPort = freeTcpPort();
    char host[] = "127.0.0.1";
    errno = 0;
    EXPECT_EQ(rfbConnectToTcpAddr(host, closedPort), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    char unknown[] = "no-such-host.invalid";
    errno = 0;
    EXPECT_EQ(rfbConnectToTcpAddr(unknown, closedPort), -1);
    EXPECT_EQ(errno, EINVAL);

    fd_set before = screen->watchedFds;
    const int highest = screen->highestFd;
    EXPECT_EQ(rfbConnect(screen, host, closedPort), -1);
    EXPECT_TRUE(LogCapture::has("connection failed: "));
    EXPECT_EQ(memcmp(&before, &screen->watchedFds, sizeof before), 0);
    EXPECT_EQ(screen->highestFd, highest);
}

TEST(SocketsStringToAddr, Table) {
    struct Case {
        const char* text;
        int result;  // 1 true, 0 false, -1 either (depends on the resolver)
        const char* address;
    };
    const Case cases[] = {
        {nullptr, 1, "0.0.0.0"},
        {"", 1, "0.0.0.0"},
        {"any", 1, "0.0.0.0"},
        {"localhost", 1, "127.0.0.1"},
        {"127.0.0.1", 1, "127.0.0.1"},
        {"1.2.3.4", 1, "1.2.3.4"},
        {"ANY", -1, nullptr},
        {"no-such-host.invalid", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::string copy = c.text ? c.text : "";
        in_addr_t addr = 0xdeadbeef;
        rfbBool ok = rfbStringToAddr(c.text ? copy.data() : nullptr, &addr);
        if (c.result >= 0) {
            EXPECT_EQ(ok != 0, c.result == 1);
        }
        if (c.address) {
            EXPECT_EQ(addr, inet_addr(c.address));
        }
    }
    char text[] = "127.0.0.1";
    EXPECT_EQ(rfbStringToAddr(text, nullptr), 0);
    EXPECT_EQ(rfbStringToAddr(nullptr, nullptr), 0);
}

TEST(SocketsMisc, ListenersAndOptions) {
    LogCapture logs;
    EXPECT_EQ(rfbListenOnTCP6Port(5900, nullptr), -1);
    EXPECT_TRUE(LogCapture::has("This RastraServer does not have IPv6 support: "));

    Fd tcp(rfbListenOnTCPPort(0, htonl(INADDR_LOOPBACK)));
    ASSERT_GE(tcp.fd, 0);
    int port = localPort(tcp.fd);
    EXPECT_EQ(rfbListenOnTCPPort(port, htonl(INADDR_LOOPBACK)), -1);  // taken

    Fd udp(rfbListenOnUDPPort(0, htonl(INADDR_LOOPBACK)));
    ASSERT_GE(udp.fd, 0);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(udp.fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);

    EXPECT_NE(rfbSetNonBlocking(tcp.fd), 0);
    EXPECT_TRUE(fcntl(tcp.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(rfbSetNonBlocking(-1), 0);
    EXPECT_TRUE(LogCapture::has("Setting socket to non-blocking failed: "));
}

// ---------------------------------------------------------------- exact I/O

// A hand-built session record on one end of a loopback pair.
class SocketsExactIo : public ::testing::Test {
protected:
    void SetUp() override { build(0); }
    void TearDown() override { destroy(); }

    void build(int peerRcvbuf) {
        ASSERT_TRUE(loopbackPair(peer, server, peerRcvbuf));
        ASSERT_NE(rfbSetNonBlocking(server.fd), 0);
        screen = static_cast<rfbScreen*>(calloc(1, sizeof(rfbScreen)));
        cl = static_cast<rfbClientRecord*>(calloc(1, sizeof(rfbClientRecord)));
        ASSERT_TRUE(screen && cl);
        cl->screen = screen;
        cl->sock = server.fd;
        pthread_mutex_init(&cl->writeLock, nullptr);
        LogCapture::clear();
    }
    void destroy() {
        if (cl) {
            pthread_mutex_destroy(&cl->writeLock);
            free(cl);
            cl = nullptr;
        }
        free(screen);
        screen = nullptr;
        peer.reset();
        server.reset();
    }
    void peerSend(const char* bytes) { ASSERT_EQ(send(peer.fd, bytes, strlen(bytes), 0), (ssize_t)strlen(bytes)); }

    LogCapture logs;
    Fd peer, server;
    rfbScreen* screen = nullptr;
    rfbClientPtr cl = nullptr;
};

TEST_F(SocketsExactIo, ReadGivesUpOnStalledPeer) {
    peerSend("ab");  // part of what is wanted, then nothing
    char buf[4];
    auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(rfbReadExactTimeout(cl, buf, 4, 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(msSince(start), 150);
    EXPECT_LT(msSince(start), 2000);
    EXPECT_TRUE(LogCapture::has("ReadExact: select timeout\n"));
}

TEST_F(SocketsExactIo, TricklingPeerIsNotGivenUp) {
    // each byte comes 300 ms after the last: more than half the 500 ms
    // time-out, so only a per-wait time-out lets these succeed
    auto trickle = [this](const char* bytes) {
        return std::thread([this, bytes] {
            for (const char* p = bytes; *p; ++p) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                send(peer.fd, p, 1, 0);
            }
        });
    };
    char buf[4] = {};
    std::thread sender = trickle("wxy");
    EXPECT_EQ(rfbReadExactTimeout(cl, buf, 3, 500), 1);
    sender.join();
    EXPECT_EQ(std::string(buf, 3), "wxy");

    sender = trickle("pqr");
    EXPECT_EQ(rfbPeekExactTimeout(cl, buf, 3, 500), 1);
    sender.join();
    EXPECT_EQ(std::string(buf, 3), "pqr");
    EXPECT_FALSE(LogCapture::has("timeout"));
}

TEST_F(SocketsExactIo, PeekDoesNotConsume) {
    peerSend("abcdef");
    char buf[8] = {};
    ASSERT_EQ(rfbPeekExactTimeout(cl, buf, 4, 1000), 1);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(rfbPeekExactTimeout(cl, buf, 6, 1000), 1);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    ASSERT_EQ(rfbReadExactTimeout(cl, buf, 6, 1000), 1);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST_F(SocketsExactIo, PeekGivesUpOnShortData) {
    peerSend("ab");
    char buf[4];
    auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(rfbPeekExactTimeout(cl, buf, 4, 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(msSince(start), 250);
    EXPECT_LT(msSince(start), 2000);
    EXPECT_EQ(LogCapture::text(), "");  // a peek time-out is not logged

    // the two bytes are still there
    ASSERT_EQ(rfbReadExactTimeout(cl, buf, 2, 1000), 1);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST_F(SocketsExactIo, ZeroLengthTouchesNothing) {
    cl->sock = -1;  // any use of the socket would fail
    char buf[1];
    EXPECT_EQ(rfbReadExactTimeout(cl, buf, 0, 100), 1);
    EXPECT_EQ(rfbReadExact(cl, buf, -1), 1);
    EXPECT_EQ(rfbPeekExactTimeout(cl, buf, 0, 100), 1);
    EXPECT_EQ(rfbWriteExact(cl, buf, 0), 1);
    cl->sock = server.fd;
}

TEST_F(SocketsExactIo, PeerCloseReturnsZero) {
    peer.reset();
    char buf[4];
    EXPECT_EQ(rfbPeekExactTimeout(cl, buf, 4, 1000), 0);
    EXPECT_EQ(rfbReadExactTimeout(cl, buf, 4, 1000), 0);
}

TEST_F(SocketsExactIo, PeerCloseAfterPartialDataReturnsZero) {
    peerSend("xy");
    peer.reset();
    char buf[4];
    EXPECT_EQ(rfbReadExactTimeout(cl, buf, 4, 1000), 0);
}

TEST_F(SocketsExactIo, DescriptorPastSelectSetFailsWithEbadf) {
    cl->sock = FD_SETSIZE + 5;
    char buf[4] = {};
    errno = 0;
    EXPECT_EQ(rfbReadExactTimeout(cl, buf, 4, 100), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(rfbPeekExactTimeout(cl, buf, 4, 100), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(rfbWriteExact(cl, buf, 4), -1);
    EXPECT_EQ(errno, EBADF);
    cl->sock = server.fd;
}

TEST_F(SocketsExactIo, TimeoutComesFromScreenOrLibrary) {
    EXPECT_EQ(rfbMaxClientWait, 20000);
    char buf[1];

    screen->maxClientWait = 200;
    auto start = Clock::now();
    EXPECT_EQ(rfbReadExact(cl, buf, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(msSince(start), 2000);

    // no screen: the library-wide setting
    cl->screen = nullptr;
    rfbMaxClientWait = 300;
    start = Clock::now();
    EXPECT_EQ(rfbReadExact(cl, buf, 1), -1);
    long long waited = msSince(start);
    rfbMaxClientWait = 20000;
    cl->screen = screen;
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 2000);
}

TEST_F(SocketsExactIo, ConcurrentWritesDoNotInterleave) {
    int small = 4096;
    setsockopt(server.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const size_t chunk = 512 * 1024;
    std::vector<char> a(chunk, 'A'), b(chunk, 'B');
    std::vector<char> received(2 * chunk);
    std::atomic<bool> readOk{false};
    std::thread reader([&] { readOk = readAll(peer.fd, received.data(), received.size()); });
    int resultA = 0, resultB = 0;
    std::thread writerA([&] { resultA = rfbWriteExact(cl, a.data(), (int)a.size()); });
    std::thread writerB([&] { resultB = rfbWriteExact(cl, b.data(), (int)b.size()); });
    writerA.join();
    writerB.join();
    reader.join();
    EXPECT_EQ(resultA, 1);
    EXPECT_EQ(resultB, 1);
    ASSERT_TRUE(readOk);
    const char first = received[0];
    EXPECT_TRUE(first == 'A' || first == 'B');
    EXPECT_EQ(std::count(received.begin(), received.begin() + chunk, first), (long)chunk);
    EXPECT_EQ(std::count(received.begin() + chunk, received.end(), first == 'A' ? 'B' : 'A'), (long)chunk);
}

TEST_F(SocketsExactIo, StalledWriterIsGivenUp) {
    destroy();
    build(4096);  // small receive window on the peer, which never reads
    int small = 4096;
    setsockopt(server.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    screen->maxClientWait = 1000;  // one 5 s writability wait is enough

    std::vector<char> data(8 * 1024 * 1024, 'z');
    auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(rfbWriteExact(cl, data.data(), (int)data.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    long long waited = msSince(start);
    EXPECT_GE(waited, 4500);
    EXPECT_LT(waited, 9000);
}

}  // namespace
