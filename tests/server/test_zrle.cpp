// ZRLE and ZYWRLE rectangles as a viewer receives them: a decoder written
// from the payload format keeps one inflate stream for the whole
// connection and rebuilds the picture, exactly for ZRLE and within the
// wavelet's tolerance for ZYWRLE.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/zywrle.h"
#include "support/corpus.h"
#include "support/formats.h"
#include "support/viewer.h"

using namespace testviewer;
using testutil::LogCapture;
using testutil::TestScreen;

namespace {

using testformats::makeFormat;

// Viewer formats, with the CPIXEL each must get.
struct ViewerFormat {
    const char* name;
    rfbPixelFormat f;
    // Checked against what ZrleViewer::setFormat works out by itself from the shifts and maxima,
    // so a wrong entry here shows up as a failed expectation in CompositePictureArrivesExactly.
    int cpixelBytes;
};
// The colour mask is 0x00FFFFFF. In little-endian order the free byte is memory byte 3, so a
// CPIXEL is bytes 0-2.
const ViewerFormat kRGB888LE{"rgb888le", makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0), 3};
// Same mask as rgb888le, but in big-endian order the free byte is memory byte 0, so the CPIXEL is
// bytes 1-3.
const ViewerFormat kRGB888BE{"rgb888be", makeFormat(32, 24, true, 255, 255, 255, 16, 8, 0), 3};
// The mask is 0xFFFFFF00: the low byte is free, and little-endian order puts it first in memory.
// The CPIXEL is bytes 1-3.
const ViewerFormat kHighLE{"high24le", makeFormat(32, 24, false, 255, 255, 255, 8, 16, 24), 3};
// Mask 0xFFFFFF00 in big-endian order: the free byte comes last, so the CPIXEL is bytes 0-2.
const ViewerFormat kHighBE{"high24be", makeFormat(32, 24, true, 255, 255, 255, 24, 16, 8), 3};
// The mask is 0x3FFFFFFF. Colour reaches into both the lowest and the highest byte, so no byte can
// be dropped and the CPIXEL keeps all four.
const ViewerFormat kWideLE{"wide30le", makeFormat(32, 30, false, 1023, 1023, 1023, 20, 10, 0), 4};
const ViewerFormat kWideBE{"wide30be", makeFormat(32, 30, true, 1023, 1023, 1023, 20, 10, 0), 4};
const ViewerFormat kRGB565LE{"rgb565le", makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0), 2};
const ViewerFormat kRGB565BE{"rgb565be", makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0), 2};
const ViewerFormat kRGB555LE{"rgb555le", makeFormat(16, 15, false, 31, 31, 31, 10, 5, 0), 2};
const ViewerFormat kRGB555BE{"rgb555be", makeFormat(16, 15, true, 31, 31, 31, 10, 5, 0), 2};
const ViewerFormat kBGR233{"bgr233", makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6), 1};

// ------------------------------------------------------------------ viewer

// The viewer's side: one inflate stream for the connection, a framebuffer
// in the viewer's format, and counts of what the tiles used.
class ZrleViewer {
public:
    // Zeroing the stream first gives zlib null allocator hooks, which selects its default malloc
    // and free, and no pending input. setFormat comes after width_ and height_ are set because it
    // sizes the framebuffer from them.
    ZrleViewer(int width, int height, const rfbPixelFormat& f) : width_(width), height_(height) {
        memset(&zs_, 0, sizeof zs_);
        inflateInit(&zs_);
        setFormat(f);
    }
    ~ZrleViewer() { inflateEnd(&zs_); }

    // Switches the pixel layout but leaves zs_ alone: the inflate stream belongs to the
    // connection, so a format change in mid-session must not reset its dictionary.
    void setFormat(const rfbPixelFormat& f) {
        fmt_ = f;
        bpp_ = f.bitsPerPixel / 8;
        // The old picture is discarded along with the old format. After a change the framebuffer
        // is all zero, and only a full update makes it comparable with the screen again.
        fb_.assign(size_t(width_) * height_ * bpp_, 0);
        // which bytes a CPIXEL carries, from the viewer's own point of view
        cpixel_ = bpp_;
        cpixelOffset_ = 0;
        if (bpp_ == 4) {
            // Every bit that can carry colour. For rgb888le this is 255 << 16 | 255 << 8 | 255 =
            // 0x00FFFFFF; for high24le it is 0xFFFFFF00.
            const uint32_t maxColour = uint32_t(f.redMax) << f.redShift | uint32_t(f.greenMax) << f.greenShift |
                                       uint32_t(f.blueMax) << f.blueShift;
            // A byte can be left out of the CPIXEL only if no colour bit falls into it. Only the
            // outermost bytes are tested, as the three bytes kept must be adjacent.
            const bool lowFree = (maxColour & 0xFF) == 0, highFree = (maxColour & 0xFF000000) == 0;
            // Here the free byte is the last of the four in memory, so the three colour bytes
            // start at offset 0, which is the default.
            if ((f.bigEndian && lowFree) || (!f.bigEndian && highFree)) {
                cpixel_ = 3;
            } else if (lowFree || highFree) {
                cpixel_ = 3;
                // The free byte is the first in memory, so a CPIXEL has to be stored one byte
                // further on.
                cpixelOffset_ = 1;
            }
        }
    }
    int cpixelBytes() const { return cpixel_; }

    // The ZYWRLE level the viewer synthesises raw tiles at (0: none).
    int level = 0;

    struct RectInfo {
        int x, y, w, h;
        int32_t encoding;
        // The payload length alone. The 16 bytes in front of it, 12 of rectangle header and 4 of
        // length, are not counted, which is why the statistics test adds them itself.
        size_t compressed;
        // The tile data of this rectangle after inflation, kept so that tests can check the coded
        // bytes and not just the resulting picture.
        std::vector<uint8_t> inflated;
    };
    std::vector<RectInfo> rects;            // of the last update
    std::map<int, int> subencodings;        // first-level subencoding bytes, all updates
    std::map<int, int> nestedSubencodings;  // those of tiles following a ZYWRLE raw byte
    std::vector<std::pair<int, int>> waveletTiles;  // their positions, last update
    std::string error;

    // Reads and draws one FramebufferUpdate of ZRLE/ZYWRLE rectangles.
    bool readUpdate(int fd) {
        // Only the per-update records are cleared. The two subencoding counters go on adding up
        // over the life of the viewer.
        rects.clear();
        waveletTiles.clear();
        // Message type, one padding byte and a 16-bit rectangle count, which is why the count is
        // read at offset 2.
        const std::string h = testutil::readBytes(fd, 4);
        if (h.size() != 4 || h[0] != rfbFramebufferUpdate) return fail("no update header");
        const int count = get16(h.data() + 2);
        for (int i = 0; i < count; i++) {
            // Reads the 12-byte rectangle header and the 4-byte payload length in one go.
            const std::string rh = testutil::readBytes(fd, 16);
            if (rh.size() != 16) return fail("short rectangle header");
            RectInfo r{get16(rh.data()), get16(rh.data() + 2), get16(rh.data() + 4), get16(rh.data() + 6),
                       static_cast<int32_t>(get32(rh.data() + 8)), get32(rh.data() + 12), {}};
            if (r.encoding != rfbEncodingZRLE && r.encoding != rfbEncodingZYWRLE) return fail("not ZRLE");
            // at() and the tile writer do no bounds checks of their own. This test is what keeps
            // every tile of the rectangle inside fb_.
            if (r.x + r.w > width_ || r.y + r.h > height_) return fail("rectangle outside the framebuffer");
            const std::string data = testutil::readBytes(fd, r.compressed);
            if (data.size() != r.compressed) return fail("short payload");
            // Payloads have to be inflated in arrival order with none skipped, since each one may
            // refer back to data of earlier rectangles in the same stream.
            if (!inflatePiece(data, r.inflated)) return false;
            if (!decodeRect(r)) return false;
            // Moved in only after decoding, as decodeRect still reads r.inflated. A rectangle that
            // fails to decode is therefore not listed in rects.
            rects.push_back(std::move(r));
        }
        return true;
    }

