// End to end over loopback: full-frame Raw updates of a 1920x1080 32-bit
// screen received and applied by the client library, against a plain
// socket read of the same bytes in the same run.  A feeder thread plays the
// server: it writes prepared update messages as fast as the socket takes
// them (and drops the client's update requests).  Prints frames per second
// and the ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfbclient.h>

#include "e2e_util.h"
#include "protocol/rfbswap.h"

namespace {

constexpr int W = 1920, H = 1080;
constexpr size_t kFrameBytes = size_t{W} * H * 4;
constexpr size_t kMessageBytes = 4 + 12 + kFrameBytes;

std::vector<uint8_t> updateMessage() {
    std::vector<uint8_t> m(kMessageBytes);
    m[0] = 0;  // FramebufferUpdate
    rastra::wire::put16(&m[2], 1);
    rastra::wire::put16(&m[8], W);
    rastra::wire::put16(&m[10], H);  // x, y 0; encoding 0 (Raw)
    for (size_t i = 16; i < m.size(); i++) m[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return m;
}

void quiet(const char*, ...) {}

// Writes `frames` copies of the message, and reads whatever the client sends.
void feed(int fd, const std::vector<uint8_t>& message, int frames) {
    std::thread sink([fd] {
        char buf[4096];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    for (int f = 0; f < frames; f++) {
        size_t done = 0;
        while (done < message.size()) {
            ssize_t n = send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    shutdown(fd, SHUT_WR);
    sink.join();
}

double clientFps(const std::vector<uint8_t>& message, int frames) {
    auto [server, peer] = e2e::tcpPair();
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->serverSocket = peer;
    SetNonBlocking(peer);
    client->serverMajorVersion = 3;
    client->serverMinorVersion = 8;
    DefaultSupportedMessages(client);
    client->frameBufferWidth = W;
    client->frameBufferHeight = H;
    client->AllocateFrameBuffer(client);
    memset(client->frameBuffer, 0, kFrameBytes);
    client->initialUpdateRect = {0, 0, W, H};
    std::thread feeder(feed, server, std::cref(message), frames);
    auto start = std::chrono::steady_clock::now();
    int handled = 0;
    while (handled < frames && HandleRFBServerMessage(client)) handled++;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown(peer, SHUT_RDWR);
    feeder.join();
    close(server);
    free(client->frameBuffer);
    rfbClientCleanup(client);
    if (handled != frames) {
        fprintf(stderr, "client stopped after %d frames\n", handled);
        exit(1);
    }
    return frames / seconds;
}

double plainReadFps(const std::vector<uint8_t>& message, int frames) {
    auto [server, peer] = e2e::tcpPair();
    std::thread feeder(feed, server, std::cref(message), frames);
    std::vector<uint8_t> buffer(message.size());
    auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; f++) {
        size_t done = 0;
        while (done < buffer.size()) {
            ssize_t n = read(peer, buffer.data() + done, buffer.size() - done);
            if (n <= 0) abort();
            done += size_t(n);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown(peer, SHUT_RDWR);
    feeder.join();
    close(server);
    close(peer);
    return frames / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 120;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    auto message = updateMessage();
    printf("Raw 1920x1080x32 updates received and applied by the client, %d frames per round\n", frames);
    printf("%6s %12s %12s %8s\n", "round", "client fps", "read fps", "ratio");
    std::vector<double> ratios;
    for (int r = 0; r < rounds; r++) {
        double plain = plainReadFps(message, frames);
        double client = clientFps(message, frames);
        ratios.push_back(client / plain);
        printf("%6d %12.1f %12.1f %8.2f\n", r + 1, client, plain, client / plain);
    }
    std::sort(ratios.begin(), ratios.end());
    printf("median ratio %.2f\n", ratios[ratios.size() / 2]);
    return 0;
}
