// The ZYWRLE wavelet transform on its own: the server library's analysis
// and the client library's synthesis, through their exported functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <rastra/rfb.h>

#include "common/zywrle.h"
#include "support/corpus.h"

namespace {

using Transform = void* (*)(void*, const void*, int, int, int, int, int*);

struct Analysis {
    const char* name;
    Transform fn;
    int bytes;
};
const Analysis kAnalyses[] = {
    {"15LE", zywrleAnalyze15LE, 2}, {"15BE", zywrleAnalyze15BE, 2}, {"16LE", zywrleAnalyze16LE, 2},
    {"16BE", zywrleAnalyze16BE, 2}, {"32LE", zywrleAnalyze32LE, 4}, {"32BE", zywrleAnalyze32BE, 4},
};

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// 32-bit little-endian pixels with red in byte 2, green 1, blue 0.
uint32_t rgb32(int r, int g, int b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }
uint16_t rgb565(int r, int g, int b) { return static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); }
void channels32(uint32_t p, int c[3]) {
    c[0] = (p >> 16) & 255;
    c[1] = (p >> 8) & 255;
    c[2] = p & 255;
}
// 5-6-5 channels widened to 8 bits the way the transform reads them
void channels565(uint16_t p, int c[3]) {
    c[0] = ((p >> 11) & 31) << 3;
    c[1] = ((p >> 5) & 63) << 2;
    c[2] = (p & 31) << 3;
}

struct Tiles {
    std::vector<uint32_t> pix32;  // w*h
    std::vector<uint16_t> pix16;
};

// A w x h tile from an 8-bit RGB source function, in both layouts.
template <class Fn>
Tiles makeTile(int w, int h, Fn rgb) {
    Tiles t;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int r, g, b;
            rgb(x, y, r, g, b);
            t.pix32.push_back(rgb32(r, g, b));
            t.pix16.push_back(rgb565(r, g, b));
        }
    return t;
}

const testcorpus::Frame& photo() {
    static const testcorpus::Frame f = [] {
        rfbPixelFormat fmt{};
        fmt.redShift = 16;
        fmt.greenShift = 8;
        fmt.blueShift = 0;
        return testcorpus::load("photo", fmt);
    }();
    return f;
}

TEST(ZYWRLETransform, TileWithoutAlignedPartIsLeftAlone) {
    struct Case {
        int w, h, level;
    };
    const Case cases[] = {{7, 64, 3}, {64, 7, 3}, {3, 40, 2}, {1, 1, 1}, {64, 1, 1}, {16, 16, 0}, {16, 16, 4}};
    std::vector<int> work(64 * 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " level " + std::to_string(c.level));
        const std::vector<uint8_t> orig = randomBytes(size_t(c.w) * c.h * 4, 1);
        for (const Analysis& a : kAnalyses) {
            std::vector<uint8_t> tile = orig;
            EXPECT_EQ(a.fn(tile.data(), tile.data(), c.w, c.h, c.w, c.level, work.data()), nullptr) << a.name;
            EXPECT_EQ(tile, orig) << a.name;
        }
        for (Transform s : {zywrleSynthesize16LE, zywrleSynthesize32LE}) {
            std::vector<uint8_t> tile = orig;
            EXPECT_EQ(s(tile.data(), tile.data(), c.w, c.h, c.w, c.level, work.data()), nullptr);
            EXPECT_EQ(tile, orig);
        }
    }
}

// A 2^L x 2^L grey tile whose rows all read (a, b, a, b, ...) in luma
// (grey g has luma g - 128) shows the pair step's sum as the last packed
// coefficient and its quantised difference in the first-step band 1.
struct PairCase {
    int level, a, b;
    int sum, detail;  // luma of band 0 and of the band-1 coefficients
};

class ZYWRLEPairStep : public ::testing::TestWithParam<PairCase> {};

