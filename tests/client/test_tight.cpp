// The client's Tight decoder: hand-built rectangles played back from memory
// (every coding and filter, stream state across rectangles, every
// rejection, with the framebuffer outside the rectangle checked untouched),
// and round trips from our server over loopback in every viewer format.
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rastra/rfbclient.h>

#include "support/client_util.h"
#include "support/corpus.h"

using clientutil::ClientLogCapture;
using clientutil::makeFormat;
using clientutil::PlaybackClient;
using clientutil::rectHeader;
using clientutil::stamp;
using clientutil::updateHeader;

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr int kFbW = 64, kFbH = 48;

const rfbPixelFormat kRgb888 = makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0);
const rfbPixelFormat kRgb888Be = makeFormat(32, 24, true, 255, 255, 255, 16, 8, 0);
const rfbPixelFormat kRgb101010 = makeFormat(32, 30, false, 1023, 1023, 1023, 20, 10, 0);
const rfbPixelFormat kRgb565 = makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0);
const rfbPixelFormat kRgb565Be = makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0);
const rfbPixelFormat kBgr233 = makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6);

int bytesOf(const rfbPixelFormat& f) { return f.bitsPerPixel / 8; }
bool threeByte(const rfbPixelFormat& f) {
    return f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
}

// A pixel value as the framebuffer (and the wire) stores it.
std::string stored(const rfbPixelFormat& f, uint32_t v) {
    const int n = bytesOf(f);
    std::string s(static_cast<size_t>(n), '\0');
    for (int b = 0; b < n; b++) s[b] = static_cast<char>(v >> (8 * (f.bigEndian ? n - 1 - b : b)));
    return s;
}
uint32_t pack(const rfbPixelFormat& f, unsigned r, unsigned g, unsigned b) {
    return (r << f.redShift) | (g << f.greenShift) | (b << f.blueShift);
}
// A TPIXEL: 3 bytes red, green, blue for 24-bit depth with maxima 255.
std::string tpixel(const rfbPixelFormat& f, unsigned r, unsigned g, unsigned b) {
    if (threeByte(f)) return std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    return stored(f, pack(f, r, g, b));
}

std::string compact(size_t n) {
    std::string s;
    s += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    if (n > 0x7F) {
        s += static_cast<char>(((n >> 7) & 0x7F) | (n > 0x3FFF ? 0x80 : 0));
        if (n > 0x3FFF) s += static_cast<char>(n >> 14);
    }
    return s;
}

// The server side of the four streams.
class Deflater {
public:
    Deflater() { memset(zs_, 0, sizeof zs_); }
    ~Deflater() {
        for (int i = 0; i < 4; i++)
            if (active_[i]) deflateEnd(&zs_[i]);
    }
    std::string piece(int s, const std::string& data, int level = 6) {
        if (!active_[s]) {
            EXPECT_EQ(deflateInit2(&zs_[s], level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
            active_[s] = true;
        }
        std::string out(data.size() + data.size() / 8 + 64, '\0');
        zs_[s].next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs_[s].avail_in = static_cast<uInt>(data.size());
        zs_[s].next_out = reinterpret_cast<Bytef*>(out.data());
        zs_[s].avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&zs_[s], Z_SYNC_FLUSH), Z_OK);
        out.resize(out.size() - zs_[s].avail_out);
        return out;
    }
    void reset(int s) {
        if (active_[s]) deflateEnd(&zs_[s]);
        memset(&zs_[s], 0, sizeof zs_[s]);
        active_[s] = false;
    }

private:
    z_stream zs_[4];
    bool active_[4] = {false, false, false, false};
};

// Basic data as the format sends it: as it is under 12 bytes, else a
// compact length and the piece of stream s.
std::string basic(uint8_t control, const std::string& head, const std::string& data, Deflater& d) {
    std::string s(1, static_cast<char>(control));
    s += head;
    if (data.size() < 12) return s + data;
    std::string z = d.piece((control >> 4) & 3, data);
    return s + compact(z.size()) + z;
}

// One update of one Tight rectangle, time-stamped for playback.
std::string tightUpdate(int x, int y, int w, int h, const std::string& payload) {
    return stamp(updateHeader(1) + rectHeader(x, y, w, h, rfbEncodingTight) + payload);
}

// Expected framebuffer: sentinel everywhere, pixels written where drawn.
struct Expected {
    rfbPixelFormat f;
    int width;
    std::vector<uint8_t> bytes;
    explicit Expected(const rfbPixelFormat& fmt, int w = kFbW, int h = kFbH)
        : f(fmt), width(w), bytes(size_t(w) * h * bytesOf(fmt), kSentinel) {}
    void set(int x, int y, uint32_t v) {
        std::string s = stored(f, v);
        memcpy(&bytes[(size_t(y) * width + x) * bytesOf(f)], s.data(), s.size());
    }
};

// A playback record whose framebuffer starts as sentinel bytes.
struct Player {
    PlaybackClient pc;
    size_t size;
    Player(const std::string& bytes, const rfbPixelFormat& f, int w = kFbW, int h = kFbH)
        : pc(bytes, w, h, &f), size(size_t(w) * h * bytesOf(f)) {
        memset(pc.client->frameBuffer, kSentinel, size);
    }
    std::vector<uint8_t> fb() const {
        const uint8_t* p = pc.client->frameBuffer;
        return std::vector<uint8_t>(p, p + size);
    }
    bool untouched() const {
        for (uint8_t b : fb())
            if (b != kSentinel) return false;
        return true;
    }
    // Nothing outside the area was written.
    bool untouchedOutside(int x, int y, int w, int h) const {
        const rfbClient* c = pc.client;
        const int n = bytesOf(c->pixelFormat);
        const auto b = fb();
        for (int j = 0; j < c->frameBufferHeight; j++)
            for (int i = 0; i < c->frameBufferWidth; i++) {
                if (i >= x && i < x + w && j >= y && j < y + h) continue;
                for (int k = 0; k < n; k++)
                    if (b[(size_t(j) * c->frameBufferWidth + i) * n + k] != kSentinel) return false;
            }
        return true;
    }
};

