// Session statistics: recording, queries, the printed tables and the
// display names of message types and encodings.
#include <rastra/rfb.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One string per rfbLog call while a StatsPrint test runs.
std::vector<std::string> capturedLines;

void captureLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    capturedLines.push_back(text);
}

class StatsSession : public ::testing::Test {
protected:
    void SetUp() override {
        client = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        rfbResetStats(client);
        free(client);
    }
    static int listLength(const rfbStatEntry* e) {
        int n = 0;
        for (; e; e = e->next) n++;
        return n;
    }
    rfbClientPtr client = nullptr;
};

// ---------------------------------------------------------------- recording

TEST_F(StatsSession, EntriesAreCreatedOnFirstUseNewestFirst) {
    rfbStatRecordMessageSent(client, rfbFramebufferUpdate, 0, 0);
    rfbStatRecordMessageRcvd(client, rfbKeyEvent, 8, 8);
    rfbStatRecordMessageSent(client, rfbBell, 1, 1);
    rfbStatRecordMessageSent(client, rfbFramebufferUpdate, 0, 0);  // existing entry, no new one

    ASSERT_EQ(listLength(client->messageStats), 3);
    const rfbStatEntry* e = client->messageStats;
    EXPECT_EQ(e->type, uint32_t{rfbBell});
    EXPECT_EQ(e->next->type, uint32_t{rfbKeyEvent});
    EXPECT_EQ(e->next->next->type, uint32_t{rfbFramebufferUpdate});
    EXPECT_EQ(client->encodingStats, nullptr);

    rfbStatRecordEncodingSent(client, rfbEncodingRaw, 412, 412);
    rfbStatRecordEncodingSent(client, rfbEncodingNewFBSize, 12, 12);
    ASSERT_EQ(listLength(client->encodingStats), 2);
    EXPECT_EQ(client->encodingStats->type, static_cast<uint32_t>(rfbEncodingNewFBSize));
    EXPECT_EQ(listLength(client->messageStats), 3);
}

TEST_F(StatsSession, CountsAndFieldsPerDirection) {
    rfbStatRecordMessageSent(client, rfbFramebufferUpdate, 0, 0);
    rfbStatRecordMessageSent(client, rfbFramebufferUpdate, 0, 0);
    // type 0 is also SetPixelFormat: same entry, other direction
    rfbStatRecordMessageRcvd(client, rfbSetPixelFormat, 20, 21);
    rfbStatRecordEncodingSent(client, rfbEncodingZRLE, 100, 400);
    rfbStatRecordEncodingRcvd(client, rfbEncodingZRLE, 7, 9);

    EXPECT_EQ(rfbStatGetMessageCountSent(client, rfbFramebufferUpdate), 2);
    EXPECT_EQ(rfbStatGetMessageCountRcvd(client, rfbSetPixelFormat), 1);
    EXPECT_EQ(rfbStatGetEncodingCountSent(client, rfbEncodingZRLE), 1);
    EXPECT_EQ(rfbStatGetEncodingCountRcvd(client, rfbEncodingZRLE), 1);
    // message and encoding numbers live in separate lists
    EXPECT_EQ(rfbStatGetEncodingCountSent(client, rfbEncodingRaw), 0);
    EXPECT_EQ(rfbStatGetMessageCountSent(client, rfbKeyEvent), 0);

    const rfbStatEntry* m = client->messageStats;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(listLength(m), 1);
    EXPECT_EQ(m->countOut, 2u);
    EXPECT_EQ(m->bytesOut, 0u);
    EXPECT_EQ(m->rawBytesOut, 0u);
    EXPECT_EQ(m->countIn, 1u);
    EXPECT_EQ(m->bytesIn, 20u);
    EXPECT_EQ(m->rawBytesIn, 21u);

    const rfbStatEntry* z = client->encodingStats;
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->bytesOut, 100u);
    EXPECT_EQ(z->rawBytesOut, 400u);
    EXPECT_EQ(z->bytesIn, 7u);
    EXPECT_EQ(z->rawBytesIn, 9u);
}