TEST_P(ZYWRLEPairStep, SumAndQuantisedDifference) {
    const PairCase& c = GetParam();
    const int n = 1 << c.level;
    Tiles t = makeTile(n, n, [&](int x, int, int& r, int& g, int& b) { r = g = b = 128 + ((x & 1) ? c.b : c.a); });
    std::vector<int> work(64 * 64);
    ASSERT_NE(zywrleAnalyze32LE(t.pix32.data(), t.pix32.data(), n, n, n, c.level, work.data()), nullptr);
    auto luma = [&](size_t i) { return static_cast<int>(static_cast<int8_t>((t.pix32[i] >> 8) & 255)); };
    EXPECT_EQ(luma(t.pix32.size() - 1), c.sum);
    // first step: band 3 and band 2 (n*n/4 each, all zero here), then band 1
    const size_t quarter = size_t(n) * n / 4;
    for (size_t i = 0; i < 2 * quarter; i++) EXPECT_EQ(t.pix32[i] & 0xFFFFFF, 0u) << i;
    for (size_t i = 2 * quarter; i < 3 * quarter; i++) EXPECT_EQ(luma(i), c.detail) << i;
    // chroma of a grey tile stays zero everywhere
    for (size_t i = 0; i < t.pix32.size(); i++) EXPECT_EQ(t.pix32[i] & 0xFF00FF, 0u) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZYWRLEPairStep,
                         ::testing::Values(PairCase{1, 10, 4, 10, 0},     // (10, 4) -> (10, 6)
                                           PairCase{1, 4, 10, 10, 0},     // (4, 10) -> (10, -6)
                                           PairCase{1, -10, 4, -6, 0},    // (-10, 4) -> (-6, -10)
                                           PairCase{1, 30, 8, 30, 0},     // detail 22 -> 0
                                           PairCase{1, 50, 10, 50, 48},   // detail 40 -> 48
                                           PairCase{1, 10, 80, 80, -64},  // detail -70 -> -64
                                           PairCase{2, 50, 10, 50, 0},    // detail 40 -> 0
                                           PairCase{2, 10, 80, 80, -88},  // detail -70 -> -88
                                           PairCase{3, 10, 80, 80, -88},
                                           PairCase{1, -128, -128, -127, 0}));  // black: luma -128 is raised

// The quantiser each decomposition step applies, probed per channel: an
// 8x8 coefficient image of zeros with one detail v in band 1 of step l is
// synthesised into a tile whose analysis finds v again and quantises it.
// Luma is probed over every value (a grey tile never clamps), chroma over
// values small enough not to clamp.
int quantised(int magnitude, const std::vector<std::pair<int, int>>& steps) {
    int q = 0;
    for (auto [from, to] : steps)
        if (magnitude >= from) q = to;
    return q;
}
const std::vector<std::pair<int, int>> kQ1 = {{23, 32}, {40, 48}, {51, 56},  {60, 64},   {68, 72},  {76, 80},
                                              {82, 88}, {94, 96}, {99, 104}, {109, 112}, {118, 120}};
const std::vector<std::pair<int, int>> kQ2 = {{32, 48}, {56, 64},   {72, 80},  {85, 88},
                                              {96, 104}, {107, 112}, {116, 120}};
const std::vector<std::pair<int, int>> kQ3 = {{64, 88}};

TEST(ZYWRLETransform, QuantiserOfEveryStepAndChannel) {
    struct Step {
        int level, l;
        const std::vector<std::pair<int, int>>* q;
    };
    const Step steps[] = {{1, 0, &kQ2}, {2, 0, &kQ3}, {2, 1, &kQ1}, {3, 0, &kQ3}, {3, 1, &kQ2}, {3, 2, &kQ1}};
    const int bandSize[] = {16, 4, 1};  // one band of steps 0, 1, 2 in an 8x8 tile
    std::vector<int> work(64 * 64);
    for (const Step& st : steps) {
        size_t at = 2 * size_t(bandSize[st.l]);  // band 1 follows bands 3 and 2
        for (int k = 0; k < st.l; k++) at += 3 * size_t(bandSize[k]);
        for (int channel : {0, 1, 2}) {  // U, Y, V: memory bytes 0, 1, 2
            const bool luma = channel == 1;
            for (int v = luma ? -127 : -40; v <= (luma ? 127 : 40); v++) {
                SCOPED_TRACE("level " + std::to_string(st.level) + " step " + std::to_string(st.l) + " channel " +
                             std::to_string(channel) + " v " + std::to_string(v));
                std::vector<uint32_t> tile(64, 0);
                tile[at] = uint32_t(uint8_t(v)) << (8 * channel);
                ASSERT_NE(zywrleSynthesize32LE(tile.data(), tile.data(), 8, 8, 8, st.level, work.data()), nullptr);
                zywrleAnalyze32LE(tile.data(), tile.data(), 8, 8, 8, st.level, work.data());
                // chroma details of the first step are dropped
                const int expect = !luma && st.l == 0 ? 0 : (v < 0 ? -1 : 1) * quantised(std::abs(v), *st.q);
                ASSERT_EQ(int(int8_t(tile[at] >> (8 * channel))), expect);
                tile[at] &= ~(0xFFu << (8 * channel));
                for (size_t i = 0; i < tile.size(); i++) ASSERT_EQ(tile[i], 0u) << i;
            }
        }
    }
}

