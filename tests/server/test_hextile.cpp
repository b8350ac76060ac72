// Hextile rectangles read back as a viewer: a decoder of the tile stream,
// byte-exact comparison with a plain model of the tile coder, and the tile
// decisions (background, foreground, raw) on small hand-made pictures.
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

// ------------------------------------------------------------ the stream

struct Sub {
    // x and y count from the tile's corner, and w and h are real sizes, one more than the nibbles
    // sent. The defaulted comparison lets a test check a whole list at once, order included.
    int x, y, w, h;
    uint32_t pixel;
    bool operator==(const Sub&) const = default;
};

// mask is the tile's first byte as received. bg is the background in force, which may come from an
// earlier tile when mask & 2 is clear; a raw tile leaves it 0 and subs empty.
struct Tile {
    int x, y, w, h;  // framebuffer position and size
    int mask;
    uint32_t bg;
    std::vector<Sub> subs;
};

// readUpdate fills the position, size and encoding from the header, and decodeHextile adds payload
// and tiles. For a Raw rectangle those two stay empty.
struct Decoded {
    int x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
    std::string payload;  // bytes after the rectangle header
    std::vector<Tile> tiles;
};

// Copies P bytes into a zeroed word, so unused bytes are equal in any two results and pixels
// compare as plain integers. P must not exceed 4. memcpy also allows for pixels at unaligned
// positions in the stream.
uint32_t loadPixel(const uint8_t* p, int P) {
    uint32_t v = 0;
    memcpy(&v, p, static_cast<size_t>(P));
    return v;
}

// A viewer's picture in its own format.
struct Image {
    int width, height, P;
    std::vector<uint8_t> px;
    // The 0xA5 filling marks pixels nobody has written. A tile the decoder missed then differs
    // from the expected picture instead of passing as black.
    Image(int w, int h, int bpp) : width(w), height(h), P(bpp), px(static_cast<size_t>(w) * h * bpp, 0xA5) {}
    // Stores the same P bytes that loadPixel reads, so a value goes through both unchanged. There
    // is no bounds check; callers keep x and y inside the picture.
    void put(int x, int y, uint32_t v) { memcpy(&px[(static_cast<size_t>(y) * width + x) * P], &v, static_cast<size_t>(P)); }
    void fill(int x, int y, int w, int h, uint32_t v) {
        for (int j = y; j < y + h; j++)
            for (int i = x; i < x + w; i++) put(i, j, v);
    }
};

// Decodes one Hextile rectangle into img.  Strict: a tile may rely on a
// background or foreground only if this rectangle specified it since the
// last raw tile, and subrectangles must lie inside their tile.
::testing::AssertionResult decodeHextile(Feed& f, Image& img, Decoded& d) {
    const int P = img.P;
    const size_t start = f.pos;
    // These live for one call, that is for one rectangle, so a colour from an earlier rectangle
    // can never satisfy a tile here.
    bool bgValid = false, fgValid = false;
    uint32_t bg = 0, fg = 0;
    // Tiles run left to right, then down, counted from the rectangle's corner and not from a
    // framebuffer grid. The last column and row take what remains: a width of 40 gives 16, 16 and
    // 8.
    for (int ty = d.y; ty < d.y + d.h; ty += 16) {
        const int th = std::min(16, d.y + d.h - ty);
        for (int tx = d.x; tx < d.x + d.w; tx += 16) {
            const int tw = std::min(16, d.x + d.w - tx);
            if (!f.need(1)) return ::testing::AssertionFailure() << "stream ends before a tile";
            Tile t{tx, ty, tw, th, *f.take(1), 0, {}};
            // A raw tile is only pixels: the other mask bits are ignored, and both remembered
            // colours are dropped, so the next coded tile must state its background again.
            if (t.mask & 1) {
                const size_t n = static_cast<size_t>(tw) * th * P;
                if (!f.need(n)) return ::testing::AssertionFailure() << "raw tile cut short";
                const uint8_t* p = f.take(n);
                for (int j = 0; j < th; j++)
                    for (int i = 0; i < tw; i++) img.put(tx + i, ty + j, loadPixel(p + (j * tw + i) * P, P));
                bgValid = fgValid = false;
                d.tiles.push_back(t);
                continue;
            }
            if (t.mask & 2) {
                if (!f.need(P)) return ::testing::AssertionFailure() << "background cut short";
                bg = loadPixel(f.take(P), P);
                bgValid = true;
            }
            // A mask of 0 is valid once a background is known, and means a tile filled with that
            // colour.
            if (!bgValid) return ::testing::AssertionFailure() << "tile at " << tx << "," << ty << " has no background";
            t.bg = bg;
            if (t.mask & 4) {
                if (!f.need(P)) return ::testing::AssertionFailure() << "foreground cut short";
                fg = loadPixel(f.take(P), P);
                fgValid = true;
            }
            // The background goes down first because the subrectangles are painted over it, in
            // stream order.
            img.fill(tx, ty, tw, th, bg);
            if (t.mask & 8) {
                if (!f.need(1)) return ::testing::AssertionFailure() << "count missing";
                const int count = *f.take(1);
                const bool coloured = t.mask & 16;
                // Coloured subrectangles carry their own pixel, so only a plain list depends on a
                // foreground sent earlier or in this tile.
                if (!coloured && !fgValid)
                    return ::testing::AssertionFailure() << "tile at " << tx << "," << ty << " has no foreground";
                for (int k = 0; k < count; k++) {
                    if (!f.need(static_cast<size_t>(coloured ? P + 2 : 2)))
                        return ::testing::AssertionFailure() << "subrectangle cut short";
                    const uint32_t c = coloured ? loadPixel(f.take(P), P) : fg;
                    const uint8_t* b = f.take(2);
                    // The first byte holds x and y, the second width and height less one, high
                    // nibble first. Bytes 0x23 and 0x7F give position 2,3 and size 8 by 16.
                    Sub s{b[0] >> 4, b[0] & 15, (b[1] >> 4) + 1, (b[1] & 15) + 1, c};
                    if (s.x + s.w > tw || s.y + s.h > th)
                        return ::testing::AssertionFailure() << "subrectangle outside its tile";
                    img.fill(tx + s.x, ty + s.y, s.w, s.h, c);
                    t.subs.push_back(s);
                }
                // After a coloured list the old foreground no longer counts, while the background
                // stays valid for the next tile.
                if (coloured) fgValid = false;
            }
            d.tiles.push_back(t);
        }
    }
    // Exactly the bytes consumed since the rectangle header, ready to compare with modelHextile's
    // result.
    d.payload = f.buf.substr(start, f.pos - start);
    return ::testing::AssertionSuccess();
}

