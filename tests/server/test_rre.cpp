// RRE and CoRRE rectangles read back as a viewer: a decoder of both
// payloads, byte-exact comparison with a plain model of the coder, CoRRE's
// cutting into pieces, the background choice and the fall back to Raw.
#include <sys/ioctl.h>

#include <cstring>
#include <random>

#include "support/corpus.h"
#include "support/pictures.h"
#include "support/viewer.h"

using namespace testviewer;
using testutil::LogCapture;
using testutil::TestScreen;
using testpictures::bytesSentFor;
using testpictures::Feed;
using testpictures::kFormats;
using testpictures::makeFormat;
using testpictures::NamedFormat;
using testpictures::rgb;

namespace {

const rfbPixelFormat& kBGR233 = kFormats[5].pf;

uint32_t loadPixel(const uint8_t* p, int P) {
    uint32_t v = 0;
    memcpy(&v, p, static_cast<size_t>(P));
    return v;
}

struct Image {
    int width, height, P;
    std::vector<uint8_t> px;
    Image(int w, int h, int bpp) : width(w), height(h), P(bpp), px(static_cast<size_t>(w) * h * bpp, 0xA5) {}
    uint32_t at(int x, int y) const { return loadPixel(&px[(static_cast<size_t>(y) * width + x) * P], P); }
    void put(int x, int y, uint32_t v) { memcpy(&px[(static_cast<size_t>(y) * width + x) * P], &v, static_cast<size_t>(P)); }
    void fill(int x, int y, int w, int h, uint32_t v) {
        for (int j = y; j < y + h; j++)
            for (int i = x; i < x + w; i++) put(i, j, v);
    }
};

struct Decoded {
    int x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
    uint32_t count = 0;   // subrectangles (RRE, CoRRE)
    uint32_t bg = 0;
    std::string payload;  // bytes after the rectangle header
};

// Reads one FramebufferUpdate of Raw, RRE and CoRRE rectangles into img.
::testing::AssertionResult readUpdate(Feed& f, Image& img, std::vector<Decoded>& out) {
    const int P = img.P;
    if (!f.need(4)) return ::testing::AssertionFailure() << "no update";
    const uint8_t* hdr = f.take(4);
    if (hdr[0] != rfbFramebufferUpdate) return ::testing::AssertionFailure() << "message type " << int(hdr[0]);
    const int rects = get16(hdr + 2);
    for (int i = 0; i < rects; i++) {
        if (!f.need(12)) return ::testing::AssertionFailure() << "rectangle header missing";
        const uint8_t* r = f.take(12);
        Decoded d;
        d.x = get16(r);
        d.y = get16(r + 2);
        d.w = get16(r + 4);
        d.h = get16(r + 6);
        d.encoding = static_cast<int32_t>(get32(r + 8));
        if (d.x + d.w > img.width || d.y + d.h > img.height) return ::testing::AssertionFailure() << "rectangle outside";
        const size_t start = f.pos;
        if (d.encoding == rfbEncodingRaw) {
            const size_t n = static_cast<size_t>(d.w) * d.h * P;
            if (!f.need(n)) return ::testing::AssertionFailure() << "raw rectangle cut short";
            const uint8_t* p = f.take(n);
            for (int j = 0; j < d.h; j++)
                for (int k = 0; k < d.w; k++) img.put(d.x + k, d.y + j, loadPixel(p + (j * d.w + k) * P, P));
        } else if (d.encoding == rfbEncodingRRE || d.encoding == rfbEncodingCoRRE) {
            const bool compact = d.encoding == rfbEncodingCoRRE;
            if (!f.need(4 + static_cast<size_t>(P))) return ::testing::AssertionFailure() << "count cut short";
            d.count = get32(f.take(4));
            d.bg = loadPixel(f.take(P), P);
            img.fill(d.x, d.y, d.w, d.h, d.bg);
            const size_t entry = static_cast<size_t>(P) + (compact ? 4 : 8);
            for (uint32_t k = 0; k < d.count; k++) {
                if (!f.need(entry)) return ::testing::AssertionFailure() << "subrectangle " << k << " cut short";
                const uint32_t c = loadPixel(f.take(P), P);
                const uint8_t* b = f.take(entry - P);
                int sx, sy, sw, sh;
                if (compact) {
                    sx = b[0], sy = b[1], sw = b[2], sh = b[3];
                } else {
                    sx = get16(b), sy = get16(b + 2), sw = get16(b + 4), sh = get16(b + 6);
                }
                if (sw == 0 || sh == 0 || sx + sw > d.w || sy + sh > d.h)
                    return ::testing::AssertionFailure() << "subrectangle " << k << " outside its rectangle";
                img.fill(d.x + sx, d.y + sy, sw, sh, c);
            }
        } else {
            return ::testing::AssertionFailure() << "encoding " << d.encoding;
        }
        d.payload = f.buf.substr(start, f.pos - start);
        out.push_back(std::move(d));
    }
    if (!f.drained()) return ::testing::AssertionFailure() << "bytes left after the update";
    return ::testing::AssertionSuccess();
}

// The coder in its plainest form: the payload the encoder should send for
// one rectangle (count, background, subrectangles), or "" where the
// rectangle must go out as Raw.
std::string modelRRE(const Image& src, int rx, int ry, int rw, int rh, bool compact) {
    const int P = src.P;
    std::vector<uint32_t> t;
    for (int j = 0; j < rh; j++)
        for (int i = 0; i < rw; i++) t.push_back(src.at(rx + i, ry + j));
    uint32_t bg = t[0];
    if (P == 1) {
        int counts[256] = {}, best = 0;
        for (uint32_t p : t)
            if (++counts[p] > best) best = counts[p], bg = p;
    }
    auto pixelBytes = [&](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), static_cast<size_t>(P)); };
    auto coord = [&](int v) {
        return compact ? std::string(1, static_cast<char>(v)) : std::string(1, static_cast<char>(v >> 8)) + static_cast<char>(v);
    };
    std::string list = pixelBytes(bg);
    uint32_t n = 0;
    const size_t limit = static_cast<size_t>(rw) * rh * P;
    for (int y = 0; y < rh; y++) {
        for (int x = 0; x < rw; x++) {
            const uint32_t c = t[y * rw + x];
            if (c == bg) continue;
            int hx = 0, hy = y, vx = rw, vy = y;
            bool growing = true;
            for (int j = y; j < rh && t[j * rw + x] == c; j++) {
                int i = x;
                while (i + 1 < rw && t[j * rw + i + 1] == c) i++;
                if (j == y) {
                    hx = vx = i;
                } else {
                    vx = std::min(vx, i);
                    if (growing && i >= hx)
                        hy = j;
                    else
                        growing = false;
                }
                vy = j;
            }
            int sw = vx - x + 1, sh = vy - y + 1;
            if ((hx - x + 1) * (hy - y + 1) > sw * sh) {
                sw = hx - x + 1;
                sh = hy - y + 1;
            }
            if (list.size() + P + (compact ? 4 : 8) > limit) return "";
            list += pixelBytes(c) + coord(x) + coord(y) + coord(sw) + coord(sh);
            n++;
            for (int j = y; j < y + sh; j++)
                for (int i = x; i < x + sw; i++) t[j * rw + i] = bg;
        }
    }
    return u32(n) + list;
}

