// Key and pointer input over UDP, through the select loop, on loopback.
#include <gtest/gtest.h>

#include <rastra/rfb.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/sockets.h"

namespace {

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

int logCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(logMutex);
    int n = 0;
    for (size_t at = logText.find(part); at != std::string::npos; at = logText.find(part, at + 1)) ++n;
    return n;
}

struct Event {
    char kind;  // 'k' key, 'p' pointer
    int a, b, c;
    rfbClientPtr client;
};
std::vector<Event> events;

void onKey(rfbBool down, uint32_t key, rfbClientPtr cl) { events.push_back({'k', down, (int)key, 0, cl}); }
void onPointer(int mask, int x, int y, rfbClientPtr cl) { events.push_back({'p', mask, x, y, cl}); }

rfbNewClientAction nextVerdict = rfbClientAccept;
rfbNewClientAction decide(rfbClientPtr) { return nextVerdict; }

using testsockets::localPort;
using testsockets::loopback;

int boundUdp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int freeUdpPort() {
    int fd = boundUdp();
    int port = localPort(fd);
    close(fd);
    return port;
}

std::vector<uint8_t> keyMsg(bool down, uint32_t key) {
    return {rfbKeyEvent, static_cast<uint8_t>(down ? 1 : 0), 0, 0, static_cast<uint8_t>(key >> 24),
            static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
}

std::vector<uint8_t> pointerMsg(int mask, int x, int y) {
    return {rfbPointerEvent,          static_cast<uint8_t>(mask), static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(x), static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y)};
}

class UdpInput : public ::testing::Test {
protected:
    void SetUp() override {
        savedLog_ = rfbLog;
        savedErr_ = rfbErr;
        rfbLog = captureLog;
        rfbErr = captureLog;
        start();
    }
    void TearDown() override {
        stop();
        for (int fd : senders_) close(fd);
        nextVerdict = rfbClientAccept;
        rfbLog = savedLog_;
        rfbErr = savedErr_;
    }

    void start() {
        int argc = 1;
        char arg0[] = "rastra_tests";
        char* argv[] = {arg0, nullptr};
        screen = rfbGetScreen(&argc, argv, 32, 32, 8, 3, 4);
        ASSERT_NE(screen, nullptr);
        screen->bindAddress = htonl(INADDR_LOOPBACK);
        screen->port = 0;  // no TCP listener: UDP is served on its own
        screen->udpPort = freeUdpPort();
        screen->onKeyEvent = onKey;
        screen->onPointerEvent = onPointer;
        screen->onNewSession = decide;
        rfbInitSockets(screen);
        ASSERT_GE(screen->udpFd, 0);
        ASSERT_EQ(screen->listenFd, -1);
        events.clear();
        std::lock_guard<std::mutex> lock(logMutex);
        logText.clear();
    }
    void stop() {
        if (!screen) return;
        rfbShutdownSockets(screen);
        rfbScreenCleanup(screen);
        screen = nullptr;
    }

    // A peer of its own address, sending to the screen's UDP port.
    int sender() {
        int fd = boundUdp();
        sockaddr_in to = loopback(screen->udpPort);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        senders_.push_back(fd);
        return fd;
    }
    static void sendBytes(int fd, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    }
    // The next byte the server sent to this peer, or -1 when none came.
    static int greeting(int fd, int ms = 1000) {
        timeval tv;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char byte;
        return recv(fd, &byte, 1, 0) == 1 ? byte : -1;
    }

    rfbScreen* screen = nullptr;

private:
    rfbLogProc savedLog_ = nullptr;
    rfbLogProc savedErr_ = nullptr;
    std::vector<int> senders_;
};

