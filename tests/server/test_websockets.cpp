// WebSockets on the RFB port over real loopback connections: detection,
// the three handshake dialects, framing in both directions, bad input, and a
// whole RFB session through the framing.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/transport/websockets_frame.h"
#include "support/test_util.h"
#include "support/viewer.h"

namespace {

using testutil::LogCapture;
using testutil::readBytes;
using testutil::TestScreen;
using testutil::writeAll;
namespace ws = rastra::ws;

std::string base64(const std::string& s) {
    std::string out(ws::base64Length(s.size()), '\0');
    ws::base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out.data());
    return out;
}

std::string unbase64(const std::string& s) {
    std::string out(s.size() / 4 * 3, '\0');
    long n = ws::base64Decode(s.data(), s.size(), reinterpret_cast<uint8_t*>(out.data()));
    EXPECT_GE(n, 0) << "server sent bad base64";
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// A frame as a browser sends it: masked unless told otherwise.
std::string clientFrame(int opcode, const std::string& payload, bool masked = true) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (n <= 125) {
        f += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (n <= 65535) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; i--) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
    }
    const char mask[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
    if (masked) f.append(mask, 4);
    for (size_t i = 0; i < n; i++) f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
    return f;
}

std::string dataFrame(bool text, const std::string& data) { return text ? clientFrame(1, base64(data)) : clientFrame(2, data); }

struct ServerFrame {
    bool ok = false;
    int b0 = 0, b1 = 0;
    size_t headerLength = 0;
    std::string payload;
};

ServerFrame readFrame(int fd) {
    ServerFrame f;
    std::string h = readBytes(fd, 2);
    if (h.size() != 2) return f;
    f.b0 = static_cast<uint8_t>(h[0]);
    f.b1 = static_cast<uint8_t>(h[1]);
    uint64_t n = f.b1 & 0x7F;
    f.headerLength = 2;
    if (n == 126 || n == 127) {
        const size_t extra = n == 126 ? 2 : 8;
        std::string e = readBytes(fd, extra);
        if (e.size() != extra) return f;
        n = 0;
        for (char c : e) n = n << 8 | static_cast<uint8_t>(c);
        f.headerLength += extra;
    }
    f.payload = readBytes(fd, n);
    f.ok = f.payload.size() == n;
    return f;
}

// The viewer's end of a WebSockets connection: unframes what the server sends.
struct WsPeer {
    int fd = -1;
    bool hixie = false;
    std::string data;  // unframed, not yet taken

    std::string read(size_t n) {
        while (data.size() < n) {
            if (hixie) {
                std::string b = readBytes(fd, 1);
                if (b.empty()) break;
                if (b[0] != 0) {
                    ADD_FAILURE() << "hixie frame does not start with 0x00";
                    break;
                }
                std::string text;
                for (;;) {
                    std::string c = readBytes(fd, 1);
                    if (c.empty() || static_cast<uint8_t>(c[0]) == 0xFF) break;
                    text += c;
                }
                data += unbase64(text);
                continue;
            }
            ServerFrame f = readFrame(fd);
            if (!f.ok) break;
            EXPECT_EQ(f.b1 & 0x80, 0) << "server frames are never masked";
            data += (f.b0 & 0x0F) == 1 ? unbase64(f.payload) : f.payload;
        }
        std::string out = data.substr(0, n);
        data.erase(0, out.size());
        return out;
    }
};

std::string hybiRequest(const std::string& protocols, const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    std::string r = "GET /websockify HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Origin: http://example.com\r\nSec-WebSocket-Key: " +
                    key + "\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocols.empty()) r += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
    return r + "\r\n";
}

// The worked example of the hixie-76 draft.
const char kHixie76Request[] =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U";
const char kHixie75Request[] =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
    "Origin: http://example.com\r\n\r\n";

std::string readResponse(int fd) {
    std::string r;
    while (r.find("\r\n\r\n") == std::string::npos) {
        std::string b = readBytes(fd, 1, 3000);
        if (b.empty()) break;
        r += b;
    }
    return r;
}

class WebSockets : public ::testing::Test {
protected:
    TestScreen t;
    LogCapture log;
    void SetUp() override { t.screen->plainRfbOnly = RFB_FALSE; }

    // A session whose viewer has already sent `request`; returns the viewer's fd.
    int connect(const std::string& request, rfbClientPtr* cl) {
        auto [server, peer] = testutil::tcpPair();
        if (!request.empty()) writeAll(peer, request);
        *cl = rfbNewClient(t.screen, server);
        return peer;
    }