enum class Pic { Solid, Text, Blocks, Speckle, Gradient, Photo, Checker };
const Pic kPictures[] = {Pic::Solid, Pic::Text, Pic::Blocks, Pic::Speckle, Pic::Gradient, Pic::Photo, Pic::Checker};

const testcorpus::Frame& photo(const rfbPixelFormat& f) { return testcorpus::cached("photo", f); }

void paint(TestScreen& t, Pic pic) {
    rfbScreen* s = t.screen;
    const rfbPixelFormat& f = s->screenFormat;
    std::mt19937 rng(static_cast<unsigned>(pic) * 104729u + 3);
    const uint32_t palette[] = {rgb(f, 0, 0, 0),   rgb(f, 255, 255, 255), rgb(f, 255, 0, 0),
                                rgb(f, 0, 0, 255), rgb(f, 0, 255, 0),     rgb(f, 255, 255, 0)};
    std::vector<uint32_t> px(static_cast<size_t>(s->width) * s->height, palette[0]);
    for (int y = 0; y < s->height; y++) {
        for (int x = 0; x < s->width; x++) {
            uint32_t& v = px[static_cast<size_t>(y) * s->width + x];
            switch (pic) {
            case Pic::Solid:
                v = palette[2];
                break;
            case Pic::Text: {  // light glyph strokes on a dark ground
                const unsigned cell = static_cast<unsigned>((x / 6) * 131 + (y / 10) * 71);
                const bool ink = ((cell * 2654435761u) >> ((x % 6) + 3 * (y % 10) % 16)) & 1;
                v = ink && x % 6 != 5 && y % 10 < 8 ? palette[1] : palette[0];
                break;
            }
            case Pic::Speckle:
                v = palette[rng() % 3];
                break;
            case Pic::Gradient:
                v = rgb(f, (x * 255) / s->width, (y * 255) / s->height, ((x + y) * 3) & 255);
                break;
            case Pic::Photo: {
                const auto& fr = photo(f);
                v = fr.ok() ? fr.pixels[static_cast<size_t>(y + 300) * fr.width + x + 700] : 0;
                break;
            }
            case Pic::Checker:
                v = palette[(x + y) & 1];
                break;
            case Pic::Blocks:
                break;
            }
        }
    }
    if (pic == Pic::Blocks) {  // overlapping solid boxes of a small palette
        for (int k = 0; k < 80; k++) {
            const int bx = static_cast<int>(rng() % s->width), by = static_cast<int>(rng() % s->height);
            const int bw = 1 + static_cast<int>(rng() % 60), bh = 1 + static_cast<int>(rng() % 40);
            const uint32_t c = palette[rng() % 6];
            for (int y = by; y < std::min(by + bh, s->height); y++)
                for (int x = bx; x < std::min(bx + bw, s->width); x++) px[static_cast<size_t>(y) * s->width + x] = c;
        }
    }
    memcpy(t.fb.data(), px.data(), t.fb.size());
}

