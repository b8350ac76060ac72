// Client sessions end to end: the timing of a played-back recording, and
// listen mode fed by our own server's reverse connection.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/client_util.h"

namespace {

using clientutil::ClientLogCapture;
using clientutil::put16;
using clientutil::put32;
using clientutil::rectHeader;
using clientutil::stamp;
using clientutil::updateHeader;

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// What a 3.8 server without security sends up to ServerInit: w x h,
// 32-bit little-endian true colour with red at bit 16.
std::string handshake(int w, int h) {
    std::string s = "RFB 003.008\n";
    s += "\x01\x01";  // one security type: None
    put32(s, 0);      // security result: OK
    put16(s, static_cast<uint16_t>(w));
    put16(s, static_cast<uint16_t>(h));
    s += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
    put32(s, 4);
    return s + "demo";
}

// A whole-screen Raw update, every pixel `value`.
std::string rawUpdate(int w, int h, uint32_t value) {
    std::string s = updateHeader(1) + rectHeader(0, 0, w, h, rfbEncodingRaw);
    for (int i = 0; i < w * h; i++) {
        for (int b = 0; b < 4; b++) s += static_cast<char>(value >> (8 * b));
    }
    return s;
}

class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        int fd = mkstemp(path_);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    ~TempFile() { unlink(path_); }
    char* path() { return path_; }

private:
    char path_[32] = "/tmp/rastra-session-XXXXXX";
};

uint32_t firstPixel(rfbClient* client) {
    uint32_t v;
    memcpy(&v, client->frameBuffer, 4);
    return v;
}

// Three updates: the first far in the past (never waited for), the second
// 1.5 s after it (across a microsecond borrow), the third with the same
// stamp as the second.  With noDelay nothing waits.
class PlaybackTiming : public ::testing::TestWithParam<bool> {};

TEST_P(PlaybackTiming, FollowsTheTimeStampsUnlessNoDelay) {
    const bool noDelay = GetParam();
    const int w = 8, h = 4;
    TempFile file("vncLog0.0" + handshake(w, h) + stamp(rawUpdate(w, h, 0x111111), 1000, 700000) +
                  stamp(rawUpdate(w, h, 0x222222), 1002, 200000) + stamp(rawUpdate(w, h, 0x333333), 1002, 200000));
    ClientLogCapture log;
    rfbClient* client = rfbGetClient(8, 3, 4);
    char arg0[] = "player", arg1[] = "-play";
    char* argv[] = {arg0, arg1, file.path(), nullptr};
    int argc = 3;
    ASSERT_TRUE(rfbInitClient(client, &argc, argv)) << log.text();
    ASSERT_NE(client->playback, nullptr);
    client->playback->noDelay = noDelay ? RFB_TRUE : 0;

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(HandleRFBServerMessage(client)) << log.text();
    EXPECT_LT(seconds(start), 0.5) << "the first message must not wait";
    EXPECT_EQ(firstPixel(client), 0x111111u);

    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(HandleRFBServerMessage(client)) << log.text();
    const double second = seconds(start);
    EXPECT_EQ(firstPixel(client), 0x222222u);
    if (noDelay) {
        EXPECT_LT(second, 0.5);
    } else {
        EXPECT_GE(second, 1.4);
        EXPECT_LT(second, 5.0);
    }

    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(HandleRFBServerMessage(client)) << log.text();
    EXPECT_LT(seconds(start), 0.5) << "an equal time stamp must not wait";
    EXPECT_EQ(firstPixel(client), 0x333333u);

    EXPECT_FALSE(HandleRFBServerMessage(client)) << "the file has ended";
    free(client->frameBuffer);
    rfbClientCleanup(client);
}

INSTANTIATE_TEST_SUITE_P(ClientSessions, PlaybackTiming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoDelay" : "Delayed"; });

// The client listens, our server connects back, and the client's picture
// follows the server's framebuffer through rfbInitClient.
TEST(ClientSessions, ListenModeGetsThePicture) {
    ClientLogCapture log;
    const int w = 61, h = 27;
    testutil::TestScreen ts(w, h);
    for (size_t i = 0; i < ts.fb.size(); i++) ts.fb[i] = static_cast<char>(i * 13 + i / 211);

    rfbClient* client = rfbGetClient(8, 3, 4);
    client->encodingNames = "copyrect raw";
    // with cursor shapes the server leaves the pointer out of the pixels
    client->requestCursorShapes = RFB_TRUE;
    client->applicationName = "viewer";
    client->listenAddress = "127.0.0.1";
    client->listenPortNumber = testutil::freePort();
    // listening before the server dials, so that its connect cannot miss
    client->listenSocket = ListenAtTcpPortAndAddress(client->listenPortNumber, "127.0.0.1");
    ASSERT_GE(client->listenSocket, 0);
    int updates = 0;
    static char tag;
    rfbClientSetClientData(client, &tag, &updates);
    client->UpdateCompleted = [](rfbClient* c) { ++*static_cast<int*>(rfbClientGetClientData(c, &tag)); };

    std::atomic<bool> stop{false};
    std::atomic<bool> dialled{false};
    std::thread server([&] {
        rfbClientPtr cl = rfbReverseConnection(ts.screen, const_cast<char*>("127.0.0.1"), client->listenPortNumber);
        dialled = cl != nullptr;
        while (!stop) rfbProcessEvents(ts.screen, 10000);
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, server};

    ASSERT_GT(listenForIncomingConnectionsNoFork(client, 5000000), 0) << log.text();
    EXPECT_TRUE(client->listenMode);
    ASSERT_TRUE(rfbInitClient(client, nullptr, nullptr)) << log.text();
    EXPECT_TRUE(log.contains("Connected to VNC server, using protocol version 3.8\n")) << log.text();
    ASSERT_EQ(client->frameBufferWidth, w);
    ASSERT_EQ(client->frameBufferHeight, h);

    auto want = clientutil::convertPixels(reinterpret_cast<const uint8_t*>(ts.fb.data()), size_t(w) * h,
                                          ts.screen->screenFormat, client->pixelFormat);
    bool equal = false;
    auto start = std::chrono::steady_clock::now();
    while (!equal && seconds(start) < 10) {
        int r = WaitForMessage(client, 100000);
        ASSERT_GE(r, 0);
        if (r == 0) continue;
        int before = updates;
        ASSERT_TRUE(HandleRFBServerMessage(client)) << log.text();
        if (updates != before) equal = memcmp(client->frameBuffer, want.data(), want.size()) == 0;
    }
    EXPECT_TRUE(equal) << updates << " updates";
    EXPECT_TRUE(dialled);
    free(client->frameBuffer);
    rfbClientCleanup(client);
}

}  // namespace