// A test picture of w x h channel triples within the format's maxima.
struct Rgb {
    unsigned r, g, b;
};
std::vector<Rgb> picture(const rfbPixelFormat& f, int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Rgb> p(size_t(w) * h);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            // smooth with some noise, including the channel extremes
            Rgb& c = p[size_t(j) * w + i];
            c.r = (i * 37 + j * 5 + rng() % 9) % (f.redMax + 1u);
            c.g = (rng() % 3 == 0) ? f.greenMax : (j * 11u + i) % (f.greenMax + 1u);
            c.b = (rng() % 5 == 0) ? 0 : (i * j + rng() % 4) % (f.blueMax + 1u);
        }
    return p;
}

struct FormatCase {
    const char* name;
    rfbPixelFormat f;
};
const FormatCase kFormatCases[] = {{"rgb888le", kRgb888},   {"rgb888be", kRgb888Be}, {"rgb101010", kRgb101010},
                                   {"rgb565le", kRgb565},   {"rgb565be", kRgb565Be}, {"bgr233", kBgr233}};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ClientTightFormats : public ::testing::TestWithParam<FormatCase> {};
INSTANTIATE_TEST_SUITE_P(Formats, ClientTightFormats, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ codings

// Fill, copy (raw and through a stream), two-colour bitmap, palette and
// gradient in one update, then the same streams again in a second update.
TEST_P(ClientTightFormats, EveryCodingDrawsItsRectangleOnly) {
    const rfbPixelFormat f = GetParam().f;
    Deflater d;
    Expected want(f);
    std::string upd = updateHeader(6);

    // fill 5x4 at (1,1)
    upd += rectHeader(1, 1, 5, 4, rfbEncodingTight) + "\x80" + tpixel(f, 1, 2, 3);
    for (int j = 1; j < 5; j++)
        for (int i = 1; i < 6; i++) want.set(i, j, pack(f, 1, 2, 3));

    // copy 2x1 raw (under 12 bytes), copy 13x7 through stream 0
    auto copyRect = [&](int x, int y, int w, int h, uint32_t seed) {
        auto pic = picture(f, w, h, seed);
        std::string data;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                const Rgb& c = pic[size_t(j) * w + i];
                data += tpixel(f, c.r, c.g, c.b);
                want.set(x + i, y + j, pack(f, c.r, c.g, c.b));
            }
        return rectHeader(x, y, w, h, rfbEncodingTight) + basic(0x00, "", data, d);
    };
    upd += copyRect(10, 0, 2, 1, 1);
    upd += copyRect(20, 2, 13, 7, 2);

    // two colours 10x10 at (0,10): 20 bytes of bitmap, stream 1
    {
        std::string head = std::string("\x01\x01", 2) + tpixel(f, 0, 0, 0) + tpixel(f, f.redMax, 1, f.blueMax);
        std::string bitmap;
        for (int j = 0; j < 10; j++) {
            uint16_t bits = 0;
            for (int i = 0; i < 10; i++) {
                const bool fg = (i + j) % 3 == 0;
                if (fg) bits |= uint16_t(0x8000 >> i);
                want.set(i, 10 + j, fg ? pack(f, f.redMax, 1, f.blueMax) : pack(f, 0, 0, 0));
            }
            bitmap += static_cast<char>(bits >> 8);
            bitmap += static_cast<char>(bits);
        }
        ASSERT_EQ(bitmap.size(), 20u);
        upd += rectHeader(0, 10, 10, 10, rfbEncodingTight) + basic(0x50, head, bitmap, d);
    }
    // five-colour palette 9x6 at (30,20), stream 2
    {
        const Rgb colours[5] = {{1, 1, 1}, {2, 0, 0}, {0, 3, 0}, {0, 0, 1}, {f.redMax, f.greenMax, f.blueMax}};
        std::string head = std::string("\x01\x04", 2);
        for (const Rgb& c : colours) head += tpixel(f, c.r, c.g, c.b);
        std::string idx;
        for (int j = 0; j < 6; j++)
            for (int i = 0; i < 9; i++) {
                const int k = (i * 3 + j) % 5;
                idx += static_cast<char>(k);
                want.set(30 + i, 20 + j, pack(f, colours[k].r, colours[k].g, colours[k].b));
            }
        upd += rectHeader(30, 20, 9, 6, rfbEncodingTight) + basic(0x60, head, idx, d);
    }
    // gradient 17x9 at (40,30), stream 3: data are the differences from
    // above + left - above-left, clamped, modulo each channel's range
    {
        const int w = 17, h = 9;
        auto pic = picture(f, w, h, 3);
        const bool three = threeByte(f);
        const unsigned max[3] = {three ? 255u : f.redMax, three ? 255u : f.greenMax, three ? 255u : f.blueMax};
        auto ch = [&](int i, int j, int k) -> int {
            if (i < 0 || j < 0) return 0;
            const Rgb& c = pic[size_t(j) * w + i];
            return int(k == 0 ? c.r : k == 1 ? c.g : c.b);
        };
        std::string data;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                unsigned res[3];
                for (int k = 0; k < 3; k++) {
                    int pred = ch(i, j - 1, k);
                    if (i > 0) {
                        pred = ch(i, j - 1, k) + ch(i - 1, j, k) - ch(i - 1, j - 1, k);
                        pred = pred < 0 ? 0 : pred > int(max[k]) ? int(max[k]) : pred;
                    }
                    res[k] = unsigned(ch(i, j, k) - pred) & max[k];
                }
                data += tpixel(f, res[0], res[1], res[2]);
                const Rgb& c = pic[size_t(j) * w + i];
                want.set(40 + i, 30 + j, pack(f, c.r, c.g, c.b));
            }
        upd += rectHeader(40, 30, w, h, rfbEncodingTight) + basic(0x70, "\x02", data, d);
    }

    // second update: the streams go on from where they were
    std::string second = updateHeader(2) + copyRect(20, 40, 13, 7, 2);
    {
        std::string head = std::string("\x01\x01", 2) + tpixel(f, 0, 1, 0) + tpixel(f, 1, 0, 0);
        // 12 x 8: rows of 2 bytes; the last 4 bits of each row are padding (set here)
        std::string bitmap(16, '\x0F');
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 12; i++) want.set(50 + i, 0 + j, (i % 8) >= 4 ? pack(f, 1, 0, 0) : pack(f, 0, 1, 0));
        second += rectHeader(50, 0, 12, 8, rfbEncodingTight) + basic(0x50, head, bitmap, d);
    }

    Player p(stamp(upd) + stamp(second), f);
    EXPECT_EQ(p.pc.handleAll(), 2);
    EXPECT_TRUE(p.fb() == want.bytes);
}