class RRETest : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 200;
    TestScreen t{kW, kH, 4};
    LogCapture log;
    NormalSession s;
    void SetUp() override {
        t.screen->cursor = nullptr;
        s = normalSession(t);
        t.screen->deferUpdateMs = 0;
    }
    void TearDown() override { close(s.peer); }
    int P() const { return s.cl->format.bitsPerPixel / 8; }
    void use(int encoding) { send(s, setEncodings({encoding})); }
    Image expected() {
        Image img(kW, kH, P());
        s.cl->translatePixels(s.cl->translateTables, &t.screen->screenFormat, &s.cl->format, t.fb.data(),
                              reinterpret_cast<char*>(img.px.data()), kW * 4, kW, kH);
        return img;
    }
    ::testing::AssertionResult fetch(int x, int y, int w, int h, Image& img, std::vector<Decoded>& rects) {
        send(s, updateRequest(false, x, y, w, h));
        rfbUpdateClient(s.cl);
        Feed f{s.peer, {}, 0};
        return readUpdate(f, img, rects);
    }
    // One letter per pixel: A black, B white, C red, D blue.
    void draw(int x, int y, const std::vector<std::string>& rows) {
        const rfbPixelFormat& f = t.screen->screenFormat;
        const uint32_t colours[] = {rgb(f, 0, 0, 0), rgb(f, 255, 255, 255), rgb(f, 255, 0, 0), rgb(f, 0, 0, 255)};
        for (size_t j = 0; j < rows.size(); j++)
            for (size_t i = 0; i < rows[j].size(); i++) {
                const uint32_t v = colours[rows[j][i] - 'A'];
                memcpy(&t.fb[((y + j) * kW + x + i) * 4], &v, 4);
            }
    }
    void fillScreen(char letter) { draw(0, 0, std::vector<std::string>(kH, std::string(kW, letter))); }
};

struct Area {
    int x, y, w, h;
};
const Area kAreas[] = {{0, 0, 320, 200}, {0, 0, 1, 1},    {319, 199, 1, 1}, {2, 3, 47, 1},   {10, 10, 48, 48},
                       {9, 11, 49, 97},  {3, 3, 100, 100}, {271, 151, 49, 49}, {0, 0, 15, 200}};

struct RoundTripCase {
    NamedFormat format;
    int encoding;
};

class RRERoundTrip : public RRETest, public ::testing::WithParamInterface<RoundTripCase> {};

