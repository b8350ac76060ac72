// SPDX-License-Identifier: MIT
// What the two band encoders share, once for each: Zlib and Ultra send a
// rectangle as bands of whole rows, each compressed as a piece of its own.
// Their viewers (support/band_viewers.h) decode the pieces and the pixels
// are checked against the session's own translation of the framebuffer.
// What is particular to one of them stays in test_zlib.cpp and
// test_ultra.cpp.
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "support/band_viewers.h"

using namespace testviewer;
using testutil::LogCapture;
using namespace testpictures;
using bandviewers::Piece;

namespace {

struct Area {
    int x, y, w, h;
};

struct RoundTrip {
    int fbw, fbh;
    int x, y, w, h;
    Pic pic;
    Fmt fmt;
};

// Every picture in every viewer format, the area ending at the right and
// bottom edges.
std::vector<RoundTrip> everyPictureAndFormat() {
    std::vector<RoundTrip> v;
    for (Pic p : {Pic::Solid, Pic::TwoColours, Pic::Palette, Pic::Gradient, Pic::Noise, Pic::Photo})
        for (Fmt f : {Fmt::RGB32LE, Fmt::RGB32BE, Fmt::RGB16LE, Fmt::RGB16BE, Fmt::BGR233})
            v.push_back({97, 61, 3, 2, 94, 59, p, f});
    return v;
}

// An encoder, its viewer and what differs between the two.
struct ZlibCoder {
    using Viewer = bandviewers::ZlibViewer;
    static constexpr const char* kName = "Zlib";
    // below 17 bytes of the framebuffer a band goes out as Raw
    static constexpr int kRawBelow = 17;
    static rfbBool sendRect(rfbClientPtr cl, int x, int y, int w, int h) {
        return rfbSendRectEncodingZlib(cl, x, y, w, h);
    }
    static constexpr Area kOutside = {60, 0, 8, 8};  // past the right edge of 64 x 48
    static void afterRefusal(rfbScreen* screen) {
        rfbZlibCleanup(screen);  // nothing screen-wide to free; callable at any time
    }
    static constexpr Fmt kStatsFormat = Fmt::RGB16LE;
    static std::vector<RoundTrip> roundTrips() {
        std::vector<RoundTrip> v = everyPictureAndFormat();
        // sizes around the Raw threshold and the band boundaries
        const RoundTrip sizes[] = {
            {64, 48, 5, 5, 1, 1, Pic::Noise, Fmt::RGB32LE},      // 4 bytes: Raw
            {64, 48, 63, 0, 1, 4, Pic::Noise, Fmt::RGB32LE},     // 16 bytes: Raw
            {64, 48, 63, 43, 1, 5, Pic::Noise, Fmt::RGB32LE},    // 20 bytes: compressed
            {64, 48, 0, 47, 5, 1, Pic::Noise, Fmt::BGR233},      // compressed though 5 bytes in the viewer format
            {128, 400, 0, 0, 100, 300, Pic::Photo, Fmt::RGB32LE},  // one band of 300 rows (327 allowed)
            {128, 400, 28, 0, 100, 400, Pic::Photo, Fmt::RGB16LE}, // 327 + 73 rows
            {128, 400, 0, 0, 128, 400, Pic::Noise, Fmt::RGB32BE},  // bands far larger than the update buffer
            {20000, 3, 0, 0, 20000, 3, Pic::Gradient, Fmt::RGB32LE},  // two rows a band
            {20000, 3, 1, 1, 19999, 2, Pic::Noise, Fmt::RGB16BE},
        };
        v.insert(v.end(), std::begin(sizes), std::end(sizes));
        return v;
    }
};

struct UltraCoder {
    using Viewer = bandviewers::UltraViewer;
    static constexpr const char* kName = "Ultra";
    static constexpr int kRawBelow = 0;  // every band is compressed
    static rfbBool sendRect(rfbClientPtr cl, int x, int y, int w, int h) {
        return rfbSendRectEncodingUltra(cl, x, y, w, h);
    }
    static constexpr Area kOutside = {0, 40, 8, 9};  // past the bottom edge of 64 x 48
    static void afterRefusal(rfbScreen*) {}
    static constexpr Fmt kStatsFormat = Fmt::RGB32LE;
    static std::vector<RoundTrip> roundTrips() {
        std::vector<RoundTrip> v = everyPictureAndFormat();
        // tiny rectangles are compressed too; sizes around the band boundaries
        const RoundTrip sizes[] = {
            {64, 48, 63, 47, 1, 1, Pic::Noise, Fmt::RGB32LE},
            {64, 48, 0, 0, 1, 4, Pic::Noise, Fmt::BGR233},
            {128, 400, 0, 0, 100, 300, Pic::Photo, Fmt::RGB32LE},    // one band of 300 rows (327 allowed)
            {128, 400, 28, 0, 100, 400, Pic::Photo, Fmt::RGB16BE},   // 327 + 73 rows
            {128, 400, 0, 0, 128, 400, Pic::Noise, Fmt::RGB32BE},    // bands far larger than the update buffer
            {20000, 3, 0, 0, 20000, 3, Pic::Gradient, Fmt::RGB32LE}, // two rows a band
            {20000, 3, 1, 1, 19999, 2, Pic::Noise, Fmt::RGB16LE},
        };
        v.insert(v.end(), std::begin(sizes), std::end(sizes));
        return v;
    }
};

// ---------------------------------------------------------------- round trips

std::string roundTripName(const RoundTrip& c) {
    return std::string(picName(c.pic)) + "_" + fmtName(c.fmt) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h) +
           "_at_" + std::to_string(c.x) + "_" + std::to_string(c.y);
}

