// The client's Tight decoder on the six corpus frames (1920x1080, 32-bit
// viewer with 3-byte TPIXELs), lossless (compression level 6) and with
// JPEG (quality level 5).  Each frame is sent once by our server to our
// client over loopback and recorded; the benchmark plays the recording
// back (streams reset to new) and times HandleRFBServerMessage.
//
// Yardstick, timed in the same iterations on the same recorded bytes: zlib
// inflating every compressed piece of the update into its four streams,
// plus TurboJPEG decompressing every JPEG piece to RGB.
// Targets: ratio (decode over yardstick) at most 1.5 without JPEG, 1.2
// with.  Counters: decode_ms and yard_ms (medians of the run), ratio,
// MPps (decoded megapixels per second, one core), MB (recorded bytes).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <rastra/rfb.h>
#include <rastra/rfbclient.h>

#include "e2e_util.h"
#include "support/playback_record.h"
#include "frame_buffer.h"
#include "support/corpus.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kPixels = double(kWidth) * kHeight;

void quiet(const char*, ...) {}

char doneTag;

// One whole-frame update of `frame` as our client receives it: the
// recorded bytes after the file header (time stamp, message).
std::string recordFrame(const std::string& frame, bool jpeg) {
    signal(SIGPIPE, SIG_IGN);
    rfbLog = quiet;
    rfbErr = quiet;
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    rfbScreen* screen = rfbGetScreen(nullptr, nullptr, kWidth, kHeight, 8, 3, 4);
    const testcorpus::Frame fr = testcorpus::load(frame, screen->screenFormat);
    if (!fr.ok()) {
        rfbScreenCleanup(screen);
        return "";
    }
    std::vector<uint32_t> pixels = fr.pixels;
    screen->frameBuffer = reinterpret_cast<char*>(pixels.data());
    screen->cursor = nullptr;
    screen->bindAddress = htonl(INADDR_LOOPBACK);
    screen->port = e2e::freePort();
    rfbInitServer(screen);
    rfbRunEventLoop(screen, -1, RFB_TRUE);

    std::string out;
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->encodingNames = "tight";
    client->compressionLevel = 6;
    client->imageQuality = 5;
    client->allowJpeg = jpeg ? RFB_TRUE : 0;
    client->requestCursorShapes = 0;
    int done = 0;
    rfbClientSetClientData(client, &doneTag, &done);
    client->UpdateCompleted = [](rfbClient* c) { ++*static_cast<int*>(rfbClientGetClientData(c, &doneTag)); };
    std::string address = "127.0.0.1:" + std::to_string(screen->port);
    char arg0[] = "bench";
    std::string arg1 = address;
    char* argv[] = {arg0, arg1.data(), nullptr};
    int argc = 2;
    const std::string path = "/tmp/bench_client_tight_" + std::to_string(getpid()) + ".rec";
    if (rfbInitClient(client, &argc, argv)) {
        rfbClientRecordSession(client, path.c_str());
        for (int i = 0; i < 100000 && done == 0; i++) {
            const int r = WaitForMessage(client, 100000);
            if (r < 0 || (r > 0 && !HandleRFBServerMessage(client))) break;
        }
        free(client->frameBuffer);
        rfbClientCleanup(client);  // closes the recording
        FILE* f = fopen(path.c_str(), "rb");
        if (f != nullptr) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            fclose(f);
        }
        unlink(path.c_str());
        if (done == 0 || out.size() < 9) out.clear();
        else out.erase(0, 9);  // "vncLog0.0"
    }
    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);
    return out;
}

// The compressed pieces of a recorded update, for the yardstick.
struct Pieces {
    struct Zlib {
        int stream;
        std::string data;
        size_t raw;
    };
    std::vector<Zlib> zlib;
    std::vector<std::string> jpeg;
    bool ok = false;
};

