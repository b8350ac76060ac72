// Client record, options, handshake, senders, dispatch and reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/client_util.h"

namespace {

using clientutil::ClientLogCapture;
using clientutil::put16;
using clientutil::put32;
using clientutil::rectHeader;
using clientutil::SocketClient;
using clientutil::updateHeader;

// The list holds ints so that values such as 0xFF can stand in braces without a narrowing error.
// Building the string byte by byte keeps zero bytes, which a C string literal passed to
// std::string would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Reads four bytes, most significant first. The step through uint8_t matters where char is signed:
// a byte 0xFF would otherwise widen to 0xFFFFFFFF and spoil the higher bits. There is no bounds
// check here, so the caller has to make sure that at + 4 does not pass the end of the string.
uint32_t get32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

// ServerInit for a 32x16 screen in the usual 32-bit format.
std::string serverInit(const std::string& name = "desk", int64_t nameLength = -1) {
    // The layout is the RFB ServerInit: width, height, a 16-byte pixel format, name length, name.
    // A negative nameLength means that the true length of name is announced. Any other value is
    // announced as it stands, even if the bytes that follow don't match it. The parameter is 64
    // bits wide so that 0xFFFFFFFF can be passed without turning into the negative default.
    std::string s;
    put16(s, 32);
    put16(s, 16);
    // 32 bits per pixel, depth 24, little-endian, true colour. The three maxima of 255 follow.
    s += bytes({32, 24, 0, 1});
    put16(s, 255);
    put16(s, 255);
    put16(s, 255);
    // Red, green and blue shifts of 16, 8 and 0, then the three padding bytes that complete the
    // 16-byte format.
    s += bytes({16, 8, 0, 0, 0, 0});
    put32(s, static_cast<uint32_t>(nameLength < 0 ? int64_t(name.size()) : nameLength));
    return s + name;
}

// Builds a failure reason as RFB sends it: a 32-bit length, then the text without a terminator.
std::string reason(const std::string& text) {
    std::string s;
    put32(s, static_cast<uint32_t>(text.size()));
    return s + text;
}

// ---------------------------------------------------------------- handshake

struct VersionCase {
    const char* server;
    const char* answer;
    // The version the client must end up with, which can differ from what the server announces:
    // 3.889 and 4.1 both settle on 3.8.
    int major, minor;
    int ultraMessages;  // 1 when the UltraVNC message sets are on
    const char* logLine;
};

class ClientVersion : public ::testing::TestWithParam<VersionCase> {};

// The test writes the complete server side into the socket before the client starts. The handshake
// can therefore run to its end on this one thread, since everything it will read is already
// waiting.
TEST_P(ClientVersion, AnswersAndPicksMessageSets) {
    const VersionCase& c = GetParam();
    ClientLogCapture log;
    SocketClient sc;
    // each server then offers None in its own style and sends ServerInit
    std::string script = c.server;
    // From 3.7 on the server sends a count and a list of security types, here one entry, type 1.
    // Older versions send the single type as a 32-bit number. The test goes by the negotiated
    // version, so the server that announces 3.16 and settles on 3.6 gets the older form.
    bool v37 = (c.major == 3 && c.minor >= 7) || c.major > 3;
    script += v37 ? bytes({1, 1}) : bytes({0, 0, 0, 1});
    // With type 1 (None), a SecurityResult is sent in 3.8 but not in 3.7. Sending it to a 3.7
    // client would shift ServerInit by four bytes, and the width would be read from the wrong
    // place.
    if (c.major == 3 && c.minor == 8) script += bytes({0, 0, 0, 0});
    script += serverInit();
    sc.send(script);
    ASSERT_TRUE(InitialiseRFBConnection(sc.client)) << log.text();
    // A version line is exactly 12 bytes long, so the answer is the first 12 bytes the client
    // wrote. Its security choice and ClientInit come after that.
    EXPECT_EQ(sc.written().substr(0, 12), c.answer);
    EXPECT_EQ(sc.client->serverMajorVersion, c.major);
    EXPECT_EQ(sc.client->serverMinorVersion, c.minor);
    EXPECT_EQ(bool(SupportsClient2Server(sc.client, rfbSetScale)), c.ultraMessages == 1);
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    EXPECT_STREQ(sc.client->desktopTitle, "desk");
}

// Where the answer differs from the announcement, the client maps the version: 3.889 and 4.1 are
// answered with 3.8, and 3.16 with 3.6. Minor versions 4 and 6 turn the UltraVNC messages on,
// while 5 is logged as TightVNC and leaves them off.
INSTANTIATE_TEST_SUITE_P(
    Versions, ClientVersion,
    ::testing::Values(VersionCase{"RFB 003.003\n", "RFB 003.003\n", 3, 3, 0, "using protocol version 3.3"},
                      VersionCase{"RFB 003.007\n", "RFB 003.007\n", 3, 7, 0, "using protocol version 3.7"},
                      VersionCase{"RFB 003.008\n", "RFB 003.008\n", 3, 8, 0, "using protocol version 3.8"},
                      VersionCase{"RFB 003.889\n", "RFB 003.008\n", 3, 8, 0, "supports protocol version 3.889"},
                      VersionCase{"RFB 004.001\n", "RFB 003.008\n", 3, 8, 0, "supports protocol version 4.1"},
                      VersionCase{"RFB 003.016\n", "RFB 003.006\n", 3, 6, 1, "UltraVNC Single Click server"},
                      VersionCase{"RFB 003.004\n", "RFB 003.004\n", 3, 4, 1, "UltraVNC server detected"},
                      VersionCase{"RFB 003.005\n", "RFB 003.005\n", 3, 5, 0, "TightVNC server detected"}));

TEST(ClientHandshake, RejectsWhatIsNotAServer) {
    ClientLogCapture log;
    SocketClient sc;
    // The text has exactly 12 bytes, the length of a version line, so the client's first read
    // completes and the failure comes from the content rather than from missing data.
    sc.send("HTTP/1.1 200");
    EXPECT_FALSE(InitialiseRFBConnection(sc.client));
    EXPECT_TRUE(log.contains("Not a valid VNC server (HTTP/1.1 200)")) << log.text();
}

struct SecurityCase {
    // The raw bytes that follow the version line. {2, 2, 1} means two types, first 2 and then 1. A
    // count of 0 means that the server refuses, and a reason follows in place of types.
    std::string offered;           // count and types
    // An empty list means that SetClientAuthSchemes is not called at all, so the client falls back
    // on its own rules.
    std::vector<uint32_t> accept;  // the application's list, empty = none
    bool withCredential;
    int chosen;                    // -1: handshake fails before choosing
    const char* logLine;
};

class ClientSecurityChoice : public ::testing::TestWithParam<SecurityCase> {};

// Every part of the credential comes from the malloc family, so whoever receives it can release it
// with free(). calloc zeroes the record before the two strings are filled in.
rfbCredential* userCredential(rfbClient*, int) {
    auto* c = static_cast<rfbCredential*>(calloc(1, sizeof(rfbCredential)));
    c->userCredential.username = strdup("ann");
    c->userCredential.password = strdup("pw");
    return c;
}

TEST_P(ClientSecurityChoice, PicksTheFirstAcceptableType) {
    const SecurityCase& c = GetParam();
    ClientLogCapture log;
    SocketClient sc;
    if (!c.accept.empty()) SetClientAuthSchemes(sc.client, c.accept.data(), static_cast<int>(c.accept.size()));
    if (c.withCredential) sc.client->GetCredential = userCredential;
    // the script stops after the list: the handshake then fails on the
    // closed connection, after the choice was sent
    sc.send("RFB 003.008\n" + c.offered);
    // Without the close the client would wait for more data after its choice. The closed
    // connection turns that wait into a failure, which is why even the cases with a valid choice
    // expect the handshake to return false.
    sc.closeServer();
    EXPECT_FALSE(InitialiseRFBConnection(sc.client));
    std::string w = sc.written();
    if (c.chosen < 0) {
        // The version answer alone is 12 bytes, so this size shows that no choice was sent.
        EXPECT_EQ(w.size(), 12u);
    } else {
        // The choice is the thirteenth byte. The size is a lower bound because the client may go
        // on and send more for the chosen type, and it is an ASSERT because the next line indexes
        // into the string.
        ASSERT_GE(w.size(), 13u);
        EXPECT_EQ(uint8_t(w[12]), c.chosen);
    }
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
}

// The server's order decides: {2, 2, 1} gives type 2, logged as position 0 of 2. An application
// list of {1} makes the client pass over type 2 and take type 1 at position 1. Type 30 is refused
// when no GetCredential callback is set, yet chosen ahead of type 2 once there is one. When
// nothing fits, the log names all the offered types, as in "5, 30, 16".
INSTANTIATE_TEST_SUITE_P(
    Lists, ClientSecurityChoice,
    ::testing::Values(SecurityCase{bytes({2, 2, 1}), {}, false, 2, "Selecting security type 2 (0/2 in the list)"},
                      SecurityCase{bytes({2, 2, 1}), {1}, false, 1, "Selecting security type 1 (1/2 in the list)"},
                      SecurityCase{bytes({1, 30}), {}, false, -1,
                                   "Unknown authentication scheme from VNC server: 30\n"},
                      SecurityCase{bytes({3, 5, 30, 16}), {}, false, -1,
                                   "Unknown authentication scheme from VNC server: 5, 30, 16\n"},
                      SecurityCase{bytes({2, 30, 2}), {}, true, 30, "Selecting security type 30"},
                      SecurityCase{bytes({0}) + reason("go away"), {}, false, -1, "VNC connection failed: go away"}));

// The list can be given in two ways: a count of -1 means that it ends at a 0 entry, and a positive
// count gives its length. Either way the stored copy ends with 0, which the counted case checks at
// index 1. A second call replaces the first list, and a null list removes it.
TEST(ClientHandshake, SetClientAuthSchemesCopiesEitherForm) {
    rfbClient* client = rfbGetClient(8, 3, 4);
    const uint32_t terminated[] = {2, 1, 0};
    SetClientAuthSchemes(client, terminated, -1);
    ASSERT_NE(client->clientSecurityTypes, nullptr);
    EXPECT_EQ(client->clientSecurityTypes[0], 2u);
    EXPECT_EQ(client->clientSecurityTypes[1], 1u);
    EXPECT_EQ(client->clientSecurityTypes[2], 0u);
    const uint32_t counted[] = {19};
    SetClientAuthSchemes(client, counted, 1);
    EXPECT_EQ(client->clientSecurityTypes[0], 19u);
    EXPECT_EQ(client->clientSecurityTypes[1], 0u);
    SetClientAuthSchemes(client, nullptr, 0);
    EXPECT_EQ(client->clientSecurityTypes, nullptr);
    rfbClientCleanup(client);
}

// The passwords are returned as strdup copies, so the receiver can change and free them, which a
// string literal would not allow.
char* goodPassword(rfbClient*) { return strdup("longerthan8chars"); }
char* emptyPassword(rfbClient*) { return strdup(""); }

TEST(ClientHandshake, VncAuthenticationSendsTheDesResponse) {
    ClientLogCapture log;
    SocketClient sc;
    sc.client->AskPassword = goodPassword;
    std::string challenge;
    // The values run from 1 to 196 in steps of 13, so all 16 bytes differ and some lie above 127.
    // A swapped byte or a sign error in the client would change the response.
    for (int i = 0; i < 16; i++) challenge += static_cast<char>(i * 13 + 1);
    sc.send("RFB 003.008\n" + bytes({1, 2}) + challenge + bytes({0, 0, 0, 0}) + serverInit(""));
    ASSERT_TRUE(InitialiseRFBConnection(sc.client)) << log.text();
    unsigned char expected[16];
    // rfbEncryptBytes overwrites its buffer, so the challenge is copied first and the copy becomes
    // the expected response.
    memcpy(expected, challenge.data(), 16);
    rfbEncryptBytes(expected, "longerth");  // only 8 characters count
    std::string w = sc.written();
    // 12 bytes of version, 1 of security choice, 16 of response and 1 of ClientInit make 30. The
    // response therefore occupies bytes 13 to 28, and the shared flag is byte 29.
    ASSERT_EQ(w.size(), 12u + 1 + 16 + 1);
    EXPECT_EQ(w.substr(13, 16), std::string(reinterpret_cast<char*>(expected), 16));
    EXPECT_EQ(w[29], 1);  // shared
    EXPECT_STREQ(sc.client->desktopTitle, "");
    EXPECT_TRUE(log.contains("VNC authentication succeeded"));
}

TEST(ClientHandshake, EmptyPasswordSendsNoResponse) {
    ClientLogCapture log;
    SocketClient sc;
    sc.client->AskPassword = emptyPassword;
    // The connection stays open here, so the client has to give up on its own account when the
    // password is empty. The 13 bytes written are the version and the security choice, with no
    // response after them.
    sc.send("RFB 003.008\n" + bytes({1, 2}) + std::string(16, 'c'));
    EXPECT_FALSE(InitialiseRFBConnection(sc.client));
    EXPECT_EQ(sc.written().size(), 13u);
    EXPECT_TRUE(log.contains("Reading password failed\n"));
}

TEST(ClientHandshake, FailedAuthenticationLogsPerVersion) {
    // A 3.3 server names type 2 as a 32-bit number and sends no reason after a failure. In 3.8
    // result 1 is followed by a reason, and that text is what gets logged. The cases with results
    // 2 and 7 carry no reason, so the client must log them from the number alone.
    struct Case {
        std::string script;
        const char* logLine;
    } cases[] = {
        {"RFB 003.003\n" + bytes({0, 0, 0, 2}) + std::string(16, 'c') + bytes({0, 0, 0, 1}), "VNC authentication failed\n"},
        {"RFB 003.008\n" + bytes({1, 2}) + std::string(16, 'c') + bytes({0, 0, 0, 1}) + reason("wrong password"),
         "VNC connection failed: wrong password\n"},
        {"RFB 003.008\n" + bytes({1, 2}) + std::string(16, 'c') + bytes({0, 0, 0, 2}),
         "VNC authentication failed - too many tries\n"},
        {"RFB 003.008\n" + bytes({1, 2}) + std::string(16, 'c') + bytes({0, 0, 0, 7}),
         "Unknown VNC authentication result: 7\n"},
    };
    for (const Case& c : cases) {
        ClientLogCapture log;
        SocketClient sc;
        sc.client->AskPassword = goodPassword;
        sc.send(c.script);
        EXPECT_FALSE(InitialiseRFBConnection(sc.client));
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
}

TEST(ClientHandshake, HostileLengthsFailCleanly) {
    // Each script announces a length and stops there, without the bytes it promises. The lengths
    // cover a desktop name of 2^32 - 1 and of 2^31 - 1 bytes, a reason after a 3.3 refusal (type
    // 0), and a reason after a failed 3.8 result, where 0x40000000 is 1073741824.
    struct Case {
        std::string script;
        const char* logLine;
    } cases[] = {
        {"RFB 003.008\n" + bytes({1, 1, 0, 0, 0, 0}) + serverInit("", 0xFFFFFFFFu),
         "Error allocating memory for desktop name, 4294967295 bytes"},
        {"RFB 003.008\n" + bytes({1, 1, 0, 0, 0, 0}) + serverInit("", 0x7FFFFFFFu), "Error allocating memory"},
        {"RFB 003.003\n" + bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "reason of 4294967295 bytes refused"},
        {"RFB 003.008\n" + bytes({1, 1, 0, 0, 0, 1, 0x40, 0, 0, 0}), "reason of 1073741824 bytes refused"},
    };
    for (const Case& c : cases) {
        ClientLogCapture log;
        SocketClient sc;
        sc.send(c.script);
        // If the client accepted one of these lengths it would start to read the text. Closing the
        // server side makes such a read fail, so a wrong client shows up as a missing log line and
        // not as a hanging test.
        sc.closeServer();
        EXPECT_FALSE(InitialiseRFBConnection(sc.client));
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
}

// A server's side of MSLogon, in exact 128-bit arithmetic.
uint64_t powModExact(uint64_t g, uint64_t e, uint64_t m) {
    // Both r and b stay below m, so their product fits in 128 bits for any 64-bit modulus. In 64
    // bits the multiplication could wrap before the reduction. m must not be zero.
    unsigned __int128 r = 1, b = g % m;
    // Square and multiply, from the lowest bit of the exponent up. For g = 5, e = 3, m = 7: bit 0
    // makes r = 5 and b becomes 25 mod 7 = 4, then bit 1 makes r = 20 mod 7 = 6, which is 125 mod
    // 7.
    for (; e != 0; e >>= 1) {
        if (e & 1) r = r * b % m;
        b = b * b % m;
    }
    return static_cast<uint64_t>(r);
}

// This is a Diffie-Hellman exchange with the test as the server. The test keeps a and sends g, p
// and s = g^a mod p. The client answers with its own public value y, followed by the user name and
// password encrypted under the shared key. The test finds the same key as y^a mod p, encrypts the
// same texts itself and compares the results.
TEST(ClientHandshake, MsLogonAgreesOnTheKeyAndEncryptsTheCredential) {
    ClientLogCapture log;
    SocketClient sc;
    sc.client->GetCredential = userCredential;
    const uint64_t g = 5, p = 4294967291u /* a prime below 2^32 */, a = 123456789;
    const uint64_t s = powModExact(g, a, p);
    // Version 3.6 has the security type as a 32-bit number, so the client sends no choice byte,
    // and its public value follows straight after the 12 bytes of version.
    std::string script = "RFB 003.006\n" + bytes({0xFF, 0xFF, 0xFF, 0xFA});
    // The numbers go out in the order g, p, s, each as 64 bits with the high half first.
    for (uint64_t v : {g, p, s}) {
        put32(script, static_cast<uint32_t>(v >> 32));
        put32(script, static_cast<uint32_t>(v));
    }
    // the result is sent late, after checking what the client sent
    sc.send(script);
    // The handshake blocks until the result arrives, and the result is held back until the
    // client's bytes have been checked. It therefore needs a thread of its own while this one
    // plays the server.
    std::thread handshake([&] { EXPECT_TRUE(InitialiseRFBConnection(sc.client)) << log.text(); });
    std::string w;
    // Polls until the whole message is there or 200 tries have passed. Each round replaces w, so
    // this relies on written() returning everything the client has sent so far and not just the
    // newest part.
    for (int i = 0; i < 200 && w.size() < 12 + 8 + 256 + 64; i++) w = sc.written(10);
    ASSERT_EQ(w.size(), 12u + 8 + 256 + 64);
    uint64_t y = (uint64_t(get32(w, 12)) << 32) | get32(w, 16);
    uint64_t k = powModExact(y, a, p);
    unsigned char key[8];
    // The key is the shared number with its most significant byte first: i = 0 shifts by 56 and i
    // = 7 by 0.
    for (int i = 0; i < 8; i++) key[i] = static_cast<unsigned char>(k >> (56 - 8 * i));
    // Elements without an initializer are zero, so both fields are padded with zeros to their full
    // 256 and 64 bytes. The padding is encrypted too, so it has to match what the client fills in.
    unsigned char user[256] = {'a', 'n', 'n'}, password[64] = {'p', 'w'};
    rfbEncryptBytes2(user, sizeof user, key);
    rfbEncryptBytes2(password, sizeof password, key);
    // After 12 bytes of version and 8 of public value, the user name starts at byte 20. The
    // password follows 256 bytes later, at 276.
    EXPECT_EQ(w.substr(20, 256), std::string(reinterpret_cast<char*>(user), 256));
    EXPECT_EQ(w.substr(276, 64), std::string(reinterpret_cast<char*>(password), 64));
    // This has to come before the join, because the client thread is still waiting for the result
    // and for ServerInit.
    sc.send(bytes({0, 0, 0, 0}) + serverInit());
    handshake.join();
    EXPECT_TRUE(log.contains("WARNING! MSLogon security type has very low password encryption!"));
}

TEST(ClientHandshake, MsLogonPrivateNumbersDiffer) {
    // two connections in the same second must not share the private number
    std::string first;
    for (int round = 0; round < 2; round++) {
        ClientLogCapture log;
        SocketClient sc;
        sc.client->GetCredential = userCredential;
        std::string script = "RFB 003.006\n" + bytes({0xFF, 0xFF, 0xFF, 0xFA});
        // The explicit uint64_t gives all the elements one type, which the braced list in a
        // range-for needs, and makes the shift by 32 below valid.
        for (uint64_t v : {uint64_t{5}, uint64_t{4294967291u}, uint64_t{77}}) {
            put32(script, static_cast<uint32_t>(v >> 32));
            put32(script, static_cast<uint32_t>(v));
        }
        sc.send(script);
        sc.closeServer();
        EXPECT_FALSE(InitialiseRFBConnection(sc.client));
        // Bytes 12 to 19 hold the client's public value. Both rounds use the same g and p, so
        // equal private numbers would give equal public values, and a difference here proves that
        // the private ones differ.
        std::string y = sc.written().substr(12, 8);
        if (round == 0) {
            first = y;
        } else {
            EXPECT_NE(first, y);
        }
    }
}

TEST(ClientHandshake, RepeaterGetsTheDestinationBlock) {
    ClientLogCapture log;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = testutil::loopback(0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 2), 0);
    // Binding to port 0 lets the system pick a free port, and getsockname reads back which one it
    // was.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    std::string block, refused;
    std::thread repeater([&] {
        int c = accept(listener, nullptr, nullptr);
        testutil::writeAll(c, "RFB 000.000\n");
        block = testutil::readBytes(c, 250);
        close(c);
        c = accept(listener, nullptr, nullptr);
        testutil::writeAll(c, "RFB 003.008\n");
        // Asks for a single byte under a time limit. The string stays empty unless the client sent
        // something in spite of the wrong greeting.
        refused = testutil::readBytes(c, 1, 300);
        close(c);
    });
    rfbClient* client = rfbGetClient(8, 3, 4);
    EXPECT_TRUE(ConnectToRFBRepeater(client, "127.0.0.1", port, "desk.example", 5901));
    rfbClientCleanup(client);
    client = rfbGetClient(8, 3, 4);
    EXPECT_FALSE(ConnectToRFBRepeater(client, "127.0.0.1", port, "desk.example", 5901));
    rfbClientCleanup(client);
    // The thread fills block and refused without a lock, so they may be read only after the join.
    repeater.join();
    close(listener);
    // "desk.example:5901" is 17 characters long, and zeros fill the rest of the 250-byte block.
    EXPECT_EQ(block, "desk.example:5901" + std::string(250 - 17, '\0'));
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(log.contains("Connected to VNC repeater, using protocol version 0.0"));
    EXPECT_TRUE(log.contains("Not a valid VNC repeater (RFB 003.008\n)"));
}

// ---------------------------------------------------------------- options

// Starts our server on a port in the display-number range (5900 + n).
struct DisplayScreen {
    testutil::TestScreen ts{32, 16};
    // Stays -1 when no port in the range could be opened. The user of this struct has to check
    // that before connecting.
    int display = -1;
    DisplayScreen() {
        // Tries ports until one can be listened on. The first, 7311, gives display 1411, and the
        // client gets back to the port by adding 5900.
        for (int port = 7311; port < 7411 && display < 0; port++) {
            ts.screen->port = port;
            rfbInitServer(ts.screen);
            if (ts.screen->listenFd >= 0) display = port - 5900;
        }
        // The server runs in the background, because the client's connect blocks the thread of the
        // test that created this object.
        rfbRunEventLoop(ts.screen, -1, RFB_TRUE);
    }
};

TEST(ClientOptions, ParsesConsumesAndConnects) {
    DisplayScreen ds;
    ASSERT_GE(ds.display, 0);
    std::string address = "127.0.0.1:" + std::to_string(ds.display);
    std::vector<std::string> args = {"app", "-encodings", "raw", "-compress", "7", "-quality", "2",
                                     address, "-qosdscp", "0", "extra"};
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must neither grow nor have its strings
    // reassigned while these pointers are in use.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    ClientLogCapture log;
    rfbClient* client = rfbGetClient(8, 3, 4);
    // "extra" is an address too: the last one wins, so put the real one last
    args[10] = address;
    // Assigning the longer address may have moved the string to new storage, so the pointer is
    // taken again.
    argv[10] = args[10].data();
    ASSERT_TRUE(rfbInitClient(client, &argc, argv.data())) << log.text();
    EXPECT_EQ(client->serverPortNumber, 5900 + ds.display);
    EXPECT_STREQ(client->serverHostName, "127.0.0.1");
    EXPECT_STREQ(client->encodingNames, "raw");
    EXPECT_EQ(client->compressionLevel, 7);
    EXPECT_EQ(client->imageQuality, 2);
    // Of the 11 arguments the client takes out four options with their values, which leaves 3. The
    // program name and the two addresses move to the front and the addresses are not consumed.
    EXPECT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "app");
    EXPECT_EQ(argv[1], address);
    EXPECT_EQ(argv[2], address);
    EXPECT_EQ(client->frameBufferWidth, 32);
    EXPECT_EQ(client->initialUpdateRect.w, 32);
    // The framebuffer is freed apart from the record, and before it, because the pointer is read
    // from the record.
    free(client->frameBuffer);
    rfbClientCleanup(client);
}

TEST(ClientOptions, PortAndPlayRules) {
    // "-play" takes the argument after it as the file. When it comes last, the address given
    // earlier is used as the file instead. An option that lacks its value, such as a final
    // "-compress", is treated as a host name. A port of -1 marks playback from a file.
    struct Case {
        std::vector<std::string> args;
        int port;
        const char* host;
    } cases[] = {
        {{"app", "-play", "file.rec"}, -1, "file.rec"},
        {{"app", "file.rec", "-play"}, -1, "file.rec"},
        {{"app", "-compress"}, 5900, "-compress"},
    };
    for (const Case& c : cases) {
        ClientLogCapture log;
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        int argc = static_cast<int>(args.size());
        rfbClient* client = rfbGetClient(8, 3, 4);
        // the connection fails (no such file or host) and releases the
        // record; what was parsed shows in the log
        EXPECT_FALSE(rfbInitClient(client, &argc, argv.data()));
        // The two failures have different messages, so the log tells whether the name was opened
        // as a file or looked up as a host.
        std::string expected = c.port == -1 ? std::string("Could not open ") + c.host
                                            : std::string("Couldn't convert '") + c.host + "'";
        EXPECT_TRUE(log.contains(expected)) << log.text();
    }
}

// ---------------------------------------------------------------- senders

std::vector<int32_t> sentEncodings(const std::string& w) {
    // SetPixelFormat (20 bytes) then SetEncodings
    std::vector<int32_t> out;
    // Byte 20 is the type of the second message, which must be 2 (SetEncodings), and the count
    // stands in bytes 22 and 23. Anything shorter or different gives an empty list, so the
    // caller's comparison fails instead of reading past the end.
    if (w.size() < 24 || w[20] != 2) return out;
    int n = (uint8_t(w[22]) << 8) | uint8_t(w[23]);
    // Entries that are cut off are left out: with n = 2 and 28 bytes in total, only the entry at
    // byte 24 is returned.
    for (int i = 0; i < n && 24 + 4 * size_t(i) + 4 <= w.size(); i++)
        out.push_back(static_cast<int32_t>(get32(w, 24 + 4 * size_t(i))));
    return out;
}

TEST(ClientSenders, DefaultEncodingList) {
    SocketClient sc;
    ASSERT_TRUE(SetFormatAndEncodings(sc.client));
    std::string w = sc.written();
    ASSERT_GE(w.size(), 20u);
    // Message type 0 (SetPixelFormat) and three padding bytes. The pixel format starts at byte 4
    // with the bits per pixel and has the red maximum in bytes 8 and 9.
    EXPECT_EQ(w.substr(0, 4), bytes({0, 0, 0, 0}));
    EXPECT_EQ(uint8_t(w[4]), 32);
    EXPECT_EQ((uint8_t(w[8]) << 8) | uint8_t(w[9]), 255);  // red max, big-endian
    // The order is the client's order of preference. -253 is compression level 3 (-256 + 3) and
    // -27 is quality level 5 (-32 + 5). The casts are needed because values such as 0xFFFF0009
    // don't fit in a signed int inside braces.
    std::vector<int32_t> expected = {7,   16,  9,    int32_t(0xFFFF0009), 1, 5, 6, 4, 2, 0, -253, -27, int32_t(0xFFFE0000),
                                     -224, int32_t(0xFFFE0001), int32_t(0xFFFE0002), int32_t(0xFFFE0003), -309};
    EXPECT_EQ(sentEncodings(w), expected);
}

TEST(ClientSenders, EncodingListRules) {
    // Names match regardless of case and by their beginning, so "tig" gives 7. A quality of 42 is
    // out of range and is stored and sent as 5 (-27). A compression level of 12 adds no entry to a
    // named list, but with the built-in list it is sent as level 1 (-255). Hextile asks for
    // neither level, and zywrle just for quality: 1 gives -31. Accepting a resize replaces -224 or
    // adds -223, as the expected lists show.
    struct Case {
        const char* names;  // null: the built-in list
        int compress, quality;
        bool cursors, resize;
        std::vector<int32_t> expected;
        int storedQuality;
    } cases[] = {
        {"TIGHT", 12, 5, false, false, {7, -27, int32_t(0xFFFE0000), -224, int32_t(0xFFFE0001), int32_t(0xFFFE0002), int32_t(0xFFFE0003), -309}, 5},
        {"tig zlib", 2, 42, false, false, {7, 6, -254, -27, int32_t(0xFFFE0000), -224, int32_t(0xFFFE0001), int32_t(0xFFFE0002), int32_t(0xFFFE0003), -309}, 5},
        {"hextile  bogus", 3, 5, true, true, {5, 0, -240, -239, -232, int32_t(0xFFFE0000), -223, int32_t(0xFFFE0001), int32_t(0xFFFE0002), int32_t(0xFFFE0003), -309}, 5},
        {"zywrle", 3, 1, false, false, {17, -31, int32_t(0xFFFE0000), int32_t(0xFFFE0001), int32_t(0xFFFE0002), int32_t(0xFFFE0003), -309}, 1},
        {nullptr, 12, 9, false, false, {1, 7, 5, 6, 16, 17, 9, int32_t(0xFFFF0009), 4, 2, -255, -23, int32_t(0xFFFE0000), -224, int32_t(0xFFFE0001), int32_t(0xFFFE0002), int32_t(0xFFFE0003), -309}, 9},
    };
    for (const Case& c : cases) {
        ClientLogCapture log;
        SocketClient sc;
        sc.client->encodingNames = c.names;
        sc.client->compressionLevel = c.compress;
        sc.client->imageQuality = c.quality;
        sc.client->requestCursorShapes = c.cursors ? RFB_TRUE : 0;
        sc.client->acceptResize = c.resize;
        ASSERT_TRUE(SetFormatAndEncodings(sc.client));
        EXPECT_EQ(sentEncodings(sc.written()), c.expected) << (c.names ? c.names : "(null)");
        EXPECT_EQ(sc.client->imageQuality, c.storedQuality);
        if (c.names != nullptr && strstr(c.names, "bogus")) {
            EXPECT_TRUE(log.contains("Unknown encoding 'bogus'\n"));
        }
    }
}

TEST(ClientSenders, ExtensionEncodingsNeverOverflowTheMessage) {
    // The registered extension goes on pointing at this array after the test ends, so both are
    // static. The last slot holds the 0 that ends the list, and the loop refills the rest on each
    // run because the end of the test clears the first entry.
    static int many[30];
    for (int i = 0; i < 29; i++) many[i] = 1000 + i;
    many[29] = 0;
    static rfbClientProtocolExtension extension = {many, nullptr, nullptr, nullptr};
    static bool registered = false;
    // The flag keeps the same extension from being registered again when the test is repeated in
    // one process.
    if (!registered) rfbClientRegisterExtension(&extension);
    registered = true;
    SocketClient sc;
    sc.client->encodingNames = "ultra ultra ultra ultra ultra ultra ultra ultra ultra ultra tight";
    ASSERT_TRUE(SetFormatAndEncodings(sc.client));
    auto sent = sentEncodings(sc.written());
    // 20 from "ultra", one from "tight", then extensions up to the room left
    EXPECT_EQ(sent.size(), 24u);
    EXPECT_EQ(sent[20], rfbEncodingTight);
    EXPECT_EQ(sent[21], 1000);
    EXPECT_EQ(sent[23], 1002);
    many[0] = 0;  // leave the registry harmless for later tests
}

TEST(ClientSenders, MessagesOnTheWire) {
    SocketClient sc;
    // The default message sets leave out several of the messages below, and their senders would
    // then report success without writing. xvp is switched on separately.
    DefaultSupportedMessagesUltraVNC(sc.client);
    SetClient2Server(sc.client, rfbXvp);
    char text[] = "hi";
    char empty[] = "";
    ASSERT_TRUE(SendFramebufferUpdateRequest(sc.client, 1, 2, 300, 4, RFB_TRUE));
    ASSERT_TRUE(SendKeyEvent(sc.client, 0xFF0D, RFB_TRUE));
    // The coordinates test the limits: -5 is sent as 0, and 70000 & 0xFFFF is 4464, which is
    // 0x1170 on the wire.
    ASSERT_TRUE(SendPointerEvent(sc.client, -5, 70000 & 0xFFFF, 0x85));
    ASSERT_TRUE(SendClientCutText(sc.client, text, 2));
    ASSERT_TRUE(SendScaleSetting(sc.client, 3));
    ASSERT_TRUE(PermitServerInput(sc.client, 1));
    ASSERT_TRUE(TextChatSend(sc.client, empty));
    ASSERT_TRUE(TextChatOpen(sc.client));
    ASSERT_TRUE(SendXvpMsg(sc.client, 1, 4));
    // One call to SendScaleSetting writes two messages here, type 8 and type 15, since both are
    // supported. An empty chat text is sent with length 0, while opening the chat sends the length
    // 0xFFFFFFFF and no text. The width of 300 appears as 1, 44, that is 1 * 256 + 44.
    std::string expected = bytes({3, 1, 0, 1, 0, 2, 1, 44, 0, 4}) + bytes({4, 1, 0, 0, 0, 0, 0xFF, 0x0D}) +
                           bytes({5, 0x85, 0, 0, 0x11, 0x70}) + bytes({6, 0, 0, 0, 0, 0, 0, 2}) + "hi" +
                           bytes({8, 3, 0, 0}) + bytes({15, 3, 0, 0}) + bytes({9, 1, 0, 0}) +
                           bytes({11, 0, 0, 0, 0, 0, 0, 0}) + bytes({11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) +
                           bytes({250, 0, 1, 4});
    EXPECT_EQ(sc.written(), expected);
}

TEST(ClientSenders, UnsupportedMessagesAreNotSent) {
    SocketClient sc;  // default sets: no scale, text chat, server input or xvp
    char text[] = "hello";
    // Senders return true for a message the server doesn't support. True therefore means "no
    // error" and not "sent", and the empty output at the end is what proves that nothing went out.
    EXPECT_TRUE(SendScaleSetting(sc.client, 2));
    EXPECT_TRUE(TextChatSend(sc.client, text));
    EXPECT_TRUE(PermitServerInput(sc.client, 1));
    EXPECT_TRUE(SendXvpMsg(sc.client, 1, 2));
    // Key, pointer and cut text events are message types 4, 5 and 6, whose bits share the first
    // byte of the set. Clearing one bit must leave its neighbours alone.
    ClearClient2Server(sc.client, rfbKeyEvent);
    EXPECT_TRUE(SendKeyEvent(sc.client, 'a', RFB_TRUE));
    EXPECT_TRUE(SupportsClient2Server(sc.client, rfbPointerEvent));  // same byte, untouched
    EXPECT_TRUE(SupportsClient2Server(sc.client, rfbClientCutText));
    EXPECT_EQ(sc.written(), "");
}

// ---------------------------------------------------------------- dispatch

struct UpdateCounter {
    // The callback is a plain function without a context argument, so the counter has to be
    // static. Tests share it and must reset it before they count.
    static int& count() {
        static int n = 0;
        return n;
    }
    static void completed(rfbClient*) { count()++; }
};

std::string incrementalRequest(int w, int h) {
    std::string s = bytes({3, 1, 0, 0, 0, 0});
    put16(s, static_cast<uint16_t>(w));
    put16(s, static_cast<uint16_t>(h));
    return s;
}

TEST(ClientDispatch, EmptyUpdateStillAsksForTheNext) {
    SocketClient sc;
    UpdateCounter::count() = 0;
    sc.client->UpdateCompleted = UpdateCounter::completed;
    // An update with no rectangles still counts as a complete one: the callback runs once, and the
    // client asks for the next incremental update of its whole 64x48 framebuffer.
    ASSERT_TRUE(sc.handle(updateHeader(0)));
    EXPECT_EQ(UpdateCounter::count(), 1);
    EXPECT_EQ(sc.written(), incrementalRequest(64, 48));
}

TEST(ClientDispatch, RawAndLastRect) {
    SocketClient sc(8, 4);
    std::string pixels(2 * 2 * 4, '\x11');
    // five announced, LastRect third: the rest is never read
    std::string msg = updateHeader(5) + rectHeader(0, 0, 2, 2, rfbEncodingRaw) + pixels +
                      rectHeader(6, 2, 2, 2, rfbEncodingRaw) + std::string(16, '\x22') +
                      rectHeader(0, 0, 0, 0, rfbEncodingLastRect);
    ASSERT_TRUE(sc.handle(msg));
    // (1, 1) and (7, 3) are the last pixels of the two rectangles, and (7, 3) is also the far
    // corner of the 8x4 framebuffer. (2, 2) lies in neither rectangle and must stay zero.
    EXPECT_EQ(sc.pixel(1, 1)[0], 0x11);
    EXPECT_EQ(sc.pixel(7, 3)[0], 0x22);
    EXPECT_EQ(sc.pixel(2, 2)[0], 0);
    // the next message is read normally
    ASSERT_TRUE(sc.handle(bytes({2})));
}

TEST(ClientDispatch, RejectsRectanglesOutsideTheFramebuffer) {
    // The framebuffer is 64x48. 63 + 2 = 65 is one column too far and 40 + 9 = 49 one row too far.
    // The CopyRect target fits, but its source ends at 62 + 4 = 66, so the source needs a check of
    // its own.
    struct Case {
        std::string msg;
        const char* logLine;
    } cases[] = {
        {updateHeader(1) + rectHeader(63, 0, 2, 1, rfbEncodingRaw), "Rect too large: 2x1 at (63, 0)\n"},
        {updateHeader(1) + rectHeader(0, 40, 1, 9, rfbEncodingHextile), "Rect too large: 1x9 at (0, 40)\n"},
        {updateHeader(1) + rectHeader(0, 0, 4, 4, rfbEncodingCopyRect) + bytes({0, 62, 0, 0}),
         "CopyRect source 4x4 at (62, 0) lies outside the framebuffer"},
        {updateHeader(1) + rectHeader(0, 0, 1, 1, 1234), "Unknown rect encoding 1234\n"},
    };
    for (const Case& c : cases) {
        ClientLogCapture log;
        SocketClient sc;
        // The copy is compared with the framebuffer afterwards, to show that a refused rectangle
        // has not changed a single pixel.
        std::vector<uint8_t> before(sc.client->frameBuffer, sc.client->frameBuffer + 64 * 48 * 4);
        EXPECT_FALSE(sc.handle(c.msg));
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        EXPECT_TRUE(std::equal(before.begin(), before.end(), sc.client->frameBuffer));
    }
}

TEST(ClientDispatch, OverlappingCopyRectDoesNotSmear) {
    SocketClient sc(8, 8);
    auto* fb = reinterpret_cast<uint32_t*>(sc.client->frameBuffer);
    // Every pixel holds its own index, y * 8 + x, so a wrong value tells which pixel it was copied
    // from.
    for (int i = 0; i < 64; i++) fb[i] = static_cast<uint32_t>(i);
    std::vector<uint32_t> expected(fb, fb + 64);
    // The expected values come from the formula and not from the array, so the direction of this
    // loop doesn't matter. The client's does: the 6x6 block moves down and right by one, and a
    // copy from the top would overwrite row 1 before it is read as the source of row 2.
    for (int y = 6; y >= 1; y--)
        for (int x = 6; x >= 1; x--) expected[size_t(y) * 8 + x] = static_cast<uint32_t>((y - 1) * 8 + (x - 1));
    ASSERT_TRUE(sc.handle(updateHeader(1) + rectHeader(1, 1, 6, 6, rfbEncodingCopyRect) + bytes({0, 0, 0, 0})));
    EXPECT_EQ(std::vector<uint32_t>(fb, fb + 64), expected);
    // and up-left
    for (int i = 0; i < 64; i++) fb[i] = static_cast<uint32_t>(i);
    expected.assign(fb, fb + 64);
    // The opposite move, where the copy has to run from the top. Pixel (0, 0) receives 9, the
    // index of (1, 1).
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++) expected[size_t(y) * 8 + x] = static_cast<uint32_t>((y + 1) * 8 + (x + 1));
    ASSERT_TRUE(sc.handle(updateHeader(1) + rectHeader(0, 0, 6, 6, rfbEncodingCopyRect) + bytes({0, 1, 0, 1})));
    EXPECT_EQ(std::vector<uint32_t>(fb, fb + 64), expected);
}

TEST(ClientDispatch, NewFBSizeReallocatesAndAsksForEverything) {
    SocketClient sc(8, 4);
    // The second rectangle fits only the new 20x10 size, not the old 8x4. The new size must
    // therefore take effect within the same update, before the next rectangle is checked.
    std::string msg = updateHeader(2) + rectHeader(0, 0, 20, 10, rfbEncodingNewFBSize) +
                      rectHeader(18, 9, 2, 1, rfbEncodingRaw) + std::string(8, '\x33');
    ClientLogCapture log;
    ASSERT_TRUE(sc.handle(msg));
    EXPECT_EQ(sc.client->frameBufferWidth, 20);
    EXPECT_EQ(sc.client->frameBufferHeight, 10);
    // the default allocation starts on a cache line
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sc.client->frameBuffer) % 64, 0u);
    EXPECT_EQ(sc.pixel(19, 9)[0], 0x33);
    // A request with the incremental flag at 0 goes out for the new framebuffer, because its
    // contents are unknown. The usual incremental request follows at the end of the update,
    // already with the new size.
    std::string full = bytes({3, 0, 0, 0, 0, 0, 0, 20, 0, 10});
    EXPECT_EQ(sc.written(), full + incrementalRequest(20, 10));
    EXPECT_TRUE(log.contains("Got new framebuffer size: 20x10\n"));
}