// Reads one FramebufferUpdate of Raw and Hextile rectangles.
::testing::AssertionResult readUpdate(Feed& f, Image& img, std::vector<Decoded>& out) {
    if (!f.need(4)) return ::testing::AssertionFailure() << "no update";
    const uint8_t* h = f.take(4);
    if (h[0] != rfbFramebufferUpdate) return ::testing::AssertionFailure() << "message type " << int(h[0]);
    // The rectangle count sits in bytes 2 and 3; byte 1 is not looked at.
    const int count = get16(h + 2);
    for (int i = 0; i < count; i++) {
        if (!f.need(12)) return ::testing::AssertionFailure() << "rectangle header missing";
        const uint8_t* r = f.take(12);
        Decoded d;
        d.x = get16(r);
        d.y = get16(r + 2);
        d.w = get16(r + 4);
        d.h = get16(r + 6);
        d.encoding = static_cast<int32_t>(get32(r + 8));
        if (d.encoding == rfbEncodingRaw) {
            const size_t n = static_cast<size_t>(d.w) * d.h * img.P;
            if (!f.need(n)) return ::testing::AssertionFailure() << "raw rectangle cut short";
            const uint8_t* p = f.take(n);
            for (int j = 0; j < d.h; j++)
                for (int k = 0; k < d.w; k++) img.put(d.x + k, d.y + j, loadPixel(p + (j * d.w + k) * img.P, img.P));
        } else if (d.encoding == rfbEncodingHextile) {
            auto ok = decodeHextile(f, img, d);
            if (!ok) return ok;
        } else {
            return ::testing::AssertionFailure() << "encoding " << d.encoding;
        }
        out.push_back(std::move(d));
    }
    // Surplus bytes are an error, so a rectangle that is longer than its tiles need, or a second
    // message, cannot go unnoticed.
    if (!f.drained()) return ::testing::AssertionFailure() << "bytes left after the update";
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ the model

// The tile coder in its plainest form, straight from the payload rules, to
// compare the encoder's bytes with.
std::string modelHextile(const Image& src, int rx, int ry, int rw, int rh) {
    const int P = src.P;
    auto at = [&](int x, int y) { return loadPixel(&src.px[(static_cast<size_t>(y) * src.width + x) * P], P); };
    auto pixelBytes = [&](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), static_cast<size_t>(P)); };
    std::string out;
    // One call models one rectangle: both flags start false, so its first tile has to state a
    // background.
    bool bgValid = false, fgValid = false;
    uint32_t bg = 0, fg = 0;
    for (int ty = ry; ty < ry + rh; ty += 16) {
        const int th = std::min(16, ry + rh - ty);
        for (int tx = rx; tx < rx + rw; tx += 16) {
            const int tw = std::min(16, rx + rw - tx);
            // t is a working copy in which pixels are overwritten with the background once
            // covered. A raw tile therefore takes its pixels from src again and not from t.
            std::vector<uint32_t> t;
            for (int j = 0; j < th; j++)
                for (int i = 0; i < tw; i++) t.push_back(at(tx + i, ty + j));
            uint32_t c1 = t[0], c2 = 0;
            int n1 = 0, n2 = 0;
            bool solid = true, mono = true;
            // Counting stops at the third colour, so n1 and n2 cover only the pixels before it. In
            // a tile that begins A, A, B, C, the counts are 2 and 1 and A becomes the background,
            // even if C fills the rest.
            for (uint32_t p : t) {
                if (p == c1) {
                    n1++;
                } else if (solid) {
                    c2 = p;
                    n2 = 1;
                    solid = false;
                } else if (p == c2) {
                    n2++;
                } else {
                    mono = false;
                    break;
                }
            }
            // On equal counts the second colour becomes the background. A solid tile has n2 = 0,
            // so its single colour wins, and newFg is then not used.
            const uint32_t newBg = n1 > n2 ? c1 : c2, newFg = n1 > n2 ? c2 : c1;
            int mask = 0;
            std::string body;
            // The background is sent only when none is valid or it has changed, which is why a
            // repeated solid tile shrinks to a lone mask byte of 0.
            if (!bgValid || newBg != bg) {
                bgValid = true;
                bg = newBg;
                mask |= 2;
                body += pixelBytes(bg);
            }
            bool raw = false;
            if (!solid) {
                mask |= 8;
                if (mono) {
                    if (!fgValid || newFg != fg) {
                        fgValid = true;
                        fg = newFg;
                        mask |= 4;
                        body += pixelBytes(fg);
                    }
                } else {
                    // The decoder forgets its foreground after a coloured tile, so the model must
                    // forget it as well, or a later two-colour tile would leave out a colour the
                    // decoder requires.
                    fgValid = false;
                    mask |= 16;
                }
                // The first byte holds the place of the count, which is known only after the
                // search. It is part of the list's size in the raw test below.
                std::string list(1, '\0');
                int n = 0;
                for (int y = 0; y < th && !raw; y++) {
                    for (int x = 0; x < tw && !raw; x++) {
                        const uint32_t c = t[y * tw + x];
                        if (c == bg) continue;
                        // Two candidates grow from each uncovered pixel. hx, hy end the block as
                        // wide as the first run; vx, vy end the block that follows the column
                        // down, as narrow as its shortest run. Rows BBBB, BBBB, B, B give 4 by 2
                        // and 1 by 4.
                        int hx = 0, hy = y, vx = tw, vy = y;
                        bool growing = true;
                        for (int j = y; j < th && t[j * tw + x] == c; j++) {
                            int i = x;
                            while (i + 1 < tw && t[j * tw + i + 1] == c) i++;
                            if (j == y) {
                                hx = vx = i;
                            } else {
                                vx = std::min(vx, i);
                                // Once a row is shorter than the first, the horizontal block is
                                // closed for good; a wide row further down cannot reopen it, as it
                                // would not be adjacent.
                                if (growing && i >= hx)
                                    hy = j;
                                else
                                    growing = false;
                            }
                            vy = j;
                        }
                        int sw = vx - x + 1, sh = vy - y + 1;
                        // Only a strictly larger horizontal block replaces the vertical one, so
                        // the order of this comparison decides the bytes on a tie.
                        if ((hx - x + 1) * (hy - y + 1) > sw * sh) {
                            sw = hx - x + 1;
                            sh = hy - y + 1;
                        }
                        // Tested before the entry is added: a list exactly as long as the raw
                        // pixels is kept. Mask and colour bytes are left out of the sum. With
                        // 4-byte pixels and a full tile, 1 + 170 * 6 = 1021 fits in 1024, and a
                        // 171st entry does not.
                        if (static_cast<int>(list.size()) + (mono ? 2 : P + 2) > tw * th * P) {
                            raw = true;
                            break;
                        }
                        if (!mono) list += pixelBytes(c);
                        list += static_cast<char>((x << 4) | y);
                        list += static_cast<char>(((sw - 1) << 4) | (sh - 1));
                        n++;
                        // Covered pixels turn into background, so the scan skips them and later
                        // subrectangles cannot grow through them.
                        for (int j = y; j < y + sh; j++)
                            for (int i = x; i < x + sw; i++) t[j * tw + i] = bg;
                    }
                }
                // The count fits in one byte for pixels of 1, 2 or 4 bytes. A coloured list ends
                // at 170 entries at the latest, and a two-colour tile has at most 128 pixels that
                // are not background.
                list[0] = static_cast<char>(n);
                body += list;
            }
            if (raw) {
                // The mask and body built so far are thrown away, including any new background.
                // The viewer never gets those colours, so both must be stated again.
                bgValid = fgValid = false;
                out += '\1';
                for (int j = 0; j < th; j++)
                    for (int i = 0; i < tw; i++) out += pixelBytes(at(tx + i, ty + j));
            } else {
                out += static_cast<char>(mask);
                out += body;
            }
        }
    }
    return out;
}