    const std::vector<uint8_t>& framebuffer() const { return fb_; }
    // Cuts a rectangle out of the wide framebuffer into tightly packed rows, the layout that
    // ZRLETest::expected produces, so the two can be compared directly.
    std::vector<uint8_t> region(int x, int y, int w, int h) const {
        std::vector<uint8_t> out;
        for (int row = y; row < y + h; row++) {
            const auto* p = &fb_[(size_t(row) * width_ + x) * bpp_];
            out.insert(out.end(), p, p + size_t(w) * bpp_);
        }
        return out;
    }

private:
    // Returns false so that a caller can record the reason and give up in one statement.
    bool fail(const std::string& what) {
        error = what;
        return false;
    }

    // Everything up to the piece's sync-flush point comes out of it.
    bool inflatePiece(const std::string& data, std::vector<uint8_t>& out) {
        out.clear();
        // An empty payload leaves the stream untouched. If the rectangle has any tile, decodeTile
        // then reports the missing subencoding byte.
        if (data.empty()) return true;
        // next_in is declared as a pointer to non-const bytes by default. inflate only reads
        // through it, so the string is not modified.
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs_.avail_in = static_cast<uInt>(data.size());
        unsigned char buf[65536];
        // Runs again while input is left or while the last pass filled buf completely, because
        // inflate may then still hold output that did not fit. Stopping as soon as the input is
        // used up would lose that tail.
        do {
            zs_.next_out = buf;
            zs_.avail_out = sizeof buf;
            const int rc = inflate(&zs_, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible, as on the extra pass after
            // output that exactly filled buf. Z_STREAM_END does count as a failure: the stream has
            // to stay open for the next rectangle.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("inflate failed: " + std::to_string(rc));
            out.insert(out.end(), buf, buf + (sizeof buf - zs_.avail_out));
        } while (zs_.avail_in > 0 || zs_.avail_out == 0);
        return true;
    }

    // Tiles are counted from the rectangle's own corner, not from the screen's, row by row. A
    // 101x77 rectangle at 30,20 has tiles at x 30 (64 wide) and 94 (37 wide), and at y 20 (64
    // high) and 84 (13 high). Tiles carry no length, so each one starts where decodeTile stopped
    // reading the one before.
    bool decodeRect(const RectInfo& r) {
        const uint8_t* p = r.inflated.data();
        const uint8_t* end = p + r.inflated.size();
        for (int ty = r.y; ty < r.y + r.h; ty += 64)
            for (int tx = r.x; tx < r.x + r.w; tx += 64) {
                p = decodeTile(p, end, tx, ty, std::min(64, r.x + r.w - tx), std::min(64, r.y + r.h - ty), false);
                if (!p) return false;
            }
        // The tiles must use up the payload exactly. Leftover bytes mean that the two sides
        // disagree about some tile's size, even if the picture happens to look right.
        if (p != end) return fail("bytes left after the last tile");
        return true;
    }

    // Bytes of one pixel; the caller guarantees that the coordinates lie inside the framebuffer.
    uint8_t* at(int x, int y) { return &fb_[(size_t(y) * width_ + x) * bpp_]; }

    // A CPIXEL as the pixel's bytes in memory (unused byte 0).
    uint32_t readCPixel(const uint8_t*& p) {
        // Starts at zero so that the byte a CPIXEL leaves out is zero in the framebuffer too,
        // which the byte-wise comparison with the server's translation relies on.
        uint32_t v = 0;
        // Copying into the memory of v, not shifting, keeps the viewer's byte order whatever the
        // host's is. decodeTile later copies the first bpp_ bytes back out the same way. The
        // caller has already checked that cpixel_ bytes are available.
        memcpy(reinterpret_cast<uint8_t*>(&v) + cpixelOffset_, p, size_t(cpixel_));
        p += cpixel_;
        return v;
    }

    // The length is one more than the sum of the bytes, and the first byte other than 255 ends it.
    // The bytes 255, 44 give 1 + 255 + 44 = 300; a run of 256 needs 255, 0, since a lone 255
    // always announces another byte.
    static bool readRunLength(const uint8_t*& p, const uint8_t* end, int& length) {
        length = 1;
        for (;;) {
            if (p >= end) return false;
            const int b = *p++;
            length += b;
            if (b != 255) return true;
        }
    }

    // Decodes one tile and returns the position after it, or nullptr once the error is recorded.
    // With nested set, the tile is the second coding that follows a wavelet tile's raw byte; its
    // pixels are then transform coefficients that the outer call turns back into colours.
    const uint8_t* decodeTile(const uint8_t* p, const uint8_t* end, int tx, int ty, int tw, int th, bool nested) {
        // Gives nullptr typed as the function's return value, so that every failure can leave
        // through "return bad(...)" with the tile's position in the message.
        auto bad = [&](const std::string& what) -> const uint8_t* {
            fail(what + " in the tile at " + std::to_string(tx) + "," + std::to_string(ty));
            return nullptr;
        };
        if (p >= end) return bad("no subencoding");
        const int sub = *p++;
        (nested ? nestedSubencodings : subencodings)[sub]++;
        const int n = tw * th;
        // The tile is assembled here and copied to the framebuffer only at the end, so a tile that
        // fails halfway leaves the picture as it was.
        std::vector<uint32_t> pixels(static_cast<size_t>(n));
        // Captures p by reference, so it measures from the current read position each time it is
        // called.
        auto need = [&](size_t bytes) { return size_t(end - p) >= bytes; };

        if (sub == 0) {
            // At a wavelet level, subencoding 0 is followed by a complete second tile coding
            // instead of raw pixels. The nested flag stops the recursion after one step: a 0 found
            // there means plain raw data. One-byte pixels have no wavelet, so for them 0 is raw at
            // any level.
            if (level > 0 && bpp_ > 1 && !nested) {
                // The inner call writes the coefficients into the framebuffer at the tile's place,
                // where synthesize then works on them. Swapping the two steps would transform the
                // previous picture.
                p = decodeTile(p, end, tx, ty, tw, th, true);
                if (p) synthesize(tx, ty, tw, th);
                waveletTiles.emplace_back(tx, ty);
                return p;
            }
            if (!need(size_t(n) * cpixel_)) return bad("short raw tile");
            for (auto& px : pixels) px = readCPixel(p);
        } else if (sub == 1) {
            if (!need(size_t(cpixel_))) return bad("short solid tile");
            // The CPIXEL is read once, as the argument, and p moves on by one pixel for the whole
            // tile.
            std::fill(pixels.begin(), pixels.end(), readCPixel(p));
        } else if (sub <= 16) {
            // Index width by palette size: 1 bit for 2 colours, 2 bits for 3 or 4, 4 bits for 5 to
            // 16.
            const int bits = sub > 4 ? 4 : sub > 2 ? 2 : 1;
            // Each row starts on a byte boundary. A tile 37 wide with 4-bit indices has 148 bits a
            // row and takes 19 bytes.
            const size_t rowBytes = (size_t(tw) * bits + 7) / 8;
            if (!need(size_t(sub) * cpixel_ + rowBytes * th)) return bad("short packed tile");
            std::vector<uint32_t> palette(static_cast<size_t>(sub));
            for (auto& c : palette) c = readCPixel(p);
            for (int y = 0; y < th; y++) {
                for (int x = 0; x < tw; x++) {
                    const int bit = x * bits;
                    // The leftmost pixel sits in the highest bits. With 1-bit indices the byte
                    // 0x55 reads 0, 1, 0, 1 and so on; with 4-bit indices pixel 0 is the high half
                    // of the byte and pixel 1 the low half.
                    const int index = (p[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                    // The bits can express more than the palette holds: with three colours, a
                    // 2-bit index of 3 fits the field but names no colour.
                    if (index >= sub) return bad("packed index beyond the palette");
                    pixels[size_t(y) * tw + x] = palette[size_t(index)];
                }
                // padding bits of the last byte are zero
                if ((tw * bits) % 8 && (p[rowBytes - 1] & ((1 << (8 - (tw * bits) % 8)) - 1)))
                    return bad("padding bits set");
                p += rowBytes;
            }
        } else if (sub == 128 || sub >= 130) {
            // 128 stands for runs with no palette, 130 to 255 for palettes of 2 to 127 colours.
            // 129 would be a palette of one colour and is rejected along with 17 to 127.
            const int colours = sub == 128 ? 0 : sub - 128;
            if (!need(size_t(colours) * cpixel_)) return bad("short palette");
            std::vector<uint32_t> palette(static_cast<size_t>(colours));
            for (auto& c : palette) c = readCPixel(p);
            // One pass per run; i moves by the run's length. Runs carry on from the end of one row
            // to the start of the next but stop at the end of the tile.
            for (int i = 0; i < n;) {
                uint32_t px;
                // Stays 1 for a palette index without the high bit, which codes a single pixel in
                // one byte.
                int length = 1;
                if (colours == 0) {
                    if (!need(size_t(cpixel_))) return bad("short run");
                    px = readCPixel(p);
                    if (!readRunLength(p, end, length)) return bad("short run length");
                } else {
                    if (!need(1)) return bad("short run");
                    int index = *p++;
                    // The high bit says that a length follows, and the low seven bits are the
                    // index. The bytes 129, 2 mean colour 1 repeated 3 times.
                    if (index & 128) {
                        index &= 127;
                        if (!readRunLength(p, end, length)) return bad("short run length");
                    }
                    if (index >= colours) return bad("run index beyond the palette");
                    px = palette[size_t(index)];
                }
                // Must come before the fill, which would otherwise write past the end of pixels.
                if (i + length > n) return bad("run beyond the tile");
                std::fill_n(pixels.begin() + i, length, px);
                i += length;
            }
        } else {
            return bad("subencoding " + std::to_string(sub));
        }
        for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++) memcpy(at(tx + x, ty + y), &pixels[size_t(y) * tw + x], size_t(bpp_));
        return p;
    }

    // The client library's synthesis reads little-endian pixels; for a
    // big-endian format the test runs it on byte-reversed pixels, the mirror
    // of the server's big-endian analysis.
    void synthesize(int tx, int ty, int tw, int th) {
        // Swaps the bytes of each pixel of the tile in place, for big-endian formats only. It
        // undoes itself, so the second call restores the viewer's byte order after the synthesis.
        auto reverse = [&] {
            if (!fmt_.bigEndian) return;
            for (int y = 0; y < th; y++)
                for (int x = 0; x < tw; x++) std::reverse(at(tx + x, ty + y), at(tx + x, ty + y) + bpp_);
        };
        reverse();
        // Only 16 and 32 bits are possible here, as decodeTile does not get this far with one-byte
        // pixels. Source and destination are the same tile, and the stride is the framebuffer's
        // width in pixels.
        if (bpp_ == 2)
            zywrleSynthesize16LE(at(tx, ty), at(tx, ty), tw, th, width_, level, work_);
        else
            zywrleSynthesize32LE(at(tx, ty), at(tx, ty), tw, th, width_, level, work_);
        reverse();
    }

    int width_, height_;
    rfbPixelFormat fmt_{};
    int bpp_ = 4, cpixel_ = 4, cpixelOffset_ = 0;
    std::vector<uint8_t> fb_;
    z_stream zs_;
    // Scratch space for the synthesis, one int for each pixel of a full tile.
    int work_[64 * 64];
};

// ------------------------------------------------------------------ pictures

// Content kinds that steer the tile coder to each of its codings.
enum class Kind { Solid, Stripes, Noise4, Noise12, Text, ManyRuns, Gradient, Photo };

// Every channel wraps at 256, so callers may pass raw random numbers, negative values or growing
// counters. The shifts suit a format with 8-bit channels, which is how the test screens are
// painted.
uint32_t rgb(const rfbPixelFormat& f, int r, int g, int b) {
    return uint32_t(r & 255) << f.redShift | uint32_t(g & 255) << f.greenShift | uint32_t(b & 255) << f.blueShift;
}

const testcorpus::Frame& photoFrame(const rfbPixelFormat& f) { return testcorpus::cached("photo", f); }

// Fills a rectangle of a 4-byte-per-pixel screen with one kind of content. It neither marks the
// area as modified nor clips it, so the caller keeps the rectangle on the screen and marks it if
// the next request is incremental.
void paint(TestScreen& t, int x0, int y0, int w, int h, Kind kind, unsigned seed) {
    const rfbPixelFormat& f = t.screen->screenFormat;
    auto* fb = reinterpret_cast<uint32_t*>(t.fb.data());
    const int stride = t.screen->width;
    std::mt19937 rng(seed);
    const uint32_t base = rgb(f, int(rng()), int(rng()), int(rng()));
    std::vector<uint32_t> colours(16);
    for (auto& c : colours) c = rgb(f, int(rng()), int(rng()), int(rng()));
    const testcorpus::Frame& photo = photoFrame(f);
    // Picks a start in the photograph from the seed, at most 1599 across and 799 down. With the
    // 256x256 window read from there, the image has to be at least 1855 wide and 1055 high.
    const int px = int(seed * 97 % 1600), py = int(seed * 61 % 800);
    for (int y = y0; y < y0 + h; y++) {
        uint32_t* row = fb + size_t(y) * stride;
        for (int x = x0; x < x0 + w; x++) {
            switch (kind) {
            case Kind::Solid:
                row[x] = base;
                break;
            case Kind::Stripes:
                row[x] = x % 2 ? colours[1] : colours[0];
                break;
            case Kind::Noise4:
                row[x] = colours[rng() % 4];
                break;
            case Kind::Noise12:
                row[x] = colours[rng() % 12];
                break;
            case Kind::Text:  // a background with short strokes of two inks
                // About one pixel in nine is ink, drawn from two colours, so the area has three
                // colours at most.
                row[x] = rng() % 9 == 0 ? colours[rng() % 2] : base;
                break;
            case Kind::ManyRuns:  // runs of 4 pixels, each its own colour
                // Colour changes where x is a multiple of 4, counted from the screen's edge. A
                // 64x64 tile aligned to that has 16 runs in each of 64 rows, 1024 colours in all,
                // far more than the 127 a palette can hold.
                row[x] = rgb(f, x / 4 * 7 + int(seed), y * 3, x / 4 + y * 5);
                break;
            case Kind::Gradient:
                // No two neighbours in a row share a colour. Inside a 64x64 tile no channel wraps:
                // red goes from 40 to 229, green from 200 down to 74, blue from 100 to 226.
                row[x] = rgb(f, 40 + (x - x0) * 3, 200 - (y - y0) * 2, 100 + (x - x0) + (y - y0));
                break;
            case Kind::Photo:
                // Without a usable photograph the area is filled with random pixels, which still
                // differ nearly everywhere.
                row[x] = photo.ok() ? photo.pixels[size_t(py + (y - y0) % 256) * photo.width + px + (x - x0) % 256]
                                    : uint32_t(rng());
                break;
            }
        }
    }
}

// 200x150: one kind per 64x64 tile, partial tiles on the right and bottom.
void paintComposite(TestScreen& t) {
    // Rows and columns match the tiles of a full 200x150 update, whose last column is 8 wide and
    // last row 22 high. WaveletTilesAreTheTransformRoundTrip looks up Solid at 0,0, Stripes at
    // 64,0 and Photo at 0,128, so moving an entry breaks it.
    const Kind kinds[3][4] = {{Kind::Solid, Kind::Stripes, Kind::Noise4, Kind::Photo},
                              {Kind::Noise12, Kind::Text, Kind::ManyRuns, Kind::Gradient},
                              {Kind::Photo, Kind::Gradient, Kind::Solid, Kind::Text}};
    for (int ty = 0; ty < 3; ty++)
        for (int tx = 0; tx < 4; tx++) {
            const int x = tx * 64, y = ty * 64;
            // The seeds run from 1 to 12, one for each tile. They are fixed, so painting two
            // screens of the same size gives the same picture, which EightBitZywrleIsExactZrle
            // depends on.
            paint(t, x, y, std::min(64, t.screen->width - x), std::min(64, t.screen->height - y), kinds[ty][tx],
                  unsigned(ty * 4 + tx + 1));
        }
}

// ------------------------------------------------------------------ fixture

class ZRLETest : public ::testing::Test {
protected:
    // Builds a new screen, session and viewer, so the viewer's inflate stream starts together with
    // the server's deflate stream. A test that calls it more than once calls finish() in between
    // to close the old socket. A quality of -1 sends no quality pseudo-encoding at all.
    void start(int width, int height, const ViewerFormat& vf, int32_t encoding, int quality = -1) {
        t_ = std::make_unique<TestScreen>(width, height, 4);
        t_->screen->cursor = nullptr;  // no cursor drawn into the pixels
        s_ = normalSession(*t_);
        t_->screen->deferUpdateMs = 0;
        viewer_ = std::make_unique<ZrleViewer>(width, height, vf.f);
        send(s_, setPixelFormat(vf.f));
        std::vector<int32_t> encs = {encoding};
        if (quality >= 0) encs.push_back(rfbEncodingQualityLevel0 + quality);
        send(s_, setEncodings(encs));
    }
    void TearDown() override { finish(); }
    // May run twice, by hand and again from TearDown: setting peer to -1 keeps the descriptor from
    // being closed a second time.
    void finish() {
        if (s_.peer >= 0) close(s_.peer);
        s_.peer = -1;
    }
    TestScreen& t() { return *t_; }
    rfbClientPtr cl() { return s_.cl; }
    ZrleViewer& viewer() { return *viewer_; }

    // Requests (x, y, w, h), lets the server answer and decodes the answer
    // while it is being written.
    bool update(bool incremental, int x, int y, int w, int h) {
        send(s_, updateRequest(incremental, x, y, w, h));
        bool ok = false;
        // The answer can be larger than the socket buffer. Without a reader on the other end,
        // rfbUpdateClient could block on its write in this same thread.
        std::thread reader([&] { ok = viewer_->readUpdate(s_.peer); });
        rfbUpdateClient(s_.cl);
        // Joining before ok, the rects or the framebuffer are looked at makes the thread's writes
        // visible here and ends its use of viewer_.
        reader.join();
        return ok;
    }
    bool updateAll() { return update(false, 0, 0, t_->screen->width, t_->screen->height); }

    // What the viewer must hold: the framebuffer in its format.
    std::vector<uint8_t> expected(int x, int y, int w, int h) {
        // Uses the session's own translation function and tables, so a mismatch points to the tile
        // coding and not to colour conversion. Source rows are bytesPerRow apart; the output rows
        // are packed without gaps.
        const int bpp = s_.cl->format.bitsPerPixel / 8;
        std::vector<uint8_t> out(size_t(w) * h * bpp);
        char* src = t_->fb.data() + (size_t(y) * t_->screen->width + x) * 4;
        s_.cl->translatePixels(s_.cl->translateTables, &t_->screen->screenFormat, &s_.cl->format, src,
                               reinterpret_cast<char*>(out.data()), t_->screen->bytesPerRow, w, h);
        return out;
    }
    std::vector<uint8_t> expectedAll() { return expected(0, 0, t_->screen->width, t_->screen->height); }

    LogCapture log_;  // outlives the screen, whose teardown logs
    std::unique_ptr<TestScreen> t_;
    NormalSession s_;
    std::unique_ptr<ZrleViewer> viewer_;
};

// ------------------------------------------------------------------ formats

class ZRLEFormats : public ZRLETest, public ::testing::WithParamInterface<ViewerFormat> {};

TEST_P(ZRLEFormats, CompositePictureArrivesExactly) {
    const ViewerFormat& vf = GetParam();
    start(200, 150, vf, rfbEncodingZRLE);
    paintComposite(t());
    ASSERT_TRUE(updateAll()) << viewer().error;
    // A wrong CPIXEL size would normally derail the decoder first; this pins the size itself.
    EXPECT_EQ(viewer().cpixelBytes(), vf.cpixelBytes);
    ASSERT_EQ(viewer().rects.size(), 1u);
    EXPECT_EQ(viewer().rects[0].encoding, rfbEncodingZRLE);
    EXPECT_TRUE(viewer().framebuffer() == expectedAll());
    EXPECT_TRUE(viewer().nestedSubencodings.empty());
    // and an odd rectangle straddling tiles, on the same stream
    paint(t(), 30, 20, 101, 77, Kind::Noise12, 99);
    // Not incremental, so the area is sent without being marked as modified. 101x77 from the
    // rectangle's corner makes four tiles, three of them partial. The rest of the picture must
    // survive from the first update.
    ASSERT_TRUE(update(false, 30, 20, 101, 77)) << viewer().error;
    EXPECT_TRUE(viewer().framebuffer() == expectedAll());
    // Plain ZRLE must not switch the wavelet on.
    EXPECT_EQ(cl()->zywrleQuantLevel, 0);
}

// The lambda names each case after its format. GoogleTest wants these names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Viewers, ZRLEFormats,
                         ::testing::Values(kRGB888LE, kRGB888BE, kHighLE, kHighBE, kWideLE, kWideBE, kRGB565LE,
                                           kRGB565BE, kRGB555LE, kRGB555BE, kBGR233),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZRLETest, CompositeReachesEveryTileCoding) {
    start(200, 150, kRGB888LE, rfbEncodingZRLE);
    paintComposite(t());
    ASSERT_TRUE(updateAll()) << viewer().error;
    // Stripes, Noise4 and Noise12 aim at the packed codings with 2, 4 and 12 colours, and ManyRuns
    // at the runs without a palette.
    const auto& seen = viewer().subencodings;
    EXPECT_TRUE(seen.count(0)) << "raw";
    EXPECT_TRUE(seen.count(1)) << "solid";
    EXPECT_TRUE(seen.count(2)) << "two colours packed";
    EXPECT_TRUE(seen.count(4)) << "four colours packed";
    EXPECT_TRUE(seen.count(12)) << "twelve colours packed";
    EXPECT_TRUE(seen.count(128)) << "plain run-length";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& e) { return e.first >= 130; })) << "palette runs";
}

