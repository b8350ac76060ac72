// The client's RRE, CoRRE, Hextile, Zlib and Ultra decoders on the six
// corpus frames (1920x1080, 32 bits per pixel, client in the server's
// format).  Each frame is encoded once by our server as one full-screen
// update; every iteration plays that update back from memory into a fresh
// client record (set-up and teardown untimed) through HandleRFBServerMessage.
// Counters: MPps (decoded megapixels per second of thread CPU time) and the
// yardstick measured in the same loop on the same data:
//   RRE, CoRRE, Hextile: vs_memcpy = decode rate / memcpy rate of the
//                        decoded bytes (aim: at least 0.25)
//   Zlib:  x_inflate = decode time / zlib inflate time of the same
//          compressed bytes (aim: at most 1.5)
//   Ultra: x_lzo = decode time / LZO1X decompression time of the same
//          compressed bytes
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfb.h>
#include <rastra/rfbclient.h>

#include "protocol/rfbswap.h"
#include "frame_buffer.h"
#include "support/corpus.h"
#include "support/sockets.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kPixels = double(kWidth) * kHeight;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using testsockets::tcpPair;

using Encoder = rfbBool (*)(rfbClientPtr, int, int, int, int);

struct Encoded {
    rfbPixelFormat format{};
    std::string stream;                // session-file bytes of one update
    std::vector<std::string> pieces;   // compressed pieces (Zlib, Ultra)
    bool ok = false;
};

void put16(std::string& s, int v) {
    char b[2];
    rastra::wire::put16(b, static_cast<uint16_t>(v));
    s.append(b, 2);
}
void put32(std::string& s, uint32_t v) {
    char b[4];
    rastra::wire::put32(b, v);
    s.append(b, 4);
}

// The frame sent by our server's encoder as one update ending in LastRect.
Encoded encode(const std::string& name, Encoder encoder, int32_t encoding) {
    Encoded e;
    signal(SIGPIPE, SIG_IGN);
    rfbLogEnable(0);
    rfbScreen* screen = rfbGetScreen(nullptr, nullptr, kWidth, kHeight, 8, 3, 4);
    screen->cursor = nullptr;
    testcorpus::Frame frame = testcorpus::load(name, screen->screenFormat);
    if (!frame.ok() || frame.width != kWidth || frame.height != kHeight) {
        rfbScreenCleanup(screen);
        return e;
    }
    e.format = screen->screenFormat;
    screen->frameBuffer = reinterpret_cast<char*>(frame.pixels.data());
    auto [server, peer] = tcpPair();
    std::string wire;
    std::thread collect([fd = peer, &wire] {
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) wire.append(buf.data(), static_cast<size_t>(n));
    });
    rfbClientPtr cl = rfbNewClient(screen, server);
    bool sent = false;
    if (cl != nullptr) {
        cl->outLen = 0;
        sent = encoder(cl, 0, 0, kWidth, kHeight) && rfbSendUpdateBuf(cl);
    }
    rfbShutdownServer(screen, RFB_TRUE);
    collect.join();
    rfbScreenCleanup(screen);
    close(peer);
    if (!sent || wire.size() < 12) return e;

    const std::string rects = wire.substr(12);  // after the ProtocolVersion
    e.stream.assign(8, '\0');                   // time stamp
    e.stream += std::string("\0\0", 2);
    put16(e.stream, 0xFFFF);
    e.stream += rects;
    put16(e.stream, 0), put16(e.stream, 0), put16(e.stream, 0), put16(e.stream, 0);
    put32(e.stream, static_cast<uint32_t>(rfbEncodingLastRect));
    if (encoding == rfbEncodingZlib || encoding == rfbEncodingUltra) {
        // every band is one rectangle header, a length and the piece
        size_t at = 0;
        while (at + 16 <= rects.size()) {
            const int32_t enc = static_cast<int32_t>(rastra::wire::get32(rects.data() + at + 8));
            const size_t w = rastra::wire::get16(rects.data() + at + 4), h = rastra::wire::get16(rects.data() + at + 6);
            if (enc == rfbEncodingRaw) {
                at += 12 + w * h * 4;
                continue;
            }
            const size_t len = rastra::wire::get32(rects.data() + at + 12);
            e.pieces.push_back(rects.substr(at + 16, len));
            at += 16 + len;
        }
    }
    e.ok = true;
    return e;
}

const Encoded& encoded(const std::string& name, const char* encName, Encoder encoder, int32_t encoding) {
    static std::map<std::string, Encoded> cache;
    const std::string key = std::string(encName) + "/" + name;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, encode(name, encoder, encoding)).first;
    return it->second;
}

void quiet(const char*, ...) {}

