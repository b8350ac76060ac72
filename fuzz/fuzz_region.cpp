// Runs the input as a program of region operations on three regions and
// checks every result against a bitmap model; any mismatch aborts.
//
// Each instruction is 6 bytes: opcode, operand register byte, and four data
// bytes (a rectangle, an offset, or pop flags).
#include <rastra/rfbregion.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Model coordinates cover [-kBase, kSize - kBase) on both axes.  Rectangles
// are made in [0, 64); offsets that would leave the model are skipped.
constexpr int kBase = 64;
// Coordinate v is stored at index v + kBase, so -64 is index 0 and 127 is index 191. That leaves
// 64 free cells on each side of the area where rectangles are made, as room for offsets.
constexpr int kSize = 192;
constexpr int kRegs = 3;

using Row = std::bitset<kSize>;

// One bit per pixel: pixel (x, y) is bit x + kBase of rows[y + kBase]. Rectangles are half-open,
// so x2 and y2 are the first column and row outside.
struct Bitmap {
    Row rows[kSize];

    static Row mask(int x1, int x2) {
        if (x2 <= x1) return {};
        // The right shift leaves x2 - x1 ones at the bottom and the left shift moves them into
        // place. For mask(2, 5), shifting right by 189 leaves bits 0 to 2, and shifting left by 66
        // makes them bits 66 to 68, columns 2 to 4. x1 must not be below -kBase, as bitset shift
        // counts are unsigned.
        return (~Row() >> (kSize - (x2 - x1))) << (x1 + kBase);
    }
    void clear() {
        for (Row& r : rows) r.reset();
    }
    void fill(int x1, int y1, int x2, int y2) {
        const Row m = mask(x1, x2);
        for (int y = y1; y < y2; ++y) rows[y + kBase] |= m;
    }
    bool none() const {
        for (const Row& r : rows)
            if (r.any()) return false;
        return true;
    }
    bool operator==(const Bitmap& o) const {
        for (int i = 0; i < kSize; ++i)
            if (rows[i] != o.rows[i]) return false;
        return true;
    }
    // Returns false when empty.
    bool bbox(int* x1, int* y1, int* x2, int* y2) const {
        // Collects the union of all rows, so one scan from each end finds the left and right
        // edges.
        Row columns;
        int top = -1, bottom = -1;
        for (int y = 0; y < kSize; ++y)
            if (rows[y].any()) {
                columns |= rows[y];
                if (top < 0) top = y;
                bottom = y + 1;
            }
        // The column scans below stop only at a set bit, so an empty bitmap must leave here; the
        // outputs are then not written.
        if (top < 0) return false;
        int left = 0, right = kSize;
        while (!columns.test(left)) ++left;
        while (!columns.test(right - 1)) --right;
        *x1 = left - kBase;
        *x2 = right - kBase;
        *y1 = top - kBase;
        *y2 = bottom - kBase;
        return true;
    }
    // Rows and bits pushed over the edge are dropped, so callers check the bounding box first. The
    // result is built apart because later steps still read the old rows.
    void offset(int dx, int dy) {
        Bitmap moved{};
        for (int i = 0; i < kSize; ++i) {
            int j = i + dy;
            if (j < 0 || j >= kSize) continue;
            // A bitset can't shift by a negative count, so a negative dx becomes a right shift by
            // -dx: with dx = -3, bit 70 moves to bit 67.
            moved.rows[j] = dx >= 0 ? rows[i] << dx : rows[i] >> -dx;
        }
        *this = moved;
    }
};

// Unlike assert, this stays active when NDEBUG is defined. The abort is what the fuzzer records as
// a crash.
#define CHECK(cond)                                                                     \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "region check failed at line %d: %s\n", __LINE__, #cond); \
            abort();                                                                    \
        }                                                                               \
    } while (0)

// The upper bound is inclusive because exclusive edges are tested too: 128 is a valid x2 or y2.
bool inModel(int v) { return v >= -kBase && v <= kSize - kBase; }

// Paints a rectangle that must lie inside the model area and not overlap.
void paintDisjoint(Bitmap& bm, const sraBox& r) {
    CHECK(r.x1 < r.x2 && r.y1 < r.y2);
    CHECK(inModel(r.x1) && inModel(r.x2) && inModel(r.y1) && inModel(r.y2));
    const Row m = Bitmap::mask(r.x1, r.x2);
    for (int y = r.y1; y < r.y2; ++y) {
        CHECK((bm.rows[y + kBase] & m).none());
        bm.rows[y + kBase] |= m;
    }
}

