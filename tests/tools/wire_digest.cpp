// SPDX-License-Identifier: MIT
// Prints a SHA-256 of the bytes the server writes for every encoding and a
// few client pixel formats over the corpus frames, one session per
// (encoding, format) sending the frames in turn.  Two builds that print the
// same lines put the same bytes on the wire; `scripts/wire-digest.sh`
// compares two checkouts.
//
//   wire_digest CORPUS_DIR [FILTER]   FILTER: a substring of the line's name
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfb.h>

namespace {

struct Frame {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // 0x00RRGGBB
};

bool loadPng(const std::string& path, Frame& f) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
    f.w = static_cast<int>(image.width);
    f.h = static_cast<int>(image.height);
    f.px.resize(static_cast<size_t>(f.w) * f.h);
    for (size_t i = 0; i < f.px.size(); i++)
        f.px[i] = (uint32_t{rgb[3 * i]} << 16) | (uint32_t{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
    return true;
}

std::pair<int, int> tcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {-1, -1};
    int server = accept(l, nullptr, nullptr);
    close(l);
    return {server, peer};
}

void put16(std::string& s, int v) {
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
}
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<int>(v >> 16));
    put16(s, static_cast<int>(v & 0xFFFF));
}

struct Format {
    const char* name;
    int bpp, depth, bigEndian, rMax, gMax, bMax, rs, gs, bs;
};

const Format kFormats[] = {
    {"rgb888le", 32, 24, 0, 255, 255, 255, 16, 8, 0},
    {"rgb565be", 16, 16, 1, 31, 63, 31, 11, 5, 0},
    {"bgr233", 8, 8, 0, 7, 7, 3, 0, 3, 6},
};

struct Encoding {
    const char* name;
    std::vector<int32_t> list;
};

const Encoding kEncodings[] = {
    {"raw", {rfbEncodingRaw}},
    {"rre", {rfbEncodingRRE}},
    {"corre", {rfbEncodingCoRRE}},
    {"hextile", {rfbEncodingHextile}},
    {"zlib", {rfbEncodingZlib, rfbEncodingCompressLevel0 + 6}},
    {"ultra", {rfbEncodingUltra}},
    {"zrle", {rfbEncodingZRLE}},
    {"zywrle", {rfbEncodingZYWRLE, rfbEncodingQualityLevel0 + 5}},
    {"tight", {rfbEncodingTight, rfbEncodingCompressLevel0 + 6, rfbEncodingLastRect}},
    {"tightjpeg", {rfbEncodingTight, rfbEncodingCompressLevel0 + 1, rfbEncodingQualityLevel0 + 7, rfbEncodingLastRect}},
    {"tightpng", {rfbEncodingTightPng, rfbEncodingCompressLevel0 + 6, rfbEncodingLastRect}},
    {"copyrect+hextile", {rfbEncodingCopyRect, rfbEncodingHextile}},
};

// Everything the peer receives until the session's socket is shut down.
struct Sink {
    int fd;
    std::vector<unsigned char> bytes;
    std::thread t;
    explicit Sink(int f) : fd(f) {
        t = std::thread([this] {
            unsigned char buf[65536];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                bytes.insert(bytes.end(), buf, buf + n);
            }
        });
    }
    void join() { t.join(); }
};

std::string sha256(const std::vector<unsigned char>& v) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(v.data(), v.size(), md, &len, EVP_sha256(), nullptr);
    char hex[65];
    for (unsigned i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 2 * len);
}

