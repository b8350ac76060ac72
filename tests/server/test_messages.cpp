// Normal-state messages from a viewer, over real loopback connections.
#include <cstring>

#include "support/viewer.h"

using namespace testviewer;
using testutil::LogCapture;
using testutil::TestScreen;

namespace {

class MessageTest : public ::testing::Test {
protected:
    TestScreen t;
    LogCapture log;
    NormalSession s;
    std::vector<int> extraPeers;
    void SetUp() override { s = normalSession(t); }
    void TearDown() override {
        close(s.peer);
        for (int p : extraPeers) close(p);
    }
    NormalSession another() {
        NormalSession o = normalSession(t);
        extraPeers.push_back(o.peer);
        return o;
    }
    bool closed() const { return s.cl->sock == -1; }
};

struct ChoiceCase {
    const char* name;
    std::vector<int32_t> first, second;
    int expected;
    const char* logLine;
};

class MessageEncodingChoice : public MessageTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(MessageEncodingChoice, FirstKnownEncodingWins) {
    const ChoiceCase& c = GetParam();
    send(s, setEncodings(c.first));
    if (!c.second.empty() || std::string(c.name).find("empty") != std::string::npos) send(s, setEncodings(c.second));
    EXPECT_EQ(s.cl->chosenEncoding, c.expected);
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    EXPECT_FALSE(closed());
}

INSTANTIATE_TEST_SUITE_P(
    Choices, MessageEncodingChoice,
    ::testing::Values(
        ChoiceCase{"hextile_first", {rfbEncodingHextile, rfbEncodingRaw, rfbEncodingZRLE}, {}, rfbEncodingHextile,
                   "Using hextile encoding for client 127.0.0.1\n"},
        ChoiceCase{"pseudo_before_real", {rfbEncodingCopyRect, rfbEncodingNewFBSize, rfbEncodingTightPng}, {},
                   rfbEncodingTightPng, "Using tightPng encoding for client 127.0.0.1\n"},
        ChoiceCase{"empty_first_defaults", {}, {}, rfbEncodingRaw, "Defaulting to raw encoding for client 127.0.0.1\n"},
        ChoiceCase{"empty_after_zrle_sticks", {rfbEncodingZRLE}, {}, rfbEncodingZRLE,
                   "Sticking with ZRLE encoding for client 127.0.0.1\n"},
        ChoiceCase{"switch", {rfbEncodingZRLE}, {rfbEncodingUltra}, rfbEncodingUltra,
                   "Switching from ZRLE to ultra Encoding for client 127.0.0.1\n"},
        ChoiceCase{"unsupported_skipped", {3, rfbEncodingZlibHex, rfbEncodingCoRRE}, {}, rfbEncodingCoRRE,
                   "rfbProcessClientNormalMessage: ignoring unsupported encoding type zlibhex\n"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

TEST_F(MessageTest, QualityAndFineQualityApplyInListOrder) {
    send(s, setEncodings({rfbEncodingQualityLevel5, rfbEncodingFineQualityLevel1 + 79}));
    EXPECT_EQ(s.cl->jpegQuality, 80);
    EXPECT_EQ(s.cl->jpegSubsampling, 2);
    EXPECT_EQ(s.cl->requestedQuality, 5);
    send(s, setEncodings({rfbEncodingFineQualityLevel1 + 79, rfbEncodingQualityLevel5}));
    EXPECT_EQ(s.cl->jpegQuality, 77);
    send(s, setEncodings({rfbEncodingQualityLevel0, rfbEncodingSubsampLevel3, rfbEncodingCompressLevel9}));
    EXPECT_EQ(s.cl->jpegQuality, 15);
    EXPECT_EQ(s.cl->jpegSubsampling, 3);
    EXPECT_EQ(s.cl->zlibDeflateLevel, 9);
    EXPECT_EQ(s.cl->tightCompression, 9);
    EXPECT_TRUE(log.contains("Using JPEG subsampling 1, Q15 for client 127.0.0.1\n"));
    send(s, setEncodings({rfbEncodingRaw}));  // quality resets, zlib level stays
    EXPECT_EQ(s.cl->jpegQuality, -1);
    EXPECT_EQ(s.cl->requestedQuality, -1);
    EXPECT_EQ(s.cl->tightCompression, 6);
    EXPECT_EQ(s.cl->zlibDeflateLevel, 9);
}

TEST_F(MessageTest, FeatureFlagsFollowTheLatestList) {
    send(s, setEncodings({rfbEncodingPointerPos}));
    EXPECT_FALSE(s.cl->wantsCursorPos);  // positions only come with shapes
    EXPECT_TRUE(log.contains("Disabling cursor position updates for client 127.0.0.1\n"));
    send(s, setEncodings({rfbEncodingRichCursor, rfbEncodingPointerPos, rfbEncodingCopyRect, rfbEncodingLastRect,
                          rfbEncodingNewFBSize, rfbEncodingKeyboardLedState, rfbEncodingSupportedMessages}));
    EXPECT_TRUE(s.cl->wantsCursorShape && s.cl->wantsRichCursor && s.cl->wantsCursorPos && s.cl->cursorMoved);
    EXPECT_TRUE(s.cl->copyRectAllowed && s.cl->wantsLastRect && s.cl->wantsNewFBSize && s.cl->wantsLedState);
    EXPECT_TRUE(s.cl->wantsSupportedMessages);
    send(s, setEncodings({rfbEncodingRaw}));
    EXPECT_FALSE(s.cl->wantsCursorShape || s.cl->wantsCursorPos || s.cl->copyRectAllowed || s.cl->wantsNewFBSize);
    t.screen->keepRichCursorOnly = RFB_TRUE;
    send(s, setEncodings({rfbEncodingXCursor}));
    EXPECT_FALSE(s.cl->wantsCursorShape);
}

TEST_F(MessageTest, XvpInPseudoListIsAnsweredWithInit) {
    send(s, setEncodings({rfbEncodingXvp}));
    EXPECT_EQ(testutil::readBytes(s.peer, 4), std::string("\xFA\0\1\1", 4));
}

TEST_F(MessageTest, HugeEncodingListIsReadWithoutTrouble) {
    std::vector<int32_t> many(65535, 3);  // all unsupported
    many.back() = rfbEncodingZRLE;
    send(s, setEncodings(many));
    EXPECT_EQ(s.cl->chosenEncoding, rfbEncodingZRLE);
    EXPECT_FALSE(closed());
}

TEST_F(MessageTest, UpdateRequestIsClippedOrIgnored) {
    send(s, updateRequest(true, 64, 0, 10, 10));  // x = width: empty, accepted
    EXPECT_FALSE(log.contains("Warning"));
    EXPECT_TRUE(sraRgnEmpty(s.cl->wantedArea) || sraRgnCountRects(s.cl->wantedArea) == 1);
    send(s, updateRequest(true, 65, 0, 10, 10));
    EXPECT_TRUE(log.contains("Warning, ignoring rfbFramebufferUpdateRequest: 65Xx0Y-65535Wx10H\n")) << log.text();
    sraRgnMakeEmpty(s.cl->wantedArea);
    send(s, updateRequest(true, 60, 40, 100, 100));  // clipped to the screen
    sraRgn* expected = sraRgnCreateRect(60, 40, 64, 48);
    sraRgn* diff = sraRgnCreateRgn(s.cl->wantedArea);
    EXPECT_FALSE(sraRgnSubtract(diff, expected));
    sraRgnSubtract(expected, s.cl->wantedArea);
    EXPECT_TRUE(sraRgnEmpty(expected));
    sraRgnDestroy(expected);
    sraRgnDestroy(diff);
    EXPECT_TRUE(s.cl->cmapReady);
}

TEST_F(MessageTest, NonIncrementalRequestTurnsPendingCopyIntoPixels) {
    sraRgnMakeEmpty(s.cl->dirtyArea);
    sraRgn* copy = sraRgnCreateRect(0, 0, 64, 48);
    sraRgnOr(s.cl->copyArea, copy);
    sraRgnDestroy(copy);
    send(s, updateRequest(false, 0, 0, 32, 48));
    sraRgn* left = sraRgnCreateRect(0, 0, 32, 48);
    sraRgn* stillCopied = sraRgnCreateRgn(s.cl->copyArea);
    EXPECT_FALSE(sraRgnAnd(stillCopied, left));
    sraRgnSubtract(left, s.cl->dirtyArea);
    EXPECT_TRUE(sraRgnEmpty(left));
    sraRgnDestroy(left);
    sraRgnDestroy(stillCopied);
}

std::vector<std::string> events;
void onKey(rfbBool down, uint32_t sym, rfbClientPtr) { events.push_back("key " + std::to_string(down != 0) + " " + std::to_string(sym)); }
void onPointer(int mask, int x, int y, rfbClientPtr cl) {
    events.push_back("ptr " + std::to_string(mask) + " " + std::to_string(x) + "," + std::to_string(y) + " " + cl->host);
}
void onCut(char* text, int len, rfbClientPtr) { events.push_back("cut " + std::string(text, static_cast<size_t>(len))); }
void onChat(rfbClientPtr, int len, char* text) {
    events.push_back("chat " + std::to_string(static_cast<uint32_t>(len)) + (text ? " text" : " none"));
}

TEST_F(MessageTest, InputReachesCallbacksUnlessViewOnly) {
    events.clear();
    t.screen->onKeyEvent = onKey;
    t.screen->onPointerEvent = onPointer;
    t.screen->onCutText = onCut;
    send(s, key(true, 0xFF0D));
    send(s, pointer(1, 10, 20));
    send(s, cutText("hello"));
    s.cl->viewOnly = RFB_TRUE;
    send(s, key(false, 0xFF0D));
    send(s, pointer(0, 11, 21));
    send(s, cutText("ignored"));
    EXPECT_EQ(events, (std::vector<std::string>{"key 1 65293", "ptr 1 10,20 127.0.0.1", "cut hello"}));
    EXPECT_FALSE(closed());
    EXPECT_EQ(rfbStatGetMessageCountRcvd(s.cl, rfbKeyEvent), 2);
    EXPECT_EQ(rfbStatGetMessageCountRcvd(s.cl, rfbClientCutText), 2);
}

TEST_F(MessageTest, ButtonHolderOwnsThePointer) {
    events.clear();
    t.screen->onPointerEvent = onPointer;
    NormalSession other = another();
    send(s, pointer(1, 1, 1));
    EXPECT_EQ(t.screen->pointerOwner, s.cl);
    send(other, pointer(0, 2, 2));  // dropped
    send(s, pointer(0, 3, 3));      // release frees the pointer
    EXPECT_EQ(t.screen->pointerOwner, nullptr);
    send(other, pointer(0, 4, 4));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].substr(0, 9), "ptr 1 1,1");
    EXPECT_EQ(events[1].substr(0, 9), "ptr 0 3,3");
    EXPECT_EQ(events[2].substr(0, 9), "ptr 0 4,4");
}

TEST_F(MessageTest, UnchangedMaskIsDeferredWhenAsked) {
    events.clear();
    t.screen->onPointerEvent = onPointer;
    t.screen->deferPointerMs = 1000;
    send(s, pointer(0, 5, 6));  // mask 0 == initial mask 0: deferred
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(s.cl->pendingPtrX, 5);
    EXPECT_EQ(s.cl->pendingPtrY, 6);
    send(s, pointer(1, 7, 8));  // a changed mask goes through at once
    ASSERT_EQ(events.size(), 1u);
}

TEST_F(MessageTest, TextChatBounds) {
    events.clear();
    t.screen->onTextChat = onChat;
    auto chat = [](uint32_t len, const std::string& text) {
        return u8(rfbTextChat) + std::string(3, '\0') + u32(len) + text;
    };
    send(s, chat(rfbTextChatOpen, ""));
    send(s, chat(4095, std::string(4095, 'a')));
    EXPECT_EQ(events, (std::vector<std::string>{"chat 4294967295 none", "chat 4095 text"}));
    EXPECT_FALSE(closed());
    send(s, chat(4096, ""));
    EXPECT_TRUE(closed());
    EXPECT_TRUE(log.contains("client sent us a Text Message that is too big 4096>4096\n"));
}

rfbBool refuseXvp(rfbClientPtr, uint8_t, uint8_t) { return RFB_FALSE; }

TEST_F(MessageTest, XvpAnswers) {
    auto xvp = [](int version, int code) { return u8(rfbXvp) + u8(0) + u8(version) + u8(code); };
    send(s, xvp(2, 4));
    EXPECT_EQ(testutil::readBytes(s.peer, 4), std::string("\xFA\0\2\0", 4));
    send(s, xvp(1, 2));  // no hook: nothing sent
    t.screen->onXvp = refuseXvp;
    send(s, xvp(1, 3));
    EXPECT_EQ(testutil::readBytes(s.peer, 4), std::string("\xFA\0\1\0", 4));
}

TEST_F(MessageTest, SetPixelFormatStoresFormatAndChoosesTranslation) {
    rfbPixelFormat f = t.screen->screenFormat;
    send(s, setPixelFormat(f));
    EXPECT_TRUE(s.cl->cmapReady);
    EXPECT_EQ(s.cl->format.redMax, 255);
    EXPECT_EQ(s.cl->format.trueColour, RFB_TRUE);
    EXPECT_FALSE(closed());
    EXPECT_EQ(rfbStatGetMessageCountRcvd(s.cl, rfbSetPixelFormat), 1);
}

struct BadCase {
    const char* name;
    std::string bytes;
    const char* logLine;  // nullptr: a silent close (the viewer went away)
};

class MessageBadInput : public MessageTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(MessageBadInput, ClosesOnlyThisSession) {
    const BadCase& c = GetParam();
    NormalSession other = another();
    testutil::writeAll(s.peer, c.bytes);
    shutdown(s.peer, SHUT_WR);
    for (int i = 0; i < 5 && !closed(); i++) rfbProcessClientMessage(s.cl);
    EXPECT_TRUE(closed());
    if (c.logLine) {
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
    EXPECT_NE(other.cl->sock, -1);
    send(other, key(true, 1));  // the other session goes on
    EXPECT_NE(other.cl->sock, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MessageBadInput,
    ::testing::Values(
        BadCase{"fix_colour_map", u8(rfbFixColourMapEntries) + std::string(5, '\0'),
                "rfbProcessClientNormalMessage: FixColourMapEntries unsupported\n"},
        BadCase{"unknown_type", u8(200), "rfbProcessClientNormalMessage: unknown message type 200\n"},
        BadCase{"cut_text_4gib", u8(rfbClientCutText) + std::string(3, '\0') + u32(0xFFFFFFFFu),
                "exceeds the limit"},
        BadCase{"cut_text_truncated", cutText("abcdef").substr(0, 10), nullptr},
        BadCase{"zero_scale", u8(rfbSetScale) + std::string(3, '\0'), "will not accept a scale factor of zero"},
        BadCase{"chat_zero_length", u8(rfbTextChat) + std::string(3, '\0') + u32(0), "too big 0>4096"},
        BadCase{"encodings_truncated", setEncodings({1, 2, 3}).substr(0, 9), nullptr},
        BadCase{"pixel_format_truncated", setPixelFormat(rfbPixelFormat{}).substr(0, 7), nullptr},
        BadCase{"update_request_truncated", updateRequest(true, 0, 0, 1, 1).substr(0, 5), nullptr},
        BadCase{"key_truncated", key(true, 1).substr(0, 3), nullptr},
        BadCase{"pointer_truncated", pointer(1, 1, 1).substr(0, 2), nullptr},
        BadCase{"chat_truncated", u8(rfbTextChat) + std::string(3, '\0') + u32(100) + "abc", nullptr},
        BadCase{"file_transfer_truncated", u8(rfbFileTransfer) + std::string(5, '\0'), nullptr},
        BadCase{"xvp_truncated", u8(rfbXvp) + u8(0), nullptr}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST_F(MessageTest, CutTextLimitIsASetting) {
    events.clear();
    t.screen->onCutText = onCut;
    t.screen->maxCutTextBytes = 4;
    send(s, cutText("abcd"));
    EXPECT_EQ(events.size(), 1u);
    send(s, cutText("abcde"));
    EXPECT_TRUE(closed());
}

}  // namespace