// Structure, count, emptiness and all four iteration orders against the model.
void verify(sraRgn* rgn, const Bitmap& model) {
    // Keeps the rectangles in list order, grouped by band, so each iteration order can be
    // predicted below without asking the library.
    std::vector<std::vector<sraBox>> bands;
    Bitmap stored{};
    int spans = 0;
    const sraSpan* prevBand = nullptr;
    // front and back are sentinels that carry no area; the real bands lie between them.
    for (const sraSpan* b = rgn->front.next; b != &rgn->back; b = b->next) {
        CHECK(b->start < b->end);
        // Bands must be sorted and disjoint, but may touch: one ending at 10 may be followed by
        // one starting at 10.
        CHECK(!prevBand || prevBand->end <= b->start);
        // A band without spans is not allowed; emptiness is expressed by having no band at all.
        CHECK(b->subList && b->subList->front.next != &b->subList->back);
        std::vector<sraBox> band;
        const sraSpan* prevSpan = nullptr;
        for (const sraSpan* s = b->subList->front.next; s != &b->subList->back; s = s->next) {
            // The structure is exactly two levels deep: bands in y, then spans in x.
            CHECK(!s->subList);
            CHECK(!prevSpan || prevSpan->end <= s->start);
            sraBox r{s->start, b->start, s->end, b->end};
            paintDisjoint(stored, r);
            band.push_back(r);
            ++spans;
            prevSpan = s;
        }
        bands.push_back(band);
        prevBand = b;
    }
    // Overlaps were already rejected while painting, so equality means the rectangles cover each
    // model pixel exactly once, however the area is split.
    CHECK(stored == model);
    CHECK(sraRgnCountRects(rgn) == spans);
    CHECK((sraRgnEmpty(rgn) != 0) == model.none());

    for (int order = 0; order < 4; ++order) {
        // Bit 0 of order reverses x and bit 1 reverses y. Order 2, for example, visits the bottom
        // band first but each band from left to right.
        const bool rx = order & 1, ry = order & 2;
        sraRgnIterator* it = order ? sraRgnGetReverseIterator(rgn, rx ? 0xFF : 0, ry ? 0xFF : 0)
                                   : sraRgnGetIterator(rgn);
        CHECK(it);
        sraBox got;
        for (size_t bi = 0; bi < bands.size(); ++bi) {
            const std::vector<sraBox>& band = bands[ry ? bands.size() - 1 - bi : bi];
            for (size_t si = 0; si < band.size(); ++si) {
                const sraBox& want = band[rx ? band.size() - 1 - si : si];
                CHECK(sraRgnIteratorNext(it, &got));
                CHECK(got.x1 == want.x1 && got.y1 == want.y1 && got.x2 == want.x2 && got.y2 == want.y2);
            }
        }
        CHECK(!sraRgnIteratorNext(it, &got));
        // An exhausted iterator must stay exhausted, hence the second call.
        CHECK(!sraRgnIteratorNext(it, &got));
        sraRgnReleaseIterator(it);
    }
}

// Each register pairs a region with its model. A step applies the same operation to both and then
// compares them, so errors surface at the instruction that caused them.
struct Machine {
    sraRgn* rgn[kRegs];
    Bitmap model[kRegs];

    Machine() {
        for (int i = 0; i < kRegs; ++i) {
            rgn[i] = sraRgnCreate();
            model[i].clear();
        }
    }
    ~Machine() {
        for (sraRgn* r : rgn) sraRgnDestroy(r);
    }

    // Takes ownership of r, which must not be the region already in the slot, since that one is
    // destroyed first.
    void replace(int i, sraRgn* r) {
        CHECK(r);
        sraRgnDestroy(rgn[i]);
        rgn[i] = r;
    }

