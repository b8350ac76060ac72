// Update composition and the server-to-viewer messages, read as a viewer.
#include <cstring>

#include "support/viewer.h"

using namespace testviewer;
using testutil::LogCapture;
using testutil::TestScreen;

namespace {

class UpdateTest : public ::testing::Test {
protected:
    TestScreen t{64, 48, 4};
    LogCapture log;
    NormalSession s;
    void SetUp() override {
        for (size_t i = 0; i < t.fb.size(); i++) t.fb[i] = static_cast<char>(i * 7 + i / 256);
        t.screen->cursor = nullptr;  // no cursor drawn into the pixels here
        s = normalSession(t);
        t.screen->deferUpdateMs = 0;
    }
    void TearDown() override { close(s.peer); }
    // What the framebuffer holds in a rectangle, row by row.
    std::string pixels(int x, int y, int w, int h) const {
        std::string out;
        for (int row = y; row < y + h; row++) out.append(&t.fb[(row * 64 + x) * 4], static_cast<size_t>(w) * 4);
        return out;
    }
    Update request(bool incremental, int x, int y, int w, int h) {
        send(s, updateRequest(incremental, x, y, w, h));
        rfbUpdateClient(s.cl);
        return readUpdate(s.peer, 4);
    }
    void clearDirty() { sraRgnMakeEmpty(s.cl->dirtyArea); }
    bool nothingArrives() { return testutil::readBytes(s.peer, 1, 200).empty(); }
};

TEST_F(UpdateTest, FullRequestSendsTheWholeFramebufferAsRaw) {
    Update u = request(false, 0, 0, 64, 48);
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.count, 1);
    ASSERT_EQ(u.rects.size(), 1u);
    const Rect& r = u.rects[0];
    EXPECT_EQ(r.encoding, rfbEncodingRaw);
    EXPECT_EQ(r.w, 64);
    EXPECT_EQ(r.h, 48);
    EXPECT_TRUE(r.payload == pixels(0, 0, 64, 48));
    EXPECT_TRUE(sraRgnEmpty(s.cl->dirtyArea));
    EXPECT_EQ(rfbStatGetMessageCountSent(s.cl, rfbFramebufferUpdate), 1);
    EXPECT_EQ(rfbStatGetEncodingCountSent(s.cl, rfbEncodingRaw), 1);
    // nothing changed: the next incremental request gets nothing yet
    send(s, updateRequest(true, 0, 0, 64, 48));
    rfbUpdateClient(s.cl);
    EXPECT_TRUE(nothingArrives());
    // a change is sent against the pending request
    t.fb[0] = 42;
    rfbMarkRectAsModified(t.screen, 0, 0, 1, 1);
    rfbUpdateClient(s.cl);
    Update v = readUpdate(s.peer, 4);
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(v.rects.size(), 1u);
    EXPECT_EQ(v.rects[0].w, 1);
    EXPECT_EQ(v.rects[0].payload, pixels(0, 0, 1, 1));
}

TEST_F(UpdateTest, PartialRequestLeavesTheRestOwed) {
    Update u = request(true, 0, 0, 32, 48);
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].w, 32);
    sraRgn* right = sraRgnCreateRect(32, 0, 64, 48);
    sraRgnSubtract(right, s.cl->dirtyArea);
    EXPECT_TRUE(sraRgnEmpty(right));
    sraRgnDestroy(right);
}

struct MarkCase {
    int x1, y1, x2, y2;
    int ex1, ey1, ex2, ey2;  // expected dirty box, or all -1 for nothing
};

class UpdateMarking : public UpdateTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(UpdateMarking, CornersAreOrderedAndClipped) {
    const MarkCase& c = GetParam();
    clearDirty();
    rfbMarkRectAsModified(t.screen, c.x1, c.y1, c.x2, c.y2);
    if (c.ex1 < 0) {
        EXPECT_TRUE(sraRgnEmpty(s.cl->dirtyArea));
        return;
    }
    sraRgnIterator* i = sraRgnGetIterator(s.cl->dirtyArea);
    sraBox b;
    ASSERT_TRUE(sraRgnIteratorNext(i, &b));
    EXPECT_EQ(b.x1, c.ex1);
    EXPECT_EQ(b.y1, c.ey1);
    EXPECT_EQ(b.x2, c.ex2);
    EXPECT_EQ(b.y2, c.ey2);
    EXPECT_FALSE(sraRgnIteratorNext(i, &b));
    sraRgnReleaseIterator(i);
}

INSTANTIATE_TEST_SUITE_P(Rects, UpdateMarking,
                         ::testing::Values(MarkCase{10, 10, 5, 20, 5, 10, 10, 20},
                                           MarkCase{-5, -5, 3, 3, 0, 0, 3, 3},
                                           MarkCase{60, 40, 100, 100, 60, 40, 64, 48},
                                           MarkCase{100, 100, 200, 200, -1, -1, -1, -1},
                                           MarkCase{0, 0, 0, 10, -1, -1, -1, -1}));

