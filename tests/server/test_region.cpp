// Region algebra: checked against a plain bitmap on random cases, plus the
// exact shapes (rectangle counts, orders) that depend on how a region was built.
#include <gtest/gtest.h>

#include <rastra/rfb.h>
#include <rastra/rfbregion.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// sraBox lives in the global namespace, so its comparison and printer must too
// (internal linkage: other test files may want their own).
static bool operator==(const sraBox& a, const sraBox& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

static void PrintTo(const sraBox& b, std::ostream* os) {
    *os << "(" << b.x1 << "," << b.y1 << ")-(" << b.x2 << "," << b.y2 << ")";
}

namespace {

std::string boxText(const sraBox& b) {
    return "(" + std::to_string(b.x1) + "," + std::to_string(b.y1) + ")-(" + std::to_string(b.x2) +
           "," + std::to_string(b.y2) + ")";
}

std::string boxesText(const std::vector<sraBox>& v) {
    std::string s = "[";
    for (const sraBox& b : v) s += boxText(b) + " ";
    return s + "]";
}

// ------------------------------------------------------------- bitmap model

// Pixels with coordinates in [-kBase, kSize - kBase) on both axes.
constexpr int kBase = 48;
constexpr int kSize = 160;

struct Bitmap {
    std::array<std::bitset<kSize>, kSize> rows{};

    // Bits [x1, x2) of a row.
    static std::bitset<kSize> mask(int x1, int x2) {
        if (x2 <= x1) return {};
        return (~std::bitset<kSize>() >> (kSize - (x2 - x1))) << (x1 + kBase);
    }
    void fill(int x1, int y1, int x2, int y2) {
        const std::bitset<kSize> m = mask(x1, x2);
        for (int y = y1; y < y2; ++y) rows[y + kBase] |= m;
    }
    bool none() const {
        return std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.none(); });
    }
    void unite(const Bitmap& o) {
        for (int i = 0; i < kSize; ++i) rows[i] |= o.rows[i];
    }
    void intersect(const Bitmap& o) {
        for (int i = 0; i < kSize; ++i) rows[i] &= o.rows[i];
    }
    void subtract(const Bitmap& o) {
        for (int i = 0; i < kSize; ++i) rows[i] &= ~o.rows[i];
    }
    void offset(int dx, int dy) {
        std::array<std::bitset<kSize>, kSize> moved{};
        for (int i = 0; i < kSize; ++i) {
            int j = i + dy;
            if (j < 0 || j >= kSize) continue;
            moved[j] = dx >= 0 ? rows[i] << dx : rows[i] >> -dx;
        }
        rows = moved;
    }
    // Bounding box; all zero when empty.
    sraBox bbox() const {
        std::bitset<kSize> columns;
        int y1 = -1, y2 = -1;
        for (int y = 0; y < kSize; ++y)
            if (rows[y].any()) {
                columns |= rows[y];
                if (y1 < 0) y1 = y;
                y2 = y + 1;
            }
        if (y1 < 0) return {0, 0, 0, 0};
        int x1 = 0, x2 = kSize;
        while (!columns.test(x1)) ++x1;
        while (!columns.test(x2 - 1)) --x2;
        return {x1 - kBase, y1 - kBase, x2 - kBase, y2 - kBase};
    }
    bool operator==(const Bitmap& o) const { return rows == o.rows; }
};

