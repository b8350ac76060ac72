// The client's ZRLE (and ZYWRLE) decoder on the six corpus frames
// (1920x1080), each frame a full-screen rectangle from our server's
// encoder to a 32-bit viewer (3-byte CPIXELs).  Twenty updates of a frame
// are captured from one server stream and decoded in order by one client
// record, as a session would.
//
// One more update is decoded (and inflated by the yardstick) before the
// timed ones: a session's framebuffer and decode buffer have long been
// touched, while the first update of a fresh record would also pay for
// faulting in their pages.
//
// The yardstick runs in the same iteration on the same bytes: zlib alone
// inflating the rectangle's compressed piece on a stream of its own that
// also carries across the updates.  Counters: MPps (decoded megapixels per
// second, one core), inflateMs (yardstick per frame) and vsInflate =
// decoder time / inflate time (target: at most 1.5).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfb.h>
#include <rastra/rfbclient.h>

#include "protocol/rfbswap.h"
#include "e2e_util.h"
#include "support/playback_record.h"
#include "frame_buffer.h"
#include "support/corpus.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kPixels = double(kWidth) * kHeight;
constexpr int kUpdates = 20;

bool readExactly(int fd, std::string& out, size_t n) {
    out.resize(out.size() + n);
    while (n > 0) {
        ssize_t got = read(fd, &out[out.size() - n], n);
        if (got <= 0) return false;
        n -= size_t(got);
    }
    return true;
}

// kUpdates + 1 FramebufferUpdate messages of one full-frame rectangle each,
// from one server session (its deflate stream carries across them).
struct Capture {
    std::vector<std::string> messages;
    rfbPixelFormat format{};
    bool ok = false;

    Capture(const std::string& name, int encoding, int quality) {
        signal(SIGPIPE, SIG_IGN);
        rfbLogEnable(0);
        rfbScreen* screen = rfbGetScreen(nullptr, nullptr, kWidth, kHeight, 8, 3, 4);
        testcorpus::Frame frame = testcorpus::load(name, screen->screenFormat);
        if (!frame.ok()) {
            rfbScreenCleanup(screen);
            return;
        }
        screen->frameBuffer = reinterpret_cast<char*>(frame.pixels.data());
        auto [server, viewer] = e2e::tcpPair();
        rfbClientPtr cl = rfbNewClient(screen, server);
        cl->state = rfbStateNormal;
        cl->chosenEncoding = encoding;
        cl->requestedQuality = quality;
        format = cl->format;
        std::string version;  // the session greets with its ProtocolVersion
        ok = readExactly(viewer, version, 12);
        for (int i = 0; i < kUpdates + 1 && ok; i++) {
            std::string m;
            std::thread reader([&] {
                std::string head;
                if (!readExactly(viewer, head, 16)) return;
                std::string rect = head;
                if (!readExactly(viewer, rect, rastra::wire::get32(head.data() + 12))) return;
                m = std::string("\0\0\0\1", 4) + rect;
            });
            if (!rfbSendRectEncodingZRLE(cl, 0, 0, kWidth, kHeight) || !rfbSendUpdateBuf(cl)) ok = false;
            reader.join();
            if (m.empty()) ok = false;
            messages.push_back(m);
        }
        rfbShutdownServer(screen, RFB_TRUE);
        rfbScreenCleanup(screen);
        close(viewer);
    }
};

// A client record that plays back one message at a time.
struct Player {
    rfbClient* client;
    std::string data;
    Player(const rfbPixelFormat& f) {
        rfbEnableClientLogging = 0;
        client = playback::newRecord(nullptr, 0, kWidth, kHeight, &f);
        client->frameBuffer = bench::newFrameBuffer(kWidth, kHeight);
    }
    ~Player() {
        if (client->playback->file) fclose(client->playback->file);
        client->playback->file = nullptr;
        free(client->frameBuffer);
        client->frameBuffer = nullptr;
        rfbClientCleanup(client);
    }
    void load(const std::string& message) {
        if (client->playback->file) fclose(client->playback->file);
        data = std::string(8, '\0') + message;
        client->playback->file = fmemopen(data.data(), data.size(), "rb");
    }
};

void run(benchmark::State& state, const std::string& name, int encoding, int quality) {
    const Capture cap(name, encoding, quality);
    if (!cap.ok) {
        state.SkipWithError(("corpus frame " + name + " not found in " + testcorpus::dir()).c_str());
        return;
    }
    Player player(cap.format);
    player.client->imageQuality = quality;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    inflateInit(&zs);
    std::vector<unsigned char> out(size_t(kWidth) * kHeight * 8);
    // the yardstick on the same compressed piece
    auto inflatePiece = [&](const std::string& m) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data() + 20));
        zs.avail_in = uInt(m.size() - 20);
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        inflate(&zs, Z_SYNC_FLUSH);
        benchmark::DoNotOptimize(out.data());
    };
    player.load(cap.messages[0]);  // the warm-up update
    if (!HandleRFBServerMessage(player.client)) {
        state.SkipWithError("decoding failed");
        return;
    }
    inflatePiece(cap.messages[0]);
    double decodeSeconds = 0, inflateSeconds = 0;
    size_t compressed = 0;
    int i = 1;
    for (auto _ : state) {
        const std::string& m = cap.messages[size_t(i++)];
        player.load(m);
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = HandleRFBServerMessage(player.client);
        auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("decoding failed");
            break;
        }
        inflatePiece(m);
        auto t2 = std::chrono::steady_clock::now();
        const double d = std::chrono::duration<double>(t1 - t0).count();
        decodeSeconds += d;
        inflateSeconds += std::chrono::duration<double>(t2 - t1).count();
        compressed += m.size() - 20;
        state.SetIterationTime(d);
    }
    inflateEnd(&zs);
    const double frames = double(state.iterations());
    state.counters["MPps"] = kPixels * frames / 1e6 / decodeSeconds;
    state.counters["inflateMs"] = inflateSeconds / frames * 1e3;
    state.counters["vsInflate"] = decodeSeconds / inflateSeconds;
    state.counters["bytesPerPixel"] = double(compressed) / (kPixels * frames);
}

void registerAll() {
    for (const std::string& name : testcorpus::names()) {
        benchmark::RegisterBenchmark(("BM_ClientZRLE/" + name).c_str(),
                                     [name](benchmark::State& st) { run(st, name, rfbEncodingZRLE, -1); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(kUpdates);
    }
    for (const std::string name : {"photo", "desktop"})
        benchmark::RegisterBenchmark(("BM_ClientZYWRLE_q9/" + name).c_str(),
                                     [name](benchmark::State& st) { run(st, name, rfbEncodingZYWRLE, 9); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(kUpdates);
}

const int registered = (registerAll(), 0);

}  // namespace
