// SPDX-License-Identifier: MIT
// A session's stream as the exact reads, peeks and writes see it, for each
// kind of connection (plain, RFB inside TLS, WebSockets inside TLS with
// binary or base64 frames): the viewer's bytes arrive cut across frames and
// TLS records at awkward places; whatever they look like later, the kind
// chosen when the connection opened stays; and once TLS has gone nothing
// falls through to the raw socket.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/transport/websockets_frame.h"
#include "support/credentials.h"
#include "support/test_util.h"

// Exported by the server library (not in its header): ends a session's TLS.
extern "C" void rfbssl_destroy(rfbClientPtr client);

namespace {

using testutil::LogCapture;
using testutil::TestScreen;

using testtls::credentials;

enum class Kind { Plain, Tls, WssBinary, WssText };

const char* kindName(Kind k) {
    switch (k) {
    case Kind::Plain: return "plain";
    case Kind::Tls: return "RFB in TLS";
    case Kind::WssBinary: return "WebSockets binary in TLS";
    case Kind::WssText: return "WebSockets base64 in TLS";
    }
    return "?";
}

bool isWs(Kind k) { return k == Kind::WssBinary || k == Kind::WssText; }

// The viewer's end, in the test's hands: TLS records and WebSockets frames
// are cut exactly where a case says.
struct Viewer {
    Kind kind;
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    ~Viewer() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }

    // The client side of the opening; runs while the server detects.
    bool open() {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (kind == Kind::Plain) return true;  // a plain viewer waits for the server
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) return false;
        if (!isWs(kind)) return true;
        std::string request =
            "GET /websockify HTTP/1.1\r\nHost: localhost\r\nOrigin: https://localhost\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: ";
        request += kind == Kind::WssText ? "base64" : "binary";
        request += "\r\n\r\n";
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
            return false;
        std::string response;
        while (response.find("\r\n\r\n") == std::string::npos) {
            std::string b = readRaw(1);
            if (b.empty()) return false;
            response += b;
        }
        return response.find("101 Switching Protocols") != std::string::npos;
    }

    // Bytes below the framing (inside TLS where there is TLS).
    std::string readRaw(size_t n) {
        std::string out(n, '\0');
        size_t have = 0;
        while (have < n) {
            const int r = ssl ? SSL_read(ssl, out.data() + have, static_cast<int>(n - have))
                              : static_cast<int>(read(fd, out.data() + have, n - have));
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        out.resize(have);
        return out;
    }

    // One server frame: its opcode and its payload (decoded from base64).
    bool readFrame(int* opcode, std::string* payload) {
        const std::string h = readRaw(2);
        if (h.size() != 2) return false;
        if ((h[0] & 0x80) == 0 || (h[1] & 0x80) != 0) return false;  // FIN set, unmasked
        *opcode = h[0] & 0x0F;
        uint64_t len = static_cast<uint8_t>(h[1]);
        if (len == 126 || len == 127) {
            const std::string e = readRaw(len == 126 ? 2 : 8);
            len = 0;
            for (char c : e) len = len << 8 | static_cast<uint8_t>(c);
        }
        std::string p = readRaw(len);
        if (p.size() != len) return false;
        if (*opcode == 1) {
            std::string bytes(p.size(), '\0');
            const long n =
                rastra::ws::base64Decode(p.data(), p.size(), reinterpret_cast<uint8_t*>(bytes.data()));
            if (n < 0) return false;
            bytes.resize(static_cast<size_t>(n));
            p = bytes;
        }
        *payload = p;
        return true;
    }

    // What the server wrote with one exact write.
    std::string readMessage(size_t n) {
        if (!isWs(kind)) return readRaw(n);
        int opcode = 0;
        std::string payload;
        if (!readFrame(&opcode, &payload)) return "<no frame>";
        if (opcode != (kind == Kind::WssText ? 1 : 2)) return "<opcode " + std::to_string(opcode) + ">";
        return payload;
    }

    // Sends data cut into frames at frameCuts (offsets into data), the
    // resulting bytes going out in TLS records of recordSize bytes.
    void send(const std::string& data, const std::vector<size_t>& frameCuts, size_t recordSize) {
        std::string wire;
        if (isWs(kind)) {
            size_t from = 0;
            std::vector<size_t> cuts = frameCuts;
            cuts.push_back(data.size());
            for (size_t to : cuts) {
                if (to <= from) continue;
                wire += frame(data.substr(from, to - from));
                from = to;
            }
        } else {
            wire = data;
        }
        for (size_t off = 0; off < wire.size(); off += recordSize) {
            const std::string piece = wire.substr(off, recordSize);
            if (ssl)
                ASSERT_EQ(SSL_write(ssl, piece.data(), static_cast<int>(piece.size())), static_cast<int>(piece.size()));
            else
                ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
    }

    std::string frame(const std::string& data) const {
        std::string payload = data;
        if (kind == Kind::WssText) {
            payload.assign(rastra::ws::base64Length(data.size()), '\0');
            rastra::ws::base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), payload.data());
        }
        std::string f(1, static_cast<char>(kind == Kind::WssText ? 0x81 : 0x82));
        const size_t n = payload.size();
        if (n <= 125) {
            f += static_cast<char>(0x80 | n);
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n);
        }
        const char mask[4] = {0x5a, static_cast<char>(0xc3), 0x11, 0x7e};
        f.append(mask, 4);
        for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        return f;
    }

    // Bytes waiting on the raw socket, below any TLS.
    bool rawBytesWaiting(int waitMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char b;
        return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
};

