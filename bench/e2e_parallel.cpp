// Background mode: 8 viewers each asking for full frames of a corpus frame
// in one encoding, served one after another and then all at once.  Prints
// frames per second both ways and the speed-up.
//
//   e2e_parallel [encoding-number] [frames-per-viewer] [corpus-frame]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rastra/rfb.h>

#include "e2e_util.h"
#include "support/corpus.h"

namespace {

using e2e::readAll;
using e2e::writeAll;

// Sizes both doneCount and the viewers vector, so viewer ids run from 0 to 7 and index either one.
constexpr int kViewers = 8;

// Completed updates per session, counted by the server's afterUpdate hook.
std::mutex doneMutex;
std::condition_variable doneCond;
// Indexed by viewer id and guarded by doneMutex. The counts only grow, so a waiter compares
// against a target and never resets them.
std::vector<int> doneCount(kViewers);

void afterUpdate(rfbClientPtr cl, int) {
    // userData holds the viewer id plus one, so a session that was never tagged, with a null
    // pointer, comes out as -1 and is ignored.
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(cl->userData)) - 1;
    if (id < 0) return;
    std::lock_guard<std::mutex> g(doneMutex);
    doneCount[static_cast<size_t>(id)]++;
    // All viewers share one condition variable, so everyone is woken and each rechecks its own
    // count. Waking a single waiter could pick the wrong viewer.
    doneCond.notify_all();
}

std::atomic<int> nextId{0};
// Numbers sessions from 1 in the order they are accepted. That matches the viewer ids because main
// finishes one viewer's handshake before it connects the next: viewer 0 gets tag 1 and counts in
// doneCount[0].
enum rfbNewClientAction tagSession(rfbClientPtr cl) {
    cl->userData = reinterpret_cast<void*>(static_cast<intptr_t>(++nextId));
    return rfbClientAccept;
}

struct Viewer {
    int id = -1;
    int sock = -1;
    // The thread must be joined before a Viewer is destroyed, since destroying a joinable
    // std::thread ends the program.
    std::thread drainer;
};

// Connects, runs the None handshake, asks for one encoding, and drains
// everything the server sends from then on.
void startViewer(Viewer& v, int port, int encoding, int width, int height) {
    v.sock = testsockets::connectTo(port);
    char version[12];
    readAll(v.sock, version, 12);
    writeAll(v.sock, "RFB 003.008\n", 12);
    unsigned char count;
    readAll(v.sock, &count, 1);
    std::vector<unsigned char> types(count);
    readAll(v.sock, types.data(), count);
    const unsigned char none = rfbSecurityNone;
    writeAll(v.sock, &none, 1);
    char result[4];
    readAll(v.sock, result, 4);
    const unsigned char shared = 1;
    writeAll(v.sock, &shared, 1);
    char init[24];
    readAll(v.sock, init, 24);
    // The fixed part of ServerInit is 24 bytes, and its last four hold the length of the desktop
    // name that follows.
    uint32_t nameLen = ntohl(*reinterpret_cast<uint32_t*>(init + 20));
    std::vector<char> name(nameLen);
    readAll(v.sock, name.data(), nameLen);
    // Type, a padding byte, a big-endian count of 1, then the encoding number in bytes 4 to 7.
    unsigned char enc[8] = {rfbSetEncodings, 0, 0, 1};
    const uint32_t e = htonl(static_cast<uint32_t>(encoding));
    memcpy(enc + 4, &e, 4);
    writeAll(v.sock, enc, sizeof enc);
    (void)width;
    (void)height;
    // The thread copies the descriptor and loops until read returns 0 or fails, which main brings
    // about with shutdown. Without this reader the socket buffers would fill up and the server
    // could not finish its updates.
    v.drainer = std::thread([fd = v.sock] {
        std::vector<char> sink(1 << 20);
        while (read(fd, sink.data(), sink.size()) > 0) {
        }
    });
}

