// Zlib and Ultra on the six corpus frames (1920x1080, 32 bits a pixel, the
// viewer in the framebuffer's format), each frame sent as one rectangle to a
// session on a loopback socket, as composition passes a full update.
//
// Every iteration also runs the yardstick on the same bytes, so both see the
// same machine load:
//   Zlib:  zlib alone deflating the frame's raw bytes at the session's level
//          (same window and memory level), one call, sync flush;
//   Ultra: LZO1X-1 alone compressing the frame's raw bytes in one call.
// Counters: MP/s (megapixels per second, encoder only), bytes/px sent on the
// wire, and x_yardstick = encoder time / yardstick time.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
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

// A screen showing one corpus frame and a session whose viewer reads and
// discards everything on its own thread.
struct Setup {
    testcorpus::Frame frame;
    rfbScreen* screen = nullptr;
    rfbClientPtr cl = nullptr;
    int peer = -1;
    std::thread drain;

    explicit Setup(const std::string& name) {
        signal(SIGPIPE, SIG_IGN);
        rfbLogEnable(0);
        screen = rfbGetScreen(nullptr, nullptr, kWidth, kHeight, 8, 3, 4);
        frame = testcorpus::load(name, screen->screenFormat);
        if (!frame.ok() || frame.width != kWidth || frame.height != kHeight) return;
        screen->frameBuffer = reinterpret_cast<char*>(frame.pixels.data());
        auto [server, p] = tcpPair();
        peer = p;
        cl = rfbNewClient(screen, server);
        if (!cl) return;
        drain = std::thread([fd = peer] {
            std::vector<char> sink(1 << 20);
            while (read(fd, sink.data(), sink.size()) > 0) {
            }
        });
    }
    ~Setup() {
        if (screen) {
            rfbShutdownServer(screen, RFB_TRUE);  // closes the session: the drain sees EOF
            if (drain.joinable()) drain.join();
            rfbScreenCleanup(screen);
        }
        if (peer >= 0) close(peer);
    }
    bool ok() const { return cl != nullptr; }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(frame.pixels.data()); }
    size_t size() const { return frame.pixels.size() * 4; }
    uint32_t sentBytes(int encoding) {
        rfbStatEntry* e = rfbStatLookupEncoding(cl, encoding);
        return e ? e->bytesOut : 0;
    }
};

using Clock = std::chrono::steady_clock;

template <class Encode, class Yardstick>
void run(benchmark::State& state, Setup& s, int encoding, Encode encode, Yardstick yardstick) {
    double encoderSeconds = 0, yardstickSeconds = 0;
    const uint32_t sentBefore = s.sentBytes(encoding);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!encode()) {
            state.SkipWithError("encoder failed");
            return;
        }
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(yardstick());
        const auto t2 = Clock::now();
        const double e = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(e);
        encoderSeconds += e;
        yardstickSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MP/s"] = benchmark::Counter(n * kPixels / 1e6 / encoderSeconds);
    state.counters["bytes/px"] = benchmark::Counter((s.sentBytes(encoding) - sentBefore) / n / kPixels);
    state.counters["x_yardstick"] = benchmark::Counter(encoderSeconds / yardstickSeconds);
}

void BM_Zlib(benchmark::State& state, const std::string& name) {
    Setup s(name);
    if (!s.ok()) {
        state.SkipWithError("corpus frame or session missing");
        return;
    }
    z_stream zs{};
    deflateInit2(&zs, s.cl->zlibDeflateLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&zs, s.size()) + 64);
    run(
        state, s, rfbEncodingZlib,
        [&] { return rfbSendRectEncodingZlib(s.cl, 0, 0, kWidth, kHeight) && rfbSendUpdateBuf(s.cl); },
        [&] {
            zs.next_in = const_cast<Bytef*>(s.bytes());
            zs.avail_in = static_cast<uInt>(s.size());
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, Z_SYNC_FLUSH);
            return out.size() - zs.avail_out;
        });
    deflateEnd(&zs);
}

void BM_Ultra(benchmark::State& state, const std::string& name) {
    Setup s(name);
    if (!s.ok() || lzo_init() != LZO_E_OK) {
        state.SkipWithError("corpus frame, session or LZO missing");
        return;
    }
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    std::vector<unsigned char> out(s.size() + s.size() / 16 + 67);
    run(
        state, s, rfbEncodingUltra,
        [&] { return rfbSendRectEncodingUltra(s.cl, 0, 0, kWidth, kHeight) && rfbSendUpdateBuf(s.cl); },
        [&] {
            lzo_uint len = 0;
            lzo1x_1_compress(s.bytes(), s.size(), out.data(), &len, work.data());
            return len;
        });
}

const bool registered = [] {
    for (const std::string& name : testcorpus::names()) {
        benchmark::RegisterBenchmark(("BM_Zlib/" + name).c_str(), BM_Zlib, name)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Ultra/" + name).c_str(), BM_Ultra, name)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
