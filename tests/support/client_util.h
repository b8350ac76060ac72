// Helpers shared by the client tests: log capture, a record wired to a
// socket pair, a record playing back bytes from memory, and a round trip
// from a server screen to a connected client.
#ifndef RASTRA_TESTS_SUPPORT_CLIENT_UTIL_H
#define RASTRA_TESTS_SUPPORT_CLIENT_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rastra/rfb.h>
#include <rastra/rfbclient.h>

#include "formats.h"
#include "playback_record.h"
#include "test_util.h"

namespace clientutil {

// Replaces rfbClientLog and rfbClientErr for its lifetime and keeps what
// they print.
class ClientLogCapture {
public:
    ClientLogCapture() : savedLog_(rfbClientLog), savedErr_(rfbClientErr) {
        std::lock_guard<std::mutex> g(mutex());
        current() = this;
        rfbClientLog = &ClientLogCapture::logProc;
        rfbClientErr = &ClientLogCapture::logProc;
    }
    ~ClientLogCapture() {
        std::lock_guard<std::mutex> g(mutex());
        rfbClientLog = savedLog_;
        rfbClientErr = savedErr_;
        current() = nullptr;
    }
    std::string text() {
        std::lock_guard<std::mutex> g(mutex());
        return text_;
    }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static ClientLogCapture*& current() {
        static ClientLogCapture* c = nullptr;
        return c;
    }
    static void logProc(const char* format, ...) {
        char buf[8192];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        std::lock_guard<std::mutex> g(mutex());
        if (current() != nullptr) current()->text_ += buf;
    }
    rfbClientLogProc savedLog_, savedErr_;
    std::string text_;
};

inline void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}
// A FramebufferUpdate header announcing n rectangles.
inline std::string updateHeader(uint16_t n) {
    std::string s("\0\0", 2);
    put16(s, n);
    return s;
}
inline std::string rectHeader(int x, int y, int w, int h, int32_t encoding) {
    std::string s;
    put16(s, static_cast<uint16_t>(x));
    put16(s, static_cast<uint16_t>(y));
    put16(s, static_cast<uint16_t>(w));
    put16(s, static_cast<uint16_t>(h));
    put32(s, static_cast<uint32_t>(encoding));
    return s;
}

// Common client pixel formats, by name.
struct NamedFormat {
    const char* name;
    rfbPixelFormat format;
};
using testformats::makeFormat;
inline std::vector<NamedFormat> clientFormats() {
    return {
        {"rgb888le", makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0)},
        {"bgr888le", makeFormat(32, 24, false, 255, 255, 255, 0, 8, 16)},
        {"rgb888be", makeFormat(32, 24, true, 255, 255, 255, 16, 8, 0)},
        {"rgb888hi", makeFormat(32, 24, false, 255, 255, 255, 24, 16, 8)},
        {"rgb565le", makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0)},
        {"rgb565be", makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0)},
        {"rgb555le", makeFormat(16, 15, false, 31, 31, 31, 10, 5, 0)},
        {"rgb555be", makeFormat(16, 15, true, 31, 31, 31, 10, 5, 0)},
        {"bgr233", makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6)},
        {"rgb332", makeFormat(8, 8, false, 7, 7, 3, 5, 2, 0)},
    };
}

// What a client of `to` holds for a picture in `from`, converting each
// channel as the server does: (v * outMax + inMax / 2) / inMax.
inline std::vector<uint8_t> convertPixels(const uint8_t* src, size_t count, const rfbPixelFormat& from,
                                          const rfbPixelFormat& to) {
    const int inBytes = from.bitsPerPixel / 8, outBytes = to.bitsPerPixel / 8;
    std::vector<uint8_t> out(count * size_t(outBytes));
    for (size_t i = 0; i < count; i++) {
        uint32_t v = 0;
        const uint8_t* p = src + i * size_t(inBytes);
        for (int b = 0; b < inBytes; b++)
            v |= uint32_t(p[b]) << (8 * (from.bigEndian ? inBytes - 1 - b : b));
        auto channel = [&](int shift, unsigned inMax, unsigned outMax) {
            uint64_t c = (v >> shift) & inMax;
            return uint32_t((c * outMax + inMax / 2) / inMax);
        };
        uint32_t o = channel(from.redShift, from.redMax, to.redMax) << to.redShift |
                     channel(from.greenShift, from.greenMax, to.greenMax) << to.greenShift |
                     channel(from.blueShift, from.blueMax, to.blueMax) << to.blueShift;
        uint8_t* q = out.data() + i * size_t(outBytes);
        for (int b = 0; b < outBytes; b++)
            q[b] = static_cast<uint8_t>(o >> (8 * (to.bigEndian ? outBytes - 1 - b : b)));
    }
    return out;
}