TEST_F(UdpInput, KeyAndPointerReachCallbacks) {
    int peer = sender();
    sendBytes(peer, keyMsg(true, 0xff0d));
    EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
    EXPECT_EQ(greeting(peer), 50);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 'k');
    EXPECT_NE(events[0].a, 0);
    EXPECT_EQ(events[0].b, 0xff0d);
    ASSERT_NE(screen->udpClient, nullptr);
    EXPECT_EQ(events[0].client, screen->udpClient);
    EXPECT_EQ(screen->udpClient->sock, screen->udpFd);
    EXPECT_NE(screen->udpConnected, 0);
    EXPECT_EQ(logCount("rfbCheckFds: UDP: got connection\n"), 1);

    // the same peer again: no new greeting, no reconnection
    sendBytes(peer, pointerMsg(5, 258, 513));
    EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
    sendBytes(peer, keyMsg(false, 'a'));
    EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
    EXPECT_EQ(greeting(peer, 100), -1);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, 'p');
    EXPECT_EQ(events[1].a, 5);
    EXPECT_EQ(events[1].b, 258);
    EXPECT_EQ(events[1].c, 513);
    EXPECT_EQ(events[2].kind, 'k');
    EXPECT_EQ(events[2].a, 0);
    EXPECT_EQ(events[2].b, 'a');
    EXPECT_EQ(logCount("rfbCheckFds: UDP: got connection\n"), 1);

    // a forgotten peer is greeted anew
    rfbDisconnectUDPSock(screen);
    EXPECT_EQ(screen->udpConnected, 0);
    sendBytes(peer, keyMsg(true, 'b'));
    EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
    EXPECT_EQ(greeting(peer), 50);
    EXPECT_EQ(logCount("rfbCheckFds: UDP: got connection\n"), 2);
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(UdpInput, MalformedDatagramForgetsThePeer) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    std::vector<uint8_t> longKey = keyMsg(true, 'x');
    longKey.push_back(0);
    std::vector<uint8_t> longPointer = pointerMsg(1, 2, 3);
    longPointer.push_back(0);
    const Case cases[] = {
        {"7-byte key", {rfbKeyEvent, 1, 0, 0, 0, 0, 'x'}, "rfbProcessUDPInput: key event incorrect length\n"},
        {"9-byte key", longKey, "rfbProcessUDPInput: key event incorrect length\n"},
        {"5-byte pointer", {rfbPointerEvent, 1, 0, 2, 0}, "rfbProcessUDPInput: ptr event incorrect length\n"},
        {"7-byte pointer", longPointer, "rfbProcessUDPInput: ptr event incorrect length\n"},
        {"unknown type", {9, 0}, "rfbProcessUDPInput: unknown message type 9\n"},
        {"empty", {}, nullptr},
    };

    int peer = sender();
    sendBytes(peer, keyMsg(true, 'k'));
    ASSERT_EQ(rfbCheckFds(screen, 1000000), 1);
    ASSERT_EQ(greeting(peer), 50);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = events.size();
        int logged = c.log ? logCount(c.log) : 0;
        sendBytes(peer, c.bytes);
        EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
        EXPECT_EQ(events.size(), before);
        EXPECT_EQ(screen->udpConnected, 0);
        if (c.log) {
            EXPECT_EQ(logCount(c.log), logged + 1);
        }
        EXPECT_EQ(greeting(peer, 100), -1);

        // the next datagram counts as a new peer's: greeted again, then handled
        sendBytes(peer, keyMsg(true, 'k'));
        EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
        EXPECT_EQ(greeting(peer), 50);
        EXPECT_EQ(events.size(), before + 1);
        EXPECT_NE(screen->udpConnected, 0);
    }
}

TEST_F(UdpInput, ForgottenPeerLetsAnotherSenderIn) {
    int first = sender();
    sendBytes(first, keyMsg(true, 'a'));
    ASSERT_EQ(rfbCheckFds(screen, 1000000), 1);
    ASSERT_EQ(greeting(first), 50);
    sendBytes(first, {rfbKeyEvent, 1, 0});  // refused: the peer is forgotten
    ASSERT_EQ(rfbCheckFds(screen, 1000000), 1);

    // sent only now, so a socket still tied to the first peer would drop it
    int second = sender();
    sendBytes(second, keyMsg(true, 'b'));
    EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
    EXPECT_EQ(greeting(second), 50);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].b, 'b');
}

TEST_F(UdpInput, SecondSenderReconnects) {
    int first = sender();
    int second = sender();
    sendBytes(first, keyMsg(true, 'a'));
    sendBytes(second, keyMsg(true, 'b'));

    EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
    EXPECT_EQ(greeting(first), 50);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].b, 'a');
    EXPECT_EQ(ntohs(screen->udpPeer.sin_port), localPort(first));

    EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
    EXPECT_EQ(greeting(second), 50);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].b, 'b');
    EXPECT_EQ(ntohs(screen->udpPeer.sin_port), localPort(second));
    EXPECT_EQ(screen->udpPeer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(logCount("rfbCheckFds: UDP: got connection\n"), 2);
}

TEST_F(UdpInput, InputWithoutTakerIsDropped) {
    for (rfbNewClientAction verdict : {rfbClientOnHold, rfbClientRefuse}) {
        SCOPED_TRACE(verdict == rfbClientOnHold ? "on hold" : "refused");
        stop();
        nextVerdict = verdict;
        start();
        int peer = sender();
        sendBytes(peer, keyMsg(true, 'q'));
        EXPECT_EQ(rfbCheckFds(screen, 1000000), 1);
        EXPECT_EQ(greeting(peer), 50);
        EXPECT_TRUE(events.empty());
        if (verdict == rfbClientOnHold) {
            ASSERT_NE(screen->udpClient, nullptr);
            EXPECT_NE(screen->udpClient->onHold, 0);
        } else {
            EXPECT_EQ(screen->udpClient, nullptr);
        }
        // the datagram is gone: the socket no longer reads as ready
        EXPECT_EQ(rfbCheckFds(screen, 0), 0);
    }
}

}  // namespace
