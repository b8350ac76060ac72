// The client's RRE, CoRRE, Hextile, Zlib, Ultra and UltraZip decoders:
// hand-built rectangles played back from memory (every rule and every
// rejection, with the framebuffer outside the rectangle checked untouched),
// and round trips from our server over loopback in every viewer format.
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <rastra/rfbclient.h>

#include "support/client_util.h"
#include "support/pictures.h"
#include "support/viewer.h"

using clientutil::ClientLogCapture;
using testviewer::u16;
using testviewer::u32;
using testviewer::u8;

namespace {

// ------------------------------------------------------------ pixels

constexpr uint8_t kSentinel = 0xA5;

// A pixel of P bytes as the server sends it: in the client's own byte order,
// which is the order the framebuffer stores.
std::string px(int P, uint32_t v) {
    char b[4];
    if (P == 1) {
        b[0] = static_cast<char>(v);
    } else if (P == 2) {
        const auto s = static_cast<uint16_t>(v);
        memcpy(b, &s, 2);
    } else {
        memcpy(b, &v, 4);
    }
    return std::string(b, static_cast<size_t>(P));
}

// The picture the framebuffer should hold, in the same layout.
struct Picture {
    int width, height, P;
    std::vector<uint8_t> bytes;
    Picture(int w, int h, int p) : width(w), height(h), P(p), bytes(static_cast<size_t>(w) * h * p, kSentinel) {}
    void fill(int x, int y, int w, int h, uint32_t v) {
        const std::string s = px(P, v);
        for (int j = y; j < y + h; j++)
            for (int i = x; i < x + w; i++) memcpy(&bytes[(static_cast<size_t>(j) * width + i) * P], s.data(), P);
    }
    void copy(int x, int y, int w, int h, const std::string& pixels) {
        for (int j = 0; j < h; j++)
            memcpy(&bytes[(static_cast<size_t>(y + j) * width + x) * P], pixels.data() + static_cast<size_t>(j) * w * P,
                   static_cast<size_t>(w) * P);
    }
};

std::string noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// ------------------------------------------------------------ messages

using clientutil::rectHeader;

// One FramebufferUpdate as a session file stores it: time stamp first.
std::string update(const std::vector<std::string>& rects) {
    std::string m = clientutil::updateHeader(static_cast<uint16_t>(rects.size()));
    for (const auto& r : rects) m += r;
    return clientutil::stamp(m);
}

std::string deflatePieces(z_stream* zs, const std::string& raw) {
    std::string out(raw.size() + raw.size() / 100 + 64, '\0');
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs->avail_in = static_cast<uInt>(raw.size());
    zs->next_out = reinterpret_cast<Bytef*>(out.data());
    zs->avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(zs, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - zs->avail_out);
    return out;
}

// A deflate stream that lives as long as the server's would.
struct Deflater {
    z_stream zs{};
    Deflater() { deflateInit(&zs, 6); }
    ~Deflater() { deflateEnd(&zs); }
    std::string operator()(const std::string& raw) { return deflatePieces(&zs, raw); }
};

std::string lzo(const std::string& raw) {
    EXPECT_EQ(lzo_init(), LZO_E_OK);
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    std::string out(raw.size() + raw.size() / 16 + 67, '\0');
    lzo_uint len = 0;
    EXPECT_EQ(lzo1x_1_compress(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                               reinterpret_cast<unsigned char*>(out.data()), &len, work.data()),
              LZO_E_OK);
    out.resize(len);
    return out;
}

// ------------------------------------------------------------ a record fed from memory

rfbPixelFormat formatOfSize(int P) {
    rfbPixelFormat f = testpictures::makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0);
    f.bitsPerPixel = static_cast<uint8_t>(P * 8);
    return f;
}

// A client playing back messages from memory into a framebuffer of
// sentinel bytes; fb is a view of that framebuffer.
struct MemClient {
    rfbPixelFormat format;
    clientutil::PlaybackClient playback;
    std::vector<uint8_t> fb;
    MemClient(int P, int width, int height, const std::string& messages)
        : format(formatOfSize(P)), playback(messages, width, height, &format) {
        memset(playback.client->frameBuffer, kSentinel, static_cast<size_t>(width) * height * P);
        sync();
    }
    void sync() {
        const rfbClient* c = playback.client;
        fb.assign(c->frameBuffer, c->frameBuffer + static_cast<size_t>(c->frameBufferWidth) * c->frameBufferHeight *
                                                       (c->pixelFormat.bitsPerPixel / 8));
    }
    bool handle() {
        const bool ok = HandleRFBServerMessage(playback.client) != 0;
        sync();
        return ok;
    }
    bool handleAll(int messages) {
        const bool ok = playback.handleAll(messages) == messages;
        sync();
        return ok;
    }
};

::testing::AssertionResult sameBytes(const std::vector<uint8_t>& got, const Picture& want) {
    if (got.size() != want.bytes.size()) return ::testing::AssertionFailure() << "size differs";
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want.bytes[i]) {
            const size_t pixel = i / want.P;
            return ::testing::AssertionFailure() << "first difference at pixel (" << pixel % want.width << ", "
                                                 << pixel / want.width << ")";
        }
    return ::testing::AssertionSuccess();
}

class ClientBasicDecoders : public ::testing::TestWithParam<int> {
protected:
    int P = GetParam();
};

INSTANTIATE_TEST_SUITE_P(PixelSizes, ClientBasicDecoders, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param * 8) + "bpp"; });

// ------------------------------------------------------------ RRE and CoRRE

std::string rreSub(int P, uint32_t pixel, int x, int y, int w, int h, bool compact) {
    if (compact) return px(P, pixel) + u8(x) + u8(y) + u8(w) + u8(h);
    return px(P, pixel) + u16(x) + u16(y) + u16(w) + u16(h);
}

