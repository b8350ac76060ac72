// The client's ZRLE and ZYWRLE decoder: hand-built tiles for every coding
// and every rejection, and round trips from our server's encoder for every
// viewer format, exact for ZRLE and within the wavelet's loss for ZYWRLE.
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfbclient.h>

#include "common/zywrle.h"
#include "support/corpus.h"
#include "support/formats.h"
#include "support/client_util.h"
#include "support/viewer.h"

using namespace testviewer;
using testutil::LogCapture;
using testutil::TestScreen;

namespace {

using testformats::makeFormat;

// Pairs a client pixel format with the name that serves both as the lookup key in viewerFormat and
// as the suffix of the parameterised test names, so names must be unique and made of letters,
// digits and underscores.
struct ViewerFormat {
    const char* name;
    rfbPixelFormat f;
};
// The table mixes layouts whose unused byte sits at different ends of a 32-bit pixel. For rgb888le
// colour fills bits 0 to 23, so the spare byte comes last in memory; high24le fills bits 8 to 31,
// so the spare byte comes first. The wide30 formats spread colour over all four bytes and leave no
// byte to drop.
const ViewerFormat kFormats[] = {
    {"rgb888le", makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0)},
    {"rgb888be", makeFormat(32, 24, true, 255, 255, 255, 16, 8, 0)},
    {"bgr888le", makeFormat(32, 24, false, 255, 255, 255, 0, 8, 16)},
    {"high24le", makeFormat(32, 24, false, 255, 255, 255, 8, 16, 24)},
    {"high24be", makeFormat(32, 24, true, 255, 255, 255, 24, 16, 8)},
    {"wide30le", makeFormat(32, 30, false, 1023, 1023, 1023, 20, 10, 0)},
    {"wide30be", makeFormat(32, 30, true, 1023, 1023, 1023, 20, 10, 0)},
    {"rgb565le", makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0)},
    {"rgb565be", makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0)},
    {"rgb555le", makeFormat(16, 15, false, 31, 31, 31, 10, 5, 0)},
    {"rgb555be", makeFormat(16, 15, true, 31, 31, 31, 10, 5, 0)},
    {"bgr233", makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6)},
};
// Looks a format up by exact name. An unknown name aborts the whole test program, so a misspelt
// entry in a case table can't quietly test another format.
const ViewerFormat& viewerFormat(const std::string& name) {
    for (const auto& v : kFormats)
        if (name == v.name) return v;
    abort();
}

// ------------------------------------------------------------------ client

// Plays the messages back to a fresh record (w x h, framebuffer filled
// with 0xA5) and reports how many were handled and what was drawn.
struct Played {
    // Stays 0 when the client has no framebuffer or when the first message fails, which is how the
    // rejection tests recognise a refused rectangle.
    int handled = 0;
    std::vector<uint8_t> fb;
    std::string log;
    // Valid for 32-bit formats alone, since the offset is scaled by 4 and not by bpp. The value is
    // read in the host's byte order; memcpy avoids an unaligned or aliasing read.
    uint32_t px32(int x, int y) const {
        uint32_t v;
        memcpy(&v, &fb[(size_t(y) * width + x) * 4], 4);
        return v;
    }
    // Copies a sub-rectangle row by row in raw framebuffer bytes, so it works for 1, 2 and 4 bytes
    // a pixel and involves no byte order. The area must lie within the picture, as nothing is
    // clipped.
    std::vector<uint8_t> region(int x, int y, int w, int h) const {
        std::vector<uint8_t> out;
        for (int row = y; row < y + h; row++) {
            const auto* p = &fb[(size_t(row) * width + x) * bpp];
            out.insert(out.end(), p, p + size_t(w) * bpp);
        }
        return out;
    }
    // The accessors need both to turn coordinates into offsets; play sets them before it fills fb.
    int width = 0, bpp = 0;
};

// Each call builds its own client, so the messages of one call share one inflate stream and
// separate calls share nothing. A test that wants several rectangles on one stream must pass them
// together, in the order their pieces were deflated.
Played play(const rfbPixelFormat& f, int w, int h, const std::vector<std::string>& messages, int quality = 5,
            bool withFramebuffer = true) {
    std::string bytes;
    for (const auto& m : messages) bytes += clientutil::stamp(m);
    // Declared before the client, so it is already capturing while the client is built and is
    // destroyed after it.
    clientutil::ClientLogCapture log;
    clientutil::PlaybackClient pc(bytes, w, h, &f);
    Played out;
    out.width = w;
    out.bpp = f.bitsPerPixel / 8;
    const size_t size = size_t(w) * h * out.bpp;
    // Without a framebuffer there is nothing to fill or compare; the result then has handled at 0
    // and an empty fb.
    if (pc.client->frameBuffer == nullptr) return out;
    memset(pc.client->frameBuffer, 0xA5, size);
    // Keeps hold of the buffer while the client's own pointer may be null, so the pixels can still
    // be inspected afterwards.
    uint8_t* fb = pc.client->frameBuffer;
    if (!withFramebuffer) pc.client->frameBuffer = nullptr;
    pc.client->imageQuality = quality;
    out.handled = pc.handleAll();
    // Copied through the saved pointer, because the client's pointer is null in the run without a
    // framebuffer. That run can then show that the pixels still hold the 0xA5 fill.
    out.fb.assign(fb, fb + size);
    // The client gets its buffer back before pc is destroyed at the end of this function.
    pc.client->frameBuffer = fb;
    out.log = log.text();
    return out;
}

// The server's side of hand-built rectangles: one deflate stream for the
// connection, each rectangle ending at a sync-flush point.
class Deflater {
public:
    // The value-initialised z_stream has null allocator fields, which makes zlib use its default
    // allocators; deflateInit reads them, so they have to be set before this call.
    Deflater() { deflateInit(&zs_, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&zs_); }
    // Z_SYNC_FLUSH pushes out everything given so far and ends on a byte boundary, so the piece
    // can be inflated completely without the next one. The 32K window is kept, so a later piece
    // may refer back to an earlier one: pieces must reach the client in the order they were made,
    // with none left out.
    std::string piece(const std::string& raw) {
        // Room for data that doesn't compress: the input, one percent and 64 bytes for block
        // headers and the flush marker. For 300 bytes that is 367. A single deflate call must
        // suffice, since there is no loop to fetch more output.
        std::string out(raw.size() + raw.size() / 100 + 64, '\0');
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        zs_.avail_in = static_cast<uInt>(raw.size());
        zs_.next_out = reinterpret_cast<Bytef*>(out.data());
        zs_.avail_out = static_cast<uInt>(out.size());
        deflate(&zs_, Z_SYNC_FLUSH);
        // avail_out is what deflate left unused, so the difference is the length it really wrote.
        out.resize(out.size() - zs_.avail_out);
        return out;
    }

private:
    z_stream zs_{};
};

// Builds an update holding one rectangle: type, padding, a count of 1, the position and size, the
// encoding, then the 32-bit length that ZRLE and ZYWRLE both put before their deflated data. The
// length is taken from the data, so a test that needs a false length has to build its message
// itself.
std::string rectMessage(int x, int y, int w, int h, int32_t enc, const std::string& compressed) {
    return u8(rfbFramebufferUpdate) + u8(0) + u16(1) + u16(x) + u16(y) + u16(w) + u16(h) +
           u32(static_cast<uint32_t>(enc)) + u32(static_cast<uint32_t>(compressed.size())) + compressed;
}

// CPIXELs of rgb888le (3 bytes: blue, green, red) and their pixels.
std::string cp(uint32_t rgb) { return std::string{char(rgb & 255), char(rgb >> 8 & 255), char(rgb >> 16 & 255)}; }
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// ------------------------------------------------------------------ tile codings