// Framebuffers from 2 MiB on take whole pages, or whole huge pages: sizes
// around those steps hold a rectangle at either corner, and start on a
// 2 MiB boundary.
TEST(ClientDispatch, LargeFramebuffersHoldRectanglesAtBothCorners) {
    // With 4 bytes per pixel, 1024x512 is exactly 2 MiB, and 1024x513 is 4096 bytes more. 1023x513
    // is 2044 bytes past 2 MiB and so not a whole page. 1024x1023 stops 4096 bytes short of 4 MiB.
    const struct {
        int w, h;
    } sizes[] = {{1024, 512}, {1024, 513}, {1023, 513}, {1920, 1080}, {1024, 1023}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        SocketClient sc(8, 4);
        ClientLogCapture log;
        std::string msg = updateHeader(3) + rectHeader(0, 0, size.w, size.h, rfbEncodingNewFBSize) +
                          rectHeader(0, 0, 1, 1, rfbEncodingRaw) + "\x11\x11\x11\x11" +
                          rectHeader(size.w - 1, size.h - 1, 1, 1, rfbEncodingRaw) + "\x22\x22\x22\x22";
        ASSERT_TRUE(sc.handle(msg));
        ASSERT_EQ(sc.client->frameBufferWidth, size.w);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(sc.client->frameBuffer) % (2u << 20), 0u);
        EXPECT_EQ(sc.pixel(0, 0)[0], 0x11);
        EXPECT_EQ(sc.pixel(size.w - 1, size.h - 1)[0], 0x22);
    }
}