// Every picture and area in every viewer format: pixels as on screen, bytes
// as the model coder's, CoRRE pieces as composition counts them, and the
// statistics count the bytes sent.
TEST_P(RRERoundTrip, DecodesToTheFramebufferAndMatchesTheModel) {
    const int encoding = GetParam().encoding;
    const bool compact = encoding == rfbEncodingCoRRE;
    use(encoding);
    const rfbPixelFormat& pf = GetParam().format.pf;
    if (pf.bitsPerPixel) send(s, setPixelFormat(pf));
    ASSERT_EQ(P(), pf.bitsPerPixel ? pf.bitsPerPixel / 8 : 4);
    ASSERT_TRUE(photo(t.screen->screenFormat).ok()) << "corpus frame missing";
    size_t longest = 0;
    int coded = 0, raw = 0;
    for (Pic pic : kPictures) {
        paint(t, pic);
        const Image want = expected();
        for (const Area& a : kAreas) {
            SCOPED_TRACE(testing::Message() << "picture " << static_cast<int>(pic) << " area " << a.x << "," << a.y
                                            << " " << a.w << "x" << a.h);
            Image got(kW, kH, P());
            std::vector<Decoded> rects;
            const uint32_t before = bytesSentFor(s.cl, encoding);
            ASSERT_TRUE(fetch(a.x, a.y, a.w, a.h, got, rects));
            const size_t pieces = compact ? static_cast<size_t>((a.w - 1) / 48 + 1) * ((a.h - 1) / 48 + 1) : 1;
            ASSERT_EQ(rects.size(), pieces);
            uint32_t payloadBytes = 0;
            for (size_t k = 0; k < rects.size(); k++) {
                const Decoded& d = rects[k];
                // pieces run in rows of 48 top to bottom, 48 wide left to right
                const int across = compact ? (a.w - 1) / 48 + 1 : 1;
                const int px = compact ? a.x + static_cast<int>(k % across) * 48 : a.x;
                const int py = compact ? a.y + static_cast<int>(k / across) * 48 : a.y;
                ASSERT_EQ(d.x, px);
                ASSERT_EQ(d.y, py);
                ASSERT_EQ(d.w, compact ? std::min(48, a.x + a.w - px) : a.w);
                ASSERT_EQ(d.h, compact ? std::min(48, a.y + a.h - py) : a.h);
                const std::string model = modelRRE(want, d.x, d.y, d.w, d.h, compact);
                if (model.empty()) {
                    ASSERT_EQ(d.encoding, rfbEncodingRaw);
                    raw++;
                } else {
                    ASSERT_EQ(d.encoding, encoding);
                    ASSERT_TRUE(d.payload == model);
                    payloadBytes += 12 + static_cast<uint32_t>(d.payload.size());
                    longest = std::max(longest, d.payload.size());
                    coded++;
                }
            }
            EXPECT_EQ(bytesSentFor(s.cl, encoding) - before, payloadBytes);
            for (int y = a.y; y < a.y + a.h; y++)
                ASSERT_EQ(0, memcmp(&got.px[(static_cast<size_t>(y) * kW + a.x) * P()],
                                    &want.px[(static_cast<size_t>(y) * kW + a.x) * P()], static_cast<size_t>(a.w) * P()))
                    << "row " << y;
        }
    }
    EXPECT_GT(coded, 0);
    EXPECT_GT(raw, 0);
    if (!compact && P() == 4) {
        EXPECT_GT(longest, size_t{rfbUpdateBufferSize}) << "no rectangle outgrew the buffer";
    }
}

std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> v;
    for (const NamedFormat& f : kFormats) {
        v.push_back({f, rfbEncodingRRE});
        v.push_back({f, rfbEncodingCoRRE});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, RRERoundTrip, ::testing::ValuesIn(roundTripCases()), [](const auto& info) {
    return std::string(info.param.encoding == rfbEncodingRRE ? "RRE_" : "CoRRE_") + info.param.format.name;
});