TEST_F(StatsSession, ByteSumsCoverBothLists) {
    rfbStatRecordMessageSent(client, rfbServerCutText, 13, 13);
    rfbStatRecordMessageRcvd(client, rfbKeyEvent, 8, 8);
    rfbStatRecordMessageRcvd(client, rfbKeyEvent, 8, 8);
    rfbStatRecordEncodingSent(client, rfbEncodingHextile, 100, 1000);
    rfbStatRecordEncodingSent(client, rfbEncodingCopyRect, 16, 4012);
    rfbStatRecordEncodingRcvd(client, rfbEncodingRaw, 5, 50);

    EXPECT_EQ(rfbStatGetSentBytes(client), 13 + 100 + 16);
    EXPECT_EQ(rfbStatGetSentBytesIfRaw(client), 13 + 1000 + 4012);
    EXPECT_EQ(rfbStatGetRcvdBytes(client), 16 + 5);
    EXPECT_EQ(rfbStatGetRcvdBytesIfRaw(client), 16 + 50);
}

TEST_F(StatsSession, SentAddAddsBytesWithoutCounting) {
    rfbStatRecordEncodingSent(client, rfbEncodingTight, 100, 412);
    rfbStatRecordEncodingSentAdd(client, rfbEncodingTight, 30);
    rfbStatRecordEncodingSentAdd(client, rfbEncodingTight, 2);
    EXPECT_EQ(rfbStatGetEncodingCountSent(client, rfbEncodingTight), 1);
    EXPECT_EQ(client->encodingStats->bytesOut, 132u);
    EXPECT_EQ(client->encodingStats->rawBytesOut, 412u);
    EXPECT_EQ(rfbStatGetSentBytes(client), 132);

    // on an encoding never seen it creates the entry, still with no count
    rfbStatRecordEncodingSentAdd(client, rfbEncodingZlib, 9);
    EXPECT_EQ(rfbStatGetEncodingCountSent(client, rfbEncodingZlib), 0);
    EXPECT_EQ(rfbStatGetSentBytes(client), 141);
}

TEST_F(StatsSession, NegativeEncodingsAreOneEntryWhateverTheSpelling) {
    rfbStatRecordEncodingSent(client, rfbEncodingNewFBSize, 12, 12);
    rfbStatRecordEncodingSent(client, static_cast<int>(0xFFFFFF21u), 12, 12);
    rfbStatRecordEncodingSent(client, rfbEncodingKeyboardLedState, 12, 12);
    rfbStatRecordEncodingSent(client, -131072, 12, 12);
    EXPECT_EQ(listLength(client->encodingStats), 2);
    EXPECT_EQ(rfbStatGetEncodingCountSent(client, -223), 2);
    EXPECT_EQ(rfbStatGetEncodingCountSent(client, static_cast<int>(0xFFFE0000u)), 2);
    EXPECT_EQ(client->encodingStats->type, 0xFFFE0000u);
}

TEST_F(StatsSession, LookupCreatesZeroedEntryOnceAtTheHead) {
    rfbStatRecordMessageSent(client, rfbBell, 1, 1);
    rfbStatEntry* e = rfbStatLookupMessage(client, rfbXvp);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(client->messageStats, e);
    EXPECT_EQ(e->type, uint32_t{rfbXvp});
    EXPECT_EQ(e->countOut + e->bytesOut + e->rawBytesOut + e->countIn + e->bytesIn + e->rawBytesIn,
              0u);
    EXPECT_EQ(rfbStatLookupMessage(client, rfbXvp), e);
    EXPECT_EQ(listLength(client->messageStats), 2);

    rfbStatEntry* enc = rfbStatLookupEncoding(client, rfbEncodingTightPng);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->type, static_cast<uint32_t>(rfbEncodingTightPng));
    EXPECT_EQ(rfbStatLookupEncoding(client, rfbEncodingTightPng), enc);
    EXPECT_EQ(listLength(client->encodingStats), 1);
}

TEST_F(StatsSession, SumsBeyondIntRangeWrapInsteadOfOverflowing) {
    // Built with UBSan, an int accumulator would abort here.
    rfbStatRecordMessageSent(client, rfbServerCutText, INT_MAX, INT_MAX);
    rfbStatRecordEncodingSent(client, rfbEncodingRaw, 1, INT_MAX);
    rfbStatRecordEncodingSent(client, rfbEncodingRaw, 1, 2);
    EXPECT_EQ(rfbStatGetSentBytes(client), static_cast<int>(0x80000001u));
    // 2 * INT_MAX + 2 is 2^32
    EXPECT_EQ(rfbStatGetSentBytesIfRaw(client), 0);
}

