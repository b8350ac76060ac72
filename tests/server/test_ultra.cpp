// Ultra rectangles read by a viewer that decompresses each with LZO1X on its
// own, checked pixel by pixel against the session's own translation of the
// framebuffer: pieces across updates and the session's work memory.  What
// Ultra shares with Zlib (round trips, the update buffer, statistics,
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
using Harness = bandviewers::Harness<bandviewers::UltraViewer>;

namespace {

// ---------------------------------------------------------------- across updates

TEST(UltraUpdates, RectanglesOfEverySizeFollowOneAnother) {
    LogCapture log;
    Harness hs(160, 120, Fmt::RGB16LE);
    paint(hs.t, Pic::Photo, 1);
    ASSERT_TRUE(hs.update(0, 0, 160, 120));
    std::mt19937 rng(9);
    for (int u = 0; u < 30; u++) {
        bandviewers::changeRandomAreas(hs.t, rng, u);
        ASSERT_TRUE(hs.update(0, 0, 160, 120, true)) << "update " << u;
        ASSERT_EQ(hs.wrongRows(0, 0, 160, 120), 0) << "update " << u;
    }
    EXPECT_EQ(log.errors(), "");
}

// ---------------------------------------------------------------- state

TEST(UltraState, WorkMemoryIsFreedAndTakenAgain) {
    LogCapture log;
    Harness hs(64, 48, Fmt::RGB32LE);
    paint(hs.t, Pic::Gradient, 1);
    EXPECT_EQ(hs.s.cl->lzoWorkMem, nullptr);
    EXPECT_FALSE(hs.s.cl->ultraStreamReady);
    ASSERT_TRUE(hs.update(0, 0, 64, 48));
    EXPECT_NE(hs.s.cl->lzoWorkMem, nullptr);
    EXPECT_TRUE(hs.s.cl->ultraStreamReady);
    rfbFreeUltraData(hs.s.cl);
    EXPECT_EQ(hs.s.cl->lzoWorkMem, nullptr);
    EXPECT_FALSE(hs.s.cl->ultraStreamReady);
    rfbFreeUltraData(hs.s.cl);  // twice is harmless
    paint(hs.t, Pic::Noise, 2);
    rfbMarkRectAsModified(hs.t.screen, 0, 0, 64, 48);
    ASSERT_TRUE(hs.update(0, 0, 64, 48, true));
    EXPECT_EQ(hs.wrongRows(0, 0, 64, 48), 0);
    EXPECT_TRUE(hs.s.cl->ultraStreamReady);
}

}  // namespace