// ------------------------------------------------------------ pictures

enum class Pic { Solid, Text, Blocks, Speckle, Gradient, Photo, Checker, Noise };
const Pic kPictures[] = {Pic::Solid, Pic::Text,  Pic::Blocks,  Pic::Speckle,
                         Pic::Gradient, Pic::Photo, Pic::Checker, Pic::Noise};

const testcorpus::Frame& photo(const rfbPixelFormat& f) { return testcorpus::cached("photo", f); }

void paint(TestScreen& t, Pic pic) {
    rfbScreen* s = t.screen;
    const rfbPixelFormat& f = s->screenFormat;
    // The seed depends on the picture alone, so each picture is the same in every run and for
    // every viewer format.
    std::mt19937 rng(static_cast<unsigned>(pic) * 7919u + 1);
    const uint32_t palette[] = {rgb(f, 0, 0, 0),     rgb(f, 255, 255, 255), rgb(f, 255, 0, 0),
                                rgb(f, 0, 0, 255),   rgb(f, 0, 255, 0),     rgb(f, 255, 255, 0)};
    std::vector<uint32_t> px(static_cast<size_t>(s->width) * s->height);
    for (int y = 0; y < s->height; y++) {
        for (int x = 0; x < s->width; x++) {
            uint32_t v = 0;
            switch (pic) {
            case Pic::Solid:
                v = palette[3];
                break;
            case Pic::Text: {  // light glyph strokes on a dark ground
                // Cells are 6 by 10 pixels, with the last column and the last two rows left dark
                // as spacing. The shift below is at most 5 + 15 = 20, within the 32 bits of the
                // product.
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
                // Takes a crop starting at 800,400, so the frame must reach at least 1000 by 520
                // for a 200 by 120 screen. Without a frame a computed colour stands in.
                v = fr.ok() ? fr.pixels[static_cast<size_t>(y + 400) * fr.width + x + 800] : rgb(f, x, y, 7);
                break;
            }
            case Pic::Checker:
                v = palette[(x + y) & 1];
                break;
            case Pic::Noise:
                // The mask limits the noise to bits that belong to a colour channel of the screen
                // format.
                v = static_cast<uint32_t>(rng()) & rgb(f, 255, 255, 255);
                break;
            case Pic::Blocks:
                v = palette[0];
                break;
            }
            px[static_cast<size_t>(y) * s->width + x] = v;
        }
    }
    // Boxes need a pass of their own, since a later box paints over an earlier one, which the
    // pixel by pixel loop cannot express.
    if (pic == Pic::Blocks) {  // overlapping solid boxes of a small palette
        for (int k = 0; k < 40; k++) {
            const int bx = static_cast<int>(rng() % s->width), by = static_cast<int>(rng() % s->height);
            const int bw = 1 + static_cast<int>(rng() % 30), bh = 1 + static_cast<int>(rng() % 20);
            const uint32_t c = palette[rng() % 6];
            for (int y = by; y < std::min(by + bh, s->height); y++)
                for (int x = bx; x < std::min(bx + bw, s->width); x++) px[static_cast<size_t>(y) * s->width + x] = c;
        }
    }
    // Copies as many bytes as the framebuffer has, so it relies on 4-byte pixels and rows without
    // padding. The other tests that fill px do the same.
    memcpy(t.fb.data(), px.data(), t.fb.size());
}

// ------------------------------------------------------------ fixture