// A tile and the picture it must give, rgb888le client, 40x40 framebuffer.
struct TileCase {
    const char* name;
    int w, h;
    std::string data;                     // inflated rectangle payload
    // A plain function pointer, so the lambdas in the table can't capture anything and must
    // compute the pixel from x and y alone.
    uint32_t (*expect)(int x, int y);     // pixel at (x, y) of the rectangle
};

// kA, kB and kE differ in all three bytes, so a CPIXEL with its bytes in the wrong order gives a
// visibly different pixel.
constexpr uint32_t kA = 0x102030, kB = 0xA0B0C0, kC = 0x00FF00, kD = 0xFF00FF, kE = 0x123456;

// Packed rows start on a fresh byte with the leftmost pixel in the high bits: 0xAA 0x80 is
// 1010101010 and padding, so even columns of row 0 take the second colour. With 2-bit indices 0x18
// 0x40 reads 0 1 2 0, then 1. Runs are stored less one: 255 and 44 give 1+255+44 = 300 pixels, and
// 19 gives the other 20 of 32x10. In palrle_6x4 the runs are 1, 1, 1, 3 and 18, which make 24.
std::vector<TileCase> tileCases() {
    std::vector<TileCase> c;
    {
        std::string raw = u8(0);
        // The largest value is 14 * 0x010203, whose low byte is 42, so no channel carries into the
        // next and each pixel has its own colour.
        for (int i = 0; i < 15; i++) raw += cp(uint32_t(i) * 0x010203);
        c.push_back({"raw_5x3", 5, 3, raw, [](int x, int y) { return uint32_t(y * 5 + x) * 0x010203; }});
    }
    c.push_back({"solid_7x9", 7, 9, u8(1) + cp(kE), [](int, int) { return kE; }});
    // 2 colours, 1 bit: 10 columns need two bytes per row, the last padded
    c.push_back({"packed1_10x2", 10, 2, u8(2) + cp(kA) + cp(kB) + u8(0xAA) + u8(0x80) + u8(0x55) + u8(0x40),
                 [](int x, int y) { return ((x + y) % 2 == 0) ? kB : kA; }});
    // 3 colours, 2 bits: 0 1 2 0 1 per row
    c.push_back({"packed2_5x1", 5, 1, u8(3) + cp(kA) + cp(kB) + cp(kC) + u8(0x18) + u8(0x40),
                 [](int x, int) { return x % 3 == 0 ? kA : x % 3 == 1 ? kB : kC; }});
    // 5 colours, 4 bits, 3 columns: nibbles 4 3 / 2 _
    c.push_back({"packed4_3x1", 3, 1, u8(5) + cp(kA) + cp(kB) + cp(kC) + cp(kD) + cp(kE) + u8(0x43) + u8(0x20),
                 [](int x, int) { return x == 0 ? kE : x == 1 ? kD : kC; }});
    // plain RLE: 300 pixels from a CPIXEL and 255, 44; then 20 more
    c.push_back({"plainrle_300", 32, 10, u8(128) + cp(kA) + u8(255) + u8(44) + cp(kB) + u8(19),
                 [](int x, int y) { return y * 32 + x < 300 ? kA : kB; }});
    // palette RLE: 1, 2 (two index bytes), 3 (index|128, 2), rest of the
    // tile as one long run crossing rows
    c.push_back({"palrle_6x4", 6, 4,
                 u8(130) + cp(kC) + cp(kD) + u8(0) + u8(1) + u8(1) + u8(128) + u8(2) + u8(129) + u8(17),
                 [](int x, int y) {
                     // Runs ignore row ends, so the expected colour follows from the pixel's
                     // running number: 0 is kC, 1 and 2 are kD, 3 to 5 are kC, and 6 to 23 are kD.
                     const int i = y * 6 + x;
                     return i == 0 || (i >= 3 && i < 6) ? kC : kD;
                 }});
    // four tiles of a 65x65 rectangle: the narrow ones are 1 wide or high
    c.push_back({"tiles_65x65", 65, 65, u8(1) + cp(kA) + u8(1) + cp(kB) + u8(1) + cp(kC) + u8(1) + cp(kD),
                 [](int x, int y) { return y < 64 ? (x < 64 ? kA : kB) : (x < 64 ? kC : kD); }});
    return c;
}

class ClientZRLETiles : public ::testing::TestWithParam<TileCase> {};

