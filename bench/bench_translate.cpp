// Pixel translation of a whole 1920x1080 frame from a 32-bit framebuffer:
// the identical-format row copy, the table-driven conversions to 16 and to
// 8 bits, and a 16-bit framebuffer's single-table conversion to 32 bits.
// BM_Memcpy copies the 32-bit frame's bytes in one call as the yardstick;
// every benchmark reports pixels per second (items_per_second).
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <rastra/rfb.h>

#include "support/formats.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
// Widening before the multiplication makes this product, 2,073,600, and the byte counts derived
// from it size_t arithmetic rather than int.
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// Host byte order, as the framebuffer's.
rfbPixelFormat format(int bpp, int depth, int rMax, int gMax, int bMax, int rShift, int gShift, int bShift) {
    return testformats::makeFormat(bpp, depth, testformats::kHostBigEndian, rMax, gMax, bMax, rShift, gShift, bShift);
}

const rfbPixelFormat kRGB888 = format(32, 24, 255, 255, 255, 16, 8, 0);
// Each shift is the bit position of a channel's lowest bit: red covers 31 << 11 = 0xF800, green 63
// << 5 = 0x07E0 and blue 0x001F, which together fill all 16 bits.
const rfbPixelFormat kRGB565 = format(16, 16, 31, 63, 31, 11, 5, 0);
// Red sits in the low bits here: 7, 7 << 3 = 56 and 3 << 6 = 192 add up to 255, so the byte has no
// spare bits.
const rfbPixelFormat kBGR233 = format(8, 8, 7, 7, 3, 0, 3, 6);

std::vector<uint8_t> randomFrame(int bytesPerPixel) {
    std::vector<uint8_t> frame(kPixels * bytesPerPixel);
    // The fixed seed gives every run the same bytes, so timings are compared on identical input.
    std::mt19937 rng(7);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    return frame;
}

// A zero-filled session and screen whose translator is chosen by the library.
struct Session {
    rfbScreen* screen = static_cast<rfbScreen*>(calloc(1, sizeof(rfbScreen)));
    rfbClientPtr cl = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
    char host[6] = "bench";
    Session(const rfbPixelFormat& server, const rfbPixelFormat& viewer) {
        rfbLogEnable(0);
        cl->screen = cl->viewScreen = screen;
        cl->sock = -1;
        // Points into this object's own array, so the session must stay where it was built and the
        // destructor must not free the name.
        cl->host = host;
        pthread_mutex_init(&cl->sendLock, nullptr);
        pthread_mutex_init(&cl->regionLock, nullptr);
        screen->width = kWidth;
        screen->height = kHeight;
        screen->screenFormat = server;
        cl->format = viewer;
        // The default initializer of ok runs before this body although it is declared last, so it
        // does not overwrite this result.
        ok = rfbSetTranslateFunction(cl);
    }
    ~Session() {
        // calloc left this pointer null, so the call does nothing if no table was ever stored.
        free(cl->translateTables);
        pthread_mutex_destroy(&cl->sendLock);
        pthread_mutex_destroy(&cl->regionLock);
        free(cl);
        free(screen);
    }
    bool ok = false;
};

void runTranslation(benchmark::State& state, const rfbPixelFormat& server, const rfbPixelFormat& viewer) {
    Session s(server, viewer);
    if (!s.ok) {
        state.SkipWithError("no translator");
        return;
    }
    std::vector<uint8_t> in = randomFrame(server.bitsPerPixel / 8);
    std::vector<uint8_t> out(kPixels * (viewer.bitsPerPixel / 8));
    for (auto _ : state) {
        // The stride is in bytes while width and height are in pixels: 1920 * 4 = 7680 for a
        // 32-bit source, 3840 for a 16-bit one.
        s.cl->translatePixels(s.cl->translateTables, &s.screen->screenFormat, &s.cl->format,
                              reinterpret_cast<char*>(in.data()), reinterpret_cast<char*>(out.data()),
                              kWidth * (server.bitsPerPixel / 8), kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
        // Forces the writes to out to count as observable, so the compiler cannot drop the work of
        // an iteration.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPixels);
    // Only source bytes count: 16 to 32 bits reports 4,147,200 per iteration though it writes
    // twice that.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

void BM_Memcpy(benchmark::State& state) {
    // out takes its size from in, which works because declarators are initialized left to right.
    std::vector<uint8_t> in = randomFrame(4), out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPixels);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

void BM_SameFormat32(benchmark::State& state) { runTranslation(state, kRGB888, kRGB888); }
void BM_Translate32to16(benchmark::State& state) { runTranslation(state, kRGB888, kRGB565); }
void BM_Translate32to8(benchmark::State& state) { runTranslation(state, kRGB888, kBGR233); }
void BM_Translate16to32(benchmark::State& state) { runTranslation(state, kRGB565, kRGB888); }

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameFormat32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Translate32to16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Translate32to8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Translate16to32)->Unit(benchmark::kMillisecond);