    // A hybi session past the handshake and the version frame.
    WsPeer open(bool text, rfbClientPtr* cl) {
        WsPeer p;
        p.fd = connect(hybiRequest(text ? "base64" : "binary"), cl);
        EXPECT_NE(*cl, nullptr);
        std::string response = readResponse(p.fd);
        EXPECT_NE(response.find("101 Switching Protocols"), std::string::npos) << response;
        EXPECT_EQ(p.read(12), "RFB 003.008\n");
        return p;
    }
};

TEST_F(WebSockets, Rfc6455HandshakeChoosesFramesFromTheOfferedProtocols) {
    const struct {
        const char* offered;
        const char* chosen;
        int firstByte;
    } cases[] = {
        // nothing offered (noVNC): binary frames, and no protocol named back,
        // which a browser would refuse
        {"", nullptr, 0x82},
        {"base64", "base64", 0x81},
        {"base64, binary", "binary", 0x82},
        {"binaryish", nullptr, 0x82},  // a whole name, not a part of one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        rfbClientPtr cl;
        int fd = connect(hybiRequest(c.offered), &cl);
        ASSERT_NE(cl, nullptr);
        std::string response = readResponse(fd);
        // the accept value of RFC 6455's own example
        EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
            << response;
        if (c.chosen != nullptr) {
            EXPECT_NE(response.find(std::string("Sec-WebSocket-Protocol: ") + c.chosen + "\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(response.find("Sec-WebSocket-Protocol"), std::string::npos) << response;
        }
        ServerFrame f = readFrame(fd);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.b0, c.firstByte);
        EXPECT_EQ(f.payload, c.firstByte == 0x81 ? "UkZCIDAwMy4wMDgK" : "RFB 003.008\n");
        close(fd);
    }
    EXPECT_TRUE(log.contains("Got 'ws' WebSockets handshake\n"));
    EXPECT_TRUE(log.contains("  - WebSockets client version hybi-13\n"));
}

TEST_F(WebSockets, PlainViewerIsServedAfterASilence) {
    rfbClientPtr cl;
    int fd = connect("", &cl);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(readBytes(fd, 12), "RFB 003.008\n");
    EXPECT_TRUE(log.contains("Normal socket connection\n"));
    close(fd);
}

TEST_F(WebSockets, PlainOnlyScreenSkipsDetection) {
    t.screen->plainRfbOnly = RFB_TRUE;
    rfbClientPtr cl;
    // a WebSockets request is not answered: the server speaks RFB at once
    int fd = connect("GET / HTTP/1.1\r\n\r\n", &cl);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(readBytes(fd, 12), "RFB 003.008\n");
    EXPECT_FALSE(log.contains("Normal socket connection\n"));
    EXPECT_FALSE(log.contains("WebSockets"));
    close(fd);
}

TEST_F(WebSockets, FlashPolicyRequestIsAnsweredAndClosed) {
    rfbClientPtr cl;
    int fd = connect("<policy-file-request/>", &cl);
    EXPECT_EQ(cl, nullptr);
    const std::string policy =
        "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>\n";
    ASSERT_EQ(policy.size(), 89u);
    EXPECT_EQ(readBytes(fd, 90), policy + std::string(1, '\0'));
    EXPECT_TRUE(testutil::peerClosed(fd));
    close(fd);
}

TEST_F(WebSockets, BadHandshakesAreRefusedWithTheirReason) {
    const struct {
        std::string request;
        const char* logged;
    } cases[] = {
        {"HELO there\r\n\r\n", "webSocketsHandshake: invalid client header\n"},
        {"GET /x HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "webSocketsHandshake: incomplete client handshake\n"},
        {"GET /x HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "webSocketsHandshake: incomplete client handshake\n"},
        {"GET /x HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Protocol: binary\r\n\r\n",
         "webSocketsHandshake: 'binary' protocol not supported with Hixie\n"},
        // hixie-76 keys without a space would divide by zero
        {"GET /x HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Key1: 123\r\nSec-WebSocket-Key2: 4 5\r\n\r\n12345678",
         "webSocketsHandshake: incomplete client handshake\n"},
        // a request that never ends is cut at its buffer and still checked
        {"GET /x HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(5000, 'a'),
         "webSocketsHandshake: incomplete client handshake\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        log.clear();
        rfbClientPtr cl;
        int fd = connect(c.request, &cl);
        EXPECT_EQ(cl, nullptr);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(testutil::peerClosed(fd));
        close(fd);
    }
}

TEST_F(WebSockets, ServerFramesUseTheShortestLengthForm) {
    for (bool text : {false, true}) {
        rfbClientPtr cl;
        WsPeer p = open(text, &cl);
        ASSERT_NE(cl, nullptr);
        for (size_t n : {size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{200000}}) {
            SCOPED_TRACE(std::to_string(n) + (text ? " text" : " binary"));
            std::string data(n, '\0');
            for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 7 + i / 251);
            int written = 0;
            std::thread writer([&] { written = rfbWriteExact(cl, data.data(), static_cast<int>(n)); });
            ServerFrame f = readFrame(p.fd);
            writer.join();
            EXPECT_EQ(written, 1);
            ASSERT_TRUE(f.ok);
            const size_t payload = text ? ws::base64Length(n) : n;
            EXPECT_EQ(f.headerLength, payload <= 125 ? 2u : payload <= 65535 ? 4u : 10u);
            EXPECT_EQ(f.b0, text ? 0x81 : 0x82);
            EXPECT_EQ(f.payload.size(), payload);
            EXPECT_TRUE((text ? unbase64(f.payload) : f.payload) == data);
        }
        close(p.fd);
    }
}

TEST_F(WebSockets, ViewerFramesOfEveryLengthClassArriveWhole) {
    for (bool text : {false, true}) {
        rfbClientPtr cl;
        WsPeer p = open(text, &cl);
        ASSERT_NE(cl, nullptr);
        // frame payload lengths: for text the base64 length is the one that
        // picks the header form, so choose data sizes that land on each
        const std::vector<size_t> sizes = text ? std::vector<size_t>{93, 94, 49149, 49152, 300000}
                                               : std::vector<size_t>{125, 126, 65535, 65536, 300000};
        for (size_t n : sizes) {
            SCOPED_TRACE(std::to_string(n) + (text ? " text" : " binary"));
            std::string data(n, '\0');
            for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 13 + 5);
            std::string frame = dataFrame(text, data);
            std::thread writer([&] { writeAll(p.fd, frame); });
            std::string got(n, '\0');
            EXPECT_EQ(rfbReadExact(cl, got.data(), static_cast<int>(n)), 1);
            writer.join();
            EXPECT_TRUE(got == data);
        }
        close(p.fd);
    }
}

TEST_F(WebSockets, ReadsCrossFrameBoundariesBothWays) {
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "binary");
        rfbClientPtr cl;
        WsPeer p = open(text, &cl);
        ASSERT_NE(cl, nullptr);
        // one 20-byte frame taken a byte and then nineteen; then three
        // frames (one of them empty) taken by one read
        std::string twenty = "abcdefghijklmnopqrst";
        writeAll(p.fd, dataFrame(text, twenty) + dataFrame(text, "123") + dataFrame(text, "") + dataFrame(text, "4567"));
        char buf[32] = {};
        ASSERT_EQ(rfbReadExact(cl, buf, 1), 1);
        EXPECT_EQ(buf[0], 'a');
        ASSERT_EQ(rfbReadExact(cl, buf, 19), 1);
        EXPECT_EQ(std::string(buf, 19), twenty.substr(1));
        ASSERT_EQ(rfbReadExact(cl, buf, 7), 1);
        EXPECT_EQ(std::string(buf, 7), "1234567");
        close(p.fd);
    }
}

