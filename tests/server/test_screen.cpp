// Screen record defaults, framebuffer replacement, protocol version and the
// update deferral of the single-threaded loop.
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/test_util.h"

using testutil::LogCapture;
using testutil::TestScreen;

namespace {

TEST(ScreenDefaults, RecordHoldsDocumentedDefaults) {
    TestScreen t(64, 48, 4);
    rfbScreen* s = t.screen;
    EXPECT_EQ(s->width, 64);
    EXPECT_EQ(s->height, 48);
    EXPECT_EQ(s->bytesPerRow, 256);
    EXPECT_EQ(s->depth, 32);
    EXPECT_EQ(s->bitsPerPixel, 32);
    EXPECT_EQ(s->frameBufferSize, 0);
    EXPECT_STREQ(s->desktopName, "RastraServer");
    EXPECT_EQ(s->listenFd, -1);
    EXPECT_EQ(s->listenFd6, -1);
    EXPECT_EQ(s->udpFd, -1);
    EXPECT_EQ(s->presetSock, -1);
    EXPECT_EQ(s->httpListenFd, -1);
    EXPECT_EQ(s->httpConnFd, -1);
    EXPECT_EQ(s->port6, 5900);
    EXPECT_EQ(s->netState, 0);
    EXPECT_EQ(s->deferUpdateMs, 5);
    EXPECT_EQ(s->rectLimit, 50);
    EXPECT_EQ(s->firstViewOnlyPassword, 1);
    EXPECT_EQ(s->advertisedMajor, 3);
    EXPECT_EQ(s->advertisedMinor, 8);
    EXPECT_EQ(s->ignoreBrokenPipe, RFB_TRUE);
    EXPECT_FALSE(s->runsInBackground);
    EXPECT_EQ(s->passwordSource, nullptr);
    EXPECT_NE(s->checkPassword, nullptr);
    EXPECT_EQ(s->versionIdentity, nullptr);
    EXPECT_EQ(s->sessionList, nullptr);
    EXPECT_EQ(s->beforeUpdate, nullptr);
    EXPECT_EQ(s->afterUpdate, nullptr);
    EXPECT_EQ(s->getLedState, nullptr);
    EXPECT_EQ(s->onXvp, nullptr);
    EXPECT_EQ(s->onPointerEvent, &rfbDefaultPtrAddEvent);
    EXPECT_EQ(s->onReleaseAllKeys, &rfbDoNothingWithClient);
    EXPECT_EQ(s->chooseTranslation, &rfbSetTranslateFunction);
    ASSERT_NE(s->onKeyEvent, nullptr);
    ASSERT_NE(s->onCutText, nullptr);
    ASSERT_NE(s->onNewSession, nullptr);
    EXPECT_EQ(s->onNewSession(nullptr), rfbClientAccept);
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_STREQ(s->hostName, host);
}

TEST(ScreenDefaults, DefaultCursorIsTheSmallCross) {
    TestScreen t;
    rfbCursor* c = t.screen->cursor;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 8);
    EXPECT_EQ(c->height, 7);
    EXPECT_EQ(c->hotX, 3);
    EXPECT_EQ(c->hotY, 3);
    EXPECT_EQ(c->bgRed, 0xFFFF);
    EXPECT_EQ(c->fgRed, 0);
    const unsigned char shape[] = {0x00, 0x42, 0x24, 0x18, 0x24, 0x42, 0x00};
    const unsigned char mask[] = {0xE7, 0xE7, 0x7E, 0x3C, 0x7E, 0xE7, 0xE7};
    EXPECT_EQ(memcmp(c->shapeBits, shape, 7), 0);
    EXPECT_EQ(memcmp(c->maskBits, mask, 7), 0);
    EXPECT_FALSE(c->ownsRecord);
}

struct FormatCase {
    int bitsPerSample, bytesPerPixel;
    int bpp, redMax, greenMax, blueMax, redShift, greenShift, blueShift;
};

class ScreenFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ScreenFormat, BuiltFromSampleSizeAndPixelSize) {
    const FormatCase& c = GetParam();
    rfbScreen* s = rfbGetScreen(nullptr, nullptr, 64, 4, c.bitsPerSample, 3, c.bytesPerPixel);
    ASSERT_NE(s, nullptr);
    const rfbPixelFormat& f = s->screenFormat;
    EXPECT_EQ(f.bitsPerPixel, c.bpp);
    EXPECT_EQ(f.depth, c.bpp);
    EXPECT_TRUE(f.trueColour);
    EXPECT_EQ(!!f.bigEndian, rfbEndianTest == 0);
    EXPECT_EQ(f.redMax, c.redMax);
    EXPECT_EQ(f.greenMax, c.greenMax);
    EXPECT_EQ(f.blueMax, c.blueMax);
    if (rfbEndianTest) {
        EXPECT_EQ(f.redShift, c.redShift);
        EXPECT_EQ(f.greenShift, c.greenShift);
        EXPECT_EQ(f.blueShift, c.blueShift);
    }
    EXPECT_EQ(s->cmap.count, 0u);
    EXPECT_EQ(s->cmap.data.bytes, nullptr);
    rfbScreenCleanup(s);
}

INSTANTIATE_TEST_SUITE_P(
    PixelSizes, ScreenFormat,
    ::testing::Values(FormatCase{8, 1, 8, 7, 7, 3, 0, 3, 6},    // BGR233
                      FormatCase{5, 1, 8, 7, 7, 3, 0, 3, 6},    // bitsPerSample ignored at 8 bpp
                      FormatCase{5, 2, 16, 31, 31, 31, 0, 5, 10},
                      FormatCase{4, 2, 16, 15, 15, 15, 0, 4, 8},
                      FormatCase{8, 4, 32, 255, 255, 255, 0, 8, 16}));

TEST(ScreenDefaults, WidthNotMultipleOfFourWarnsAndSucceeds) {
    LogCapture log;
    rfbScreen* s = rfbGetScreen(nullptr, nullptr, 1022, 10, 8, 3, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(log.errors(), "WARNING: Width (1022) is not a multiple of 4. VncViewer has problems with that.\n");
    EXPECT_EQ(s->bytesPerRow, 4088);
    rfbScreenCleanup(s);
}

std::atomic<int> translationsChosen{0};
rfbBool countingChooseTranslation(rfbClientPtr) {
    translationsChosen++;
    return RFB_TRUE;
}

TEST(ScreenNewFramebuffer, ResetsSessionsAndRebuildsTranslationOnlyOnFormatChange) {
    TestScreen t(64, 48, 4);
    t.screen->chooseTranslation = countingChooseTranslation;
    rfbClientPtr a = nullptr, b = nullptr;
    int pa = t.addSession(&a);
    int pb = t.addSession(&b);
    ASSERT_TRUE(a && b);
    b->wantsNewFBSize = RFB_TRUE;
    sraRgnMakeEmpty(a->dirtyArea);
    sraRgn* pixel = sraRgnCreateRect(0, 0, 1, 1);
    sraRgnOr(a->copyArea, pixel);
    sraRgnDestroy(pixel);
    a->copyOffsetX = 3;

    std::vector<char> same(64 * 48 * 4);
    translationsChosen = 0;
    rfbNewFramebuffer(t.screen, same.data(), 64, 48, 8, 3, 4);
    EXPECT_EQ(translationsChosen, 0);
    EXPECT_EQ(t.screen->frameBuffer, same.data());
    EXPECT_TRUE(sraRgnEmpty(a->copyArea));
    EXPECT_EQ(a->copyOffsetX, 0);
    EXPECT_FALSE(a->fbSizeChangePending);
    EXPECT_TRUE(b->fbSizeChangePending);

    t.screen->pointerX = 63;
    t.screen->pointerY = 10;
    std::vector<char> smaller(32 * 16 * 2);
    rfbNewFramebuffer(t.screen, smaller.data(), 32, 16, 5, 3, 2);
    EXPECT_EQ(translationsChosen, 2);  // once per session
    EXPECT_EQ(t.screen->pointerX, 31);
    EXPECT_EQ(t.screen->pointerY, 10);
    EXPECT_EQ(t.screen->bytesPerRow, 64);
    EXPECT_EQ(t.screen->screenFormat.bitsPerPixel, 16);
    sraRgn* whole = sraRgnCreateRect(0, 0, 32, 16);
    sraRgn* diff = sraRgnCreateRgn(a->dirtyArea);
    EXPECT_FALSE(sraRgnSubtract(diff, whole));
    sraRgnSubtract(whole, a->dirtyArea);
    EXPECT_TRUE(sraRgnEmpty(whole));
    sraRgnDestroy(whole);
    sraRgnDestroy(diff);
    t.screen->frameBuffer = t.fb.data();
    close(pa);
    close(pb);
}

TEST(ScreenProtocolVersion, OnlyThreeThreeToThreeEightAccepted) {
    TestScreen t;
    LogCapture log;
    const int rejected[][2] = {{3, 9}, {4, 0}, {3, 2}, {2, 8}};
    for (auto& v : rejected) {
        log.clear();
        rfbSetProtocolVersion(t.screen, v[0], v[1]);
        EXPECT_EQ(t.screen->advertisedMajor, 3);
        EXPECT_EQ(t.screen->advertisedMinor, 8);
        char expected[80];
        snprintf(expected, sizeof expected, "rfbSetProtocolVersion(%d,%d) set to invalid values\n", v[0], v[1]);
        EXPECT_EQ(log.text(), expected);
    }
    for (int minor : {3, 7, 8}) {
        rfbSetProtocolVersion(t.screen, 3, minor);
        EXPECT_EQ(t.screen->advertisedMinor, minor);
    }
}

TEST(ScreenVersionIdentity, FormatsAndReplaces) {
    TestScreen t;
    rfbSetServerVersionIdentity(t.screen, "rastra %d.%d", 1, 2);
    EXPECT_STREQ(t.screen->versionIdentity, "rastra 1.2");
    std::string longText(400, 'x');
    rfbSetServerVersionIdentity(t.screen, "%s", longText.c_str());
    EXPECT_EQ(strlen(t.screen->versionIdentity), 255u);
}

// ------------------------------------------------------------- deferral

class ScreenDeferral : public ::testing::Test {
protected:
    TestScreen t;
    rfbClientPtr cl = nullptr;
    int peer = -1;
    void SetUp() override {
        peer = t.addSession(&cl);
        ASSERT_NE(cl, nullptr);
        sraRgnDestroy(cl->wantedArea);
        cl->wantedArea = sraRgnCreateRect(0, 0, 64, 48);  // dirtyArea is the whole screen already
    }
    void TearDown() override { close(peer); }
    bool deferralRunning() const { return cl->deferStart.tv_usec != 0; }
    // Pretends the running deferral started ms milliseconds ago.
    void startedAgo(struct timeval* start, long ms) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        long usec = now.tv_sec * 1000000L + now.tv_usec - ms * 1000L;
        start->tv_sec = usec / 1000000L;
        start->tv_usec = usec % 1000000L;
        if (start->tv_usec == 0) start->tv_usec = 1;
    }
};