class HextileTest : public ::testing::Test {
protected:
    // Neither side is a multiple of 16 (200 = 12 * 16 + 8, 120 = 7 * 16 + 8), so a full-screen
    // fetch also covers tiles cut at the right and bottom edges.
    static constexpr int kW = 200, kH = 120;
    TestScreen t{kW, kH, 4};
    LogCapture log;
    NormalSession s;
    void SetUp() override {
        t.screen->cursor = nullptr;
        s = normalSession(t);
        // fetch calls rfbUpdateClient once and reads straight away, so the update must not be held
        // back for a delay.
        t.screen->deferUpdateMs = 0;
        send(s, setEncodings({rfbEncodingHextile}));
    }
    void TearDown() override { close(s.peer); }
    // Follows the client's current format. Call it after setPixelFormat has been sent, or buffers
    // get the wrong pixel size.
    int P() const { return s.cl->format.bitsPerPixel / 8; }
    // What the viewer should see: the framebuffer in the viewer's format.
    Image expected() {
        // Uses the client's own translation function and tables, so these tests judge the tile
        // coding and not the colour conversion. The result goes stale as soon as the framebuffer
        // or the viewer's format changes.
        Image img(kW, kH, P());
        s.cl->translatePixels(s.cl->translateTables, &t.screen->screenFormat, &s.cl->format, t.fb.data(),
                              reinterpret_cast<char*>(img.px.data()), kW * 4, kW, kH);
        return img;
    }
    ::testing::AssertionResult fetch(int x, int y, int w, int h, Image& img, std::vector<Decoded>& rects) {
        // The request is not incremental, so the area is sent even where nothing was modified
        // since the last fetch.
        send(s, updateRequest(false, x, y, w, h));
        rfbUpdateClient(s.cl);
        // Each fetch starts with an empty Feed. That works because readUpdate fails when bytes are
        // left over, so none carry into the next call.
        Feed f{s.peer, {}, 0};
        return readUpdate(f, img, rects);
    }
    // Paints pixels from a pattern: one letter per pixel, '.' keeps what is there.
    void draw(int x, int y, const std::vector<std::string>& rows) {
        // Letters A to D stand for black, white, red and blue in the screen's format. Nothing is
        // clipped, so the pattern has to fit on the screen at x, y.
        const rfbPixelFormat& f = t.screen->screenFormat;
        const uint32_t colours[] = {rgb(f, 0, 0, 0), rgb(f, 255, 255, 255), rgb(f, 255, 0, 0), rgb(f, 0, 0, 255)};
        for (size_t j = 0; j < rows.size(); j++)
            for (size_t i = 0; i < rows[j].size(); i++) {
                if (rows[j][i] == '.') continue;
                const uint32_t v = colours[rows[j][i] - 'A'];
                memcpy(&t.fb[((y + j) * kW + x + i) * 4], &v, 4);
            }
    }
    void fillScreen(char letter) {
        std::vector<std::string> rows(kH, std::string(kW, letter));
        draw(0, 0, rows);
    }
    uint32_t colour(char letter) {
        // Finds a framebuffer pixel of the letter's colour and returns the viewer's value at the
        // same place. The letter must be on screen at the time of the call, otherwise the test is
        // marked as failed and 0 returned.
        Image e = expected();
        const rfbPixelFormat& f = t.screen->screenFormat;
        const uint32_t colours[] = {rgb(f, 0, 0, 0), rgb(f, 255, 255, 255), rgb(f, 255, 0, 0), rgb(f, 0, 0, 255)};
        // find the letter's colour on screen in the viewer's format
        for (int i = 0; i < kW * kH; i++) {
            uint32_t v;
            memcpy(&v, &t.fb[i * 4], 4);
            if (v == colours[letter - 'A']) return loadPixel(&e.px[static_cast<size_t>(i) * e.P], e.P);
        }
        ADD_FAILURE() << "colour " << letter << " not on screen";
        return 0;
    }
};

struct Area {
    int x, y, w, h;
};
// Includes single pixels in opposite corners, starts off the 16-pixel steps, and areas that end
// exactly on the edges, such as 181 + 19 = 200 and 107 + 13 = 120.
const Area kAreas[] = {{0, 0, 200, 120}, {0, 0, 1, 1},   {199, 119, 1, 1}, {3, 5, 17, 1},   {16, 16, 16, 16},
                       {15, 15, 17, 17}, {5, 7, 33, 47}, {181, 107, 19, 13}, {0, 0, 15, 120}, {184, 0, 16, 120}};

class HextileRoundTrip : public HextileTest, public ::testing::WithParamInterface<NamedFormat> {};