// Without zlib: 0xA0 copies and 0xE0 explicit filters, the data as it is
// behind a compact length (one, two and three bytes of it).
TEST(ClientTight, UncompressedCodingsWithOneTwoAndThreeByteLengths) {
    const rfbPixelFormat f = kRgb888;
    Expected want(f);
    std::string upd = updateHeader(4);
    auto copyData = [&](int x, int y, int w, int h) {
        std::string data;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                const unsigned r = unsigned(i * 7 + j), g = unsigned(j * 3), b = unsigned(i ^ j);
                data += tpixel(f, r & 255, g & 255, b & 255);
                want.set(x + i, y + j, pack(f, r & 255, g & 255, b & 255));
            }
        return data;
    };
    std::string small = copyData(0, 0, 3, 1);  // 9 bytes: no length
    upd += rectHeader(0, 0, 3, 1, rfbEncodingTight) + "\xA0" + small;
    std::string mid = copyData(0, 2, 20, 2);  // 120 bytes: one-byte length
    upd += rectHeader(0, 2, 20, 2, rfbEncodingTight) + "\xA0" + compact(mid.size()) + mid;
    ASSERT_EQ(compact(mid.size()).size(), 1u);
    std::string big = copyData(0, 4, 64, 40);  // 7680 bytes: two-byte length
    ASSERT_EQ(compact(big.size()).size(), 2u);
    upd += rectHeader(0, 4, 64, 40, rfbEncodingTight) + "\xA0" + compact(big.size()) + big;
    // palette through 0xE0: 3 colours, 64 x 4 indices
    std::string head = std::string("\xE0\x01\x02", 3) + tpixel(f, 9, 9, 9) + tpixel(f, 8, 8, 8) + tpixel(f, 7, 7, 7);
    std::string idx;
    for (int i = 0; i < 256; i++) {
        idx += static_cast<char>(i % 3);
        want.set(i % 64, 44 + i / 64, pack(f, 9u - unsigned(i % 3), 9u - unsigned(i % 3), 9u - unsigned(i % 3)));
    }
    upd += rectHeader(0, 44, 64, 4, rfbEncodingTight) + head + compact(idx.size()) + idx;

    Player p(stamp(upd), f);
    EXPECT_EQ(p.pc.handleAll(), 1);
    EXPECT_TRUE(p.fb() == want.bytes);

    // 96 x 64 pixels of 4 bytes: 24576 bytes, a three-byte length
    const rfbPixelFormat g = kRgb101010;
    Expected want3(g, 96, 64);
    std::string data;
    for (int j = 0; j < 64; j++)
        for (int i = 0; i < 96; i++) {
            const uint32_t v = pack(g, unsigned(i * 10), unsigned(j * 16), unsigned(i * j) & 1023);
            data += stored(g, v);
            want3.set(i, j, v);
        }
    ASSERT_EQ(compact(data.size()).size(), 3u);
    Player p3(tightUpdate(0, 0, 96, 64, "\xA0" + compact(data.size()) + data), g, 96, 64);
    EXPECT_EQ(p3.pc.handleAll(), 1);
    EXPECT_TRUE(p3.fb() == want3.bytes);
}

// The reset bits end a stream: a server that restarts stream 0 sets bit 0,
// and without it the new stream's header is an error in the old one.
TEST(ClientTight, ResetBitRestartsTheStream) {
    const rfbPixelFormat f = kRgb565;
    std::string data;
    for (int i = 0; i < 32; i++) data += stored(f, uint32_t(i * 2000));
    Deflater d;
    std::string first = tightUpdate(0, 0, 32, 1, basic(0x00, "", data, d));
    d.reset(0);
    std::string restarted = d.piece(0, data);
    {
        Player p(first + tightUpdate(0, 1, 32, 1, std::string("\x01", 1) + compact(restarted.size()) + restarted), f);
        EXPECT_EQ(p.pc.handleAll(), 2);
        EXPECT_EQ(memcmp(p.pc.client->frameBuffer + 64 * 2, data.data(), data.size()), 0);
    }
    {
        ClientLogCapture log;
        Player p(first + tightUpdate(0, 1, 32, 1, std::string("\x00", 1) + compact(restarted.size()) + restarted), f);
        EXPECT_EQ(p.pc.handleAll(), 1);
        EXPECT_TRUE(log.contains("Inflate error: ")) << log.text();
    }
}

