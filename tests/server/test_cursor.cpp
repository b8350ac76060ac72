// Cursor records (text pictures, masks, conversions, freeing), the shape and
// position pseudo-rectangles on a real connection, and drawing the cursor
// into the framebuffer and taking it out again.
#include <bit>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "protocol/rfbswap.h"
#include "support/formats.h"
#include "support/test_util.h"

using testutil::LogCapture;
using testutil::TestScreen;

namespace {

using Bytes = std::vector<uint8_t>;

// Rounds up to whole bytes: width 8 takes 1 byte, width 9 takes 2, and width 0 takes none, which
// the cursors without width below rely on.
int rowBytes(int w) { return (w + 7) / 8; }

// The leftmost pixel is the high bit of its byte and rows start on byte boundaries. For w = 10, x
// = 9, y = 1 this reads byte 1 * 2 + 1 = 3 with mask 0x40. There is no range check, so callers
// keep x inside the padded row.
bool bit(const uint8_t* bits, int w, int x, int y) { return bits[y * rowBytes(w) + x / 8] & (0x80 >> (x % 8)); }

// ---------------------------------------------------------------- pixel formats

// Host byte order; depth 24 at 32 bits per pixel.
rfbPixelFormat trueColour(int bpp, int rMax, int gMax, int bMax, int rShift, int gShift, int bShift) {
    return testformats::makeFormat(bpp, bpp == 32 ? 24 : bpp, testformats::kHostBigEndian, rMax, gMax, bMax, rShift,
                                   gShift, bShift);
}

// The 8-bit format has red in the lowest bits while the other two have it at the top, so code that
// assumes one channel order fails at some depth. Any size other than 1 or 2 gets the 32-bit
// format.
rfbPixelFormat formatFor(int bytesPerPixel) {
    switch (bytesPerPixel) {
    case 1:
        return trueColour(8, 7, 7, 3, 0, 3, 6);
    case 2:
        return trueColour(16, 31, 63, 31, 11, 5, 0);
    default:
        return trueColour(32, 255, 255, 255, 16, 8, 0);
    }
}

// Gives the shift that byte i of an n-byte integer has in host memory. For n = 4, byte 0 has shift
// 0 on a little-endian host and 24 on a big-endian one.
int hostShift(int i, int n) { return std::endian::native == std::endian::little ? 8 * i : 8 * (n - 1 - i); }
// Going byte by byte lets the same code read 1, 2 or 4 byte pixels at odd addresses, which padded
// rows produce. Bits above the n bytes stay zero.
uint32_t readHost(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t{p[i]} << hostShift(i, n);
    return v;
}
// Inverse of readHost. Bits of v above the n bytes are dropped.
void writeHost(uint8_t* p, uint32_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> hostShift(i, n));
}

// A pixel of the format from 16-bit colour channels, as bytes in the
// format's byte order.
Bytes pixelBytes(const rfbPixelFormat& f, unsigned r, unsigned g, unsigned b) {
    // The scaling truncates: 0x8000 with a maximum of 255 gives 32768 * 255 / 65535 = 127. Even
    // with a 16-bit maximum the product still fits 32 unsigned bits.
    const uint32_t v = (r * f.redMax / 65535u) << f.redShift | (g * f.greenMax / 65535u) << f.greenShift |
                       (b * f.blueMax / 65535u) << f.blueShift;
    const int n = f.bitsPerPixel / 8;
    Bytes out(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (f.bigEndian ? n - 1 - i : i)));
    return out;
}

// ---------------------------------------------------------------- a screen without sessions

struct DrawScreen {
    // The record comes from calloc, so whatever the constructor does not set, the cursor pointer
    // included, starts as zero. frameBuffer points into fb, so fb must keep its size and storage
    // after construction.
    rfbScreen* s;
    std::vector<char> fb;
    DrawScreen(int w, int h, int bpp, int rowPadding = 0) {
        s = static_cast<rfbScreen*>(calloc(1, sizeof(rfbScreen)));
        s->width = w;
        s->height = h;
        s->bitsPerPixel = 8 * bpp;
        // With padding the row length differs from width times pixel size, so code that steps
        // through rows by width alone lands in the wrong place.
        s->bytesPerRow = w * bpp + rowPadding;
        s->screenFormat = formatFor(bpp);
        fb.resize(static_cast<size_t>(s->bytesPerRow) * h);
        s->frameBuffer = fb.data();
        pthread_mutex_init(&s->cursorLock, nullptr);
    }
    ~DrawScreen() {
        // This may still be null when nothing was drawn, which free accepts. The cursor is not
        // released here: tests that hand over a heap cursor take it out with rfbSetCursor(s,
        // nullptr) before the end.
        free(s->savedUnderCursor);
        pthread_mutex_destroy(&s->cursorLock);
        free(s);
    }
    // Fills the row padding too, so a comparison of the whole buffer also catches writes past the
    // end of a row. The same seed gives the same bytes.
    void randomise(unsigned seed) {
        std::mt19937 rng(seed);
        for (char& c : fb) c = static_cast<char>(rng());
    }
};

// A bare viewer record with no socket and no thread, not entered in any list of the screen. It
// holds just what showing, hiding and marking the cursor need, and must go before the screen it
// points to, so tests declare it after the DrawScreen.
struct FakeViewer {
    rfbClientPtr cl;
    explicit FakeViewer(rfbScreen* s, int x = 0, int y = 0) {
        cl = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
        cl->screen = s;
        cl->viewScreen = s;
        cl->format = s->screenFormat;
        cl->translatePixels = rfbTranslateNone;
        // Starts empty, so anything found in it later was added by the calls under test.
        cl->dirtyArea = sraRgnCreate();
        pthread_mutex_init(&cl->regionLock, nullptr);
        pthread_cond_init(&cl->regionCond, nullptr);
        cl->shownCursorX = x;
        cl->shownCursorY = y;
    }
    ~FakeViewer() {
        sraRgnDestroy(cl->dirtyArea);
        pthread_mutex_destroy(&cl->regionLock);
        pthread_cond_destroy(&cl->regionCond);
        free(cl);
    }
};

// Two regions are equal when neither has a part outside the other, however their rectangles are
// split. Subtraction changes its first argument, so it works on copies and leaves a and b as they
// were.
bool sameRegion(sraRgn* a, sraRgn* b) {
    sraRgn* x = sraRgnCreateRgn(a);
    sraRgn* y = sraRgnCreateRgn(b);
    sraRgnSubtract(x, b);
    sraRgnSubtract(y, a);
    const bool same = sraRgnEmpty(x) && sraRgnEmpty(y);
    sraRgnDestroy(x);
    sraRgnDestroy(y);
    return same;
}

// A cursor record whose buffers live in the test.
struct OwnedCursor {
    // Zeroed, so the ownership flags are off and the library must not free the vectors' storage.
    // The record's pointers survive a move of the struct, because a moved vector keeps its heap
    // block, and makeCursor depends on that when it returns one by value.
    rfbCursor c{};
    Bytes shape, mask, rich, alpha;
    OwnedCursor(int w, int h, int hotX, int hotY) {
        c.width = static_cast<unsigned short>(w);
        c.height = static_cast<unsigned short>(h);
        c.hotX = static_cast<unsigned short>(hotX);
        c.hotY = static_cast<unsigned short>(hotY);
        // With a width or height of zero both vectors are empty, so a test must not touch element
        // 0 without looking first.
        shape.assign(static_cast<size_t>(h * rowBytes(w)), 0);
        mask.assign(shape.size(), 0);
        c.shapeBits = shape.data();
        c.maskBits = mask.data();
    }
};

// ================================================================ records

