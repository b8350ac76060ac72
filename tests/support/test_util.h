// Helpers shared by the server tests: log capture, loopback sockets (from
// sockets.h), reads with a time-out, screens.
#ifndef RASTRA_TESTS_SUPPORT_TEST_UTIL_H
#define RASTRA_TESTS_SUPPORT_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rastra/rfb.h>

#include "sockets.h"

namespace testutil {

// Replaces rfbLog and rfbErr for its lifetime and keeps what they print.
class LogCapture {
public:
    LogCapture() : savedLog_(rfbLog), savedErr_(rfbErr) {
        std::lock_guard<std::mutex> g(mutex());
        current() = this;
        rfbLog = &LogCapture::logProc;
        rfbErr = &LogCapture::errProc;
    }
    ~LogCapture() {
        std::lock_guard<std::mutex> g(mutex());
        rfbLog = savedLog_;
        rfbErr = savedErr_;
        current() = nullptr;
    }
    std::string text() {
        std::lock_guard<std::mutex> g(mutex());
        return text_;
    }
    std::string errors() {
        std::lock_guard<std::mutex> g(mutex());
        return errors_;
    }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
    void clear() {
        std::lock_guard<std::mutex> g(mutex());
        text_.clear();
        errors_.clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current() {
        static LogCapture* c = nullptr;
        return c;
    }
    static void append(bool isErr, const char* fmt, va_list ap) {
        char buf[4096];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> g(mutex());
        if (!current()) return;
        current()->text_ += buf;
        if (isErr) current()->errors_ += buf;
    }
    static void logProc(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        append(false, fmt, ap);
        va_end(ap);
    }
    static void errProc(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        append(true, fmt, ap);
        va_end(ap);
    }
    rfbLogProc savedLog_, savedErr_;
    std::string text_, errors_;
};

using testsockets::connectTo;
using testsockets::freePort;
using testsockets::loopback;
using testsockets::tcpPair;

// Reads exactly n bytes within timeoutMs; returns what arrived.
inline std::string readBytes(int fd, size_t n, int timeoutMs = 5000) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        char buf[4096];
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// True when the peer has closed fd (EOF within timeoutMs), draining data.
inline bool peerClosed(int fd, int timeoutMs = 5000) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) return true;
    }
}

inline void writeAll(int fd, const std::string& s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

inline int sessionCount(rfbScreen* screen, bool withClosed = false) {
    int n = 0;
    rfbClientIteratorPtr it = withClosed ? rfbGetClientIteratorWithClosed(screen) : rfbGetClientIterator(screen);
    while (rfbClientIteratorNext(it)) n++;
    rfbReleaseClientIterator(it);
    return n;
}

// Runs rfbProcessEvents until pred holds or about two seconds have passed.
inline bool pumpUntil(rfbScreen* screen, const std::function<bool()>& pred) {
    for (int i = 0; i < 200; i++) {
        if (pred()) return true;
        rfbProcessEvents(screen, 10000);
    }
    return pred();
}

// A screen with a framebuffer, not yet listening.
struct TestScreen {
    std::vector<char> fb;
    rfbScreen* screen = nullptr;
    explicit TestScreen(int w = 64, int h = 48, int bpp = 4) : fb(static_cast<size_t>(w * h * bpp)) {
        signal(SIGPIPE, SIG_IGN);  // as rfbInitServer does
        screen = rfbGetScreen(nullptr, nullptr, w, h, 8, 3, bpp);
        screen->frameBuffer = fb.data();
        screen->bindAddress = htonl(INADDR_LOOPBACK);
        screen->port = 0;
        // plain viewers are served at once; the WebSockets and TLS tests
        // turn detection back on
        screen->plainRfbOnly = RFB_TRUE;
    }
    ~TestScreen() {
        if (screen) {
            rfbShutdownServer(screen, RFB_TRUE);
            rfbScreenCleanup(screen);
        }
    }
    // A session on a fresh loopback connection; returns the peer's socket.
    int addSession(rfbClientPtr* out = nullptr) {
        auto [server, peer] = tcpPair();
        rfbClientPtr cl = rfbNewClient(screen, server);
        if (out) *out = cl;
        return peer;
    }
    void listenOnFreePort() {
        screen->port = freePort();
        rfbInitServer(screen);
    }
};

}  // namespace testutil

#endif