// One playback of the update into a fresh record; returns the decode time.
double decodeOnce(const Encoded& e, bench::FrameBytes& fb, bool* ok) {
    rfbClient* cl = rfbGetClient(8, 3, 4);
    cl->pixelFormat = e.format;
    cl->frameBuffer = fb.data();
    cl->frameBufferWidth = kWidth;
    cl->frameBufferHeight = kHeight;
    cl->serverPortNumber = -1;
    cl->playback = static_cast<rfbClientPlayback*>(calloc(1, sizeof(rfbClientPlayback)));
    cl->playback->noDelay = RFB_TRUE;
    cl->playback->file = fmemopen(const_cast<char*>(e.stream.data()), e.stream.size(), "rb");
    // a session's read buffer was touched by its first update long ago: its
    // pages are not faulted in on the clock
    memset(cl->rectBuffer, 0, sizeof cl->rectBuffer);
    const double t0 = threadSeconds();
    *ok = HandleRFBServerMessage(cl) != 0;
    const double t = threadSeconds() - t0;
    cl->frameBuffer = nullptr;
    rfbClientCleanup(cl);
    return t;
}

double inflateAll(const std::vector<std::string>& pieces, std::vector<uint8_t>& out) {
    const double t0 = threadSeconds();
    z_stream zs{};
    inflateInit(&zs);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    for (const std::string& p : pieces) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
        zs.avail_in = static_cast<uInt>(p.size());
        inflate(&zs, Z_SYNC_FLUSH);
    }
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
    return threadSeconds() - t0;
}

double lzoAll(const std::vector<std::string>& pieces, std::vector<uint8_t>& out) {
    const double t0 = threadSeconds();
    size_t at = 0;
    for (const std::string& p : pieces) {
        lzo_uint len = out.size() - at;
        lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(p.data()), p.size(), out.data() + at, &len, nullptr);
        at += len;
    }
    benchmark::DoNotOptimize(out.data());
    return threadSeconds() - t0;
}

double memcpyFrame(const bench::FrameBytes& src, std::vector<uint8_t>& out) {
    const double t0 = threadSeconds();
    memcpy(out.data(), src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    return threadSeconds() - t0;
}

struct Kind {
    const char* name;
    Encoder encoder;
    int32_t encoding;
};

void BM_Decode(benchmark::State& state, Kind kind, const std::string& name) {
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    const Encoded& e = encoded(name, kind.name, kind.encoder, kind.encoding);
    if (!e.ok) {
        state.SkipWithError("corpus frame missing or encoder failed");
        return;
    }
    if (lzo_init() != LZO_E_OK) {
        state.SkipWithError("LZO unusable");
        return;
    }
    bench::FrameBytes fb(kWidth, kHeight);
    std::vector<uint8_t> scratch(kFrameBytes + 4096);
    double decodeSeconds = 0, yardstickSeconds = 0;
    for (auto _ : state) {
        bool ok;
        const double d = decodeOnce(e, fb, &ok);
        if (!ok) {
            state.SkipWithError("decoder failed");
            return;
        }
        state.SetIterationTime(d);
        decodeSeconds += d;
        if (kind.encoding == rfbEncodingZlib)
            yardstickSeconds += inflateAll(e.pieces, scratch);
        else if (kind.encoding == rfbEncodingUltra)
            yardstickSeconds += lzoAll(e.pieces, scratch);
        else
            yardstickSeconds += memcpyFrame(fb, scratch);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPps"] = n * kPixels / 1e6 / decodeSeconds;
    state.counters["wire_bytes_per_px"] = static_cast<double>(e.stream.size()) / kPixels;
    if (kind.encoding == rfbEncodingZlib)
        state.counters["x_inflate"] = decodeSeconds / yardstickSeconds;
    else if (kind.encoding == rfbEncodingUltra)
        state.counters["x_lzo"] = decodeSeconds / yardstickSeconds;
    else
        state.counters["vs_memcpy"] = yardstickSeconds / decodeSeconds;
}

int registerAll() {
    const Kind kinds[] = {{"RRE", rfbSendRectEncodingRRE, rfbEncodingRRE},
                          {"CoRRE", rfbSendRectEncodingCoRRE, rfbEncodingCoRRE},
                          {"Hextile", rfbSendRectEncodingHextile, rfbEncodingHextile},
                          {"Zlib", rfbSendRectEncodingZlib, rfbEncodingZlib},
                          {"Ultra", rfbSendRectEncodingUltra, rfbEncodingUltra}};
    for (const Kind& k : kinds)
        for (const std::string& name : testcorpus::names())
            benchmark::RegisterBenchmark((std::string("BM_Decode") + k.name + "/" + name).c_str(), BM_Decode, k, name)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    return 0;
}

const int registered = registerAll();

}  // namespace