// Many small random pictures of two to four colours (boxes over a ground,
// with stray pixels), coded over random areas, odd sizes and areas that end
// on the framebuffer's right and bottom edges: every byte is the model's.
// This guards the fast subrectangle search against the plain one.
class RRERandom : public RRETest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RRERandom, FewColourPicturesMatchTheModel) {
    const int encoding = GetParam().encoding;
    const bool compact = encoding == rfbEncodingCoRRE;
    use(encoding);
    if (GetParam().format.pf.bitsPerPixel) send(s, setPixelFormat(GetParam().format.pf));
    const rfbPixelFormat& f = t.screen->screenFormat;
    const uint32_t colours[] = {rgb(f, 0, 0, 0), rgb(f, 255, 255, 255), rgb(f, 255, 0, 0), rgb(f, 0, 0, 255)};
    std::mt19937 rng(20261221u + static_cast<unsigned>(P() * 2 + compact));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int coded = 0;
    for (int picture = 0; picture < 40; picture++) {
        const int ncolours = 2 + pick(3);
        std::vector<uint32_t> px(static_cast<size_t>(kW) * kH, colours[pick(ncolours)]);
        const int boxes = pick(300);
        for (int k = 0; k < boxes; k++) {
            // some boxes wider than 64 pixels, so runs cross the coder's words
            const int bx = pick(kW), by = pick(kH), bw = 1 + pick(k % 3 ? 8 : 90), bh = 1 + pick(k % 2 ? 6 : 40);
            const uint32_t c = colours[pick(ncolours)];
            for (int y = by; y < std::min(by + bh, kH); y++)
                for (int x = bx; x < std::min(bx + bw, kW); x++) px[static_cast<size_t>(y) * kW + x] = c;
        }
        const int strays = pick(4) == 0 ? kW * kH / 4 : pick(300);
        for (int k = 0; k < strays; k++) px[static_cast<size_t>(pick(kH)) * kW + pick(kW)] = colours[pick(ncolours)];
        memcpy(t.fb.data(), px.data(), t.fb.size());
        const Image want = expected();
        for (int area = 0; area < 6; area++) {
            int w = 1 + pick(area == 0 ? kW : 150), h = 1 + pick(area == 0 ? kH : 90);
            int x = pick(kW - w + 1), y = pick(kH - h + 1);
            if (area == 1) x = kW - w;  // along the right edge
            if (area == 2) y = kH - h;  // along the bottom edge
            SCOPED_TRACE(testing::Message() << "picture " << picture << " area " << x << "," << y << " " << w << "x" << h);
            Image got(kW, kH, P());
            std::vector<Decoded> rects;
            ASSERT_TRUE(fetch(x, y, w, h, got, rects));
            for (const Decoded& d : rects) {
                const std::string model = modelRRE(want, d.x, d.y, d.w, d.h, compact);
                if (model.empty()) {
                    ASSERT_EQ(d.encoding, rfbEncodingRaw);
                } else {
                    ASSERT_EQ(d.encoding, encoding);
                    ASSERT_TRUE(d.payload == model);
                    coded++;
                }
            }
            for (int j = y; j < y + h; j++)
                ASSERT_EQ(0, memcmp(&got.px[(static_cast<size_t>(j) * kW + x) * P()],
                                    &want.px[(static_cast<size_t>(j) * kW + x) * P()], static_cast<size_t>(w) * P()))
                    << "row " << j;
        }
    }
    EXPECT_GT(coded, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, RRERandom, ::testing::ValuesIn(roundTripCases()), [](const auto& info) {
    return std::string(info.param.encoding == rfbEncodingRRE ? "RRE_" : "CoRRE_") + info.param.format.name;
});

// The coder skips the links of 64 pixels that are all background: runs
// and columns that end on either side of such a stretch, at every offset
// from its edges, in 8, 16 and 32 bits, and areas whose left edge moves
// where those stretches begin.
TEST_F(RRETest, ShapesAgainstStretchesOfBackgroundMatchTheModel) {
    const rfbPixelFormat* formats[] = {&kFormats[1].pf, &kFormats[3].pf, &kBGR233};
    const int edges[] = {1, 62, 63, 64, 65, 127, 128, 129, 190, 191, 192, 255, 256};
    fillScreen('A');
    int row = 0;
    for (int e : edges) {
        for (int len = 1; len <= 3 && row + 4 <= kH; len++, row += 5) {
            // a run ending at e, a block starting at e under it, a column at e
            draw(e - len + 1, row, {std::string(len, 'B')});
            draw(e, row + 1, {"CC", "CC"});
            draw(e - 1, row + 1, {"D", "D", "D"});
        }
    }
    const Area areas[] = {{0, 0, kW, kH}, {1, 0, kW - 1, kH}, {63, 2, 200, 150}, {64, 0, 129, kH}};
    int coded = 0;
    for (const rfbPixelFormat* pf : formats) {
        send(s, setPixelFormat(*pf));
        const Image want = expected();
        for (int encoding : {rfbEncodingRRE, rfbEncodingCoRRE}) {
            use(encoding);
            for (const Area& a : areas) {
                SCOPED_TRACE(testing::Message() << "bpp " << int(pf->bitsPerPixel) << " encoding " << encoding
                                                << " area " << a.x << "," << a.y << " " << a.w << "x" << a.h);
                Image got(kW, kH, P());
                std::vector<Decoded> rects;
                ASSERT_TRUE(fetch(a.x, a.y, a.w, a.h, got, rects));
                for (const Decoded& d : rects) {
                    ASSERT_EQ(d.encoding, encoding);
                    ASSERT_TRUE(d.payload == modelRRE(want, d.x, d.y, d.w, d.h, encoding == rfbEncodingCoRRE));
                    coded++;
                }
            }
        }
    }
    EXPECT_GT(coded, 0);
}

// Runs of one row whose first pixel has no equal pixel below are sent as
// they are, without a search; runs that go on below, runs left over by a
// narrower vertical subrectangle, and runs into the next 64 pixels are
// searched.  Each shape at offsets around the coder's 64-pixel words, in
// 8, 16 and 32 bits, against the model.
TEST_F(RRETest, RunsWithAndWithoutPixelsBelowMatchTheModel) {
    const std::vector<std::vector<std::string>> shapes = {
        {"BBBB", "ABBB"},                                    // only the inner pixels go on below
        {"BBBB", "BBBA"},                                    // the first does
        {"BABBABBB", "AAABAAAB"},                            // flat runs and singles mixed
        {"BBBBBB", "BBBBBB", "BBAAAA", "BBAAAA", "BBAAAA",   // narrower vertical one wins; the
         "BBAAAA", "BBAAAA", "BBAAAA"},                      // rest of the run goes on below
        {"BBBB", "BBAA", "BBAA", "BBAA"},                    // the rest is one row
        {"CCBBBBD", "CCABBBD", "AAAABBD"},                   // columns beside runs
        {std::string(70, 'B'), "A" + std::string(69, 'B')},  // a run past 64 pixels
        {std::string(70, 'B'), std::string(69, 'A') + "B"},
    };
    const int offsets[] = {0, 1, 60, 61, 62, 63, 64, 65, 126, 127};
    const rfbPixelFormat* formats[] = {&kFormats[1].pf, &kFormats[3].pf, &kBGR233};
    int coded = 0;
    for (size_t n = 0; n < shapes.size(); n++) {
        // the shape at each offset in a band of its own, twice side by side
        fillScreen('A');
        for (size_t i = 0; i < std::size(offsets); i++) {
            draw(offsets[i], 1 + 10 * static_cast<int>(i), shapes[n]);
            draw(offsets[i] + 75, 1 + 10 * static_cast<int>(i), shapes[n]);
        }
        for (const rfbPixelFormat* pf : formats) {
            send(s, setPixelFormat(*pf));
            const Image want = expected();
            for (int encoding : {rfbEncodingRRE, rfbEncodingCoRRE}) {
                use(encoding);
                SCOPED_TRACE(testing::Message() << "shape " << n << " bpp " << int(pf->bitsPerPixel) << " encoding "
                                                << encoding);
                Image got(kW, kH, P());
                std::vector<Decoded> rects;
                ASSERT_TRUE(fetch(0, 0, kW, 10 * static_cast<int>(std::size(offsets)), got, rects));
                for (const Decoded& d : rects) {
                    const std::string model = modelRRE(want, d.x, d.y, d.w, d.h, encoding == rfbEncodingCoRRE);
                    if (model.empty()) {
                        ASSERT_EQ(d.encoding, rfbEncodingRaw);
                        continue;
                    }
                    ASSERT_EQ(d.encoding, encoding);
                    ASSERT_TRUE(d.payload == model);
                    coded++;
                }
            }
        }
    }
    EXPECT_GT(coded, 0);
}

TEST_F(RRETest, OneColourIsTheBackgroundAlone) {
    use(rfbEncodingRRE);
    fillScreen('D');
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(5, 5, 70, 30, img, rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].encoding, rfbEncodingRRE);
    EXPECT_EQ(rects[0].count, 0u);
    EXPECT_EQ(rects[0].payload.size(), 4u + 4u);
}