// A coefficient image of values every quantiser keeps (luma details 0 or
// +-88, any luma in band 0, no chroma) synthesises into a grey tile whose
// analysis gives back exactly that image: synthesis undoes the steps in
// the reverse order.
TEST(ZYWRLETransform, SurvivingCoefficientsComeBackExactly) {
    std::mt19937 rng(11);
    std::vector<int> work(64 * 64);
    for (int level = 1; level <= 3; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        const size_t band0 = size_t(64 >> level) * (64 >> level);
        std::vector<uint32_t> coeffs(64 * 64);
        for (size_t i = 0; i < coeffs.size(); i++) {
            const int detail = int(rng() % 5);
            const int v = i >= coeffs.size() - band0 ? int(rng() % 121) - 60 : detail == 0 ? 88 : detail == 1 ? -88 : 0;
            coeffs[i] = uint32_t(uint8_t(v)) << 8;
        }
        std::vector<uint32_t> tile = coeffs;
        zywrleSynthesize32LE(tile.data(), tile.data(), 64, 64, 64, level, work.data());
        zywrleAnalyze32LE(tile.data(), tile.data(), 64, 64, 64, level, work.data());
        ASSERT_EQ(tile, coeffs);
    }
}

TEST(ZYWRLETransform, FlatTileHasOnlyZeroDetails) {
    std::vector<int> work(64 * 64);
    for (const Analysis& a : kAnalyses) {
        SCOPED_TRACE(a.name);
        std::vector<uint8_t> tile(64 * 64 * a.bytes);
        const uint8_t pixel[4] = {0x35, 0xA7, 0x6C, 0x5E};
        for (size_t i = 0; i < tile.size(); i++) tile[i] = pixel[i % a.bytes];
        ASSERT_NE(a.fn(tile.data(), tile.data(), 64, 64, 64, 1, work.data()), nullptr);
        // three quarters detail coefficients: all zero (a 32-bit pixel keeps
        // its unused byte, 0x5E in memory byte 3 or 0x35 in byte 0)
        const int unused = a.bytes == 4 ? (a.name[2] == 'L' ? 3 : 0) : -1;
        for (int i = 0; i < 64 * 48; i++)
            for (int k = 0; k < a.bytes; k++)
                if (k != unused) {
                    ASSERT_EQ(tile[size_t(i) * a.bytes + k], 0) << i;
                }
        // band 0: one colour
        for (int i = 64 * 48; i < 64 * 64; i++)
            ASSERT_EQ(memcmp(&tile[size_t(i) * a.bytes], &tile[size_t(64 * 48) * a.bytes], a.bytes), 0) << i;
    }
}