// One session of the given kind, set up by the library on a loopback pair
// and driven here through the exact calls (no event loop).
class TransportStream : public ::testing::Test {
protected:
    TestScreen t;
    LogCapture log;
    rfbClientPtr cl = nullptr;

    void TearDown() override {
        if (cl) {
            if (cl->sock != -1) rfbCloseClient(cl);
            rfbClientConnectionGone(cl);
        }
    }

    // Opens the session; the viewer has read the server's version message.
    void openSession(Viewer& v) {
        t.screen->plainRfbOnly = RFB_FALSE;
        t.screen->sslCertFile = const_cast<char*>(credentials().both.c_str());
        auto [server, peer] = testutil::tcpPair();
        v.fd = peer;
        bool opened = false;
        std::thread client([&] { opened = v.open(); });
        cl = rfbNewClient(t.screen, server);
        client.join();
        ASSERT_TRUE(opened);
        ASSERT_NE(cl, nullptr);
        ASSERT_EQ(v.readMessage(12), "RFB 003.008\n");
    }
};

// Payload of a few messages: longer than one short frame, so that one of
// them takes the 16-bit length form.
std::string viewerBytes() {
    std::string s = "RFB 003.008\n";
    for (int i = 0; i < 300; i++) s += static_cast<char>(i * 7 + 1);
    return s;
}

struct SplitCase {
    const char* name;
    Kind kind;
    std::vector<size_t> frameCuts;
    size_t recordSize;
};