// ------------------------------------------------------------------ sizes

struct SizeCase {
    int x, y, w, h;
};

class ZRLESizes : public ZRLETest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ZRLESizes, RectangleArrivesExactly) {
    const SizeCase& c = GetParam();
    // One format with 3-byte CPIXELs and one with 2-byte big-endian pixels.
    for (const ViewerFormat* vf : {&kRGB888LE, &kRGB565BE}) {
        SCOPED_TRACE(vf->name);
        start(200, 150, *vf, rfbEncodingZRLE);
        paintComposite(t());
        ASSERT_TRUE(update(false, c.x, c.y, c.w, c.h)) << viewer().error;
        ASSERT_EQ(viewer().rects.size(), 1u);
        EXPECT_EQ(viewer().rects[0].w, c.w);
        EXPECT_EQ(viewer().rects[0].h, c.h);
        // Only the requested area is compared, as the rest of the viewer's framebuffer is still
        // zero.
        EXPECT_TRUE(viewer().region(c.x, c.y, c.w, c.h) == expected(c.x, c.y, c.w, c.h));
        // The next pass of the loop replaces the session, so its socket has to be closed here.
        finish();
    }
}

// Single pixels in two corners, sizes one below and one above a tile's 64, and strips one pixel
// thick. 129x127 gives columns of 64, 64 and 1 and rows of 64 and 63; 136,86 puts a full tile
// flush with the bottom right corner, as 136 + 64 = 200 and 86 + 64 = 150.
INSTANTIATE_TEST_SUITE_P(Rects, ZRLESizes,
                         ::testing::Values(SizeCase{0, 0, 1, 1}, SizeCase{199, 149, 1, 1}, SizeCase{5, 3, 63, 65},
                                           SizeCase{0, 0, 64, 64}, SizeCase{7, 9, 65, 63}, SizeCase{1, 2, 129, 127},
                                           SizeCase{0, 77, 200, 1}, SizeCase{133, 0, 1, 150},
                                           SizeCase{136, 86, 64, 64}));