TEST_F(ScreenDeferral, ZeroDelaySendsAtOnceWithoutDeferring) {
    t.screen->deferUpdateMs = 0;
    EXPECT_TRUE(rfbUpdateClient(cl));
    EXPECT_FALSE(deferralRunning());
}

TEST_F(ScreenDeferral, SendsOnlyAfterMoreThanTheDelay) {
    t.screen->deferUpdateMs = 200;
    EXPECT_TRUE(rfbUpdateClient(cl));  // due: the deferral starts
    EXPECT_TRUE(deferralRunning());
    startedAgo(&cl->deferStart, 190);
    EXPECT_TRUE(rfbUpdateClient(cl));
    EXPECT_TRUE(deferralRunning()) << "sent before the delay had passed";
    startedAgo(&cl->deferStart, 210);
    EXPECT_TRUE(rfbUpdateClient(cl));
    EXPECT_FALSE(deferralRunning()) << "not sent after the delay";
}

TEST_F(ScreenDeferral, ClockGoingBackSendsAtOnce) {
    t.screen->deferUpdateMs = 200;
    rfbUpdateClient(cl);
    cl->deferStart.tv_sec += 3600;
    rfbUpdateClient(cl);
    EXPECT_FALSE(deferralRunning());
}

TEST_F(ScreenDeferral, NothingDueWithoutRequestOrChangeOrWhileOnHold) {
    t.screen->deferUpdateMs = 200;
    sraRgnMakeEmpty(cl->wantedArea);
    EXPECT_FALSE(rfbUpdateClient(cl));  // nothing asked for
    EXPECT_FALSE(deferralRunning());

    sraRgnOr(cl->wantedArea, cl->dirtyArea);
    sraRgnMakeEmpty(cl->dirtyArea);
    EXPECT_FALSE(rfbUpdateClient(cl));  // asked, but nothing changed

    cl->wantsNewFBSize = RFB_TRUE;
    cl->fbSizeChangePending = RFB_TRUE;
    EXPECT_TRUE(rfbUpdateClient(cl));  // a size change is pending
    cl->fbSizeChangePending = RFB_FALSE;

    cl->onHold = RFB_TRUE;
    sraRgnOr(cl->dirtyArea, cl->wantedArea);
    EXPECT_FALSE(rfbUpdateClient(cl));
}