// The update header announces every piece, so each must arrive, whatever
// the piece size (pieces wider than 255 cannot carry CoRRE coordinates and
// go out as Raw).
struct PieceCase {
    int tileW, tileH;
    Area area;
};
class CoRREPieces : public RRETest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(CoRREPieces, FollowTheSessionsTileSize) {
    const PieceCase& c = GetParam();
    use(rfbEncodingCoRRE);
    paint(t, Pic::Text);
    s.cl->correTileW = c.tileW;
    s.cl->correTileH = c.tileH;
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(c.area.x, c.area.y, c.area.w, c.area.h, img, rects));
    const size_t across = static_cast<size_t>((c.area.w - 1) / c.tileW + 1);
    ASSERT_EQ(rects.size(), across * ((c.area.h - 1) / c.tileH + 1));
    for (size_t k = 0; k < rects.size(); k++) {
        EXPECT_EQ(rects[k].x, c.area.x + static_cast<int>(k % across) * c.tileW);
        EXPECT_EQ(rects[k].y, c.area.y + static_cast<int>(k / across) * c.tileH);
        EXPECT_LE(rects[k].w, c.tileW);
        EXPECT_LE(rects[k].h, c.tileH);
        if (rects[k].w > 255) {
            EXPECT_EQ(rects[k].encoding, rfbEncodingRaw);
        }
    }
    const Image want = expected();
    for (int y = c.area.y; y < c.area.y + c.area.h; y++)
        for (int x = c.area.x; x < c.area.x + c.area.w; x++) ASSERT_EQ(img.at(x, y), want.at(x, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CoRREPieces,
                         ::testing::Values(PieceCase{48, 48, {0, 0, 100, 100}},  // 48, 48, 4 each way: 9
                                           PieceCase{20, 7, {3, 1, 61, 50}}, PieceCase{1, 255, {0, 0, 5, 200}},
                                           PieceCase{300, 16, {0, 0, 320, 20}}));

TEST_F(RRETest, EightBitBackgroundIsTheColourThatFirstReachedTheHighestCount) {
    use(rfbEncodingRRE);
    send(s, setPixelFormat(kBGR233));
    fillScreen('A');
    // 64 pixels each; B reaches 64 first, A only with the last pixel
    draw(0, 0, {"A" + std::string(31, 'B'), std::string(32, 'B'), std::string(32, 'A'), "B" + std::string(31, 'A')});
    Image img(kW, kH, 1);
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 32, 4, img, rects));
    ASSERT_EQ(rects[0].encoding, rfbEncodingRRE);
    EXPECT_EQ(rects[0].bg, expected().at(1, 0));
    EXPECT_EQ(rects[0].count, 3u);
}