// ------------------------------------------------------------------ tile bytes

// One 64x64 tile; checks the inflated bytes of the rectangle.
class ZRLETileBytes : public ZRLETest {
protected:
    // Sends the whole screen, checks the picture and returns the rectangle's inflated bytes. It
    // uses EXPECT because ASSERT needs a void function, so after a failure the result may be empty
    // and callers check the size before indexing.
    std::vector<uint8_t> tileBytes() {
        EXPECT_TRUE(updateAll()) << viewer().error;
        EXPECT_TRUE(viewer().framebuffer() == expectedAll());
        return viewer().rects.empty() ? std::vector<uint8_t>{} : viewer().rects[0].inflated;
    }
    uint32_t* fb() { return reinterpret_cast<uint32_t*>(t().fb.data()); }
    // the viewer's bytes of a screen pixel
    std::vector<uint8_t> viewerPixel(uint32_t screenPixel) {
        const int bpp = cl()->format.bitsPerPixel / 8;
        std::vector<uint8_t> out(static_cast<size_t>(bpp));
        // Translates a picture of 1x1 pixel: the 4 is the source's bytes per row and the two ones
        // are width and height.
        cl()->translatePixels(cl()->translateTables, &t().screen->screenFormat, &cl()->format,
                              reinterpret_cast<char*>(&screenPixel), reinterpret_cast<char*>(out.data()), 4, 1, 1);
        return out;
    }
    std::vector<uint8_t> cpixel(uint32_t screenPixel) {
        std::vector<uint8_t> p = viewerPixel(screenPixel);
        // Dropping the last byte fits only a format whose free byte comes last in memory. One-byte
        // pixels pass through unchanged.
        if (p.size() == 4) p.resize(3);  // rgb888le: bytes 0-2
        return p;
    }
    static std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

TEST_F(ZRLETileBytes, SolidTileIsTwoBytesAtEightBits) {
    start(64, 64, kBGR233, rfbEncodingZRLE);
    std::fill_n(fb(), 64 * 64, rgb(t().screen->screenFormat, 200, 30, 90));
    EXPECT_EQ(tileBytes(), cat({{1}, viewerPixel(fb()[0])}));
}

TEST_F(ZRLETileBytes, TwoColourStripesArePackedOneBitPerPixel) {
    start(64, 64, kBGR233, rfbEncodingZRLE);
    const uint32_t a = rgb(t().screen->screenFormat, 255, 255, 255), b = rgb(t().screen->screenFormat, 0, 0, 0);
    // The width is even, so the parity of i is the parity of the column and every row looks the
    // same.
    for (int i = 0; i < 64 * 64; i++) fb()[i] = i % 2 ? b : a;
    // 64 pixels at one bit make 8 bytes a row. 0x55 is 01010101: the first pixel has index 0,
    // because the palette lists colours in order of appearance.
    std::vector<uint8_t> rows(64 * 8, 0x55);
    EXPECT_EQ(tileBytes(), cat({{2}, viewerPixel(a), viewerPixel(b), rows}));
}

TEST_F(ZRLETileBytes, LongPlainRunIsSplitIntoLengthBytes) {
    // 300 pixels of one colour, then pairs of ever new colours: too many
    // colours for a palette, and runs enough to beat raw
    start(64, 64, kRGB888LE, rfbEncodingZRLE);
    const rfbPixelFormat& f = t().screen->screenFormat;
    const uint32_t first = rgb(f, 1, 2, 3);
    // 300 pixels are four full rows and 44 more, so the run crosses row ends.
    for (int i = 0; i < 300; i++) fb()[i] = first;
    // Red repeats after 256 pairs, just when i / 512 moves green on, so all 1898 pairs differ. As
    // plain runs they cost 4 bytes each, about 7600 in all, against 12288 for a raw tile.
    for (int i = 300; i < 64 * 64; i++) fb()[i] = rgb(f, i / 2, i / 512, 77);
    const std::vector<uint8_t> bytes = tileBytes();
    ASSERT_GE(bytes.size(), 6u);
    // Subencoding 128, a three-byte pixel, then the length: 1 + 255 + 44 = 300.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), cat({{128}, cpixel(first), {255, 44}}));
}

TEST_F(ZRLETileBytes, PaletteRunsOfTwoAndThree) {
    start(64, 64, kRGB888LE, rfbEncodingZRLE);
    const rfbPixelFormat& f = t().screen->screenFormat;
    const uint32_t a = rgb(f, 10, 20, 30), b = rgb(f, 200, 100, 50);
    std::fill_n(fb(), 64 * 64, a);
    std::fill_n(fb() + 10, 2, b);
    std::fill_n(fb() + 22, 3, b);
    // a: 10, b: 2, a: 10, b: 3, a: the remaining 4071 (length byte sum 4070)
    std::vector<uint8_t> tail(15, 255);
    // The last length byte is 245, the first one below 255, and so ends the length.
    tail.push_back(4070 - 15 * 255);
    // The run of two is sent as the single index 1 twice, with no length byte; the run of three
    // becomes 129, 2. The runs of ten are 128, 9: index 0 with the high bit, then the length less
    // one.
    EXPECT_EQ(tileBytes(), cat({{130}, cpixel(a), cpixel(b), {128, 9, 1, 1, 128, 9, 129, 2, 128}, tail}));
}

// 256 runs of 16 pixels.  127 colours, then any further run: too many
// colours for a palette (plain runs).  126 colours and the 127th only in the
// last run: the palette still holds them all (palette runs, 127 colours).
TEST_F(ZRLETileBytes, PaletteLimitCountsRunsAfterTheLastColour) {
    start(64, 64, kRGB888LE, rfbEncodingZRLE);
    const rfbPixelFormat& f = t().screen->screenFormat;
    // The red value alone keeps the colours distinct for every index used here, 0 to 126.
    auto colour = [&](int i) { return rgb(f, i, 255 - i, i * 3); };
    for (int run = 0; run < 256; run++)
        std::fill_n(fb() + run * 16, 16, colour(run < 127 ? run : (run - 127) % 126 + 1));
    std::vector<uint8_t> bytes = tileBytes();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 128);