// CPU time of the calling thread, in milliseconds.
double threadCpuMs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

TEST_F(WebSockets, FramesArrivingByteByByteAreWaitedForWithoutSpinning) {
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "binary");
        rfbClientPtr cl;
        WsPeer p = open(text, &cl);
        ASSERT_NE(cl, nullptr);
        std::string data;
        for (int i = 0; i < 40; i++) data += static_cast<char>('A' + i % 26);
        std::string frames = dataFrame(text, data.substr(0, 25)) + dataFrame(text, data.substr(25));
        std::thread dribble([&] {
            for (char c : frames) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                ASSERT_EQ(write(p.fd, &c, 1), 1);
            }
        });
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = threadCpuMs();
        std::string got(data.size(), '\0');
        EXPECT_EQ(rfbReadExact(cl, got.data(), static_cast<int>(got.size())), 1);
        const double cpu = threadCpuMs() - cpu0;
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
        dribble.join();
        EXPECT_EQ(got, data);
        // a reader that polls an incomplete frame would burn the whole wait
        EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " ms over " << wall << " ms";
        close(p.fd);
    }
}

TEST_F(WebSockets, CloseFrameEndsTheSession) {
    rfbClientPtr cl;
    WsPeer p = open(false, &cl);
    ASSERT_NE(cl, nullptr);
    writeAll(p.fd, clientFrame(8, std::string("\x03\xe8", 2) + "bye"));
    char c;
    errno = 0;
    EXPECT_LT(rfbReadExact(cl, &c, 1), 0);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(log.contains("got closure, reason 1000\n"));
    close(p.fd);
}