TEST_F(TransportStream, ReadsPeeksAndWritesAcrossFramesAndRecords) {
    const std::string data = viewerBytes();
    const SplitCase cases[] = {
        // every frame header and mask split across one-byte records
        {"binary, one-byte records", Kind::WssBinary, {1, 5, 12, 13}, 1},
        // records straddling frames; a 150-byte frame in the 16-bit form
        {"binary, frames of 3, records of 7", Kind::WssBinary, {3, 6, 9, 12, 15, 18, 21, 150}, 7},
        {"base64, one-byte records", Kind::WssText, {2, 4, 12, 13}, 1},
        {"base64, records of 5", Kind::WssText, {7, 8, 20, 200}, 5},
        {"RFB in TLS, records of 3", Kind::Tls, {}, 3},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Viewer v{c.kind};
        openSession(v);
        if (HasFatalFailure()) return;
        v.send(data, c.frameCuts, c.recordSize);

        char buf[512];
        // a TLS peek sees one record only: across records it is the
        // WebSockets layer's look-ahead that makes a long peek possible
        const int peekLen = isWs(c.kind) ? 20 : 3;
        ASSERT_EQ(rfbPeekExactTimeout(cl, buf, peekLen, 2000), 1);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(peekLen)), data.substr(0, static_cast<size_t>(peekLen)));
        ASSERT_EQ(rfbPeekExactTimeout(cl, buf, 2, 2000), 1);
        EXPECT_EQ(std::string(buf, 2), data.substr(0, 2));  // the peeks took nothing
        ASSERT_EQ(rfbReadExactTimeout(cl, buf, 3, 2000), 1);
        EXPECT_EQ(std::string(buf, 3), data.substr(0, 3));
        ASSERT_EQ(rfbReadExactTimeout(cl, buf, static_cast<int>(data.size() - 3), 2000), 1);
        EXPECT_EQ(std::string(buf, data.size() - 3), data.substr(3));

        // one frame per exact write, however large
        const std::string small = "\x01\x01";
        std::string large(70000, '\0');
        for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>(i % 251);
        std::string gotSmall, gotLarge;
        std::thread reader([&] {
            gotSmall = v.readMessage(small.size());
            gotLarge = v.readMessage(large.size());
        });
        EXPECT_EQ(rfbWriteExact(cl, small.data(), static_cast<int>(small.size())), 1);
        EXPECT_EQ(rfbWriteExact(cl, large.data(), static_cast<int>(large.size())), 1);
        reader.join();
        EXPECT_EQ(gotSmall, small);
        EXPECT_TRUE(gotLarge == large) << "large write arrived as " << gotLarge.size() << " bytes";

        rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
        cl = nullptr;
    }
    EXPECT_EQ(log.errors(), "");
}

// Bytes that look like the openings of the other kinds, sent once the kind
// is chosen, are the session's data: nothing detects again.
TEST_F(TransportStream, LaterBytesNeverChangeTheKindChosen) {
    const std::string lookalikes = std::string("\x16\x03\x01\x00\x05", 5) + "GET / HTTP/1.1\r\n\r\n" +
                                   std::string("\x82\x85\x00\x00\x00\x00", 6) + "<policy-file-request/>";
    for (Kind kind : {Kind::Plain, Kind::Tls, Kind::WssBinary}) {
        SCOPED_TRACE(kindName(kind));
        Viewer v{kind};
        openSession(v);
        if (HasFatalFailure()) return;
        v.send(lookalikes, {}, 4096);
        std::vector<char> buf(lookalikes.size());
        const int n = static_cast<int>(lookalikes.size());
        if (kind != Kind::Tls) {  // a TLS peek stops at its record
            ASSERT_EQ(rfbPeekExactTimeout(cl, buf.data(), n, 2000), 1);
            EXPECT_EQ(std::string(buf.data(), buf.size()), lookalikes);
        }
        ASSERT_EQ(rfbReadExactTimeout(cl, buf.data(), n, 2000), 1);
        EXPECT_EQ(std::string(buf.data(), buf.size()), lookalikes);
        EXPECT_EQ(rfbWriteExact(cl, "\x02\x00", 2), 1);
        EXPECT_EQ(v.readMessage(2), std::string("\x02\x00", 2));
        rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
        cl = nullptr;
    }
    EXPECT_EQ(log.errors(), "");
}

// Closing a session drops its TLS state before the socket goes; a reader or
// writer on another thread in between must fail, not read TLS records as
// the viewer's bytes or send the viewer bytes outside TLS.
TEST_F(TransportStream, AfterTlsIsGoneNothingFallsThroughToTheSocket) {
    for (Kind kind : {Kind::Tls, Kind::WssBinary}) {
        SCOPED_TRACE(kindName(kind));
        Viewer v{kind};
        openSession(v);
        if (HasFatalFailure()) return;
        v.send("RFB 003.008\n", {}, 4096);
        rfbssl_destroy(cl);

        char buf[12];
        errno = 0;
        EXPECT_EQ(rfbReadExactTimeout(cl, buf, 12, 300), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(rfbWriteExact(cl, "RFB 003.008\n", 12), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_FALSE(v.rawBytesWaiting(200)) << "bytes went out below TLS";
        rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
        cl = nullptr;
    }
}

}  // namespace