template <class Coder>
void roundTrip(const RoundTrip& c) {
    LogCapture log;
    bandviewers::Harness<typename Coder::Viewer> hs(c.fbw, c.fbh, c.fmt);
    log.clear();  // the screen's own remarks on odd sizes
    paint(hs.t, c.pic, 1);
    ASSERT_TRUE(hs.update(c.x, c.y, c.w, c.h));
    EXPECT_TRUE(bandviewers::bandsAre(hs.pieces, c.x, c.y, c.w, c.h, Coder::kRawBelow));
    EXPECT_EQ(hs.wrongRows(c.x, c.y, c.w, c.h), 0);
    if (c.fmt == Fmt::RGB32LE || c.fmt == Fmt::RGB32BE) {
        // at 8 bits a channel the pixels follow from the framebuffer by
        // moving channels and ordering bytes, independent of any translation
        const rfbPixelFormat& in = hs.t.screen->screenFormat;
        const rfbPixelFormat& out = hs.format;
        for (int row = c.y; row < c.y + c.h; row++)
            for (int col = c.x; col < c.x + c.w; col++) {
                const size_t at = (static_cast<size_t>(row) * c.fbw + col) * 4;
                uint32_t p;
                memcpy(&p, &hs.t.fb[at], 4);
                const uint32_t q = ((p >> in.redShift & 255) << out.redShift) |
                                   ((p >> in.greenShift & 255) << out.greenShift) |
                                   ((p >> in.blueShift & 255) << out.blueShift);
                const uint8_t* v = &hs.viewer.fb[at];
                const uint32_t got = out.bigEndian ? (uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3])
                                                   : (uint32_t{v[3]} << 24 | uint32_t{v[2]} << 16 | uint32_t{v[1]} << 8 | v[0]);
                ASSERT_EQ(got, q) << "pixel " << col << "," << row;
            }
    }
    EXPECT_EQ(log.errors(), "");
}

// One suite, its cases a table of the encoders and each one's areas.
enum class Coder { Zlib, Ultra };

struct BandCase {
    Coder coder;
    RoundTrip area;
};

std::vector<BandCase> bandCases(Coder coder) {
    std::vector<BandCase> v;
    for (const RoundTrip& r : coder == Coder::Zlib ? ZlibCoder::roundTrips() : UltraCoder::roundTrips())
        v.push_back({coder, r});
    return v;
}

class BandRoundTrip : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandRoundTrip, PiecesDecodeToTheTranslatedPixels) {
    if (GetParam().coder == Coder::Zlib)
        roundTrip<ZlibCoder>(GetParam().area);
    else
        roundTrip<UltraCoder>(GetParam().area);
}