// Paints r into bm, failing when it overlaps what is already there.
::testing::AssertionResult paintDisjoint(Bitmap& bm, const sraBox& r) {
    if (r.x1 >= r.x2 || r.y1 >= r.y2) return ::testing::AssertionFailure() << "empty rectangle " << boxText(r);
    const std::bitset<kSize> m = Bitmap::mask(r.x1, r.x2);
    for (int y = r.y1; y < r.y2; ++y) {
        if ((bm.rows[y + kBase] & m).any())
            return ::testing::AssertionFailure() << "rectangle " << boxText(r) << " overlaps";
        bm.rows[y + kBase] |= m;
    }
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------- region inspection

struct Band {
    sraSpan* band;
    std::vector<sraBox> rects;  // its spans left to right
};

// The region's bands as stored, top to bottom.
std::vector<Band> bandsOf(const sraRgn* rgn) {
    std::vector<Band> out;
    for (sraSpan* b = rgn->front.next; b != &rgn->back; b = b->next) {
        Band band{b, {}};
        if (b->subList)
            for (sraSpan* s = b->subList->front.next; s != &b->subList->back; s = s->next)
                band.rects.push_back({s->start, b->start, s->end, b->end});
        out.push_back(band);
    }
    return out;
}

std::vector<sraBox> iterate(sraRgn* rgn, bool reverseX, bool reverseY) {
    sraRgnIterator* it = (reverseX || reverseY)
                             ? sraRgnGetReverseIterator(rgn, reverseX ? RFB_TRUE : RFB_FALSE,
                                                        reverseY ? RFB_TRUE : RFB_FALSE)
                             : sraRgnGetIterator(rgn);
    std::vector<sraBox> out;
    sraBox r;
    while (sraRgnIteratorNext(it, &r)) out.push_back(r);
    sraRgnReleaseIterator(it);
    return out;
}

std::vector<sraBox> forward(sraRgn* rgn) { return iterate(rgn, false, false); }

// The order an iterator must follow, derived from the stored bands.
std::vector<sraBox> expectedOrder(const std::vector<Band>& bands, bool reverseX, bool reverseY) {
    std::vector<Band> b = bands;
    if (reverseY) std::reverse(b.begin(), b.end());
    std::vector<sraBox> out;
    for (Band& band : b) {
        if (reverseX) std::reverse(band.rects.begin(), band.rects.end());
        out.insert(out.end(), band.rects.begin(), band.rects.end());
    }
    return out;
}

// Everything a region must satisfy to represent the model.
::testing::AssertionResult matches(sraRgn* rgn, const Bitmap& model) {
    std::vector<Band> bands = bandsOf(rgn);
    Bitmap stored;
    int spans = 0;
    for (size_t i = 0; i < bands.size(); ++i) {
        const sraSpan* b = bands[i].band;
        if (b->start >= b->end) return ::testing::AssertionFailure() << "empty band";
        if (i > 0 && bands[i - 1].band->end > b->start)
            return ::testing::AssertionFailure() << "bands overlap or are out of order";
        if (!b->subList || bands[i].rects.empty())
            return ::testing::AssertionFailure() << "band without spans";
        for (size_t j = 0; j < bands[i].rects.size(); ++j) {
            const sraBox& r = bands[i].rects[j];
            if (j > 0 && bands[i].rects[j - 1].x2 > r.x1)
                return ::testing::AssertionFailure() << "spans overlap or are out of order";
            ::testing::AssertionResult p = paintDisjoint(stored, r);
            if (!p) return p;
            ++spans;
        }
    }
    if (!(stored == model)) return ::testing::AssertionFailure() << "region differs from the model";
    if (sraRgnCountRects(rgn) != spans)
        return ::testing::AssertionFailure() << "count " << sraRgnCountRects(rgn) << " != " << spans;
    if ((sraRgnEmpty(rgn) != 0) != model.none())
        return ::testing::AssertionFailure() << "sraRgnEmpty disagrees with the model";

    for (int order = 0; order < 4; ++order) {
        bool rx = order & 1, ry = order & 2;
        std::vector<sraBox> got = iterate(rgn, rx, ry);
        std::vector<sraBox> want = expectedOrder(bands, rx, ry);
        if (got != want)
            return ::testing::AssertionFailure()
                   << "order rx=" << rx << " ry=" << ry << " gave " << boxesText(got) << " want "
                   << boxesText(want);
        Bitmap painted;
        for (const sraBox& r : got) {
            ::testing::AssertionResult p = paintDisjoint(painted, r);
            if (!p) return p;
        }
        if (!(painted == model)) return ::testing::AssertionFailure() << "iteration does not cover the model";
        if (order == 0)
            for (size_t k = 1; k < got.size(); ++k) {
                const sraBox &a = got[k - 1], &b = got[k];
                bool sameBand = a.y1 == b.y1;
                if (sameBand ? a.x2 > b.x1 : a.y2 > b.y1)
                    return ::testing::AssertionFailure() << "forward order is not top-down, left-right";
            }
    }

    sraRgn* bb = sraRgnBBox(rgn);
    std::vector<sraBox> bbRects = forward(bb);
    sraRgnDestroy(bb);
    if (model.none() ? !bbRects.empty() : (bbRects.size() != 1 || !(bbRects[0] == model.bbox())))
        return ::testing::AssertionFailure() << "bounding box " << boxesText(bbRects);
    return ::testing::AssertionSuccess();
}

// Pops the whole of a copy with the given flags; every rectangle must be the
// chosen end of the chosen band, and together they must tile the model.
::testing::AssertionResult popsMatch(const sraRgn* rgn, const Bitmap& model, unsigned flags) {
    sraRgn* copy = sraRgnCreateRgn(rgn);
    Bitmap seen;
    int popped = 0;
    for (;;) {
        std::vector<Band> bands = bandsOf(copy);
        sraBox r{};
        rfbBool ok = sraRgnPopRect(copy, &r, flags);
        if (bands.empty()) {
            if (ok) return ::testing::AssertionFailure() << "pop from an empty region succeeded";
            break;
        }
        const Band& band = (flags & 1) ? bands.back() : bands.front();
        if (band.rects.empty()) return ::testing::AssertionFailure() << "band without spans";
        const sraBox& want = (flags & 2) ? band.rects.back() : band.rects.front();
        if (!ok || !(r == want))
            return ::testing::AssertionFailure() << "flags " << flags << " popped " << boxText(r)
                                                 << " want " << boxText(want);
        ::testing::AssertionResult p = paintDisjoint(seen, r);
        if (!p) return p;
        ++popped;
    }
    bool empty = sraRgnEmpty(copy) != 0;
    sraRgnDestroy(copy);
    if (!empty) return ::testing::AssertionFailure() << "region not empty after popping";
    if (popped != sraRgnCountRects(rgn)) return ::testing::AssertionFailure() << "popped " << popped;
    if (!(seen == model)) return ::testing::AssertionFailure() << "popped rectangles differ from the model";
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------- random regions

struct Random {
    std::mt19937 gen{20240611u};
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
    sraBox rect() {
        int x1 = in(0, 39), y1 = in(0, 39);
        return {x1, y1, in(x1 + 1, 40), in(y1 + 1, 40)};
    }
};

struct Modelled {
    sraRgn* rgn;
    Bitmap model;
};

// A region built by a random mix of operations, so that its bands and spans
// are split and merged in many different ways.
Modelled randomRegion(Random& rnd) {
    Modelled m{nullptr, {}};
    if (rnd.in(0, 3) == 0) {
        m.rgn = sraRgnCreate();
    } else {
        sraBox r = rnd.rect();
        m.rgn = sraRgnCreateRect(r.x1, r.y1, r.x2, r.y2);
        m.model.fill(r.x1, r.y1, r.x2, r.y2);
    }
    int ops = rnd.in(0, 6);
    for (int k = 0; k < ops; ++k) {
        sraBox r = rnd.rect();
        sraRgn* other = sraRgnCreateRect(r.x1, r.y1, r.x2, r.y2);
        Bitmap om;
        om.fill(r.x1, r.y1, r.x2, r.y2);
        int op = rnd.in(0, 5);
        if (op <= 3) {
            sraRgnOr(m.rgn, other);
            m.model.unite(om);
        } else if (op == 4) {
            sraRgnSubtract(m.rgn, other);
            m.model.subtract(om);
        } else {
            // Intersect with a large rectangle so that something usually stays.
            sraRgnDestroy(other);
            om = Bitmap{};
            int a = rnd.in(0, 10), b = rnd.in(30, 40);
            other = sraRgnCreateRect(a, a, b, b);
            om.fill(a, a, b, b);
            sraRgnAnd(m.rgn, other);
            m.model.intersect(om);
        }
        sraRgnDestroy(other);
    }
    return m;
}

TEST(RegionRandom, EveryOperationMatchesBitmapModel) {
    Random rnd;
    for (int c = 0; c < 2000; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        Modelled a = randomRegion(rnd);
        Modelled b = randomRegion(rnd);
        ASSERT_TRUE(matches(a.rgn, a.model));
        ASSERT_TRUE(matches(b.rgn, b.model));
        const std::vector<sraBox> bBefore = forward(b.rgn);

        {
            sraRgn* d = sraRgnCreateRgn(a.rgn);
            ASSERT_EQ(forward(d), forward(a.rgn)) << "copy is not identical";
            sraRgnOr(d, b.rgn);
            Bitmap m = a.model;
            m.unite(b.model);
            ASSERT_TRUE(matches(d, m)) << "union";
            sraRgnDestroy(d);
        }
        {
            sraRgn* d = sraRgnCreateRgn(a.rgn);
            rfbBool r = sraRgnAnd(d, b.rgn);
            Bitmap m = a.model;
            m.intersect(b.model);
            ASSERT_TRUE(matches(d, m)) << "intersection";
            ASSERT_EQ(r != 0, !m.none());
            sraRgnDestroy(d);
        }
        {
            sraRgn* d = sraRgnCreateRgn(a.rgn);
            rfbBool r = sraRgnSubtract(d, b.rgn);
            Bitmap m = a.model;
            m.subtract(b.model);
            ASSERT_TRUE(matches(d, m)) << "difference";
            ASSERT_EQ(r != 0, !m.none());
            sraRgnDestroy(d);
        }
        ASSERT_EQ(forward(b.rgn), bBefore) << "source was changed";
        {
            // A region combined with itself.
            sraRgn* d = sraRgnCreateRgn(a.rgn);
            sraRgnOr(d, d);
            ASSERT_TRUE(matches(d, a.model)) << "union with itself";
            ASSERT_EQ(sraRgnAnd(d, d) != 0, !a.model.none());
            ASSERT_TRUE(matches(d, a.model)) << "intersection with itself";
            ASSERT_FALSE(sraRgnSubtract(d, d));
            ASSERT_TRUE(sraRgnEmpty(d));
            sraRgnDestroy(d);
        }
        {
            int dx = rnd.in(-40, 40), dy = rnd.in(-40, 40);
            sraRgn* d = sraRgnCreateRgn(a.rgn);
            sraRgnOffset(d, dx, dy);
            Bitmap m = a.model;
            m.offset(dx, dy);
            ASSERT_TRUE(matches(d, m)) << "offset " << dx << "," << dy;
            ASSERT_EQ(sraRgnCountRects(d), sraRgnCountRects(a.rgn)) << "offset merged or split";
            // Set operations work on negative coordinates too.
            sraRgnOr(d, a.rgn);
            m.unite(a.model);
            ASSERT_TRUE(matches(d, m)) << "union with offset copy";
            sraRgnDestroy(d);
        }
        for (unsigned flags = 0; flags < 4; ++flags) ASSERT_TRUE(popsMatch(a.rgn, a.model, flags));

        sraRgnDestroy(a.rgn);
        sraRgnDestroy(b.rgn);
    }
}

// ------------------------------------------------------------- exact shapes

enum class Op { Or, And, Subtract, Offset, BBox };

struct Step {
    Op op;
    sraBox r;      // operand rectangle; for Offset x1, y1 are dx, dy
    int result;    // expected result of And / Subtract (1 = not empty), -1 = none
};

struct ShapeCase {
    const char* name;
    sraBox start;
    std::vector<Step> steps;
    std::vector<sraBox> rects;  // forward iteration afterwards
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class RegionShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(RegionShape, YieldsExactRectangles) {
    const ShapeCase& c = GetParam();
    sraRgn* rgn = sraRgnCreateRect(c.start.x1, c.start.y1, c.start.x2, c.start.y2);
    for (const Step& s : c.steps) {
        sraRgn* other = sraRgnCreateRect(s.r.x1, s.r.y1, s.r.x2, s.r.y2);
        switch (s.op) {
            case Op::Or:
                sraRgnOr(rgn, other);
                break;
            case Op::And:
                EXPECT_EQ(sraRgnAnd(rgn, other) != 0, s.result == 1);
                break;
            case Op::Subtract:
                EXPECT_EQ(sraRgnSubtract(rgn, other) != 0, s.result == 1);
                break;
            case Op::Offset:
                sraRgnOffset(rgn, s.r.x1, s.r.y1);
                break;
            case Op::BBox: {
                sraRgn* bb = sraRgnBBox(rgn);
                sraRgnDestroy(rgn);
                rgn = bb;
                break;
            }
        }
        sraRgnDestroy(other);
    }
    std::vector<sraBox> got = forward(rgn);
    EXPECT_EQ(got, c.rects) << boxesText(got);
    EXPECT_EQ(sraRgnCountRects(rgn), static_cast<int>(c.rects.size()));
    EXPECT_EQ(sraRgnEmpty(rgn) != 0, c.rects.empty());
    std::vector<sraBox> reversed = c.rects;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(iterate(rgn, true, true), reversed);
    sraRgnDestroy(rgn);
}

const Step kSubtractCentre{Op::Subtract, {3, 3, 6, 6}, 1};

INSTANTIATE_TEST_SUITE_P(
    Region, RegionShape,
    ::testing::Values(
        ShapeCase{"LeftIntoRightMerges", {5, 0, 10, 10}, {{Op::Or, {0, 0, 5, 10}, -1}}, {{0, 0, 10, 10}}},
        ShapeCase{"RightIntoLeftIsAppended", {0, 0, 5, 10}, {{Op::Or, {5, 0, 10, 10}, -1}},
                  {{0, 0, 5, 10}, {5, 0, 10, 10}}},
        ShapeCase{"BandBelowIsAppended", {0, 0, 10, 10}, {{Op::Or, {0, 10, 10, 20}, -1}},
                  {{0, 0, 10, 10}, {0, 10, 10, 20}}},
        ShapeCase{"SubtractCentre", {0, 0, 10, 10}, {kSubtractCentre},
                  {{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}}},
        // The refilled middle band becomes equal to its neighbours and merges with both.
        ShapeCase{"RefillCentreMergesBack", {0, 0, 10, 10}, {kSubtractCentre, {Op::Or, {3, 3, 6, 6}, -1}},
                  {{0, 0, 10, 10}}},
        // Bands that become equal are merged by And and Subtract as well.
        ShapeCase{"AndMergesEqualBands", {0, 0, 10, 10},
                  {{Op::Or, {0, 10, 5, 20}, -1}, {Op::And, {0, 0, 5, 20}, 1}}, {{0, 0, 5, 20}}},
        ShapeCase{"SubtractMergesWithBandBelow", {0, 0, 10, 10},
                  {{Op::Or, {0, 10, 5, 20}, -1}, {Op::Subtract, {5, 0, 10, 10}, 1}}, {{0, 0, 5, 20}}},
        ShapeCase{"SubtractMergesWithBandAbove", {0, 0, 5, 10},
                  {{Op::Or, {0, 10, 10, 20}, -1}, {Op::Subtract, {5, 10, 10, 20}, 1}}, {{0, 0, 5, 20}}},
        ShapeCase{"AndDisjointIsEmpty", {0, 0, 10, 10}, {{Op::And, {20, 0, 30, 10}, 0}}, {}},
        ShapeCase{"AndOverlap", {0, 0, 10, 10}, {{Op::And, {5, 5, 20, 20}, 1}}, {{5, 5, 10, 10}}},
        ShapeCase{"SubtractSelfIsEmpty", {0, 0, 10, 10}, {{Op::Subtract, {0, 0, 10, 10}, 0}}, {}},
        ShapeCase{"DegenerateRectCounts", {5, 5, 5, 5}, {}, {{5, 5, 5, 5}}},
        ShapeCase{"OffsetKeepsNegative", {0, 0, 10, 10}, {{Op::Offset, {-5, -5, 0, 0}, -1}},
                  {{-5, -5, 5, 5}}},
        ShapeCase{"BBoxOfHoledSquare", {0, 0, 10, 10}, {kSubtractCentre, {Op::BBox, {}, -1}},
                  {{0, 0, 10, 10}}},
        ShapeCase{"BBoxOfEmpty", {0, 0, 10, 10}, {{Op::Subtract, {0, 0, 10, 10}, 0}, {Op::BBox, {}, -1}},
                  {}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(RegionPop, BottomRightThenBottomLeft) {
    sraRgn* rgn = sraRgnCreateRect(0, 0, 10, 10);
    sraRgn* hole = sraRgnCreateRect(3, 3, 6, 6);
    sraRgnSubtract(rgn, hole);
    sraRgnDestroy(hole);

    sraBox r;
    ASSERT_TRUE(sraRgnPopRect(rgn, &r, 3));
    EXPECT_EQ(r, (sraBox{0, 6, 10, 10}));
    ASSERT_TRUE(sraRgnPopRect(rgn, &r, 1));
    EXPECT_EQ(r, (sraBox{0, 3, 3, 6}));
    EXPECT_EQ(forward(rgn), (std::vector<sraBox>{{0, 0, 10, 3}, {6, 3, 10, 6}}));
    sraRgnDestroy(rgn);

    sraRgn* empty = sraRgnCreate();
    EXPECT_FALSE(sraRgnPopRect(empty, &r, 0));
    sraRgnDestroy(empty);
}

TEST(RegionIterator, StaysFinished) {
    sraRgn* rgn = sraRgnCreateRect(0, 0, 4, 4);
    sraRgnIterator* it = sraRgnGetIterator(rgn);
    ASSERT_NE(it, nullptr);
    sraBox r;
    EXPECT_TRUE(sraRgnIteratorNext(it, &r));
    EXPECT_FALSE(sraRgnIteratorNext(it, &r));
    EXPECT_FALSE(sraRgnIteratorNext(it, &r));
    sraRgnReleaseIterator(it);
    sraRgnDestroy(rgn);
}

TEST(RegionPrint, WritesBandsAndSpans) {
    sraRgn* rgn = sraRgnCreateRect(0, 0, 10, 10);
    ::testing::internal::CaptureStdout();
    sraRgnPrint(rgn);
    sraRgnPrint(nullptr);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[(0-10)[(0-10)]]NULL");
    sraRgnDestroy(rgn);
}

// ----------------------------------------------------------------- clipping

struct ClipCase {
    const char* name;
    std::array<int, 4> in, clip, out;
    bool result;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class RegionClipRect : public ::testing::TestWithParam<ClipCase> {};

TEST_P(RegionClipRect, BySize) {
    const ClipCase& c = GetParam();
    int x = c.in[0], y = c.in[1], w = c.in[2], h = c.in[3];
    EXPECT_EQ(sraClipRect(&x, &y, &w, &h, c.clip[0], c.clip[1], c.clip[2], c.clip[3]) != 0, c.result);
    EXPECT_EQ((std::array<int, 4>{x, y, w, h}), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Region, RegionClipRect,
    ::testing::Values(ClipCase{"Inside", {10, 10, 5, 5}, {0, 0, 100, 100}, {10, 10, 5, 5}, true},
                      ClipCase{"OverTopLeft", {-5, -3, 10, 10}, {0, 0, 100, 100}, {0, 0, 5, 7}, true},
                      ClipCase{"OverBottomRight", {95, 90, 10, 20}, {0, 0, 100, 100}, {95, 90, 5, 10}, true},
                      ClipCase{"TouchingRight", {100, 0, 10, 10}, {0, 0, 100, 100}, {100, 0, 0, 10}, false},
                      ClipCase{"WhollyRight", {200, 0, 10, 10}, {0, 0, 100, 100}, {200, 0, -100, 10}, false},
                      ClipCase{"WhollyAbove", {0, -20, 10, 10}, {0, 0, 100, 100}, {0, 0, 10, -10}, false}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

class RegionClipRect2 : public ::testing::TestWithParam<ClipCase> {};

TEST_P(RegionClipRect2, ByCorners) {
    const ClipCase& c = GetParam();
    int x = c.in[0], y = c.in[1], x2 = c.in[2], y2 = c.in[3];
    EXPECT_EQ(sraClipRect2(&x, &y, &x2, &y2, c.clip[0], c.clip[1], c.clip[2], c.clip[3]) != 0, c.result);
    EXPECT_EQ((std::array<int, 4>{x, y, x2, y2}), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Region, RegionClipRect2,
    ::testing::Values(ClipCase{"Inside", {10, 10, 20, 20}, {0, 0, 100, 100}, {10, 10, 20, 20}, true},
                      ClipCase{"Overlapping", {-5, 50, 105, 150}, {0, 0, 100, 100}, {0, 50, 100, 100}, true},
                      // Wholly outside still leaves a one-pixel strip at the nearest edge.
                      ClipCase{"WhollyRight", {200, 0, 300, 10}, {0, 0, 100, 100}, {99, 0, 100, 10}, true},
                      ClipCase{"WhollyAboveLeft", {-30, -30, -20, -20}, {0, 0, 100, 100}, {0, 0, 1, 1}, true},
                      ClipCase{"EmptyInput", {10, 10, 10, 20}, {0, 0, 100, 100}, {10, 10, 10, 20}, false}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------- hand-built bad regions

std::string gLogged;

void captureLog(const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    gLogged += buf;
}

// A band whose span list has been taken away: only hand-built lists do this.
sraRgn* bandWithoutSpans() {
    sraRgn* rgn = sraRgnCreateRect(0, 0, 10, 10);
    sraSpanListDestroy(rgn->front.next->subList);
    rgn->front.next->subList = nullptr;
    return rgn;
}

class RegionIncompatible : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = rfbErr;
        rfbErr = captureLog;
        gLogged.clear();
    }
    void TearDown() override { rfbErr = saved_; }
    rfbLogProc saved_ = nullptr;
};

TEST_F(RegionIncompatible, OperationsLogAndTreatAsEmpty) {
    sraRgn* bad = bandWithoutSpans();
    sraRgn* good = sraRgnCreateRect(0, 0, 10, 10);

    sraRgn* d = sraRgnCreateRgn(bad);
    EXPECT_FALSE(sraRgnAnd(d, good));
    EXPECT_EQ(gLogged, "sraSpanListAnd:incompatible spans (only one NULL!)\n");
    sraRgnDestroy(d);

    gLogged.clear();
    d = sraRgnCreateRgn(bad);
    sraRgnOr(d, good);
    EXPECT_EQ(gLogged, "sraSpanListOr:incompatible spans (only one NULL!)\n");
    sraRgnDestroy(d);

    gLogged.clear();
    d = sraRgnCreateRgn(good);
    EXPECT_FALSE(sraRgnSubtract(d, bad));
    EXPECT_EQ(gLogged, "sraSpanListSubtract:incompatible spans (only one NULL!)\n");
    sraRgnDestroy(d);

    // Merging a bad band with a good one compares their span lists.
    gLogged.clear();
    d = sraRgnCreateRgn(bad);
    sraRgn* above = sraRgnCreateRect(0, -10, 10, 0);
    sraRgnOr(d, above);
    EXPECT_NE(gLogged.find("sraSpanListEqual:incompatible spans (only one NULL!)\n"), std::string::npos);
    sraRgnDestroy(above);
    sraRgnDestroy(d);

    gLogged.clear();
    sraRgnIterator* it = sraRgnGetIterator(bad);
    sraBox r;
    EXPECT_FALSE(sraRgnIteratorNext(it, &r));
    EXPECT_EQ(gLogged, "sraRgnIteratorNext: offset is wrong (0%4!=2)\n");
    sraRgnReleaseIterator(it);

    sraRgnDestroy(good);
    sraRgnDestroy(bad);
}

}  // namespace