TEST_F(WebSockets, MalformedFramesCloseTheSessionWithTheirReason) {
    const struct {
        const char* name;
        bool text;
        std::string frame;
        const char* logged;
    } cases[] = {
        {"unmasked", false, clientFrame(2, "abc", false), "webSocketsDecodeHybi: got frame without mask\n"},
        {"ping", false, clientFrame(9, ""), "webSocketsDecodeHybi: unhandled opcode 9, b0: 89, b1: 80\n"},
        {"continuation", false, std::string("\x00\x81", 2) + "mask" + "x", "unhandled opcode 0"},
        {"reserved opcode", false, clientFrame(3, "x"), "unhandled opcode 3"},
        {"64-bit length beyond 32 bits", false, std::string("\x82\xff\x00\x00\x00\x01\x00\x00\x00\x05", 10) + "mask",
         "webSocketsDecodeHybi: frame of 4294967301 bytes refused\n"},
        {"huge length", false, std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10) + "mask",
         "bytes refused\n"},
        {"long close", false, std::string("\x88\xfe\x01\x00", 4) + "mask", "close frame longer than 125 bytes"},
        {"bad base64", true, clientFrame(1, "QU*D"), "webSocketsDecodeHybi: Base64 decode error; "},
        // a KeyEvent's base64 one character short, and one whose rest comes
        // after the padding of its first byte
        {"base64 cut short", true, clientFrame(1, base64(testviewer::key(true, 65)).substr(0, 11)),
         "webSocketsDecodeHybi: Base64 decode error; "},
        {"data after padding", true, clientFrame(1, base64("\x04") + base64("1234567")),
         "webSocketsDecodeHybi: Base64 decode error; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rfbClientPtr cl;
        WsPeer p = open(c.text, &cl);
        ASSERT_NE(cl, nullptr);
        cl->state = rfbStateNormal;
        log.clear();
        writeAll(p.fd, c.frame);
        rfbProcessClientMessage(cl);
        EXPECT_EQ(cl->sock, -1);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(testutil::peerClosed(p.fd));
        close(p.fd);
    }
    // the screen goes on serving
    rfbClientPtr cl;
    WsPeer p = open(false, &cl);
    ASSERT_NE(cl, nullptr);
    writeAll(p.fd, clientFrame(2, "ok"));
    char buf[2];
    EXPECT_EQ(rfbReadExact(cl, buf, 2), 1);
    close(p.fd);
}

TEST_F(WebSockets, Hixie76HandshakeAndFrames) {
    rfbClientPtr cl;
    int fd = connect(kHixie76Request, &cl);
    ASSERT_NE(cl, nullptr);
    std::string response = readResponse(fd);
    EXPECT_NE(response.find("HTTP/1.1 101 Web Socket Protocol Handshake\r\n"), std::string::npos);
    EXPECT_NE(response.find("Sec-WebSocket-Origin: http://example.com\r\n"), std::string::npos);
    EXPECT_NE(response.find("Sec-WebSocket-Location: ws://example.com/demo\r\n"), std::string::npos);
    EXPECT_EQ(readBytes(fd, 16), "8jKS'y:G*Co,Wxa-");
    EXPECT_TRUE(log.contains("  - WebSockets client version hixie-76\n"));
    WsPeer p{fd, true, {}};
    EXPECT_EQ(p.read(12), "RFB 003.008\n");

    // frames in pieces and back to back, read across their boundaries
    std::string frames = std::string(1, '\0') + base64("hello") + "\xff" + std::string(1, '\0') + base64("world!") + "\xff";
    writeAll(fd, frames.substr(0, 4));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeAll(fd, frames.substr(4));
    });
    char buf[11];
    EXPECT_EQ(rfbReadExact(cl, buf, 11), 1);
    rest.join();
    EXPECT_EQ(std::string(buf, 11), "helloworld!");

    // the closing handshake ends the session before the next message
    cl->state = rfbStateNormal;
    writeAll(fd, std::string("\xff\x00", 2));
    rfbProcessClientMessage(cl);
    EXPECT_EQ(cl->sock, -1);
    EXPECT_TRUE(log.contains("webSocketCheckDisconnect: websocket close frame received\n"));
    close(fd);
}