TEST(ClientDispatch, UltraAndPalmResizeMessages) {
    // Both messages change the size outside a framebuffer update, so just the full request is
    // expected, without the incremental one that ends an update.
    struct Case {
        std::string msg;
        int w, h;
    } cases[] = {
        {bytes({rfbResizeFrameBuffer, 0, 0, 30, 0, 12}), 30, 12},
        // desktop 100x50, buffer 33x11: the buffer size counts
        {bytes({rfbPalmVNCReSize, 0, 0, 100, 0, 50, 0, 33, 0, 11, 0, 0}), 33, 11},
    };
    for (const Case& c : cases) {
        SocketClient sc(8, 4);
        ASSERT_TRUE(sc.handle(c.msg));
        EXPECT_EQ(sc.client->frameBufferWidth, c.w);
        EXPECT_EQ(sc.client->frameBufferHeight, c.h);
        std::string full = bytes({3, 0, 0, 0, 0, 0});
        put16(full, static_cast<uint16_t>(c.w));
        put16(full, static_cast<uint16_t>(c.h));
        EXPECT_EQ(sc.written(), full);
        // the new framebuffer takes a rectangle at its far corner
        ASSERT_TRUE(sc.handle(updateHeader(1) + rectHeader(c.w - 1, c.h - 1, 1, 1, rfbEncodingRaw) + "\x44\x44\x44\x44"));
        EXPECT_EQ(sc.pixel(c.w - 1, c.h - 1)[0], 0x44);
    }
}