void requestFrames(const Viewer& v, int frames, int width, int height) {
    // Byte 1, the incremental flag, is 0, so the whole area is sent although its pixels never
    // change. Sizes are big-endian: a width of 1920 goes out as 7, 128.
    const unsigned char req[] = {rfbFramebufferUpdateRequest, 0, 0, 0, 0, 0,
                                 static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                 static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height)};
    int target;
    {
        std::lock_guard<std::mutex> g(doneMutex);
        // Starts from the current count because main calls this twice per viewer: after a first
        // run of 10 frames the next target is 11.
        target = doneCount[static_cast<size_t>(v.id)];
    }
    for (int f = 0; f < frames; f++) {
        writeAll(v.sock, req, sizeof req);
        target++;
        std::unique_lock<std::mutex> lock(doneMutex);
        // Only one request is outstanding at a time. An update that completes before the wait
        // begins is not missed, as the predicate is tested under the lock first.
        doneCond.wait(lock, [&] { return doneCount[static_cast<size_t>(v.id)] >= target; });
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int encoding = argc > 1 ? atoi(argv[1]) : rfbEncodingRaw;
    const int frames = argc > 2 ? atoi(argv[2]) : 10;
    const std::string frameName = argc > 3 ? argv[3] : "desktop";

    rfbLogEnable(0);
    rfbScreen* screen = rfbGetScreen(nullptr, nullptr, 1920, 1080, 8, 3, 4);
    testcorpus::Frame fr = testcorpus::load(frameName, screen->screenFormat);
    if (!fr.ok()) {
        fprintf(stderr, "e2e_parallel: corpus frame %s not found in %s\n", frameName.c_str(), testcorpus::dir().c_str());
        return 1;
    }
    // The screen draws on the pixels owned by fr, so fr has to outlive the screen.
    screen->frameBuffer = reinterpret_cast<char*>(fr.pixels.data());
    screen->deferUpdateMs = 0;
    // Both hooks are in place before the event loop starts, so even the first session is tagged
    // and counted.
    screen->afterUpdate = afterUpdate;
    screen->onNewSession = tagSession;
    screen->bindAddress = htonl(INADDR_LOOPBACK);
    screen->probePort = RFB_TRUE;
    rfbInitServer(screen);
    rfbRunEventLoop(screen, -1, RFB_TRUE);

    std::vector<Viewer> viewers(kViewers);
    for (int i = 0; i < kViewers; i++) {
        viewers[static_cast<size_t>(i)].id = i;
        startViewer(viewers[static_cast<size_t>(i)], screen->port, encoding, fr.width, fr.height);
    }
    usleep(100000);  // let every session settle into the normal state

    auto t0 = std::chrono::steady_clock::now();
    for (const Viewer& v : viewers) requestFrames(v, frames, fr.width, fr.height);
    auto t1 = std::chrono::steady_clock::now();
    std::vector<std::thread> runners;
    // Capturing v by reference works because the vector no longer changes size and the runners are
    // joined below.
    for (const Viewer& v : viewers) runners.emplace_back([&v, frames, &fr] { requestFrames(v, frames, fr.width, fr.height); });
    for (auto& r : runners) r.join();
    auto t2 = std::chrono::steady_clock::now();

    // Both phases serve the same number of frames, so the speed-up is just the ratio of times: 80
    // frames in 4 s and then in 1 s give 20 and 80 frames/s, 4.00.
    const double seq = std::chrono::duration<double>(t1 - t0).count();
    const double par = std::chrono::duration<double>(t2 - t1).count();
    const int total = frames * kViewers;
    char name[64];
    printf("%s, %s, %d viewers x %d frames: one after another %.1f frames/s, in parallel %.1f frames/s, speed-up %.2f\n",
           encodingName(static_cast<uint32_t>(encoding), name, sizeof name), frameName.c_str(), kViewers, frames,
           total / seq, total / par, seq / par);

    // Shutdown wakes each drainer out of its read. The descriptor is closed only after the join,
    // so no thread reads from a number that has been reused.
    for (Viewer& v : viewers) shutdown(v.sock, SHUT_RDWR);
    for (Viewer& v : viewers) {
        v.drainer.join();
        close(v.sock);
    }
    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);
    return 0;
}