// Three-byte TPIXELs of random colour in every whole-byte layout (shuffled
// four and sixteen at a time where the CPU allows) and in one of odd shifts,
// at widths around the vector steps and at odd columns, against the
// per-pixel packing.
TEST(ClientTight, ThreeByteCopyRowsMatchThePackingAtEveryWidth) {
    const rfbPixelFormat formats[] = {kRgb888,
                                      kRgb888Be,
                                      makeFormat(32, 24, false, 255, 255, 255, 0, 8, 16),
                                      makeFormat(32, 24, false, 255, 255, 255, 24, 16, 8),
                                      makeFormat(32, 24, false, 255, 255, 255, 8, 16, 24),
                                      makeFormat(32, 24, true, 255, 255, 255, 0, 24, 8),
                                      makeFormat(32, 24, false, 255, 255, 255, 20, 12, 4)};
    const int widths[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 20, 31, 33, 47, 48, 63, 64};
    std::mt19937 rng(7);
    for (const rfbPixelFormat& f : formats) {
        Expected want(f);
        std::string upd = updateHeader(int(std::size(widths)));
        int y = 0;
        for (int w : widths) {
            const int h = 2, x = (w * 7) % (kFbW - w + 1);
            std::string data;
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++) {
                    const unsigned r = rng() & 255, g = rng() & 255, b = rng() & 255;
                    data += tpixel(f, r, g, b);
                    want.set(x + i, y + j, pack(f, r, g, b));
                }
            upd += rectHeader(x, y, w, h, rfbEncodingTight) + "\xA0" + (data.size() < 12 ? "" : compact(data.size())) +
                   data;
            y += h;
        }
        ASSERT_LE(y, kFbH);
        Player p(stamp(upd), f);
        EXPECT_EQ(p.pc.handleAll(), 1);
        EXPECT_TRUE(p.fb() == want.bytes) << "shifts " << int(f.redShift) << " " << int(f.greenShift) << " "
                                          << int(f.blueShift) << (f.bigEndian ? " big-endian" : "");
    }
}

// ------------------------------------------------------------ JPEG

std::string makeJpeg(const std::vector<uint8_t>& rgb, int w, int h, int subsampling, int quality = 90) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, subsampling, quality, 0), 0);
    std::string s(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return s;
}

std::vector<uint8_t> smoothRgb(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint8_t* p = &rgb[(size_t(j) * w + i) * 3];
            p[0] = uint8_t(i * 255 / (w - 1));
            p[1] = uint8_t(j * 255 / (h - 1));
            p[2] = uint8_t(128 + (i - j) / 4);
        }
    return rgb;
}

// Largest channel difference, in 8-bit units, between what was decoded
// and the source picture.
int jpegError(const Player& p, const rfbPixelFormat& f, const std::vector<uint8_t>& rgb, int x0, int y0, int w, int h,
              bool grey) {
    const int n = bytesOf(f);
    const auto fb = p.fb();
    int worst = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint32_t v = 0;
            const uint8_t* q = &fb[(size_t(y0 + j) * kFbW + x0 + i) * n];
            for (int b = 0; b < n; b++) v |= uint32_t(q[b]) << (8 * (f.bigEndian ? n - 1 - b : b));
            const uint8_t* s = &rgb[(size_t(j) * w + i) * 3];
            const int y = (s[0] * 299 + s[1] * 587 + s[2] * 114) / 1000;
            const unsigned max[3] = {f.redMax, f.greenMax, f.blueMax}, shift[3] = {f.redShift, f.greenShift, f.blueShift};
            for (int k = 0; k < 3; k++) {
                const int got = int(((v >> shift[k]) & max[k]) * 255 / max[k]);
                const int d = std::abs(got - (grey ? y : s[k]));
                worst = d > worst ? d : worst;
            }
        }
    // pixels outside the rectangle keep their sentinel
    for (int j = 0; j < kFbH; j++)
        for (int i = 0; i < kFbW; i++) {
            if (i >= x0 && i < x0 + w && j >= y0 && j < y0 + h) continue;
            for (int b = 0; b < n; b++)
                if (fb[(size_t(j) * kFbW + i) * n + b] != kSentinel) return 1000;
        }
    return worst;
}

// Colour and grey JPEGs (our server sends grey ones at subsampling level 3)
// into every pixel size, 8 bits included: our server sends JPEG to 8-bit
// viewers too.
TEST_P(ClientTightFormats, JpegDecodesWithinTolerance) {
    const rfbPixelFormat f = GetParam().f;
    const int w = 37, h = 29;
    const auto rgb = smoothRgb(w, h);
    // the coarsest channel's step, plus what JPEG at quality 90 loses
    const int step = 255 / std::min({f.redMax, f.greenMax, f.blueMax});
    for (int sub : {TJSAMP_444, TJSAMP_420, TJSAMP_GRAY}) {
        SCOPED_TRACE(sub);
        const std::string jpeg = makeJpeg(rgb, w, h, sub);
        Player p(tightUpdate(3, 5, w, h, "\x90" + compact(jpeg.size()) + jpeg), f);
        EXPECT_EQ(p.pc.handleAll(), 1);
        EXPECT_LE(jpegError(p, f, rgb, 3, 5, w, h, sub == TJSAMP_GRAY), step + 12);
    }
}

// ------------------------------------------------------------ rejections

