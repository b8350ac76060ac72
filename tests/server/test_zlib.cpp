// Zlib rectangles read by a viewer that inflates them with one stream for the
// whole connection, checked pixel by pixel against the session's own
// translation of the framebuffer: the stream and the compression level.
// What Zlib shares with Ultra (round trips, the update buffer, statistics,
// failures) is in test_bands.cpp.
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/band_viewers.h"

using namespace testviewer;
using testutil::LogCapture;
using namespace testpictures;
using bandviewers::Piece;
using bandviewers::ZlibViewer;
using Harness = bandviewers::Harness<ZlibViewer>;

namespace {

// ---------------------------------------------------------------- the stream

TEST(ZlibStream, ContinuesAcrossRectanglesAndUpdates) {
    LogCapture log;
    Harness hs(160, 120, Fmt::RGB32LE);
    paint(hs.t, Pic::Photo, 1);
    ASSERT_TRUE(hs.update(0, 0, 160, 120));
    std::mt19937 rng(5);
    int rectangles = 0;
    for (int u = 0; u < 60; u++) {
        bandviewers::changeRandomAreas(hs.t, rng, u);
        ASSERT_TRUE(hs.update(0, 0, 160, 120, true)) << "update " << u;
        rectangles += static_cast<int>(hs.pieces.size());
        ASSERT_EQ(hs.wrongRows(0, 0, 160, 120), 0) << "update " << u;
    }
    EXPECT_GT(rectangles, 60);
    EXPECT_EQ(log.errors(), "");
}

TEST(ZlibStream, EachSessionHasItsOwn) {
    LogCapture log;
    Harness a(96, 64, Fmt::RGB32LE);
    paint(a.t, Pic::Photo, 1);
    // a second session of the same screen, with a viewer of its own
    NormalSession s2 = normalSession(a.t);
    send(s2, setEncodings({rfbEncodingZlib}));
    ZlibViewer v2(96, 64, 4);
    std::vector<Piece> pieces;
    for (int u = 0; u < 6; u++) {
        if (u) {
            paint(a.t, u % 2 ? Pic::Gradient : Pic::Photo, static_cast<uint32_t>(u));
            rfbMarkRectAsModified(a.t.screen, 0, 0, 96, 64);
        }
        ASSERT_TRUE(a.update(0, 0, 96, 64, u > 0));
        ASSERT_EQ(a.wrongRows(0, 0, 96, 64), 0);
        send(s2, updateRequest(u > 0, 0, 0, 96, 64));
        rfbUpdateClient(s2.cl);  // small enough for the socket buffer
        ASSERT_TRUE(v2.readUpdate(s2.peer, &pieces));
        ASSERT_EQ(memcmp(v2.fb.data(), a.t.fb.data(), a.t.fb.size()), 0) << "update " << u;
    }
    close(s2.peer);
    EXPECT_EQ(log.errors(), "");
}

// ---------------------------------------------------------------- levels

TEST(ZlibLevel, CompressLevelReachesTheStreamAndIsClamped) {
    struct Case {
        int32_t pseudo;  // 0: none, the level is set on the record
        int recordLevel;
        size_t sent = 0;
    };
    Case cases[] = {{rfbEncodingCompressLevel0, 0}, {rfbEncodingCompressLevel9, 0}, {0, 42}, {0, -7}};
    for (Case& c : cases) {
        LogCapture log;
        Harness hs(128, 96, Fmt::RGB32LE, c.pseudo ? std::vector<int32_t>{c.pseudo} : std::vector<int32_t>{});
        if (!c.pseudo) hs.s.cl->zlibDeflateLevel = c.recordLevel;
        paint(hs.t, Pic::Palette, 1);
        ASSERT_TRUE(hs.update(0, 0, 128, 96));
        ASSERT_EQ(hs.wrongRows(0, 0, 128, 96), 0);
        for (const Piece& p : hs.pieces) c.sent += p.length;
        EXPECT_EQ(log.errors(), "");
    }
    const size_t raw = 128 * 96 * 4;
    EXPECT_GE(cases[0].sent, raw);      // level 0 stores
    EXPECT_LT(cases[1].sent, raw / 10);  // level 9 compresses
    EXPECT_EQ(cases[2].sent, cases[1].sent);  // 42 is taken as 9
    EXPECT_EQ(cases[3].sent, cases[0].sent);  // -7 is taken as 0
}

}  // namespace