// The fields are static state reached through last(), since the callbacks carry no context for the
// test. -1 means that the matching callback has not run.
struct CursorSeen {
    static CursorSeen& last() {
        static CursorSeen c;
        return c;
    }
    int xhot = -1, yhot = -1, w = -1, h = -1, bpp = -1, movedX = -1, movedY = -1, leds = -1;
    // Assigning a new record also puts movedX, movedY and leds back to -1. A position or LED state
    // has to arrive after the shape to be visible in the test, and the messages below are in that
    // order.
    static void shape(rfbClient*, int xhot, int yhot, int w, int h, int bpp) { last() = {xhot, yhot, w, h, bpp}; }
    static rfbBool moved(rfbClient*, int x, int y) {
        last().movedX = x;
        last().movedY = y;
        return RFB_TRUE;
    }
    static void ledsChanged(rfbClient*, int value, int) { last().leds = value; }
};

TEST(ClientDispatch, CursorShapesPositionAndLeds) {
    SocketClient sc(16, 16);
    sc.client->CursorShapeChanged = CursorSeen::shape;
    sc.client->CursorMoved = CursorSeen::moved;
    sc.client->KeyboardLedsChanged = CursorSeen::ledsChanged;
    // a 10x2 XCursor: red on blue, rows of 2 bytes
    std::string xcursor = rectHeader(3, 1, 10, 2, rfbEncodingXCursor) + bytes({255, 0, 0, 0, 0, 255}) +
                          bytes({0x80, 0x40, 0xFF, 0xC0}) + bytes({0xFF, 0xC0, 0x00, 0x00});
    // The update starts with a 0x0 cursor that has no colours or bitmaps after it. The client must
    // read nothing for it, or the next header would be misread.
    ASSERT_TRUE(sc.handle(updateHeader(3) + rectHeader(0, 0, 0, 0, rfbEncodingXCursor) + xcursor +
                          rectHeader(5, 6, 0, 0, rfbEncodingPointerPos)));
    EXPECT_EQ(CursorSeen::last().w, 10);
    EXPECT_EQ(CursorSeen::last().xhot, 3);
    EXPECT_EQ(CursorSeen::last().bpp, 4);
    EXPECT_EQ(CursorSeen::last().movedX, 5);
    auto* pixels = reinterpret_cast<uint32_t*>(sc.client->cursorPixels);
    // A set bit selects the first colour, starting from the top bit. Row 0 is 0x80 0x40, so pixels
    // 0 and 9 are red and pixels 1 and 8 are blue.
    EXPECT_EQ(pixels[0], 0xFFu);           // red in the record's format (red at bit 0)
    EXPECT_EQ(pixels[1], 0xFF0000u);       // blue
    EXPECT_EQ(pixels[8], 0xFF0000u);
    EXPECT_EQ(pixels[9], 0xFFu);
    EXPECT_EQ(pixels[10 + 9], 0xFFu);      // second row: 0xFF 0xC0 covers all ten
    EXPECT_EQ(sc.client->cursorMask[0], 1);
    EXPECT_EQ(sc.client->cursorMask[9], 1);
    EXPECT_EQ(sc.client->cursorMask[10], 0);
    // a rich cursor replaces it; the LED state arrives
    std::string rich = rectHeader(0, 0, 2, 1, rfbEncodingRichCursor) + bytes({1, 2, 3, 4, 5, 6, 7, 8}) + bytes({0x40});
    // The LED state has no data of its own: the value 5 travels in the x field of the rectangle
    // header.
    ASSERT_TRUE(sc.handle(updateHeader(2) + rich + rectHeader(5, 0, 0, 0, rfbEncodingKeyboardLedState)));
    EXPECT_EQ(sc.client->cursorPixels[4], 5);
    EXPECT_EQ(sc.client->cursorMask[0], 0);
    EXPECT_EQ(sc.client->cursorMask[1], 1);
    EXPECT_EQ(CursorSeen::last().leds, 5);
    EXPECT_EQ(sc.client->keyboardLedState, 5);
    EXPECT_EQ(sc.client->keyboardLedsEnabled, 1);
}