    // Runs 0 to 254 cycle through colours 0 to 125 and the last run brings in colour 126, so the
    // palette reaches its limit of 127 only at the very end.
    for (int run = 0; run < 256; run++) std::fill_n(fb() + run * 16, 16, colour(run < 255 ? run % 126 : 126));
    rfbMarkRectAsModified(t().screen, 0, 0, 64, 64);
    bytes = tileBytes();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 128 + 127);
    // The subencoding byte, 381 bytes of palette, and an index and a length byte for each of the
    // 256 runs: 894 in all.
    EXPECT_EQ(bytes.size(), 1 + 127 * 3 + 256 * 2u);
}

// Which coding the estimates pick, on one 64x64 tile.
struct ChoiceCase {
    const char* name;
    bool eightBit;
    int colours;    // distinct colours used
    int runLength;  // pixels per run; 0: a random colour per pixel
    int subencoding;
};

class ZRLETileChoice : public ZRLETileBytes, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ZRLETileChoice, SmallestEstimateWins) {
    const ChoiceCase& c = GetParam();
    start(64, 64, c.eightBit ? kBGR233 : kRGB888LE, rfbEncodingZRLE);
    const rfbPixelFormat& f = t().screen->screenFormat;
    // colours that stay distinct in the viewer's format
    std::vector<uint32_t> colours;
    std::vector<std::vector<uint8_t>> seen;
    std::mt19937 rng(8);
    // Ends only if the viewer's format has enough distinct values: the 8-bit case asks for 200 out
    // of 256.
    while (int(colours.size()) < c.colours) {
        const uint32_t p = rgb(f, int(rng()), int(rng()), int(rng()));
        const std::vector<uint8_t> v = viewerPixel(p);
        // Two screen colours that translate to the same viewer bytes would be one colour to the
        // coder and would throw off the case's count.
        if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
        seen.push_back(v);
        colours.push_back(p);
    }
    // With a run length, colours are taken in turn, so neighbouring runs always differ and the
    // number of runs is exact. With 0, each pixel draws at random.
    for (int i = 0; i < 64 * 64; i++)
        fb()[i] = c.runLength ? colours[size_t(i / c.runLength % c.colours)] : colours[rng() % size_t(c.colours)];
    const std::vector<uint8_t> bytes = tileBytes();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], c.subencoding);
}