struct PointerEvent {
    int mask, x, y;
};
std::vector<PointerEvent> pointerEvents;
void recordPointer(int mask, int x, int y, rfbClientPtr) { pointerEvents.push_back({mask, x, y}); }

TEST_F(ScreenDeferral, DeferredPointerDeliveredWhenItsOwnDelayExpires) {
    t.screen->onPointerEvent = recordPointer;
    pointerEvents.clear();
    cl->ptrButtonMask = 1;
    cl->pendingPtrX = 7;
    cl->pendingPtrY = 9;

    t.screen->deferPointerMs = 0;
    rfbUpdateClient(cl);
    ASSERT_EQ(pointerEvents.size(), 1u);
    EXPECT_EQ(pointerEvents[0].x, 7);
    EXPECT_EQ(pointerEvents[0].y, 9);
    EXPECT_EQ(pointerEvents[0].mask, 1);
    EXPECT_EQ(cl->pendingPtrX, -1);

    t.screen->deferPointerMs = 200;
    cl->pendingPtrX = 8;
    rfbUpdateClient(cl);
    EXPECT_EQ(pointerEvents.size(), 1u);
    startedAgo(&cl->pointerDeferStart, 210);
    rfbUpdateClient(cl);
    ASSERT_EQ(pointerEvents.size(), 2u);
    EXPECT_EQ(pointerEvents[1].x, 8);

    cl->viewOnly = RFB_TRUE;
    cl->pendingPtrX = 9;
    t.screen->deferPointerMs = 0;
    rfbUpdateClient(cl);
    EXPECT_EQ(pointerEvents.size(), 2u);
}

TEST(ScreenPointer, DefaultPointerCallbackMovesCursorAndFlagsOthers) {
    TestScreen t;
    rfbClientPtr a = nullptr, b = nullptr, c = nullptr;
    int pa = t.addSession(&a), pb = t.addSession(&b), pc = t.addSession(&c);
    a->wantsCursorPos = b->wantsCursorPos = RFB_TRUE;
    a->cursorMoved = RFB_TRUE;
    rfbDefaultPtrAddEvent(1, 10, 20, a);
    EXPECT_EQ(t.screen->pointerX, 10);
    EXPECT_EQ(t.screen->pointerY, 20);
    EXPECT_FALSE(a->cursorMoved);  // it moved the pointer itself
    EXPECT_TRUE(b->cursorMoved);
    EXPECT_FALSE(c->cursorMoved);  // does not want positions
    b->cursorMoved = RFB_FALSE;
    rfbDefaultPtrAddEvent(0, 10, 20, a);  // no movement, nothing flagged
    EXPECT_FALSE(b->cursorMoved);
    close(pa);
    close(pb);
    close(pc);
}

// ------------------------------------------------------------- event loops

TEST(ScreenEventLoop, ForegroundRemovesAClosedSessionInTheSameCall) {
    TestScreen t;
    testutil::LogCapture log;
    t.listenOnFreePort();
    ASSERT_GE(t.screen->listenFd, 0);
    EXPECT_EQ(t.screen->netState, 1);
    int peer = testutil::connectTo(t.screen->port);
    ASSERT_TRUE(testutil::pumpUntil(t.screen, [&] { return testutil::sessionCount(t.screen) == 1; }));
    EXPECT_EQ(testutil::readBytes(peer, 12), "RFB 003.008\n");
    close(peer);
    usleep(50 * 1000);  // let the close reach the server
    rfbProcessEvents(t.screen, 100000);
    EXPECT_EQ(t.screen->sessionList, nullptr);
    EXPECT_TRUE(log.contains("rfbProcessClientProtocolVersion: client gone\n"));
    EXPECT_TRUE(log.contains("Client 127.0.0.1 gone\n"));
}

TEST(ScreenEventLoop, ForegroundLoopEndsOnceShutDownAndEmpty) {
    TestScreen t;
    t.listenOnFreePort();
    EXPECT_TRUE(rfbIsActive(t.screen));
    rfbClientPtr cl = nullptr;
    int peer = t.addSession(&cl);
    rfbShutdownServer(t.screen, RFB_FALSE);
    EXPECT_EQ(t.screen->netState, 2);
    EXPECT_EQ(t.screen->listenFd, -1);
    EXPECT_TRUE(rfbIsActive(t.screen));  // a session is left
    close(peer);
    rfbRunEventLoop(t.screen, 10000, RFB_FALSE);  // serves until that session is gone
    EXPECT_FALSE(rfbIsActive(t.screen));
}