// Every picture and area in every viewer format: the decoded pixels are the
// framebuffer's, the bytes are the model coder's, and the statistics count
// exactly the bytes sent.
TEST_P(HextileRoundTrip, DecodesToTheFramebufferAndMatchesTheModel) {
    // A parameter with 0 bits per pixel means that no format is sent; the session then keeps the
    // one it opened with, at 4 bytes per pixel.
    if (GetParam().pf.bitsPerPixel) send(s, setPixelFormat(GetParam().pf));
    ASSERT_EQ(P(), GetParam().pf.bitsPerPixel ? GetParam().pf.bitsPerPixel / 8 : 4);
    ASSERT_TRUE(photo(t.screen->screenFormat).ok()) << "corpus frame missing";
    for (Pic pic : kPictures) {
        paint(t, pic);
        const Image want = expected();
        for (const Area& a : kAreas) {
            SCOPED_TRACE(testing::Message() << "picture " << static_cast<int>(pic) << " area " << a.x << "," << a.y
                                            << " " << a.w << "x" << a.h);
            Image got(kW, kH, P());
            std::vector<Decoded> rects;
            // The counter adds up over the whole session, so only its growth during this fetch is
            // compared: the 12 header bytes plus the payload.
            const uint32_t before = bytesSentFor(s.cl, rfbEncodingHextile);
            ASSERT_TRUE(fetch(a.x, a.y, a.w, a.h, got, rects));
            ASSERT_EQ(rects.size(), 1u);
            ASSERT_EQ(rects[0].encoding, rfbEncodingHextile);
            EXPECT_EQ(bytesSentFor(s.cl, rfbEncodingHextile) - before, 12 + rects[0].payload.size());
            // Only rows and columns of the area are compared, because the rest of got still holds
            // the filling pattern.
            for (int y = a.y; y < a.y + a.h; y++)
                ASSERT_EQ(0, memcmp(&got.px[(static_cast<size_t>(y) * kW + a.x) * P()],
                                    &want.px[(static_cast<size_t>(y) * kW + a.x) * P()], static_cast<size_t>(a.w) * P()))
                    << "row " << y;
            // A plain truth check keeps the binary payload out of the failure message; the trace
            // above names the picture and area.
            ASSERT_TRUE(rects[0].payload == modelHextile(want, a.x, a.y, a.w, a.h));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HextileRoundTrip, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Many small random pictures of two to four colours (boxes over a ground,
// with stray pixels), coded over random areas, odd sizes and areas that end
// on the framebuffer's right and bottom edges: every byte is the model's.
// This guards the fast subrectangle search against the plain one.
class HextileRandom : public HextileTest, public ::testing::WithParamInterface<NamedFormat> {};

TEST_P(HextileRandom, FewColourPicturesMatchTheModel) {
    if (GetParam().pf.bitsPerPixel) send(s, setPixelFormat(GetParam().pf));
    const rfbPixelFormat& f = t.screen->screenFormat;
    const uint32_t colours[] = {rgb(f, 0, 0, 0), rgb(f, 255, 255, 255), rgb(f, 255, 0, 0), rgb(f, 0, 0, 255)};
    std::mt19937 rng(20261221u + static_cast<unsigned>(P()));
    // Returns 0 to n - 1, so n must be positive. The order of the calls fixes the pictures: an
    // extra pick changes everything drawn after it.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int picture = 0; picture < 40; picture++) {
        const int ncolours = 2 + pick(3);
        std::vector<uint32_t> px(static_cast<size_t>(kW) * kH, colours[pick(ncolours)]);
        const int boxes = pick(120);
        for (int k = 0; k < boxes; k++) {
            // Every third box may be up to 24 wide, the others up to 6; every second may be up to
            // 18 high, the others up to 5. This mixes boxes that cross tile borders with ones that
            // fit inside a tile.
            const int bx = pick(kW), by = pick(kH), bw = 1 + pick(k % 3 ? 6 : 24), bh = 1 + pick(k % 2 ? 5 : 18);
            const uint32_t c = colours[pick(ncolours)];
            for (int y = by; y < std::min(by + bh, kH); y++)
                for (int x = bx; x < std::min(bx + bw, kW); x++) px[static_cast<size_t>(y) * kW + x] = c;
        }
        // About one picture in four gets 200 * 120 / 3 = 8000 stray pixels, enough to break up
        // most runs; the others get fewer than 200.
        const int strays = pick(4) == 0 ? kW * kH / 3 : pick(200);
        for (int k = 0; k < strays; k++) px[static_cast<size_t>(pick(kH)) * kW + pick(kW)] = colours[pick(ncolours)];
        memcpy(t.fb.data(), px.data(), t.fb.size());
        const Image want = expected();
        for (int area = 0; area < 6; area++) {
            int w = 1 + pick(area == 0 ? kW : 70), h = 1 + pick(area == 0 ? kH : 50);
            // The + 1 lets an area touch the far edge, and keeps pick's argument at 1 or more when
            // the area is as wide or high as the screen.
            int x = pick(kW - w + 1), y = pick(kH - h + 1);
            if (area == 1) x = kW - w;  // along the right edge
            if (area == 2) y = kH - h;  // along the bottom edge
            SCOPED_TRACE(testing::Message() << "picture " << picture << " area " << x << "," << y << " " << w << "x" << h);
            Image got(kW, kH, P());
            std::vector<Decoded> rects;
            ASSERT_TRUE(fetch(x, y, w, h, got, rects));
            ASSERT_EQ(rects.size(), 1u);
            ASSERT_TRUE(rects[0].payload == modelHextile(want, x, y, w, h));
            for (int j = y; j < y + h; j++)
                ASSERT_EQ(0, memcmp(&got.px[(static_cast<size_t>(j) * kW + x) * P()],
                                    &want.px[(static_cast<size_t>(j) * kW + x) * P()], static_cast<size_t>(w) * P()))
                    << "row " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HextileRandom, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures of many colours in boxes, stripes and staircases, the shapes
// where the coloured search cuts runs short, walks far down a column or
// meets subrectangles of earlier rows: every byte is the model's.
TEST_P(HextileRandom, ManyColourShapesMatchTheModel) {
    if (GetParam().pf.bitsPerPixel) send(s, setPixelFormat(GetParam().pf));
    const rfbPixelFormat& f = t.screen->screenFormat;
    const uint32_t colours[] = {rgb(f, 0, 0, 0),   rgb(f, 255, 255, 255), rgb(f, 255, 0, 0),   rgb(f, 0, 0, 255),
                                rgb(f, 0, 255, 0), rgb(f, 255, 255, 0),   rgb(f, 0, 255, 255), rgb(f, 255, 0, 255)};
    std::mt19937 rng(977u + static_cast<unsigned>(P()));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int picture = 0; picture < 30; picture++) {
        // Gives 3 to 8 colours, the size of the table above.
        const int ncolours = 3 + pick(6);
        std::vector<uint32_t> px(static_cast<size_t>(kW) * kH, colours[0]);
        // Clips at the right and bottom only, so bx and by must not be negative. Later shapes
        // overwrite earlier ones.
        auto box = [&](int bx, int by, int bw, int bh, uint32_t c) {
            for (int y = by; y < std::min(by + bh, kH); y++)
                for (int x = bx; x < std::min(bx + bw, kW); x++) px[static_cast<size_t>(y) * kW + x] = c;
        };
        const int shapes = 50 + pick(400);
        for (int k = 0; k < shapes; k++) {
            const uint32_t c = colours[pick(ncolours)];
            const int bx = pick(kW), by = pick(kH);
            switch (pick(4)) {
            case 0:  // tall
                box(bx, by, 1 + pick(4), 4 + pick(20), c);
                break;
            case 1:  // wide
                box(bx, by, 4 + pick(20), 1 + pick(3), c);
                break;
            case 2:  // staircase: each row a little shorter or longer
                // The width changes by -2 to +2 per row and may fall below 1, hence the max when
                // drawing. The row limit is drawn anew on each pass, so the length varies with the
                // random sequence.
                for (int j = 0, w = 2 + pick(10); j < 2 + pick(14); j++, w += pick(5) - 2)
                    box(bx, by + j, std::max(w, 1), 1, c);
                break;
            default:  // a few single pixels
                for (int j = 0; j < 8; j++) box(bx + pick(5), by + pick(5), 1, 1, c);
            }
        }
        memcpy(t.fb.data(), px.data(), t.fb.size());
        const Image want = expected();
        for (int area = 0; area < 4; area++) {
            const int w = area == 0 ? kW : 1 + pick(60), h = area == 0 ? kH : 1 + pick(40);
            const int x = pick(kW - w + 1), y = pick(kH - h + 1);
            SCOPED_TRACE(testing::Message() << "picture " << picture << " area " << x << "," << y << " " << w << "x"
                                            << h);
            Image got(kW, kH, P());
            std::vector<Decoded> rects;
            ASSERT_TRUE(fetch(x, y, w, h, got, rects));
            ASSERT_EQ(rects.size(), 1u);
            ASSERT_TRUE(rects[0].payload == modelHextile(want, x, y, w, h));
        }
    }
}

// Crops of the mixed desktop frame (wallpaper, window edges, text, panel):
// tiles near the raw size, long walks down columns and runs cut short, as a
// real screen has them, in every viewer format; every byte is the model's.
TEST_P(HextileRandom, DesktopCropsMatchTheModel) {
    if (GetParam().pf.bitsPerPixel) send(s, setPixelFormat(GetParam().pf));
    // Loaded once and shared by all formats of this test. It is in the screen's format, which does
    // not depend on the viewer's.
    static const testcorpus::Frame desktop = testcorpus::load("desktop", t.screen->screenFormat);
    ASSERT_TRUE(desktop.ok()) << "corpus frame missing";
    // top left corners over the whole frame, some off the 16-pixel grid
    const struct {
        int x, y;
    } crops[] = {{0, 0}, {1720, 960}, {400, 300}, {1000, 77}, {1333, 555}, {61, 843}, {880, 1}, {1700, 400}};
    for (const auto& c : crops) {
        // Copied row by row because the frame is wider than the screen.
        for (int j = 0; j < kH; j++)
            memcpy(&t.fb[static_cast<size_t>(j) * kW * 4],
                   &desktop.pixels[static_cast<size_t>(c.y + j) * desktop.width + c.x], kW * 4);
        const Image want = expected();
        SCOPED_TRACE(testing::Message() << "crop at " << c.x << "," << c.y);
        Image got(kW, kH, P());
        std::vector<Decoded> rects;
        ASSERT_TRUE(fetch(0, 0, kW, kH, got, rects));
        ASSERT_EQ(rects.size(), 1u);
        ASSERT_TRUE(rects[0].payload == modelHextile(want, 0, 0, kW, kH));
        // The whole buffer can be compared here, since the fetch covered the full screen and no
        // filling is left.
        ASSERT_EQ(0, memcmp(got.px.data(), want.px.data(), got.px.size()));
    }
}

// Tiles of speckles and short strokes in densities that bring the list
// close to the raw tile's size, on either side of it: the decision to send
// a tile raw, which the coder may take before its search ends, is the
// model's, and so is every byte.  Both outcomes must occur near the limit.
TEST_P(HextileRandom, TilesNearTheRawSizeMatchTheModel) {
    if (GetParam().pf.bitsPerPixel) send(s, setPixelFormat(GetParam().pf));
    const rfbPixelFormat& f = t.screen->screenFormat;
    const uint32_t ground = rgb(f, 0, 0, 0);
    const uint32_t inks[] = {rgb(f, 255, 0, 0),   rgb(f, 0, 255, 0),   rgb(f, 0, 0, 255),
                             rgb(f, 255, 255, 0), rgb(f, 0, 255, 255), rgb(f, 255, 255, 255)};
    // The largest n for which 1 + n * (P + 2) <= 256 * P holds, for a full coloured tile: 85, 127
    // and 170 for pixels of 1, 2 and 4 bytes.
    const int maxN = (256 * P() - 1) / (P() + 2);
    std::mt19937 rng(4242u + static_cast<unsigned>(P()));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int raw = 0, nearlyFull = 0;
    for (int picture = 0; picture < 12; picture++) {
        std::vector<uint32_t> px(static_cast<size_t>(kW) * kH, ground);
        for (int ty = 0; ty < kH; ty += 16)
            for (int tx = 0; tx < kW; tx += 16) {
                // Ink covers 40 to 100 percent of a tile. Strokes join pixels into longer
                // subrectangles, which pulls the list back under the limit in some tiles.
                const int density = 40 + pick(61), strokes = pick(12);  // percent of ink, vertical strokes
                for (int y = ty; y < std::min(ty + 16, kH); y++)
                    for (int x = tx; x < std::min(tx + 16, kW); x++)
                        if (pick(100) < density) px[static_cast<size_t>(y) * kW + x] = inks[pick(6)];
                for (int k = 0; k < strokes; k++) {
                    // In the last, 8-pixel column of tiles x can fall past the right edge, so it
                    // is checked before writing. A stroke may also run into the tile below, which
                    // is speckled later.
                    const int x = tx + pick(16), y0 = ty + pick(16), len = 2 + pick(6);
                    const uint32_t c = inks[pick(6)];
                    for (int y = y0; y < std::min(y0 + len, kH); y++)
                        if (x < kW) px[static_cast<size_t>(y) * kW + x] = c;
                }
            }
        memcpy(t.fb.data(), px.data(), t.fb.size());
        SCOPED_TRACE(testing::Message() << "picture " << picture);
        Image got(kW, kH, P());
        std::vector<Decoded> rects;
        ASSERT_TRUE(fetch(0, 0, kW, kH, got, rects));
        ASSERT_EQ(rects.size(), 1u);
        ASSERT_TRUE(rects[0].payload == modelHextile(expected(), 0, 0, kW, kH));
        for (const Tile& tile : rects[0].tiles) {
            // Cut tiles have fewer raw bytes and so a lower limit than maxN.
            if (tile.w != 16 || tile.h != 16) continue;
            raw += tile.mask & 1;
            // Counts coded tiles within the top 12 sizes, 159 to 170 subrectangles at 4 bytes per
            // pixel.
            nearlyFull += !(tile.mask & 1) && static_cast<int>(tile.subs.size()) > maxN - 12;
        }
    }
    // Without these two checks the test could pass on pictures that never come near the limit.
    EXPECT_GT(raw, 0);
    EXPECT_GT(nearlyFull, 0);
}

// A coloured tile whose list is exactly as long as the raw tile allows is
// coded; one subrectangle more and it goes raw.  The tile: a ground colour
// on its first pixels, then pixels whose neighbours all differ from them,
// each its own subrectangle.
class HextileColouredLimit : public HextileTest, public ::testing::WithParamInterface<NamedFormat> {};

TEST_P(HextileColouredLimit, ListAtTheRawSizeIsKeptOneMoreGoesRaw) {
    if (GetParam().pf.bitsPerPixel) send(s, setPixelFormat(GetParam().pf));
    const rfbPixelFormat& f = t.screen->screenFormat;
    const uint32_t ground = rgb(f, 0, 0, 0);
    const uint32_t inks[] = {rgb(f, 255, 0, 0), rgb(f, 0, 255, 0), rgb(f, 0, 0, 255)};
    const int maxN = (256 * P() - 1) / (P() + 2);
    for (int n : {maxN - 1, maxN, maxN + 1}) {
        SCOPED_TRACE(testing::Message() << n << " subrectangles");
        for (int i = 0; i < 256; i++) {
            const int x = i % 16, y = i / 16;
            // Moving right changes the ink index by 1 and moving down by 2, modulo 3, so no two
            // touching inks are equal and every subrectangle is 1 by 1. The ground fills the first
            // 256 - n pixels and wins the count, because counting stops at the second ink.
            const uint32_t v = i < 256 - n ? ground : inks[(x + 2 * y) % 3];
            memcpy(&t.fb[(static_cast<size_t>(y) * kW + x) * 4], &v, 4);
        }
        Image got(kW, kH, P());
        std::vector<Decoded> rects;
        ASSERT_TRUE(fetch(0, 0, 16, 16, got, rects));
        ASSERT_TRUE(rects[0].payload == modelHextile(expected(), 0, 0, 16, 16));
        if (n <= maxN) {
            // The background is stated because this is the rectangle's first tile. A coloured list
            // never comes with a foreground.
            EXPECT_EQ(rects[0].tiles[0].mask, 2 | 8 | 16);
            EXPECT_EQ(rects[0].tiles[0].subs.size(), static_cast<size_t>(n));
        } else {
            EXPECT_EQ(rects[0].tiles[0].mask, 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HextileColouredLimit, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ tile decisions

TEST_F(HextileTest, OneColourSendsTheBackgroundOnceThenEmptyMasks) {
    fillScreen('D');
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 40, 20, img, rects));
    ASSERT_EQ(rects.size(), 1u);
    ASSERT_EQ(rects[0].tiles.size(), 6u);  // 16+16+8 by 16+4
    EXPECT_EQ(rects[0].tiles[0].mask, 2);
    for (size_t i = 1; i < 6; i++) EXPECT_EQ(rects[0].tiles[i].mask, 0) << "tile " << i;
    // The first tile is a mask and a 4-byte background, the other five a mask byte each, 10 bytes
    // in all.
    EXPECT_EQ(rects[0].payload.size(), 1 + 4 + 5u);
}

TEST_F(HextileTest, EachRectangleOfAnUpdateRestatesItsBackground) {
    fillScreen('A');
    Image first(kW, kH, P());
    std::vector<Decoded> all;
    // This full update takes care of everything fillScreen changed, so the incremental one below
    // carries only the two marked areas.
    ASSERT_TRUE(fetch(0, 0, kW, kH, first, all));
    send(s, updateRequest(true, 0, 0, kW, kH));
    rfbMarkRectAsModified(t.screen, 0, 0, 16, 16);
    rfbMarkRectAsModified(t.screen, 100, 50, 116, 66);
    rfbUpdateClient(s.cl);
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    Feed f{s.peer, {}, 0};
    ASSERT_TRUE(readUpdate(f, img, rects));
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].tiles[0].mask, 2);
    // Both rectangles have the same colour, yet the second cannot rely on the first.
    EXPECT_EQ(rects[1].tiles[0].mask, 2);
}

TEST_F(HextileTest, RepeatedColoursAreNotResent) {
    fillScreen('A');
    draw(0, 0, {"BB", ".B"});
    draw(16, 3, {"B.B"});
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 32, 16, img, rects));
    ASSERT_EQ(rects[0].tiles.size(), 2u);
    EXPECT_EQ(rects[0].tiles[0].mask, 2 | 4 | 8);
    // Background A and foreground B are both still in force from the first tile, so only the list
    // is sent.
    EXPECT_EQ(rects[0].tiles[1].mask, 8);
    EXPECT_EQ(rects[0].tiles[1].subs, (std::vector<Sub>{{0, 3, 1, 1, colour('B')}, {2, 3, 1, 1, colour('B')}}));
}

TEST_F(HextileTest, EqualCountsMakeTheSecondColourTheBackground) {
    fillScreen('A');
    // A and B cover 128 pixels each. The tie makes B the background although A comes first, and A
    // becomes one subrectangle of 8 by 16.
    std::vector<std::string> half(16, std::string(8, 'A') + std::string(8, 'B'));
    draw(0, 0, half);
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 16, 16, img, rects));
    const Tile& tile = rects[0].tiles[0];
    EXPECT_EQ(tile.mask, 2 | 4 | 8);
    EXPECT_EQ(tile.bg, colour('B'));
    EXPECT_EQ(tile.subs, (std::vector<Sub>{{0, 0, 8, 16, colour('A')}}));
}

TEST_F(HextileTest, ColouredTileMakesTheNextMonoTileResendItsForeground) {
    fillScreen('A');
    draw(0, 0, {"B"});
    // On row 0 the counts would be B 1 and C 1 when the first A ends the counting, and the tie
    // would make C the background.
    draw(16, 1, {"BC"});  // after a row of A, so that A stays the background
    draw(32, 0, {"B"});
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 48, 16, img, rects));
    ASSERT_EQ(rects[0].tiles.size(), 3u);
    EXPECT_EQ(rects[0].tiles[0].mask, 2 | 4 | 8);
    EXPECT_EQ(rects[0].tiles[1].mask, 8 | 16);
    EXPECT_EQ(rects[0].tiles[1].subs, (std::vector<Sub>{{0, 1, 1, 1, colour('B')}, {1, 1, 1, 1, colour('C')}}));
    // The foreground is B, as in the first tile, but the coloured tile between them cancelled it.
    // The background A survives and is not repeated.
    EXPECT_EQ(rects[0].tiles[2].mask, 4 | 8);
}

