// Region operations on grids of 10, 100 and 1000 rectangles.  Every
// operation walks the bands and spans of both operands, so the cost should
// grow linearly with the number of rectangles (reported as N).
//
// The set operations work in place, so each iteration first copies the
// destination; BM_RegionCopy measures that copy alone.
#include <benchmark/benchmark.h>

#include <rastra/rfbregion.h>

namespace {

constexpr int kCell = 8;  // square side
constexpr int kPitch = 12;  // distance between square origins

// A grid of cols x rows squares, added top to bottom, left to right.
sraRgn* makeGrid(int cols, int rows, int shift) {
    sraRgn* rgn = sraRgnCreate();
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            sraRgn* cell = sraRgnCreateRect(c * kPitch + shift, r * kPitch + shift,
                                            c * kPitch + shift + kCell, r * kPitch + shift + kCell);
            sraRgnOr(rgn, cell);
            sraRgnDestroy(cell);
        }
    return rgn;
}

// Grid shape for n rectangles: 10 = 5x2, 100 = 10x10, 1000 = 25x40.
void gridShape(int n, int* cols, int* rows) {
    switch (n) {
        case 10: *cols = 5; *rows = 2; break;
        case 100: *cols = 10; *rows = 10; break;
        default: *cols = 25; *rows = n / 25; break;
    }
}

struct Pair {
    sraRgn* a;  // the grid
    sraRgn* b;  // the same grid shifted by half a square: every square overlaps one of a's
    explicit Pair(int n) {
        int cols, rows;
        gridShape(n, &cols, &rows);
        a = makeGrid(cols, rows, 0);
        b = makeGrid(cols, rows, kCell / 2);
    }
    ~Pair() {
        sraRgnDestroy(a);
        sraRgnDestroy(b);
    }
};

void finish(benchmark::State& state, const Pair& p) {
    state.SetComplexityN(state.range(0));
    state.counters["rects"] = sraRgnCountRects(p.a);
}

void BM_RegionCopy(benchmark::State& state) {
    Pair p(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sraRgn* d = sraRgnCreateRgn(p.a);
        benchmark::DoNotOptimize(d);
        sraRgnDestroy(d);
    }
    finish(state, p);
}

void BM_RegionUnion(benchmark::State& state) {
    Pair p(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sraRgn* d = sraRgnCreateRgn(p.a);
        sraRgnOr(d, p.b);
        benchmark::DoNotOptimize(d);
        sraRgnDestroy(d);
    }
    finish(state, p);
}

void BM_RegionIntersection(benchmark::State& state) {
    Pair p(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sraRgn* d = sraRgnCreateRgn(p.a);
        benchmark::DoNotOptimize(sraRgnAnd(d, p.b));
        sraRgnDestroy(d);
    }
    finish(state, p);
}

void BM_RegionSubtract(benchmark::State& state) {
    Pair p(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sraRgn* d = sraRgnCreateRgn(p.a);
        benchmark::DoNotOptimize(sraRgnSubtract(d, p.b));
        sraRgnDestroy(d);
    }
    finish(state, p);
}

void BM_RegionOffset(benchmark::State& state) {
    Pair p(static_cast<int>(state.range(0)));
    int step = 1;
    for (auto _ : state) {
        sraRgnOffset(p.a, step, step);
        step = -step;
        benchmark::ClobberMemory();
    }
    finish(state, p);
}

void BM_RegionCount(benchmark::State& state) {
    Pair p(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sraRgnCountRects(p.a));
    finish(state, p);
}

void BM_RegionIterate(benchmark::State& state, bool reverse) {
    Pair p(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sraRgnIterator* it = reverse ? sraRgnGetReverseIterator(p.a, 0xFF, 0xFF) : sraRgnGetIterator(p.a);
        sraBox box;
        int sum = 0;
        while (sraRgnIteratorNext(it, &box)) sum += box.x1;
        sraRgnReleaseIterator(it);
        benchmark::DoNotOptimize(sum);
    }
    finish(state, p);
}

#define REGION_SIZES RangeMultiplier(10)->Range(10, 1000)->Complexity(benchmark::oN)

BENCHMARK(BM_RegionCopy)->REGION_SIZES;
BENCHMARK(BM_RegionUnion)->REGION_SIZES;
BENCHMARK(BM_RegionIntersection)->REGION_SIZES;
BENCHMARK(BM_RegionSubtract)->REGION_SIZES;
BENCHMARK(BM_RegionOffset)->REGION_SIZES;
BENCHMARK(BM_RegionCount)->REGION_SIZES;
BENCHMARK_CAPTURE(BM_RegionIterate, forward, false)->REGION_SIZES;
BENCHMARK_CAPTURE(BM_RegionIterate, reverseXY, true)->REGION_SIZES;

}  // namespace