std::string bandCaseName(const ::testing::TestParamInfo<BandCase>& i) {
    return roundTripName(i.param.area);
}

INSTANTIATE_TEST_SUITE_P(Zlib, BandRoundTrip, ::testing::ValuesIn(bandCases(Coder::Zlib)), bandCaseName);
INSTANTIATE_TEST_SUITE_P(Ultra, BandRoundTrip, ::testing::ValuesIn(bandCases(Coder::Ultra)), bandCaseName);

// ---------------------------------------------------------------- one suite over both encoders

template <class Coder>
class BandEncoders : public ::testing::Test {
protected:
    using Harness = bandviewers::Harness<typename Coder::Viewer>;
};

struct CoderName {
    template <class Coder>
    static std::string GetName(int) {
        return Coder::kName;
    }
};

using Coders = ::testing::Types<ZlibCoder, UltraCoder>;
TYPED_TEST_SUITE(BandEncoders, Coders, CoderName);

// Two bands, each counted with its piece and header bytes.
TYPED_TEST(BandEncoders, CountEachBandWithItsBytes) {
    LogCapture log;
    typename TestFixture::Harness hs(128, 400, TypeParam::kStatsFormat);
    paint(hs.t, Pic::Photo, 1);
    ASSERT_TRUE(hs.update(28, 0, 100, 400));
    ASSERT_EQ(hs.pieces.size(), 2u);
    const rfbStatEntry* e = rfbStatLookupEncoding(hs.s.cl, TypeParam::Viewer::kEncoding);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->countOut, 2u);
    EXPECT_EQ(e->bytesOut, hs.pieces[0].length + hs.pieces[1].length + 2 * 16);
    EXPECT_EQ(e->rawBytesOut, 2u * 12 + 100 * 400 * (hs.format.bitsPerPixel / 8));
}

TYPED_TEST(BandEncoders, PieceHeadersNeverCrossTheBufferEnd) {
    LogCapture log;
    typename TestFixture::Harness hs(64, 48, Fmt::RGB32LE);
    paint(hs.t, Pic::Gradient, 1);
    // what other writers left in the buffer: up to and just past the point
    // where a 16-byte piece header no longer fits
    for (int fill : {4, 29983, 29984, 29985, 29990, 29999}) {
        hs.s.cl->outLen = fill;
        memset(hs.s.cl->outBuf, 0xA5, static_cast<size_t>(fill));
        ASSERT_TRUE(TypeParam::sendRect(hs.s.cl, 3, 5, 40, 30));
        ASSERT_TRUE(rfbSendUpdateBuf(hs.s.cl));
        const std::string before = testutil::readBytes(hs.s.peer, static_cast<size_t>(fill));
        ASSERT_EQ(before, std::string(static_cast<size_t>(fill), '\xA5')) << "fill " << fill;
        ASSERT_TRUE(hs.viewer.readRects(hs.s.peer, 1, &hs.pieces)) << "fill " << fill;
        EXPECT_EQ(hs.wrongRows(3, 5, 40, 30), 0) << "fill " << fill;
    }
    EXPECT_EQ(log.errors(), "");
}

TYPED_TEST(BandEncoders, AClosedViewerEndsTheRectangle) {
    LogCapture log;
    typename TestFixture::Harness hs(256, 256, Fmt::RGB32LE);
    paint(hs.t, Pic::Noise, 3);
    close(hs.s.peer);
    hs.s.peer = -1;
    hs.s.cl->outLen = 0;
    EXPECT_FALSE(TypeParam::sendRect(hs.s.cl, 0, 0, 256, 256));
    EXPECT_EQ(hs.s.cl->sock, -1);
}

TYPED_TEST(BandEncoders, ARectangleOutsideTheFramebufferIsRefused) {
    LogCapture log;
    typename TestFixture::Harness hs(64, 48, Fmt::RGB32LE);
    hs.s.cl->outLen = 0;
    const Area a = TypeParam::kOutside;
    EXPECT_FALSE(TypeParam::sendRect(hs.s.cl, a.x, a.y, a.w, a.h));
    EXPECT_EQ(hs.s.cl->sock, -1);
    EXPECT_NE(log.errors(), "");
    TypeParam::afterRefusal(hs.t.screen);
}

}  // namespace