TEST_P(ClientBasicDecoders, RREAndCoRREDrawBackgroundThenSubrectanglesInOrder) {
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "CoRRE" : "RRE");
        const int32_t enc = compact ? rfbEncodingCoRRE : rfbEncodingRRE;
        Picture want(40, 30, P);
        std::string r1 = rectHeader(5, 4, 20, 10, enc) + u32(3) + px(P, 0x11) + rreSub(P, 0x22, 0, 0, 20, 1, compact) +
                         rreSub(P, 0x33, 3, 2, 5, 8, compact) + rreSub(P, 0x44, 4, 3, 2, 2, compact);
        want.fill(5, 4, 20, 10, 0x11);
        want.fill(5, 4, 20, 1, 0x22);
        want.fill(8, 6, 5, 8, 0x33);
        want.fill(9, 7, 2, 2, 0x44);
        // no subrectangles: one fill with the background
        std::string r2 = rectHeader(30, 20, 7, 9, enc) + u32(0) + px(P, 0x55);
        want.fill(30, 20, 7, 9, 0x55);
        MemClient m(P, 40, 30, update({r1, r2}));
        ASSERT_TRUE(m.handle());
        EXPECT_TRUE(sameBytes(m.fb, want));
    }
}

// Rectangles without pixels: empty sub-rectangles on their edge are
// accepted and draw nothing, any pixel is outside; the framebuffer keeps
// every byte.
TEST_P(ClientBasicDecoders, RREEmptyRectanglesDrawNothing) {
    struct Case {
        int rw, rh;
        bool compact, pixelInside;
    };
    for (const Case& c : {Case{0, 30, false, false}, Case{0, 30, true, false}, Case{40, 0, false, false},
                          Case{40, 0, true, false}, Case{0, 0, false, false}, Case{0, 30, false, true},
                          Case{40, 0, true, true}}) {
        SCOPED_TRACE(std::to_string(c.rw) + "x" + std::to_string(c.rh) + (c.compact ? " CoRRE" : " RRE") +
                     (c.pixelInside ? " with a pixel" : ""));
        const int32_t enc = c.compact ? rfbEncodingCoRRE : rfbEncodingRRE;
        std::string r = rectHeader(0, 0, c.rw, c.rh, enc) + u32(c.pixelInside ? 3 : 2) + px(P, 0x11) +
                        rreSub(P, 0x22, 0, 0, 0, c.rh, c.compact) + rreSub(P, 0x33, c.rw, 0, 0, 0, c.compact);
        if (c.pixelInside) r += rreSub(P, 0x44, 0, 0, 1, 1, c.compact);
        ClientLogCapture log;
        MemClient m(P, 40, 30, update({r}));
        EXPECT_EQ(m.handle(), !c.pixelInside);
        EXPECT_TRUE(sameBytes(m.fb, Picture(40, 30, P)));
        const std::string line = std::string(c.compact ? "CoRRE" : "RRE") +
                                 ": subrectangle 1x1 at (0, 0) lies outside the " + std::to_string(c.rw) + "x" +
                                 std::to_string(c.rh) + " rectangle\n";
        EXPECT_EQ(log.contains(line), c.pixelInside);
    }
}

// More subrectangles than one batch of the staging buffer holds.
TEST_P(ClientBasicDecoders, RRELongSubrectangleListsSpanSeveralReads) {
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "CoRRE" : "RRE");
        const int side = compact ? 200 : 256;
        const int count = side * side;  // above 307200 / (P + 4) for every pixel size
        Picture want(side, side, P);
        std::string r = rectHeader(0, 0, side, side, compact ? rfbEncodingCoRRE : rfbEncodingRRE) +
                        u32(static_cast<uint32_t>(count)) + px(P, 0);
        for (int i = 0; i < count; i++) {
            const uint32_t v = static_cast<uint32_t>(i * 2654435761u) >> 8;
            r += rreSub(P, v, i % side, i / side, 1, 1, compact);
            want.fill(i % side, i / side, 1, 1, v);
        }
        MemClient m(P, side, side, update({r}));
        ASSERT_TRUE(m.handle());
        EXPECT_TRUE(sameBytes(m.fb, want));
    }
}