// A record as it is after the handshake, whose "server" is the other end
// of a local socket pair.  The test writes server bytes with send() (from
// a background thread, so payloads larger than the socket buffer work) and
// calls handle().
class SocketClient {
public:
    explicit SocketClient(int w = 64, int h = 48, const rfbPixelFormat* format = nullptr) {
        signal(SIGPIPE, SIG_IGN);
        client = rfbGetClient(8, 3, 4);
        if (format != nullptr) client->pixelFormat = *format;
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client->serverSocket = fds[0];
        peer = fds[1];
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        client->serverMajorVersion = 3;
        client->serverMinorVersion = 8;
        DefaultSupportedMessages(client);
        client->frameBufferWidth = w;
        client->frameBufferHeight = h;
        EXPECT_TRUE(client->AllocateFrameBuffer(client));
        size_t bytes = size_t(w) * size_t(h) * client->pixelFormat.bitsPerPixel / 8;
        if (client->frameBuffer != nullptr) memset(client->frameBuffer, 0, bytes);
        client->initialUpdateRect = {0, 0, w, h};
        drainer = std::thread([this] { drain(); });
    }
    ~SocketClient() {
        finishSend();
        shutdown(peer, SHUT_RDWR);
        drainer.join();
        close(peer);
        free(client->frameBuffer);
        rfbClientCleanup(client);
    }
    // Queues server bytes; they are written by a background thread.
    void send(const std::string& bytes) {
        finishSend();
        sender = std::thread([this, bytes] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += size_t(n);
            }
        });
    }
    // Sends the bytes and handles one message.
    bool handle(const std::string& bytes) {
        send(bytes);
        bool ok = HandleRFBServerMessage(client);
        finishSend();
        return ok;
    }
    // Closes the server side for writing: the client then sees the end.
    void closeServer() {
        finishSend();
        ::shutdown(peer, SHUT_WR);
    }
    // Everything the client wrote so far (waits briefly for late bytes).
    std::string written(int settleMs = 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        std::lock_guard<std::mutex> g(writtenMutex);
        return written_;
    }
    uint8_t* pixel(int x, int y) {
        return client->frameBuffer + (size_t(y) * client->frameBufferWidth + x) * (client->pixelFormat.bitsPerPixel / 8);
    }

    rfbClient* client = nullptr;
    int peer = -1;

private:
    void finishSend() {
        if (sender.joinable()) sender.join();
    }
    void drain() {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> g(writtenMutex);
            written_.append(buf, size_t(n));
        }
    }
    std::thread sender, drainer;
    std::mutex writtenMutex;
    std::string written_;
};

// A record that plays back `bytes` as a session recorded after the
// handshake: every message must carry its 8-byte time stamp (stamp()).
// Nothing is delayed.  Used by tests and fuzz targets alike.
inline std::string stamp(const std::string& message, uint32_t sec = 0, uint32_t usec = 0) {
    std::string s;
    put32(s, sec);
    put32(s, usec);
    return s + message;
}

class PlaybackClient {
public:
    explicit PlaybackClient(const std::string& bytes, int w = 64, int h = 48, const rfbPixelFormat* format = nullptr)
        : data_(bytes) {
        client = playback::newRecord(data_.empty() ? nullptr : data_.data(), data_.size(), w, h, format);
        client->AllocateFrameBuffer(client);
        size_t fbBytes = size_t(w) * size_t(h) * client->pixelFormat.bitsPerPixel / 8;
        if (client->frameBuffer != nullptr) memset(client->frameBuffer, 0, fbBytes);
        client->initialUpdateRect = {0, 0, w, h};
    }
    ~PlaybackClient() {
        free(client->frameBuffer);
        rfbClientCleanup(client);
    }
    // Handles messages until one fails or the bytes run out; returns how
    // many were handled.
    int handleAll(int limit = 1 << 20) {
        int n = 0;
        while (n < limit && HandleRFBServerMessage(client)) n++;
        return n;
    }
    rfbClient* client = nullptr;

private:
    std::string data_;
};

