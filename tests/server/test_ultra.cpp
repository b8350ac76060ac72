// Ultra rectangles read by a viewer that decompresses each with LZO1X on its
// own, checked pixel by pixel against the session's own translation of the
// framebuffer.
#include <lzo/lzo1x.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/corpus.h"
#include "support/pictures.h"
#include "support/viewer.h"

using namespace testviewer;
using testutil::LogCapture;
using testutil::TestScreen;
using namespace testpictures;

namespace {

struct Piece {
    int x, y, w, h;
    size_t length;  // compressed bytes
};

// The viewer's side: a copy of the framebuffer in the viewer's format.
class UltraViewer {
public:
    UltraViewer(int width, int height, int bytesPerPixel)
        : width_(width), height_(height), bpp_(bytesPerPixel), fb(static_cast<size_t>(width) * height * bytesPerPixel) {
        lzo_init();
    }

    ::testing::AssertionResult readUpdate(int fd, std::vector<Piece>* pieces) {
        pieces->clear();
        std::string h = testutil::readBytes(fd, 4);
        if (h.size() != 4 || h[0] != rfbFramebufferUpdate) return ::testing::AssertionFailure() << "no update header";
        return readRects(fd, get16(h.data() + 2), pieces);
    }

    // Reads count rectangles of an update whose header has been read.
    ::testing::AssertionResult readRects(int fd, int count, std::vector<Piece>* pieces) {
        for (int i = 0; i < count; i++) {
            std::string rh = testutil::readBytes(fd, 16);
            if (rh.size() != 16) return ::testing::AssertionFailure() << "rectangle " << i << ": short header";
            Piece p{get16(rh.data()), get16(rh.data() + 2), get16(rh.data() + 4), get16(rh.data() + 6),
                    get32(rh.data() + 12)};
            const int32_t encoding = static_cast<int32_t>(get32(rh.data() + 8));
            if (encoding != rfbEncodingUltra) return ::testing::AssertionFailure() << "unexpected encoding " << encoding;
            if (p.x + p.w > width_ || p.y + p.h > height_)
                return ::testing::AssertionFailure() << "rectangle " << i << " outside the framebuffer";
            std::string data = testutil::readBytes(fd, p.length);
            if (data.size() != p.length) return ::testing::AssertionFailure() << "short Ultra payload";
            // one byte more than the band: the piece must hold exactly its pixels
            const size_t rawLen = static_cast<size_t>(p.w) * p.h * bpp_;
            std::vector<uint8_t> pixels(rawLen + 1);
            lzo_uint got = pixels.size();
            const int r = lzo1x_decompress_safe(reinterpret_cast<const lzo_bytep>(data.data()), data.size(),
                                                pixels.data(), &got, nullptr);
            if (r != LZO_E_OK) return ::testing::AssertionFailure() << "piece " << i << ": lzo error " << r;
            if (got != rawLen)
                return ::testing::AssertionFailure() << "piece " << i << " decompresses to " << got << ", not " << rawLen;
            for (int row = 0; row < p.h; row++)
                memcpy(&fb[(static_cast<size_t>(p.y + row) * width_ + p.x) * bpp_],
                       pixels.data() + static_cast<size_t>(row) * p.w * bpp_, static_cast<size_t>(p.w) * bpp_);
            pieces->push_back(p);
        }
        return ::testing::AssertionSuccess();
    }

    int width_, height_, bpp_;
    std::vector<uint8_t> fb;
};

// A session that asked for Ultra in a given pixel format, and its viewer.
struct Harness {
    TestScreen t;
    NormalSession s;
    rfbPixelFormat format;
    UltraViewer viewer;
    std::vector<Piece> pieces;

    Harness(int w, int h, Fmt f) : t(w, h, 4), format(formatOf(f)), viewer(w, h, format.bitsPerPixel / 8) {
        t.screen->cursor = nullptr;  // no cursor drawn into the pixels
        s = normalSession(t);
        t.screen->deferUpdateMs = 0;
        send(s, setPixelFormat(format));
        send(s, setEncodings({rfbEncodingUltra}));
    }
    ~Harness() { close(s.peer); }