TEST_F(WebSockets, Hixie75Handshake) {
    rfbClientPtr cl;
    int fd = connect(kHixie75Request, &cl);
    ASSERT_NE(cl, nullptr);
    std::string response = readResponse(fd);
    EXPECT_NE(response.find("\r\nWebSocket-Origin: http://example.com\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\r\nWebSocket-Location: ws://example.com/demo\r\n"), std::string::npos);
    EXPECT_EQ(response.find("Sec-"), std::string::npos);
    EXPECT_TRUE(log.contains("  - WebSockets client version hixie-75\n"));
    WsPeer p{fd, true, {}};
    EXPECT_EQ(p.read(12), "RFB 003.008\n");
    writeAll(fd, std::string(1, '\0') + base64("xyz") + "\xff");
    char buf[3];
    EXPECT_EQ(rfbReadExact(cl, buf, 3), 1);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    close(fd);
}

// A whole session through the framing: handshake, ServerInit and a Raw update
// whose pixels are the framebuffer's.
TEST_F(WebSockets, RfbSessionThroughTheFraming) {
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "binary");
        for (size_t i = 0; i < t.fb.size(); i++) t.fb[i] = static_cast<char>(i * 31 + 7);
        t.screen->cursor = nullptr;  // no cursor drawn into the pixels
        rfbClientPtr cl;
        WsPeer p = open(text, &cl);
        ASSERT_NE(cl, nullptr);
        auto send = [&](const std::string& frames) {
            writeAll(p.fd, frames);
            rfbProcessClientMessage(cl);
        };
        send(dataFrame(text, "RFB 003.008\n"));
        std::string types = p.read(2);
        ASSERT_EQ(types.size(), 2u);
        EXPECT_EQ(types[1], rfbSecurityNone);
        send(dataFrame(text, std::string(1, rfbSecurityNone)));
        EXPECT_EQ(p.read(4), std::string(4, '\0'));
        send(dataFrame(text, std::string(1, 1)));
        std::string init = p.read(24);
        ASSERT_EQ(init.size(), 24u);
        EXPECT_EQ(testviewer::get16(init.data()), 64);
        EXPECT_EQ(testviewer::get16(init.data() + 2), 48);
        p.read(testviewer::get32(init.data() + 20));
        if (text) {
            // base64 quanta may hold back a byte or two at a message boundary
            // inside one frame: give each message a frame of its own
            send(dataFrame(text, testviewer::setEncodings({rfbEncodingRaw})));
            writeAll(p.fd, dataFrame(text, testviewer::updateRequest(false, 0, 0, 64, 48)));
        } else {
            // two messages in one frame, the second split across two frames
            std::string req = testviewer::updateRequest(false, 0, 0, 64, 48);
            send(clientFrame(2, testviewer::setEncodings({rfbEncodingRaw}) + req.substr(0, 3)) +
                 clientFrame(2, req.substr(3)));
        }
        ASSERT_TRUE(testutil::pumpUntil(t.screen, [&] {
            if (p.data.size() >= 4) return true;
            pollfd pf{p.fd, POLLIN, 0};
            return poll(&pf, 1, 0) > 0;
        }));
        std::string header = p.read(4 + 12);
        ASSERT_EQ(header.size(), 16u);
        EXPECT_EQ(header[0], rfbFramebufferUpdate);
        EXPECT_EQ(testviewer::get16(header.data() + 2), 1);
        EXPECT_EQ(static_cast<int32_t>(testviewer::get32(header.data() + 12)), rfbEncodingRaw);
        std::string pixels = p.read(t.fb.size());
        EXPECT_TRUE(pixels == std::string(t.fb.begin(), t.fb.end()));
        close(p.fd);
        testutil::pumpUntil(t.screen, [&] { return testutil::sessionCount(t.screen) == 0; });
    }
}

}  // namespace
