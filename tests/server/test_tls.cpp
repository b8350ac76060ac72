// TLS on the RFB port against an OpenSSL client in the test, with a key and
// self-signed certificate made here: RFB straight inside TLS, WebSockets
// inside TLS, plain viewers on the same port, and clients that break off.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/credentials.h"
#include "support/test_util.h"
#include "support/viewer.h"

namespace {

using testutil::LogCapture;
using testutil::TestScreen;

// Key and certificate files, made once: separate, and both in one file.
using testtls::credentials;
using testtls::Credentials;

// A screen listening on loopback, served by its own thread.
class ServerTls : public ::testing::Test {
protected:
    // Pixels of t.fb are compared with what a viewer receives, so they must not change once the
    // loop thread is serving.
    TestScreen t;
    LogCapture log;
    // Atomic because the test thread sets it while the loop thread polls it.
    std::atomic<bool> stop{false};
    std::thread loop;

    // All settings and the pixel pattern are in place before the port opens and the thread starts,
    // so the first connection meets a finished screen. A null keyFile or certFile is passed on as
    // it is. The strings must outlive the screen's use of them, since only their pointers are
    // stored here.
    void start(const char* keyFile, const char* certFile) {
        t.screen->plainRfbOnly = RFB_FALSE;
        t.screen->sslKeyFile = const_cast<char*>(keyFile);
        t.screen->sslCertFile = const_cast<char*>(certFile);
        t.screen->cursor = nullptr;  // no cursor drawn into the pixels
        // 17 is odd, so any 256 successive bytes all differ and a shifted or swapped byte shows
        // up: byte 0 is 3, byte 1 is 20, and byte 15 wraps from 258 to 2.
        for (size_t i = 0; i < t.fb.size(); i++) t.fb[i] = static_cast<char>(i * 17 + 3);
        t.listenOnFreePort();
        // The wait is given in microseconds, so an idle loop looks at stop again after about 10 ms
        // and TearDown is not held up.
        loop = std::thread([this] {
            while (!stop) rfbProcessEvents(t.screen, 10000);
        });
    }
    // The thread uses t and stop, so it has to be joined before the members are destroyed.
    // Destroying a std::thread that is still joinable would also end the program; the joinable
    // test covers a start that never got as far as the thread.
    void TearDown() override {
        stop = true;
        if (loop.joinable()) loop.join();
    }
};

// The viewer's end of a TLS connection.
struct TlsPeer {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;