// Analysis and synthesis read all they need first: the same pixels may be
// source and destination, and a stride wider than the tile leaves the
// pixels beside it alone.
TEST(ZYWRLETransform, StrideAndInPlace) {
    const int w = 37, h = 21, stride = 50, rows = 23;
    std::vector<uint32_t> packed(size_t(w) * h);
    std::mt19937 rng(3);
    for (auto& p : packed) p = rng() & 0xFFFFFF;
    std::vector<int> work(64 * 64);

    std::vector<uint32_t> expect = packed, outOfPlace(packed.size());
    zywrleAnalyze32LE(outOfPlace.data(), packed.data(), w, h, w, 2, work.data());
    zywrleAnalyze32LE(expect.data(), expect.data(), w, h, w, 2, work.data());
    EXPECT_EQ(std::vector<uint32_t>(outOfPlace.begin(), outOfPlace.end()), expect);

    std::vector<uint32_t> fb(size_t(stride) * rows, 0xDEADBEEF);
    for (int y = 0; y < h; y++) std::copy_n(&packed[size_t(y) * w], w, &fb[size_t(y + 1) * stride + 5]);
    uint32_t* tile = &fb[size_t(stride) + 5];
    ASSERT_EQ(zywrleAnalyze32LE(tile, tile, w, h, stride, 2, work.data()), tile);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < stride; x++) {
            const bool inside = y >= 1 && y < 1 + h && x >= 5 && x < 5 + w;
            if (inside)
                ASSERT_EQ(fb[size_t(y) * stride + x], expect[size_t(y - 1) * w + (x - 5)]) << x << "," << y;
            else
                ASSERT_EQ(fb[size_t(y) * stride + x], 0xDEADBEEF) << x << "," << y;
        }

    std::vector<uint32_t> synth = expect;
    zywrleSynthesize32LE(synth.data(), synth.data(), w, h, w, 2, work.data());
    ASSERT_EQ(zywrleSynthesize32LE(tile, tile, w, h, stride, 2, work.data()), tile);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < stride; x++) {
            const bool inside = y >= 1 && y < 1 + h && x >= 5 && x < 5 + w;
            if (inside)
                ASSERT_EQ(fb[size_t(y) * stride + x], synth[size_t(y - 1) * w + (x - 5)]) << x << "," << y;
            else
                ASSERT_EQ(fb[size_t(y) * stride + x], 0xDEADBEEF) << x << "," << y;
        }
}

// 37x21 at level 2: the aligned part is 36x20; the right strip (20x1),
// bottom strip (1x36) and corner follow the coefficients unchanged and
// synthesis puts them back exactly.
TEST(ZYWRLETransform, UnalignedPixelsTravelUnchanged) {
    const int w = 37, h = 21;
    std::vector<uint32_t> orig(size_t(w) * h);
    std::mt19937 rng(5);
    for (auto& p : orig) p = rng();
    std::vector<uint32_t> tile = orig;
    std::vector<int> work(64 * 64);
    ASSERT_NE(zywrleAnalyze32LE(tile.data(), tile.data(), w, h, w, 2, work.data()), nullptr);
    std::vector<uint32_t> strips;
    for (int y = 0; y < 20; y++) strips.push_back(orig[size_t(y) * w + 36]);
    for (int x = 0; x < 36; x++) strips.push_back(orig[size_t(20) * w + x]);
    strips.push_back(orig[size_t(20) * w + 36]);
    ASSERT_EQ(strips.size(), 57u);
    EXPECT_EQ(std::vector<uint32_t>(tile.begin() + 720, tile.end()), strips);
    // coefficients keep byte 3 of the pixel that was there
    for (size_t i = 0; i < 720; i++) ASSERT_EQ(tile[i] >> 24, orig[i] >> 24) << i;

    ASSERT_NE(zywrleSynthesize32LE(tile.data(), tile.data(), w, h, w, 2, work.data()), nullptr);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (x == 36 || y == 20) {
                ASSERT_EQ(tile[size_t(y) * w + x], orig[size_t(y) * w + x]) << x << "," << y;
            }
}

// The big-endian variants are the little-endian ones on byte-reversed
// pixels.
TEST(ZYWRLETransform, BigEndianVariantsMirrorLittleEndian) {
    const struct {
        Transform le, be;
        int bytes;
    } pairs[] = {{zywrleAnalyze15LE, zywrleAnalyze15BE, 2},
                 {zywrleAnalyze16LE, zywrleAnalyze16BE, 2},
                 {zywrleAnalyze32LE, zywrleAnalyze32BE, 4}};
    std::vector<int> work(64 * 64);
    for (const auto& p : pairs)
        for (int level = 1; level <= 3; level++)
            for (auto [w, h] : {std::pair{64, 64}, std::pair{37, 21}, std::pair{8, 24}}) {
                SCOPED_TRACE(std::to_string(p.bytes) + " bytes, level " + std::to_string(level) + ", " +
                             std::to_string(w) + "x" + std::to_string(h));
                std::vector<uint8_t> le = randomBytes(size_t(w) * h * p.bytes, unsigned(level * 100 + w));
                std::vector<uint8_t> be = le;
                for (size_t i = 0; i < be.size(); i += p.bytes) std::reverse(&be[i], &be[i + p.bytes]);
                p.le(le.data(), le.data(), w, h, w, level, work.data());
                p.be(be.data(), be.data(), w, h, w, level, work.data());
                for (size_t i = 0; i < be.size(); i += p.bytes) std::reverse(&be[i], &be[i + p.bytes]);
                ASSERT_EQ(le, be);
            }
}