TEST_F(HextileTest, SeventeenByOneIsTwoTiles) {
    fillScreen('A');
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    // Tiles start at the rectangle's own x, so they cover columns 3 to 18 and column 19.
    ASSERT_TRUE(fetch(3, 5, 17, 1, img, rects));
    ASSERT_EQ(rects[0].tiles.size(), 2u);
    EXPECT_EQ(rects[0].tiles[0].w, 16);
    EXPECT_EQ(rects[0].tiles[1].w, 1);
    EXPECT_EQ(rects[0].tiles[1].h, 1);
}

// The horizontal candidate wins only with a strictly larger area.
TEST_F(HextileTest, LShapesPreferTheVerticalCandidateOnATie) {
    fillScreen('A');
    draw(0, 0, {"BBBB", "BBBB", "B...", "B..."});  // horizontal 8 > vertical 4
    draw(16, 0, {"BB", "BB", "B.", "B."});         // horizontal 4 = vertical 4
    Image img(kW, kH, P());
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 32, 16, img, rects));
    const uint32_t b = colour('B');
    // Taking the 4 by 2 block first leaves the lower part of the column as a subrectangle of 1 by
    // 2.
    EXPECT_EQ(rects[0].tiles[0].subs, (std::vector<Sub>{{0, 0, 4, 2, b}, {0, 2, 1, 2, b}}));
    // The column of four is taken whole, and what remains of the upper rows is the 1 by 2 piece
    // beside it.
    EXPECT_EQ(rects[0].tiles[1].subs, (std::vector<Sub>{{0, 0, 1, 4, b}, {1, 0, 1, 2, b}}));
}

