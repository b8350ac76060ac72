// The client's ZYWRLE synthesis alone: a row of 64x64 tiles in place in a
// 1920-pixel-wide framebuffer, as the ZRLE decoder calls it after drawing a
// tile's coefficients.  Counter MPps (megapixels per second).  The decoder as a whole is
// measured against zlib in bench_client_zrle.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/zywrle.h"

namespace {

using Synthesis = void* (*)(void*, const void*, int, int, int, int, int*);

void run(benchmark::State& state, Synthesis synth, int bytes) {
    constexpr int kWidth = 1920, kTile = 64;
    const int level = static_cast<int>(state.range(0));
    std::vector<uint8_t> fb(size_t(kWidth) * kTile * bytes);
    std::mt19937 rng(1);
    for (auto& b : fb) b = static_cast<uint8_t>(rng());
    std::vector<int> work(kTile * kTile);
    for (auto _ : state) {
        for (int x = 0; x + kTile <= kWidth; x += kTile) {
            uint8_t* tile = fb.data() + size_t(x) * bytes;
            benchmark::DoNotOptimize(synth(tile, tile, kTile, kTile, kWidth, level, work.data()));
        }
        benchmark::ClobberMemory();
    }
    state.counters["MPps"] =
        benchmark::Counter(double(state.iterations()) * kWidth * kTile / 1e6, benchmark::Counter::kIsRate);
}

void BM_ZYWRLESynth32LE(benchmark::State& s) { run(s, zywrleSynthesize32LE, 4); }
void BM_ZYWRLESynth32BE(benchmark::State& s) { run(s, zywrleSynthesize32BE, 4); }
void BM_ZYWRLESynth16LE(benchmark::State& s) { run(s, zywrleSynthesize16LE, 2); }
void BM_ZYWRLESynth15BE(benchmark::State& s) { run(s, zywrleSynthesize15BE, 2); }
BENCHMARK(BM_ZYWRLESynth32LE)->DenseRange(1, 3);
BENCHMARK(BM_ZYWRLESynth32BE)->DenseRange(1, 3);
BENCHMARK(BM_ZYWRLESynth16LE)->DenseRange(1, 3);
BENCHMARK(BM_ZYWRLESynth15BE)->DenseRange(1, 3);

}  // namespace