TEST(ClientDispatch, OversizedCursorIsRefused) {
    ClientLogCapture log;
    SocketClient sc;
    // No pixel data follows the header, so the refusal has to come from the size alone, before
    // anything is allocated or read.
    EXPECT_FALSE(sc.handle(updateHeader(1) + rectHeader(0, 0, 65535, 65535, rfbEncodingRichCursor)));
    EXPECT_TRUE(log.contains("Cursor shape of 65535x65535 refused"));
    EXPECT_EQ(sc.client->cursorPixels, nullptr);
}

struct Events {
    static Events& last() {
        static Events e;
        return e;
    }
    std::string cut, chat;
    int chatValue = 0, bells = 0, xvpCode = -1;
    static void cutText(rfbClient*, const char* text, int len) { last().cut.assign(text, size_t(len)); }
    static void textChat(rfbClient*, int value, char* text) {
        last().chatValue = value;
        // A std::string can't be assigned from a null pointer, so a chat event without text is
        // recorded as a marker the test can compare.
        last().chat = text != nullptr ? text : "(null)";
    }
    static void bell(rfbClient*) { last().bells++; }
    static void xvp(rfbClient*, uint8_t, uint8_t code) { last().xvpCode = code; }
};

TEST(ClientDispatch, MessagesReachTheirCallbacks) {
    ClientLogCapture log;
    SocketClient sc;
    Events::last() = {};
    sc.client->ReceivedCutText = Events::cutText;
    sc.client->ReceivedTextChat = Events::textChat;
    sc.client->RingBell = Events::bell;
    sc.client->ReceivedXvpMessage = Events::xvp;
    std::string cut = bytes({3, 0, 0, 0, 0, 0, 0, 5}) + "clip!";
    ASSERT_TRUE(sc.handle(cut));
    EXPECT_EQ(Events::last().cut, "clip!");
    ASSERT_TRUE(sc.handle(bytes({2})));
    EXPECT_EQ(Events::last().bells, 1);
    ASSERT_TRUE(sc.handle(bytes({11, 0, 0, 0, 0, 0, 0, 3}) + "hey"));
    EXPECT_EQ(Events::last().chat, "hey");
    // 0xFFFFFFFE in the length field is a signal and not a length. No text follows, and the
    // callback gets a null pointer.
    ASSERT_TRUE(sc.handle(bytes({11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE})));
    EXPECT_EQ(Events::last().chat, "(null)");
    EXPECT_TRUE(log.contains("Received TextChat Close\n"));
    // colour map entries are read whole, so the stream stays in step
    ASSERT_TRUE(sc.handle(bytes({1, 0, 0, 0, 0, 2}) + std::string(12, 'x')));
    // xvp turns the xvp sender on
    EXPECT_FALSE(SupportsClient2Server(sc.client, rfbXvp));
    ASSERT_TRUE(sc.handle(bytes({250, 0, 1, 2})));
    EXPECT_EQ(Events::last().xvpCode, 2);
    EXPECT_TRUE(SupportsClient2Server(sc.client, rfbXvp));
    // SupportedMessages replaces both sets
    std::string sets(64, '\0');
    sets[0] = 0x20;   // client-to-server type 5 only
    sets[32] = 0x01;  // server-to-client type 0 only
    ASSERT_TRUE(sc.handle(updateHeader(2) + rectHeader(0, 0, 64, 0, rfbEncodingSupportedMessages) + sets +
                          rectHeader(0, 0, 9, 0, rfbEncodingServerIdentity) + "test 1.0!"));
    EXPECT_TRUE(SupportsClient2Server(sc.client, rfbPointerEvent));
    EXPECT_FALSE(SupportsClient2Server(sc.client, rfbKeyEvent));
    EXPECT_TRUE(log.contains("Connected to Server \"test 1.0!\""));
    // the update request is no longer supported either, so nothing more was sent
    EXPECT_TRUE(log.contains("00: 0020 0000 0000 0000 - 0000 0000 0000 0000\n"));
}