TEST(CursorMake, PictureWithoutMaskGrowsTheShapeByOnePixel) {
    rfbCursor* c = rfbMakeXCursor(3, 2, "x x x ", nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 3);
    EXPECT_EQ(c->height, 2);
    // The text is read row after row without separators: "x x" gives 101 and 0xA0, then " x "
    // gives 010 and 0x40.
    EXPECT_EQ(c->shapeBits[0], 0xA0);
    EXPECT_EQ(c->shapeBits[1], 0x40);
    // Columns 0 and 2 of the first row spread to columns 0 to 3, which is 0xF0, and the same
    // growth reaches down into the second row.
    EXPECT_EQ(c->maskBits[0], 0xF0);  // not cut to the width of 3
    EXPECT_EQ(c->maskBits[1], 0xF0);
    EXPECT_EQ(c->hotX, 0);
    EXPECT_EQ(c->hotY, 0);
    // The AND is 0xFFFF just when all three channels are, and the OR is 0 just when all three are:
    // white on black by default.
    EXPECT_EQ(c->fgRed & c->fgGreen & c->fgBlue, 0xFFFF);
    EXPECT_EQ(c->bgRed | c->bgGreen | c->bgBlue, 0);
    // All parts are flagged as owned, so the single rfbFreeCursor call releases the bitmaps and
    // the record.
    EXPECT_TRUE(c->ownsRecord && c->ownsShapeBits && c->ownsMaskBits);
    EXPECT_FALSE(c->ownsRichPixels);
    EXPECT_EQ(c->richPixels, nullptr);
    rfbFreeCursor(c);
}

TEST(CursorMake, MaskTextIsReadLikeThePicture) {
    const char* picture =
        "          "
        "   ##     "
        "          ";
    // The text has 32 characters for 30 pixels. Characters 10 to 19 read ".  ....  ." and give
    // 0x9E 0x40; 20 to 29 start with two dots and give 0xC0 0x00. The last two characters, a space
    // and a dot, have no effect.
    const char* mask =
        "..........."
        "  ....  ..."
        "         .";
    rfbCursor* c = rfbMakeXCursor(10, 3, picture, mask);
    ASSERT_NE(c, nullptr);
    const uint8_t shape[] = {0x00, 0x00, 0x18, 0x00, 0x00, 0x00};
    // rows of 10 characters: the 11th of the first row starts the second
    const uint8_t expectMask[] = {0xFF, 0xC0, 0x9E, 0x40, 0xC0, 0x00};
    EXPECT_EQ(memcmp(c->shapeBits, shape, 6), 0);
    EXPECT_EQ(memcmp(c->maskBits, expectMask, 6), 0);
    rfbFreeCursor(c);
}

TEST(CursorMake, PictureEndingEarlyLeavesTheRestClear) {
    // Nine characters fill the first row and one pixel of the second. The empty mask text is not
    // the same as a null one: it gives a clear mask, where null would have grown one from the
    // shape.
    rfbCursor* c = rfbMakeXCursor(8, 4, "xxxxxxxxx", "");
    ASSERT_NE(c, nullptr);
    const uint8_t shape[] = {0xFF, 0x80, 0x00, 0x00};
    EXPECT_EQ(memcmp(c->shapeBits, shape, 4), 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(c->maskBits[i], 0);
    rfbFreeCursor(c);
}

// Growth by one pixel in all eight directions, over the padded row width.
Bytes grownReference(int w, int h, const Bytes& shape) {
    // Padding bits count as pixels here. For width 3 the row is 8 pixels wide, so growth may set
    // column 3, as the first record test expects.
    const int pw = rowBytes(w) * 8;
    Bytes out(shape.size(), 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < pw; x++) {
            bool any = false;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int sx = x + dx, sy = y + dy;
                    // The range checks must come before bit(), which would otherwise read outside
                    // the shape at the borders.
                    if (sx >= 0 && sx < pw && sy >= 0 && sy < h && bit(shape.data(), w, sx, sy)) any = true;
                }
            if (any) out[static_cast<size_t>(y * rowBytes(w) + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    return out;
}

TEST(CursorMask, GrowthMatchesEightNeighbourDilation) {
    std::mt19937 rng(7);
    // The widths lie below, at and above byte boundaries (7, 8, 9 and 16, 17), so growth has to
    // carry over from one byte to the next.
    for (auto [w, h] : {std::pair{1, 1}, {7, 3}, {8, 8}, {9, 5}, {16, 2}, {17, 9}, {30, 12}}) {
        for (int round = 0; round < 20; round++) {
            Bytes shape(static_cast<size_t>(h * rowBytes(w)));
            // A density of 2 sets about half of the bits, and 6 sets about one in six.
            const unsigned density = round % 3 == 0 ? 2 : 6;  // sparse and dense pictures
            // The padding bits at the row ends are filled at random as well, and the reference
            // grows them like real pixels.
            for (auto& b : shape)
                for (int i = 0; i < 8; i++)
                    if (rng() % density == 0) b |= static_cast<uint8_t>(1 << i);
            unsigned char* mask = rfbMakeMaskForXCursor(w, h, shape.data());
            ASSERT_NE(mask, nullptr);
            // The mask has the same row layout and size as the shape. It is a malloc block that
            // the caller releases with free.
            EXPECT_EQ(Bytes(mask, mask + shape.size()), grownReference(w, h, shape)) << w << "x" << h;
            free(mask);
        }
    }
}

// The error diffusion, written out independently.
Bytes ditherReference(int w, int h, const Bytes& alpha) {
    Bytes out(static_cast<size_t>(h * rowBytes(w)), 0);
    // Holds, per column, the error handed down to the next row.
    std::vector<int> err(static_cast<size_t>(w), 0);
    // The error carried to the right is not reset at the start of a row, so the end of one row
    // influences the start of the next.
    int e = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            e += alpha[static_cast<size_t>(y * w + x)] + err[static_cast<size_t>(x)];
            // A pixel is set from 128 up and then counts as a full 255, so the error left over can
            // be negative.
            if (e >= 128) {
                out[static_cast<size_t>(y * rowBytes(w) + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
                e -= 255;
            }
            // Shares of 1/16, 5/16 and 3/16 go to the next row, and the rest stays in e for the
            // next pixel. With a first alpha of 128 the pixel is set and e = -127; the shares are
            // -7, -39 and -23, leaving -58. A second 128 then reaches just 70 and stays clear. The
            // divisions truncate toward zero, and exact agreement depends on that.
            const int r = e / 16, m = e * 5 / 16, l = e * 3 / 16;
            e -= r + m + l;
            // These writes touch the current column and the two before it, whose errors from the
            // row above are already used up, so the new values are first read in the next row.
            err[static_cast<size_t>(x)] = r;
            if (x > 0) err[static_cast<size_t>(x - 1)] = m;
            if (x > 1) err[static_cast<size_t>(x - 2)] = l;
        }
    return out;
}

TEST(CursorMask, AlphaErrorDiffusionMatchesReference) {
    std::mt19937 rng(11);
    for (auto [w, h] : {std::pair{1, 1}, {3, 7}, {8, 8}, {13, 5}, {33, 4}}) {
        Bytes alpha(static_cast<size_t>(w * h));
        for (auto& a : alpha) a = static_cast<uint8_t>(rng());
        unsigned char* mask = rfbMakeMaskFromAlphaSource(w, h, alpha.data());
        ASSERT_NE(mask, nullptr);
        const Bytes expect = ditherReference(w, h, alpha);
        EXPECT_EQ(Bytes(mask, mask + expect.size()), expect) << w << "x" << h;
        free(mask);
    }
    // Full alpha leaves no error (255 - 255 = 0) and zero alpha never reaches 128, so these two
    // results are known without the reference. The half alpha pattern is compared with it.
    const Bytes opaque(8, 255), clear(8, 0), half(16, 128);
    unsigned char* m1 = rfbMakeMaskFromAlphaSource(8, 1, opaque.data());
    unsigned char* m2 = rfbMakeMaskFromAlphaSource(8, 1, clear.data());
    unsigned char* m3 = rfbMakeMaskFromAlphaSource(16, 1, half.data());
    EXPECT_EQ(m1[0], 0xFF);
    EXPECT_EQ(m2[0], 0x00);
    EXPECT_EQ(Bytes(m3, m3 + 2), ditherReference(16, 1, half));
    free(m1);
    free(m2);
    free(m3);
}

TEST(CursorMask, LsbBitmapsAreReversedByteByByte) {
    // Checks the whole table, bit b going to bit 7 - b.
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b)) r |= 0x80 >> b;
        ASSERT_EQ(rfbReverseByte[i], r) << i;
    }
    // 12 x 2: two bytes per row; the byte after them is not touched
    uint8_t bits[] = {0x01, 0x0F, 0x80, 0x35, 0x77};
    rfbConvertLSBCursorBitmapOrMask(12, 2, bits);
    // Bytes are reversed one at a time and keep their places: 0x35 is 00110101 and becomes
    // 10101100, 0xAC. The fifth byte lies beyond 2 rows of 2 bytes and guards against an overrun.
    const uint8_t expect[] = {0x80, 0xF0, 0x01, 0xAC, 0x77};
    EXPECT_EQ(memcmp(bits, expect, sizeof bits), 0);
}

// ================================================================ conversions

class CursorConvert : public ::testing::TestWithParam<int> {
protected:
    // Supplies just the pixel format for the conversions. Its 4 x 4 size has no bearing on the
    // cursors, which are larger.
    DrawScreen ds{4, 4, GetParam()};
    int bpp() const { return GetParam(); }
};

TEST_P(CursorConvert, RichFormCarriesForegroundAndBackgroundPixels) {
    std::mt19937 rng(3);
    OwnedCursor oc(10, 3, 0, 0);
    // The six padding bits of each row are random too. The conversion to pixels must leave them
    // out, as a row has 10 pixels.
    for (auto& b : oc.shape) b = static_cast<uint8_t>(rng());
    oc.c.fgRed = 0xFFFF, oc.c.fgGreen = 0x8000, oc.c.fgBlue = 0x1234;
    oc.c.bgRed = 0x0101, oc.c.bgGreen = 0xFEFE, oc.c.bgBlue = 0x7FFF;
    rfbMakeRichCursorFromXCursor(ds.s, &oc.c);
    ASSERT_NE(oc.c.richPixels, nullptr);
    EXPECT_TRUE(oc.c.ownsRichPixels);
    // The two colours must stay different at the lowest depth, or the way back could not tell them
    // apart. At 8 bits they become 0x1F and 0x70.
    const Bytes fg = pixelBytes(ds.s->screenFormat, 0xFFFF, 0x8000, 0x1234);
    const Bytes bg = pixelBytes(ds.s->screenFormat, 0x0101, 0xFEFE, 0x7FFF);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 10; x++) {
            const uint8_t* p = oc.c.richPixels + (y * 10 + x) * bpp();
            EXPECT_EQ(Bytes(p, p + bpp()), bit(oc.shape.data(), 10, x, y) ? fg : bg) << x << "," << y;
        }
    // built again from the same shape, the two-colour form comes back
    const Bytes shape = oc.shape;
    // A null shape makes the conversion allocate a new one. The old buffer belongs to the vector
    // and is not lost.
    oc.c.shapeBits = nullptr;
    rfbMakeXCursorFromRichCursor(ds.s, &oc.c);
    ASSERT_NE(oc.c.shapeBits, nullptr);
    EXPECT_TRUE(oc.c.ownsShapeBits);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 10; x++) EXPECT_EQ(bit(oc.c.shapeBits, 10, x, y), bit(shape.data(), 10, x, y));
    EXPECT_EQ(oc.c.fgRed, 0xFFFF);
    EXPECT_EQ(oc.c.fgGreen, 0x8000);  // colours given: kept
    // The pixels from the first conversion are flagged as owned, so the second one has to release
    // them before storing its own. The frees below then cover what is left, as this record is not
    // passed to rfbFreeCursor.
    rfbMakeRichCursorFromXCursor(ds.s, &oc.c);  // rebuilding replaces the owned form
    free(oc.c.richPixels);
    free(oc.c.shapeBits);
}

