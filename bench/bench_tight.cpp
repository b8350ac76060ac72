// Tight on the six corpus frames (1920x1080, 32 bits per pixel), each frame
// sent as one rectangle the way composition passes it to a viewer that
// accepts LastRect, over a real loopback connection drained by a thread.
//
//   BM_TightJpeg:   JPEG on (quality level 8: Q92, 4:4:4, compression 6).
//                   Yardstick: TurboJPEG alone compressing the whole frame at
//                   the same quality and subsampling.
//   BM_TightNoJpeg: lossless (compression 6: full-colour zlib level 1).
//                   Yardstick: zlib alone deflating as many raw bytes (the
//                   frame as 3-byte pixels) at the same level.
//
// Counters: MP/s (megapixels per second of CPU time, socket writes
// included), bytes_per_pixel sent, yardstick_ms (CPU time of one frame of
// the yardstick, run after every Tight frame outside the timing) and ratio
// (Tight's CPU time over the yardstick's, both on the encoding thread).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfb.h>

#include "support/corpus.h"
#include "support/sockets.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kQualityLevel8 = 92;  // jpegQuality and subsampling of QualityLevel 8
constexpr int kSubsampling444 = 0;
constexpr int kCompression = 6;     // what a viewer gets without CompressLevel
constexpr int kFullColourZlibLevel = 1;

// CPU time of the calling thread, in milliseconds: the machine is shared,
// so wall time would count other people's work.
double threadMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

using testsockets::tcpPair;

// A screen showing one corpus frame and a session whose viewer side is
// drained by a thread.
struct Bench {
    rfbScreen* screen = nullptr;
    rfbClientPtr cl = nullptr;
    std::vector<uint32_t> fb;
    int peer = -1;
    std::atomic<bool> stop{false};
    std::thread drain;
    bool ok = false;

