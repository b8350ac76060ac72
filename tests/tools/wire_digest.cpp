// SPDX-License-Identifier: MIT
// Prints a SHA-256 of the bytes the server writes for every encoding and a
// few client pixel formats over the corpus frames, one session per
// (encoding, format) sending the frames in turn.  Two builds that print the
// same lines put the same bytes on the wire; `scripts/wire-digest.sh`
// compares two checkouts.
//
//   wire_digest [FILTER]   FILTER: a substring of the line's name
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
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

#include "support/corpus.h"
#include "support/formats.h"
#include "support/sockets.h"

namespace {

// Drives the server through one in-process session per pair of encoding and pixel format and
// prints the length and SHA-256 of what it wrote. The main thread plays both the viewer, writing
// requests to the peer socket, and the server, handling them and sending updates, while a second
// thread drains the peer. The setup order matters: the greeting is read and the format and
// encodings are set before the draining starts, and the socket is shut down before the collected
// bytes are hashed.
void put16(std::string& s, int v) {
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
}
// High half first, so 0x12345678 becomes 12 34 56 78.
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<int>(v >> 16));
    put16(s, static_cast<int>(v & 0xFFFF));
}

struct Format {
    const char* name;
    rfbPixelFormat pf;
};

// The first entry has the framebuffer's own channel layout; the other two make the server reduce
// the colours to 16 and 8 bits.
const Format kFormats[] = {
    {"rgb888le", testformats::makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0)},
    {"rgb565be", testformats::makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0)},
    {"bgr233", testformats::makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6)},
};

struct Encoding {
    const char* name;
    // Sent in this order; main also looks at the first entry to decide whether to schedule a copy.
    std::vector<int32_t> list;
};

// Levels are written as an offset from level 0, so rfbEncodingCompressLevel0 + 6 asks for level 6.
// They are part of what is digested: changing one changes that line's hash.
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
    // Filled by the thread without a lock, so it may be read only after join.
    std::vector<unsigned char> bytes;
    std::thread t;
    explicit Sink(int f) : fd(f) {
        // The thread keeps a pointer to this object, which must therefore stay where it is until
        // join. Draining in parallel is needed because main sends whole updates itself: with
        // nobody reading, a large one could fill the socket buffers and block.
        t = std::thread([this] {
            unsigned char buf[65536];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                bytes.insert(bytes.end(), buf, buf + n);
            }
        });
    }
    // Returns only once the thread has seen the end of the stream or an error, so the sending side
    // has to be shut down first.
    void join() { t.join(); }
};

std::string sha256(const std::vector<unsigned char>& v) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(v.data(), v.size(), md, &len, EVP_sha256(), nullptr);
    char hex[65];
    // Each call writes two digits and a terminator that the next one overwrites; the last lands in
    // hex[64], hence 65 bytes.
    for (unsigned i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 2 * len);
}

// Stands in for rfbLog only; rfbErr keeps its handler.
void logNothing(const char*, ...) {}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    rfbLog = logNothing;
    const char* filter = argc > 1 ? argv[1] : nullptr;
    // the frames' pixels as 0x00RRGGBB, the framebuffer's layout here
    const rfbPixelFormat rgb = testformats::makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0);
    // The order is part of the digest, and "terminal-scrolled" must stay at index 1, right after
    // "terminal", for the copy step below.
    const char* names[] = {"terminal", "terminal-scrolled", "terminal-color", "web", "photo", "desktop"};
    std::vector<testcorpus::Frame> frames;
    for (const char* n : names) {
        frames.push_back(testcorpus::load(n, rgb));
        if (!frames.back().ok()) {
            fprintf(stderr, "cannot read %s/%s.png\n", testcorpus::dir().c_str(), n);
            return 1;
        }
    }
    // Each frame is copied whole into a buffer of this size, so all of them need the dimensions of
    // the first.
    const int W = frames[0].width, H = frames[0].height;
    int failures = 0;
    for (const Encoding& enc : kEncodings) {
        for (const Format& fmt : kFormats) {
            const std::string name = std::string(enc.name) + "/" + fmt.name;
            // Matches anywhere in the name: "tight" selects the three tight encodings, "tight/"
            // only the plain one.
            if (filter && name.find(filter) == std::string::npos) continue;
            // Framebuffer, screen and session are new for each line, so no compression state
            // carries over and a filtered run can be compared with a full one.
            std::vector<char> fb(static_cast<size_t>(W) * H * 4);
            rfbScreen* screen = rfbGetScreen(nullptr, nullptr, W, H, 8, 3, 4);
            screen->frameBuffer = fb.data();
            screen->port = 0;
            screen->plainRfbOnly = RFB_TRUE;
            auto [server, peer] = testsockets::tcpPair();
            if (server < 0) return 1;
            rfbClientPtr cl = rfbNewClient(screen, server);
            // the greeting is not part of the digest
            char greeting[12];
            if (read(peer, greeting, sizeof greeting) != 12) return 1;
            // Skips the rest of the handshake; the next bytes from the peer are handled as normal
            // client messages.
            cl->state = rfbStateNormal;
            std::string msg;
            msg += static_cast<char>(rfbSetPixelFormat);
            msg.append(3, '\0');
            const rfbPixelFormat& f = fmt.pf;
            msg += static_cast<char>(f.bitsPerPixel);
            msg += static_cast<char>(f.depth);
            msg += static_cast<char>(f.bigEndian ? 1 : 0);
            // Every entry of kFormats is true colour, so the flag is fixed.
            msg += static_cast<char>(1);
            put16(msg, f.redMax);
            put16(msg, f.greenMax);
            put16(msg, f.blueMax);
            msg += static_cast<char>(f.redShift);
            msg += static_cast<char>(f.greenShift);
            msg += static_cast<char>(f.blueShift);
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
                memcpy(fb.data(), frames[k].pixels.data(), frames[k].pixels.size() * 4);
                // a request for the whole screen (the peer is full duplex:
                // the sink reads while this writes), then the update for it
                std::string req;
                req += static_cast<char>(rfbFramebufferUpdateRequest);
                // Only the first request is non-incremental.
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
                    // The bottom 24 rows have no source in the last frame and go out as pixels.
                    rfbMarkRectAsModified(screen, 0, H - 24, W, H);
                } else {
                    rfbMarkRectAsModified(screen, 0, 0, W, H);
                }
                sraRgn* all = sraRgnCreateRect(0, 0, W, H);
                if (!rfbSendFramebufferUpdate(cl, all)) {
                    fprintf(stderr, "%s: update %zu failed\n", name.c_str(), k);
                    // The run goes on and the line is still printed, but the exit status becomes
                    // 1.
                    failures++;
                }
                sraRgnDestroy(all);
            }
            // Gives the sink its end of stream after the bytes already sent; without it join would
            // wait for ever.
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