    void step(const uint8_t* in) {
        const int op = in[0] % 10;
        // For example, in[1] = 7 gives i = 1 and j = 2, while 4 gives 1 for both, which tests a
        // region combined with itself.
        const int i = in[1] % kRegs, j = (in[1] / kRegs) % kRegs;  // j may equal i
        // A non-empty rectangle inside [0, 64).
        const int x1 = in[2] % 63, y1 = in[3] % 63;
        // x1 is at most 62, so the divisor is at least 1. With x1 = 62 the remainder is 0 and x2
        // is 63, the largest value it can take.
        const int x2 = x1 + 1 + in[4] % (64 - x1 - 1), y2 = y1 + 1 + in[5] % (64 - y1 - 1);
        Bitmap& m = model[i];
        switch (op) {
            case 0: {
                replace(i, sraRgnCreateRect(x1, y1, x2, y2));
                m.clear();
                m.fill(x1, y1, x2, y2);
                break;
            }
            case 1: {  // union with a rectangle
                sraRgn* r = sraRgnCreateRect(x1, y1, x2, y2);
                sraRgnOr(rgn[i], r);
                // The union leaves its second operand with the caller, so the temporary is
                // released here.
                sraRgnDestroy(r);
                m.fill(x1, y1, x2, y2);
                break;
            }
            case 2: {
                sraRgnOr(rgn[i], rgn[j]);
                for (int k = 0; k < kSize; ++k) m.rows[k] |= model[j].rows[k];
                break;
            }
            case 3: {
                rfbBool r = sraRgnAnd(rgn[i], rgn[j]);
                for (int k = 0; k < kSize; ++k) m.rows[k] &= model[j].rows[k];
                // The return value must tell whether anything is left in the result.
                CHECK((r != 0) == !m.none());
                break;
            }
            case 4: {
                rfbBool r = sraRgnSubtract(rgn[i], rgn[j]);
                if (i == j)
                    m.clear();
                else
                    for (int k = 0; k < kSize; ++k) m.rows[k] &= ~model[j].rows[k];
                CHECK((r != 0) == !m.none());
                break;
            }
            case 5: {
                // The remainder keeps the sign, so offsets run from -23 to 23: byte 200 becomes
                // -56 and then -8.
                const int dx = static_cast<int8_t>(in[2]) % 24, dy = static_cast<int8_t>(in[3]) % 24;
                int bx1, by1, bx2, by2;
                // An empty region has no box to test and is offset regardless.
                if (m.bbox(&bx1, &by1, &bx2, &by2) &&
                    !(inModel(bx1 + dx) && inModel(bx2 + dx) && inModel(by1 + dy) && inModel(by2 + dy)))
                    break;  // would leave the model
                // Moving a region must neither split nor merge rectangles, so the count has to
                // survive.
                const int before = sraRgnCountRects(rgn[i]);
                sraRgnOffset(rgn[i], dx, dy);
                m.offset(dx, dy);
                CHECK(sraRgnCountRects(rgn[i]) == before);
                break;
            }
            case 6: {
                if (i == j) break;
                replace(i, sraRgnCreateRgn(rgn[j]));
                m = model[j];
                break;
            }
            case 7: {
                sraRgn* bb = sraRgnBBox(rgn[j]);
                CHECK(bb);
                Bitmap want{};
                int bx1, by1, bx2, by2;
                if (model[j].bbox(&bx1, &by1, &bx2, &by2)) want.fill(bx1, by1, bx2, by2);
                // The new region is checked before it enters the slot. When i equals j, replace
                // destroys the source, so everything needed from it is taken by now.
                verify(bb, want);
                CHECK(sraRgnCountRects(bb) == (want.none() ? 0 : 1));
                replace(i, bb);
                m = want;
                break;
            }
            case 8: {
                const unsigned flags = in[2] & 3;
                // On an empty region this points at a sentinel, which is why band is only read
                // after the emptiness test.
                const sraSpan* band = (flags & 1) ? rgn[i]->back.prev : rgn[i]->front.next;
                const bool empty = sraRgnEmpty(rgn[i]) != 0;
                sraBox want{};
                if (!empty) {
                    const sraSpan* span = (flags & 2) ? band->subList->back.prev : band->subList->front.next;
                    // Copied by value before the pop, because the pop changes the lists these
                    // pointers lead into.
                    want = {span->start, band->start, span->end, band->end};
                }
                sraBox got;
                rfbBool ok = sraRgnPopRect(rgn[i], &got, flags);
                CHECK((ok != 0) == !empty);
                if (ok) {
                    CHECK(got.x1 == want.x1 && got.y1 == want.y1 && got.x2 == want.x2 && got.y2 == want.y2);
                    Bitmap popped{};
                    paintDisjoint(popped, got);
                    for (int k = 0; k < kSize; ++k) {
                        // The popped rectangle must have been part of the region before it is
                        // taken out of the model.
                        CHECK((popped.rows[k] & ~m.rows[k]).none());
                        m.rows[k] &= ~popped.rows[k];
                    }
                }
                break;
            }
            default:
                sraRgnMakeEmpty(rgn[i]);
                m.clear();
                break;
        }
        verify(rgn[i], m);
        // The second operand is checked as well, since no operation may alter it.
        if (j != i) verify(rgn[j], model[j]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Machine machine;
    // Runs at most 256 instructions and ignores an incomplete one at the end: 20 bytes give three
    // steps. The machine starts empty for every input, so a failure depends on that input alone.
    for (size_t off = 0; off + 6 <= size && off < 6 * 256; off += 6) machine.step(data + off);
    return 0;
}
