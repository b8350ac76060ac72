// WebSockets framing of a full 1920x1080 32-bit Raw frame (8294400 bytes),
// binary and base64, against memcpy of the same bytes.  "Pieces" frame it as
// the server does, one frame per 30000-byte update-buffer flush; "Whole" as
// one write.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "server/transport/websockets_frame.h"

namespace {

namespace ws = rastra::ws;

constexpr size_t kFrameBytes = size_t{1920} * 1080 * 4;
constexpr size_t kPiece = 30000;

// Built once on first call and then shared. Callers fetch it before their timed loop, so
// generating the data is never measured.
const std::vector<uint8_t>& pixels() {
    static std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(kFrameBytes);
        uint32_t x = 12345;
        for (auto& b : v) {
            // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
            x = x * 1103515245 + 12345;
            // Takes bits 16 to 23, because the lowest bits of such a generator repeat after short
            // cycles.
            b = static_cast<uint8_t>(x >> 16);
        }
        return v;
    }();
    return p;
}

void BM_Memcpy(benchmark::State& state) {
    const auto& src = pixels();
    std::vector<uint8_t> dst(kFrameBytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kFrameBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

// The piece size must be above zero, or the offset would never advance.
void frame(benchmark::State& state, bool text, size_t piece) {
    const auto& src = pixels();
    // Sized for one full piece and overwritten by each one; a shorter last piece fits too.
    std::vector<uint8_t> out(ws::hybiFrameLength(piece, text));
    for (auto _ : state) {
        for (size_t off = 0; off < kFrameBytes; off += piece) {
            // With 30000-byte pieces, 276 are full and the 277th carries the remaining 14400
            // bytes. When piece equals the whole frame, the loop runs once.
            const size_t n = kFrameBytes - off < piece ? kFrameBytes - off : piece;
            benchmark::DoNotOptimize(ws::hybiEncode(src.data() + off, n, text, out.data()));
        }
        benchmark::ClobberMemory();
    }
    // Counts payload before framing or base64 growth, so the rate compares directly with
    // BM_Memcpy.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_FrameBinaryPieces(benchmark::State& state) { frame(state, false, kPiece); }
void BM_FrameBinaryWhole(benchmark::State& state) { frame(state, false, kFrameBytes); }
void BM_FrameBase64Pieces(benchmark::State& state) { frame(state, true, kPiece); }
void BM_FrameBase64Whole(benchmark::State& state) { frame(state, true, kFrameBytes); }

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBinaryPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBinaryWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBase64Pieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBase64Whole)->Unit(benchmark::kMillisecond);

}  // namespace