// At 8 bits per pixel a tile goes raw exactly when its list would be
// longer than its pixels.
struct RawCase {
    // A tile one pixel high, so the string's length is both its width and, at one byte per pixel,
    // its raw size.
    const char* row;
    int mask;
};
class HextileRawLimit : public HextileTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(HextileRawLimit, AtEightBitsPerPixel) {
    // The entry used here must be a format of 8 bits per pixel, because img below is built with
    // one byte per pixel.
    send(s, setPixelFormat(kFormats[5].pf));
    fillScreen('A');
    const std::string row = GetParam().row;
    draw(0, 0, {row});
    Image img(kW, kH, 1);
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, static_cast<int>(row.size()), 1, img, rects));
    EXPECT_EQ(rects[0].tiles[0].mask, GetParam().mask);
}

// In the last two rows B is the background, with 3 or 4 pixels against 2 of A when C ends the
// counting. AA is then one subrectangle, and C and D are one each.
INSTANTIATE_TEST_SUITE_P(Rows, HextileRawLimit,
                         ::testing::Values(RawCase{"AB", 1},                   // 1 + 2 > 2
                                           RawCase{"ABA", 2 | 4 | 8},          // 1 + 2 = 3
                                           RawCase{"AABBBBC", 2 | 8 | 16},     // 1 + 2 subrectangles * 3 = 7
                                           RawCase{"AABBBCD", 1}));            // 1 + 3 subrectangles * 3 > 7

