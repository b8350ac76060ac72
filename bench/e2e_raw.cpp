// End to end over loopback: full-frame Raw updates of a 1920x1080 32-bit
// screen to one viewer that requests continuously, against a plain socket
// write of the same bytes in the same run.  Prints frames per second and
// the ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfb.h>

#include "e2e_util.h"

namespace {

using e2e::connectTo;
using e2e::freePort;
using e2e::readAll;
using e2e::writeAll;

constexpr int W = 1920, H = 1080;
// One frame is 1920 * 1080 * 4 = 8294400 bytes.
constexpr size_t kFrameBytes = size_t{W} * H * 4;

// Reads and discards n bytes in pieces of at most 1 MiB, and returns early if the connection ends.
// The static sink is shared between calls, so only one thread at a time may use this; the server
// thread in plainFps does not.
void drain(int fd, size_t n) {
    static std::vector<char> sink(1 << 20);
    while (n) {
        size_t chunk = n < sink.size() ? n : sink.size();
        if (!readAll(fd, sink.data(), chunk)) return;
        n -= chunk;
    }
}


// Frames per second of the library serving full Raw frames.
double libraryFps(int frames) {
    // The screen points into this vector, which therefore has to stay alive until rfbScreenCleanup
    // below.
    std::vector<char> fb(kFrameBytes);
    for (size_t i = 0; i < fb.size(); i++) fb[i] = static_cast<char>(i * 31);
    rfbLogEnable(0);
    rfbScreen* screen = rfbGetScreen(nullptr, nullptr, W, H, 8, 3, 4);
    screen->frameBuffer = fb.data();
    screen->port = freePort();
    screen->bindAddress = htonl(INADDR_LOOPBACK);
    screen->deferUpdateMs = 0;
    rfbInitServer(screen);
    // The loop runs in the background, which leaves this thread free to play the viewer.
    rfbRunEventLoop(screen, -1, RFB_TRUE);

    int s = connectTo(screen->port);
    char version[12];
    readAll(s, version, 12);
    writeAll(s, "RFB 003.008\n", 12);
    unsigned char count;
    readAll(s, &count, 1);
    std::vector<unsigned char> types(count);
    readAll(s, types.data(), count);
    unsigned char none = rfbSecurityNone;
    writeAll(s, &none, 1);
    char result[4];
    readAll(s, result, 4);
    unsigned char shared = 1;
    writeAll(s, &shared, 1);
    char init[24];
    readAll(s, init, 24);
    // The name length sits in the last four of the 24 bytes; the name itself must be drained or it
    // would be taken for the first update.
    uint32_t nameLen = ntohl(*reinterpret_cast<uint32_t*>(init + 20));
    drain(s, nameLen);
    // Raw only
    const unsigned char enc[] = {rfbSetEncodings, 0, 0, 1, 0, 0, 0, 0};
    writeAll(s, enc, sizeof enc);

    // A non-incremental request for the whole screen. The sizes are split into big-endian bytes:
    // 1920 is 7, 128 and 1080 is 4, 56.
    const unsigned char req[] = {rfbFramebufferUpdateRequest, 0, 0, 0, 0, 0, W >> 8, W & 0xFF, H >> 8, H & 0xFF};
    auto start = std::chrono::steady_clock::now();
    // The next request goes out only after the previous frame has been read in full, so the rate
    // covers a complete round trip per frame.
    for (int f = 0; f < frames; f++) {
        writeAll(s, req, sizeof req);
        unsigned char hdr[4];
        readAll(s, hdr, 4);
        // The server may split a frame into several rectangles, so the count is taken from the
        // header and not assumed to be 1.
        int rects = (hdr[2] << 8) | hdr[3];
        for (int r = 0; r < rects; r++) {
            unsigned char rh[12];
            readAll(s, rh, 12);
            int w = (rh[4] << 8) | rh[5], h = (rh[6] << 8) | rh[7];
            // Width times height times 4 is the exact payload length only because Raw was the one
            // encoding asked for and pixels have 32 bits.
            drain(s, size_t(w) * h * 4);
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(s);
    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);
    return frames / secs;
}

// Frames per second of a plain socket writing the same bytes per request.
double plainFps(int frames) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port, which getsockname reads back for the connect
    // below.
    sockaddr_in a = e2e::loopback(0);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    // The extra 16 bytes stand for the 4-byte update header and one 12-byte rectangle header, so
    // each reply is as long as a Raw update of one rectangle: 8294416 bytes.
    std::vector<char> frame(kFrameBytes + 16);
    std::thread server([&] {
        int c = accept(l, nullptr, nullptr);
        // As long as a real update request, so both measurements send the same amount upstream.
        char req[10];
        for (int f = 0; f < frames; f++) {
            if (!readAll(c, req, sizeof req)) break;
            writeAll(c, frame.data(), frame.size());
        }
        close(c);
    });
    int s = connectTo(ntohs(a.sin_port));
    const char req[10] = {};
    auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; f++) {
        writeAll(s, req, sizeof req);
        drain(s, frame.size());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The thread uses l, frame and frames by reference, so it is joined before any of them goes
    // away.
    server.join();
    close(s);
    close(l);
    return frames / secs;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 100;
    double plain = plainFps(frames);
    double lib = libraryFps(frames);
    // A ratio of 0.75 means, for example, 300 frames/s from the library against 400 from the plain
    // socket.
    printf("raw 1920x1080x32 over loopback: library %.1f frames/s, plain socket %.1f frames/s, ratio %.2f\n", lib,
           plain, lib / plain);
    return 0;
}