TEST_F(RRETest, WiderPixelsTakeTheFirstPixelAsBackground) {
    use(rfbEncodingRRE);
    fillScreen('B');
    draw(0, 0, {"AB"});
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 8, 4, img, rects));
    ASSERT_EQ(rects[0].encoding, rfbEncodingRRE);
    EXPECT_EQ(rects[0].bg, expected().at(0, 0));
    EXPECT_EQ(rects[0].count, 2u);
}

// A list as long as the raw pixels is still sent; one entry more is not.
struct LimitCase {
    int encoding;
    const char* row;
    int sentAs;
};
class RRELimit : public RRETest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RRELimit, AtThirtyTwoBitsPerPixel) {
    use(GetParam().encoding);
    fillScreen('A');
    const std::string row = GetParam().row;
    draw(0, 0, {row});
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, static_cast<int>(row.size()), 1, img, rects));
    EXPECT_EQ(rects[0].encoding, GetParam().sentAs);
}

INSTANTIATE_TEST_SUITE_P(Rows, RRELimit,
                         ::testing::Values(LimitCase{rfbEncodingRRE, "ABAA", rfbEncodingRRE},      // 4 + 12 = 16
                                           LimitCase{rfbEncodingRRE, "ABAB", rfbEncodingRaw},      // 4 + 24 > 16
                                           LimitCase{rfbEncodingRRE, "ABA", rfbEncodingRaw},       // 4 + 12 > 12
                                           LimitCase{rfbEncodingCoRRE, "ABA", rfbEncodingCoRRE},   // 4 + 8 = 12
                                           LimitCase{rfbEncodingCoRRE, "ABAC", rfbEncodingRaw},    // 4 + 16 > 16
                                           LimitCase{rfbEncodingCoRRE, "AB", rfbEncodingRaw}));    // 4 + 8 > 8