// A server screen (32-bit, background event loop) and a client connected
// to it through rfbInitClient over loopback TCP.
class RoundTrip {
public:
    RoundTrip(int w, int h) : fb(size_t(w) * size_t(h) * 4) {
        signal(SIGPIPE, SIG_IGN);
        screen = rfbGetScreen(nullptr, nullptr, w, h, 8, 3, 4);
        screen->frameBuffer = reinterpret_cast<char*>(fb.data());
        screen->bindAddress = htonl(INADDR_LOOPBACK);
        screen->port = testutil::freePort();
        screen->plainRfbOnly = RFB_TRUE;  // no 100 ms wait for WebSockets detection
        rfbInitServer(screen);
        EXPECT_GE(screen->listenFd, 0);
        rfbRunEventLoop(screen, -1, RFB_TRUE);
    }
    ~RoundTrip() {
        disconnect();
        rfbShutdownServer(screen, RFB_TRUE);
        rfbScreenCleanup(screen);
    }
    // Connects a client asking for `encodings` in `format` (null: the
    // record's default 32-bit format).  Returns false if the handshake failed.
    bool connect(const char* encodings, const rfbPixelFormat* format = nullptr, int compress = 3, int quality = 5,
                 const std::function<void(rfbClient*)>& setup = nullptr) {
        disconnect();
        client = rfbGetClient(8, 3, 4);
        if (format != nullptr) client->pixelFormat = *format;
        client->encodingNames = encodings;
        client->compressionLevel = compress;
        client->imageQuality = quality;
        // with cursor shapes the server does not draw the cursor into the pixels
        client->requestCursorShapes = RFB_TRUE;
        client->UpdateCompleted = [](rfbClient* c) {
            ++*static_cast<int*>(rfbClientGetClientData(c, reinterpret_cast<void*>(&counter)));
        };
        rfbClientSetClientData(client, reinterpret_cast<void*>(&counter), &updates);
        if (setup) setup(client);
        std::string address = "127.0.0.1:" + std::to_string(screen->port);
        argvStore = {strdup("roundtrip"), strdup(address.c_str())};
        int argc = 2;
        bool ok = rfbInitClient(client, &argc, argvStore.data());
        if (!ok) client = nullptr;
        return ok;
    }
    void disconnect() {
        if (client != nullptr) {
            free(client->frameBuffer);
            rfbClientCleanup(client);
            client = nullptr;
        }
        for (char* a : argvStore) free(a);
        argvStore.clear();
    }
    // Marks the whole screen as changed.
    void changed() { rfbMarkRectAsModified(screen, 0, 0, screen->width, screen->height); }
    // Handles messages until `done` holds after a whole update, or until
    // the time-out; false on a failed message or time-out.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            int r = WaitForMessage(client, 100000);
            if (r < 0) return false;
            if (r == 0) continue;
            int before = updates;
            if (!HandleRFBServerMessage(client)) return false;
            if (updates != before && done()) return true;
        }
        return false;
    }
    // Handles messages until `done` holds after any message (or, with no
    // message pending, at each wait), or until the time-out.
    bool pumpMessagesUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            int r = WaitForMessage(client, 20000);
            if (r < 0) return false;
            if (r > 0 && !HandleRFBServerMessage(client)) return false;
        }
        return done();
    }
    // The client's framebuffer as bytes.
    std::vector<uint8_t> clientPixels() const {
        size_t n = size_t(client->frameBufferWidth) * client->frameBufferHeight * (client->pixelFormat.bitsPerPixel / 8);
        return std::vector<uint8_t>(client->frameBuffer, client->frameBuffer + n);
    }
    // What the client should hold for the current server picture.
    std::vector<uint8_t> expectedPixels() const {
        return convertPixels(fb.data(), fb.size() / 4, screen->screenFormat, client->pixelFormat);
    }
    // Pumps until the client's framebuffer equals expectedPixels().
    bool pumpUntilEqual(int timeoutMs = 10000) {
        auto expected = expectedPixels();
        return pumpUntil([&] { return clientPixels() == expected; }, timeoutMs);
    }

    std::vector<uint8_t> fb; // server pixels, 32-bit little-endian, red at 0
    rfbScreen* screen = nullptr;
    rfbClient* client = nullptr;
    int updates = 0;

private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::vector<char*> argvStore;
};

}  // namespace clientutil

#endif