// Random lists against filling the rectangle first and drawing the list in
// order: tall sub-rectangles (drawn down to the filled rows first, the rest
// later), lists out of row order, empty and edge-touching ones, more tall
// ones waiting at once than the decoder keeps, and a fault part-way, after
// which the rectangle holds the background and everything listed before it.
TEST_P(ClientBasicDecoders, RRERandomListsMatchDrawingInOrder) {
    std::mt19937 rng(static_cast<uint32_t>(P) * 7919u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    for (int round = 0; round < 48; round++) {
        const bool compact = round % 2 == 1;
        // large rectangles (over 64 KiB) are filled as their lists reach
        // their rows, small ones at once
        const int W = 1100, H = 100;
        SCOPED_TRACE("round " + std::to_string(round));
        const int limit = compact ? 255 : 1100;
        const int kind = round % 8 / 2;  // 0 mixed, 1 top to bottom, 2 bottom up, 3 columns
        int rw = 1 + pick(std::min(limit, W)), rh = 1 + pick(std::min(limit, H));
        if (!compact && round % 3 == 0) rw = W - pick(50), rh = H - pick(10);
        if (kind == 3 && !compact && round % 16 == 6) rw = W, rh = 70 + pick(H - 69);  // over 1024 waiting
        const int rx = pick(W - rw + 1), ry = pick(H - rh + 1);
        Picture want(W, H, P);
        want.fill(rx, ry, rw, rh, 0x10);
        std::vector<std::string> subs;
        const int n = kind == 3 ? (rw == W ? rw : std::min(rw, 1 + pick(1300))) : pick(600);
        for (int i = 0; i < n; i++) {
            int x, y, w, h;
            if (kind == 3) {  // side by side, all tall: many wait at once
                x = i, y = 0, w = 1, h = rh;
            } else {
                w = pick(4) == 0 ? pick(rw + 1) : 1 + pick(std::min(rw, 3));
                h = pick(5) == 0 ? pick(rh + 1) : 1 + pick(std::min(rh, 2));
                x = pick(rw - w + 1), y = pick(rh - h + 1);
                if (kind == 1) y = std::min(rh - h, i * rh / std::max(n, 1));
                if (kind == 2) y = std::max(0, rh - h - i * rh / std::max(n, 1));
            }
            const uint32_t v = static_cast<uint32_t>(rng());
            subs.push_back(rreSub(P, v, x, y, w, h, compact));
            want.fill(rx + x, ry + y, w, h, v);
        }
        const int32_t enc = compact ? rfbEncodingCoRRE : rfbEncodingRRE;
        std::string r = rectHeader(rx, ry, rw, rh, enc) + u32(static_cast<uint32_t>(n)) + px(P, 0x10);
        for (const auto& sub : subs) r += sub;
        MemClient m(P, W, H, update({r}));
        ASSERT_TRUE(m.handle());
        ASSERT_TRUE(sameBytes(m.fb, want));

        // the same list with a sub-rectangle outside the rectangle at k
        if (n == 0) continue;
        const size_t k = rng() % static_cast<size_t>(n);
        Picture partial(W, H, P);
        partial.fill(rx, ry, rw, rh, 0x10);
        std::string bad = rectHeader(rx, ry, rw, rh, enc) + u32(static_cast<uint32_t>(n)) + px(P, 0x10);
        for (size_t i = 0; i < static_cast<size_t>(n); i++) {
            if (i == k) {
                bad += rreSub(P, 1, rw, 0, 1, 1, compact);
                continue;
            }
            bad += subs[i];
            if (i < k) {
                const std::string& e = subs[i];
                const uint8_t* c = reinterpret_cast<const uint8_t*>(e.data()) + P;
                const int x = compact ? c[0] : c[0] << 8 | c[1], y = compact ? c[1] : c[2] << 8 | c[3];
                const int w = compact ? c[2] : c[4] << 8 | c[5], h = compact ? c[3] : c[6] << 8 | c[7];
                uint32_t v = 0;
                memcpy(&v, e.data(), static_cast<size_t>(P));
                partial.fill(rx + x, ry + y, w, h, v);
            }
        }
        ClientLogCapture log;
        MemClient f(P, W, H, update({bad}));
        EXPECT_FALSE(f.handle());
        EXPECT_TRUE(sameBytes(f.fb, partial));
    }
}

// Narrow areas of every width up to and past 64 bytes and heights 0 to 3,
// against the rectangle's edges and the framebuffer's last byte, in a
// rectangle filled at once and in one filled row by row: the pixels around
// each area, inside the rectangle and outside it, keep their values.
TEST_P(ClientBasicDecoders, RRENarrowAreasOfEverySizeStayInside) {
    std::mt19937 rng(static_cast<uint32_t>(P) * 104729u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    for (const auto& [W, H] : {std::pair{80, 9}, std::pair{1100, 70}}) {
        for (bool compact : {false, true}) {
            SCOPED_TRACE(std::to_string(W) + (compact ? " CoRRE" : " RRE"));
            // the rectangle ends at the framebuffer's last pixel
            const int rw = compact ? std::min(W - 3, 255) : W - 3, rh = H - 2;
            const int rx = W - rw, ry = H - rh;
            Picture want(W, H, P);
            want.fill(rx, ry, rw, rh, 0x10);
            const int32_t enc = compact ? rfbEncodingCoRRE : rfbEncodingRRE;
            std::string subs;
            int n = 0;
            for (int w = 0; w <= 66; w++) {
                for (int h = 0; h <= 3; h++) {
                    for (int edge = 0; edge < 4; edge++, n++) {
                        // left, right, bottom-right corner, anywhere
                        int x = edge == 0 ? 0 : edge == 3 ? pick(rw - w + 1) : rw - w;
                        int y = edge == 2 ? rh - h : pick(rh - h + 1);
                        const uint32_t v = static_cast<uint32_t>(rng()) | 1u;
                        subs += rreSub(P, v, x, y, w, h, compact);
                        want.fill(rx + x, ry + y, w, h, v);
                    }
                }
            }
            MemClient m(P, W, H,
                        update({rectHeader(rx, ry, rw, rh, enc) + u32(static_cast<uint32_t>(n)) + px(P, 0x10) + subs}));
            ASSERT_TRUE(m.handle());
            EXPECT_TRUE(sameBytes(m.fb, want));
        }
    }
}

// Small areas (0 to 9 wide, 0 to 3 high: both sides of every size class the
// decoder draws its own way) piled onto a narrow band of columns, so that
// nearly every one covers parts of earlier ones: on a few rows, anywhere, or
// sweeping down the rectangle as encoders list them (each new row reached
// first by an area that may reach one row further).  The later area wins
// every pixel, as in drawing the list in order.
TEST_P(ClientBasicDecoders, RRESmallOverlappingAreasMatchDrawingInOrder) {
    std::mt19937 rng(static_cast<uint32_t>(P) * 15485863u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    struct Case {
        int rw, rh;  // 60 x 20 is filled at once, 1100 x 70 row by row (250 x 70 at 32 bits)
        bool compact;
    };
    for (const Case& c : {Case{60, 20, false}, Case{60, 20, true}, Case{1100, 70, false}, Case{250, 70, true}}) {
        for (int round = 0; round < 6; round++) {
            SCOPED_TRACE(std::to_string(c.rw) + "x" + std::to_string(c.rh) + (c.compact ? " CoRRE" : " RRE") +
                         " round " + std::to_string(round));
            const int W = 1100, H = 72, rx = W - c.rw, ry = H - c.rh;
            Picture want(W, H, P);
            want.fill(rx, ry, c.rw, c.rh, 0x10);
            const int32_t enc = c.compact ? rfbEncodingCoRRE : rfbEncodingRRE;
            std::string subs;
            const int n = 2000;
            const int kind = round % 3;  // 0 a few rows, 1 anywhere, 2 top to bottom
            const int band = kind == 0 ? 4 : c.rh;
            const int across = 1 + pick(std::min(c.rw, 64));
            const int left = pick(c.rw - across + 1);
            for (int i = 0; i < n; i++) {
                const int w = std::min(pick(10), across), h = std::min(pick(4), band);
                const int x = left + pick(across - w + 1);
                int y = kind == 0 ? c.rh - band + pick(band - h + 1) : pick(c.rh - h + 1);
                if (kind == 2) y = std::max(0, std::min(c.rh - h, i * c.rh / n - pick(2)));
                const uint32_t v = static_cast<uint32_t>(rng()) | 1u;
                subs += rreSub(P, v, x, y, w, h, c.compact);
                want.fill(rx + x, ry + y, w, h, v);
            }
            MemClient m(P, W, H,
                        update({rectHeader(rx, ry, c.rw, c.rh, enc) + u32(static_cast<uint32_t>(n)) + px(P, 0x10) +
                                subs}));
            ASSERT_TRUE(m.handle());
            ASSERT_TRUE(sameBytes(m.fb, want));
        }
    }
}

// Rectangles over 64 KiB whose rows are filled step by step, in shapes
// that put the row fills and the wide areas on both sides of their size
// limits: rows under 64 bytes, rows just over, many rows per step, rows
// longer than a step.  Single pixels, tall columns that wait for their
// rows, wide bands and large blocks, listed top to bottom as encoders do
// or in any order; each rectangle ends at the framebuffer's last pixel.
TEST_P(ClientBasicDecoders, RRERowStepsAndWideAreasMatchDrawingInOrder) {
    std::mt19937 rng(static_cast<uint32_t>(P) * 7877u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    struct Shape {
        int rw, rh;
    };
    const Shape shapes[] = {{15, 65536 / (15 * P) + 40}, {17, 65536 / (17 * P) + 40}, {1000, 200}, {40000, 4}};
    for (const Shape& c : shapes) {
        for (bool sweep : {true, false}) {
            SCOPED_TRACE(std::to_string(c.rw) + "x" + std::to_string(c.rh) + (sweep ? " top to bottom" : " any order"));
            const int W = c.rw + 2, H = c.rh + 1, rx = W - c.rw, ry = H - c.rh;
            Picture want(W, H, P);
            want.fill(rx, ry, c.rw, c.rh, 0x10);
            std::string subs;
            const int n = 3000;
            for (int i = 0; i < n; i++) {
                const int kind = pick(10);  // half small, then tall, wide and large ones
                int w = pick(10), h = pick(4);
                if (kind >= 5) w = 1 + pick(3), h = 1 + pick(c.rh);
                if (kind >= 7) w = 16 + pick(c.rw), h = 1 + pick(4);
                if (kind >= 9) w = 1 + pick(c.rw), h = 1 + pick(std::max(1, c.rh / 4));
                w = std::min(w, c.rw), h = std::min(h, c.rh);
                const int x = pick(c.rw - w + 1);
                const int y = sweep ? std::min(c.rh - h, i * c.rh / n) : pick(c.rh - h + 1);
                const uint32_t v = static_cast<uint32_t>(rng()) | 1u;
                subs += rreSub(P, v, x, y, w, h, false);
                want.fill(rx + x, ry + y, w, h, v);
            }
            MemClient m(P, W, H,
                        update({rectHeader(rx, ry, c.rw, c.rh, rfbEncodingRRE) + u32(static_cast<uint32_t>(n)) +
                                px(P, 0x10) + subs}));
            ASSERT_TRUE(m.handle());
            ASSERT_TRUE(sameBytes(m.fb, want));
        }
    }
}

// A sub-rectangle just outside the rectangle (one column too far right,
// one row too low, one pixel too wide) at each of the first places of a
// list, where the decoder reads entries several at a time: small areas
// that it draws at once around it, tall and wide ones that it draws its
// other way.  The one line for it, and the rectangle holds the background
// and exactly the entries before it, in a rectangle filled at once and in
// one filled row by row.
TEST_P(ClientBasicDecoders, RREFirstEntryOutsideStopsTheListAtAnyPlace) {
    struct Outside {
        int x, y, w, h;  // relative to the rectangle's size: x + rw, y + rh
    };
    const Outside kinds[] = {{0, -1, 1, 1}, {-1, 0, 1, 1}, {-40, -2, 41, 1}};
    for (bool compact : {false, true}) {
        for (const auto& [rw, rh] : {std::pair{40, 12}, std::pair{compact ? 250 : 1100, 70}}) {
            for (const Outside& o : kinds) {
                for (int k = 0; k < 20; k++) {
                    SCOPED_TRACE(std::to_string(rw) + "x" + std::to_string(rh) + (compact ? " CoRRE" : " RRE") +
                                 " outside at " + std::to_string(k));
                    const int W = rw + 3, H = rh + 2, rx = W - rw, ry = H - rh;
                    const int32_t enc = compact ? rfbEncodingCoRRE : rfbEncodingRRE;
                    const int n = 24;
                    Picture want(W, H, P);
                    want.fill(rx, ry, rw, rh, 0x10);
                    std::string subs;
                    for (int i = 0; i < n; i++) {
                        int x = i * 7 % (rw - 12), y = i * 5 % (rh - 6), w = 1 + i % 8, h = 1 + i % 2;
                        if (i % 5 == 3) h = 6;   // tall
                        if (i % 7 == 4) w = 12;  // wide
                        if (i == k) x = o.x + rw, y = o.y + rh, w = o.w, h = o.h;
                        const uint32_t v = 0x20u + static_cast<uint32_t>(i);
                        subs += rreSub(P, v, x, y, w, h, compact);
                        if (i < k) want.fill(rx + x, ry + y, w, h, v);
                    }
                    ClientLogCapture log;
                    MemClient m(P, W, H,
                                update({rectHeader(rx, ry, rw, rh, enc) + u32(static_cast<uint32_t>(n)) + px(P, 0x10) +
                                        subs}));
                    EXPECT_FALSE(m.handle());
                    ASSERT_TRUE(sameBytes(m.fb, want));
                    const std::string line = std::string(compact ? "CoRRE" : "RRE") + ": subrectangle " +
                                             std::to_string(o.w) + "x" + std::to_string(o.h) + " at (" +
                                             std::to_string(o.x + rw) + ", " + std::to_string(o.y + rh) +
                                             ") lies outside the " + std::to_string(rw) + "x" + std::to_string(rh) +
                                             " rectangle\n";
                    EXPECT_EQ(log.text(), line);
                }
            }
        }
    }
}

// ------------------------------------------------------------ Hextile

TEST_P(ClientBasicDecoders, HextileCarriesColoursAcrossTilesOfOneRectangle) {
    // 33 x 17 at (2, 1): tiles 16x16, 16x16, 1x16, then 16x1, 16x1, 1x1
    Picture want(40, 20, P);
    std::string r = rectHeader(2, 1, 33, 17, rfbEncodingHextile);
    // tile 1: background B and a mono subrectangle in foreground F
    r += u8(2 | 4 | 8) + px(P, 0xB0) + px(P, 0xF0) + u8(1) + u8(0x12) + u8(0x21);
    want.fill(2, 1, 16, 16, 0xB0);
    want.fill(3, 3, 3, 2, 0xF0);
    // tile 2: mask 0 is filled with B
    r += u8(0);
    want.fill(18, 1, 16, 16, 0xB0);
    // tile 3 (1 wide): coloured subrectangle C covering the tile's last row
    r += u8(8 | 16) + u8(1) + px(P, 0xC0) + u8(0x0F) + u8(0x00);
    want.fill(34, 1, 1, 16, 0xB0);
    want.fill(34, 16, 1, 1, 0xC0);
    // tile 4: mono subrectangles without a foreground take C, the last colour given
    r += u8(8) + u8(2) + u8(0x00) + u8(0x00) + u8(0xF0) + u8(0x00);
    want.fill(2, 17, 16, 1, 0xB0);
    want.fill(2, 17, 1, 1, 0xC0);
    want.fill(17, 17, 1, 1, 0xC0);
    // tile 5: raw
    const std::string raw = noise(16 * static_cast<size_t>(P), 5);
    r += u8(1 | 2 | 8) + raw;  // other bits beside Raw are ignored
    want.copy(18, 17, 16, 1, raw);
    // tile 6: new background only
    r += u8(2) + px(P, 0xD0);
    want.fill(34, 17, 1, 1, 0xD0);
    // a second rectangle: colours are per rectangle, so without a background
    // the first tile is black
    std::string r2 = rectHeader(36, 0, 4, 4, rfbEncodingHextile) + u8(0);
    want.fill(36, 0, 4, 4, 0);
    MemClient m(P, 40, 20, update({r, r2}));
    ASSERT_TRUE(m.handle());
    EXPECT_TRUE(sameBytes(m.fb, want));
}

// Random tiles of every kind in rectangles of odd sizes, against drawing
// each tile as the format describes it: raw tiles, colours carried from tile
// to tile, mono and coloured sub-rectangles of every size, empty counts, and
// tiles without data of their own at the end.
TEST_P(ClientBasicDecoders, HextileRandomTilesMatchTheirDescription) {
    std::mt19937 rng(static_cast<uint32_t>(P) * 104729u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    const int W = 90, H = 70;
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int rw = 1 + pick(W), rh = 1 + pick(H);
        const int rx = pick(W - rw + 1), ry = pick(H - rh + 1);
        Picture want(W, H, P);
        std::string r = rectHeader(rx, ry, rw, rh, rfbEncodingHextile);
        uint32_t bg = 0, fg = 0;
        bool first = true;
        for (int ty = ry; ty < ry + rh; ty += 16)
            for (int tx = rx; tx < rx + rw; tx += 16) {
                const int tw = std::min(16, rx + rw - tx), th = std::min(16, ry + rh - ty);
                const int kind = pick(6);
                if (kind == 0) {
                    const std::string raw = noise(static_cast<size_t>(tw) * th * P, static_cast<uint32_t>(rng()));
                    r += u8(1 | pick(32)) + raw;  // the other bits do not count
                    want.copy(tx, ty, tw, th, raw);
                    continue;
                }
                int mask = 0;
                std::string body;
                if (first || pick(2) == 0) {
                    mask |= 2;
                    bg = static_cast<uint32_t>(rng());
                    body += px(P, bg);
                }
                first = false;
                want.fill(tx, ty, tw, th, bg);
                if (pick(3) == 0) {
                    mask |= 4;
                    fg = static_cast<uint32_t>(rng());
                    body += px(P, fg);
                }
                if (kind >= 2) {
                    mask |= 8;
                    const bool coloured = kind >= 4;
                    if (coloured) mask |= 16;
                    const int n = pick(4) == 0 ? 0 : 1 + pick(std::min(255, tw * th));
                    body += u8(n);
                    for (int i = 0; i < n; i++) {
                        const int w = pick(3) == 0 ? 1 + pick(tw) : 1, h = pick(3) == 0 ? 1 + pick(th) : 1;
                        const int x = pick(tw - w + 1), y = pick(th - h + 1);
                        if (coloured) {
                            fg = static_cast<uint32_t>(rng());
                            body += px(P, fg);
                        }
                        body += u8(x << 4 | y) + u8((w - 1) << 4 | (h - 1));
                        want.fill(tx + x, ty + y, w, h, fg);
                    }
                }
                r += u8(mask) + body;
            }
        ClientLogCapture log;
        MemClient m(P, W, H, update({r}));
        ASSERT_TRUE(m.handle()) << log.text();
        ASSERT_TRUE(sameBytes(m.fb, want));
    }
}

// ------------------------------------------------------------ Zlib

TEST_P(ClientBasicDecoders, ZlibStreamContinuesAcrossRectanglesAndUpdates) {
    Deflater z;
    const int W = 64, H = 40;
    Picture want(W, H, P);
    std::vector<std::string> msgs;
    for (int u = 0; u < 3; u++) {
        std::vector<std::string> rects;
        for (int k = 0; k < 2; k++) {
            const int x = 3 + 20 * k, y = 2 + 12 * u, w = 17, h = 9;
            // repetitive content so that later pieces refer back into the window
            std::string pixels;
            for (int i = 0; i < w * h; i++) pixels += px(P, static_cast<uint32_t>((i % 7) * 0x010203 + u));
            const std::string piece = z(pixels);
            rects.push_back(rectHeader(x, y, w, h, rfbEncodingZlib) + u32(static_cast<uint32_t>(piece.size())) + piece);
            want.copy(x, y, w, h, pixels);
        }
        msgs.push_back(update(rects));
    }
    std::string all;
    for (auto& s : msgs) all += s;
    MemClient m(P, W, H, all);
    ASSERT_TRUE(m.handleAll(3));
    EXPECT_TRUE(sameBytes(m.fb, want));
}

TEST(ClientBasicZlib, PieceLongerThanTheStagingBufferIsInflatedInChunks) {
    const int W = 400, H = 200;  // 320000 bytes of noise: the piece exceeds 307200
    Deflater z;
    const std::string pixels = noise(static_cast<size_t>(W) * H * 4, 9);
    const std::string piece = z(pixels);
    ASSERT_GT(piece.size(), static_cast<size_t>(RFB_BUFFER_SIZE));
    Picture want(W, H, 4);
    want.copy(0, 0, W, H, pixels);
    MemClient m(4, W, H, update({rectHeader(0, 0, W, H, rfbEncodingZlib) + u32(static_cast<uint32_t>(piece.size())) + piece}));
    ASSERT_TRUE(m.handle());
    EXPECT_TRUE(sameBytes(m.fb, want));
}

// ------------------------------------------------------------ Ultra and UltraZip

TEST_P(ClientBasicDecoders, UltraDecompressesEachRectangleOnItsOwn) {
    Picture want(50, 30, P);
    const std::string a = noise(static_cast<size_t>(13) * 7 * P, 1);
    std::string b;
    for (int i = 0; i < 40 * 20; i++) b += px(P, static_cast<uint32_t>(i / 37));
    const std::string la = lzo(a), lb = lzo(b);
    std::string msg = update({rectHeader(1, 2, 13, 7, rfbEncodingUltra) + u32(static_cast<uint32_t>(la.size())) + la,
                              rectHeader(9, 9, 40, 20, rfbEncodingUltra) + u32(static_cast<uint32_t>(lb.size())) + lb,
                              // length 0: nothing to draw
                              rectHeader(0, 0, 50, 30, rfbEncodingUltra) + u32(0)});
    want.copy(1, 2, 13, 7, a);
    want.copy(9, 9, 40, 20, b);
    MemClient m(P, 50, 30, msg);
    ASSERT_TRUE(m.handle());
    EXPECT_TRUE(sameBytes(m.fb, want));
}

TEST(ClientBasicUltra, ShortDataIsLoggedAndTheRestDrawnBlack) {
    ClientLogCapture log;
    const std::string pixels = noise(10 * 4 * 4, 3);  // 10 of the 12 rows
    const std::string l = lzo(pixels);
    MemClient m(4, 12, 12, update({rectHeader(0, 0, 4, 12, rfbEncodingUltra) + u32(static_cast<uint32_t>(l.size())) + l}));
    ASSERT_TRUE(m.handle());
    EXPECT_TRUE(log.contains("Ultra decompressed too little (192 < 160)")) << log.text();
    Picture want(12, 12, 4);
    want.copy(0, 0, 4, 10, pixels);
    want.fill(0, 10, 4, 2, 0);
    EXPECT_TRUE(sameBytes(m.fb, want));
}

std::string ultraZip(int count, uint32_t size, const std::string& data) {
    const std::string l = lzo(data);
    return rectHeader(count, static_cast<int>(size % 65535), static_cast<int>(size / 65535), 0, rfbEncodingUltraZip) +
           u32(static_cast<uint32_t>(l.size())) + l;
}

std::string zipSub(int x, int y, int w, int h, int32_t encoding) { return rectHeader(x, y, w, h, encoding); }

TEST_P(ClientBasicDecoders, UltraZipDrawsRawSubrectanglesAtTheirOwnPositions) {
    Picture want(30, 20, P);
    const std::string a = noise(static_cast<size_t>(5) * 3 * P, 1), b = noise(static_cast<size_t>(1) * P, 2);
    // the middle one is not Raw: passed over, no data of its own
    const std::string data = zipSub(20, 15, 5, 3, rfbEncodingRaw) + a + zipSub(0, 0, 30, 20, rfbEncodingHextile) +
                             zipSub(29, 19, 1, 1, rfbEncodingRaw) + b;
    want.copy(20, 15, 5, 3, a);
    want.copy(29, 19, 1, 1, b);
    MemClient m(P, 30, 20, update({ultraZip(3, static_cast<uint32_t>(data.size()), data)}));
    ASSERT_TRUE(m.handle());
    EXPECT_TRUE(sameBytes(m.fb, want));
}

// ------------------------------------------------------------ rejections

struct Area {
    int x, y, w, h;
};

struct Reject {
    const char* name;
    std::string rect;  // header and payload, in a 32 x 24 framebuffer of 32-bit pixels
    const char* log;
    Area drawn;  // what may have been drawn before the fault (w < 0: the rectangle)
};

std::vector<Reject> rejections() {
    const int P = 4;
    std::vector<Reject> v;
    auto add = [&](const char* name, std::string rect, const char* log, Area drawn = {0, 0, -1, 0}) {
        v.push_back({name, std::move(rect), log, drawn});
    };
    const std::string bg = px(P, 0x77);
    add("RRE subrectangle past the right edge", rectHeader(4, 4, 10, 10, rfbEncodingRRE) + u32(2) + bg +
        rreSub(P, 1, 0, 0, 1, 1, false) + rreSub(P, 1, 5, 0, 6, 1, false), "RRE: subrectangle 6x1 at (5, 0)");
    add("RRE subrectangle past the bottom edge", rectHeader(4, 4, 10, 10, rfbEncodingRRE) + u32(1) + bg +
        rreSub(P, 1, 0, 9, 1, 2, false), "RRE: subrectangle 1x2 at (0, 9)");
    add("RRE subrectangle far outside", rectHeader(4, 4, 10, 10, rfbEncodingRRE) + u32(1) + bg +
        rreSub(P, 1, 65535, 65535, 65535, 65535, false), "RRE: subrectangle");
    add("CoRRE subrectangle outside", rectHeader(4, 4, 10, 10, rfbEncodingCoRRE) + u32(1) + bg +
        rreSub(P, 1, 255, 0, 1, 1, true), "CoRRE: subrectangle 1x1 at (255, 0)");
    // 20 x 20: the second column of tiles is 4 wide, the second row 4 high
    add("Hextile subrectangle past a narrow tile", rectHeader(0, 0, 20, 20, rfbEncodingHextile) + u8(2 | 8) + bg +
        u8(0) + u8(8) + u8(1) + u8(3 << 4) + u8(1 << 4), "Hextile: subrectangle 2x1 at (3, 0) lies outside the 4x16 tile at (16, 0)");
    add("Hextile subrectangle past a short tile", rectHeader(0, 0, 20, 20, rfbEncodingHextile) + u8(2) + bg + u8(0) +
        u8(8 | 16) + u8(1) + px(P, 3) + u8(0x03) + u8(0x01), "Hextile: subrectangle 1x2 at (0, 3) lies outside the 16x4 tile at (0, 16)");
    add("Zlib length beyond what the rectangle can need", rectHeader(0, 0, 2, 2, rfbEncodingZlib) + u32(16 + 16 / 8 + 1025),
        "zlib: 1043 compressed bytes for a 2x2 rectangle is too much");
    {
        Deflater z;
        const std::string shortPiece = z(noise(12, 1));
        add("Zlib piece shorter than the rectangle", rectHeader(0, 0, 2, 2, rfbEncodingZlib) +
            u32(static_cast<uint32_t>(shortPiece.size())) + shortPiece, "zlib: rectangle 2x2 inflated to 12 of its 16 bytes");
    }
    {
        Deflater z;
        const std::string longPiece = z(noise(20, 1));
        add("Zlib piece longer than the rectangle", rectHeader(0, 0, 2, 2, rfbEncodingZlib) +
            u32(static_cast<uint32_t>(longPiece.size())) + longPiece, "zlib inflate ran out of space!");
    }
    add("Zlib data that is not deflate", rectHeader(0, 0, 2, 2, rfbEncodingZlib) + u32(8) + std::string(8, '\xff'),
        "zlib inflate returned error: -3");
    {
        Deflater z;
        std::string ended(64, '\0');
        z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("0123456789abcdef"));
        z.zs.avail_in = 16;
        z.zs.next_out = reinterpret_cast<Bytef*>(ended.data());
        z.zs.avail_out = 64;
        deflate(&z.zs, Z_FINISH);
        ended.resize(64 - z.zs.avail_out);
        add("Zlib stream that ends", rectHeader(0, 0, 2, 2, rfbEncodingZlib) + u32(static_cast<uint32_t>(ended.size())) +
            ended, "zlib inflate returned error: 1");
    }
    add("Ultra length beyond LZO's worst case", rectHeader(0, 0, 4, 4, rfbEncodingUltra) + u32(64 + 4 + 64 + 3 + 1),
        "ultra: 136 compressed bytes for a 4x4 rectangle is too much");
    add("Ultra rectangle without pixels", rectHeader(3, 3, 0, 5, rfbEncodingUltra) + u32(4) + "abcd",
        "ultra error: rectangle has 0 uncomressed bytes ((0w * 5h) * (32 / 8))");
    add("Ultra data that is not LZO", rectHeader(0, 0, 4, 4, rfbEncodingUltra) + u32(8) + std::string(8, '\xff'),
        "ultra decompress returned error: ");
    add("Ultra data that expands past the rectangle", rectHeader(0, 0, 2, 2, rfbEncodingUltra) +
        u32(static_cast<uint32_t>(lzo(std::string(400, 'x')).size())) + lzo(std::string(400, 'x')),
        "ultra decompress returned error: ");
    add("UltraZip without decompressed size", rectHeader(2, 0, 0, 0, rfbEncodingUltraZip) + u32(4) + "abcd",
        "ultrazip error: rectangle has 0 uncomressed bytes (0y + (0w * 65535)) (2 rectangles)");
    add("UltraZip size beyond a framebuffer of pixels", rectHeader(1, 32 * 24 * 4 + 13, 0, 0, rfbEncodingUltraZip) + u32(4) + "abcd",
        "ultrazip: 3085 bytes in 4 compressed bytes for 1 rectangles is too much");
    {
        const std::string d = zipSub(30, 0, 3, 1, rfbEncodingRaw) + noise(12, 1);
        add("UltraZip sub-rectangle outside the framebuffer", ultraZip(1, static_cast<uint32_t>(d.size()), d),
            "ultrazip: sub-rectangle 3x1 at (30, 0) lies outside the framebuffer");
    }
    {
        const std::string d = zipSub(0, 0, 3, 1, rfbEncodingRaw) + noise(8, 1);
        add("UltraZip pixels missing", ultraZip(1, 12 + 12, d),
            "ultrazip: sub-rectangle 3x1 at (0, 0) runs past the 20 decompressed bytes");
    }
    {
        const std::string d = zipSub(0, 0, 1, 1, rfbEncodingRaw) + noise(4, 1) + "abcdef";
        add("UltraZip header missing", ultraZip(2, static_cast<uint32_t>(d.size()), d),
            "ultrazip: sub-rectangle 2 of 2 runs past the 22 decompressed bytes", {0, 0, 1, 1});
    }
    return v;
}

TEST(ClientBasicRejects, MalformedRectanglesFailWithOneLineAndLeaveTheRestAlone) {
    for (const Reject& r : rejections()) {
        SCOPED_TRACE(r.name);
        ClientLogCapture log;
        // a sentinel column around every rectangle above: nothing outside it
        // may change, whatever was drawn inside before the fault
        MemClient m(4, 32, 24, update({r.rect}));
        EXPECT_FALSE(m.handle());
        EXPECT_TRUE(log.contains(r.log)) << log.text();
        // UltraZip's header holds no area: only its sub-rectangles may draw
        Area a = r.drawn;
        if (a.w < 0 && static_cast<int32_t>(testviewer::get32(r.rect.data() + 8)) != rfbEncodingUltraZip)
            a = {testviewer::get16(r.rect.data()), testviewer::get16(r.rect.data() + 2),
                 testviewer::get16(r.rect.data() + 4), testviewer::get16(r.rect.data() + 6)};
        for (int j = 0; j < 24; j++)
            for (int i = 0; i < 32; i++) {
                const bool inside = i >= a.x && i < a.x + a.w && j >= a.y && j < a.y + a.h;
                if (inside) continue;
                for (int b = 0; b < 4; b++)
                    ASSERT_EQ(m.fb[(static_cast<size_t>(j) * 32 + i) * 4 + b], kSentinel) << "pixel " << i << ", " << j;
            }
    }
}

TEST(ClientBasicRejects, PixelSizesOtherThan8_16_32AreRefused) {
    for (int32_t enc : {rfbEncodingRRE, rfbEncodingCoRRE, rfbEncodingHextile, rfbEncodingZlib, rfbEncodingUltra,
                        rfbEncodingUltraZip}) {
        ClientLogCapture log;
        MemClient m(3, 8, 8, update({rectHeader(0, 0, 2, 2, enc) + std::string(64, '\0')}));
        EXPECT_FALSE(m.handle()) << enc;
        EXPECT_TRUE(log.contains("Unsupported bitsPerPixel: 24")) << log.text();
    }
}

TEST(ClientBasicRejects, TruncatedPayloadsFail) {
    Deflater z;
    const std::string piece = z(noise(64, 4));
    const std::string zipData = zipSub(0, 0, 4, 4, rfbEncodingRaw) + noise(64, 5);
    const std::string zip = ultraZip(1, static_cast<uint32_t>(zipData.size()), zipData);
    const std::string l = lzo(noise(64, 6));
    const std::vector<std::string> whole = {
        rectHeader(0, 0, 4, 4, rfbEncodingRRE) + u32(1) + px(4, 1) + rreSub(4, 2, 0, 0, 2, 2, false),
        rectHeader(0, 0, 4, 4, rfbEncodingCoRRE) + u32(1) + px(4, 1) + rreSub(4, 2, 0, 0, 2, 2, true),
        rectHeader(0, 0, 4, 4, rfbEncodingHextile) + u8(2 | 4 | 8) + px(4, 1) + px(4, 2) + u8(1) + u8(0) + u8(0x11),
        rectHeader(0, 0, 4, 4, rfbEncodingHextile) + u8(1) + noise(64, 7),
        rectHeader(0, 0, 4, 4, rfbEncodingZlib) + u32(static_cast<uint32_t>(piece.size())) + piece,
        rectHeader(0, 0, 4, 4, rfbEncodingUltra) + u32(static_cast<uint32_t>(l.size())) + l,
        zip,
    };
    for (const std::string& rect : whole) {
        {
            MemClient m(4, 8, 8, update({rect}));
            ASSERT_TRUE(m.handle());
        }
        for (size_t cut = 12; cut < rect.size(); cut += 1 + rect.size() / 16) {
            MemClient m(4, 8, 8, update({rect.substr(0, cut)}));
            EXPECT_FALSE(m.handle()) << "encoding " << testviewer::get32(rect.data() + 8) << " cut at " << cut;
        }
    }
}

// ------------------------------------------------------------ round trips from our server

class ClientBasicRoundTrip : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Encodings, ClientBasicRoundTrip, ::testing::Values("rre", "corre", "hextile", "zlib", "ultra"),
                         [](const auto& info) { return std::string(info.param); });

void paintCorpus(clientutil::RoundTrip& rt, const std::string& name) {
    const testcorpus::Frame& fr = testpictures::corpusFrame(name, rt.screen->screenFormat);
    ASSERT_TRUE(fr.ok()) << "corpus frame " << name << " missing in " << testcorpus::dir();
    ASSERT_EQ(fr.width, rt.screen->width);
    ASSERT_EQ(fr.height, rt.screen->height);
    memcpy(rt.fb.data(), fr.pixels.data(), fr.pixels.size() * 4);
}

// Every client format, 8, 16 and 32 bits in both byte orders: small
// rectangles around the sizes that matter (Hextile's 16-pixel tiles,
// CoRRE's 48-pixel pieces, the Zlib and Ultra raw fallback below 17 bytes,
// full-width bands), then whole corpus frames, all on one connection so that
// the Zlib stream carries state from update to update.
TEST_P(ClientBasicRoundTrip, EveryFormatDecodesExactly) {
    const char* encoding = GetParam();
    testutil::LogCapture quietServer;
    ClientLogCapture quietClient;
    clientutil::RoundTrip rt(1920, 1080);
    struct Area {
        int x, y, w, h;
    };
    const Area areas[] = {{0, 0, 1, 1},      {5, 7, 1, 4},       {5, 7, 1, 5},     {100, 3, 15, 17},
                          {200, 40, 16, 16}, {301, 77, 17, 33},  {400, 100, 47, 49}, {500, 200, 48, 48},
                          {600, 300, 49, 97}, {1919, 1079, 1, 1}, {0, 500, 1920, 37}};
    for (const auto& nf : clientutil::clientFormats()) {
        // 8, 16 and 32 bits, both byte orders; the other channel layouts
        // decode through the same code
        static const char* const kUsed[] = {"rgb888le", "rgb888be", "rgb565le", "rgb565be", "bgr233", "rgb332"};
        if (std::none_of(std::begin(kUsed), std::end(kUsed), [&](const char* n) { return strcmp(n, nf.name) == 0; }))
            continue;
        SCOPED_TRACE(nf.name);
        paintCorpus(rt, "desktop");
        ASSERT_TRUE(rt.connect(encoding, &nf.format));
        ASSERT_TRUE(rt.pumpUntilEqual()) << "first full frame";
        std::mt19937 rng(7);
        for (const Area& a : areas) {
            for (int j = a.y; j < a.y + a.h; j++)
                for (int i = a.x; i < a.x + a.w; i++) {
                    const uint32_t v = (rng() % 4 == 0) ? rng() : 0x00406080u + static_cast<uint32_t>(i / 5);
                    memcpy(&rt.fb[(static_cast<size_t>(j) * 1920 + i) * 4], &v, 4);
                }
            rfbMarkRectAsModified(rt.screen, a.x, a.y, a.x + a.w, a.y + a.h);
            ASSERT_TRUE(rt.pumpUntilEqual()) << a.w << "x" << a.h << " at " << a.x << "," << a.y;
        }
        // the other corpus frames in one format (every format had "desktop")
        if (strcmp(nf.name, "rgb888le") != 0) {
            rt.disconnect();
            continue;
        }
        for (const char* name : {"terminal", "terminal-scrolled", "terminal-color", "web", "photo"}) {
            paintCorpus(rt, name);
            rt.changed();
            ASSERT_TRUE(rt.pumpUntilEqual()) << name;
        }
        rt.disconnect();
    }
}

}  // namespace
