// SPDX-License-Identifier: MIT
// A server whose process runs out of descriptors: its listener stays
// readable while accept fails, and the event loops must neither spin on it
// nor flood the log, must go on serving the viewers they have, and must
// take new viewers once descriptors come free.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rastra/rfb.h>

#include "support/test_util.h"

namespace {

using testutil::LogCapture;
using testutil::TestScreen;

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// For its lifetime the process may hold only a few descriptors more than it
// does, and holds them all; release() gives them back.
class DescriptorsFull {
public:
    DescriptorsFull() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 8);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorsFull() {
        release();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void release() {
        for (int fd : held_) close(fd);
        held_.clear();
    }
    bool full() const { return open("/dev/null", O_RDONLY) < 0 && errno == EMFILE; }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// Connects an already made socket (a full process could not make one).
bool connectMade(int fd, int port) {
    sockaddr_in a = testsockets::loopback(port);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

size_t lines(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class AcceptExhaustion : public ::testing::TestWithParam<bool> {};

TEST_P(AcceptExhaustion, ServesItsViewersAndRecoversWithoutFloodingTheLog) {
    const bool background = GetParam();
    TestScreen t;
    LogCapture log;
    t.listenOnFreePort();
    if (background) rfbRunEventLoop(t.screen, -1, RFB_TRUE);
    auto serve = [&](int ms) {
        // the single-threaded loop is driven here; the background one runs
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (background)
                usleep(10000);
            else
                rfbProcessEvents(t.screen, 10000);
        }
    };

    const int existing = testutil::connectTo(t.screen->port);
    serve(200);
    ASSERT_EQ(testutil::readBytes(existing, 12, 2000).size(), 12u);
    const int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);

    {
        DescriptorsFull full;
        ASSERT_TRUE(full.full());
        // the kernel completes the connection; the server cannot accept it
        ASSERT_TRUE(connectMade(waiting, t.screen->port));
        testutil::writeAll(existing, "RFB 003.008\n");
        serve(1500);
        // the viewer it has is served all the same: its security types
        EXPECT_EQ(testutil::readBytes(existing, 2, 1000).size(), 2u);
        // one line for each pause, not one for each pass of the loop
        const std::string text = log.text();
        EXPECT_GE(lines(text, "not accepting new connections"), 1u) << text.substr(0, 2000);
        EXPECT_LE(lines(text, "accept:"), 3u) << text.substr(0, 2000);
        EXPECT_FALSE(readable(waiting, 0));
        full.release();
        serve(1500);
    }
    // descriptors are free again: the waiting viewer is taken and greeted
    EXPECT_EQ(testutil::readBytes(waiting, 12, 2000).size(), 12u);
    close(waiting);
    close(existing);
    if (background) rfbShutdownServer(t.screen, RFB_TRUE);
}

TEST(AcceptExhaustionHttp, BrowserWaitingIsServedOnceDescriptorsComeFree) {
    char tmpl[] = "/tmp/rastra-exhaust-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string page = dir + "/plain.txt";
    if (FILE* f = fopen(page.c_str(), "w")) {
        fputs("plain\n", f);
        fclose(f);
    }
    TestScreen t;
    LogCapture log;
    std::vector<char> dirBuf(dir.begin(), dir.end());
    dirBuf.push_back('\0');
    t.screen->httpDir = dirBuf.data();
    t.screen->httpPort = testutil::freePort();
    t.listenOnFreePort();
    ASSERT_GE(t.screen->httpListenFd, 0);
    auto serve = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) rfbProcessEvents(t.screen, 10000);
    };
    const int browser = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(browser, 0);
    {
        DescriptorsFull full;
        ASSERT_TRUE(full.full());
        ASSERT_TRUE(connectMade(browser, t.screen->httpPort));
        serve(1500);
        const std::string text = log.text();
        EXPECT_LE(lines(text, "httpCheckFds: accept:"), 3u) << text.substr(0, 2000);
        full.release();
        serve(1200);
    }
    testutil::writeAll(browser, "GET /plain.txt HTTP/1.0\r\n\r\n");
    std::string reply;
    for (int i = 0; i < 100 && reply.find("plain\n") == std::string::npos; i++) {
        serve(20);
        char buf[4096];
        const ssize_t n = recv(browser, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
    close(browser);
    unlink(page.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptExhaustion, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "background" : "single_threaded");
                         });

}  // namespace