    // Does the TCP connect and the TLS handshake in one go. The server's self-signed certificate
    // is loaded as the sole trust anchor and verification is on, so a server that presents another
    // certificate makes this return false, as does any failed handshake.
    bool connect(int port) {
        fd = testutil::connectTo(port);
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx, credentials().cert.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // Set before SSL_connect, so a server that stays silent fails the handshake or a later
        // read after 5 seconds instead of hanging the test.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return SSL_connect(ssl) == 1;
    }
    // Copes with a connect that stopped at any stage. SSL_set_fd leaves the descriptor with its
    // caller, so SSL_free does not close it and that is done here, last.
    ~TlsPeer() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
    // ASSERT_EQ returns from this function alone: the test is marked as failed, but the caller
    // carries on to its next step.
    void write(const std::string& s) { ASSERT_EQ(SSL_write(ssl, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size())); }
    // SSL_read hands out at most one TLS record per call, so longer data is collected in a loop.
    // On close, error or timeout the string comes back shorter than n, and callers must judge it
    // by its size.
    std::string read(size_t n) {
        std::string out(n, '\0');
        size_t have = 0;
        while (have < n) {
            int r = SSL_read(ssl, out.data() + have, static_cast<int>(n - have));
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        out.resize(have);
        return out;
    }
};

// WebSockets framing over the TLS peer: binary frames, masked one way.
struct WssPeer {
    // A reference, so the TlsPeer must outlive this object.
    TlsPeer& tls;
    // Payload already taken out of its frames but not yet asked for.
    std::string data;
    void send(const std::string& payload) {
        // 0x82 is a final frame with the binary opcode.
        std::string f = "\x82";
        // The top bit says that a mask follows and the low seven bits hold the length, so a
        // payload may have at most 125 bytes. The 12-byte version message gives 0x8C.
        f += static_cast<char>(0x80 | payload.size());  // short messages only
        const char mask[4] = {1, 2, 3, 4};
        f.append(mask, 4);
        for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        tls.write(f);
    }
    // Frame borders need not match the sizes RFB reads ask for: whole frames are added to data, n
    // bytes are cut from its front and the rest waits for the next call. A closed stream or a
    // frame that is not final and binary ends the loop with a short result.
    std::string read(size_t n) {
        while (data.size() < n) {
            std::string h = tls.read(2);
            if (h.size() != 2 || h[0] != '\x82') break;
            uint64_t len = static_cast<uint8_t>(h[1]);
            if (len == 126 || len == 127) {
                // 126 announces a 16-bit length and 127 a 64-bit one, high byte first. A payload
                // of 12288 bytes arrives as 126, 0x30, 0x00, and the loop gives 0x30 << 8.
                std::string e = tls.read(len == 126 ? 2 : 8);
                len = 0;
                for (char c : e) len = len << 8 | static_cast<uint8_t>(c);
            }
            std::string p = tls.read(len);
            if (p.size() != len) break;
            data += p;
        }
        std::string out = data.substr(0, n);
        data.erase(0, out.size());
        return out;
    }
};

// Version, security None, ClientInit, Raw, one full update: its pixels.
template <class Peer>
std::string rfbSession(Peer& p, void (Peer::*send)(const std::string&)) {
    // The sender is handed in as a member pointer because the two peers name it differently. The
    // checks are EXPECT, as ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(p.read(12), "RFB 003.008\n");
    (p.*send)("RFB 003.008\n");
    EXPECT_EQ(p.read(2), std::string("\x01\x01", 2));
    (p.*send)(std::string(1, rfbSecurityNone));
    EXPECT_EQ(p.read(4), std::string(4, '\0'));
    (p.*send)(std::string(1, 1));
    std::string init = p.read(24);
    if (init.size() != 24) return "";
    // The name's length sits at offset 20 of ServerInit. The name must be drained, or all later
    // reads would start inside it.
    p.read(testviewer::get32(init.data() + 20));
    (p.*send)(testviewer::setEncodings({rfbEncodingRaw}));
    (p.*send)(testviewer::updateRequest(false, 0, 0, 64, 48));
    // 4 bytes of update header and 12 of one rectangle header, so this relies on the full update
    // coming as a single rectangle.
    std::string header = p.read(16);
    EXPECT_EQ(header.size(), 16u);
    return p.read(64 * 48 * 4);
}

TEST_F(ServerTls, RfbInsideTlsWithSeparateOrCombinedFiles) {
    const Credentials& c = credentials();
    start(c.key.c_str(), c.cert.c_str());
    // The cast gives both list elements the same type. A null entry stands for the pass in which
    // one file supplies key and certificate.
    for (const char* keyFile : {c.key.c_str(), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(keyFile ? "key file" : "certificate file only");
        t.screen->sslKeyFile = const_cast<char*>(keyFile);
        t.screen->sslCertFile = const_cast<char*>(keyFile ? c.cert.c_str() : c.both.c_str());
        TlsPeer p;
        ASSERT_TRUE(p.connect(t.screen->port));
        EXPECT_GE(SSL_version(p.ssl), TLS1_2_VERSION);
        std::string pixels = rfbSession(p, &TlsPeer::write);
        // Compared inside EXPECT_TRUE, which keeps 12288 bytes of binary out of a failure message.
        EXPECT_TRUE(pixels == std::string(t.fb.begin(), t.fb.end()));
    }
    EXPECT_TRUE(log.contains("Got TLS/SSL WebSockets connection\n"));
}

TEST_F(ServerTls, WebSocketsInsideTls) {
    start(credentials().key.c_str(), credentials().cert.c_str());
    TlsPeer tls;
    ASSERT_TRUE(tls.connect(t.screen->port));
    tls.write("GET /websockify HTTP/1.1\r\nHost: localhost\r\nOrigin: https://localhost\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: binary\r\n\r\n");
    std::string response;
    // Read byte by byte, because the first WebSockets frame may follow the headers at once and a
    // larger read would swallow part of it.
    while (response.find("\r\n\r\n") == std::string::npos) {
        std::string b = tls.read(1);
        if (b.empty()) break;
        response += b;
    }
    // Key and answer are the sample pair of RFC 6455, so the expected value does not depend on any
    // code here.
    EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    WssPeer p{tls, {}};
    std::string pixels = rfbSession(p, &WssPeer::send);
    EXPECT_TRUE(pixels == std::string(t.fb.begin(), t.fb.end()));
    EXPECT_TRUE(log.contains("Got 'wss' WebSockets handshake\n"));
}

TEST_F(ServerTls, PlainViewerOnTheSamePort) {
    start(credentials().key.c_str(), credentials().cert.c_str());
    // This client sends nothing at first, so the server must offer its version without having seen
    // a TLS or HTTP opening.
    int fd = testutil::connectTo(t.screen->port);
    EXPECT_EQ(testutil::readBytes(fd, 12), "RFB 003.008\n");
    close(fd);
}

TEST_F(ServerTls, WithoutCertificateTlsIsRefused) {
    start(nullptr, nullptr);
    TlsPeer p;
    EXPECT_FALSE(p.connect(t.screen->port));
    // The client can see the failure before the server thread has logged it, so the message is
    // awaited for up to 100 times 10 ms.
    for (int i = 0; i < 100 && !log.contains("webSocketsHandshake: rfbssl_init failed\n"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.contains("SSL connection but no cert specified\n"));
    EXPECT_TRUE(log.contains("webSocketsHandshake: rfbssl_init failed\n"));
}

// Processor time used by that thread alone, in milliseconds. The thread must not have been joined
// yet, as its handle is needed.
double cpuMs(const std::thread& th) {
    clockid_t id;
    pthread_getcpuclockid(const_cast<std::thread&>(th).native_handle(), &id);
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The start of a TLS 1.2 ClientHello record that announces more than it sends.
const std::string kTruncatedHello = std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(20, 'r');

TEST_F(ServerTls, TruncatedHelloIsRefused) {
    start(credentials().key.c_str(), credentials().cert.c_str());
    int fd = testutil::connectTo(t.screen->port);
    // The record header announces 0xC8, or 200, bytes, but just 26 follow: 6 of hello header and
    // version, and 20 fillers.
    testutil::writeAll(fd, kTruncatedHello);
    // Ends the client's sending side, so the server meets end of stream in the middle of the
    // record, while this end can still observe the close.
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(testutil::peerClosed(fd));
    close(fd);
    EXPECT_TRUE(log.contains("SSL_accept failed ")) << log.text();
    EXPECT_TRUE(log.contains("webSocketsHandshake: rfbssl_init failed\n"));
}

// A client that stops half way through its hello delays the others for a
// bounded time only, without the server burning the wait.
TEST_F(ServerTls, StalledHandshakeDoesNotStopOtherSessions) {
    start(credentials().key.c_str(), credentials().cert.c_str());
    // This session is taken through its whole setup first, so that all it still needs from the
    // server is an answer to one update request.
    int viewer = testutil::connectTo(t.screen->port);
    ASSERT_EQ(testutil::readBytes(viewer, 12), "RFB 003.008\n");
    testutil::writeAll(viewer, "RFB 003.008\n");
    ASSERT_EQ(testutil::readBytes(viewer, 2), std::string("\x01\x01", 2));
    testutil::writeAll(viewer, std::string(1, rfbSecurityNone));
    ASSERT_EQ(testutil::readBytes(viewer, 4), std::string(4, '\0'));
    testutil::writeAll(viewer, std::string(1, 1));
    std::string init = testutil::readBytes(viewer, 24);
    ASSERT_EQ(init.size(), 24u);
    testutil::readBytes(viewer, testviewer::get32(init.data() + 20));
    testutil::writeAll(viewer, testviewer::setEncodings({rfbEncodingRaw}));

    int stalled = testutil::connectTo(t.screen->port);
    testutil::writeAll(stalled, kTruncatedHello);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server is inside the handshake now
    // The baseline is taken with the handshake already pending, so earlier session setup does not
    // count.
    const double cpu0 = cpuMs(loop);
    const auto wall0 = std::chrono::steady_clock::now();
    testutil::writeAll(viewer, testviewer::updateRequest(false, 0, 0, 64, 48));
    // The 10-second limit lies above the 5 seconds checked below, so a slow answer is reported as
    // a time, not as missing bytes.
    std::string update = testutil::readBytes(viewer, 16 + 64 * 48 * 4, 10000);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuMs(loop) - cpu0;
    EXPECT_EQ(update.size(), 16u + 64 * 48 * 4);
    EXPECT_LT(wall, 5000);
    // A thread that spins uses about as much processor time as passes on the clock. With a wait of
    // 1800 ms, the limit would be 900 ms.
    EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " ms over " << wall << " ms";
    // The test has neither closed nor shut down this socket, so the close must come from the
    // server.
    EXPECT_TRUE(testutil::peerClosed(stalled));
    EXPECT_TRUE(log.contains("rfbssl_init: TLS handshake not completed within 2000 ms\n")) << log.text();
    close(stalled);
    close(viewer);
}

}  // namespace