TEST_F(UpdateTest, ScrollGoesOutAsCopyRect) {
    send(s, setEncodings({rfbEncodingCopyRect, rfbEncodingRaw}));
    request(false, 0, 0, 64, 48);  // the viewer has everything
    rfbDoCopyRect(t.screen, 0, 0, 64, 40, 0, -8);  // scroll up by 8 rows
    rfbMarkRectAsModified(t.screen, 0, 40, 64, 48);  // the new rows
    Update u = request(true, 0, 0, 64, 48);
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 2u);
    EXPECT_EQ(u.rects[0].encoding, rfbEncodingCopyRect);
    EXPECT_EQ(u.rects[0].y, 0);
    EXPECT_EQ(u.rects[0].h, 40);
    EXPECT_EQ(get16(u.rects[0].payload.data()), 0);      // source x
    EXPECT_EQ(get16(u.rects[0].payload.data() + 2), 8);  // source y
    EXPECT_EQ(u.rects[1].encoding, rfbEncodingRaw);
    EXPECT_EQ(u.rects[1].y, 40);
    EXPECT_EQ(u.rects[1].payload, pixels(0, 40, 64, 8));
}

TEST_F(UpdateTest, CopyWithUnrequestedSourceGoesOutAsPixels) {
    send(s, setEncodings({rfbEncodingCopyRect, rfbEncodingRaw}));
    request(false, 0, 0, 64, 48);
    rfbDoCopyRect(t.screen, 0, 0, 32, 48, -32, 0);  // from the right half to the left half
    Update u = request(true, 0, 0, 32, 48);          // only the left half asked for
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].encoding, rfbEncodingRaw);
    EXPECT_EQ(u.rects[0].payload, pixels(0, 0, 32, 48));
}

TEST_F(UpdateTest, CopyByANewOffsetTurnsThePendingOneIntoPixels) {
    send(s, setEncodings({rfbEncodingCopyRect, rfbEncodingRaw}));
    request(false, 0, 0, 64, 48);
    rfbScheduleCopyRect(t.screen, 0, 0, 64, 8, 0, -8);
    rfbScheduleCopyRect(t.screen, 0, 20, 64, 28, 0, 4);
    EXPECT_EQ(s.cl->copyOffsetY, 4);
    sraRgn* first = sraRgnCreateRect(0, 0, 64, 8);
    sraRgnSubtract(first, s.cl->dirtyArea);
    EXPECT_TRUE(sraRgnEmpty(first));
    sraRgnDestroy(first);
}

TEST_F(UpdateTest, ManyRectanglesBecomeTheirBoundingBox) {
    request(false, 0, 0, 64, 48);
    for (int i = 0; i < 60; i++) rfbMarkRectAsModified(t.screen, (i % 10) * 6, (i / 10) * 8, (i % 10) * 6 + 2, (i / 10) * 8 + 2);
    Update u = request(true, 0, 0, 64, 48);
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].x, 0);
    EXPECT_EQ(u.rects[0].w, 56);
    EXPECT_EQ(u.rects[0].h, 42);
    t.screen->rectLimit = 0;  // off: sent as they are
    for (int i = 0; i < 60; i++) rfbMarkRectAsModified(t.screen, (i % 10) * 6, (i / 10) * 8, (i % 10) * 6 + 2, (i / 10) * 8 + 2);
    Update v = request(true, 0, 0, 64, 48);
    EXPECT_EQ(v.rects.size(), 60u);
}

TEST_F(UpdateTest, PendingSizeChangeSuppressesPixels) {
    send(s, setEncodings({rfbEncodingNewFBSize, rfbEncodingRaw}));
    std::vector<char> bigger(80 * 60 * 4);
    rfbNewFramebuffer(t.screen, bigger.data(), 80, 60, 8, 3, 4);
    Update u = request(true, 0, 0, 80, 60);
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].encoding, rfbEncodingNewFBSize);
    EXPECT_EQ(u.rects[0].w, 80);
    EXPECT_EQ(u.rects[0].h, 60);
    Update v = request(false, 0, 0, 80, 60);
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(v.rects.size(), 1u);
    EXPECT_EQ(v.rects[0].encoding, rfbEncodingRaw);
    EXPECT_EQ(v.rects[0].w, 80);
    rfbNewFramebuffer(t.screen, t.fb.data(), 64, 48, 8, 3, 4);
}