// The client's big-endian synthesis variants are the little-endian ones on
// byte-reversed pixels, like the analysis.
TEST(ZYWRLETransform, BigEndianSynthesisMirrorsLittleEndian) {
    const struct {
        Transform le, be;
        int bytes;
    } pairs[] = {{zywrleSynthesize15LE, zywrleSynthesize15BE, 2},
                 {zywrleSynthesize16LE, zywrleSynthesize16BE, 2},
                 {zywrleSynthesize32LE, zywrleSynthesize32BE, 4}};
    std::vector<int> work(64 * 64);
    for (const auto& p : pairs)
        for (int level = 1; level <= 3; level++)
            for (auto [w, h] : {std::pair{64, 64}, std::pair{37, 21}}) {
                SCOPED_TRACE(std::to_string(p.bytes) + " bytes, level " + std::to_string(level));
                std::vector<uint8_t> le = randomBytes(size_t(w) * h * p.bytes, unsigned(level * 7 + w));
                std::vector<uint8_t> be = le;
                for (size_t i = 0; i < be.size(); i += p.bytes) std::reverse(&be[i], &be[i + p.bytes]);
                p.le(le.data(), le.data(), w, h, w, level, work.data());
                p.be(be.data(), be.data(), w, h, w, level, work.data());
                for (size_t i = 0; i < be.size(); i += p.bytes) std::reverse(&be[i], &be[i + p.bytes]);
                ASSERT_EQ(le, be);
            }
}

// Each synthesis undoes its own layout's analysis: a 5-5-5 gradient comes
// back close through the 5-5-5 pair and far off through the 5-6-5 one.
TEST(ZYWRLETransform, FiveFiveFiveTilesNeedTheirOwnSynthesis) {
    std::vector<uint16_t> tile(64 * 64);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            tile[size_t(y) * 64 + x] = static_cast<uint16_t>((40 + x * 3) >> 3 << 10 | (200 - y * 2) >> 3 << 5 | (100 + x + y) >> 3);
    auto error = [&](Transform synth) {
        std::vector<uint16_t> t = tile;
        std::vector<int> work(64 * 64);
        zywrleAnalyze15LE(t.data(), t.data(), 64, 64, 64, 1, work.data());
        synth(t.data(), t.data(), 64, 64, 64, 1, work.data());
        int worst = 0;
        for (size_t i = 0; i < t.size(); i++)
            for (int shift : {0, 5, 10})
                worst = std::max(worst, std::abs(int(t[i] >> shift & 31) - int(tile[i] >> shift & 31)) * 8);
        return worst;
    };
    const int own = error(zywrleSynthesize15LE), other = error(zywrleSynthesize16LE);
    EXPECT_LE(own, 32);
    EXPECT_GT(other, 4 * own) << own << " " << other;
}

// Per-channel error of synthesis(analysis(tile)) against the tile, in
// 8-bit units.
struct Error {
    double mean = 0;
    int max = 0;
};

template <class Pixel, class Channels>
Error roundTrip(std::vector<Pixel> tile, int w, int h, int level, Transform analyze, Transform synthesize,
                Channels channels) {
    const std::vector<Pixel> orig = tile;
    std::vector<int> work(64 * 64);
    analyze(tile.data(), tile.data(), w, h, w, level, work.data());
    synthesize(tile.data(), tile.data(), w, h, w, level, work.data());
    Error e;
    long sum = 0;
    for (size_t i = 0; i < tile.size(); i++) {
        int a[3], b[3];
        channels(orig[i], a);
        channels(tile[i], b);
        for (int c = 0; c < 3; c++) {
            const int d = std::abs(a[c] - b[c]);
            sum += d;
            e.max = std::max(e.max, d);
        }
    }
    e.mean = double(sum) / (3.0 * tile.size());
    return e;
}

