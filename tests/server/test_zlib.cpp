// Zlib rectangles read by a viewer that inflates them with one stream for the
// whole connection, checked pixel by pixel against the session's own
// translation of the framebuffer.
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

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
    int32_t encoding;
    size_t length;  // compressed bytes, or raw bytes for Raw
};

// The viewer's side: one inflate stream for the connection and a copy of the
// framebuffer in the viewer's format.
class ZlibViewer {
public:
    ZlibViewer(int width, int height, int bytesPerPixel)
        : width_(width), height_(height), bpp_(bytesPerPixel), fb(static_cast<size_t>(width) * height * bytesPerPixel) {
        memset(&zs_, 0, sizeof zs_);
        inflateInit(&zs_);
    }
    ~ZlibViewer() { inflateEnd(&zs_); }

    ::testing::AssertionResult readUpdate(int fd, std::vector<Piece>* pieces) {
        pieces->clear();
        std::string h = testutil::readBytes(fd, 4);
        if (h.size() != 4 || h[0] != rfbFramebufferUpdate) return ::testing::AssertionFailure() << "no update header";
        return readRects(fd, get16(h.data() + 2), pieces);
    }

    // Reads count rectangles of an update whose header has been read.
    ::testing::AssertionResult readRects(int fd, int count, std::vector<Piece>* pieces) {
        for (int i = 0; i < count; i++) {
            std::string rh = testutil::readBytes(fd, 12);
            if (rh.size() != 12) return ::testing::AssertionFailure() << "rectangle " << i << ": short header";
            Piece p{get16(rh.data()), get16(rh.data() + 2), get16(rh.data() + 4), get16(rh.data() + 6),
                    static_cast<int32_t>(get32(rh.data() + 8)), 0};
            if (p.x + p.w > width_ || p.y + p.h > height_)
                return ::testing::AssertionFailure() << "rectangle " << i << " outside the framebuffer";
            const size_t rawLen = static_cast<size_t>(p.w) * p.h * bpp_;
            std::string pixels;
            if (p.encoding == rfbEncodingRaw) {
                pixels = testutil::readBytes(fd, rawLen);
                p.length = rawLen;
                if (pixels.size() != rawLen) return ::testing::AssertionFailure() << "short Raw payload";
            } else if (p.encoding == rfbEncodingZlib) {
                std::string l = testutil::readBytes(fd, 4);
                if (l.size() != 4) return ::testing::AssertionFailure() << "short length";
                p.length = get32(l.data());
                std::string data = testutil::readBytes(fd, p.length);
                if (data.size() != p.length) return ::testing::AssertionFailure() << "short Zlib payload";
                // one byte more than the band: the piece must hold exactly its pixels
                pixels.assign(rawLen + 1, '\0');
                zs_.next_in = reinterpret_cast<Bytef*>(data.data());
                zs_.avail_in = static_cast<uInt>(data.size());
                zs_.next_out = reinterpret_cast<Bytef*>(pixels.data());
                zs_.avail_out = static_cast<uInt>(pixels.size());
                const int r = inflate(&zs_, Z_SYNC_FLUSH);
                if (r != Z_OK) return ::testing::AssertionFailure() << "inflate: " << r;
                if (zs_.avail_in != 0) return ::testing::AssertionFailure() << "piece " << i << " not fully inflated";
                const size_t got = pixels.size() - zs_.avail_out;
                if (got != rawLen)
                    return ::testing::AssertionFailure() << "piece " << i << " inflates to " << got << ", not " << rawLen;
                pixels.resize(rawLen);
            } else {
                return ::testing::AssertionFailure() << "unexpected encoding " << p.encoding;
            }
            for (int row = 0; row < p.h; row++)
                memcpy(&fb[(static_cast<size_t>(p.y + row) * width_ + p.x) * bpp_],
                       pixels.data() + static_cast<size_t>(row) * p.w * bpp_, static_cast<size_t>(p.w) * bpp_);
            pieces->push_back(p);
        }
        return ::testing::AssertionSuccess();
    }

    int width_, height_, bpp_;
    std::vector<uint8_t> fb;

private:
    z_stream zs_;
};

// A session that asked for Zlib in a given pixel format, and its viewer.
struct Harness {
    TestScreen t;
    NormalSession s;
    rfbPixelFormat format;
    ZlibViewer viewer;
    std::vector<Piece> pieces;