TEST_F(StatsSession, ResetFreesBothLists) {
    rfbStatRecordMessageRcvd(client, rfbKeyEvent, 8, 8);
    rfbStatRecordEncodingSent(client, rfbEncodingRaw, 412, 412);
    rfbResetStats(client);
    EXPECT_EQ(client->messageStats, nullptr);
    EXPECT_EQ(client->encodingStats, nullptr);
    EXPECT_EQ(rfbStatGetRcvdBytes(client), 0);
    EXPECT_EQ(rfbStatGetMessageCountRcvd(client, rfbKeyEvent), 0);
}

TEST(StatsNullSession, EverythingIsHarmless) {
    rfbLogProc saved = rfbLog;
    rfbLog = captureLog;
    capturedLines.clear();

    rfbStatRecordMessageSent(nullptr, rfbBell, 1, 1);
    rfbStatRecordMessageRcvd(nullptr, rfbKeyEvent, 8, 8);
    rfbStatRecordEncodingSent(nullptr, rfbEncodingRaw, 12, 12);
    rfbStatRecordEncodingSentAdd(nullptr, rfbEncodingRaw, 12);
    rfbStatRecordEncodingRcvd(nullptr, rfbEncodingRaw, 12, 12);
    EXPECT_EQ(rfbStatLookupEncoding(nullptr, rfbEncodingRaw), nullptr);
    EXPECT_EQ(rfbStatLookupMessage(nullptr, rfbBell), nullptr);
    EXPECT_EQ(rfbStatGetSentBytes(nullptr), 0);
    EXPECT_EQ(rfbStatGetSentBytesIfRaw(nullptr), 0);
    EXPECT_EQ(rfbStatGetRcvdBytes(nullptr), 0);
    EXPECT_EQ(rfbStatGetRcvdBytesIfRaw(nullptr), 0);
    EXPECT_EQ(rfbStatGetMessageCountSent(nullptr, rfbBell), 0);
    EXPECT_EQ(rfbStatGetMessageCountRcvd(nullptr, rfbKeyEvent), 0);
    EXPECT_EQ(rfbStatGetEncodingCountSent(nullptr, rfbEncodingRaw), 0);
    EXPECT_EQ(rfbStatGetEncodingCountRcvd(nullptr, rfbEncodingRaw), 0);
    rfbResetStats(nullptr);
    rfbPrintStats(nullptr);

    rfbLog = saved;
    EXPECT_TRUE(capturedLines.empty());
}

// ---------------------------------------------------------------- printing

class StatsPrint : public StatsSession {
protected:
    void SetUp() override {
        StatsSession::SetUp();
        savedLog = rfbLog;
        rfbLog = captureLog;
        capturedLines.clear();
    }
    void TearDown() override {
        rfbLog = savedLog;
        capturedLines.clear();
        StatsSession::TearDown();
    }
    rfbLogProc savedLog = nullptr;
};

const char* const kTransmitHeader =
    "Statistics             events    Transmit/ RawEquiv ( saved)\n";
const char* const kReceivedHeader =
    "Statistics             events    Received/ RawEquiv ( saved)\n";

TEST_F(StatsPrint, SessionThatOnlyConnected) {
    rfbPrintStats(client);
    const std::vector<std::string> expected = {
        kTransmitHeader,
        " TOTALS              :      0 |         0/        0 (  0.0%)\n",
        kReceivedHeader,
        " TOTALS              :      0 |         0/        0 (  0.0%)\n",
    };
    EXPECT_EQ(capturedLines, expected);
}