// The tolerance verified per level, in 8-bit channel units.  Smooth content
// (gradients): every channel of every pixel within maxSmooth.  The
// photograph: the mean per-channel error within meanPhoto.  16-bit pixels
// keep only 5 bits of each chroma channel, hence their wider bounds even
// before quantisation.  (Measured: smooth 5/24, 15/24, 34/40; photo
// 7.6/10.6, 14.7/16.2, 19.6/19.0.)
struct Tolerance {
    int level;
    int maxSmooth32, maxSmooth16;
    double meanPhoto32, meanPhoto16;
};
const Tolerance kTolerances[] = {{1, 6, 28, 9.0, 12.5}, {2, 18, 28, 17.0, 19.0}, {3, 40, 46, 22.0, 22.0}};

class ZYWRLERoundTrip : public ::testing::TestWithParam<Tolerance> {};

TEST_P(ZYWRLERoundTrip, SmoothContentStaysWithinTolerance) {
    const Tolerance& tol = GetParam();
    auto gradient = [](int x, int y, int& r, int& g, int& b) {
        r = 40 + 3 * x;
        g = 200 - 2 * y;
        b = 100 + x + y;
    };
    for (auto [w, h] : {std::pair{64, 64}, std::pair{37, 21}}) {
        Tiles t = makeTile(w, h, gradient);
        const Error e32 = roundTrip(t.pix32, w, h, tol.level, zywrleAnalyze32LE, zywrleSynthesize32LE, channels32);
        const Error e16 = roundTrip(t.pix16, w, h, tol.level, zywrleAnalyze16LE, zywrleSynthesize16LE, channels565);
        EXPECT_LE(e32.max, tol.maxSmooth32) << w << "x" << h;
        EXPECT_LE(e16.max, tol.maxSmooth16) << w << "x" << h;
    }
    // flat grey comes back exactly, flat colour within the colour transform's rounding
    Tiles grey = makeTile(64, 64, [](int, int, int& r, int& g, int& b) { r = g = b = 77; });
    EXPECT_EQ(roundTrip(grey.pix32, 64, 64, tol.level, zywrleAnalyze32LE, zywrleSynthesize32LE, channels32).max, 0);
    Tiles flat = makeTile(64, 64, [](int, int, int& r, int& g, int& b) { r = 201, g = 33, b = 150; });
    EXPECT_LE(roundTrip(flat.pix32, 64, 64, tol.level, zywrleAnalyze32LE, zywrleSynthesize32LE, channels32).max, 2);
}

TEST_P(ZYWRLERoundTrip, PhotographStaysWithinTolerance) {
    const Tolerance& tol = GetParam();
    const testcorpus::Frame& f = photo();
    ASSERT_TRUE(f.ok()) << "corpus frame photo missing in " << testcorpus::dir();
    double sum32 = 0, sum16 = 0;
    int tiles = 0;
    for (int ty = 0; ty + 64 <= f.height; ty += 64 * 4)
        for (int tx = 0; tx + 64 <= f.width; tx += 64 * 4) {
            Tiles t = makeTile(64, 64, [&](int x, int y, int& r, int& g, int& b) {
                int c[3];
                channels32(f.pixels[size_t(ty + y) * f.width + tx + x], c);
                r = c[0], g = c[1], b = c[2];
            });
            sum32 += roundTrip(t.pix32, 64, 64, tol.level, zywrleAnalyze32LE, zywrleSynthesize32LE, channels32).mean;
            sum16 += roundTrip(t.pix16, 64, 64, tol.level, zywrleAnalyze16LE, zywrleSynthesize16LE, channels565).mean;
            tiles++;
        }
    ASSERT_GT(tiles, 20);
    EXPECT_LE(sum32 / tiles, tol.meanPhoto32);
    EXPECT_LE(sum16 / tiles, tol.meanPhoto16);
}