Pieces parse(const std::string& rec) {
    Pieces p;
    size_t at = 0;
    auto byte = [&]() -> int { return at < rec.size() ? uint8_t(rec[at++]) : -1; };
    auto u16 = [&]() {
        const int a = byte(), b = byte();
        return (a << 8) | b;
    };
    auto compact = [&]() {
        int b = byte();
        long n = b & 0x7F;
        if (b & 0x80) {
            b = byte();
            n |= long(b & 0x7F) << 7;
            if (b & 0x80) n |= long(byte()) << 14;
        }
        return n;
    };
    while (at + 9 <= rec.size()) {
        at += 8;  // time stamp
        const int type = byte();
        if (type == rfbXvp) {
            at += 3;
            continue;
        }
        if (type != rfbFramebufferUpdate) return p;
        byte();
        const int count = u16();
        for (int i = 0; i < count && at + 12 <= rec.size(); i++) {
            u16();
            u16();
            const int w = u16(), h = u16();
            const int32_t enc = int32_t((uint32_t(u16()) << 16) | uint32_t(u16()));
            if (enc == rfbEncodingLastRect) break;
            if (enc == rfbEncodingSupportedMessages) {
                at += 64;
                continue;
            }
            if (enc == rfbEncodingSupportedEncodings || enc == rfbEncodingServerIdentity) {
                at += size_t(w);
                continue;
            }
            if (enc != rfbEncodingTight) return p;
            const int ctl = byte(), coding = ctl >> 4;
            if (coding == 8) {
                at += 3;
                continue;
            }
            if (coding == 9) {
                const long n = compact();
                p.jpeg.push_back(rec.substr(at, size_t(n)));
                at += size_t(n);
                continue;
            }
            int bits = 24;
            if (coding & 4) {
                const int filter = byte();
                if (filter == 1) {
                    const int colours = byte() + 1;
                    at += size_t(colours) * 3;
                    bits = colours == 2 ? 1 : 8;
                }
            }
            const size_t raw = (size_t(w) * bits + 7) / 8 * size_t(h);
            if (raw < 12) {
                at += raw;
                continue;
            }
            const long n = compact();
            if (coding != 10 && coding != 14) p.zlib.push_back({coding & 3, rec.substr(at, size_t(n)), raw});
            at += size_t(n);
        }
    }
    p.ok = at == rec.size();
    return p;
}

struct Case {
    std::string record;
    Pieces pieces;
};

const Case& caseFor(const std::string& frame, bool jpeg) {
    static std::map<std::string, Case> cache;
    const std::string key = frame + (jpeg ? "/jpeg" : "/lossless");
    auto it = cache.find(key);
    if (it == cache.end()) {
        Case c;
        c.record = recordFrame(frame, jpeg);
        c.pieces = parse(c.record);
        it = cache.emplace(key, std::move(c)).first;
    }
    return it->second;
}

// Both halves of one measurement on the same recorded bytes: the decoder
// (HandleRFBServerMessage over the whole recording) and the yardstick
// (zlib and TurboJPEG alone on the compressed pieces).
class Pair {
public:
    Pair(const Case& c, uint8_t* frameBuffer) : c_(c), out_(size_t(kWidth) * kHeight * 4) {
        client_ = playback::newRecord(c.record.data(), c.record.size(), kWidth, kHeight);
        client_->frameBuffer = frameBuffer;
        memset(zs_, 0, sizeof zs_);
        tj_ = tjInitDecompress();
    }
    ~Pair() {
        for (int i = 0; i < 4; i++)
            if (live_[i]) inflateEnd(&zs_[i]);
        tjDestroy(tj_);
        client_->frameBuffer = nullptr;
        rfbClientCleanup(client_);
    }

    // Plays the recording from its start with the four streams as new (a
    // reset stream decodes as a fresh one; its memory stays, as it would
    // in a session that has run for a while).  False when decoding failed.
    bool decode() {
        for (int i = 0; i < 4; i++)
            if (client_->tightStreamActive[i]) inflateReset(static_cast<z_stream*>(client_->tightStreams[i]));
        rewind(client_->playback->file);
        client_->playback->tvSec = 0;
        client_->playback->tvUsec = 0;
        int messages = 0;
        while (HandleRFBServerMessage(client_)) messages++;  // to the end of the recording
        return messages > 0;
    }