TEST(ClientDispatch, OverlongTextsAreDroppedAndTheSessionGoesOn) {
    ClientLogCapture log;
    SocketClient sc;
    Events::last() = {};
    sc.client->ReceivedCutText = Events::cutText;
    sc.client->ReceivedTextChat = Events::textChat;
    std::string bigCut = bytes({3, 0, 0, 0});
    // One byte more than 16 MiB, 16777217 in all. The text is sent in full because the client has
    // to read it off the stream even though it drops it.
    put32(bigCut, (16u << 20) + 1);
    bigCut += std::string((16u << 20) + 1, 'z');
    ASSERT_TRUE(sc.handle(bigCut));
    EXPECT_TRUE(Events::last().cut.empty());
    EXPECT_TRUE(log.contains("ServerCutText of 16777217 bytes dropped"));
    std::string bigChat = bytes({11, 0, 0, 0});
    put32(bigChat, 5000);
    ASSERT_TRUE(sc.handle(bigChat + std::string(5000, 'q')));
    EXPECT_TRUE(log.contains("TextChat of 5000 bytes dropped"));
    // A short text right after the dropped ones shows that the client consumed them exactly. Any
    // leftover byte would be taken for a message type.
    ASSERT_TRUE(sc.handle(bytes({3, 0, 0, 0, 0, 0, 0, 2}) + "ok"));
    EXPECT_EQ(Events::last().cut, "ok");
}