    Harness(int w, int h, Fmt f, std::vector<int32_t> extra = {})
        : t(w, h, 4), format(formatOf(f)), viewer(w, h, format.bitsPerPixel / 8) {
        t.screen->cursor = nullptr;  // no cursor drawn into the pixels
        s = normalSession(t);
        t.screen->deferUpdateMs = 0;
        send(s, setPixelFormat(format));
        std::vector<int32_t> encs = {rfbEncodingZlib};
        encs.insert(encs.end(), extra.begin(), extra.end());
        send(s, setEncodings(encs));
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

    // The framebuffer as the session's translation gives it to the viewer.
    std::vector<uint8_t> expected() {
        std::vector<uint8_t> out(viewer.fb.size());
        s.cl->translatePixels(s.cl->translateTables, &t.screen->screenFormat, &s.cl->format, t.fb.data(),
                              reinterpret_cast<char*>(out.data()), t.screen->bytesPerRow, t.screen->width,
                              t.screen->height);
        return out;
    }

    // Rows of the viewer's copy and of the expected pixels that differ in the area.
    int wrongRows(int x, int y, int w, int h) {
        const std::vector<uint8_t> want = expected();
        const int bpp = viewer.bpp_;
        int bad = 0;
        for (int row = y; row < y + h; row++) {
            const size_t at = (static_cast<size_t>(row) * viewer.width_ + x) * bpp;
            if (memcmp(&want[at], &viewer.fb[at], static_cast<size_t>(w) * bpp) != 0) bad++;
        }
        return bad;
    }
};

int maxLinesFor(int w) { return (2 * w > 32768 ? 2 * w : 32768) / w; }

// The bands the encoder must write for one rectangle.
::testing::AssertionResult bandsAre(const std::vector<Piece>& pieces, int x, int y, int w, int h) {
    const int maxLines = maxLinesFor(w);
    const size_t expected = static_cast<size_t>((h - 1) / maxLines + 1);
    if (pieces.size() != expected)
        return ::testing::AssertionFailure() << pieces.size() << " rectangles, expected " << expected;
    int top = y;
    for (const Piece& p : pieces) {
        const int rows = std::min(maxLines, y + h - top);
        if (p.x != x || p.y != top || p.w != w || p.h != rows)
            return ::testing::AssertionFailure() << "band at " << p.y << " has " << p.h << " rows";
        const bool small = w * rows * 4 < 17;  // 32-bit server framebuffer
        if ((p.encoding == rfbEncodingRaw) != small)
            return ::testing::AssertionFailure() << "band at " << p.y << " went out as " << p.encoding;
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

class ZlibRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ZlibRoundTrip, InflatesToTheTranslatedPixels) {
    const RoundTrip& c = GetParam();
    LogCapture log;
    Harness hs(c.fbw, c.fbh, c.fmt);
    log.clear();  // the screen's own remarks on odd sizes
    paint(hs.t, c.pic, 1);
    ASSERT_TRUE(hs.update(c.x, c.y, c.w, c.h));
    EXPECT_TRUE(bandsAre(hs.pieces, c.x, c.y, c.w, c.h));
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

INSTANTIATE_TEST_SUITE_P(Zlib, ZlibRoundTrip, ::testing::ValuesIn(roundTrips()), roundTripName);

// ---------------------------------------------------------------- the stream

TEST(ZlibStream, ContinuesAcrossRectanglesAndUpdates) {
    LogCapture log;
    Harness hs(160, 120, Fmt::RGB32LE);
    paint(hs.t, Pic::Photo, 1);
    ASSERT_TRUE(hs.update(0, 0, 160, 120));
    std::mt19937 rng(5);
    int rectangles = 0;
    for (int u = 0; u < 60; u++) {
        // a few changed areas of new content per update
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

// ---------------------------------------------------------------- statistics

TEST(ZlibStats, CountEachBandWithItsBytes) {
    LogCapture log;
    Harness hs(128, 400, Fmt::RGB16LE);
    paint(hs.t, Pic::Photo, 1);
    ASSERT_TRUE(hs.update(28, 0, 100, 400));
    ASSERT_EQ(hs.pieces.size(), 2u);
    const rfbStatEntry* e = rfbStatLookupEncoding(hs.s.cl, rfbEncodingZlib);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->countOut, 2u);
    EXPECT_EQ(e->bytesOut, hs.pieces[0].length + hs.pieces[1].length + 2 * 16);
    EXPECT_EQ(e->rawBytesOut, 2u * 12 + 100 * 400 * 2);
}

// ---------------------------------------------------------------- the update buffer

TEST(ZlibBuffer, PieceHeadersNeverCrossTheBufferEnd) {
    LogCapture log;
    Harness hs(64, 48, Fmt::RGB32LE);
    paint(hs.t, Pic::Gradient, 1);
    // what other writers left in the buffer: up to and just past the point
    // where a 16-byte piece header no longer fits
    for (int fill : {4, 29983, 29984, 29985, 29990, 29999}) {
        hs.s.cl->outLen = fill;
        memset(hs.s.cl->outBuf, 0xA5, static_cast<size_t>(fill));
        ASSERT_TRUE(rfbSendRectEncodingZlib(hs.s.cl, 3, 5, 40, 30));
        ASSERT_TRUE(rfbSendUpdateBuf(hs.s.cl));
        const std::string before = testutil::readBytes(hs.s.peer, static_cast<size_t>(fill));
        ASSERT_EQ(before, std::string(static_cast<size_t>(fill), '\xA5')) << "fill " << fill;
        ASSERT_TRUE(hs.viewer.readRects(hs.s.peer, 1, &hs.pieces)) << "fill " << fill;
        EXPECT_EQ(hs.wrongRows(3, 5, 40, 30), 0) << "fill " << fill;
    }
    EXPECT_EQ(log.errors(), "");
}

// ---------------------------------------------------------------- failures

TEST(ZlibFailure, AClosedViewerEndsTheRectangle) {
    LogCapture log;
    Harness hs(256, 256, Fmt::RGB32LE);
    paint(hs.t, Pic::Noise, 3);
    close(hs.s.peer);
    hs.s.peer = -1;
    hs.s.cl->outLen = 0;
    EXPECT_FALSE(rfbSendRectEncodingZlib(hs.s.cl, 0, 0, 256, 256));
    EXPECT_EQ(hs.s.cl->sock, -1);
}

TEST(ZlibFailure, ARectangleOutsideTheFramebufferIsRefused) {
    LogCapture log;
    Harness hs(64, 48, Fmt::RGB32LE);
    hs.s.cl->outLen = 0;
    EXPECT_FALSE(rfbSendRectEncodingZlib(hs.s.cl, 60, 0, 8, 8));
    EXPECT_EQ(hs.s.cl->sock, -1);
    EXPECT_NE(log.errors(), "");
    rfbZlibCleanup(hs.t.screen);  // nothing screen-wide to free; callable at any time
}

}  // namespace