    // Requests an area, lets the server send, and decodes what arrives.
    ::testing::AssertionResult update(int x, int y, int w, int h, bool incremental = false) {
        send(s, updateRequest(incremental, x, y, w, h));
        std::thread server([this] { rfbUpdateClient(s.cl); });
        ::testing::AssertionResult r = viewer.readUpdate(s.peer, &pieces);
        if (!r) shutdown(s.peer, SHUT_RDWR);  // lets a blocked writer give up
        server.join();
        if (r) {
            pollfd p{s.peer, POLLIN, 0};
            if (poll(&p, 1, 0) != 0) return ::testing::AssertionFailure() << "bytes beyond the announced rectangles";
        }
        return r;
    }

    // Rows of the viewer's copy that differ from the session's translation.
    int wrongRows(int x, int y, int w, int h) {
        std::vector<uint8_t> want(viewer.fb.size());
        s.cl->translatePixels(s.cl->translateTables, &t.screen->screenFormat, &s.cl->format, t.fb.data(),
                              reinterpret_cast<char*>(want.data()), t.screen->bytesPerRow, t.screen->width,
                              t.screen->height);
        const int bpp = viewer.bpp_;
        int bad = 0;
        for (int row = y; row < y + h; row++) {
            const size_t at = (static_cast<size_t>(row) * viewer.width_ + x) * bpp;
            if (memcmp(&want[at], &viewer.fb[at], static_cast<size_t>(w) * bpp) != 0) bad++;
        }
        return bad;
    }
};

// The bands the encoder must write for one rectangle.
::testing::AssertionResult bandsAre(const std::vector<Piece>& pieces, int x, int y, int w, int h) {
    const int maxLines = (2 * w > 32768 ? 2 * w : 32768) / w;
    const size_t expected = static_cast<size_t>((h - 1) / maxLines + 1);
    if (pieces.size() != expected)
        return ::testing::AssertionFailure() << pieces.size() << " rectangles, expected " << expected;
    int top = y;
    for (const Piece& p : pieces) {
        const int rows = std::min(maxLines, y + h - top);
        if (p.x != x || p.y != top || p.w != w || p.h != rows)
            return ::testing::AssertionFailure() << "band at " << p.y << " has " << p.h << " rows";
        top += rows;
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    int fbw, fbh;
    int x, y, w, h;
    Pic pic;
    Fmt fmt;
};

std::string roundTripName(const ::testing::TestParamInfo<RoundTrip>& i) {
    const RoundTrip& c = i.param;
    return std::string(picName(c.pic)) + "_" + fmtName(c.fmt) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h) +
           "_at_" + std::to_string(c.x) + "_" + std::to_string(c.y);
}

std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> v;
    // every picture in every viewer format, the area ending at the right and bottom edges
    for (Pic p : {Pic::Solid, Pic::TwoColours, Pic::Palette, Pic::Gradient, Pic::Noise, Pic::Photo})
        for (Fmt f : {Fmt::RGB32LE, Fmt::RGB32BE, Fmt::RGB16LE, Fmt::RGB16BE, Fmt::BGR233})
            v.push_back({97, 61, 3, 2, 94, 59, p, f});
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

class UltraRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(UltraRoundTrip, DecompressesToTheTranslatedPixels) {
    const RoundTrip& c = GetParam();
    LogCapture log;
    Harness hs(c.fbw, c.fbh, c.fmt);
    log.clear();  // the screen's own remarks on odd sizes
    paint(hs.t, c.pic, 1);
    ASSERT_TRUE(hs.update(c.x, c.y, c.w, c.h));
    EXPECT_TRUE(bandsAre(hs.pieces, c.x, c.y, c.w, c.h));
    EXPECT_EQ(hs.wrongRows(c.x, c.y, c.w, c.h), 0);
    EXPECT_EQ(log.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Ultra, UltraRoundTrip, ::testing::ValuesIn(roundTrips()), roundTripName);

// ---------------------------------------------------------------- across updates

TEST(UltraUpdates, RectanglesOfEverySizeFollowOneAnother) {
    LogCapture log;
    Harness hs(160, 120, Fmt::RGB16LE);
    paint(hs.t, Pic::Photo, 1);
    ASSERT_TRUE(hs.update(0, 0, 160, 120));
    std::mt19937 rng(9);
    for (int u = 0; u < 30; u++) {
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < n; k++) {
            const int x = static_cast<int>(rng() % 150), y = static_cast<int>(rng() % 110);
            const int w = 1 + static_cast<int>(rng() % (160 - x)), h = 1 + static_cast<int>(rng() % (120 - y));
            for (int row = y; row < y + h; row++)
                for (int col = x; col < x + w; col++) {
                    const uint32_t p = (u % 3 == 0) ? rng() : static_cast<uint32_t>(u * 0x010203 + col);
                    memcpy(&hs.t.fb[(static_cast<size_t>(row) * 160 + col) * 4], &p, 4);
                }
            rfbMarkRectAsModified(hs.t.screen, x, y, x + w, y + h);
        }
        ASSERT_TRUE(hs.update(0, 0, 160, 120, true)) << "update " << u;
        ASSERT_EQ(hs.wrongRows(0, 0, 160, 120), 0) << "update " << u;
    }
    EXPECT_EQ(log.errors(), "");
}

// ---------------------------------------------------------------- statistics and state

TEST(UltraStats, CountEachBandWithItsBytes) {
    LogCapture log;
    Harness hs(128, 400, Fmt::RGB32LE);
    paint(hs.t, Pic::Photo, 1);
    ASSERT_TRUE(hs.update(28, 0, 100, 400));
    ASSERT_EQ(hs.pieces.size(), 2u);
    const rfbStatEntry* e = rfbStatLookupEncoding(hs.s.cl, rfbEncodingUltra);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->countOut, 2u);
    EXPECT_EQ(e->bytesOut, hs.pieces[0].length + hs.pieces[1].length + 2 * 16);
    EXPECT_EQ(e->rawBytesOut, 2u * 12 + 100 * 400 * 4);
}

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