TEST_F(StatsPrint, TablesSkipIdleDirectionsAndComputeSavings) {
    rfbStatRecordMessageRcvd(client, rfbSetPixelFormat, 20, 20);
    rfbStatRecordMessageSent(client, rfbFramebufferUpdate, 0, 0);
    rfbStatRecordMessageSent(client, rfbFramebufferUpdate, 0, 0);
    for (int i = 0; i < 3; i++) rfbStatRecordMessageRcvd(client, rfbKeyEvent, 8, 8);
    rfbStatRecordMessageSent(client, rfbSetColourMapEntries, 1542, 1542);
    rfbStatRecordMessageSent(client, 200, 60, 40);  // larger than raw: negative saving
    rfbStatRecordMessageSent(client, rfbBell, 1, 0);  // no raw size: saving 0, not -inf
    rfbStatRecordEncodingSent(client, rfbEncodingRaw, 412, 412);
    rfbStatRecordEncodingSent(client, rfbEncodingZRLE, 100, 412);
    rfbStatRecordEncodingSentAdd(client, rfbEncodingZRLE, 3);
    rfbStatRecordEncodingSent(client, rfbEncodingNewFBSize, 12, 12);
    rfbStatRecordEncodingRcvd(client, rfbEncodingHextile, 50, 400);

    rfbPrintStats(client);
    const std::vector<std::string> expected = {
        kTransmitHeader,
        " Bell                :      1 |         1/        0 (  0.0%)\n",
        " svr2cli-0x000000C8  :      1 |        60/       40 (-50.0%)\n",
        " SetColourMapEntries :      1 |      1542/     1542 (  0.0%)\n",
        " FramebufferUpdate   :      2 |         0/        0 (  0.0%)\n",
        " NewFBSize           :      1 |        12/       12 (  0.0%)\n",
        " ZRLE                :      1 |       103/      412 ( 75.0%)\n",
        " raw                 :      1 |       412/      412 (  0.0%)\n",
        " TOTALS              :      8 |      2130/     2418 ( 11.9%)\n",
        kReceivedHeader,
        " KeyEvent            :      3 |        24/       24 (  0.0%)\n",
        " SetPixelFormat      :      1 |        20/       20 (  0.0%)\n",
        " hextile             :      1 |        50/      400 ( 87.5%)\n",
        " TOTALS              :      5 |        94/      444 ( 78.8%)\n",
    };
    EXPECT_EQ(capturedLines, expected);

    // entries skipped in a table still exist
    EXPECT_EQ(listLength(client->messageStats), 5);
    EXPECT_EQ(listLength(client->encodingStats), 4);
}

TEST_F(StatsPrint, EntryLookedUpButNeverUsedIsNotPrinted) {
    ASSERT_NE(rfbStatLookupEncoding(client, rfbEncodingUltra), nullptr);
    rfbPrintStats(client);
    ASSERT_EQ(capturedLines.size(), 4u);
    EXPECT_EQ(capturedLines[1], " TOTALS              :      0 |         0/        0 (  0.0%)\n");
}

// ---------------------------------------------------------------- names

struct NameCase {
    uint32_t number;
    const char* name;
};

std::string nameOf(char* (*fn)(uint32_t, char*, int), uint32_t number) {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    char* r = fn(number, buf, sizeof buf);
    EXPECT_EQ(r, buf);
    return r;
}