TEST(ScreenEventLoop, BackgroundServesManyViewersAndStopsOnShutdown) {
    TestScreen t;
    testutil::LogCapture log;
    t.listenOnFreePort();
    rfbRunEventLoop(t.screen, -1, RFB_TRUE);
    EXPECT_TRUE(t.screen->runsInBackground);
    std::vector<int> peers;
    for (int i = 0; i < 4; i++) {
        int p = testutil::connectTo(t.screen->port);
        ASSERT_GE(p, 0);
        EXPECT_EQ(testutil::readBytes(p, 12), "RFB 003.008\n");
        peers.push_back(p);
    }
    // one viewer completes the handshake on its session's threads, then leaves
    testutil::writeAll(peers[0], "RFB 003.008\n");
    EXPECT_EQ(testutil::readBytes(peers[0], 2), std::string("\1\1", 2));  // one type: None
    testutil::writeAll(peers[0], std::string("\1", 1));
    EXPECT_EQ(testutil::readBytes(peers[0], 4), std::string(4, '\0'));  // SecurityResult OK
    testutil::writeAll(peers[0], std::string("\1", 1));                  // shared
    std::string init = testutil::readBytes(peers[0], 24 + 12);
    EXPECT_EQ(init.substr(24), "RastraServer");
    shutdown(peers[0], SHUT_WR);
    EXPECT_TRUE(testutil::peerClosed(peers[0]));
    for (int i = 0; i < 200 && testutil::sessionCount(t.screen) != 3; i++) usleep(10000);
    EXPECT_EQ(testutil::sessionCount(t.screen), 3);

    rfbShutdownServer(t.screen, RFB_TRUE);
    EXPECT_EQ(t.screen->sessionList, nullptr);
    for (size_t i = 1; i < peers.size(); i++) EXPECT_TRUE(testutil::peerClosed(peers[i]));
    for (int p : peers) close(p);
    // the listener is gone too: nothing accepts any more
    int late = testutil::connectTo(t.screen->port);
    EXPECT_EQ(late, -1);
    if (late >= 0) close(late);
}

TEST(ScreenEventLoop, CleanupWithoutShutdownStopsBackgroundThreads) {
    auto* t = new TestScreen;
    t->listenOnFreePort();
    rfbRunEventLoop(t->screen, -1, RFB_TRUE);
    int p = testutil::connectTo(t->screen->port);
    EXPECT_EQ(testutil::readBytes(p, 12), "RFB 003.008\n");
    rfbScreenCleanup(t->screen);  // must not leave a thread reading freed memory
    t->screen = nullptr;
    delete t;
    EXPECT_TRUE(testutil::peerClosed(p));
    close(p);
}

}  // namespace

namespace {

std::atomic<int> deferredX{-1};
void recordDeferred(int, int x, int, rfbClientPtr) { deferredX = x; }

TEST(ScreenEventLoop, BackgroundDeliversDeferredPointerEvents) {
    TestScreen t;
    testutil::LogCapture log;
    t.screen->deferPointerMs = 50;
    t.screen->onPointerEvent = recordDeferred;
    t.listenOnFreePort();
    rfbRunEventLoop(t.screen, -1, RFB_TRUE);
    int p = testutil::connectTo(t.screen->port);
    testutil::readBytes(p, 12);
    testutil::writeAll(p, "RFB 003.008\n");
    testutil::readBytes(p, 2);
    testutil::writeAll(p, std::string("\1", 1));
    testutil::readBytes(p, 4);
    testutil::writeAll(p, std::string("\1", 1));
    ASSERT_EQ(testutil::readBytes(p, 24 + 12).size(), 36u);
    // mask 0 as before: deferred, and delivered by the session's own thread
    const char ptr[] = {rfbPointerEvent, 0, 0, 9, 0, 9};
    testutil::writeAll(p, std::string(ptr, sizeof ptr));
    for (int i = 0; i < 200 && deferredX != 9; i++) usleep(5000);
    EXPECT_EQ(deferredX, 9);
    close(p);
    rfbShutdownServer(t.screen, RFB_TRUE);
}

}  // namespace