TEST(ClientDispatch, UnknownMessagesGoToExtensionsFirst) {
    // The extension is static because the registry keeps using it after this test. A handler
    // returns 0 for a type it doesn't know, and true once it has read the rest of its message,
    // here the three bytes after type 77. Type 78 is claimed by no handler and fails.
    static rfbClientProtocolExtension extension = {
        nullptr, nullptr,
        [](rfbClient* client, rfbServerToClientMsg* message) -> rfbBool {
            if (message->type != 77) return 0;
            char rest[3];
            return ReadFromRFBServer(client, rest, 3);
        },
        nullptr};
    static bool registered = false;
    if (!registered) rfbClientRegisterExtension(&extension);
    registered = true;
    ClientLogCapture log;
    SocketClient sc;
    ASSERT_TRUE(sc.handle(bytes({77, 1, 2, 3})));
    EXPECT_FALSE(sc.handle(bytes({78})));
    EXPECT_TRUE(log.contains("Unknown message type 78 from VNC server\n"));
}

// ---------------------------------------------------------------- reading

TEST(ClientReading, SmallReadsAreServedFromTheBuffer) {
    SocketClient sc;
    sc.send("abcd");
    // Gives all four bytes time to arrive, so that the client's first read can take them together
    // and the count of 3 below holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char out[4] = {};
    ASSERT_TRUE(ReadFromRFBServer(sc.client, out, 1));
    EXPECT_EQ(sc.client->readAvailable, 3);  // the rest came with the same read
    ASSERT_TRUE(ReadFromRFBServer(sc.client, out + 1, 3));
    EXPECT_EQ(std::string(out, 4), "abcd");
}

TEST(ClientReading, LargeReadTakesTheBufferedPartFirst) {
    SocketClient sc;
    std::string data;
    // Multiplying by 31 gives a byte pattern that repeats only after 256 bytes, so most misplaced
    // or lost pieces would change the result.
    for (int i = 0; i < 10100; i++) data += static_cast<char>(i * 31);
    sc.send(data.substr(0, 101));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char first;
    ASSERT_TRUE(ReadFromRFBServer(sc.client, &first, 1));
    EXPECT_EQ(sc.client->readAvailable, 100);
    sc.send(data.substr(101));
    std::string out(10000, '\0');
    // The 10000 bytes are made up of the 100 already buffered and 9900 from the socket. 99 bytes
    // are still unread, and the zero below shows that the large read didn't pull them into the
    // buffer.
    ASSERT_TRUE(ReadFromRFBServer(sc.client, out.data(), 10000));
    EXPECT_EQ(out, data.substr(1, 10000));
    EXPECT_EQ(sc.client->readAvailable, 0);
}

TEST(ClientReading, WaitForMessageSeesBufferedData) {
    SocketClient sc;
    // two bells in one segment: after the first is handled the second sits
    // in the read-ahead buffer, with nothing more on the socket
    sc.send(bytes({2, 2}));
    ASSERT_GT(WaitForMessage(sc.client, 1000000), 0);
    ASSERT_TRUE(HandleRFBServerMessage(sc.client));
    EXPECT_EQ(sc.client->readAvailable, 1);
    // The socket is empty and the time-out is zero, so the 1 can come only from the buffer. A wait
    // that looked at the socket alone would miss the second bell until the server sent something
    // else.
    EXPECT_EQ(WaitForMessage(sc.client, 0), 1);
    ASSERT_TRUE(HandleRFBServerMessage(sc.client));
    EXPECT_EQ(WaitForMessage(sc.client, 1000), 0);
}

TEST(ClientReading, ServerClosingIsReported) {
    ClientLogCapture log;
    SocketClient sc;
    // Type 0 starts a framebuffer update, whose header is 4 bytes long. The connection ends after
    // 2 of them, in the middle of a message.
    sc.send(bytes({0, 0}));
    sc.closeServer();
    EXPECT_FALSE(HandleRFBServerMessage(sc.client));
    EXPECT_TRUE(log.contains("VNC server closed connection\n"));
}

TEST(ClientReading, PlaybackFileChecksAndWrites) {
    ClientLogCapture log;
    char path[] = "/tmp/rastra-play-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "notALog00", 9), 9);
    close(fd);
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->serverPortNumber = -1;
    // The record owns its host name, so the old string is freed and the new one is a heap copy.
    free(client->serverHostName);
    client->serverHostName = strdup(path);
    EXPECT_FALSE(ConnectToRFBServer(client, path, -1));
    EXPECT_TRUE(log.contains(std::string("File ") + path + " was not recorded by vncrec.\n"));
    // In playback there is no server to write to. Writes report success, and waiting says at once
    // that data is there, so code written for a live connection can run unchanged.
    EXPECT_TRUE(WriteToRFBServer(client, "ignored", 7));
    EXPECT_EQ(WaitForMessage(client, 0), 1);
    rfbClientCleanup(client);
    unlink(path);
}

TEST(ClientSockets, SmallFunctions) {
    // Addresses come back in network byte order, hence htonl in the comparisons. An empty name
    // means this machine.
    unsigned int addr = 0;
    ASSERT_TRUE(StringToIPAddr("", &addr));
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(StringToIPAddr("10.1.2.3", &addr));
    EXPECT_EQ(addr, htonl(0x0A010203));
    ASSERT_TRUE(StringToIPAddr("localhost", &addr));
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_FALSE(StringToIPAddr("no-such-host.invalid", &addr));
    auto [a, b] = testutil::tcpPair();
    EXPECT_TRUE(SameMachine(a));
    EXPECT_TRUE(SetDSCP(a, 0x20));
    close(a);
    close(b);
    ClientLogCapture log;
    // A socket path has to fit in the fixed array of sockaddr_un, which is much shorter than 200
    // characters.
    EXPECT_EQ(ConnectClientToUnixSock(std::string(200, 'x').c_str()), -1);
    EXPECT_EQ(ConnectClientToTcpAddr6("::1", 5900), -1);
    EXPECT_TRUE(log.contains("ConnectClientToTcpAddr6: IPv6 disabled\n"));
}

TEST(ClientSockets, FindFreeTcpPortSkipsTakenPorts) {
    std::vector<int> held;
    // Holding the two ports makes the function go on to a lower one. Binding is enough to take a
    // port, with no need to listen. If another program already has one of them, the test releases
    // what it holds and is skipped.
    for (int port : {5599, 5598}) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            close(s);
            for (int h : held) close(h);
            GTEST_SKIP() << "port " << port << " is in use on this machine";
        }
        held.push_back(s);
    }
    int port = FindFreeTcpPort();
    EXPECT_LE(port, 5597);
    EXPECT_GT(port, 5500);
    for (int h : held) close(h);
}