void logNothing(const char*, ...) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [FILTER]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    rfbLog = logNothing;
    const std::string dir = argv[1];
    const char* filter = argc > 2 ? argv[2] : nullptr;
    const char* names[] = {"terminal", "terminal-scrolled", "terminal-color", "web", "photo", "desktop"};
    std::vector<Frame> frames;
    for (const char* n : names) {
        Frame f;
        if (!loadPng(dir + "/" + n + ".png", f)) {
            fprintf(stderr, "cannot read %s/%s.png\n", dir.c_str(), n);
            return 1;
        }
        frames.push_back(std::move(f));
    }
    const int W = frames[0].w, H = frames[0].h;
    int failures = 0;
    for (const Encoding& enc : kEncodings) {
        for (const Format& fmt : kFormats) {
            const std::string name = std::string(enc.name) + "/" + fmt.name;
            if (filter && name.find(filter) == std::string::npos) continue;
            std::vector<char> fb(static_cast<size_t>(W) * H * 4);
            rfbScreen* screen = rfbGetScreen(nullptr, nullptr, W, H, 8, 3, 4);
            screen->frameBuffer = fb.data();
            screen->port = 0;
            screen->plainRfbOnly = RFB_TRUE;
            auto [server, peer] = tcpPair();
            rfbClientPtr cl = rfbNewClient(screen, server);
            // the greeting is not part of the digest
            char greeting[12];
            if (read(peer, greeting, sizeof greeting) != 12) return 1;
            cl->state = rfbStateNormal;
            std::string msg;
            msg += static_cast<char>(rfbSetPixelFormat);
            msg.append(3, '\0');
            msg += static_cast<char>(fmt.bpp);
            msg += static_cast<char>(fmt.depth);
            msg += static_cast<char>(fmt.bigEndian);
            msg += static_cast<char>(1);
            put16(msg, fmt.rMax);
            put16(msg, fmt.gMax);
            put16(msg, fmt.bMax);
            msg += static_cast<char>(fmt.rs);
            msg += static_cast<char>(fmt.gs);
            msg += static_cast<char>(fmt.bs);
            msg.append(3, '\0');
            if (write(peer, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return 1;
            rfbProcessClientMessage(cl);
            msg.clear();
            msg += static_cast<char>(rfbSetEncodings);
            msg += '\0';
            put16(msg, static_cast<int>(enc.list.size()));
            for (int32_t e : enc.list) put32(msg, static_cast<uint32_t>(e));
            if (write(peer, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return 1;
            rfbProcessClientMessage(cl);

            Sink sink(peer);
            for (size_t k = 0; k < frames.size(); k++) {
                const Frame& f = frames[k];
                auto* px = reinterpret_cast<uint32_t*>(fb.data());
                for (size_t i = 0; i < f.px.size(); i++) px[i] = f.px[i];
                // a request for the whole screen (the peer is full duplex:
                // the sink reads while this writes), then the update for it
                std::string req;
                req += static_cast<char>(rfbFramebufferUpdateRequest);
                req += static_cast<char>(k == 0 ? 0 : 1);
                put16(req, 0);
                put16(req, 0);
                put16(req, W);
                put16(req, H);
                if (send(peer, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return 1;
                rfbProcessClientMessage(cl);
                if (k == 1 && enc.list[0] == rfbEncodingCopyRect) {
                    // the scrolled terminal: most of it is a copy of the last frame
                    rfbScheduleCopyRect(screen, 0, 0, W, H - 24, 0, -24);
                    rfbMarkRectAsModified(screen, 0, H - 24, W, H);
                } else {
                    rfbMarkRectAsModified(screen, 0, 0, W, H);
                }
                sraRgn* all = sraRgnCreateRect(0, 0, W, H);
                if (!rfbSendFramebufferUpdate(cl, all)) {
                    fprintf(stderr, "%s: update %zu failed\n", name.c_str(), k);
                    failures++;
                }
                sraRgnDestroy(all);
            }
            shutdown(cl->sock, SHUT_WR);
            sink.join();
            printf("%-24s %10zu %s\n", name.c_str(), sink.bytes.size(), sha256(sink.bytes).c_str());
            fflush(stdout);
            close(peer);
            rfbShutdownServer(screen, RFB_TRUE);
            rfbScreenCleanup(screen);
        }
    }
    return failures ? 1 : 0;
}
