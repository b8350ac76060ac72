// Pixel translation: every translator against a per-pixel reference, the
// choice of translator, refusals, and colour maps for colour-mapped servers
// and viewers.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/formats.h"

using testutil::LogCapture;

namespace {

constexpr bool kHostBig = std::endian::native == std::endian::big;

// Takes trueColour before the maxima and passes it on as makeFormat's last argument; keep the two
// orders apart when adding formats.
rfbPixelFormat fmt(int bpp, int depth, bool bigEndian, bool trueColour, int rMax, int gMax, int bMax, int rShift,
                   int gShift, int bShift) {
    return testformats::makeFormat(bpp, depth, bigEndian, rMax, gMax, bMax, rShift, gShift, bShift, trueColour);
}

// Red lies in bits 0 to 2, green in 3 to 5, blue in 6 and 7, so 0xC0 is pure blue. The tables
// further down copy this value during static initialisation, which runs in order of definition, so
// it has to stay above them.
const rfbPixelFormat kBGR233 = fmt(8, 8, false, true, 7, 7, 3, 0, 3, 6);
// The maxima are all zero, so no conversion may divide by them.
const rfbPixelFormat kColourMap8 = fmt(8, 8, false, false, 0, 0, 0, 0, 0, 0);

// A colour map of `count` entries with 8- or 16-bit values.
struct ColourMapData {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> shorts;
    // Points into one of the two vectors above. Moving the struct keeps that pointer good because
    // a vector's buffer moves with it; a copy would still point at the source's buffer.
    rfbColourMap cmap{};
    ColourMapData() = default;
    // The count must be at least 1, as entry 0 is written below. The fixed generator and seed give
    // the same map on each run.
    ColourMapData(uint32_t count, bool is16, uint32_t seed) {
        std::mt19937 rng(seed);
        cmap.count = count;
        cmap.is16Bit = is16 ? RFB_TRUE : RFB_FALSE;
        if (is16) {
            for (uint32_t i = 0; i < 3 * count; i++) shorts.push_back(static_cast<uint16_t>(rng()));
            // Entry 0 is pure white, which pins the top end of the scaling: 0xFFFF to an 8-bit
            // channel is 0xFFFF * 256 >> 16 = 255.
            shorts[0] = shorts[1] = shorts[2] = 0xFFFF;
            cmap.data.shorts = shorts.data();
        } else {
            for (uint32_t i = 0; i < 3 * count; i++) bytes.push_back(static_cast<uint8_t>(rng()));
            bytes[0] = bytes[1] = bytes[2] = 0xFF;
            cmap.data.bytes = bytes.data();
        }
    }
};

// ------------------------------------------------------------ reference

// The value's bytes in host order (for 24 bits: its low three bytes).
void putHostOrder(uint8_t* p, uint32_t v, int bytes) {
    // The shift picks the byte by host order. For 0x112233 in three bytes, a little-endian host
    // stores 33 22 11 and a big-endian one, with shifts 16, 8 and 0, stores 11 22 33.
    for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * (kHostBig ? bytes - 1 - i : i)));
}

// The inverse of putHostOrder. Widening to uint32_t before the shift matters: a byte of 0x80 or
// more moved up by 24 would not fit a signed int.
uint32_t getHostOrder(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= uint32_t(p[i]) << (8 * (kHostBig ? bytes - 1 - i : i));
    return v;
}

// Fields beyond the 32 bits of a pixel read as 0 and place nothing.
uint64_t field(uint32_t p, unsigned shift) { return shift < 32 ? p >> shift : 0; }
// The viewer picks the shift, and one of 64 or more would be undefined even on a 64-bit value,
// hence the test. The cast drops what passes bit 31, and putHostOrder later drops what passes a
// narrower pixel.
uint32_t place(uint64_t v, unsigned shift) { return shift < 32 ? static_cast<uint32_t>(v << shift) : 0; }