    explicit Bench(const std::string& frame) {
        signal(SIGPIPE, SIG_IGN);
        rfbLogEnable(0);
        screen = rfbGetScreen(nullptr, nullptr, kWidth, kHeight, 8, 3, 4);
        const testcorpus::Frame f = testcorpus::load(frame, screen->screenFormat);
        if (!f.ok() || f.width != kWidth || f.height != kHeight) return;
        fb = f.pixels;
        screen->frameBuffer = reinterpret_cast<char*>(fb.data());
        auto [server, p] = tcpPair();
        peer = p;
        cl = rfbNewClient(screen, server);
        if (!cl) return;
        // The viewer side reads without waiting in poll: a waiter on the
        // socket would make every write of the encoder pay for a wake-up,
        // which a viewer on another machine does not cost it.
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        drain = std::thread([this] {
            char buf[1 << 16];
            while (!stop) {
                const ssize_t n = read(peer, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
                if (n < 0) usleep(200);
            }
        });
        cl->state = rfbStateNormal;
        // a TigerVNC-style viewer: 32-bit little-endian, depth 24, red high
        rfbPixelFormat& v = cl->format;
        v = screen->screenFormat;
        v.depth = 24;
        v.bigEndian = RFB_FALSE;
        v.redShift = 16;
        v.greenShift = 8;
        v.blueShift = 0;
        ok = rfbSetTranslateFunction(cl) != 0;
        cl->chosenEncoding = rfbEncodingTight;
        cl->wantsLastRect = RFB_TRUE;
        cl->tightCompression = kCompression;
    }
    ~Bench() {
        stop = true;
        if (drain.joinable()) drain.join();
        if (peer >= 0) close(peer);
        if (screen) {
            rfbShutdownServer(screen, RFB_TRUE);
            rfbScreenCleanup(screen);
        }
    }

    uint32_t tightBytes() {
        rfbStatEntry* e = rfbStatLookupEncoding(cl, rfbEncodingTight);
        return e ? e->bytesOut : 0;
    }
    bool sendFrame() {
        return rfbSendRectEncodingTight(cl, 0, 0, kWidth, kHeight) && rfbSendLastRectMarker(cl) &&
               rfbSendUpdateBuf(cl);
    }
};

// TurboJPEG on the whole frame as it lies in the framebuffer.
struct JpegYardstick {
    tjhandle tj = tjInitCompress();
    std::vector<unsigned char> out = std::vector<unsigned char>(TJBUFSIZE(kWidth, kHeight));
    const unsigned char* src;
    int pixelFormat;
    int quality;
    JpegYardstick(const Bench& b, int q) : src(reinterpret_cast<const unsigned char*>(b.fb.data())), quality(q) {
        // the framebuffer's bytes, little-endian host
        pixelFormat = b.screen->screenFormat.redShift == 0 ? TJPF_RGBX : TJPF_BGRX;
    }
    ~JpegYardstick() { tjDestroy(tj); }
    void run() {
        unsigned char* dst = out.data();
        unsigned long size = out.size();
        tjCompress2(tj, src, kWidth, kWidth * 4, kHeight, pixelFormat, &dst, &size, TJSAMP_444, quality,
                    TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(size);
    }
};

// zlib on as many raw bytes as Tight's full-colour data of the frame.
struct ZlibYardstick {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> out;
    z_stream zs{};
    ZlibYardstick(const Bench& b, int level) : raw(static_cast<size_t>(kWidth) * kHeight * 3) {
        for (size_t i = 0; i < b.fb.size(); i++) memcpy(&raw[i * 3], &b.fb[i], 3);
        deflateInit2(&zs, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
        out.resize(deflateBound(&zs, raw.size()) + 64);
    }
    ~ZlibYardstick() { deflateEnd(&zs); }
    void run() {
        deflateReset(&zs);
        zs.next_in = raw.data();
        zs.avail_in = static_cast<uInt>(raw.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_FINISH);
        benchmark::DoNotOptimize(zs.total_out);
    }
};

// The yardstick runs once after every timed frame, outside the timing, so
// both see the same load on the shared machine.
template <typename Yardstick>
void runTight(benchmark::State& state, Bench& b, Yardstick& yard) {
    if (!b.sendFrame()) {  // warm-up: buffers, streams and the compressor exist
        state.SkipWithError("encoding failed");
        return;
    }
    yard.run();
    const uint32_t before = b.tightBytes();
    double tightMs = 0, yardMs = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double t0 = threadMs();
        if (!b.sendFrame()) {
            state.SkipWithError("encoding failed");
            return;
        }
        const double t1 = threadMs();
        state.PauseTiming();
        yard.run();
        yardMs += threadMs() - t1;
        state.ResumeTiming();
        tightMs += t1 - t0;
        frames++;
    }
    const double pixels = double(kWidth) * kHeight;
    const uint32_t sent = b.tightBytes() - before;
    state.counters["MP/s"] = benchmark::Counter(pixels * frames / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes_per_pixel"] = double(sent) / (pixels * frames);
    state.counters["yardstick_ms"] = yardMs / frames;
    state.counters["ratio"] = tightMs / yardMs;
}

void BM_TightJpeg(benchmark::State& state, const char* frame) {
    Bench b(frame);
    if (!b.ok) {
        state.SkipWithError("corpus frame or session missing");
        return;
    }
    b.cl->jpegQuality = kQualityLevel8;
    b.cl->jpegSubsampling = kSubsampling444;
    JpegYardstick yard(b, kQualityLevel8);
    runTight(state, b, yard);
}

void BM_TightNoJpeg(benchmark::State& state, const char* frame) {
    Bench b(frame);
    if (!b.ok) {
        state.SkipWithError("corpus frame or session missing");
        return;
    }
    b.cl->jpegQuality = -1;
    ZlibYardstick yard(b, kFullColourZlibLevel);
    runTight(state, b, yard);
}


}  // namespace

#define TIGHT_FRAMES(fn)                                                            \
    BENCHMARK_CAPTURE(fn, terminal, "terminal")->Unit(benchmark::kMillisecond);                   \
    BENCHMARK_CAPTURE(fn, terminal_scrolled, "terminal-scrolled")->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(fn, terminal_color, "terminal-color")->Unit(benchmark::kMillisecond);       \
    BENCHMARK_CAPTURE(fn, web, "web")->Unit(benchmark::kMillisecond);                             \
    BENCHMARK_CAPTURE(fn, photo, "photo")->Unit(benchmark::kMillisecond);                         \
    BENCHMARK_CAPTURE(fn, desktop, "desktop")->Unit(benchmark::kMillisecond)
TIGHT_FRAMES(BM_TightJpeg);
TIGHT_FRAMES(BM_TightNoJpeg);