// ---------------------------------------------------------------- the update buffer

TEST(UltraBuffer, PieceHeadersNeverCrossTheBufferEnd) {
    LogCapture log;
    Harness hs(64, 48, Fmt::RGB32LE);
    paint(hs.t, Pic::Gradient, 1);
    // what other writers left in the buffer: up to and just past the point
    // where a 16-byte piece header no longer fits
    for (int fill : {4, 29983, 29984, 29985, 29990, 29999}) {
        hs.s.cl->outLen = fill;
        memset(hs.s.cl->outBuf, 0xA5, static_cast<size_t>(fill));
        ASSERT_TRUE(rfbSendRectEncodingUltra(hs.s.cl, 3, 5, 40, 30));
        ASSERT_TRUE(rfbSendUpdateBuf(hs.s.cl));
        const std::string before = testutil::readBytes(hs.s.peer, static_cast<size_t>(fill));
        ASSERT_EQ(before, std::string(static_cast<size_t>(fill), '\xA5')) << "fill " << fill;
        ASSERT_TRUE(hs.viewer.readRects(hs.s.peer, 1, &hs.pieces)) << "fill " << fill;
        EXPECT_EQ(hs.wrongRows(3, 5, 40, 30), 0) << "fill " << fill;
    }
    EXPECT_EQ(log.errors(), "");
}

// ---------------------------------------------------------------- failures

TEST(UltraFailure, AClosedViewerEndsTheRectangle) {
    LogCapture log;
    Harness hs(256, 256, Fmt::RGB32LE);
    paint(hs.t, Pic::Noise, 3);
    close(hs.s.peer);
    hs.s.peer = -1;
    hs.s.cl->outLen = 0;
    EXPECT_FALSE(rfbSendRectEncodingUltra(hs.s.cl, 0, 0, 256, 256));
    EXPECT_EQ(hs.s.cl->sock, -1);
}

TEST(UltraFailure, ARectangleOutsideTheFramebufferIsRefused) {
    LogCapture log;
    Harness hs(64, 48, Fmt::RGB32LE);
    hs.s.cl->outLen = 0;
    EXPECT_FALSE(rfbSendRectEncodingUltra(hs.s.cl, 0, 40, 8, 9));
    EXPECT_EQ(hs.s.cl->sock, -1);
    EXPECT_NE(log.errors(), "");
}

}  // namespace