// Framebuffer pixels are native values.  The viewer's byte order is taken
// relative to the server's: bytes are reversed exactly when the two differ.
// Identical formats (byte order aside at 8 bits) are copied unchanged.
std::vector<uint8_t> referenceTranslate(const rfbPixelFormat& in, const rfbColourMap& cmap, const rfbPixelFormat& out,
                                        const std::vector<uint8_t>& src, int stride, int width, int height) {
    const int inBytes = in.bitsPerPixel / 8, outBytes = out.bitsPerPixel / 8;
    // The double negation compares the flags as true or false, whatever non-zero value they hold.
    // A pixel of one byte has no byte order, so differing flags do not matter there.
    const bool swap = outBytes > 1 && !in.bigEndian != !out.bigEndian;
    std::vector<uint8_t> dst(static_cast<size_t>(width) * height * outBytes);
    // Equal formats need a case of their own: a plain copy keeps bits that belong to no channel,
    // such as the top byte of a 32-bit pixel of depth 24, while the conversion below would clear
    // them. Maxima and shifts are compared for true colour only, since a colour map does not use
    // them.
    const bool identical = in.bitsPerPixel == out.bitsPerPixel && in.depth == out.depth && !swap &&
                           !in.trueColour == !out.trueColour &&
                           (!in.trueColour || (in.redMax == out.redMax && in.greenMax == out.greenMax &&
                                               in.blueMax == out.blueMax && in.redShift == out.redShift &&
                                               in.greenShift == out.greenShift && in.blueShift == out.blueShift));
    if (identical) {
        // Source rows start stride bytes apart, while output rows are packed without padding.
        for (int y = 0; y < height; y++)
            memcpy(&dst[static_cast<size_t>(y) * width * outBytes], &src[static_cast<size_t>(y) * stride],
                   static_cast<size_t>(width) * outBytes);
        return dst;
    }
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint32_t p = getHostOrder(&src[static_cast<size_t>(y) * stride + x * inBytes], inBytes);
            // These stay 0 for an index beyond the colour map, so such a pixel turns black.
            uint64_t r = 0, g = 0, b = 0;
            if (in.trueColour) {
                r = field(p, in.redShift) & in.redMax;
                g = field(p, in.greenShift) & in.greenMax;
                b = field(p, in.blueShift) & in.blueMax;
                // Adding half the divisor rounds to the nearest value: 16 of 31 becomes (16 * 255
                // + 15) / 31 = 132. The server's maxima must not be zero here; formats that have
                // one are tested as refusals and do not reach this function.
                r = (r * out.redMax + in.redMax / 2) / in.redMax;
                g = (g * out.greenMax + in.greenMax / 2) / in.greenMax;
                b = (b * out.blueMax + in.blueMax / 2) / in.blueMax;
            } else if (p < cmap.count) {
                const int s = cmap.is16Bit ? 16 : 8;
                // Reads one component of the pixel's entry as 64 bits. Entries are three values in
                // a row, so green of index 7 is element 22.
                auto entry = [&](int c) -> uint64_t {
                    return cmap.is16Bit ? cmap.data.shorts[p * 3 + c] : cmap.data.bytes[p * 3 + c];
                };
                // Map entries are scaled by a shift that truncates, unlike the rounding used for
                // true colour. An 8-bit 255 for a maximum of 31 gives 255 * 32 >> 8 = 31, and 128
                // for a maximum of 255 stays 128.
                r = (entry(0) * (out.redMax + 1u)) >> s;
                g = (entry(1) * (out.greenMax + 1u)) >> s;
                b = (entry(2) * (out.blueMax + 1u)) >> s;
            }
            const uint32_t v = place(r, out.redShift) | place(g, out.greenShift) | place(b, out.blueShift);
            uint8_t* o = &dst[(static_cast<size_t>(y) * width + x) * outBytes];
            putHostOrder(o, v, outBytes);
            // The swap comes last, on the finished host-order bytes, and so covers 2, 3 and 4
            // bytes alike.
            if (swap) std::reverse(o, o + outBytes);
        }
    }
    return dst;
}

// ------------------------------------------------------------ bare session

// A zero-filled session record and screen, as the library allocates them,
// on a loopback connection so that messages can be sent and closes observed.
struct BareSession {
    // calloc leaves pointers null and flags false; the tests build on that, for instance when they
    // check that no table or translator was set. The destructor releases both records with free.
    rfbScreen* screen = static_cast<rfbScreen*>(calloc(1, sizeof(rfbScreen)));
    rfbClientPtr cl = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
    int peer = -1;
    // Shows up as the client's name in log messages. The session points at this array, so it must
    // not be freed with the record.
    char host[8] = "bare";