    void yardstick() {
        for (int i = 0; i < 4; i++)
            if (live_[i]) inflateReset(&zs_[i]);
        for (const Pieces::Zlib& z : c_.pieces.zlib) {
            z_stream& s = zs_[z.stream];
            if (!live_[z.stream]) {
                inflateInit(&s);
                live_[z.stream] = true;
            }
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data.data()));
            s.avail_in = uInt(z.data.size());
            s.next_out = out_.data();
            s.avail_out = uInt(z.raw);
            inflate(&s, Z_SYNC_FLUSH);
        }
        for (const std::string& j : c_.pieces.jpeg) {
            int w, h, sub, cs;
            auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(j.data()));
            tjDecompressHeader3(tj_, data, j.size(), &w, &h, &sub, &cs);
            tjDecompress2(tj_, data, j.size(), out_.data(), w, w * 3, h, TJPF_RGB, 0);
        }
        benchmark::DoNotOptimize(out_.data());
    }

private:
    const Case& c_;
    rfbClient* client_;
    std::vector<uint8_t> out_;
    z_stream zs_[4];
    bool live_[4] = {false, false, false, false};
    tjhandle tj_;
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every iteration times the decoder and the yardstick back to back, in
// alternating order, so that both see the same machine; the reported time
// is the decoder's, and `ratio` the median decoder time over the median
// yardstick time of the run.
void BM_Tight(benchmark::State& state, const std::string& frame, bool jpeg) {
    const Case& c = caseFor(frame, jpeg);
    if (c.record.empty() || !c.pieces.ok) {
        state.SkipWithError("recording or parsing failed (corpus missing?)");
        return;
    }
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    bench::FrameBytes fb(kWidth, kHeight);
    Pair pair(c, fb.data());
    // one untimed round each: streams, decoder buffers and the framebuffer
    // touched as in a running session
    if (!pair.decode()) {
        state.SkipWithError("decoding failed");
        return;
    }
    pair.yardstick();
    std::vector<double> decode, yard;
    bool decodeFirst = true;
    for (auto _ : state) {
        std::chrono::steady_clock::time_point t0, t1, t2;
        bool ok;
        t0 = std::chrono::steady_clock::now();
        if (decodeFirst) {
            ok = pair.decode();
            t1 = std::chrono::steady_clock::now();
            pair.yardstick();
        } else {
            pair.yardstick();
            t1 = std::chrono::steady_clock::now();
            ok = pair.decode();
        }
        t2 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("decoding failed");
            break;
        }
        const double d = decodeFirst ? seconds(t0, t1) : seconds(t1, t2);
        const double y = decodeFirst ? seconds(t1, t2) : seconds(t0, t1);
        decode.push_back(d);
        yard.push_back(y);
        state.SetIterationTime(d);
        decodeFirst = !decodeFirst;
    }
    const double md = median(decode), my = median(yard);
    state.counters["decode_ms"] = md * 1e3;
    state.counters["yard_ms"] = my * 1e3;
    state.counters["ratio"] = my > 0 ? md / my : 0;
    state.counters["MPps"] = md > 0 ? kPixels / 1e6 / md : 0;
    state.counters["MB"] = double(c.record.size()) / 1e6;
    state.counters["zlibPieces"] = double(c.pieces.zlib.size());
    state.counters["jpegPieces"] = double(c.pieces.jpeg.size());
}

const int registered = [] {
    for (const std::string& frame : testcorpus::names())
        for (bool jpeg : {false, true}) {
            const std::string suffix = frame + (jpeg ? "/jpeg" : "/lossless");
            benchmark::RegisterBenchmark(("BM_Tight/" + suffix).c_str(), BM_Tight, frame, jpeg)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        }
    return 0;
}();

}  // namespace