TEST_P(CursorConvert, WithoutColoursLightPixelsBecomeWhiteForeground) {
    const rfbPixelFormat& f = ds.s->screenFormat;
    std::mt19937 rng(5);
    const int w = 9, h = 4;
    OwnedCursor oc(w, h, 0, 0);
    oc.rich.resize(static_cast<size_t>(w * h * bpp()));
    std::vector<bool> expect;
    for (int i = 0; i < w * h; i++) {
        const unsigned r = rng() % (f.redMax + 1u), g = rng() % (f.greenMax + 1u), b = rng() % (f.blueMax + 1u);
        // Written in host byte order, the order of the screen's format, so the channels sit where
        // the conversion looks for them.
        writeHost(&oc.rich[static_cast<size_t>(i * bpp())],
                  r << f.redShift | g << f.greenShift | b << f.blueShift, bpp());
        // Each channel is scaled to 0..255 with truncation and the sum is compared with 384. At 32
        // bits, 128 + 128 + 128 = 384 is light while 127 + 128 + 128 = 383 is dark.
        expect.push_back(r * 255 / f.redMax + g * 255 / f.greenMax + b * 255 / f.blueMax >= 384);
    }
    oc.c.richPixels = oc.rich.data();
    // Both colours of the record are still zero, which is the case of no colours given.
    oc.c.shapeBits = nullptr;
    rfbMakeXCursorFromRichCursor(ds.s, &oc.c);
    for (int i = 0; i < w * h; i++)
        EXPECT_EQ(bit(oc.c.shapeBits, w, i % w, i / w), expect[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(oc.c.fgRed & oc.c.fgGreen & oc.c.fgBlue, 0xFFFF);
    EXPECT_EQ(oc.c.bgRed | oc.c.bgGreen | oc.c.bgBlue, 0);
    free(oc.c.shapeBits);
}

TEST_P(CursorConvert, GivenBackgroundEveryOtherPixelIsForeground) {
    const int w = 5, h = 2;
    OwnedCursor oc(w, h, 0, 0);
    oc.c.bgRed = 0x4000, oc.c.bgGreen = 0x8000, oc.c.bgBlue = 0xC000;
    const Bytes bg = pixelBytes(ds.s->screenFormat, 0x4000, 0x8000, 0xC000);
    // Foreground and background alternate irregularly over two rows of 5 pixels, so a mistake in
    // the row padding shifts the pattern and shows up.
    const bool isBg[w * h] = {true, false, true, true, false, false, true, false, false, true};
    std::mt19937 rng(9);
    for (bool b : isBg) {
        if (b) {
            oc.rich.insert(oc.rich.end(), bg.begin(), bg.end());
        } else {
            Bytes other = bg;
            // One flipped bit is enough to make a pixel foreground. At 32 bits it may fall in the
            // byte that no channel uses, so the whole pixel counts in the comparison.
            other[rng() % other.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
            oc.rich.insert(oc.rich.end(), other.begin(), other.end());
        }
    }
    oc.c.richPixels = oc.rich.data();
    oc.c.shapeBits = nullptr;
    rfbMakeXCursorFromRichCursor(ds.s, &oc.c);
    for (int i = 0; i < w * h; i++) EXPECT_EQ(bit(oc.c.shapeBits, w, i % w, i / w), !isBg[i]) << i;
    EXPECT_EQ(oc.c.fgRed, 0);  // the foreground is left as it was
    free(oc.c.shapeBits);
}

INSTANTIATE_TEST_SUITE_P(CursorDepths, CursorConvert, ::testing::Values(1, 2, 4),
                         [](const auto& i) { return std::to_string(i.param * 8) + "bit"; });

TEST(CursorConvert32, BrightnessExample) {
    DrawScreen ds(4, 4, 4);
    OwnedCursor oc(2, 1, 0, 0);
    oc.rich.resize(8);
    // The sums are 200 + 200 + 0 = 400 and 100 + 100 + 100 = 300. With the limit at 384 the first
    // pixel is foreground and the second is not, which gives 0x80.
    writeHost(&oc.rich[0], 200u << 16 | 200u << 8, 4);
    writeHost(&oc.rich[4], 100u << 16 | 100u << 8 | 100u, 4);
    oc.c.richPixels = oc.rich.data();
    oc.c.shapeBits = nullptr;
    rfbMakeXCursorFromRichCursor(ds.s, &oc.c);
    EXPECT_EQ(oc.c.shapeBits[0], 0x80);
    EXPECT_EQ(oc.c.fgBlue, 0xFFFF);
    free(oc.c.shapeBits);
}

// With no ownership flag set the call must not even clear the pointers, unlike the next test,
// where some parts are owned. A null cursor is accepted as well.
TEST(CursorFree, RecordThatOwnsNothingIsLeftAsItIs) {
    OwnedCursor oc(8, 7, 3, 3);
    rfbCursor before = oc.c;
    rfbFreeCursor(&oc.c);
    EXPECT_EQ(memcmp(&before, &oc.c, sizeof before), 0);
    rfbFreeCursor(nullptr);
}

TEST(CursorFree, RecordNotOwnedIsEmptiedForReuse) {
    OwnedCursor oc(8, 2, 0, 0);
    oc.c.ownsShapeBits = RFB_TRUE;
    oc.c.shapeBits = static_cast<unsigned char*>(calloc(2, 1));
    oc.c.ownsRichPixels = RFB_TRUE;
    oc.c.richPixels = static_cast<unsigned char*>(calloc(16, 4));
    // No ownership flag is set for the alpha plane and the test does not free it, so rfbFreeCursor
    // is relied on to do so.
    oc.c.alphaChannel = static_cast<unsigned char*>(calloc(16, 1));
    // maskBits stays the test's (not owned): dropped, not freed
    rfbFreeCursor(&oc.c);
    EXPECT_FALSE(oc.c.ownsShapeBits || oc.c.ownsMaskBits || oc.c.ownsRichPixels || oc.c.ownsRecord);
    EXPECT_EQ(oc.c.shapeBits, nullptr);
    EXPECT_EQ(oc.c.maskBits, nullptr);
    EXPECT_EQ(oc.c.richPixels, nullptr);
    EXPECT_EQ(oc.c.alphaChannel, nullptr);
    // The size stays, so what is emptied is the buffers and the flags.
    EXPECT_EQ(oc.c.width, 8);
}

// The default cursor takes the path of a record that owns nothing, so it can be passed to
// rfbFreeCursor like any other and its bitmaps stay readable.
TEST(CursorFree, DefaultCursorOfANewScreenSurvivesFreeing) {
    rfbScreen* s = rfbGetScreen(nullptr, nullptr, 16, 16, 8, 3, 4);
    ASSERT_NE(s, nullptr);
    rfbCursor* def = s->cursor;
    ASSERT_NE(def, nullptr);
    rfbFreeCursor(def);
    const uint8_t shape[] = {0x00, 0x42, 0x24, 0x18, 0x24, 0x42, 0x00};
    // This mask is not what growth would give: in the second row, 0x42 and 0x24 spread to 0xE7 and
    // 0x7E, together 0xFF, while the default has 0xE7 there.
    const uint8_t mask[] = {0xE7, 0xE7, 0x7E, 0x3C, 0x7E, 0xE7, 0xE7};
    ASSERT_NE(def->shapeBits, nullptr);
    EXPECT_EQ(memcmp(def->shapeBits, shape, 7), 0);
    EXPECT_EQ(memcmp(def->maskBits, mask, 7), 0);
    EXPECT_EQ(def->width, 8);
    EXPECT_EQ(def->hotX, 3);
    rfbScreenCleanup(s);
}

// ================================================================ messages on a connection

class CursorSend : public ::testing::Test {
protected:
    LogCapture log;
    TestScreen t{32, 32, 4};
    rfbClientPtr cl = nullptr;
    int peer = -1;
    void SetUp() override {
        peer = t.addSession(&cl);
        ASSERT_NE(cl, nullptr);
        // Takes the greeting off the socket, so later reads start with the bytes of the cursor
        // message. The handshake goes no further, as the tests call the send functions directly.
        ASSERT_EQ(testutil::readBytes(peer, 12), "RFB 003.008\n");
        cl->wantsCursorShape = RFB_TRUE;
    }
    void TearDown() override { close(peer); }
    // Nothing more arrives within a short while.
    bool quiet() {
        // A result of 0 means the 100 ms passed without data. A closed connection also wakes poll
        // and therefore does not count as quiet.
        pollfd p{peer, POLLIN, 0};
        return poll(&p, 1, 100) == 0;
    }
    // Builds the 12-byte rectangle header: four 16-bit fields and the 32-bit encoding. For a
    // shape, x and y carry the hot spot; for the position message they carry the pointer. The cast
    // keeps the bit pattern of negative encoding numbers.
    static std::string header(int x, int y, int w, int h, int32_t enc) {
        char b[12];
        rastra::wire::put16(b, static_cast<uint16_t>(x));
        rastra::wire::put16(b + 2, static_cast<uint16_t>(y));
        rastra::wire::put16(b + 4, static_cast<uint16_t>(w));
        rastra::wire::put16(b + 6, static_cast<uint16_t>(h));
        rastra::wire::put32(b + 8, static_cast<uint32_t>(enc));
        return std::string(b, 12);
    }
    // Takes an explicit length because bitmaps and pixels contain zero bytes.
    static std::string str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
};

const char* const kCross =
    "        "
    " x    x "
    "  x  x  "
    "   xx   "
    "  x  x  "
    " x    x "
    "        ";

TEST_F(CursorSend, XCursorCarriesHotSpotColourHighBytesShapeAndMask) {
    rfbCursor* c = rfbMakeXCursor(8, 7, kCross, nullptr);
    c->hotX = 3, c->hotY = 2;
    // High and low bytes differ in all six channels, so sending the low byte by mistake would be
    // seen.
    c->fgRed = 0x12FF, c->fgGreen = 0x3400, c->fgBlue = 0x56AA;
    c->bgRed = 0xFE01, c->bgGreen = 0xDC00, c->bgBlue = 0x0BFF;
    rfbSetCursor(t.screen, c);
    ASSERT_TRUE(rfbSendCursorShape(cl));
    // Nothing is left in the buffer: the shape goes out at once and does not wait for later data.
    EXPECT_EQ(cl->outLen, 0);
    const std::string expect = header(3, 2, 8, 7, rfbEncodingXCursor) + "\x12\x34\x56\xFE\xDC\x0B" +
                               str(c->shapeBits, 7) + str(c->maskBits, 7);
    // 12 header bytes, 6 colour bytes and two 7-byte bitmaps. The statistics below count the
    // header too.
    ASSERT_EQ(expect.size(), 32u);
    EXPECT_EQ(testutil::readBytes(peer, 32), expect);
    EXPECT_TRUE(quiet());
    rfbStatEntry* e = rfbStatLookupEncoding(cl, rfbEncodingXCursor);
    EXPECT_EQ(e->countOut, 1u);
    EXPECT_EQ(e->bytesOut, 32u);
}

TEST_F(CursorSend, RichCursorCarriesViewerPixelsThenMask) {
    OwnedCursor oc(8, 7, 1, 6);
    for (int i = 0; i < 7; i++) oc.mask[static_cast<size_t>(i)] = static_cast<uint8_t>(0x11 * (i + 1));
    oc.rich.resize(8 * 7 * 4);
    // The bytes vary from pixel to pixel, so swapped or skipped pixels would show. The viewer uses
    // the server's format here, and the pixels are expected unchanged.
    for (size_t i = 0; i < oc.rich.size(); i++) oc.rich[i] = static_cast<uint8_t>(i * 7 + 1);
    oc.c.richPixels = oc.rich.data();
    t.screen->cursor = &oc.c;
    cl->wantsRichCursor = RFB_TRUE;
    ASSERT_TRUE(rfbSendCursorShape(cl));
    const std::string expect = header(1, 6, 8, 7, rfbEncodingRichCursor) + str(oc.rich.data(), oc.rich.size()) +
                               str(oc.mask.data(), 7);
    ASSERT_EQ(expect.size(), 243u);
    EXPECT_EQ(testutil::readBytes(peer, 243), expect);
    EXPECT_EQ(rfbStatLookupEncoding(cl, rfbEncodingRichCursor)->bytesOut, 243u);
    // The record lives on this test's stack while the screen belongs to the fixture and outlives
    // it, so the pointer must be taken out before returning.
    t.screen->cursor = nullptr;
}

TEST_F(CursorSend, MissingFormsAreBuiltForTheRequestedEncoding) {
    // two-colour cursor to a RichCursor viewer: foreground and background
    // pixels of the server format
    rfbCursor* c = rfbMakeXCursor(3, 1, "x  ", "xxx");
    c->fgRed = 0xFFFF, c->fgGreen = 0, c->fgBlue = 0;
    c->bgRed = 0, c->bgGreen = 0, c->bgBlue = 0xFFFF;
    rfbSetCursor(t.screen, c);
    cl->wantsRichCursor = RFB_TRUE;
    ASSERT_TRUE(rfbSendCursorShape(cl));
    const Bytes fg = pixelBytes(t.screen->screenFormat, 0xFFFF, 0, 0);
    const Bytes bg = pixelBytes(t.screen->screenFormat, 0, 0, 0xFFFF);
    // "x  " is one foreground pixel and two background ones. The mask "xxx" follows as 0xE0, which
    // makes 12 + 12 + 1 bytes in all.
    std::string pixels = str(fg.data(), 4) + str(bg.data(), 4) + str(bg.data(), 4);
    EXPECT_EQ(testutil::readBytes(peer, 12 + 12 + 1), header(0, 0, 3, 1, rfbEncodingRichCursor) + pixels + "\xE0");

    // full-colour cursor to an XCursor viewer: the shape is built and kept
    OwnedCursor oc(2, 1, 0, 0);
    oc.mask[0] = 0xC0;
    // A black pixel, then a white one. No colours are given, so the brightness rule applies: the
    // second pixel is foreground and the shape is 0x40.
    oc.rich = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    oc.c.richPixels = oc.rich.data();
    oc.c.shapeBits = nullptr;
    rfbSetCursor(t.screen, &oc.c);  // frees the first cursor
    cl->wantsRichCursor = RFB_FALSE;
    ASSERT_TRUE(rfbSendCursorShape(cl));
    ASSERT_NE(oc.c.shapeBits, nullptr);
    EXPECT_EQ(oc.c.shapeBits[0], 0x40);
    // The colour string needs its length of 6 spelled out, since it ends in three zero bytes that
    // a plain literal would cut off.
    EXPECT_EQ(testutil::readBytes(peer, 12 + 6 + 2),
              header(0, 0, 2, 1, rfbEncodingXCursor) + std::string("\xFF\xFF\xFF\0\0\0", 6) + "\x40\xC0");
    // The shape was stored in the record, which is not passed to rfbFreeCursor, so the test
    // releases it itself.
    free(oc.c.shapeBits);
    t.screen->cursor = nullptr;
}

// Stands in for the getCursor hook and reports no cursor, although screen->cursor is still set.
rfbCursor* noCursor(rfbClientPtr) { return nullptr; }

struct EmptyCase {
    const char* name;
    int w, h;
    uint8_t mask0;
    bool hookReturnsNone;
    bool rich;
    int x, y;  // expected header position (0 for the "no cursor" shape)
};

class CursorSendEmpty : public CursorSend, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(CursorSendEmpty, HeaderOnly) {
    const EmptyCase& k = GetParam();
    OwnedCursor oc(k.w, k.h, 4, 5);
    // The cases with a zero width or height have no mask bytes to write to.
    if (!oc.mask.empty()) oc.mask[0] = k.mask0;
    t.screen->cursor = &oc.c;
    if (k.hookReturnsNone) t.screen->getCursor = noCursor;
    cl->wantsRichCursor = k.rich ? RFB_TRUE : RFB_FALSE;
    ASSERT_TRUE(rfbSendCursorShape(cl));
    const int32_t enc = k.rich ? rfbEncodingRichCursor : rfbEncodingXCursor;
    // No cursor, and a single pixel with an empty mask, are both sent as a header that is zero
    // apart from the encoding. A cursor with one zero dimension keeps its hot spot and its other
    // dimension: 0 x 5 gives 4, 5, 0, 5.
    const bool noShape = k.hookReturnsNone || (k.w == 1 && k.h == 1);
    EXPECT_EQ(testutil::readBytes(peer, 12), header(k.x, k.y, noShape ? 0 : k.w, noShape ? 0 : k.h, enc));
    EXPECT_TRUE(quiet());
    t.screen->cursor = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    CursorCases, CursorSendEmpty,
    ::testing::Values(EmptyCase{"NoCursor", 8, 7, 0xFF, true, false, 0, 0},
                      EmptyCase{"NoCursorRich", 8, 7, 0xFF, true, true, 0, 0},
                      EmptyCase{"OnePixelEmptyMask", 1, 1, 0x00, false, false, 0, 0},
                      EmptyCase{"OnePixelEmptyMaskRich", 1, 1, 0x00, false, true, 0, 0},
                      EmptyCase{"ZeroWidth", 0, 5, 0, false, false, 4, 5},
                      EmptyCase{"ZeroHeightRich", 6, 0, 0, false, true, 4, 5}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(CursorSend, CursorTooLargeForTheBufferIsNotSent) {
    // 100 * 100 * 4 = 40000 pixel bytes and 100 * 13 = 1300 mask bytes are more than the
    // 30000-byte buffer can hold, even when it is empty.
    OwnedCursor oc(100, 100, 0, 0);
    oc.rich.assign(100 * 100 * 4, 0x5A);
    oc.c.richPixels = oc.rich.data();
    t.screen->cursor = &oc.c;
    cl->wantsRichCursor = RFB_TRUE;
    // Bytes already waiting in the buffer must neither be lost nor be mixed with parts of the
    // refused cursor.
    memcpy(cl->outBuf, "pend", 4);
    cl->outLen = 4;
    EXPECT_FALSE(rfbSendCursorShape(cl));
    EXPECT_EQ(testutil::readBytes(peer, 4), "pend");  // what was pending still went out
    EXPECT_TRUE(quiet());
    EXPECT_EQ(cl->outLen, 0);
    t.screen->cursor = nullptr;
}

TEST_F(CursorSend, ShapeFlushesAFullBufferFirst) {
    rfbCursor* c = rfbMakeXCursor(8, 7, kCross, nullptr);
    rfbSetCursor(t.screen, c);
    memset(cl->outBuf, 'p', 29990);
    cl->outLen = 29990;  // 29990 + 7 + 7 + 18 > 30000
    ASSERT_TRUE(rfbSendCursorShape(cl));
    const std::string got = testutil::readBytes(peer, 29990 + 32);
    ASSERT_EQ(got.size(), 29990u + 32u);
    // The earlier bytes have to arrive first and unbroken, with the whole cursor message after
    // them.
    EXPECT_EQ(got.substr(0, 29990), std::string(29990, 'p'));
    EXPECT_EQ(got.substr(29990, 12), header(0, 0, 8, 7, rfbEncodingXCursor));
}

TEST_F(CursorSend, PointerPositionHeader) {
    // Both coordinates have different high and low bytes (300 is 0x012C), so a wrong byte order
    // cannot pass.
    t.screen->pointerX = 300;
    t.screen->pointerY = 0x1234;
    memset(cl->outBuf, 'q', 29989);
    // 29989 + 12 = 30001, one byte over the buffer, so this is the smallest fill that forces a
    // flush first.
    cl->outLen = 29989;  // 12 more bytes do not fit
    ASSERT_TRUE(rfbSendCursorPos(cl));
    const std::string got = testutil::readBytes(peer, 29989 + 12);
    ASSERT_EQ(got.size(), 29989u + 12u);
    EXPECT_EQ(got.substr(29989), header(300, 0x1234, 0, 0, rfbEncodingPointerPos));
    EXPECT_EQ(cl->outLen, 0);
    rfbStatEntry* e = rfbStatLookupEncoding(cl, rfbEncodingPointerPos);
    EXPECT_EQ(e->countOut, 1u);
    EXPECT_EQ(e->bytesOut, 12u);
}

// ================================================================ drawing

enum class Kind { Mask, RichMask, Alpha, AlphaPremultiplied };

struct DrawCase {
    int bpp;
    Kind kind;
};

// A cursor of the given kind with random pixels, mask and alpha (with
// some fully transparent and some fully opaque pixels).
OwnedCursor makeCursor(const rfbPixelFormat& f, Kind kind, unsigned seed) {
    std::mt19937 rng(seed);
    // Eleven pixels take 2 bytes per bitmap row, with 5 bits of padding, so row starts and bit
    // positions are both put to use.
    const int w = 11, h = 9, bpp = f.bitsPerPixel / 8;
    OwnedCursor oc(w, h, 3, 4);
    for (auto& b : oc.shape) b = static_cast<uint8_t>(rng());
    // OR of two random values sets about three bits in four, so most of the cursor is visible but
    // it still has holes.
    for (auto& b : oc.mask) b = static_cast<uint8_t>(rng() | rng());
    oc.c.fgRed = 0xFFFF, oc.c.fgGreen = 0x2000, oc.c.fgBlue = 0x9000;
    oc.c.bgRed = 0x0000, oc.c.bgGreen = 0xC000, oc.c.bgBlue = 0x4000;
    // Kind::Mask leaves richPixels null, so its pixels have to come from the shape and the two
    // colours.
    if (kind != Kind::Mask) {
        oc.rich.resize(static_cast<size_t>(w * h * bpp));
        for (auto& b : oc.rich) b = static_cast<uint8_t>(rng());
        oc.c.richPixels = oc.rich.data();
    }
    if (kind == Kind::Alpha || kind == Kind::AlphaPremultiplied) {
        oc.alpha.resize(static_cast<size_t>(w * h));
        for (auto& a : oc.alpha) {
            const unsigned r = rng() % 4;
            // About a quarter of the pixels are fully transparent, a quarter fully opaque and the
            // rest random. For the premultiplied kind the colours are not scaled by alpha, so sums
            // beyond the channel maximum occur and test the clamping.
            a = static_cast<uint8_t>(r == 0 ? 0 : r == 1 ? 255 : rng());
        }
        oc.c.alphaChannel = oc.alpha.data();
        oc.c.premultiplied = kind == Kind::AlphaPremultiplied ? RFB_TRUE : RFB_FALSE;
    }
    return oc;
}

// What the framebuffer looks like with the cursor drawn over it.
std::vector<char> reference(const DrawScreen& ds, const OwnedCursor& oc, int shownX, int shownY) {
    // Copies the current framebuffer, padding included, so it must be called before the cursor is
    // drawn.
    std::vector<char> out = ds.fb;
    const rfbPixelFormat& f = ds.s->screenFormat;
    const rfbCursor& c = oc.c;
    const int bpp = f.bitsPerPixel / 8;
    const Bytes fg = pixelBytes(f, c.fgRed, c.fgGreen, c.fgBlue), bg = pixelBytes(f, c.bgRed, c.bgGreen, c.bgBlue);
    const unsigned shifts[3] = {f.redShift, f.greenShift, f.blueShift};
    const unsigned maxima[3] = {f.redMax, f.greenMax, f.blueMax};
    for (int y = 0; y < ds.s->height; y++)
        for (int x = 0; x < ds.s->width; x++) {
            // Turns a screen position into a cursor position. Shown at 10 with hot spot 3, cursor
            // column 0 lies on screen column 7.
            const int cx = x - (shownX - c.hotX), cy = y - (shownY - c.hotY);
            if (cx < 0 || cy < 0 || cx >= c.width || cy >= c.height) continue;
            auto* dst = reinterpret_cast<uint8_t*>(&out[static_cast<size_t>(y * ds.s->bytesPerRow + x * bpp)]);
            const uint8_t* src = c.richPixels ? c.richPixels + (cy * c.width + cx) * bpp
                                              : (bit(c.shapeBits, c.width, cx, cy) ? fg : bg).data();
            // With an alpha plane the mask is not looked at. Without one, a set mask bit copies
            // the whole pixel, unused byte included.
            if (!c.alphaChannel) {
                if (bit(c.maskBits, c.width, cx, cy)) memcpy(dst, src, static_cast<size_t>(bpp));
                continue;
            }
            const unsigned a = c.alphaChannel[cy * c.width + cx];
            if (!a) continue;
            const uint32_t cp = readHost(src, bpp), fp = readHost(dst, bpp);
            // Starting from the framebuffer pixel keeps the bits that belong to no channel.
            uint32_t result = fp;
            for (int k = 0; k < 3; k++) {
                unsigned cc = (cp >> shifts[k]) & maxima[k];
                const unsigned ff = (fp >> shifts[k]) & maxima[k];
                // A premultiplied colour already contains its alpha and must not be weighted
                // again. The two divisions truncate separately, so a blend can come out one step
                // below the exact value.
                if (!c.premultiplied) cc = cc * a / 255;
                unsigned v = cc + ff * (255 - a) / 255;
                if (v > maxima[k]) v = maxima[k];
                result = (result & ~(maxima[k] << shifts[k])) | v << shifts[k];
            }
            writeHost(dst, result, bpp);
        }
    return out;
}

class CursorDraw : public ::testing::TestWithParam<DrawCase> {};

// The names are picked by the numeric value of Kind, so the array must keep the order of the enum.
std::string drawCaseName(const DrawCase& k) {
    static const char* const names[] = {"Mask", "RichMask", "Alpha", "AlphaPremultiplied"};
    return std::string(names[static_cast<int>(k.kind)]) + std::to_string(k.bpp * 8);
}

TEST_P(CursorDraw, ShowDrawsTheReferenceAndHideRestoresEveryByte) {
    const DrawCase& k = GetParam();
    // Five bytes of padding make the row length odd, so at 16 and 32 bits every second row starts
    // at an address that is not aligned to the pixel size.
    DrawScreen ds(40, 30, k.bpp, 5);
    OwnedCursor oc = makeCursor(ds.s->screenFormat, k.kind, 17 + k.bpp);
    ds.s->cursor = &oc.c;
    FakeViewer v(ds.s);
    // With hot spot (3, 4) and size 11 x 9, (3, 4) puts the cursor exactly in the top left corner
    // and (42, 33) leaves one pixel visible at the bottom right. (-8, 5) and (5, -5) end just
    // outside the left and top edges, and others lie far outside.
    const std::pair<int, int> positions[] = {
        {3, 4},   {0, 0},   {-3, -2}, {39, 29}, {37, 0},  {0, 29},  {20, 15},  {45, 10},
        {10, 36}, {-8, 5},  {5, -5},  {-20, -20}, {100, 100}, {42, 33}, {30, 22}, {1, 1}};
    unsigned seed = 1;
    for (auto [x, y] : positions) {
        // New contents for each position, so pixels saved for an earlier one cannot pass for a
        // correct restore.
        ds.randomise(seed++);
        const std::vector<char> before = ds.fb;
        const std::vector<char> drawn = reference(ds, oc, x, y);
        v.cl->shownCursorX = x;
        v.cl->shownCursorY = y;
        rfbShowCursor(v.cl);
        EXPECT_TRUE(ds.fb == drawn) << "drawn at " << x << "," << y;
        rfbHideCursor(v.cl);
        EXPECT_TRUE(ds.fb == before) << "restored at " << x << "," << y;
    }
    // The first position shows the cursor uncut, so the save area must have room for all 99
    // pixels, 396 bytes at 32 bits.
    EXPECT_GE(ds.s->savedUnderCursorSize, 11 * 9 * k.bpp);
    // the cursor record gained nothing (its forms were not attached)
    EXPECT_FALSE(oc.c.ownsRichPixels || oc.c.ownsShapeBits);
    if (k.kind == Kind::Mask) {
        EXPECT_EQ(oc.c.richPixels, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CursorKinds, CursorDraw,
    ::testing::Values(DrawCase{1, Kind::Mask}, DrawCase{2, Kind::Mask}, DrawCase{4, Kind::Mask},
                      DrawCase{1, Kind::RichMask}, DrawCase{2, Kind::RichMask}, DrawCase{4, Kind::RichMask},
                      DrawCase{1, Kind::Alpha}, DrawCase{2, Kind::Alpha}, DrawCase{4, Kind::Alpha},
                      DrawCase{1, Kind::AlphaPremultiplied}, DrawCase{2, Kind::AlphaPremultiplied},
                      DrawCase{4, Kind::AlphaPremultiplied}),
    [](const auto& i) { return drawCaseName(i.param); });

struct AlphaCase {
    const char* name;
    uint8_t alpha;
    bool premultiplied;
    uint32_t cursorPixel, fbPixel, expect;
};

class CursorAlpha : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(CursorAlpha, BlendsOnePixel) {
    const AlphaCase& k = GetParam();
    DrawScreen ds(1, 1, 4);
    OwnedCursor oc(1, 1, 0, 0);
    // The mask bit is set in all cases, so the transparent one shows that alpha alone decides.
    oc.mask[0] = 0x80;
    oc.rich.resize(4);
    writeHost(oc.rich.data(), k.cursorPixel, 4);
    oc.alpha = {k.alpha};
    oc.c.richPixels = oc.rich.data();
    oc.c.alphaChannel = oc.alpha.data();
    oc.c.premultiplied = k.premultiplied ? RFB_TRUE : RFB_FALSE;
    ds.s->cursor = &oc.c;
    writeHost(reinterpret_cast<uint8_t*>(ds.fb.data()), k.fbPixel, 4);
    FakeViewer v(ds.s);
    rfbShowCursor(v.cl);
    EXPECT_EQ(readHost(reinterpret_cast<uint8_t*>(ds.fb.data()), 4), k.expect);
    rfbHideCursor(v.cl);
    EXPECT_EQ(readHost(reinterpret_cast<uint8_t*>(ds.fb.data()), 4), k.fbPixel);
}

// Half white gives 255 * 128 / 255 = 128, 0x80. The premultiplied case adds 100 + 200 * 127 / 255
// = 100 + 99 = 199, 0xC7. In the last case the 0xAB outside the three channels comes through from
// the framebuffer.
INSTANTIATE_TEST_SUITE_P(
    CursorCases, CursorAlpha,
    ::testing::Values(AlphaCase{"OpaqueReplaces", 255, false, 0x0A141E, 0xC86432, 0x0A141E},
                      AlphaCase{"HalfWhiteOverBlack", 128, false, 0xFFFFFF, 0x000000, 0x808080},
                      AlphaCase{"TransparentLeavesPixelDespiteMask", 0, false, 0xFFFFFF, 0x123456, 0x123456},
                      AlphaCase{"PremultipliedAddsWeightedBackground", 128, true, 0x646464, 0xC8C8C8, 0xC7C7C7},
                      AlphaCase{"PaddingByteKept", 255, false, 0x00FFFFFF, 0xAB000000, 0xABFFFFFF}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CursorDrawEdges, HotSpotOriginShownAboveLeftDrawsFromFourthColumnAndThirdRow) {
    DrawScreen ds(8, 8, 1);
    OwnedCursor oc(6, 5, 0, 0);
    std::fill(oc.mask.begin(), oc.mask.end(), 0xFC);
    oc.rich.resize(30);
    // Each value tells which cursor pixel it is, 100 plus its index, so a wrong source offset
    // shows directly.
    for (int i = 0; i < 30; i++) oc.rich[static_cast<size_t>(i)] = static_cast<uint8_t>(100 + i);
    oc.c.richPixels = oc.rich.data();
    ds.s->cursor = &oc.c;
    FakeViewer v(ds.s, -3, -2);
    rfbShowCursor(v.cl);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // Cursor pixel (3, 2) lands on screen pixel (0, 0) with value 100 + 2 * 6 + 3 = 115.
            // Three columns and three rows remain visible.
            const int expect = x < 3 && y < 3 ? 100 + (y + 2) * 6 + (x + 3) : 0;
            EXPECT_EQ(static_cast<uint8_t>(ds.fb[static_cast<size_t>(y * 8 + x)]), expect) << x << "," << y;
        }
    rfbHideCursor(v.cl);
    EXPECT_TRUE(std::all_of(ds.fb.begin(), ds.fb.end(), [](char c) { return c == 0; }));
}

TEST(CursorDrawEdges, WithoutCursorOrShowNothingHappens) {
    DrawScreen ds(8, 8, 2);
    ds.randomise(3);
    const std::vector<char> before = ds.fb;
    FakeViewer v(ds.s, 4, 4);
    rfbShowCursor(v.cl);
    rfbHideCursor(v.cl);
    OwnedCursor oc(4, 4, 0, 0);
    std::fill(oc.mask.begin(), oc.mask.end(), 0xF0);
    ds.s->cursor = &oc.c;
    // The saved pixels are valid only between a show and its hide; writing them back here would
    // damage the framebuffer.
    rfbHideCursor(v.cl);  // hidden without having been shown
    EXPECT_TRUE(ds.fb == before);
}

// Two viewers' output threads interleave their show and hide.
TEST(CursorDrawShared, InterleavedViewersNeverLeaveTheCursorBehind) {
    DrawScreen ds(30, 20, 4);
    ds.randomise(21);
    const std::vector<char> before = ds.fb;
    OwnedCursor oc = makeCursor(ds.s->screenFormat, Kind::RichMask, 5);
    ds.s->cursor = &oc.c;
    FakeViewer a(ds.s, 10, 10), b(ds.s, 10, 10);
    const std::vector<char> drawn = reference(ds, oc, 10, 10);

    // same place: one drawing shared, the last to hide restores
    rfbShowCursor(a.cl);
    // The second show must not save the area again, as it would take the cursor already drawn
    // there for background.
    rfbShowCursor(b.cl);
    EXPECT_TRUE(ds.fb == drawn);
    rfbHideCursor(a.cl);
    EXPECT_TRUE(ds.fb == drawn);  // b is still sending it
    rfbHideCursor(b.cl);
    EXPECT_TRUE(ds.fb == before);
    // Both viewers had the cursor where they wanted it, so nothing has to be sent again.
    EXPECT_TRUE(sraRgnEmpty(b.cl->dirtyArea));

    // elsewhere: b goes without, and is owed both cursor areas
    b.cl->shownCursorX = 20;
    rfbShowCursor(a.cl);
    rfbShowCursor(b.cl);
    EXPECT_TRUE(ds.fb == drawn);
    rfbHideCursor(a.cl);
    EXPECT_TRUE(ds.fb == before);
    // This hide belongs to a show that drew nothing, so it must leave the restored framebuffer
    // alone.
    rfbHideCursor(b.cl);
    EXPECT_TRUE(ds.fb == before);
    // Box ends are exclusive. The cursor drawn for a covers 10 - 3 = 7 to 18 and 10 - 4 = 6 to 15;
    // b's own place starts at 20 - 3 = 17. The two overlap by one column, which the region
    // comparison takes care of.
    sraRgn* owed = sraRgnCreateRect(7, 6, 18, 15);
    sraRgn* own = sraRgnCreateRect(17, 6, 28, 15);
    sraRgnOr(owed, own);
    EXPECT_TRUE(sameRegion(b.cl->dirtyArea, owed));
    sraRgnDestroy(owed);
    sraRgnDestroy(own);
}

TEST(CursorDrawShared, CursorReplacedBetweenShowAndHideIsStillTakenOut) {
    DrawScreen ds(30, 20, 2);
    ds.randomise(8);
    const std::vector<char> before = ds.fb;
    rfbCursor* small = rfbMakeXCursor(3, 3, "xxxxxxxxx", nullptr);
    ds.s->cursor = small;
    FakeViewer v(ds.s, 28, 18);
    rfbShowCursor(v.cl);
    rfbCursor* large = rfbMakeXCursor(12, 12, nullptr, nullptr);
    rfbSetCursor(ds.s, large);  // frees the small one
    // The cursor that was drawn has been freed and the new one has another size, so hiding must go
    // by what was recorded when it was shown.
    rfbHideCursor(v.cl);
    EXPECT_TRUE(ds.fb == before);
    // Frees the large cursor, which the DrawScreen would not do.
    rfbSetCursor(ds.s, nullptr);
}

TEST(CursorDrawShared, ConcurrentViewersAndCursorChangesLeaveTheFramebufferClean) {
    DrawScreen ds(48, 32, 4);
    ds.randomise(99);
    const std::vector<char> before = ds.fb;
    rfbSetCursor(ds.s, rfbMakeXCursor(7, 6, "x x x x x x x x x x x x x x x x x x x x x", nullptr));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&ds, t] {
            // Each thread has its own viewer, while the framebuffer, the save area and the cursor
            // pointer are shared.
            FakeViewer v(ds.s);
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 1500; i++) {
                // Columns run from -4 to 51 on a screen 48 wide, so clipped and fully hidden
                // cursors are included. Every third round uses row 10, which makes the threads'
                // cursor areas overlap more often.
                v.cl->shownCursorX = static_cast<int>(rng() % 56) - 4;
                v.cl->shownCursorY = i % 3 == 0 ? 10 : static_cast<int>(rng() % 40) - 4;
                rfbShowCursor(v.cl);
                rfbHideCursor(v.cl);
            }
        });
    threads.emplace_back([&ds] {
        // Sizes change between 1 x 1 and 9 x 7. Each replacement gives up the cursor before it,
        // possibly while another thread is between show and hide.
        for (int i = 0; i < 300; i++)
            rfbSetCursor(ds.s, rfbMakeXCursor(1 + i % 9, 1 + i % 7, "xx xx xx xx xx", nullptr));
    });
    // The framebuffer is compared without a lock, so all threads must have finished.
    for (auto& th : threads) th.join();
    EXPECT_TRUE(ds.fb == before);
    rfbSetCursor(ds.s, nullptr);
}

// ================================================================ marking areas

struct AreaCase {
    const char* name;
    int shownX, shownY;
    sraBox expect;
};

class CursorRedraw : public ::testing::TestWithParam<AreaCase> {};

TEST_P(CursorRedraw, AddsTheClampedCursorRectangle) {
    const AreaCase& k = GetParam();
    DrawScreen ds(40, 30, 4);
    OwnedCursor oc(8, 7, 3, 3);
    ds.s->cursor = &oc.c;
    FakeViewer v(ds.s, k.shownX, k.shownY);
    // The region already has content, which has to survive: the cursor area is added to it and
    // does not replace it.
    sraRgn* given = sraRgnCreateRect(0, 0, 1, 1);
    // With a region given, the area goes there; with null it goes into the viewer's own dirty
    // area.
    rfbRedrawAfterHideCursor(v.cl, given);
    rfbRedrawAfterHideCursor(v.cl, nullptr);
    sraRgn* expect = sraRgnCreateRect(k.expect.x1, k.expect.y1, k.expect.x2, k.expect.y2);
    EXPECT_TRUE(sameRegion(v.cl->dirtyArea, expect));
    sraRgn* unit = sraRgnCreateRect(0, 0, 1, 1);
    sraRgnOr(expect, unit);
    EXPECT_TRUE(sameRegion(given, expect));
    sraRgnDestroy(unit);
    sraRgnDestroy(expect);
    sraRgnDestroy(given);
}

// The cursor is 8 x 7 with hot spot (3, 3). Shown at (10, 10) it covers 7 to 15 and 7 to 14; at
// (39, 29) it is cut to the screen size. Shown at x = 100 it would start at 97, and the clamping
// leaves the last column, 39 to 40, not an empty box.
INSTANTIATE_TEST_SUITE_P(CursorCases, CursorRedraw,
                         ::testing::Values(AreaCase{"Inside", 10, 10, {7, 7, 15, 14}},
                                           AreaCase{"TopLeft", 0, 0, {0, 0, 5, 4}},
                                           AreaCase{"BottomRight", 39, 29, {36, 26, 40, 30}},
                                           AreaCase{"OutsideRightIsEdgeStrip", 100, 10, {39, 7, 40, 14}},
                                           AreaCase{"OutsideAboveIsEdgeStrip", 5, -50, {2, 0, 10, 1}}),
                         [](const auto& i) { return std::string(i.param.name); });

// Without a cursor there is no size to mark, so not even an edge strip may appear.
TEST(CursorRedrawNone, WithoutCursorNothingIsAdded) {
    DrawScreen ds(40, 30, 4);
    FakeViewer v(ds.s, 10, 10);
    rfbRedrawAfterHideCursor(v.cl, nullptr);
    EXPECT_TRUE(sraRgnEmpty(v.cl->dirtyArea));
}

// ================================================================ replacing the cursor

class CursorSet : public ::testing::Test {
protected:
    LogCapture log;
    TestScreen t{40, 30, 4};
    // The first viewer has the cursor drawn into its picture; the second asks for shapes and draws
    // the cursor itself.
    rfbClientPtr drawn = nullptr, shapes = nullptr;
    std::vector<int> peers;
    void SetUp() override {
        peers.push_back(t.addSession(&drawn));
        peers.push_back(t.addSession(&shapes));
        ASSERT_TRUE(drawn && shapes);
        shapes->wantsCursorShape = RFB_TRUE;
        drawn->shownCursorX = 10, drawn->shownCursorY = 12;
        shapes->shownCursorX = 20, shapes->shownCursorY = 20;
        // Connecting may already have marked areas or set the flag, so the tests start from a
        // known empty state.
        clearDirty();
    }
    void TearDown() override {
        for (int p : peers) close(p);
    }
    void clearDirty() {
        for (rfbClientPtr c : {drawn, shapes}) {
            // The sessions belong to a live screen, so the region is changed under its lock.
            pthread_mutex_lock(&c->regionLock);
            sraRgnMakeEmpty(c->dirtyArea);
            pthread_mutex_unlock(&c->regionLock);
            c->cursorShapeChanged = RFB_FALSE;
        }
    }
};

TEST_F(CursorSet, MarksOldAndNewAreasForDrawnViewersAndFlagsEveryone) {
    rfbCursor* def = t.screen->cursor;
    rfbCursor* first = rfbMakeXCursor(4, 4, nullptr, nullptr);
    first->hotX = 1, first->hotY = 1;
    rfbSetCursor(t.screen, first);  // the default is not freed: it owns nothing
    // The second row of the default's shape is still readable after the replacement.
    EXPECT_EQ(def->shapeBits[1], 0x42);
    // Drops what the first replacement marked, so the next check sees the areas of the second
    // alone.
    clearDirty();

    rfbCursor* second = rfbMakeXCursor(6, 5, nullptr, nullptr);
    second->hotX = 5, second->hotY = 0;
    rfbSetCursor(t.screen, second);  // frees the first
    EXPECT_EQ(t.screen->cursor, second);
    sraRgn* expect = sraRgnCreateRect(9, 11, 13, 15);  // old: (10-1, 12-1) 4x4
    sraRgn* fresh = sraRgnCreateRect(5, 12, 11, 17);   // new: (10-5, 12-0) 6x5
    sraRgnOr(expect, fresh);
    EXPECT_TRUE(sameRegion(drawn->dirtyArea, expect));
    // A viewer that draws the cursor itself has no cursor in its picture, so it needs the new
    // shape but no area sent again.
    EXPECT_TRUE(sraRgnEmpty(shapes->dirtyArea));
    EXPECT_TRUE(drawn->cursorShapeChanged);
    EXPECT_TRUE(shapes->cursorShapeChanged);
    sraRgnDestroy(expect);
    sraRgnDestroy(fresh);

    // setting the current cursor again keeps it; no cursor marks nothing new
    rfbSetCursor(t.screen, second);
    EXPECT_EQ(t.screen->cursor->width, 6);
    clearDirty();
    rfbSetCursor(t.screen, nullptr);  // frees the second
    // With no new cursor, just the place of the old one has to be sent again. The shape viewer is
    // still flagged, so that it learns the cursor is gone.
    sraRgn* old = sraRgnCreateRect(5, 12, 11, 17);
    EXPECT_TRUE(sameRegion(drawn->dirtyArea, old));
    EXPECT_TRUE(shapes->cursorShapeChanged);
    sraRgnDestroy(old);
    EXPECT_EQ(t.screen->cursor, nullptr);
}

}  // namespace