TEST_F(UpdateTest, OneTimeRepliesComeOncePerAskingList) {
    request(false, 0, 0, 64, 48);
    send(s, setEncodings({rfbEncodingRaw, rfbEncodingSupportedMessages, rfbEncodingSupportedEncodings,
                          rfbEncodingServerIdentity}));
    Update u = request(true, 0, 0, 64, 48);  // no pixels changed, replies are still due
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 3u);
    const Rect& m = u.rects[0];
    EXPECT_EQ(m.encoding, rfbEncodingSupportedMessages);
    EXPECT_EQ(m.w, 64);
    std::string c2s(32, '\0'), s2c(32, '\0');
    c2s[0] = '\xFF';
    c2s[1] = '\x81';
    c2s[31] = '\x04';
    s2c[0] = '\x1F';
    s2c[1] = '\x80';
    s2c[31] = '\x04';
    EXPECT_EQ(m.payload, c2s + s2c);
    const Rect& e = u.rects[1];
    EXPECT_EQ(e.encoding, rfbEncodingSupportedEncodings);
    EXPECT_EQ(e.w, 84);
    EXPECT_EQ(e.h, 21);
    EXPECT_EQ(static_cast<int32_t>(get32(e.payload.data() + 9 * 4)), rfbEncodingTightPng);
    EXPECT_EQ(static_cast<int32_t>(get32(e.payload.data() + 20 * 4)), rfbEncodingServerIdentity);
    const Rect& id = u.rects[2];
    EXPECT_EQ(id.encoding, rfbEncodingServerIdentity);
    EXPECT_EQ(id.payload, std::string("unknown (RastraServer 0.9.10)\0", 30));
    EXPECT_EQ(id.w, 30);
    send(s, updateRequest(true, 0, 0, 64, 48));
    rfbUpdateClient(s.cl);
    EXPECT_TRUE(nothingArrives());
}

int ledState = 5;
int getLed(rfbScreen*) { return ledState; }

TEST_F(UpdateTest, LedStateSentWhenItChanges) {
    request(false, 0, 0, 64, 48);
    t.screen->getLedState = getLed;
    send(s, setEncodings({rfbEncodingRaw, rfbEncodingKeyboardLedState}));
    // the LED state travels with the next update
    rfbMarkRectAsModified(t.screen, 0, 0, 1, 1);
    Update u = request(true, 0, 0, 64, 48);
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 2u);
    EXPECT_EQ(u.rects[0].encoding, rfbEncodingKeyboardLedState);
    EXPECT_EQ(u.rects[0].x, 5);
    rfbMarkRectAsModified(t.screen, 0, 0, 1, 1);
    Update v = request(true, 0, 0, 64, 48);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.rects.size(), 1u);  // unchanged: no LED rectangle
}

TEST(UpdateRaw, WidestRowThatFitsTheBufferAndOneWider) {
    for (int width : {7500, 7501}) {
        TestScreen t(width, 2, 4);
        LogCapture log;
        NormalSession s = normalSession(t);
        t.screen->deferUpdateMs = 0;
        send(s, updateRequest(false, 0, 0, width, 2));
        rfbUpdateClient(s.cl);
        if (width == 7500) {
            Update u = readUpdate(s.peer, 4);
            ASSERT_TRUE(u.ok);
            EXPECT_EQ(u.rects[0].payload.size(), 7500u * 2 * 4);
        } else {
            EXPECT_EQ(s.cl->sock, -1);
            EXPECT_TRUE(log.contains("rfbSendRectEncodingRaw: send buffer too small for 30004 bytes per line\n"));
        }
        close(s.peer);
    }
}

TEST_F(UpdateTest, DirectMessages) {
    rfbSendBell(t.screen);
    EXPECT_EQ(testutil::readBytes(s.peer, 1), "\x02");
    rfbSendServerCutText(t.screen, nullptr, 0);
    EXPECT_EQ(testutil::readBytes(s.peer, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
    char text[] = "clip";
    rfbSendServerCutText(t.screen, text, 4);
    EXPECT_EQ(testutil::readBytes(s.peer, 12), std::string("\x03\0\0\0\0\0\0\4clip", 12));
    uint8_t map[2 * 3] = {1, 2, 3, 250, 251, 252};
    t.screen->cmap.count = 2;
    t.screen->cmap.data.bytes = map;
    EXPECT_TRUE(rfbSendSetColourMapEntries(s.cl, 1, 2));
    EXPECT_EQ(testutil::readBytes(s.peer, 18),
              std::string("\x01\0\0\x01\0\x02\0\xFA\0\xFB\0\xFC\0\0\0\0\0\0", 18));  // entry 2 is past the map
    t.screen->cmap.count = 0;
    t.screen->cmap.data.bytes = nullptr;
    EXPECT_EQ(rfbStatGetMessageCountSent(s.cl, rfbServerCutText), 2);
}

TEST_F(UpdateTest, WriteFailureClosesOnlyThatSession) {
    NormalSession other = normalSession(t);
    close(other.peer);
    usleep(20000);
    rfbSendBell(t.screen);
    rfbSendBell(t.screen);  // the write to the closed peer fails by now
    EXPECT_EQ(testutil::readBytes(s.peer, 2), "\x02\x02");
    EXPECT_NE(s.cl->sock, -1);
    EXPECT_EQ(other.cl->sock, -1);
}

}  // namespace