INSTANTIATE_TEST_SUITE_P(Levels, ZYWRLERoundTrip, ::testing::ValuesIn(kTolerances),
                         [](const auto& info) { return "level" + std::to_string(info.param.level); });

}  // namespace

// The synthesis written the plain way, one coefficient at a time: the grid
// filled in band order, each step walked with a stride over it, then the
// inverse colour transform.  The library's vector paths must match it
// bit for bit.
namespace model {

void pair(int8_t& a, int8_t& b) {
    const int8_t x = a, y = b;
    if ((x ^ y) & 0x80) {
        const int8_t s = int8_t(x + y);
        a = s;
        b = ((s ^ y) & 0x80) == 0 ? int8_t(-y) : x;
    } else {
        const int8_t d = int8_t(x - y);
        a = ((d ^ x) & 0x80) == 0 ? x : y;
        b = d;
    }
}

struct Variant {
    const char* name;
    Transform fn;
    int kind;  // 15, 16 or 32
    bool bigEndian;
    int bytes() const { return kind == 32 ? 4 : 2; }
};

uint32_t readPixel(const Variant& v, const uint8_t* p) {
    uint32_t x = 0;
    for (int i = 0; i < v.bytes(); i++) x |= uint32_t(p[v.bigEndian ? v.bytes() - 1 - i : i]) << (8 * i);
    return x;
}
void writePixel(const Variant& v, uint8_t* p, uint32_t x) {
    for (int i = 0; i < v.bytes(); i++) p[v.bigEndian ? v.bytes() - 1 - i : i] = uint8_t(x >> (8 * i));
}

void* synthesize(const Variant& var, uint8_t* dst, const uint8_t* src, int w, int h, int stride, int level) {
    if (level < 1 || level > 3) return nullptr;
    const int aw = w & ~((1 << level) - 1), ah = h & ~((1 << level) - 1);
    if (aw == 0 || ah == 0) return nullptr;
    const int bytes = var.bytes();
    auto at = [&](auto* base, int x, int y) { return base + (size_t(y) * stride + x) * bytes; };
    std::vector<std::array<int8_t, 3>> grid(size_t(aw) * ah);  // U, Y, V
    int seq = 0;
    auto next = [&] {
        const uint8_t* p = at(src, seq % w, seq / w);
        seq++;
        return p;
    };
    auto take = [&](int x, int y) {
        const uint32_t p = readPixel(var, next());
        int r, g, b;
        if (var.kind == 32) {
            r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        } else if (var.kind == 16) {
            r = ((p >> 11) & 31) << 3, g = ((p >> 5) & 63) << 2, b = (p & 31) << 3;
        } else {
            r = ((p >> 10) & 31) << 3, g = ((p >> 5) & 31) << 3, b = (p & 31) << 3;
        }
        grid[size_t(y) * aw + x] = {int8_t(b), int8_t(g), int8_t(r)};
    };
    for (int l = 0; l < level; l++) {
        const int s = 2 << l, half = 1 << l;
        for (int y = half; y < ah; y += s)
            for (int x = half; x < aw; x += s) take(x, y);
        for (int y = half; y < ah; y += s)
            for (int x = 0; x < aw; x += s) take(x, y);
        for (int y = 0; y < ah; y += s)
            for (int x = half; x < aw; x += s) take(x, y);
    }
    for (int y = 0; y < ah; y += 1 << level)
        for (int x = 0; x < aw; x += 1 << level) take(x, y);
    std::vector<std::vector<uint8_t>> rest;
    while (seq < w * h) {
        const uint8_t* p = next();
        rest.emplace_back(p, p + bytes);
    }

    auto line = [&](int start, int n, int skip, int l) {
        for (int i = 0; i < n >> (l + 1); i++)
            for (int c = 0; c < 3; c++)
                pair(grid[size_t(start + (i << (l + 1)) * skip)][c],
                     grid[size_t(start + ((i << (l + 1)) + (1 << l)) * skip)][c]);
    };
    for (int l = level - 1; l >= 0; l--) {
        for (int x = 0; x < aw; x += 1 << l) line(x, ah, aw, l);
        for (int y = 0; y < ah; y += 1 << l) line(y * aw, aw, 1, l);
    }

    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    for (int y = 0; y < ah; y++)
        for (int x = 0; x < aw; x++) {
            const auto& k = grid[size_t(y) * aw + x];
            const int yy = k[1] + 128, u = 2 * k[0], v = 2 * k[2];
            const int g = yy - ((u + v) >> 2);
            const uint32_t r = uint32_t(clamp(v + g)), gg = uint32_t(clamp(g)), b = uint32_t(clamp(u + g));
            uint8_t* p = at(dst, x, y);
            if (var.kind == 32)
                writePixel(var, p, (readPixel(var, p) & 0xFF000000u) | r << 16 | gg << 8 | b);
            else if (var.kind == 16)
                writePixel(var, p, (r >> 3) << 11 | (gg >> 2) << 5 | b >> 3);
            else
                writePixel(var, p, (r >> 3) << 10 | (gg >> 3) << 5 | b >> 3);
        }
    size_t i = 0;
    auto put = [&](int x, int y) { memcpy(at(dst, x, y), rest[i++].data(), size_t(bytes)); };
    for (int y = 0; y < ah; y++)
        for (int x = aw; x < w; x++) put(x, y);
    for (int y = ah; y < h; y++)
        for (int x = 0; x < aw; x++) put(x, y);
    for (int y = ah; y < h; y++)
        for (int x = aw; x < w; x++) put(x, y);
    return dst;
}

}  // namespace model