TEST(ClientSockets, ListenModeAcceptsAReverseConnection) {
    ClientLogCapture log;
    testutil::TestScreen ts(32, 16);
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->listenPortNumber = testutil::freePort();
    client->listenAddress = "127.0.0.1";
    client->applicationName = "viewer";
    // time-out first: nothing connects
    EXPECT_EQ(listenForIncomingConnectionsNoFork(client, 1000), 0);
    EXPECT_TRUE(log.contains("viewer -listennofork: Listening on port"));
    // The server needs its own thread, because a reverse connection takes both sides at once: it
    // connects while this thread waits, then serves the handshake that InitialiseRFBConnection
    // runs here.
    std::thread server([&] {
        rfbClientPtr cl = rfbReverseConnection(ts.screen, const_cast<char*>("127.0.0.1"), client->listenPortNumber);
        EXPECT_NE(cl, nullptr);
        testutil::pumpUntil(ts.screen, [&] { return cl != nullptr && cl->state == rfbStateNormal; });
    });
    EXPECT_GT(listenForIncomingConnectionsNoFork(client, 5000000), 0);
    // The listening socket is closed once a connection has been accepted. The session goes on over
    // the accepted one.
    EXPECT_EQ(client->listenSocket, -1);
    EXPECT_TRUE(InitialiseRFBConnection(client)) << log.text();
    server.join();
    EXPECT_EQ(client->serverInit.framebufferWidth, 32);
    rfbClientCleanup(client);
}

// ---------------------------------------------------------------- round trips

TEST(ClientRoundTrip, RawAndCopyRectFollowTheScreen) {
    clientutil::RoundTrip rt(97, 33);
    // i * 7 alone would repeat every 256 bytes. The slowly growing second term breaks the
    // repetition, so rows that were copied to the wrong place don't look right by chance.
    for (size_t i = 0; i < rt.fb.size(); i++) rt.fb[i] = static_cast<uint8_t>(i * 7 + i / 397);
    for (const auto& f : clientutil::clientFormats()) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(rt.connect("copyrect raw", &f.format));
        EXPECT_TRUE(rt.pumpUntilEqual());
        // a scroll the server sends as CopyRect, then new pixels
        rfbDoCopyRect(rt.screen, 0, 0, 97, 30, 0, -3);
        EXPECT_TRUE(rt.pumpUntilEqual());
        // Flips bits in every byte of the first five rows (97 pixels of 4 bytes each). The server
        // can't see direct writes to its framebuffer, so changed() has to follow.
        for (size_t i = 0; i < 97 * 4 * 5; i++) rt.fb[i] ^= 0x5A;
        rt.changed();
        EXPECT_TRUE(rt.pumpUntilEqual());
    }
}

TEST(ClientRoundTrip, RecordedSessionPlaysBack) {
    char path[] = "/tmp/rastra-rec-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    clientutil::RoundTrip rt(40, 20);
    for (size_t i = 0; i < rt.fb.size(); i++) rt.fb[i] = static_cast<uint8_t>(i * 3);
    ASSERT_TRUE(rt.connect("raw", nullptr, 3, 5, [&](rfbClient* c) { ASSERT_TRUE(rfbClientRecordSession(c, path)); }));
    ASSERT_TRUE(rt.pumpUntilEqual());
    // The pixels are copied before the client is disconnected, to be compared with the playback.
    auto live = rt.clientPixels();
    rt.disconnect();

    ClientLogCapture log;
    rfbClient* client = rfbGetClient(8, 3, 4);
    std::string play = path;
    char arg0[] = "player", arg1[] = "-play";
    char* argv[] = {arg0, arg1, play.data()};
    int argc = 3;
    ASSERT_TRUE(rfbInitClient(client, &argc, argv)) << log.text();
    client->playback->noDelay = 1;
    // Playback handles one recorded message after another until the call fails, which is how the
    // end of the file shows. The comparison that follows tells whether everything before it was
    // played.
    while (HandleRFBServerMessage(client)) {
    }
    size_t n = size_t(40) * 20 * 4;
    EXPECT_EQ(std::vector<uint8_t>(client->frameBuffer, client->frameBuffer + n), live);
    free(client->frameBuffer);
    rfbClientCleanup(client);
    unlink(path);
}

// Everything our server sends reaches the client's callbacks, and what the
// client sends reaches the server's.
struct BothWays {
    static BothWays& seen() {
        static BothWays b;
        return b;
    }
    // The server's callbacks take this lock to write serverCut, key and the pointer fields. The
    // client's callbacks write their own fields without it.
    std::mutex mutex;
    std::string serverCut, clientCut;
    uint32_t key = 0;
    int pointerX = -1, pointerMask = -1, bells = 0, cursorW = 0, xvpCode = -1;
};

TEST(ClientWithOurServer, MessagesBothWays) {
    clientutil::RoundTrip rt(40, 20);
    BothWays& seen = BothWays::seen();
    rt.screen->onKeyEvent = [](rfbBool down, uint32_t key, rfbClientPtr) {
        std::lock_guard<std::mutex> g(BothWays::seen().mutex);
        // Only the press is recorded, so a release that came later would not change the value.
        if (down) BothWays::seen().key = key;
    };
    rt.screen->onPointerEvent = [](int mask, int x, int, rfbClientPtr) {
        std::lock_guard<std::mutex> g(BothWays::seen().mutex);
        BothWays::seen().pointerX = x;
        BothWays::seen().pointerMask = mask;
    };
    rt.screen->onCutText = [](char* text, int length, rfbClientPtr) {
        std::lock_guard<std::mutex> g(BothWays::seen().mutex);
        BothWays::seen().serverCut.assign(text, size_t(length));
    };
    rt.screen->onXvp = [](rfbClientPtr cl, uint8_t, uint8_t code) -> rfbBool {
        // The server answers with the code plus one. The test sends 2 and waits for 3, so the
        // value it sees must have gone to the server and back.
        rfbSendXvp(cl, 1, static_cast<uint8_t>(code + 1));
        return RFB_TRUE;
    };
    rt.screen->getLedState = [](rfbScreen*) { return 5; };
    ASSERT_TRUE(rt.connect("raw", nullptr, 3, 5, [](rfbClient* c) {
        c->acceptResize = 1;
        c->RingBell = [](rfbClient*) { BothWays::seen().bells++; };
        c->ReceivedCutText = [](rfbClient*, const char* text, int len) { BothWays::seen().clientCut.assign(text, size_t(len)); };
        c->CursorShapeChanged = [](rfbClient*, int, int, int w, int, int) { BothWays::seen().cursorW = w; };
        c->ReceivedXvpMessage = [](rfbClient*, uint8_t, uint8_t code) { BothWays::seen().xvpCode = code; };
    }));
    ASSERT_TRUE(rt.pumpUntilEqual());

    rfbSendBell(rt.screen);
    char cut[] = "from the server";
    rfbSendServerCutText(rt.screen, cut, 15);
    EXPECT_TRUE(rt.pumpMessagesUntil([&] { return seen.bells == 1 && seen.clientCut == "from the server"; }));
    rt.changed();
    EXPECT_TRUE(rt.pumpMessagesUntil([&] { return rt.client->keyboardLedState == 5; }));
    // Five columns by two rows, one character per pixel, ten in all.
    static const char shape[] = "xxxx.x..x.";
    rfbSetCursor(rt.screen, rfbMakeXCursor(5, 2, shape, nullptr));
    rt.changed();
    EXPECT_TRUE(rt.pumpMessagesUntil([&] { return seen.cursorW == 5; }));

    ASSERT_TRUE(SendKeyEvent(rt.client, 0xFF0D, RFB_TRUE));
    ASSERT_TRUE(SendPointerEvent(rt.client, 17, 3, 1));
    char text[] = "from the client";
    ASSERT_TRUE(SendClientCutText(rt.client, text, 15));
    // SendXvpMsg also returns true when xvp is unsupported and nothing is sent, so this check
    // keeps a missing xvp from appearing later as a plain time-out.
    ASSERT_TRUE(SupportsClient2Server(rt.client, rfbXvp));
    ASSERT_TRUE(SendXvpMsg(rt.client, 1, 2));
    EXPECT_TRUE(rt.pumpMessagesUntil([&] {
        std::lock_guard<std::mutex> g(seen.mutex);
        return seen.key == 0xFF0D && seen.pointerX == 17 && seen.pointerMask == 1 &&
               seen.serverCut == "from the client" && seen.xvpCode == 3;
    }));

    // a new framebuffer size reaches the client, then its pixels
    std::vector<uint8_t> bigger(50 * 30 * 4);
    for (size_t i = 0; i < bigger.size(); i++) bigger[i] = static_cast<uint8_t>(i * 11);
    // After the swap the old pixels live on in bigger until the test ends. That keeps them valid
    // for the server until the next line gives it the new framebuffer.
    rt.fb.swap(bigger);
    rfbNewFramebuffer(rt.screen, reinterpret_cast<char*>(rt.fb.data()), 50, 30, 8, 3, 4);
    EXPECT_TRUE(rt.pumpMessagesUntil([&] { return rt.client->frameBufferWidth == 50; }));
    EXPECT_TRUE(rt.pumpUntilEqual());
    rfbSetCursor(rt.screen, nullptr);
}

}  // namespace