    BareSession() {
        auto [server, p] = testutil::tcpPair();
        peer = p;
        // The session owns the server's end and the test reads from the other.
        cl->sock = server;
        cl->screen = cl->viewScreen = screen;
        cl->host = host;
        screen->width = 64;
        screen->height = 48;
        // Zeroed memory is not a portable substitute for an initialised mutex or condition, and
        // the library's send and close paths run on this record without its own setup code.
        pthread_mutex_init(&cl->sendLock, nullptr);
        pthread_mutex_init(&cl->writeLock, nullptr);
        pthread_mutex_init(&cl->regionLock, nullptr);
        pthread_mutex_init(&cl->refLock, nullptr);
        pthread_cond_init(&cl->regionCond, nullptr);
        pthread_cond_init(&cl->refZeroCond, nullptr);
        cl->dirtyArea = sraRgnCreate();
    }
    ~BareSession() {
        // A library call that closed the session has set sock to -1. Closing the old number again
        // could hit a descriptor that has since been reused.
        if (cl->sock != -1) close(cl->sock);
        close(peer);
        // May be null when no table was built, which free accepts.
        free(cl->translateTables);
        sraRgnDestroy(cl->dirtyArea);
        pthread_mutex_destroy(&cl->sendLock);
        pthread_mutex_destroy(&cl->writeLock);
        pthread_mutex_destroy(&cl->regionLock);
        pthread_mutex_destroy(&cl->refLock);
        pthread_cond_destroy(&cl->regionCond);
        pthread_cond_destroy(&cl->refZeroCond);
        free(cl);
        free(screen);
    }
    // Whatever the peer has received so far.
    std::string received() {
        std::string out;
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            // A zero timeout makes this a snapshot: it does not wait for data still to come. After
            // a close by the server, read returns 0 and ends the loop too.
            if (poll(&p, 1, 0) <= 0) return out;
            char buf[4096];
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Needs a successful rfbSetTranslateFunction first, as translatePixels is null until then. The
    // output size follows cl->format as it is now, which for a viewer with a colour map is no
    // longer the format it asked for.
    std::vector<uint8_t> translate(const std::vector<uint8_t>& src, int stride, int width, int height) {
        std::vector<uint8_t> dst(static_cast<size_t>(width) * height * (cl->format.bitsPerPixel / 8));
        cl->translatePixels(cl->translateTables, &screen->screenFormat, &cl->format,
                            reinterpret_cast<char*>(const_cast<uint8_t*>(src.data())),
                            reinterpret_cast<char*>(dst.data()), stride, width, height);
        return dst;
    }
};

// Restores rfbEconomicTranslate when a test ends.
struct EconomicSetting {
    // Initialised before the constructor's body runs, so it holds the value from before the
    // change.
    char saved = rfbEconomicTranslate;
    explicit EconomicSetting(bool on) { rfbEconomicTranslate = on ? 1 : 0; }
    ~EconomicSetting() { rfbEconomicTranslate = saved; }
};

// The message that gives a viewer the BGR233 colours: type 1, a padding byte, first index 0 and
// count 256, each number high byte first, then 6 bytes a colour, 1542 in all. Red runs fastest and
// blue slowest, so a colour's position equals its pixel value r + 8g + 64b. Red 1 is sent as 65535
// / 7 = 9362, or 0x24 0x92.
std::string paletteBGR233() {
    std::string m = {1, 0, 0, 0, 1, 0};
    for (int b = 0; b < 4; b++)
        for (int g = 0; g < 8; g++)
            for (int r = 0; r < 8; r++)
                for (int v : {r * 65535 / 7, g * 65535 / 7, b * 65535 / 3}) {
                    m += static_cast<char>(v >> 8);
                    m += static_cast<char>(v);
                }
    return m;
}

// ------------------------------------------------------------ the matrix

struct ServerCase {
    // Becomes part of a test name, so it may hold only letters, digits and underscores and must be
    // unique in its table.
    const char* name;
    rfbPixelFormat format;
    // A count below the number of possible pixel values, such as 200 for 8 bits, makes the test
    // meet indices beyond the map.
    uint32_t cmapCount;  // colour-map servers only
    bool cmap16;
};

struct ViewerCase {
    const char* name;
    rfbPixelFormat format;
};

// The formats with H or O depend on the host, so that the swapping and non-swapping paths are both
// reached on either kind of machine.
const bool H = kHostBig, O = !kHostBig;  // host order, the other order

// The Other rows change the byte-order flag, not how the input is laid out: pixels are written as
// native values for all of them, and the flag merely decides whether the output is swapped.
// RGB30Host has channels wider than 8 bits, and the last row puts blue outside the pixel.
const ServerCase kServers[] = {
    {"BGR233", kBGR233, 0, false},
    {"ColourMap8", kColourMap8, 200, false},
    {"ColourMap8With16BitEntries", kColourMap8, 256, true},
    {"ColourMap16", fmt(16, 16, H, false, 0, 0, 0, 0, 0, 0), 3000, true},
    {"RGB565Host", fmt(16, 16, H, true, 31, 63, 31, 11, 5, 0), 0, false},
    {"RGB565Other", fmt(16, 16, O, true, 31, 63, 31, 11, 5, 0), 0, false},
    {"RGB555Host", fmt(16, 15, H, true, 31, 31, 31, 10, 5, 0), 0, false},
    {"RGB555Other", fmt(16, 15, O, true, 31, 31, 31, 10, 5, 0), 0, false},
    {"RGB24Host", fmt(24, 24, H, true, 255, 255, 255, 16, 8, 0), 0, false},
    {"BGR24Other", fmt(24, 24, O, true, 255, 255, 255, 0, 8, 16), 0, false},
    {"RGB32Host", fmt(32, 24, H, true, 255, 255, 255, 16, 8, 0), 0, false},
    {"BGR32Other", fmt(32, 24, O, true, 255, 255, 255, 0, 8, 16), 0, false},
    {"RGB30Host", fmt(32, 30, H, true, 1023, 1023, 1023, 20, 10, 0), 0, false},
    {"RGB32BlueBeyondThePixel", fmt(32, 24, H, true, 255, 255, 255, 16, 8, 40), 0, false},
};

// Combined with the server table this makes 14 * 11 = 154 tests. The rows cover packing down to 8
// bits, three-byte pixels, both byte orders, and channels wider than those of most servers here.
const ViewerCase kViewers[] = {
    {"BGR233", kBGR233},
    {"ColourMapViewer", kColourMap8},
    {"RGB565Little", fmt(16, 16, false, true, 31, 63, 31, 11, 5, 0)},
    {"RGB565Big", fmt(16, 16, true, true, 31, 63, 31, 11, 5, 0)},
    {"RGB555Big", fmt(16, 15, true, true, 31, 31, 31, 10, 5, 0)},
    {"RGB24Little", fmt(24, 24, false, true, 255, 255, 255, 16, 8, 0)},
    {"RGB24Big", fmt(24, 24, true, true, 255, 255, 255, 16, 8, 0)},
    {"BGR32Little", fmt(32, 24, false, true, 255, 255, 255, 0, 8, 16)},
    {"RGB32Big", fmt(32, 24, true, true, 255, 255, 255, 16, 8, 0)},
    {"RGB11_11_10Little", fmt(32, 32, false, true, 2047, 2047, 1023, 21, 10, 0)},
    // shifts come from the viewer: out of range ones must not misbehave
    {"RGB565RedBeyondThePixel", fmt(16, 16, false, true, 31, 63, 31, 200, 5, 0)},
};

// Input rows of an odd width, with a stride that is larger than the row and
// not a multiple of four; for inputs up to 16 bits every value occurs.
struct Input {
    int width = 37, height = 0, stride = 0;
    std::vector<uint8_t> bytes;
};

// Fills the rows first with all values of up to 16 bits in rising order, then with random ones.
// For 16 bits the stride is 37 * 2 + 5 = 79 and the height (65536 + 2000) / 37 + 1 = 1826, which
// gives 67562 pixels, enough for all 65536 values.
Input makeInput(int bpp, uint32_t seed) {
    Input in;
    const int b = bpp / 8;
    in.stride = in.width * b + 5;
    // Shifting a 32-bit one by 32 is undefined, so full width needs its own case.
    const uint32_t mask = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
    const uint32_t exhaustive = bpp <= 16 ? (1u << bpp) : 0;
    in.height = static_cast<int>((exhaustive + 2000) / in.width + 1);
    // The padding keeps this filler, so a translator that takes row padding for pixels gives
    // output that differs from the reference.
    in.bytes.assign(static_cast<size_t>(in.stride) * in.height, 0xA5);
    std::mt19937 rng(seed);
    uint32_t k = 0;
    for (int y = 0; y < in.height; y++)
        for (int x = 0; x < in.width; x++, k++) {
            // k counts pixels across rows and ignores the padding, so the run of values goes on
            // from one row to the next.
            const uint32_t v = k < exhaustive ? k : rng() & mask;
            putHostOrder(&in.bytes[static_cast<size_t>(y) * in.stride + x * b], v, b);
        }
    return in;
}

class TranslateMatrix : public ::testing::TestWithParam<std::tuple<ServerCase, ViewerCase>> {};

TEST_P(TranslateMatrix, MatchesReferenceConverter) {
    const ServerCase& server = std::get<0>(GetParam());
    const ViewerCase& viewer = std::get<1>(GetParam());
    // Taken from the parameter, as the session's own format is overwritten during setup.
    const bool isColourMapViewer = !viewer.format.trueColour;
    // For these servers the economic setting decides between one large table and three small ones.
    // Elsewhere a second pass would repeat the first.
    const bool economyMatters = server.format.bitsPerPixel == 16 && server.format.trueColour;
    // The seed is fixed, so a reported pixel number points to the same input on the next run.
    const Input input = makeInput(server.format.bitsPerPixel, 1234);
    ColourMapData cmapData;
    // The temporary is moved in, which keeps the map's pointer valid. True-colour servers keep an
    // empty map of count 0.
    if (!server.format.trueColour) cmapData = ColourMapData(server.cmapCount, server.cmap16, 99);

    for (bool economic : {false, true}) {
        if (economic && !economyMatters) continue;
        SCOPED_TRACE(economic ? "economic translation" : "full tables");
        // Must come before rfbSetTranslateFunction, which builds the tables according to this
        // setting.
        EconomicSetting setting(economic);
        LogCapture log;
        BareSession s;
        s.screen->screenFormat = server.format;
        // Copies the struct but not the entries. They still belong to cmapData, which outlives the
        // session, and BareSession does not free them.
        s.screen->cmap = cmapData.cmap;
        s.cl->format = viewer.format;
        ASSERT_TRUE(rfbSetTranslateFunction(s.cl)) << log.text();
        ASSERT_NE(s.cl->sock, -1);

        if (isColourMapViewer) {
            // A viewer with a colour map is turned into a BGR233 one: its format is rewritten and
            // it is sent a matching palette.
            EXPECT_EQ(memcmp(&s.cl->format, &kBGR233, sizeof kBGR233), 0);
            EXPECT_EQ(s.received(), paletteBGR233());
        } else {
            // Choosing a translator for a true-colour viewer must not put anything on the wire.
            EXPECT_EQ(s.received(), "");
        }
        // whole vectors with a remainder, whole vectors only, and less than one
        for (int width : {input.width, 32, 5}) {
            // At the narrower widths the stride stays that of the full row, so the pixels left out
            // act as extra padding. The complete range of values is therefore covered by the first
            // width alone.
            SCOPED_TRACE("width " + std::to_string(width));
            const auto got = s.translate(input.bytes, input.stride, width, input.height);
            const auto want = referenceTranslate(server.format, cmapData.cmap,
                                                 isColourMapViewer ? kBGR233 : viewer.format, input.bytes,
                                                 input.stride, width, input.height);
            // An assertion, because the loop below indexes both vectors by the size of one.
            ASSERT_EQ(got.size(), want.size());
            const int ob = s.cl->format.bitsPerPixel / 8;
            for (size_t i = 0; i < got.size(); i += ob) {
                // Compares whole pixels and stops at the first mismatch, so a broken translator
                // yields one line instead of thousands.
                if (memcmp(&got[i], &want[i], ob) != 0) {
                    ADD_FAILURE() << "first difference at pixel " << i / ob;
                    break;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Translate, TranslateMatrix, ::testing::Combine(::testing::ValuesIn(kServers),
                                                                      ::testing::ValuesIn(kViewers)),
                         [](const auto& info) {
                             // Gives names such as RGB565Host_to_BGR233, which can be used as a
                             // test filter.
                             return std::string(std::get<0>(info.param).name) + "_to_" +
                                    std::get<1>(info.param).name;
                         });

// ------------------------------------------------------------ fixed values
// A few literal results, so that the reference cannot share a fault with
// the code under test.

const rfbPixelFormat kServer565 = fmt(16, 16, H, true, 31, 63, 31, 11, 5, 0);
// In host order, so native32 can read its pixels directly as numbers.
const rfbPixelFormat kViewer888 = fmt(32, 24, H, true, 255, 255, 255, 16, 8, 0);

// Stores the values in the machine's own order, which is how framebuffer pixels are held.
std::vector<uint8_t> pixels16(std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> out;
    for (uint16_t v : values) {
        uint8_t b[2];
        memcpy(b, &v, 2);
        out.insert(out.end(), b, b + 2);
    }
    return out;
}

// The index counts pixels, not bytes. memcpy avoids a cast to a stricter type, and the result is
// meaningful for viewers in host order only.
uint32_t native32(const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t v;
    memcpy(&v, &bytes[4 * index], 4);
    return v;
}

// Runs with both table layouts, which must agree to the last bit.
TEST(TranslateValues, FiveBitRedScalesToEightBitsRoundingToNearest) {
    for (bool economic : {false, true}) {
        EconomicSetting setting(economic);
        LogCapture log;
        BareSession s;
        s.screen->screenFormat = kServer565;
        s.cl->format = kViewer888;
        ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
        // The stride of 10 is exactly five 16-bit pixels. Expected red values are 31 to 255, 16 to
        // 4095 / 31 = 132 and 1 to 270 / 31 = 8, all rounded down after the added 15.
        const auto out = s.translate(pixels16({31 << 11, 16 << 11, 1 << 11, 63 << 5, 0xFFFF}), 10, 5, 1);
        EXPECT_EQ(native32(out, 0), 255u << 16);
        EXPECT_EQ(native32(out, 1), 132u << 16);
        EXPECT_EQ(native32(out, 2), 8u << 16);
        EXPECT_EQ(native32(out, 3), 255u << 8);
        EXPECT_EQ(native32(out, 4), 0xFFFFFFu);
    }
}

TEST(TranslateValues, BigEndianViewerOfLittleEndianServerGetsSwappedBytes) {
    LogCapture log;
    BareSession s;
    s.screen->screenFormat = fmt(16, 16, false, true, 31, 63, 31, 11, 5, 0);
    s.cl->format = fmt(16, 16, true, true, 31, 63, 31, 11, 5, 0);
    ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
    // Channels and sizes are equal here, so the byte order alone must keep this pair from being
    // treated as identical.
    EXPECT_FALSE(log.contains("no translation needed"));
    std::vector<uint8_t> in = {0x34, 0x12};  // 0x1234 as the server's little-endian pixel
    // After this the two bytes read as the native number 0x1234 on either kind of host.
    if (kHostBig) std::swap(in[0], in[1]);
    const auto out = s.translate(in, 2, 1, 1);
    // the server's order is native; swapped for the viewer
    std::vector<uint8_t> want = {0x12, 0x34};
    // The expected bytes are the input's in reverse on both hosts: the swap depends on the two
    // flags being different, not on the machine.
    if (kHostBig) std::swap(want[0], want[1]);
    EXPECT_EQ(out, want);
}

TEST(TranslateValues, ColourMapEntriesScaleAndIndicesBeyondTheMapGiveZero) {
    LogCapture log;
    BareSession s;
    // Two entries of red, green and blue. The screen's is16Bit is still zero, so they are read as
    // bytes.
    uint8_t entries[] = {255, 0, 128, 1, 2, 3};
    s.screen->screenFormat = kColourMap8;
    s.screen->cmap.count = 2;
    s.screen->cmap.data.bytes = entries;
    s.cl->format = kViewer888;
    ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
    // Indices 0 and 1 are in the map; 2 is the first beyond it and 255 the last possible, so both
    // ends of the missing range are checked.
    const auto out = s.translate({0, 1, 2, 255}, 4, 4, 1);
    EXPECT_EQ(native32(out, 0), 0xFF0080u);
    EXPECT_EQ(native32(out, 1), 0x010203u);
    EXPECT_EQ(native32(out, 2), 0u);
    EXPECT_EQ(native32(out, 3), 0u);
}

TEST(TranslateValues, TwentyFourBitViewerBytesFollowItsByteOrder) {
    LogCapture log;
    for (bool bigViewer : {false, true}) {
        BareSession s;
        s.screen->screenFormat = kViewer888;
        s.cl->format = fmt(24, 24, bigViewer, true, 255, 255, 255, 16, 8, 0);
        ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
        std::vector<uint8_t> in(8);
        const uint32_t p = 0x00112233;
        memcpy(in.data(), &p, 4);
        // A second pixel shows that the three-byte results follow each other without a gap.
        memcpy(in.data() + 4, &p, 4);
        const auto out = s.translate(in, 8, 2, 1);
        // host-order value 0x112233 in the viewer's order, when that is the
        // server's (host) order or the other one
        const bool viewerIsHost = bigViewer == kHostBig;
        // Comes out as the opposite of bigViewer on both hosts, so a little-endian viewer expects
        // 33 22 11 and a big-endian one 11 22 33.
        const bool little = viewerIsHost ? !kHostBig : kHostBig;
        std::vector<uint8_t> px = little ? std::vector<uint8_t>{0x33, 0x22, 0x11} : std::vector<uint8_t>{0x11, 0x22, 0x33};
        std::vector<uint8_t> want = px;
        want.insert(want.end(), px.begin(), px.end());
        EXPECT_EQ(out, want) << "big-endian viewer: " << bigViewer;
    }
}

// ------------------------------------------------------------ choice

TEST(TranslateChoice, IdenticalFormatsCopyRows) {
    struct Case {
        rfbPixelFormat server, viewer;
    } cases[] = {
        {kViewer888, kViewer888},
        {kServer565, kServer565},
        // byte order does not matter at 8 bits per pixel
        {kBGR233, fmt(8, 8, true, true, 7, 7, 3, 0, 3, 6)},
    };
    for (const Case& c : cases) {
        LogCapture log;
        BareSession s;
        s.screen->screenFormat = c.server;
        s.cl->format = c.viewer;
        ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
        EXPECT_TRUE(log.contains("no translation needed\n"));
        // Checks the function itself, since a table that maps each value to itself would produce
        // the same pixels.
        EXPECT_EQ(s.cl->translatePixels, &rfbTranslateNone);
        // rows come out packed although the input stride is larger
        const int b = c.server.bitsPerPixel / 8;
        std::vector<uint8_t> in(static_cast<size_t>(3 * b + 3) * 2);
        for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i);
        const auto out = s.translate(in, 3 * b + 3, 3, 2);
        std::vector<uint8_t> want(in.begin(), in.begin() + 3 * b);
        // With 2 bytes a pixel the stride is 9: the first row is bytes 0 to 5 and the second bytes
        // 9 to 14, with 6 to 8 left out.
        want.insert(want.end(), in.begin() + 3 * b + 3, in.begin() + 6 * b + 3);
        EXPECT_EQ(out, want);
    }
}

// The bounds tell the layouts apart. One entry for each 16-bit value takes 65536 * 4 = 262144
// bytes. Separate tables for 5, 6 and 5 bits need 128 entries of 4 bytes, 512 in all, and three
// tables of 256 two-byte entries take 1536.
TEST(TranslateChoice, TableSizesFollowServerWidthAndEconomy) {
    struct Case {
        rfbPixelFormat server, viewer;
        bool economic;
        size_t minBytes, maxBytes;
    } cases[] = {
        {kServer565, kViewer888, false, 65536 * 4, SIZE_MAX},
        {kServer565, kViewer888, true, (32 + 64 + 32) * 4, 4096},
        // a 32-bit server always uses three small tables
        {kViewer888, kServer565, false, (256 * 3) * 2, 4096},
    };
    for (const Case& c : cases) {
        EconomicSetting setting(c.economic);
        LogCapture log;
        BareSession s;
        s.screen->screenFormat = c.server;
        s.cl->format = c.viewer;
        ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
        ASSERT_NE(s.cl->translateTables, nullptr);
        // The allocator may round a request up, so the size is held between limits and not
        // compared for equality.
        const size_t size = malloc_usable_size(s.cl->translateTables);
        EXPECT_GE(size, c.minBytes);
        EXPECT_LT(size, c.maxBytes);
    }
}

TEST(TranslateChoice, LogsTheViewersFormat) {
    LogCapture log;
    BareSession s;
    s.screen->screenFormat = kViewer888;
    s.cl->format = fmt(16, 16, true, true, 31, 63, 31, 11, 5, 0);
    ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
    EXPECT_TRUE(log.contains("Pixel format for client bare:\n"
                             "  16 bpp, depth 16, big endian\n"
                             "  true colour: max r 31 g 63 b 31, shift r 11 g 5 b 0\n"))
        << log.text();

    // Without this the checks below could be met by text from the first half.
    log.clear();
    s.screen->screenFormat = kBGR233;
    s.cl->format = kColourMap8;
    // The viewer becomes BGR233, which is now also the server's format, so setup ends in a plain
    // copy.
    ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
    EXPECT_TRUE(log.contains("  8 bpp, depth 8\n  uses a colour map (not true colour).\n")) << log.text();
    EXPECT_TRUE(log.contains("no translation needed\n"));  // now BGR233 on both sides
}

// Rebuilding replaces the session's table and frees the old one; the leak
// checker of the sanitizer build catches a table that is dropped.
TEST(TranslateChoice, RebuildingFreesTheOldTables) {
    LogCapture log;
    BareSession s;
    uint8_t entries[3 * 4] = {};
    s.screen->cmap.count = 4;
    s.screen->cmap.data.bytes = entries;
    // The order makes each new table replace one of another layout or entry size, also across
    // rounds.
    const rfbPixelFormat servers[] = {kServer565, kViewer888, kColourMap8};
    for (int round = 0; round < 3; round++)
        for (const rfbPixelFormat& server : servers) {
            s.screen->screenFormat = server;
            // Picks a viewer that differs from the server in all three cases, so a table is really
            // built each time.
            s.cl->format = server.trueColour ? kBGR233 : kViewer888;
            ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
            // With the flag unset the next call would return early. For the colour-mapped server
            // it builds the table anew, a second replacement in the same pass; for true-colour
            // servers it changes nothing.
            s.cl->cmapReady = RFB_TRUE;
            ASSERT_TRUE(rfbSetClientColourMap(s.cl, 0, 0));
        }
    s.screen->screenFormat = kBGR233;
    s.cl->format = kBGR233;
    ASSERT_TRUE(rfbSetTranslateFunction(s.cl));
    // A plain copy needs no table, so the last one must be freed and its pointer cleared, or the
    // session's cleanup would free it twice.
    EXPECT_EQ(s.cl->translateTables, nullptr);
}

// ------------------------------------------------------------ refusals

struct RefusalCase {
    const char* name;
    rfbPixelFormat server, viewer;
    // Looked up as a substring of the error log, newline included.
    const char* error;
};

// Apart from the tested side, each row uses a format that is accepted elsewhere in these tests, so
// the refusal can be put down to one cause.
const RefusalCase kRefusals[] = {
    {"ServerTwelveBits", fmt(12, 12, H, true, 15, 15, 15, 8, 4, 0), kViewer888,
     "rfbSetTranslateFunction: server bits per pixel not 8, 16 or 32 (is 12)\n"},
    {"ViewerOneBit", kViewer888, fmt(1, 1, false, true, 1, 1, 1, 0, 0, 0),
     "rfbSetTranslateFunction: client bits per pixel not 8, 16 or 32\n"},
    {"ViewerTwelveBits", kViewer888, fmt(12, 12, H, true, 15, 15, 15, 8, 4, 0),
     "rfbSetTranslateFunction: client bits per pixel not 8, 16 or 32\n"},
    {"ViewerSixteenBitColourMap", kViewer888, fmt(16, 16, H, false, 0, 0, 0, 0, 0, 0),
     "rfbSetTranslateFunction: client has colour map but 16-bit - can only cope with 8-bit colour maps\n"},
    // the true-colour table builders would divide by the server's maxima
    {"ServerThirtyTwoBitColourMap", fmt(32, 24, H, false, 0, 0, 0, 0, 0, 0), kViewer888,
     "rfbSetTranslateFunction: server has a 32-bit colour map - can only cope with 8- or 16-bit colour maps\n"},
    {"ServerZeroMaximum", fmt(16, 16, H, true, 31, 63, 0, 11, 5, 0), kViewer888,
     "rfbSetTranslateFunction: server true colour format has a zero colour maximum\n"},
};

class TranslateRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TranslateRefusal, ClosesTheSession) {
    const RefusalCase& c = GetParam();
    LogCapture log;
    BareSession s;
    s.screen->screenFormat = c.server;
    s.cl->format = c.viewer;
    // A refusal has to show in several places at once: the return value, the session's socket, the
    // connection as seen by the viewer, the error log, and the absence of a table.
    EXPECT_FALSE(rfbSetTranslateFunction(s.cl));
    EXPECT_EQ(s.cl->sock, -1);
    EXPECT_TRUE(testutil::peerClosed(s.peer, 1000));
    EXPECT_NE(log.errors().find(c.error), std::string::npos) << log.errors();
    EXPECT_EQ(s.cl->translateTables, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Translate, TranslateRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Shares its suite name with the parameterised tests above. That works because those are
// registered under the prefix Translate/.
TEST(TranslateRefusal, OneBitViewerLogsBitOrder) {
    LogCapture log;
    BareSession s;
    s.screen->screenFormat = kViewer888;
    // For 1-bit pixels the byte-order flag is logged as the order of bits in a byte, and this
    // happens even though the format is then refused.
    s.cl->format = fmt(1, 1, true, true, 1, 1, 1, 0, 0, 0);
    EXPECT_FALSE(rfbSetTranslateFunction(s.cl));
    EXPECT_TRUE(log.contains("  1 bpp, most sig bit in each byte is leftmost on the screen.\n")) << log.text();
}

TEST(TranslateRefusal, PaletteNeedsEightBitViewer) {
    LogCapture log;
    BareSession s;
    s.cl->format = kServer565;
    // Called directly, since rfbSetTranslateFunction would itself refuse a 16-bit viewer with a
    // colour map or skip the palette for this true-colour one.
    EXPECT_FALSE(rfbSetClientColourMapBGR233(s.cl));
    EXPECT_NE(log.errors().find("rfbSetClientColourMapBGR233: client not 8 bits per pixel\n"), std::string::npos);
    EXPECT_EQ(s.cl->sock, -1);
    // The check must come before sending: not even the start of a palette may reach the viewer.
    EXPECT_EQ(s.received(), "");
}

TEST(TranslateRefusal, PaletteWriteFailureReportsAndFails) {
    LogCapture log;
    BareSession s;
    close(s.cl->sock);
    // Keeps the destructor from closing the descriptor a second time, and makes the palette's
    // write fail.
    s.cl->sock = -1;
    s.screen->screenFormat = kViewer888;
    s.cl->format = kColourMap8;
    EXPECT_FALSE(rfbSetTranslateFunction(s.cl));
    EXPECT_NE(log.errors().find("rfbSetClientColourMapBGR233: write"), std::string::npos) << log.errors();
    EXPECT_EQ(s.cl->translatePixels, nullptr);  // never got a translator
}

// ------------------------------------------------------------ colour maps

// A colour-mapped 8-bit screen with real sessions on loopback connections.
class TranslateColourMap : public ::testing::Test {
protected:
    LogCapture log;  // outlives the screen, which logs while it is cleaned up
    // 16 by 8 pixels of one byte. No thread serves this screen: the tests call the library
    // directly and then read what the peers got.
    testutil::TestScreen t{16, 8, 1};
    std::vector<int> peers;

    // Turns the screen into a colour-mapped one before any session is added.
    void SetUp() override {
        rfbScreen* screen = t.screen;
        screen->screenFormat.trueColour = RFB_FALSE;
        screen->cmap.count = 20;
        screen->cmap.is16Bit = RFB_TRUE;
        screen->cmap.data.shorts = static_cast<uint16_t*>(malloc(20 * 3 * sizeof(uint16_t)));  // the screen's
        // The largest value is 59 * 1000 + 7 = 59007, which fits 16 bits. All 60 values differ, so
        // a wrong index or component shows.
        for (int i = 0; i < 60; i++) screen->cmap.data.shorts[i] = static_cast<uint16_t>(i * 1000 + 7);
    }
    // Closes the viewers' ends only. The sessions belong to the screen, which is destroyed after
    // this has run.
    void TearDown() override {
        for (int p : peers) close(p);
    }
    rfbClientPtr add(int* peer) {
        rfbClientPtr cl = nullptr;
        *peer = t.addSession(&cl);
        peers.push_back(*peer);
        // The greeting is taken off the connection here, so that later reads start with the
        // message under test.
        EXPECT_EQ(testutil::readBytes(*peer, 12), "RFB 003.008\n");
        return cl;
    }
    // Builds the expected message for n entries from first on, 6 + 6n bytes with 16-bit numbers
    // high byte first. For first 3 and n 2 the header is 1 0 0 3 0 2. It reads the shorts, so the
    // map must be a 16-bit one.
    static std::string entriesMessage(const rfbColourMap& cmap, int first, int n) {
        std::string m = {1, 0, static_cast<char>(first >> 8), static_cast<char>(first), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
        for (int i = first; i < first + n; i++)
            for (int c = 0; c < 3; c++) {
                m += static_cast<char>(cmap.data.shorts[i * 3 + c] >> 8);
                m += static_cast<char>(cmap.data.shorts[i * 3 + c]);
            }
        return m;
    }
};

TEST_F(TranslateColourMap, ColourMappedViewerGetsThePaletteThroughASession) {
    int peer;
    rfbClientPtr cl = add(&peer);
    t.screen->screenFormat.trueColour = RFB_TRUE;  // BGR233 server
    cl->format = kColourMap8;
    ASSERT_TRUE(rfbSetTranslateFunction(cl));
    // 6 bytes of header and 256 entries of 6 bytes.
    EXPECT_EQ(testutil::readBytes(peer, 1542), paletteBGR233());
    // Nothing may follow the palette within the short wait.
    EXPECT_EQ(testutil::readBytes(peer, 1, 50), "");
    EXPECT_EQ(memcmp(&cl->format, &kBGR233, sizeof kBGR233), 0);
}

TEST_F(TranslateColourMap, ColourMappedViewerIsSentTheEntriesOnceReady) {
    int peer;
    rfbClientPtr cl = add(&peer);
    cl->format = t.screen->screenFormat;
    ASSERT_FALSE(cl->cmapReady);
    // Holding back is not a failure: the call returns true while the viewer has not yet been
    // marked ready.
    EXPECT_TRUE(rfbSetClientColourMap(cl, 0, 0));
    EXPECT_EQ(testutil::readBytes(peer, 1, 50), "");  // not ready yet

    cl->cmapReady = RFB_TRUE;
    EXPECT_TRUE(rfbSetClientColourMap(cl, 0, 0));  // 0: the whole map
    // 126 bytes, header and all 20 entries.
    EXPECT_EQ(testutil::readBytes(peer, 6 + 20 * 6), entriesMessage(t.screen->cmap, 0, 20));
    EXPECT_TRUE(rfbSetClientColourMap(cl, 3, 2));
    EXPECT_EQ(testutil::readBytes(peer, 6 + 2 * 6), entriesMessage(t.screen->cmap, 3, 2));
}

TEST_F(TranslateColourMap, TrueColourServerIgnoresColourMapChanges) {
    int peer;
    rfbClientPtr cl = add(&peer);
    t.screen->screenFormat.trueColour = RFB_TRUE;
    cl->format = kColourMap8;
    cl->cmapReady = RFB_TRUE;
    // Starts from an empty region, so that any mark found below comes from this call.
    sraRgnMakeEmpty(cl->dirtyArea);
    EXPECT_TRUE(rfbSetClientColourMap(cl, 0, 0));
    EXPECT_EQ(testutil::readBytes(peer, 1, 50), "");
    EXPECT_TRUE(sraRgnEmpty(cl->dirtyArea));
}

TEST_F(TranslateColourMap, ChangesReachEveryViewerInItsOwnWay) {
    int mappedPeer, truePeer;
    rfbClientPtr mapped = add(&mappedPeer);
    rfbClientPtr trueColour = add(&truePeer);
    mapped->format = t.screen->screenFormat;
    trueColour->format = kViewer888;
    ASSERT_TRUE(rfbSetTranslateFunction(trueColour));
    mapped->cmapReady = trueColour->cmapReady = RFB_TRUE;

    // Sends one pixel of index 7 through the session's current function and table, both looked up
    // anew on each call, so it shows whether the table was rebuilt.
    auto translate7 = [&] {
        std::vector<uint8_t> out(4);
        char pixel = 7;
        trueColour->translatePixels(trueColour->translateTables, &t.screen->screenFormat, &trueColour->format, &pixel,
                                    reinterpret_cast<char*>(out.data()), 1, 1, 1);
        return native32(out, 0);
    };
    uint16_t* entry7 = t.screen->cmap.data.shorts + 7 * 3;
    // The entry starts as 21007, 22007, 23007. Their high bytes 0x52, 0x55 and 0x59 make the pixel
    // 0x525559.
    EXPECT_EQ(translate7(), uint32_t(entry7[0] >> 8) << 16 | uint32_t(entry7[1] >> 8) << 8 | (entry7[2] >> 8));

    entry7[0] = 0xFFFF;
    entry7[1] = 0x8000;
    entry7[2] = 0x0100;
    // Clears what the new session already owed, so the region checked below stems from the change
    // alone.
    sraRgnMakeEmpty(trueColour->dirtyArea);
    rfbSetClientColourMaps(t.screen, 7, 1);

    // A viewer with a colour map needs just the changed entry, 6 + 6 bytes, because its pixels are
    // indices and stay as they are.
    EXPECT_EQ(testutil::readBytes(mappedPeer, 12), entriesMessage(t.screen->cmap, 7, 1));
    // The true-colour viewer gets no message. Its table is rebuilt instead, and its pixels have to
    // be sent again.
    EXPECT_EQ(testutil::readBytes(truePeer, 1, 50), "");
    EXPECT_EQ(translate7(), 0xFF8001u);
    // the whole screen is owed again, in the new colours
    sraRgn* whole = sraRgnCreateRect(0, 0, 16, 8);
    // Taking the dirty area away from the full screen leaves nothing exactly when the dirty area
    // covers all of it.
    sraRgnSubtract(whole, trueColour->dirtyArea);
    EXPECT_TRUE(sraRgnEmpty(whole));
    EXPECT_EQ(sraRgnCountRects(trueColour->dirtyArea), 1);
    sraRgnDestroy(whole);
}

TEST_F(TranslateColourMap, CutTextGoesToTheViewers) {
    int peer;
    add(&peer);
    char text[] = "hello";
    rfbGotXCutText(t.screen, text, 5);
    // Type 3, three padding bytes, a 32-bit length of 5 with the high byte first, then the text.
    // The explicit 13 is needed because the literal contains zero bytes.
    EXPECT_EQ(testutil::readBytes(peer, 13), std::string("\3\0\0\0\0\0\0\5hello", 13));
}

}  // namespace