TEST(StatsNames, ServerToClient) {
    const NameCase cases[] = {
        {0, "FramebufferUpdate"}, {1, "SetColourMapEntries"}, {2, "Bell"},
        {3, "ServerCutText"},     {4, "ResizeFrameBuffer"},   {7, "FileTransfer"},
        {11, "TextChat"},         {15, "PalmVNCReSize"},      {250, "XvpServerMessage"},
        {5, "svr2cli-0x00000005"}, {8, "svr2cli-0x00000008"}, {200, "svr2cli-0x000000C8"},
        {0xFFFFFFFFu, "svr2cli-0xFFFFFFFF"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(nameOf(messageNameServer2Client, c.number), c.name) << "type " << c.number;
}

TEST(StatsNames, ClientToServer) {
    const NameCase cases[] = {
        {0, "SetPixelFormat"},    {1, "FixColourMapEntries"}, {2, "SetEncodings"},
        {3, "FramebufferUpdate"}, {4, "KeyEvent"},            {5, "PointerEvent"},
        {6, "ClientCutText"},     {7, "FileTransfer"},        {8, "SetScale"},
        {9, "SetServerInput"},    {10, "SetSingleWindow"},    {11, "TextChat"},
        {15, "PalmVNCSetScale"},  {250, "XvpClientMessage"},  {12, "cli2svr-0x0000000C"},
        {251, "cli2svr-0x000000FB"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(nameOf(messageNameClient2Server, c.number), c.name) << "type " << c.number;
}

TEST(StatsNames, Encodings) {
    auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    const NameCase cases[] = {
        {0, "raw"},
        {1, "copyRect"},
        {2, "RRE"},
        {4, "CoRRE"},
        {5, "hextile"},
        {6, "zlib"},
        {7, "tight"},
        {8, "zlibhex"},
        {9, "ultra"},
        {16, "ZRLE"},
        {17, "ZYWRLE"},
        {u(-260), "tightPng"},
        {0xFFFF0000u, "cache"},
        {0xFFFF0001u, "cacheEnable"},
        {0xFFFF0002u, "xorZlib"},
        {0xFFFF0003u, "xorMonoZlib"},
        {0xFFFF0004u, "xorColorZlib"},
        {0xFFFF0005u, "solidColor"},
        {0xFFFF0006u, "xorEnable"},
        {0xFFFF0007u, "cacheZip"},
        {0xFFFF0008u, "monoZip"},
        {0xFFFF0009u, "ultraZip"},
        {u(-240), "Xcursor"},
        {u(-239), "RichCursor"},
        {u(-232), "PointerPos"},
        {u(-224), "LastRect"},
        {u(-223), "NewFBSize"},
        {u(-256), "CompressLevel0"},
        {u(-251), "CompressLevel5"},
        {u(-247), "CompressLevel9"},
        {u(-32), "QualityLevel0"},
        {u(-28), "QualityLevel4"},
        {u(-23), "QualityLevel9"},
        {0xFFFE0000u, "LedState"},
        {0xFFFE0001u, "SupportedMessage"},
        {0xFFFE0002u, "SupportedEncoding"},
        {0xFFFE0003u, "ServerIdentify"},
        // numbers without a display name, including the edges of the ranges
        {3, "Enc(0x00000003)"},
        {u(-257), "Enc(0xFFFFFEFF)"},
        {u(-246), "Enc(0xFFFFFF0A)"},
        {u(-33), "Enc(0xFFFFFFDF)"},
        {u(-22), "Enc(0xFFFFFFEA)"},
        {u(-309), "Enc(0xFFFFFECB)"},
        {u(-412), "Enc(0xFFFFFE64)"},
        {u(-511), "Enc(0xFFFFFE01)"},
        {u(-768), "Enc(0xFFFFFD00)"},
        {0xFFFF000Au, "Enc(0xFFFF000A)"},
        {0xFFFE0004u, "Enc(0xFFFE0004)"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(nameOf(encodingName, c.number), c.name) << "encoding " << static_cast<int32_t>(c.number);
}

TEST(StatsNames, NoBufferGivesError) {
    EXPECT_STREQ(messageNameServer2Client(0, nullptr, 64), "error");
    EXPECT_STREQ(messageNameClient2Server(0, nullptr, 64), "error");
    EXPECT_STREQ(encodingName(0, nullptr, 64), "error");
    EXPECT_STREQ(encodingName(3, nullptr, 0), "error");
}

TEST(StatsNames, TruncatesToTheBufferSize) {
    struct Case {
        char* (*fn)(uint32_t, char*, int);
        uint32_t number;
        int size;
        const char* expected;
    };
    const Case cases[] = {
        {messageNameServer2Client, rfbFramebufferUpdate, 6, "Frame"},
        {messageNameServer2Client, 200, 8, "svr2cli"},
        {messageNameClient2Server, rfbKeyEvent, 1, ""},
        {messageNameClient2Server, 99, 12, "cli2svr-0x0"},
        {encodingName, static_cast<uint32_t>(rfbEncodingCompressLevel3), 9, "Compress"},
        {encodingName, 3, 5, "Enc("},
    };
    for (const Case& c : cases) {
        char buf[32];
        memset(buf, '#', sizeof buf);
        char* r = c.fn(c.number, buf, c.size);
        EXPECT_EQ(r, buf);
        EXPECT_STREQ(buf, c.expected) << c.number << " into " << c.size;
        for (size_t i = static_cast<size_t>(c.size); i < sizeof buf; i++)
            ASSERT_EQ(buf[i], '#') << "wrote past " << c.size << " bytes at " << i;
    }

    // a zero size writes nothing at all
    char untouched[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(encodingName(0, untouched, 0), untouched);
    EXPECT_EQ(untouched[0], '#');
}

}  // namespace
