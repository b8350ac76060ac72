// ZRLE and ZYWRLE on the six corpus frames (1920x1080, 32 bits per pixel),
// each frame sent as one rectangle to a viewer of the same format on a
// loopback connection that a thread drains.
//
// Counters: MPps (megapixels per second, one core), bytesPerPixel (bytes
// sent per pixel), and the yardstick measured in the same run: zlib alone
// deflating the frame's raw bytes at the same level on a stream that also
// lives across frames (zlibMs, per frame), and vsZlib = encoder time /
// zlib time (target for ZRLE: at most 1.5).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfb.h>

#include "support/corpus.h"
#include "support/sockets.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kPixels = double(kWidth) * kHeight;

using testsockets::tcpPair;

// A screen showing one corpus frame and a session whose viewer discards
// everything it receives.
struct Session {
    rfbScreen* screen = nullptr;
    rfbClientPtr cl = nullptr;
    testcorpus::Frame frame;
    int viewerFd = -1;
    std::thread drainer;

    Session(const std::string& name, int encoding) {
        signal(SIGPIPE, SIG_IGN);
        rfbLogEnable(0);
        screen = rfbGetScreen(nullptr, nullptr, kWidth, kHeight, 8, 3, 4);
        frame = testcorpus::load(name, screen->screenFormat);
        if (!frame.ok()) return;
        screen->frameBuffer = reinterpret_cast<char*>(frame.pixels.data());
        auto [server, viewer] = tcpPair();
        viewerFd = viewer;
        drainer = std::thread([fd = viewer] {
            std::vector<char> sink(1 << 20);
            while (read(fd, sink.data(), sink.size()) > 0) {
            }
        });
        cl = rfbNewClient(screen, server);
        cl->state = rfbStateNormal;
        cl->chosenEncoding = encoding;
    }
    ~Session() {
        if (screen) {
            rfbShutdownServer(screen, RFB_TRUE);
            rfbScreenCleanup(screen);
        }
        if (viewerFd >= 0) shutdown(viewerFd, SHUT_RDWR);
        if (drainer.joinable()) drainer.join();
        if (viewerFd >= 0) close(viewerFd);
    }
    bool ok() const { return cl != nullptr; }
    uint64_t bytesSent() {
        const rfbStatEntry* e = rfbStatLookupEncoding(cl, rfbEncodingZRLE);
        return e ? e->bytesOut : 0;
    }
};

// Seconds per frame for zlib alone on the frame's raw bytes.
double zlibSecondsPerFrame(const testcorpus::Frame& frame, int frames) {
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    const uLong rawBytes = uLong(frame.pixels.size() * 4);
    std::vector<unsigned char> out(deflateBound(&zs, rawBytes) + 64);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; i++) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<uint32_t*>(frame.pixels.data()));
        zs.avail_in = uInt(rawBytes);
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        deflate(&zs, Z_SYNC_FLUSH);
        benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    deflateEnd(&zs);
    return took.count() / frames;
}

void runFrame(benchmark::State& state, const std::string& name, int encoding) {
    Session s(name, encoding);
    if (!s.ok()) {
        state.SkipWithError(("corpus frame " + name + " not found in " + testcorpus::dir()).c_str());
        return;
    }
    const uint64_t before = s.bytesSent();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!rfbSendRectEncodingZRLE(s.cl, 0, 0, kWidth, kHeight) || !rfbSendUpdateBuf(s.cl)) {
            state.SkipWithError("send failed");
            return;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double frames = double(state.iterations());
    const double perFrame = took.count() / frames;
    const double zlib = zlibSecondsPerFrame(s.frame, std::max(3, int(frames)));
    state.counters["MPps"] = benchmark::Counter(kPixels * frames / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytesPerPixel"] = double(s.bytesSent() - before) / (kPixels * frames);
    state.counters["zlibMs"] = zlib * 1e3;
    state.counters["vsZlib"] = perFrame / zlib;
}

void registerAll() {
    for (const std::string& name : testcorpus::names()) {
        benchmark::RegisterBenchmark(("BM_ZRLE/" + name).c_str(),
                                     [name](benchmark::State& st) { runFrame(st, name, rfbEncodingZRLE); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_ZYWRLE/" + name).c_str(),
                                     [name](benchmark::State& st) { runFrame(st, name, rfbEncodingZYWRLE); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

const int registered = (registerAll(), 0);

}  // namespace