// Compares the whole framebuffer, not just the rectangle, so that a store running past a row or
// past the last tile is caught as well as a wrong pixel.
TEST_P(ClientZRLETiles, DrawsThePicture) {
    const TileCase& t = GetParam();
    Deflater z;
    // An origin away from 0,0 with different x and y shows up swapped or forgotten offsets. The
    // largest case, 65x65, ends at 72,70 and still fits the 80x80 framebuffer.
    const int x0 = 7, y0 = 5;
    const Played p = play(viewerFormat("rgb888le").f, 80, 80, {rectMessage(x0, y0, t.w, t.h, rfbEncodingZRLE, z.piece(t.data))});
    ASSERT_EQ(p.handled, 1) << p.log;
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 80; x++) {
            const bool inside = x >= x0 && x < x0 + t.w && y >= y0 && y < y0 + t.h;
            // byte 3 of a 3-byte CPIXEL pixel is 0; outside stays as it was
            const uint32_t want = inside ? t.expect(x - x0, y - y0) : 0xA5A5A5A5u;
            ASSERT_EQ(p.px32(x, y), want) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Codings, ClientZRLETiles, ::testing::ValuesIn(tileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// CPIXEL sizes and placement per pixel format: a solid tile whose CPIXEL
// bytes are 1, 2, 3, 4 (as many as the format takes).
struct CpixelCase {
    const char* format;
    int bytes;
    // For high24le the colour sits in bits 8 to 31, so CPIXEL bytes 1, 2, 3 land behind a zero
    // byte as 0, 1, 2, 3. For high24be the same bits are the first three bytes in memory, giving
    // 1, 2, 3, 0.
    std::vector<uint8_t> pixel;  // the pixel's bytes in the framebuffer
};
class ClientZRLECpixels : public ::testing::TestWithParam<CpixelCase> {};

// Sends a solid tile whose CPIXEL bytes count up from 1, so the expected bytes show both where
// each one lands and which byte of the pixel is filled with 0.
TEST_P(ClientZRLECpixels, SolidTileLandsInTheRightBytes) {
    const CpixelCase& c = GetParam();
    Deflater z;
    std::string data = u8(1);
    for (int i = 0; i < c.bytes; i++) data += u8(i + 1);
    const Played p = play(viewerFormat(c.format).f, 4, 4, {rectMessage(0, 0, 4, 4, rfbEncodingZRLE, z.piece(data))});
    ASSERT_EQ(p.handled, 1) << p.log;
    // The bottom right pixel is the last one a solid fill reaches, so a fill that stops early
    // leaves 0xA5 here.
    EXPECT_EQ(p.region(3, 3, 1, 1), c.pixel);
}

INSTANTIATE_TEST_SUITE_P(Formats, ClientZRLECpixels,
                         ::testing::Values(CpixelCase{"bgr233", 1, {1}}, CpixelCase{"rgb565be", 2, {1, 2}},
                                           CpixelCase{"rgb888le", 3, {1, 2, 3, 0}},
                                           CpixelCase{"bgr888le", 3, {1, 2, 3, 0}},
                                           CpixelCase{"rgb888be", 3, {0, 1, 2, 3}},
                                           CpixelCase{"high24le", 3, {0, 1, 2, 3}},
                                           CpixelCase{"high24be", 3, {1, 2, 3, 0}},
                                           CpixelCase{"wide30le", 4, {1, 2, 3, 4}}),
                         [](const auto& info) { return std::string(info.param.format); });

// ------------------------------------------------------------------ rejections

struct BadCase {
    const char* name;
    int w, h;
    std::string data;
    // Looked for anywhere in the captured log, so the text needs to be just the telling part of
    // the line, with the error code in it.
    const char* log;
};

// Each payload breaks one rule. raw_short has 45 of the 48 bytes for 16 pixels; packed_short has
// one of two row bytes; 0x1B is indices 0 1 2 3 with three colours. run_palette_short holds all 12
// colours of subencoding 140 but no byte for a first run. A length byte of 16 means 17 pixels, one
// more than a 4x4 tile has.
std::vector<BadCase> badCases() {
    // The codes also tell apart where a run length breaks off: a palette run with no length byte
    // at all gives -11, while a length that ends after a 255 gives -8. An index beyond the palette
    // gives -13 even if the run itself would fit, as with 130 and 15, which is colour 2 for 16
    // pixels.
    return {
        {"no_tile_data", 4, 4, "", "ZRLE decoding failed (-2)"},
        {"second_tile_missing", 65, 1, u8(1) + cp(kA), "ZRLE decoding failed (-2)"},
        {"raw_short", 4, 4, u8(0) + repeat(cp(kA), 15), "ZRLE decoding failed (-3)"},
        {"solid_short", 4, 4, u8(1) + "xy", "ZRLE decoding failed (-4)"},
        {"packed_short", 8, 2, u8(2) + cp(kA) + cp(kB) + u8(0), "ZRLE decoding failed (-5)"},
        {"packed_index_beyond_palette", 4, 1, u8(3) + cp(kA) + cp(kB) + cp(kC) + u8(0x1B),
         "ZRLE decoding failed (-6)"},
        {"plain_pixel_short", 4, 4, u8(128) + cp(kA) + u8(3) + cp(kB), "ZRLE decoding failed (-7)"},
        {"run_length_short", 600, 1, u8(128) + cp(kA) + u8(255), "ZRLE decoding failed (-8)"},
        {"subencoding_129", 4, 4, u8(129) + repeat(u8(0), 20), "ZRLE decoding failed (-8)"},
        {"run_palette_short", 4, 4, u8(140) + repeat(cp(kA), 12), "ZRLE decoding failed (-9)"},
        {"run_index_missing", 4, 4, u8(130) + cp(kA) + cp(kB) + u8(0), "ZRLE decoding failed (-10)"},
        {"run_length_missing", 4, 4, u8(130) + cp(kA) + cp(kB) + u8(129), "ZRLE decoding failed (-11)"},
        {"plain_run_beyond_tile", 4, 4, u8(128) + cp(kA) + u8(16), "ZRLE decoding failed (-12)"},
        {"palette_run_beyond_tile", 4, 4, u8(130) + cp(kA) + cp(kB) + u8(129) + u8(16),
         "ZRLE decoding failed (-12)"},
        {"run_index_beyond_palette", 4, 4, u8(130) + cp(kA) + cp(kB) + u8(2) + repeat(u8(0), 15),
         "ZRLE decoding failed (-13)"},
        {"long_run_index_beyond_palette", 4, 4, u8(130) + cp(kA) + cp(kB) + u8(130) + u8(15),
         "ZRLE decoding failed (-13)"},
        {"subencoding_17", 4, 4, u8(17) + repeat(cp(kA), 17) + repeat(u8(0), 16), "ZRLE decoding failed (-14)"},
        {"bytes_after_last_tile", 4, 4, u8(1) + cp(kA) + u8(1), "ZRLE decoding failed (-15)"},
    };
}

class ClientZRLERejects : public ::testing::TestWithParam<BadCase> {};

// Checks three things for a bad payload: the message isn't counted as handled, the log names the
// reason, and pixels outside the rectangle keep their fill. Pixels inside are left unchecked,
// because tiles before the bad one may already be drawn.
TEST_P(ClientZRLERejects, WithOneLineAndNothingOutsideTouched) {
    const BadCase& b = GetParam();
    Deflater z;
    // The framebuffer is 700 wide because run_length_short declares a 600-pixel rectangle, which
    // must itself be within bounds for the tile data to be what is refused.
    const Played p = play(viewerFormat("rgb888le").f, 700, 8, {rectMessage(2, 1, b.w, b.h, rfbEncodingZRLE, z.piece(b.data))});
    EXPECT_EQ(p.handled, 0);
    EXPECT_NE(p.log.find(b.log), std::string::npos) << p.log;
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 700; x++) {
            if (!(x >= 2 && x < 2 + b.w && y >= 1 && y < 1 + b.h)) {
                ASSERT_EQ(p.px32(x, y), 0xA5A5A5A5u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, ClientZRLERejects, ::testing::ValuesIn(badCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ random tiles against a model

// The codings decoded the plain way, a pixel at a time, into a framebuffer
// of bpp-byte pixels: a CPIXEL's cbytes bytes land at offset `at` of the
// pixel, the rest 0.  The result is 0 or the decoder's error code; tiles
// before a bad one are drawn, the bad one is not.
struct Model {
    // cbytes + at must not exceed bpp, since pixel writes cbytes bytes from offset at into a
    // bpp-byte pixel. fbw is the row length in pixels, and fb must be sized by whoever builds the
    // model.
    int bpp, cbytes, at, fbw;
    std::vector<uint8_t> fb;

    // Reads cbytes bytes without a bounds check; the callers compare the bytes left with what they
    // need before they call it.
    std::vector<uint8_t> pixel(const std::string& d, size_t p) const {
        std::vector<uint8_t> px(size_t(bpp), 0);
        for (int i = 0; i < cbytes; i++) px[size_t(at + i)] = uint8_t(d[p + size_t(i)]);
        return px;
    }
    // Adds up length bytes until one is below 255: 255, 44 gives 300 and 255, 0 gives 256. It also
    // stops once n passes 4096, the pixels of a full tile, so long strings of 255 can't overflow
    // n; the caller then finds the run too long and returns -12.
    static int runLength(const std::string& d, size_t& p, int& n) {
        n = 1;
        for (;;) {
            if (p == d.size()) return -8;
            const int b = uint8_t(d[p++]);
            n += b;
            if (b != 255 || n > 64 * 64) return 0;
        }
    }
    // Decodes one tile into out, row by row, and moves p past the bytes used. The order of the
    // checks is part of the result, because the returned code is compared with the one the client
    // logs: data with two faults must be reported for the same one. After a failure out may be
    // half filled and p is of no use.
    int tile(const std::string& d, size_t& p, int w, int h, std::vector<std::vector<uint8_t>>& out) const {
        const size_t n = size_t(w) * h;
        out.assign(n, {});
        if (p == d.size()) return -2;
        const int t = uint8_t(d[p++]);
        // Counted after the subencoding byte has been taken, so it covers just the tile's body.
        const size_t left = d.size() - p, cb = size_t(cbytes);
        if (t == 0) {
            if (left < n * cb) return -3;
            for (auto& px : out) px = pixel(d, p), p += cb;
        } else if (t == 1) {
            if (left < cb) return -4;
            for (auto& px : out) px = pixel(d, p);
            p += cb;
        } else if (t <= 16) {
            const int bits = t > 4 ? 4 : t > 2 ? 2 : 1;
            // Rows are padded to whole bytes: 10 columns at 1 bit take 2 bytes, and 3 columns at 4
            // bits also take 2.
            const size_t row = (size_t(w) * bits + 7) / 8;
            // Palette and rows are checked together before either is read, so a short tile gives
            // -5 even if a bad index comes earlier in it.
            if (left < size_t(t) * cb + row * h) return -5;
            std::vector<std::vector<uint8_t>> pal;
            for (int i = 0; i < t; i++, p += cb) pal.push_back(pixel(d, p));
            for (int y = 0; y < h; y++, p += row)
                for (int x = 0; x < w; x++) {
                    const int bit = x * bits;
                    // The leftmost pixel has the highest bits. For 0x18 with 2-bit indices, x = 2
                    // starts at bit 4, so the shift is 8 - 2 - 4 = 2 and (0x18 >> 2) & 3 gives 2.
                    const int index = (uint8_t(d[p + size_t(bit / 8)]) >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                    // Possible when the palette doesn't fill its index width, as with 3 colours in
                    // 2 bits or 5 in 4 bits. Palettes of 2, 4 or 16 colours can't reach it.
                    if (index >= t) return -6;
                    out[size_t(y) * w + x] = pal[size_t(index)];
                }
        } else if (t == 128) {
            for (size_t i = 0; i < n;) {
                // Asks for the CPIXEL and a first length byte at once, so a pixel with no length
                // at all is -7. A -8 from the call below then means that the bytes ended after a
                // 255.
                if (d.size() - p < cb + 1) return -7;
                const auto c = pixel(d, p);
                p += cb;
                int run;
                if (runLength(d, p, run) < 0) return -8;
                // i is below n here, so the unsigned subtraction can't wrap. A run may cross rows
                // but not the end of its tile.
                if (size_t(run) > n - i) return -12;
                for (int k = 0; k < run; k++) out[i++] = c;
            }
        } else if (t >= 130) {
            const int colours = t - 128;
            // The extra byte is the first run's index. A complete palette with nothing after it is
            // therefore -9, and -10 can arise only from the second run on.
            if (left < 1 + size_t(colours) * cb) return -9;
            std::vector<std::vector<uint8_t>> pal;
            for (int i = 0; i < colours; i++, p += cb) pal.push_back(pixel(d, p));
            for (size_t i = 0; i < n;) {
                if (p == d.size()) return -10;
                const int b = uint8_t(d[p++]);
                // Tested before the length is read, so a bad index wins over a missing or
                // oversized length.
                if ((b & 127) >= colours) return -13;
                int run = 1;
                if (b >= 128) {
                    if (p == d.size()) return -11;
                    if (runLength(d, p, run) < 0) return -8;
                    if (size_t(run) > n - i) return -12;
                }
                for (int k = 0; k < run; k++) out[i++] = pal[size_t(b & 127)];
            }
        } else {
            // What remains is 17 to 127 and 129. 129 would be a run palette of one colour and has
            // a code of its own.
            return t == 129 ? -8 : -14;
        }
        return 0;
    }
    // Walks the tiles from left to right and top to bottom, with narrower or lower ones at the
    // right and bottom edges. A tile is copied into fb only after it has decoded completely, so a
    // failing one leaves its area as it was while the earlier ones stay drawn.
    int rect(const std::string& d, int x, int y, int w, int h) {
        size_t p = 0;
        std::vector<std::vector<uint8_t>> out;
        for (int ty = y; ty < y + h; ty += 64)
            for (int tx = x; tx < x + w; tx += 64) {
                const int tw = std::min(64, x + w - tx), th = std::min(64, y + h - ty);
                if (const int r = tile(d, p, tw, th, out); r < 0) return r;
                for (int j = 0; j < th; j++)
                    for (int i = 0; i < tw; i++)
                        memcpy(&fb[(size_t(ty + j) * fbw + tx + i) * bpp], out[size_t(j) * tw + i].data(), size_t(bpp));
            }
        // Bytes left over make the rectangle fail although its whole picture has been drawn by
        // then.
        return p == d.size() ? 0 : -15;
    }
};

// Random tiles of every coding, weighted to what the fast paths see:
// solid neighbours of one colour, palette runs mixing single pixels with
// runs of every length (255 and beyond included), plain runs.
std::string randomTile(std::mt19937& rng, int w, int h, int cbytes, std::string& lastSolid) {
    // Takes the generator's output modulo n instead of using a standard distribution: the sequence
    // of mt19937 is fixed by the C++ standard, while that of the distributions differs between
    // libraries. n must be positive.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    auto cpixel = [&] {
        std::string c;
        // A good quarter of the bytes are 255, the value that continues a run length, so a decoder
        // that loses its place between pixels and lengths is soon found out.
        for (int i = 0; i < cbytes; i++) c += char(pick(4) == 0 ? 0xFF : pick(256));
        return c;
    };
    const int n = w * h;
    auto runBytes = [&](int run) {  // run - 1 as 255s and a last byte below 255
        std::string s;
        // run must be at least 1. A run of 300 becomes 255, 44, and one of 256 becomes 255, 0: the
        // closing byte below 255 is needed even when it is 0.
        for (run -= 1; run >= 255; run -= 255) s += '\xFF';
        return s + char(run);
    };
    auto runLength = [&](int todo) {
        const int kind = pick(8);
        const int r = kind < 3 ? 1 + pick(3) : kind < 5 ? 1 + pick(40) : kind < 7 ? 200 + pick(400) : todo;
        return std::min(r, todo);
    };
    std::string d;
    switch (pick(6)) {
    case 0:
        // Two times in three an earlier solid colour is used again, which gives neighbouring solid
        // tiles of one colour. The first solid tile has none to repeat and draws its own.
        if (lastSolid.empty() || pick(3) == 0) lastSolid = cpixel();
        return u8(1) + lastSolid;
    case 1: {
        d = u8(0);
        for (int i = 0; i < n; i++) d += cpixel();
        return d;
    }
    case 2: {
        const int t = 2 + pick(15), bits = t > 4 ? 4 : t > 2 ? 2 : 1;
        d = u8(t);
        for (int i = 0; i < t; i++) d += cpixel();
        for (int y = 0; y < h; y++) {
            // Collects indices from the high bits down and starts afresh on each row. As bits is
            // 1, 2 or 4, have reaches exactly 8 and never jumps over it.
            int acc = 0, have = 0;
            for (int x = 0; x < w; x++) {
                acc = acc << bits | pick(t);
                if ((have += bits) == 8) d += char(acc), acc = have = 0;
            }
            // Moves a partly filled last byte up against the high end: indices 4, 3, 2 at 4 bits
            // give 0x43, then 0x20.
            if (have > 0) d += char(acc << (8 - have));
        }
        return d;
    }
    case 3:
        d = u8(128);
        for (int todo = n; todo > 0;) {
            const int run = runLength(todo);
            d += cpixel() + runBytes(run);
            todo -= run;
        }
        return d;
    default: {
        // Half of the palettes have 2 to 7 colours, the others 2 to 127. The top value of 127
        // makes subencoding 255, the largest that fits the byte.
        const int colours = 2 + pick(pick(2) ? 6 : 126);
        d = u8(128 + colours);
        for (int i = 0; i < colours; i++) d += cpixel();
        // one tile in six names a colour beyond its palette somewhere
        const int badAt = pick(6) == 0 ? pick(n) : -1;
        for (int todo = n; todo > 0;) {
            // mostly streaks of single pixels, as text gives
            const int run = pick(3) ? 1 : runLength(todo);
            // The bad index is used only if a run happens to start at pixel badAt, so fewer tiles
            // than one in six really fail. It is either the first index past the palette or one
            // anywhere up to 127, and so stays clear of the run flag in bit 7.
            const int index = n - todo == badAt ? colours + (pick(2) ? 0 : pick(128 - colours)) : pick(colours);
            // A single pixel is mostly one index byte, but one time in eight it is written as a
            // long run with length byte 0, which is equally valid and has to draw the same.
            d += run == 1 && pick(8) ? u8(index) : u8(index | 128) + runBytes(run);
            todo -= run;
        }
        return d;
    }
    }
}

struct ModelCase {
    const char* format;
    // Gives the model the CPIXEL size and the offset of its bytes within a pixel. These are stated
    // by hand and not worked out from the format, so they check the client's own choice
    // independently.
    int cbytes, at;
};
class ClientZRLEModel : public ::testing::TestWithParam<ModelCase> {};

// The rectangle decoded as the plain decoder does it, or failed with its
// reason, and the framebuffer around it untouched.
void expectAsModel(const ModelCase& c, const rfbPixelFormat& f, int fbw, int fbh, const std::string& data, int x, int y,
                   int w, int h) {
    const int bpp = f.bitsPerPixel / 8;
    Model m{bpp, c.cbytes, c.at, fbw, std::vector<uint8_t>(size_t(fbw) * fbh * bpp, 0xA5)};
    const int want = m.rect(data, x, y, w, h);
    Deflater z;
    const Played p = play(f, fbw, fbh, {rectMessage(x, y, w, h, rfbEncodingZRLE, z.piece(data))});
    if (want == 0) {
        EXPECT_EQ(p.handled, 1) << p.log;
    } else {
        EXPECT_EQ(p.handled, 0);
        EXPECT_NE(p.log.find("ZRLE decoding failed (" + std::to_string(want) + ")"), std::string::npos) << p.log;
    }
    // A fatal failure here leaves just this helper, so callers that loop must look at
    // HasFatalFailure afterwards. Comparing inside ASSERT_TRUE keeps a mismatch from printing
    // whole framebuffers.
    ASSERT_TRUE(p.fb == m.fb);
}

TEST_P(ClientZRLEModel, RandomRectanglesMatchAPlainDecoder) {
    const ModelCase& c = GetParam();
    const rfbPixelFormat f = viewerFormat(c.format).f;
    const int fbw = 150, fbh = 140;
    std::mt19937 rng(1234);
    for (int round = 0; round < 120; round++) {
        // The size is drawn first and the position from what is left: with w = 149 x is 0 or 1.
        // The rectangle thus always fits the framebuffer and any failure comes from the tile data.
        const int w = 1 + int(rng() % 149), h = 1 + int(rng() % 139);
        const int x = int(rng() % unsigned(fbw - w + 1)), y = int(rng() % unsigned(fbh - h + 1));
        std::string data, lastSolid;
        for (int ty = 0; ty < h; ty += 64)
            for (int tx = 0; tx < w; tx += 64) data += randomTile(rng, std::min(64, w - tx), std::min(64, h - ty), c.cbytes, lastSolid);
        // a third are damaged: cut short, or a byte changed
        if (round % 3 == 1) data.resize(rng() % data.size());
        // A changed byte may still make a valid rectangle, for instance within a colour, so the
        // test doesn't expect a failure; the model decides what the outcome must be. The data is
        // never empty, as each tile has at least its subencoding byte.
        if (round % 3 == 2) data[rng() % data.size()] = char(rng());
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(w) + "x" + std::to_string(h));
        expectAsModel(c, f, fbw, fbh, data, x, y, w, h);
        if (HasFatalFailure()) return;
    }
}

// Runs on both sides of 64 bytes and its multiples, where the decoder
// switches from one fixed wide store to filling, one after another through
// whole, narrow and short tiles, so that stores end just before the next
// run, across rows, and at the tile's very end.
TEST_P(ClientZRLEModel, RunsAroundTheWideStoreSizesMatchAPlainDecoder) {
    const ModelCase& c = GetParam();
    const rfbPixelFormat f = viewerFormat(c.format).f;
    const int bpp = f.bitsPerPixel / 8, fbw = 150, fbh = 140;
    // 16 pixels for 32-bit formats, 32 for 16-bit and 64 for bgr233. With 16 the lengths below are
    // 15, 16, 17, 1, 31, 32, 33, 3 and 65; with 64 the longest is 257, which needs two length
    // bytes.
    const int line = 64 / bpp;  // pixels in 64 bytes
    const std::vector<int> lengths = {line - 1, line, line + 1, 1, 2 * line - 1, 2 * line, 2 * line + 1, 3, 4 * line + 1};
    // Seven different colours, taken in turn, so neighbouring runs differ and a store that spills
    // into the next run or fails to be overwritten shows.
    auto cpixel = [&](int i) {
        std::string s;
        for (int k = 0; k < c.cbytes; k++) s += char(0x11 * (i % 7 + 1) + k);
        return s;
    };
    auto runBytes = [](int run) {
        std::string s;
        for (run -= 1; run >= 255; run -= 255) s += '\xFF';
        return s + char(run);
    };
    const int x = 3, y = 5, w = 77, h = 70;  // tiles of 64x64, 13x64, 64x6 and 13x6
    for (const bool palette : {false, true}) {
        // Starting at another place in the list shifts the run boundaries against rows and tile
        // ends, so that different lengths meet the edges.
        for (size_t start = 0; start < lengths.size(); start++) {
            std::string data;
            for (int ty = 0; ty < h; ty += 64)
                for (int tx = 0; tx < w; tx += 64) {
                    const int n = std::min(64, w - tx) * std::min(64, h - ty);
                    data += palette ? u8(128 + 7) : u8(128);
                    if (palette)
                        for (int i = 0; i < 7; i++) data += cpixel(i);
                    for (int done = 0, k = 0; done < n; k++) {
                        // The last run is cut to end exactly on the tile's last pixel. Lengths
                        // repeat after nine runs and colours after seven, so a length isn't tied
                        // to one colour.
                        const int run = std::min(lengths[(start + size_t(k)) % lengths.size()], n - done);
                        data += palette ? u8(128 | (k % 7)) + runBytes(run) : cpixel(k) + runBytes(run);
                        done += run;
                    }
                }
            Model m{bpp, c.cbytes, c.at, fbw, std::vector<uint8_t>(size_t(fbw) * fbh * bpp, 0xA5)};
            // Confirms that the built data is valid before the client sees it; otherwise a slip in
            // the generator could pass as a matching failure.
            ASSERT_EQ(m.rect(data, x, y, w, h), 0);
            Deflater z;
            const Played p = play(f, fbw, fbh, {rectMessage(x, y, w, h, rfbEncodingZRLE, z.piece(data))});
            SCOPED_TRACE(std::string(palette ? "palette" : "plain") + " runs from length " + std::to_string(lengths[start]));
            EXPECT_EQ(p.handled, 1) << p.log;
            ASSERT_TRUE(p.fb == m.fb);
        }
    }
}

// Text gives long streaks of short runs: plain runs no longer than the
// wide store, taken four at a time, with groups that would run past the
// tile's end; and palette runs of a few colours, single pixels looked up
// eight at a time, with an index beyond the palette among the singles.  A
// third of the rectangles are damaged.
TEST_P(ClientZRLEModel, StreaksOfShortRunsMatchAPlainDecoder) {
    const ModelCase& c = GetParam();
    const rfbPixelFormat f = viewerFormat(c.format).f;
    const int bpp = f.bitsPerPixel / 8, fbw = 150, fbh = 140;
    // 8 pixels for 32-bit formats, 16 for 16-bit and 32 for bgr233.
    const int wide = 32 / bpp;  // pixels in one wide store
    std::mt19937 rng(99);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    auto cpixel = [&] {
        std::string s;
        for (int k = 0; k < c.cbytes; k++) s += char(pick(256));
        return s;
    };
    for (int round = 0; round < 90; round++) {
        const int w = 1 + pick(149), h = 1 + pick(139);
        const int x = pick(fbw - w + 1), y = pick(fbh - h + 1);
        std::string data;
        for (int ty = 0; ty < h; ty += 64)
            for (int tx = 0; tx < w; tx += 64) {
                const int n = std::min(64, w - tx) * std::min(64, h - ty);
                // short runs, now and then one just too long for a wide store
                auto run = [&](int todo) { return std::min(pick(10) ? 1 + pick(wide) : wide + 1 + pick(3), todo); };
                if (pick(2)) {
                    data += u8(128);
                    for (int todo = n; todo > 0;) {
                        const int r = run(todo);
                        // One length byte is enough: the longest run is wide + 3, at most 35
                        // pixels, far below the 256 at which a second byte is needed.
                        data += cpixel() + u8(r - 1);
                        todo -= r;
                    }
                } else {
                    // Two thirds of the palettes have 9 to 16 colours and the rest 2 to 8, so both
                    // sides of eight colours are covered and 16 is never exceeded.
                    const int colours = pick(3) ? 9 + pick(8) : 2 + pick(7);
                    data += u8(128 + colours);
                    for (int i = 0; i < colours; i++) data += cpixel();
                    const int badAt = pick(4) == 0 ? pick(n) : -1;
                    for (int todo = n; todo > 0;) {
                        const int r = pick(4) ? 1 : run(todo);
                        int index = pick(colours);
                        // Bad indices come in two kinds: from the first one past the palette up to
                        // 16, and from 16 to 127. The first kind lies close to the valid ones,
                        // where a lookup in a padded table could mistake it for a colour. With 16
                        // colours pick(1) is 0, so the index is 16.
                        if (n - todo == badAt) index = pick(2) ? colours + pick(16 - colours + 1) : 16 + pick(112);
                        // Here a run of one pixel is written as a bare index without exception,
                        // which keeps the streaks of singles unbroken.
                        data += r == 1 ? u8(index & 127) : u8(index | 128) + u8(r - 1);
                        todo -= r;
                    }
                }
            }
        if (round % 3 == 1) data.resize(rng() % data.size());
        // As in the other random test, the model settles whether the altered byte is an error.
        if (round % 3 == 2) data[rng() % data.size()] = char(rng());
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(w) + "x" + std::to_string(h));
        expectAsModel(c, f, fbw, fbh, data, x, y, w, h);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ClientZRLEModel,
                         ::testing::Values(ModelCase{"bgr233", 1, 0}, ModelCase{"rgb565le", 2, 0},
                                           ModelCase{"rgb888le", 3, 0}, ModelCase{"high24le", 3, 1},
                                           ModelCase{"wide30le", 4, 0}),
                         [](const auto& info) { return std::string(info.param.format); });

TEST(ClientZRLEStream, CompressedLengthBeyondWhatTheRectangleCanNeed) {
    // 1x1 of 3-byte pixels inflates to a few hundred bytes at most
    const std::string message = u8(0) + u8(0) + u16(1) + u16(0) + u16(0) + u16(1) + u16(1) + u32(rfbEncodingZRLE) +
                                u32(100000000) + std::string(64, '\0');
    // The message declares 100000000 bytes but carries 64. The logged reason shows that the length
    // itself is refused, before the client waits for data that never comes.
    const Played p = play(viewerFormat("rgb888le").f, 16, 16, {message});
    EXPECT_EQ(p.handled, 0);
    EXPECT_NE(p.log.find("too many for a 1x1 rectangle"), std::string::npos) << p.log;
}

// The first two bytes are a valid zlib header. The 0xFF after them asks for the reserved block
// type, which inflate reports as a data error.
TEST(ClientZRLEStream, CorruptDeflateDataFailsTheConnection) {
    const Played p = play(viewerFormat("rgb888le").f, 16, 16, {rectMessage(0, 0, 4, 4, rfbEncodingZRLE, "\x78\x9c\xff\xff\xff\xff")});
    EXPECT_EQ(p.handled, 0);
    EXPECT_NE(p.log.find("zlib inflate returned error"), std::string::npos) << p.log;
}

// 100000 equal bytes deflate to very little, so the compressed length looks harmless and the limit
// on the inflated size has to stop it.
TEST(ClientZRLEStream, InflatingPastWhatTheRectangleCanNeedRunsOutOfSpace) {
    Deflater z;
    // a 1x1 rectangle can never need 100000 bytes
    const Played p = play(viewerFormat("rgb888le").f, 16, 16,
                          {rectMessage(0, 0, 1, 1, rfbEncodingZRLE, z.piece(std::string(100000, '\1')))});
    EXPECT_EQ(p.handled, 0);
    EXPECT_NE(p.log.find("zlib inflate ran out of space!"), std::string::npos) << p.log;
}

TEST(ClientZRLEStream, StreamCarriesAcrossRectanglesAndEmptyPieces) {
    Deflater z;
    const std::string tile = u8(1) + cp(kD);
    // the second piece refers back into the first one's window
    const std::string first = z.piece(tile), second = z.piece(tile);
    const Played p = play(viewerFormat("rgb888le").f, 16, 16,
                          {rectMessage(0, 0, 16, 16, rfbEncodingZRLE, first), rectMessage(4, 4, 2, 2, rfbEncodingZRLE, second),
                           rectMessage(0, 0, 0, 0, rfbEncodingZRLE, ""),
                           rectMessage(1, 1, 1, 1, rfbEncodingZRLE, z.piece(u8(1) + cp(kA)))});
    // All four count, the 0x0 rectangle with no payload included. The one after it decodes only if
    // the empty one left the inflate stream as it was.
    EXPECT_EQ(p.handled, 4) << p.log;
    EXPECT_EQ(p.px32(1, 1), kA);
    EXPECT_EQ(p.px32(5, 5), kD);
}

TEST(ClientZRLEStream, WithoutAFramebufferThePayloadIsStillConsumed) {
    Deflater z;
    // 70x70 splits into tiles of 64x64, 6x64, 64x6 and 6x6. The first is raw with 2 bytes a pixel,
    // 8192 in all, and the others are solid with a 2-byte colour.
    const std::string data = u8(0) + std::string(64 * 64 * 2, '\x11') + u8(1) + "ab" + u8(1) + "cd" + u8(1) + "ef";
    const std::string first = z.piece(data);
    const Played p = play(viewerFormat("rgb565le").f, 70, 70,
                          {rectMessage(0, 0, 70, 70, rfbEncodingZRLE, first), rectMessage(0, 0, 1, 1, rfbEncodingZRLE, z.piece(u8(1) + "zz"))},
                          5, false);
    // The second rectangle continues the same deflate stream, so it can be handled only if the
    // first one's payload was taken off the connection in full.
    EXPECT_EQ(p.handled, 2) << p.log;
    EXPECT_EQ(p.region(0, 0, 1, 1), (std::vector<uint8_t>{0xA5, 0xA5}));
}

// ------------------------------------------------------------------ ZYWRLE by hand

// A raw ZYWRLE tile nests a second coding of coefficients; the picture is
// their synthesis at the level our server uses for the client's quality.
TEST(ClientZYWRLETiles, RawTileIsSynthesisedAtTheQualitysLevel) {
    const rfbPixelFormat f = viewerFormat("rgb888le").f;
    std::vector<uint32_t> tile(16 * 16);
    std::mt19937 rng(5);
    for (auto& px : tile) px = rng() & 0xFFFFFF;
    for (int quality = 0; quality <= 9; quality++) {
        // The wavelet depth that goes with the client's quality: 0 to 2 use three levels, 3 to 5
        // two, and 6 to 9 one. Client and test must agree on it, since coefficients synthesised at
        // another depth give another picture.
        const int level = quality <= 2 ? 3 : quality <= 5 ? 2 : 1;
        std::vector<uint32_t> coeffs = tile, work(64 * 64);
        ASSERT_NE(zywrleAnalyze32LE(coeffs.data(), coeffs.data(), 16, 16, 16, level, reinterpret_cast<int*>(work.data())),
                  nullptr);
        // The expected picture is the synthesis of the coefficients and not the original tile,
        // because the transform loses detail. Running the shared synthesis here pins down what the
        // client must do with the bytes it receives.
        std::vector<uint32_t> want = coeffs;
        zywrleSynthesize32LE(want.data(), want.data(), 16, 16, 16, level, reinterpret_cast<int*>(work.data()));
        // The first 0 marks the ZYWRLE tile and the second is the subencoding of the coefficients
        // nested in it, here raw again.
        std::string data = u8(0) + u8(0);
        for (uint32_t c : coeffs) data += cp(c);
        // A new stream for each quality, because each play starts a new client with a fresh
        // inflate state.
        Deflater z;
        const Played p = play(f, 16, 16, {rectMessage(0, 0, 16, 16, rfbEncodingZYWRLE, z.piece(data))}, quality);
        ASSERT_EQ(p.handled, 1) << p.log;
        for (int i = 0; i < 256; i++)
            ASSERT_EQ(p.px32(i % 16, i / 16), want[size_t(i)] & 0xFFFFFF) << "quality " << quality << " pixel " << i;
        // as ZRLE the same bytes are a raw tile with a byte too many
        Deflater z2;
        // Read as ZRLE the first 0 is a raw tile of 768 bytes, but 769 follow, so the rectangle is
        // refused for the byte left over.
        EXPECT_EQ(play(f, 16, 16, {rectMessage(0, 0, 16, 16, rfbEncodingZRLE, z2.piece(data))}, quality).handled, 0);
    }
}

// The payload is the outer 0, then a nested solid tile of colour 0x34 0x12. Three levels work on
// blocks of 8 pixels, so with 7 columns nothing is synthesised and the colour must arrive
// unchanged, down to the last pixel at 6,2.
TEST(ClientZYWRLETiles, TileNarrowerThanTheLevelIsDrawnAsNested) {
    Deflater z;
    // quality 0 is level 3: 7 columns have no aligned part
    const Played p = play(viewerFormat("rgb565le").f, 16, 16,
                          {rectMessage(0, 0, 7, 3, rfbEncodingZYWRLE, z.piece(u8(0) + u8(1) + "\x34\x12"))}, 0);
    ASSERT_EQ(p.handled, 1) << p.log;
    EXPECT_EQ(p.region(6, 2, 1, 1), (std::vector<uint8_t>{0x34, 0x12}));
}

// The 0 is followed at once by the two pixels. Were a nested tile expected here, 0x07 would be
// taken for its subencoding and the pixels would be lost.
TEST(ClientZYWRLETiles, EightBitClientsGetExactZrle) {
    Deflater z;
    const Played p = play(viewerFormat("bgr233").f, 8, 8, {rectMessage(0, 0, 2, 1, rfbEncodingZYWRLE, z.piece(u8(0) + "\x07\x38"))}, 0);
    ASSERT_EQ(p.handled, 1) << p.log;
    EXPECT_EQ(p.region(0, 0, 2, 1), (std::vector<uint8_t>{0x07, 0x38}));
}

// ------------------------------------------------------------------ our server

uint32_t rgbIn(const rfbPixelFormat& f, int r, int g, int b) {
    return uint32_t(r & 255) << f.redShift | uint32_t(g & 255) << f.greenShift | uint32_t(b & 255) << f.blueShift;
}

// Mixed content in an area: flat colour, text-like noise of few colours,
// gradients, noise and short runs, so every tile coding appears.
void paintMixed(clientutil::RoundTrip& rt, int x0, int y0, int w, int h, unsigned seed) {
    const rfbPixelFormat& f = rt.screen->screenFormat;
    std::mt19937 rng(seed);
    auto* fb = reinterpret_cast<uint32_t*>(rt.fb.data());
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++) {
            // Cells of 37x29 pixels don't line up with the 64-pixel tiles, so many tiles mix
            // several kinds of content. The seed moves the kinds on: with seed 1 the cell at 0,0
            // is kind 1, with seed 2 it is kind 2, so repainting with the next seed changes the
            // picture.
            const int zone = (x / 37 + y / 29 + int(seed)) % 5;
            uint32_t v;
            switch (zone) {
            case 0: v = rgbIn(f, 200, 10, 10); break;
            case 1: v = rng() % 7 ? rgbIn(f, 250, 250, 250) : rgbIn(f, 0, 0, int(rng() % 3) * 60); break;
            case 2: v = rgbIn(f, x * 3, y * 2, x + y); break;
            case 3: v = rgbIn(f, int(rng()), int(rng()), int(rng())); break;
            default: v = rgbIn(f, (x / 4) * 9, 77, (y / 3) * 5); break;
            }
            fb[size_t(y) * rt.screen->width + x] = v;
        }
}

class ClientZRLERoundTrip : public ::testing::TestWithParam<ViewerFormat> {};

// Paints before connecting, so the first update carries the full 300x200 picture. The rectangles
// then follow on the same connection, each compared before the next is painted, so an error is
// pinned to the rectangle that caused it.
TEST_P(ClientZRLERoundTrip, RectanglesOfEverySizeArriveExactly) {
    const ViewerFormat& vf = GetParam();
    clientutil::ClientLogCapture log;
    clientutil::RoundTrip rt(300, 200);
    paintMixed(rt, 0, 0, 300, 200, 1);
    ASSERT_TRUE(rt.connect("zrle", &vf.f)) << log.text();
    ASSERT_TRUE(rt.pumpUntilEqual()) << log.text();
    // one stream through all of them; sizes around the 64-pixel tiles
    const int rects[][4] = {{5, 7, 1, 1},     {10, 10, 63, 1}, {0, 0, 1, 64},    {64, 64, 64, 64},
                            {3, 2, 65, 65},   {40, 1, 127, 129}, {299, 199, 1, 1}, {1, 100, 299, 100}};
    unsigned seed = 2;
    for (const auto& r : rects) {
        paintMixed(rt, r[0], r[1], r[2], r[3], seed++);
        // The second corner is exclusive, hence position plus size.
        rfbMarkRectAsModified(rt.screen, r[0], r[1], r[0] + r[2], r[1] + r[3]);
        ASSERT_TRUE(rt.pumpUntilEqual()) << r[2] << "x" << r[3] << " at " << r[0] << "," << r[1] << ": " << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Viewers, ClientZRLERoundTrip, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole corpus frames, several in a row on one stream.
class ClientZRLECorpus : public ::testing::TestWithParam<const char*> {};

// Each frame replaces the last on one connection, so terminal-scrolled is sent against a client
// still showing terminal, and the deflate stream runs on through all five.
TEST_P(ClientZRLECorpus, FramesArriveExactly) {
    const ViewerFormat& vf = viewerFormat(GetParam());
    clientutil::ClientLogCapture log;
    clientutil::RoundTrip rt(1920, 1080);
    ASSERT_TRUE(rt.connect("zrle", &vf.f)) << log.text();
    for (const char* name : {"terminal", "terminal-scrolled", "desktop", "web", "photo"}) {
        const testcorpus::Frame frame = testcorpus::load(name, rt.screen->screenFormat);
        ASSERT_TRUE(frame.ok()) << name << " missing in " << testcorpus::dir();
        // The frame was loaded in the screen's own format and goes in as one block, so it must
        // have the screen's size, with 4 bytes a pixel and no gap between rows.
        memcpy(rt.fb.data(), frame.pixels.data(), frame.pixels.size() * 4);
        rt.changed();
        ASSERT_TRUE(rt.pumpUntilEqual(20000)) << name << ": " << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Viewers, ClientZRLECorpus, ::testing::Values("rgb888le", "rgb565be", "bgr233", "wide30be"),
                         [](const auto& info) { return std::string(info.param); });

// ------------------------------------------------------------------ ZYWRLE from our server

// Mean and largest per-channel error of a picture against another, in
// 8-bit units.
struct Error {
    double mean = 0;
    int max = 0;
};

// Both pictures are raw bytes in the viewer's format and must be equally long and not empty, as
// the mean divides by the pixel count.
Error compare(const rfbPixelFormat& f, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    const int bpp = f.bitsPerPixel / 8;
    const int maxes[3] = {f.redMax, f.greenMax, f.blueMax}, shifts[3] = {f.redShift, f.greenShift, f.blueShift};
    auto pixel = [&](const uint8_t* p) {
        uint32_t v = 0;
        // Puts the pixel together in the format's byte order, not the host's, so the shifts apply
        // to either kind.
        for (int i = 0; i < bpp; i++) v = f.bigEndian ? (v << 8 | p[i]) : (v | uint32_t(p[i]) << (8 * i));
        return v;
    };
    Error e;
    double sum = 0;
    const size_t n = got.size() / bpp;
    for (size_t i = 0; i < n; i++) {
        const uint32_t a = pixel(&got[i * bpp]), b = pixel(&want[i * bpp]);
        for (int c = 0; c < 3; c++) {
            // Brings channels of different width to one scale. A single step of a 5-bit channel is
            // 255 / 31 = 8 units and of a 6-bit one 4, which is why the tolerances depend on the
            // format.
            const int ca = int((a >> shifts[c]) & maxes[c]) * 255 / maxes[c];
            const int cb = int((b >> shifts[c]) & maxes[c]) * 255 / maxes[c];
            const int d = std::abs(ca - cb);
            sum += d;
            e.max = std::max(e.max, d);
        }
    }
    e.mean = sum / (3.0 * double(n));
    return e;
}

// The wavelet's layouts take red, green and blue from fixed bytes or bit
// fields, so the formats here are those whose colour sits there; the
// tolerances are the measured loss of the server's transform plus a margin.
struct ZywrleCase {
    const char* format;
    int quality;
    double meanPhoto;  // tolerated mean error on the photograph
    int maxSmooth;     // tolerated largest error on a gradient
};

class ClientZYWRLERoundTrip : public ::testing::TestWithParam<ZywrleCase> {};

// The photograph is judged by its mean error, since sharp edges may be far off in single pixels;
// the gradient is judged by its largest error, where the wavelet should lose little.
TEST_P(ClientZYWRLERoundTrip, PicturesStayWithinTheWaveletsLoss) {
    const ZywrleCase& c = GetParam();
    const ViewerFormat& vf = viewerFormat(c.format);
    clientutil::ClientLogCapture log;
    clientutil::RoundTrip rt(1920, 1080);
    const testcorpus::Frame frame = testcorpus::load("photo", rt.screen->screenFormat);
    ASSERT_TRUE(frame.ok()) << "photo missing in " << testcorpus::dir();
    memcpy(rt.fb.data(), frame.pixels.data(), frame.pixels.size() * 4);
    ASSERT_TRUE(rt.connect("zywrle", &vf.f, 3, c.quality)) << log.text();
    Error photo;
    // The comparison is repeated until the mean is low enough, so a picture that has arrived in
    // part just keeps the pump going. photo holds the last measurement and is used again further
    // down.
    const bool photoOk = rt.pumpUntil([&] {
        photo = compare(vf.f, rt.clientPixels(), rt.expectedPixels());
        return photo.mean <= c.meanPhoto;
    });
    EXPECT_TRUE(photoOk) << "mean " << photo.mean << " max " << photo.max << "\n" << log.text();

    // a gradient on the same stream, in an odd rectangle
    const rfbPixelFormat& sf = rt.screen->screenFormat;
    auto* fb = reinterpret_cast<uint32_t*>(rt.fb.data());
    for (int y = 100; y < 300; y++)
        for (int x = 30; x < 231; x++) fb[size_t(y) * 1920 + x] = rgbIn(sf, 40 + x / 2, 200 - y / 3, 90 + (x + y) / 4);
    rfbMarkRectAsModified(rt.screen, 30, 100, 231, 300);
    Error smooth;
    const bool smoothOk = rt.pumpUntil([&] {
        smooth = compare(vf.f, rt.clientPixels(), rt.expectedPixels());
        // This compares the whole screen, where the rest of the photograph still has its own
        // error, so the limit can't be lower than photo.max. It serves to wait for the gradient;
        // the strict check follows on the cut-out area.
        return smooth.max <= std::max(c.maxSmooth, photo.max);
    });
    EXPECT_TRUE(smoothOk);
    std::vector<uint8_t> got, want;
    const std::vector<uint8_t> all = rt.clientPixels(), ref = rt.expectedPixels();
    const int bpp = vf.f.bitsPerPixel / 8;
    for (int y = 100; y < 300; y++) {
        // Takes columns 30 to 230 of the row, just the gradient, so that the photograph's error
        // doesn't count in the final check.
        got.insert(got.end(), all.begin() + (size_t(y) * 1920 + 30) * bpp, all.begin() + (size_t(y) * 1920 + 231) * bpp);
        want.insert(want.end(), ref.begin() + (size_t(y) * 1920 + 30) * bpp, ref.begin() + (size_t(y) * 1920 + 231) * bpp);
    }
    smooth = compare(vf.f, got, want);
    EXPECT_LE(smooth.max, c.maxSmooth) << "mean " << smooth.mean;
    // Prints the measured loss on success too, which gives the figures needed to set the
    // tolerances if the transform changes.
    printf("[ measured ] %s quality %d: photo mean %.2f max %d, gradient mean %.2f max %d\n", c.format, c.quality,
           photo.mean, photo.max, smooth.mean, smooth.max);
}

INSTANTIATE_TEST_SUITE_P(Viewers, ClientZYWRLERoundTrip,
                         ::testing::Values(ZywrleCase{"rgb888le", 9, 9.0, 6}, ZywrleCase{"rgb888le", 4, 16.5, 6},
                                           ZywrleCase{"rgb888le", 0, 21.5, 12}, ZywrleCase{"rgb888be", 7, 9.0, 6},
                                           ZywrleCase{"bgr888le", 5, 16.5, 6}, ZywrleCase{"rgb565le", 8, 11.5, 4},
                                           ZywrleCase{"rgb565be", 3, 19.0, 24}, ZywrleCase{"rgb555le", 6, 11.5, 4},
                                           ZywrleCase{"rgb555be", 2, 22.5, 32},
                                           // colour outside the bytes the wavelet reads: the
                                           // server sends no raw tiles, so the picture is exact
                                           ZywrleCase{"high24le", 9, 0.0, 0}, ZywrleCase{"high24be", 0, 0.0, 0},
                                           ZywrleCase{"wide30le", 9, 0.0, 0}, ZywrleCase{"wide30be", 4, 0.0, 0}),
                         [](const auto& info) {
                             // The quality is part of the name because rgb888le appears several
                             // times and test names have to be unique.
                             return std::string(info.param.format) + "_q" + std::to_string(info.param.quality);
                         });

}  // namespace
