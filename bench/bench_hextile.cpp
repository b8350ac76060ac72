// Hextile, RRE, CoRRE and Raw on the six corpus frames (1920x1080, 32 bits
// per pixel, viewer in the server's format): the whole frame as one
// rectangle of one update, as composition passes a full-screen change, sent
// to /dev/null.  BM_Memcpy copies the same frame's bytes as the yardstick;
// every encoder benchmark reports megapixels per second of CPU time (MPps),
// bytes sent per pixel (bytes_per_px) and its rate over the memcpy rate
// measured for the same frame earlier in the same run (vs_memcpy).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <rastra/rfb.h>

#include "support/corpus.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kPixels = double(kWidth) * kHeight;

rfbPixelFormat screenFormat() {
    rfbPixelFormat f;
    memset(&f, 0, sizeof f);
    f.bitsPerPixel = 32;
    f.depth = 24;
    f.bigEndian = rfbEndianTest ? RFB_FALSE : RFB_TRUE;
    f.trueColour = RFB_TRUE;
    f.redMax = f.greenMax = f.blueMax = 255;
    f.redShift = 16;
    f.greenShift = 8;
    f.blueShift = 0;
    return f;
}

const testcorpus::Frame& frame(const std::string& name) { return testcorpus::cached(name, screenFormat()); }

// CPU time of this thread: the machine is shared, and the ratio of two
// rates should not depend on how often each was preempted.
double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// memcpy rate per frame, in pixels per second, filled by BM_Memcpy.
std::map<std::string, double>& memcpyRate() {
    static std::map<std::string, double> rates;
    return rates;
}

// A zero-filled screen and session writing to /dev/null.
struct Session {
    rfbScreen* screen = static_cast<rfbScreen*>(calloc(1, sizeof(rfbScreen)));
    rfbClientPtr cl = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
    char host[6] = "bench";
    bool ok = false;
    explicit Session(const testcorpus::Frame& fr) {
        rfbLogEnable(0);
        screen->width = kWidth;
        screen->height = kHeight;
        screen->bitsPerPixel = 32;
        screen->bytesPerRow = kWidth * 4;
        screen->screenFormat = screenFormat();
        screen->frameBuffer = reinterpret_cast<char*>(const_cast<uint32_t*>(fr.pixels.data()));
        cl->screen = cl->viewScreen = screen;
        cl->host = host;
        cl->sock = open("/dev/null", O_WRONLY);
        cl->format = screen->screenFormat;
        cl->correTileW = cl->correTileH = 48;
        pthread_mutex_init(&cl->sendLock, nullptr);
        pthread_mutex_init(&cl->writeLock, nullptr);
        pthread_mutex_init(&cl->regionLock, nullptr);
        ok = cl->sock >= 0 && rfbSetTranslateFunction(cl);
    }
    ~Session() {
        if (cl->sock >= 0) close(cl->sock);
        rfbResetStats(cl);
        free(cl->translateTables);
        free(cl->preEncodeBuf);
        free(cl->postEncodeBuf);
        pthread_mutex_destroy(&cl->sendLock);
        pthread_mutex_destroy(&cl->writeLock);
        pthread_mutex_destroy(&cl->regionLock);
        free(cl);
        free(screen);
    }
};

void BM_Memcpy(benchmark::State& state, const std::string& name) {
    const testcorpus::Frame& fr = frame(name);
    if (!fr.ok()) {
        state.SkipWithError("corpus frame missing");
        return;
    }
    const size_t bytes = fr.pixels.size() * 4;
    std::vector<char> dst(bytes, 1);
    const double start = threadSeconds();
    for (auto _ : state) {
        memcpy(dst.data(), fr.pixels.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const double seconds = threadSeconds() - start;
    const double rate = kPixels * static_cast<double>(state.iterations()) / seconds;
    memcpyRate()[name] = rate;
    state.counters["MPps"] = rate / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

using Encoder = rfbBool (*)(rfbClientPtr, int, int, int, int);

void BM_Encode(benchmark::State& state, Encoder encode, const std::string& name) {
    const testcorpus::Frame& fr = frame(name);
    if (!fr.ok()) {
        state.SkipWithError("corpus frame missing");
        return;
    }
    Session s(fr);
    if (!s.ok) {
        state.SkipWithError("no session");
        return;
    }
    // the statistics wrap at 32 bits: read them once per frame
    uint64_t sent = 0;
    const double start = threadSeconds();
    for (auto _ : state) {
        const uint32_t before = static_cast<uint32_t>(rfbStatGetSentBytes(s.cl));
        s.cl->outLen = 4;  // the update header composition writes first
        if (!encode(s.cl, 0, 0, kWidth, kHeight) || !rfbSendUpdateBuf(s.cl)) {
            state.SkipWithError("encoder failed");
            return;
        }
        sent += static_cast<uint32_t>(rfbStatGetSentBytes(s.cl)) - before;
    }
    const double seconds = threadSeconds() - start;
    const double iterations = static_cast<double>(state.iterations());
    const double rate = kPixels * iterations / seconds;
    state.counters["MPps"] = rate / 1e6;
    state.counters["bytes_per_px"] = static_cast<double>(sent) / (kPixels * iterations);
    auto m = memcpyRate().find(name);
    if (m != memcpyRate().end()) state.counters["vs_memcpy"] = rate / m->second;
}

int registerAll() {
    const struct {
        const char* name;
        Encoder fn;
    } encoders[] = {{"Raw", rfbSendRectEncodingRaw},
                    {"Hextile", rfbSendRectEncodingHextile},
                    {"RRE", rfbSendRectEncodingRRE},
                    {"CoRRE", rfbSendRectEncodingCoRRE}};
    for (const std::string& name : testcorpus::names()) {
        benchmark::RegisterBenchmark(("BM_Memcpy/" + name).c_str(), BM_Memcpy, name)->Unit(benchmark::kMillisecond);
        for (const auto& e : encoders)
            benchmark::RegisterBenchmark((std::string("BM_") + e.name + "/" + name).c_str(), BM_Encode, e.fn, name)
                ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