// Costs behind some of the cases: 2048 runs of two at one byte a pixel take 2 bytes each, the same
// 4096 as raw. Five colours in runs of five make 820 runs, 1640 bytes, against 2048 packed at 4
// bits. Seventeen colours are one too many for packing. 4096 lone colours would cost 16384 bytes
// as runs but 12288 raw.
INSTANTIATE_TEST_SUITE_P(
    Tiles, ZRLETileChoice,
    ::testing::Values(ChoiceCase{"tie_raw_and_runs_keeps_raw", true, 200, 2, 0},  // 4096 both ways
                      ChoiceCase{"two_colours_noise_packed", false, 2, 0, 2},
                      ChoiceCase{"three_colours_noise_packed", false, 3, 0, 3},
                      ChoiceCase{"five_colours_noise_packed", false, 5, 0, 5},
                      ChoiceCase{"five_colours_in_runs_palette_runs", false, 5, 5, 128 + 5},
                      ChoiceCase{"seventeen_colours_noise_palette_runs", false, 17, 0, 128 + 17},
                      ChoiceCase{"many_colours_in_runs_plain_runs", false, 1024, 4, 128},
                      ChoiceCase{"many_colours_noise_raw", false, 4096, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ streams

// Many updates of many kinds on one connection: the viewer's single inflate
// stream follows along; a pixel-format change midway keeps the stream.
TEST_F(ZRLETest, LongRunOnOneStream) {
    start(320, 240, kRGB888LE, rfbEncodingZRLE);
    paintComposite(t());
    ASSERT_TRUE(updateAll()) << viewer().error;
    std::mt19937 rng(42);
    size_t largest = 0;
    for (int i = 0; i < 60; i++) {
        SCOPED_TRACE("update " + std::to_string(i));
        // Both sides change format between updates, while nothing is in flight. setFormat blanks
        // the viewer's picture, so a full update must follow before the incremental ones can be
        // checked against the whole screen.
        if (i == 30) {
            send(s_, setPixelFormat(kRGB565BE.f));
            viewer().setFormat(kRGB565BE.f);
            ASSERT_TRUE(updateAll()) << viewer().error;
        }
        int w = 1 + int(rng() % 150), h = 1 + int(rng() % 120);
        if (i % 10 == 5) w = 300, h = 230;  // compresses to more than the update buffer
        // The start is drawn from what the size leaves free: a 300-wide area can begin at x 0 to
        // 20.
        const int x = int(rng() % unsigned(320 - w + 1)), y = int(rng() % unsigned(240 - h + 1));
        paint(t(), x, y, w, h, i % 10 == 5 ? Kind::Photo : Kind(rng() % 8), unsigned(i + 7));
        // The corners passed are exclusive at the right and bottom, hence x + w and y + h. The
        // request below is incremental, so only this area comes back, as one rectangle.
        rfbMarkRectAsModified(t().screen, x, y, x + w, y + h);
        ASSERT_TRUE(update(true, 0, 0, 320, 240)) << viewer().error;
        ASSERT_EQ(viewer().rects.size(), 1u);
        largest = std::max(largest, viewer().rects[0].compressed);
        ASSERT_TRUE(viewer().framebuffer() == expectedAll());
    }
    // Shows that at least one payload really was larger than the server's update buffer, so that
    // it had to be sent in several parts.
    EXPECT_GT(largest, size_t(rfbUpdateBufferSize));
}

TEST_F(ZRLETest, StatisticsCountEveryRectangleUnderZRLE) {
    for (int32_t enc : {rfbEncodingZRLE, rfbEncodingZYWRLE}) {
        SCOPED_TRACE(enc);
        start(200, 150, kRGB888LE, enc);
        paintComposite(t());
        // Sets the same level on the server and the viewer. If they differed, the viewer would
        // misread what follows a raw subencoding byte.
        viewer().level = cl()->zywrleQuantLevel = enc == rfbEncodingZYWRLE ? 1 : 0;
        ASSERT_TRUE(updateAll()) << viewer().error;
        // Saved at once, because the next update clears rects.
        const size_t first = viewer().rects[0].compressed;
        ASSERT_TRUE(update(false, 10, 10, 50, 40)) << viewer().error;
        const size_t second = viewer().rects[0].compressed;
        // Both encodings are counted under ZRLE, so the lookup is the same on either pass of the
        // loop.
        const rfbStatEntry* e = rfbStatLookupEncoding(cl(), rfbEncodingZRLE);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->countOut, 2u);
        // Each rectangle adds 16 bytes, its header and payload length, to its compressed data.
        EXPECT_EQ(e->bytesOut, 2 * 16 + first + second);
        // The size had the pixels been sent raw: a 12-byte header and 4 bytes a pixel for each
        // rectangle, 120012 + 8012 = 128024.
        EXPECT_EQ(e->rawBytesOut, uint32_t(12 + 200 * 150 * 4 + 12 + 50 * 40 * 4));
        EXPECT_EQ(rfbStatGetEncodingCountSent(cl(), rfbEncodingZYWRLE), 0);
        finish();
    }
}

TEST_F(ZRLETest, FreeingReleasesTheSessionState) {
    start(64, 64, kRGB888LE, rfbEncodingZRLE);
    ASSERT_TRUE(updateAll()) << viewer().error;
    EXPECT_NE(cl()->zrleStream, nullptr);
    EXPECT_NE(cl()->zrleTileBuf, nullptr);
    EXPECT_NE(cl()->zrlePalette, nullptr);
    rfbFreeZrleData(cl());
    EXPECT_EQ(cl()->zrleStream, nullptr);
    EXPECT_EQ(cl()->zrleTileBuf, nullptr);
    EXPECT_EQ(cl()->zrlePalette, nullptr);
    rfbFreeZrleData(cl());  // nothing left: harmless
}

// ------------------------------------------------------------------ ZYWRLE

struct LevelCase {
    int32_t encoding;
    int quality;  // -1: no quality pseudo-encoding
    int level;
};

class ZYWRLELevels : public ZRLETest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ZYWRLELevels, LevelFollowsTheRequestedQuality) {
    const LevelCase& c = GetParam();
    start(64, 64, kRGB888LE, c.encoding, c.quality);
    paint(t(), 0, 0, 64, 64, Kind::Photo, 3);
    // Nothing in the data names the level, so the viewer must be told before it decodes.
    viewer().level = c.level;
    ASSERT_TRUE(updateAll()) << viewer().error;
    EXPECT_EQ(cl()->zywrleQuantLevel, c.level);
    EXPECT_EQ(viewer().rects[0].encoding, c.encoding);
    // Nested codings appear exactly when a level is in force; the photograph is there to bring
    // about a raw tile.
    EXPECT_EQ(viewer().nestedSubencodings.empty(), c.level == 0);
}

// Quality 6 and up, or none requested, gives level 1; 5 to 3 give level 2; 2 to 0 give level 3.
// The pairs 6 and 5, and 3 and 2, sit on either side of the steps. Plain ZRLE stays at 0 even with
// a quality.
INSTANTIATE_TEST_SUITE_P(Quality, ZYWRLELevels,
                         ::testing::Values(LevelCase{rfbEncodingZRLE, -1, 0}, LevelCase{rfbEncodingZRLE, 0, 0},
                                           LevelCase{rfbEncodingZYWRLE, -1, 1}, LevelCase{rfbEncodingZYWRLE, 9, 1},
                                           LevelCase{rfbEncodingZYWRLE, 6, 1}, LevelCase{rfbEncodingZYWRLE, 5, 2},
                                           LevelCase{rfbEncodingZYWRLE, 3, 2}, LevelCase{rfbEncodingZYWRLE, 2, 3},
                                           LevelCase{rfbEncodingZYWRLE, 1, 3}, LevelCase{rfbEncodingZYWRLE, 0, 3}));

// Per-channel error of the viewer's picture against the screen, in 8-bit
// units, over a region.
struct ChannelError {
    double mean = 0;
    int max = 0;
};

// Both buffers must be in format f and equally long, and not empty: the mean divides by the number
// of pixels.
ChannelError channelError(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                          const rfbPixelFormat& f) {
    const int bpp = f.bitsPerPixel / 8;
    auto value = [&](const uint8_t* p) {
        uint32_t v = 0;
        // Builds the value from the format's byte order and not the host's, so the shifts below
        // apply to either kind.
        for (int i = 0; i < bpp; i++) v = f.bigEndian ? v << 8 | p[i] : v | uint32_t(p[i]) << (8 * i);
        return v;
    };
    ChannelError e;
    long sum = 0;
    const size_t n = got.size() / bpp;
    for (size_t i = 0; i < n; i++) {
        const uint32_t a = value(&got[i * bpp]), b = value(&want[i * bpp]);
        const int maxes[3] = {f.redMax, f.greenMax, f.blueMax}, shifts[3] = {f.redShift, f.greenShift, f.blueShift};
        for (int c = 0; c < 3; c++) {
            // Scales the channel to 0-255, rounding down: a 5-bit 16 becomes 16 * 255 / 31 = 131.
            const int ca = int((a >> shifts[c]) & maxes[c]) * 255 / maxes[c];
            const int cb = int((b >> shifts[c]) & maxes[c]) * 255 / maxes[c];
            sum += std::abs(ca - cb);
            e.max = std::max(e.max, std::abs(ca - cb));
        }
    }
    e.mean = double(sum) / (3.0 * n);
    return e;
}

using Transform = void* (*)(void*, const void*, int, int, int, int, int*);

struct ZywrleCase {
    ViewerFormat vf;
    int quality, level;
    Transform analysis;  // the server's, for this format
};

// What the transform alone makes of a tile: the server's analysis, then the
// client library's synthesis (run on byte-reversed pixels for big-endian
// formats, the mirror of the big-endian analysis).
std::vector<uint8_t> transformRoundTrip(std::vector<uint8_t> tile, int w, int h, const ZywrleCase& c) {
    // The tile is a copy and is packed, so its width is also the stride, unlike in the viewer,
    // where the stride is the framebuffer's width.
    std::vector<int> work(64 * 64);
    const size_t bpp = c.vf.f.bitsPerPixel / 8;
    c.analysis(tile.data(), tile.data(), w, h, w, c.level, work.data());
    auto reverse = [&] {
        if (c.vf.f.bigEndian)
            for (size_t i = 0; i < tile.size(); i += bpp) std::reverse(&tile[i], &tile[i + bpp]);
    };
    reverse();
    (bpp == 2 ? zywrleSynthesize16LE : zywrleSynthesize32LE)(tile.data(), tile.data(), w, h, w, c.level, work.data());
    reverse();
    return tile;
}

class ZYWRLEPictures : public ZRLETest, public ::testing::WithParamInterface<ZywrleCase> {
protected:
    // Checks every tile of the last update: one that went through the
    // wavelet is exactly the transform's round trip of the screen's tile
    // (the nested coding loses nothing); any other is exact.  Returns how
    // many went through the wavelet.
    int checkTiles() {
        const ZywrleCase& c = GetParam();
        // Positions in this list are tile corners counted from each rectangle's origin, so the
        // loops below step exactly as decodeRect does.
        const auto& wavelet = viewer().waveletTiles;
        int transformed = 0;
        for (const auto& r : viewer().rects)
            for (int ty = r.y; ty < r.y + r.h; ty += 64)
                for (int tx = r.x; tx < r.x + r.w; tx += 64) {
                    const int tw = std::min(64, r.x + r.w - tx), th = std::min(64, r.y + r.h - ty);
                    const bool viaWavelet =
                        std::find(wavelet.begin(), wavelet.end(), std::pair{tx, ty}) != wavelet.end();
                    // The starting point is the tile in the viewer's format, since the wavelet
                    // works on translated pixels.
                    std::vector<uint8_t> want = expected(tx, ty, tw, th);
                    if (viaWavelet) {
                        want = transformRoundTrip(want, tw, th, c);
                        transformed++;
                    }
                    EXPECT_TRUE(viewer().region(tx, ty, tw, th) == want)
                        << "tile at " << tx << "," << ty << (viaWavelet ? " (wavelet)" : "");
                }
        return transformed;
    }
};

TEST_P(ZYWRLEPictures, WaveletTilesAreTheTransformRoundTrip) {
    const ZywrleCase& c = GetParam();
    start(200, 150, c.vf, rfbEncodingZYWRLE, c.quality);
    paintComposite(t());
    viewer().level = c.level;
    ASSERT_TRUE(updateAll()) << viewer().error;
    // An assertion, since with different levels on the two sides the comparison of tiles would say
    // nothing.
    ASSERT_EQ(cl()->zywrleQuantLevel, c.level);
    EXPECT_GT(checkTiles(), 0);
    const auto& wavelet = viewer().waveletTiles;
    EXPECT_NE(std::find(wavelet.begin(), wavelet.end(), std::pair{0, 128}), wavelet.end()) << "photograph";
    EXPECT_EQ(std::find(wavelet.begin(), wavelet.end(), std::pair{0, 0}), wavelet.end()) << "solid";
    EXPECT_EQ(std::find(wavelet.begin(), wavelet.end(), std::pair{64, 0}), wavelet.end()) << "stripes";
    // a second, unaligned update on the same stream
    paint(t(), 37, 41, 90, 70, Kind::Photo, 17);
    // 90x70 splits into tiles 64 and 26 wide and 64 and 6 high, so partial sizes go through the
    // transform as well.
    ASSERT_TRUE(update(false, 37, 41, 90, 70)) << viewer().error;
    EXPECT_GT(checkTiles(), 0);
}

// Formats whose CPIXELs are the bytes the wavelet reads: 8-bit channels in
// memory bytes 0-2 (little-endian) or 1-3 (big-endian), 5-6-5.
INSTANTIATE_TEST_SUITE_P(Viewers, ZYWRLEPictures,
                         ::testing::Values(ZywrleCase{kRGB888LE, 9, 1, zywrleAnalyze32LE},
                                           ZywrleCase{kRGB888LE, 4, 2, zywrleAnalyze32LE},
                                           ZywrleCase{kRGB888LE, 0, 3, zywrleAnalyze32LE},
                                           ZywrleCase{kRGB888BE, 7, 1, zywrleAnalyze32BE},
                                           ZywrleCase{kRGB888BE, 1, 3, zywrleAnalyze32BE},
                                           ZywrleCase{kRGB565LE, 8, 1, zywrleAnalyze16LE},
                                           ZywrleCase{kRGB565LE, 3, 2, zywrleAnalyze16LE},
                                           ZywrleCase{kRGB565BE, 2, 3, zywrleAnalyze16BE}),
                         [](const auto& info) {
                             return std::string(info.param.vf.name) + "_q" + std::to_string(info.param.quality);
                         });

// Colour in the high three bytes of a little-endian value, the low three
// of a big-endian one, or all four (30-bit): the wavelet would work on the
// wrong bytes, so such a viewer gets no raw tile and sees the picture
// exactly, photograph and noise included, at every level.
class ZYWRLEExactLayouts : public ZRLETest, public ::testing::WithParamInterface<std::tuple<ViewerFormat, int>> {};

TEST_P(ZYWRLEExactLayouts, PicturesArriveExactlyWithoutRawTiles) {
    const auto& [vf, quality] = GetParam();
    start(200, 150, vf, rfbEncodingZYWRLE, quality);
    paintComposite(t());
    // Would make the decoder treat any raw tile as a wavelet tile.
    viewer().level = 3;  // any synthesis would show as a difference
    ASSERT_TRUE(updateAll()) << viewer().error;
    // The wavelet has been asked for and a level is set, so the absence of raw tiles comes from
    // the pixel layout.
    ASSERT_GT(cl()->zywrleQuantLevel, 0);
    EXPECT_EQ(viewer().rects[0].encoding, rfbEncodingZYWRLE);
    EXPECT_EQ(viewer().subencodings.count(0), 0u) << "raw tile";
    EXPECT_TRUE(viewer().waveletTiles.empty());
    EXPECT_TRUE(viewer().framebuffer() == expectedAll());
    paint(t(), 37, 41, 90, 70, Kind::Noise12, 17);
    ASSERT_TRUE(update(false, 37, 41, 90, 70)) << viewer().error;
    EXPECT_TRUE(viewer().framebuffer() == expectedAll());
}

INSTANTIATE_TEST_SUITE_P(Viewers, ZYWRLEExactLayouts,
                         ::testing::Combine(::testing::Values(kHighLE, kHighBE, kWideLE, kWideBE),
                                            ::testing::Values(9, 0)),
                         [](const auto& info) {
                             // Joins format and quality, as either one alone would repeat among
                             // the eight combinations.
                             return std::string(std::get<0>(info.param).name) + "_q" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_F(ZRLETest, ZywrleRawTileCarriesASecondCoding) {
    start(64, 64, kRGB888LE, rfbEncodingZYWRLE, 9);
    paint(t(), 0, 0, 64, 64, Kind::Gradient, 1);
    viewer().level = 1;
    ASSERT_TRUE(updateAll()) << viewer().error;
    const std::vector<uint8_t>& bytes = viewer().rects[0].inflated;
    ASSERT_GE(bytes.size(), 2u);
    // The raw marker, which at a wavelet level announces the second coding; bytes[1] is that
    // coding's own subencoding.
    EXPECT_EQ(bytes[0], 0);
    // the transformed gradient has long runs of zero coefficients
    EXPECT_TRUE(bytes[1] == 128 || bytes[1] >= 130) << int(bytes[1]);
    // The limit is 6144 bytes, half of 64 * 64 pixels at 3 bytes each.
    EXPECT_LT(bytes.size(), 64 * 64 * 3 / 2u);  // half the raw tile
    EXPECT_LE(channelError(viewer().framebuffer(), expectedAll(), kRGB888LE.f).max, 6);
}

TEST_F(ZRLETest, ZywrleTileNarrowerThanTheLevelIsNestedButUntransformed) {
    // level 3 and a 5-pixel-wide rectangle: the second coding holds the
    // pixels themselves, so the picture is exact
    start(64, 64, kRGB888LE, rfbEncodingZYWRLE, 0);
    paint(t(), 0, 0, 64, 64, Kind::Photo, 5);
    viewer().level = 3;
    // A width of 5 is below 8, the smallest that can be halved evenly three times.
    ASSERT_TRUE(update(false, 10, 0, 5, 64)) << viewer().error;
    EXPECT_EQ(viewer().rects[0].inflated[0], 0);
    EXPECT_FALSE(viewer().nestedSubencodings.empty());
    EXPECT_TRUE(viewer().region(10, 0, 5, 64) == expected(10, 0, 5, 64));
}

TEST_F(ZRLETest, EightBitZywrleIsExactZrle) {
    start(200, 150, kBGR233, rfbEncodingZRLE);
    paintComposite(t());
    ASSERT_TRUE(updateAll()) << viewer().error;
    // A copy, because the second start() replaces the viewer that owns the bytes.
    const std::vector<uint8_t> zrle = viewer().rects[0].inflated;
    finish();

    start(200, 150, kBGR233, rfbEncodingZYWRLE, 0);
    paintComposite(t());
    viewer().level = 3;  // the viewer's decoder has no 8-bit wavelet either
    ASSERT_TRUE(updateAll()) << viewer().error;
    EXPECT_EQ(viewer().rects[0].encoding, rfbEncodingZYWRLE);
    // The level still follows the requested quality; it just has no effect on one-byte pixels.
    EXPECT_EQ(cl()->zywrleQuantLevel, 3);
    EXPECT_TRUE(viewer().nestedSubencodings.empty());
    EXPECT_TRUE(viewer().framebuffer() == expectedAll());
    EXPECT_TRUE(viewer().rects[0].inflated == zrle);  // the same tile codings
}

}  // namespace