struct Reject {
    const char* name;
    int w, h;
    std::string payload;  // after the rectangle header
    const char* log;
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

std::vector<Reject> rejects() {
    const rfbPixelFormat f = kRgb888;
    Deflater d;
    std::vector<Reject> r;
    const std::string px = tpixel(f, 1, 2, 3);
    for (int c : {0xB0, 0xC0, 0xD0, 0xF0})
        r.push_back({"coding", 4, 4, bytes({c}), "Tight encoding: bad subencoding value received.\n"});
    r.push_back({"filter", 4, 4, bytes({0x40, 3}), "Tight encoding: unknown filter code received.\n"});
    r.push_back({"oneColourPalette", 4, 4, bytes({0x40, 1, 0}) + px, "Tight encoding: error receiving palette.\n"});
    // index 3 of a 3-colour palette, raw (2 x 2) and inflated (8 x 8)
    r.push_back({"indexRaw", 2, 2, bytes({0x60, 1, 2}) + px + px + px + bytes({0, 1, 2, 3}),
                 "Tight encoding: palette index 3 out of range (3 colours).\n"});
    {
        std::string idx(64, '\x01');
        idx[63] = '\x07';
        r.push_back({"indexInflated", 8, 8, basic(0x60, bytes({1, 3}) + px + px + px + px, idx, d),
                     "Tight encoding: palette index 7 out of range (4 colours).\n"});
    }
    r.push_back({"gradientTooWide", 2049, 1, bytes({0x40, 2}),
                 "Tight encoding: gradient filter on a rectangle 2049 pixels wide (at most 2048).\n"});
    r.push_back({"zeroLength", 4, 4, bytes({0x00, 0}), "Incorrect data received from the server.\n"});
    r.push_back({"jpegZeroLength", 4, 4, bytes({0x90, 0}), "Incorrect data received from the server.\n"});
    // 4 x 4 pixels of 3 bytes need at most 48 + 6 + 1024 bytes of stream
    r.push_back({"lengthTooLong", 4, 4, bytes({0x00}) + compact(48 + 6 + 1025),
                 "Tight encoding: 1079 compressed bytes for a 4x4 rectangle is too much.\n"});
    r.push_back({"jpegTooLong", 4, 4, bytes({0x90}) + compact(16 * 16 * 6 + 65537),
                 "Tight encoding: 67073 bytes of JPEG for a 4x4 rectangle is too much.\n"});
    r.push_back({"plainLengthWrong", 4, 4, bytes({0xA0}) + compact(47) + std::string(47, 'x'),
                 "Tight encoding: 47 bytes of data for a 4x4 rectangle of 48.\n"});
    {
        Deflater e;
        std::string more = e.piece(0, std::string(48 * 2, 'a'));
        r.push_back({"tooMuchData", 4, 4, bytes({0x00}) + compact(more.size()) + more,
                     "Tight encoding: more data than the 4x4 rectangle holds.\n"});
        Deflater g;
        std::string less = g.piece(0, std::string(45, 'a'));
        r.push_back({"tooLittleData", 4, 4, bytes({0x00}) + compact(less.size()) + less,
                     "Incorrect number of scan lines after decompression.\n"});
    }
    r.push_back({"corruptStream", 4, 4, bytes({0x00}) + compact(8) + std::string("\x78\x9c\xff\xff\xff\xff\xff\xff", 8),
                 "Inflate error: "});
    {
        const auto rgb = smoothRgb(8, 8);
        const std::string jpeg = makeJpeg(rgb, 8, 8, TJSAMP_444);
        r.push_back({"jpegWrongSize", 8, 9, "\x90" + compact(jpeg.size()) + jpeg,
                     "Tight Encoding: Wrong JPEG data received.\n"});
        std::string cut = jpeg.substr(0, jpeg.size() / 2);
        r.push_back({"jpegTruncated", 8, 8, "\x90" + compact(cut.size()) + cut, "Tight encoding: JPEG"});
        std::string garbage = jpeg;
        for (size_t i = 2; i < garbage.size(); i += 3) garbage[i] = static_cast<char>(garbage[i] ^ 0x5A);
        r.push_back({"jpegGarbage", 8, 8, "\x90" + compact(garbage.size()) + garbage, "Tight encoding: JPEG"});
        r.push_back({"jpegNotAJpeg", 8, 8, "\x90" + compact(40) + std::string(40, 'j'), "Tight encoding: JPEG"});
    }
    return r;
}

// Each malformed rectangle fails with its log line and leaves the
// framebuffer outside it alone (rows before a bad one may be drawn).
TEST(ClientTightRejects, MalformedRectanglesFailWithOneLine) {
    for (const Reject& r : rejects()) {
        SCOPED_TRACE(r.name);
        ClientLogCapture log;
        const int fbw = r.w > kFbW ? r.w : kFbW;
        Player p(tightUpdate(1, 2, r.w, r.h, r.payload), kRgb888, fbw + 2, kFbH);
        EXPECT_EQ(p.pc.handleAll(), 0);
        EXPECT_TRUE(log.contains(r.log)) << log.text();
        EXPECT_TRUE(p.untouchedOutside(1, 2, r.w, r.h));
    }
}

// JPEG pixels cannot be mapped into a colour-map format: refused.
TEST(ClientTightRejects, JpegIntoAColourMapIsRefused) {
    ClientLogCapture log;
    rfbPixelFormat f = kBgr233;
    f.trueColour = 0;
    const std::string jpeg = makeJpeg(smoothRgb(8, 8), 8, 8, TJSAMP_444);
    Player p(tightUpdate(0, 0, 8, 8, "\x90" + compact(jpeg.size()) + jpeg), f);
    EXPECT_EQ(p.pc.handleAll(), 0);
    EXPECT_TRUE(log.contains("Tight encoding: JPEG needs a true-colour pixel format.\n")) << log.text();
    EXPECT_TRUE(p.untouched());
}

// Cut anywhere, a valid rectangle fails quietly instead of reading past
// the end.
TEST(ClientTightRejects, TruncatedPayloadsFail) {
    const rfbPixelFormat f = kRgb888;
    Deflater d;
    std::string idx;
    for (int i = 0; i < 64; i++) idx += static_cast<char>(i % 3);
    const std::string px = tpixel(f, 1, 2, 3);
    const auto rgb = smoothRgb(8, 8);
    const std::string jpeg = makeJpeg(rgb, 8, 8, TJSAMP_444);
    for (const std::string& payload : {"\x80" + px, basic(0x60, bytes({1, 2}) + px + px + px, idx, d),
                                       "\x90" + compact(jpeg.size()) + jpeg}) {
        const std::string whole = tightUpdate(0, 0, 8, 8, payload);
        {
            Player p(whole, f);
            ASSERT_EQ(p.pc.handleAll(), 1);
        }
        ClientLogCapture quiet;
        for (size_t n = 8 + 4 + 12; n < whole.size(); n++) {
            Player p(whole.substr(0, n), f);
            EXPECT_EQ(p.pc.handleAll(), 0) << n;
        }
    }
}

// ------------------------------------------------------------ round trips

class ClientTightRoundTrip : public ::testing::TestWithParam<clientutil::NamedFormat> {};
INSTANTIATE_TEST_SUITE_P(Formats, ClientTightRoundTrip, ::testing::ValuesIn(clientutil::clientFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

void paintArea(clientutil::RoundTrip& rt, int x, int y, int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    const int W = rt.screen->width;
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++) {
            // runs of a few colours with noise: every Tight coding turns up
            const uint32_t v = (rng() % 6 == 0) ? rng() : 0x00102030u * uint32_t(1 + (i / 7 + j / 5) % 4);
            memcpy(&rt.fb[(size_t(j) * W + i) * 4], &v, 4);
        }
    rfbMarkRectAsModified(rt.screen, x, y, x + w, y + h);
}

void paintCorpus(clientutil::RoundTrip& rt, const char* name) {
    const testcorpus::Frame fr = testcorpus::load(name, rt.screen->screenFormat);
    ASSERT_TRUE(fr.ok()) << name << " missing in " << testcorpus::dir();
    const int W = rt.screen->width;
    for (int j = 0; j < fr.height && j < rt.screen->height; j++)
        memcpy(&rt.fb[size_t(j) * W * 4], &fr.pixels[size_t(j) * fr.width], size_t(std::min(W, fr.width)) * 4);
    rt.changed();
}

// Our server to our client, lossless: small rectangles around the sizes
// that matter (1x1, odd, 16, 48, 64, wider than 2048), then corpus frames
// one after another on one connection, so the streams carry state; the
// compression level changes with the format so level 0 (stored blocks)
// and 9 are covered too.
TEST_P(ClientTightRoundTrip, LosslessEqualsTheServerPicture) {
    const rfbPixelFormat f = GetParam().format;
    testutil::LogCapture quietServer;
    ClientLogCapture quietClient;
    clientutil::RoundTrip rt(2100, 1080);
    const int levels[] = {0, 1, 6, 9};
    const int level = levels[(f.bitsPerPixel + f.redShift + (f.bigEndian ? 1 : 0)) % 4];
    SCOPED_TRACE(level);
    ASSERT_TRUE(rt.connect("tight", &f, level, 5, [](rfbClient* c) { c->allowJpeg = 0; }));
    ASSERT_TRUE(rt.pumpUntilEqual());
    struct Area {
        int x, y, w, h;
    };
    const Area areas[] = {{0, 0, 1, 1},     {3, 9, 5, 3},      {20, 20, 16, 16}, {40, 40, 47, 49},
                          {100, 100, 48, 48}, {200, 200, 64, 64}, {300, 300, 65, 63}, {0, 400, 2100, 3},
                          {2099, 1079, 1, 1}};
    uint32_t seed = 1;
    for (const Area& a : areas) {
        paintArea(rt, a.x, a.y, a.w, a.h, seed++);
        ASSERT_TRUE(rt.pumpUntilEqual()) << a.w << "x" << a.h;
    }
    const bool wide = f.bitsPerPixel == 32 && !f.bigEndian && f.redShift == 16;
    for (const char* name : {"terminal", "terminal-scrolled", "web", "desktop", "terminal-color", "photo"}) {
        if (!wide && strcmp(name, "web") != 0 && strcmp(name, "desktop") != 0) continue;
        paintCorpus(rt, name);
        ASSERT_TRUE(rt.pumpUntilEqual()) << name;
    }
}

// With JPEG on: the photo and the desktop decode close to the server's
// picture (fills and palettes exactly, JPEG areas within a tolerance), in
// 32-, 16- and 8-bit formats.
TEST(ClientTightRoundTripJpeg, PhotoAndDesktopWithinTolerance) {
    testutil::LogCapture quietServer;
    ClientLogCapture quietClient;
    for (const auto& nf : clientutil::clientFormats()) {
        const std::string name = nf.name;
        if (name != "rgb888le" && name != "rgb888be" && name != "rgb565le" && name != "bgr233") continue;
        SCOPED_TRACE(name);
        const rfbPixelFormat f = nf.format;
        clientutil::RoundTrip rt(1920, 1080);
        ASSERT_TRUE(rt.connect("tight", &f, 1, 5));
        const int n = bytesOf(f);
        const unsigned max[3] = {f.redMax, f.greenMax, f.blueMax}, shift[3] = {f.redShift, f.greenShift, f.blueShift};
        // mean and worst channel error in 8-bit units
        auto errors = [&](double* mean, int* worst) {
            const auto want = rt.expectedPixels();
            const auto got = rt.clientPixels();
            double sum = 0;
            *worst = 0;
            for (size_t p = 0; p < want.size() / size_t(n); p++) {
                uint32_t a = 0, b = 0;
                for (int k = 0; k < n; k++) {
                    const int sh = 8 * (f.bigEndian ? n - 1 - k : k);
                    a |= uint32_t(want[p * n + k]) << sh;
                    b |= uint32_t(got[p * n + k]) << sh;
                }
                for (int c = 0; c < 3; c++) {
                    const int d = std::abs(int(((a >> shift[c]) & max[c]) * 255 / max[c]) -
                                           int(((b >> shift[c]) & max[c]) * 255 / max[c]));
                    sum += d;
                    *worst = d > *worst ? d : *worst;
                }
            }
            *mean = sum / double(want.size() / size_t(n) * 3);
        };
        for (const char* frame : {"photo", "desktop"}) {
            SCOPED_TRACE(frame);
            paintCorpus(rt, frame);
            double mean = 0;
            int worst = 0;
            const bool done = rt.pumpUntil([&] {
                errors(&mean, &worst);
                // 8-bit channels of 2 or 3 bits turn small JPEG errors into whole steps
                return mean < (n == 1 ? 8.0 : 4.0);
            });
            EXPECT_TRUE(done) << "mean " << mean << " worst " << worst;
        }
    }
}


// ------------------------------------------------------------ long rows

// Rows long enough for the framebuffer's streaming stores, at random
// offsets (every alignment of the row's start and end), in every coding
// that writes rows, against the plain model of each pixel.
TEST_P(ClientTightFormats, LongRowsMatchTheModelAtEveryOffset) {
    const rfbPixelFormat f = GetParam().f;
    const int fbW = 720, fbH = 40;
    const int widths[] = {1, 7, 63, 64, 65, 127, 128, 129, 255, 256, 257, 263, 300, 511, 512, 513, 577, 700, 720};
    std::mt19937 rng(11);
    Deflater d;
    Expected want(f, fbW, fbH);
    std::string upd;
    int rects = 0;
    for (int round = 0; round < 3; round++)
        for (int w : widths)
            for (int coding = 0; coding < 4; coding++) {
                const int h = 1 + int(rng() % 3);
                const int x = int(rng() % unsigned(fbW - w + 1)), y = int(rng() % unsigned(fbH - h + 1));
                auto channel = [&](unsigned max) { return rng() % 4 == 0 ? max : unsigned(rng()) % (max + 1); };
                std::string head, data;
                uint8_t control;
                if (coding < 2) {  // copy through stream 0, and without zlib
                    control = coding == 0 ? 0x00 : 0xA0;
                    for (int j = 0; j < h; j++)
                        for (int i = 0; i < w; i++) {
                            const unsigned r = channel(f.redMax), g = channel(f.greenMax), b = channel(f.blueMax);
                            data += tpixel(f, r, g, b);
                            want.set(x + i, y + j, pack(f, r, g, b));
                        }
                } else {  // two colours (stream 1), or 3..256 (stream 2)
                    const int colours = coding == 2 ? 2 : 3 + int(rng() % 254);
                    control = coding == 2 ? 0x50 : 0x60;
                    head = std::string(1, '\x01') + static_cast<char>(colours - 1);
                    std::vector<uint32_t> palette;
                    for (int k = 0; k < colours; k++) {
                        const unsigned r = channel(f.redMax), g = channel(f.greenMax), b = channel(f.blueMax);
                        head += tpixel(f, r, g, b);
                        palette.push_back(pack(f, r, g, b));
                    }
                    for (int j = 0; j < h; j++) {
                        std::string row(colours == 2 ? size_t(w + 7) / 8 : size_t(w), '\0');
                        for (int i = 0; i < w; i++) {
                            const unsigned k = unsigned(rng()) % unsigned(colours);
                            if (colours == 2) row[size_t(i) / 8] = static_cast<char>(row[size_t(i) / 8] | (k << (7 - i % 8)));
                            else row[size_t(i)] = static_cast<char>(k);
                            want.set(x + i, y + j, palette[k]);
                        }
                        data += row;
                    }
                }
                upd += rectHeader(x, y, w, h, rfbEncodingTight);
                if (control == 0xA0) {
                    upd += '\xA0';
                    if (data.size() >= 12) upd += compact(data.size());
                    upd += data;
                } else {
                    upd += basic(control, head, data, d);
                }
                rects++;
            }
    Player p(stamp(updateHeader(rects) + upd), f, fbW, fbH);
    EXPECT_EQ(p.pc.handleAll(), 1);
    EXPECT_TRUE(p.fb() == want.bytes);
}

// JPEG rectangles of every width at random offsets decode to exactly what
// the library gives as RGB, each channel then scaled to the format's
// maximum as (v * max + 127) / 255.
TEST_P(ClientTightFormats, JpegEqualsTheLibraryDecodeAtEveryOffset) {
    const rfbPixelFormat f = GetParam().f;
    const int fbW = 720, fbH = 40;
    const int widths[] = {1, 5, 16, 63, 64, 65, 129, 256, 257, 300, 513, 700, 720};
    const int subsamplings[] = {TJSAMP_444, TJSAMP_420, TJSAMP_422, TJSAMP_GRAY};
    std::mt19937 rng(13);
    Expected want(f, fbW, fbH);
    std::string upd;
    int rects = 0;
    tjhandle tj = tjInitDecompress();
    for (int round = 0; round < 2; round++)
        for (int w : widths) {
            const int h = 1 + int(rng() % 24);
            const int x = int(rng() % unsigned(fbW - w + 1)), y = int(rng() % unsigned(fbH - h + 1));
            std::vector<uint8_t> rgb(size_t(w) * h * 3);
            for (size_t i = 0; i < rgb.size(); i++) rgb[i] = uint8_t((i * 7 / 3) % 256 + rng() % 16);
            const std::string jpeg = makeJpeg(rgb, w, h, subsamplings[rng() % 4], 30 + int(rng() % 70));
            std::vector<uint8_t> ref(size_t(w) * h * 3);
            ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), ref.data(),
                                    w, w * 3, h, TJPF_RGB, 0),
                      0);
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++) {
                    const uint8_t* c = &ref[(size_t(j) * w + i) * 3];
                    auto scale = [](unsigned v, unsigned max) { return (v * max + 127) / 255; };
                    want.set(x + i, y + j,
                             pack(f, scale(c[0], f.redMax), scale(c[1], f.greenMax), scale(c[2], f.blueMax)));
                }
            upd += rectHeader(x, y, w, h, rfbEncodingTight) + "\x90" + compact(jpeg.size()) + jpeg;
            rects++;
        }
    tjDestroy(tj);
    Player p(stamp(updateHeader(rects) + upd), f, fbW, fbH);
    EXPECT_EQ(p.pc.handleAll(), 1);
    EXPECT_TRUE(p.fb() == want.bytes);
}