// Random coefficients of every width and every height up to a whole tile
// (so every column count the vector loops leave to their scalar tails),
// every level and layout, in place and into a separate framebuffer with a
// wider stride: pixel for pixel what the model gives, and nothing written
// beside the tile.  Extreme bytes (-128, 127, 0, -1) are made common.
TEST(ZYWRLETransform, SynthesisMatchesPlainModel) {
    const model::Variant variants[] = {
        {"15LE", zywrleSynthesize15LE, 15, false}, {"15BE", zywrleSynthesize15BE, 15, true},
        {"16LE", zywrleSynthesize16LE, 16, false}, {"16BE", zywrleSynthesize16BE, 16, true},
        {"32LE", zywrleSynthesize32LE, 32, false}, {"32BE", zywrleSynthesize32BE, 32, true},
    };
    std::mt19937 rng(17);
    std::vector<std::pair<int, int>> sizes;
    for (int n = 1; n <= 64; n++) {
        sizes.push_back({n, int(rng() % 64) + 1});
        sizes.push_back({int(rng() % 64) + 1, n});
    }
    sizes.push_back({64, 64});
    for (const model::Variant& v : variants)
        for (int level = 0; level <= 4; level++)
            for (auto [w, h] : sizes) {
                const bool inPlace = rng() % 2 == 0;
                const int stride = inPlace ? w : w + 1 + int(rng() % 9);
                SCOPED_TRACE(std::string(v.name) + " level " + std::to_string(level) + " " + std::to_string(w) + "x" +
                             std::to_string(h) + (inPlace ? " in place" : " stride " + std::to_string(stride)));
                const size_t size = size_t(stride) * (h + 2) * size_t(v.bytes());
                std::vector<uint8_t> src(size);
                const bool extremes = rng() % 3 == 0;
                for (auto& b : src) {
                    const unsigned r = rng();
                    b = extremes && r % 2 ? uint8_t(std::array<int, 4>{0x80, 0x7F, 0, 0xFF}[(r >> 1) % 4])
                                          : uint8_t(r >> 8);
                }
                std::vector<uint8_t> fb = inPlace ? src : randomBytes(size, rng());
                std::vector<uint8_t> expect = fb;
                const size_t origin = size_t(stride) * size_t(v.bytes());  // one row above the tile
                const uint8_t* from = (inPlace ? expect.data() : src.data()) + origin;
                void* want = model::synthesize(v, expect.data() + origin, from, w, h, stride, level);
                std::vector<int> work(size_t(w) * h, 0x5A5A5A5A);
                void* got = v.fn(fb.data() + origin, (inPlace ? fb.data() : src.data()) + origin, w, h, stride, level,
                                 work.data());
                ASSERT_EQ(got == nullptr, want == nullptr);
                if (got != nullptr) {
                    ASSERT_EQ(got, fb.data() + origin);
                }
                ASSERT_EQ(fb, expect);
            }
}