TEST_F(HextileTest, CheckerboardAtEightBitsGoesRawAndTheNextTileRestatesTheBackground) {
    send(s, setPixelFormat(kFormats[5].pf));
    // Each tile has 128 single pixels that are not background, so the list needs 1 + 128 * 2 = 257
    // bytes against 256 raw and misses the limit by one.
    paint(t, Pic::Checker);
    draw(16, 0, std::vector<std::string>(16, std::string(16, 'A')));
    Image img(kW, kH, 1);
    std::vector<Decoded> rects;
    ASSERT_TRUE(fetch(0, 0, 32, 16, img, rects));
    EXPECT_EQ(rects[0].tiles[0].mask, 1);
    // The raw tile cancelled the background, so this solid tile has to send it.
    EXPECT_EQ(rects[0].tiles[1].mask, 2);
}

TEST_F(HextileTest, TwentyFourBitViewerFailsAndIsClosed) {
    send(s, setPixelFormat(makeFormat(24, 24, false, 255, 255, 255, 16, 8, 0)));
    // Makes sure that the format itself was accepted, so the closed connection below comes from
    // the attempt to encode and not from the format message.
    ASSERT_NE(s.cl->sock, -1) << "the viewer's format was refused before any update";
    send(s, updateRequest(false, 0, 0, 16, 16));
    rfbUpdateClient(s.cl);
    EXPECT_TRUE(log.contains("rfbSendRectEncodingHextile: bpp 24?\n"));
    EXPECT_TRUE(testutil::peerClosed(s.peer));
}

}  // namespace