// The JPEG without its segments of one marker (tables) before the scan.
std::string withoutSegments(const std::string& jpeg, uint8_t marker) {
    std::string out = jpeg.substr(0, 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        const uint8_t m = uint8_t(jpeg[at + 1]);
        if (m == 0xDA) break;
        const size_t len = (size_t(uint8_t(jpeg[at + 2])) << 8) | uint8_t(jpeg[at + 3]);
        if (m != marker) out += jpeg.substr(at, 2 + len);
        at += 2 + len;
    }
    return out + jpeg.substr(at);
}

struct JpegRun {
    std::vector<bool> ok;
    std::string log;
    std::vector<uint8_t> fb;
};

// Plays one Tight JPEG update per payload, each of its own 16 x 16
// rectangle side by side, on one record.
JpegRun playJpegs(const rfbPixelFormat& f, const std::vector<std::string>& jpegs, int firstSlot) {
    std::string all;
    for (size_t i = 0; i < jpegs.size(); i++)
        all += stamp(updateHeader(1) + rectHeader(16 * (firstSlot + int(i)), 8, 16, 16, rfbEncodingTight) + "\x90" +
                     compact(jpegs[i].size()) + jpegs[i]);
    JpegRun run;
    ClientLogCapture log;
    Player p(all, f);
    for (size_t i = 0; i < jpegs.size(); i++) run.ok.push_back(HandleRFBServerMessage(p.pc.client) != 0);
    run.log = log.text();
    run.fb = p.fb();
    return run;
}