TEST_F(RRETest, CheckerboardGoesRaw) {
    use(rfbEncodingRRE);
    paint(t, Pic::Checker);
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 64, 64, img, rects));
    EXPECT_EQ(rects[0].encoding, rfbEncodingRaw);
}

// The update already counts the rectangle, so a pixel size the coder does
// not handle still sends it, as Raw.
TEST_F(RRETest, TwentyFourBitViewerGetsRaw) {
    use(rfbEncodingRRE);
    send(s, setPixelFormat(makeFormat(24, 24, false, 255, 255, 255, 16, 8, 0)));
    ASSERT_NE(s.cl->sock, -1) << "the viewer's format was refused before any update";
    paint(t, Pic::Text);
    send(s, updateRequest(false, 0, 0, 10, 10));
    rfbUpdateClient(s.cl);
    EXPECT_TRUE(log.contains("getBgColour: bpp 24?\n"));
    Update u = testviewer::readUpdate(s.peer, 3);
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].encoding, rfbEncodingRaw);
}

// Rows of short runs with nothing equal below them go out without a
// search, up to 64 in one word: every count of them, at every word of the
// row, in the screen's format and translated, against the model (CoRRE
// also in pieces 255 wide, so that its x goes past 192).
TEST_F(RRETest, RowsOfShortRunsMatchTheModel) {
    std::mt19937 rng(2026122106u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    fillScreen('A');
    for (int y = 0; y + 1 < kH; y += 3) {
        // the longest runs this row: 1 gives 64 single pixels a word
        const int longest = 1 + (y / 3) % 4;
        std::string row;
        char last = 'A';
        while (static_cast<int>(row.size()) < kW) {
            char c = static_cast<char>('B' + pick(3));
            if (c == last) c = c == 'D' ? 'B' : static_cast<char>(c + 1);
            // now and then a stretch of background, so counts vary
            if (pick(8) == 0) c = 'A';
            row.append(static_cast<size_t>(1 + pick(longest)), c);
            last = c;
        }
        row.resize(kW);
        draw(0, y, {row});
    }
    const rfbPixelFormat* formats[] = {nullptr, &kFormats[2].pf, &kFormats[3].pf, &kBGR233};
    const Area areas[] = {{0, 0, kW, kH}, {1, 1, kW - 1, kH - 1}, {63, 9, 255, 100}};
    int coded[2][2] = {};  // [32 bits][CoRRE]
    for (const rfbPixelFormat* pf : formats) {
        if (pf) send(s, setPixelFormat(*pf));
        const Image want = expected();
        for (int tileW : {0, 48, 255}) {
            use(tileW ? rfbEncodingCoRRE : rfbEncodingRRE);
            s.cl->correTileW = tileW;
            for (const Area& a : areas) {
                SCOPED_TRACE(testing::Message() << "bpp " << P() * 8 << " tile width " << tileW << " area " << a.x
                                                << "," << a.y << " " << a.w << "x" << a.h);
                Image got(kW, kH, P());
                std::vector<Decoded> rects;
                ASSERT_TRUE(fetch(a.x, a.y, a.w, a.h, got, rects));
                for (const Decoded& d : rects) {
                    const std::string model = modelRRE(want, d.x, d.y, d.w, d.h, tileW != 0);
                    if (model.empty()) {
                        ASSERT_EQ(d.encoding, rfbEncodingRaw);
                        continue;
                    }
                    ASSERT_EQ(d.encoding, tileW ? rfbEncodingCoRRE : rfbEncodingRRE);
                    ASSERT_TRUE(d.payload == model);
                    coded[P() == 4][tileW != 0]++;
                }
            }
        }
    }
    // some 32-bit lists were coded, not sent Raw
    EXPECT_GT(coded[1][0], 0);
    EXPECT_GT(coded[1][1], 0);
}

}  // namespace