// JPEG rectangles one after another on a connection decode exactly as each
// would on a new one, whatever came before: a failed image, one whose
// tables are missing (to be taken from no earlier image), a grey one.
TEST_P(ClientTightFormats, JpegAfterOthersDecodesAsAlone) {
    const rfbPixelFormat f = GetParam().f;
    std::mt19937 rng(5);
    std::vector<uint8_t> noisy(16 * 16 * 3);
    for (uint8_t& v : noisy) v = uint8_t(rng());
    const std::string first = makeJpeg(smoothRgb(16, 16), 16, 16, TJSAMP_420, 20);
    const std::string good = makeJpeg(noisy, 16, 16, TJSAMP_444, 95);
    std::string garbage = good;
    for (size_t i = 200; i < garbage.size(); i += 5) garbage[i] = static_cast<char>(garbage[i] ^ 0x5A);
    // well-formed headers that the library refuses
    std::string twelveBits = good;
    twelveBits[twelveBits.find("\xFF\xC0") + 4] = 12;
    const struct {
        const char* name;
        std::string jpeg;
    } cases[] = {
        {"good", good},
        {"grey", makeJpeg(noisy, 16, 16, TJSAMP_GRAY, 50)},
        {"garbage", garbage},
        {"twelveBits", twelveBits},
        {"truncated", good.substr(0, good.size() / 2)},
        {"wrongSize", makeJpeg(smoothRgb(8, 16), 8, 16, TJSAMP_444)},
        {"noQuantTables", withoutSegments(good, 0xDB)},
        {"noHuffmanTables", withoutSegments(good, 0xC4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JpegRun before = playJpegs(f, {first}, 0), alone = playJpegs(f, {c.jpeg}, 1),
                      after = playJpegs(f, {good}, 2);
        const JpegRun row = playJpegs(f, {first, c.jpeg, good}, 0);
        EXPECT_EQ(row.ok, (std::vector<bool>{before.ok[0], alone.ok[0], after.ok[0]}));
        EXPECT_TRUE(before.ok[0] && after.ok[0]);
        EXPECT_EQ(row.log, before.log + alone.log + after.log);
        // every rectangle's pixels as alone; nothing else written
        std::vector<uint8_t> want(row.fb.size(), kSentinel);
        for (size_t i = 0; i < want.size(); i++)
            for (const JpegRun* r : {&before, &alone, &after})
                if (r->fb[i] != kSentinel) want[i] = r->fb[i];
        EXPECT_TRUE(row.fb == want);
    }
}

}  // namespace
