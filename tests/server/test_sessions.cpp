// Sessions over real loopback connections: greeting, version exchange,
// ClientInit and ServerInit, shared policies, iterators, hold and refusal.
#include <cstring>

#include "protocol/rfbswap.h"
#include "support/test_util.h"

using testutil::LogCapture;
using testutil::TestScreen;

namespace {

struct Session {
    rfbClientPtr cl = nullptr;
    int peer = -1;
};

class SessionTest : public ::testing::Test {
protected:
    TestScreen t;
    LogCapture log;
    std::vector<int> peers;
    Session add() {
        Session s;
        s.peer = t.addSession(&s.cl);
        peers.push_back(s.peer);
        if (s.cl) {
            EXPECT_EQ(testutil::readBytes(s.peer, 12), "RFB 003.008\n");
        }
        return s;
    }
    void TearDown() override {
        for (int p : peers) close(p);
    }
    // Feeds bytes to the session and lets it handle one unit of input.
    void feed(const Session& s, const std::string& bytes) {
        testutil::writeAll(s.peer, bytes);
        rfbProcessClientMessage(s.cl);
    }
};

TEST_F(SessionTest, GreetingUsesTheAdvertisedVersion) {
    t.screen->advertisedMinor = 7;
    rfbClientPtr cl = nullptr;
    int peer = t.addSession(&cl);
    peers.push_back(peer);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(testutil::readBytes(peer, 12), "RFB 003.007\n");
    EXPECT_EQ(cl->state, rfbStateProtocolVersion);
    EXPECT_STREQ(cl->host, "127.0.0.1");
    EXPECT_EQ(cl->chosenEncoding, -1);
    EXPECT_EQ(cl->pendingPtrX, -1);
    EXPECT_EQ(cl->ledState, -1);
    EXPECT_EQ(cl->requestedQuality, -1);
    EXPECT_EQ(cl->zlibDeflateLevel, 5);
    EXPECT_EQ(cl->tightCompression, 6);
    EXPECT_EQ(cl->correTileW, 48);
    EXPECT_EQ(cl->translatePixels, &rfbTranslateNone);
    EXPECT_EQ(memcmp(&cl->format, &t.screen->screenFormat, sizeof cl->format), 0);
    EXPECT_EQ(sraRgnCountRects(cl->dirtyArea), 1);
    EXPECT_TRUE(sraRgnEmpty(cl->wantedArea));
    EXPECT_TRUE(FD_ISSET(cl->sock, &t.screen->watchedFds));
    EXPECT_EQ(t.screen->scaledUserCount, 1);
}

struct VersionCase {
    const char* text;
    bool accepted;
    int minor;
    const char* logLine;
};

class SessionVersion : public SessionTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SessionVersion, ViewerVersionAcceptedOrRefused) {
    const VersionCase& c = GetParam();
    Session s = add();
    ASSERT_NE(s.cl, nullptr);
    feed(s, std::string(c.text, 12));
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    if (c.accepted) {
        EXPECT_EQ(s.cl->peerMajor, 3);
        EXPECT_EQ(s.cl->peerMinor, c.minor);
    } else {
        EXPECT_EQ(s.cl->sock, -1);
        EXPECT_EQ(s.cl->peerMajor, 0);
        EXPECT_TRUE(testutil::peerClosed(s.peer));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SessionVersion,
    ::testing::Values(
        VersionCase{"RFB 003.008\n", true, 8, "Protocol version sent 3.8, using 3.8\n"},
        VersionCase{"RFB 003.003\n", true, 3, "Client Protocol Version 3.3\n"},
        VersionCase{"RFB 003.889\n", true, 889, "Protocol version sent 3.889, using 3.889\n"},
        VersionCase{"RFB 004.000\n", false, 0, "RFB protocol version mismatch - server 3.8, client 4.0"},
        VersionCase{"HTTP/1.1 200", false, 0, "rfbProcessClientProtocolVersion: not a valid RFB client: HTTP/1.1 200\n"}));

TEST_F(SessionTest, ShortVersionThenCloseIsClientGone) {
    Session s = add();
    testutil::writeAll(s.peer, "RFB 003");
    shutdown(s.peer, SHUT_WR);
    rfbProcessClientMessage(s.cl);
    EXPECT_EQ(s.cl->sock, -1);
    EXPECT_TRUE(log.contains("rfbProcessClientProtocolVersion: client gone\n"));
}

// Skips the security step, which has its own tests.
void toInitialisation(const Session& s) { s.cl->state = rfbStateInitialisation; }

TEST_F(SessionTest, ServerInitCarriesGeometryFormatAndAtMost127NameBytes) {
    std::string name(200, 'n');
    t.screen->desktopName = name.c_str();
    Session s = add();
    toInitialisation(s);
    feed(s, std::string(1, '\1'));
    EXPECT_EQ(s.cl->state, rfbStateNormal);
    std::string init = testutil::readBytes(s.peer, 24 + 127);
    ASSERT_EQ(init.size(), 24u + 127u);
    const auto* b = reinterpret_cast<const uint8_t*>(init.data());
    EXPECT_EQ(rastra::wire::get16(b), 64);
    EXPECT_EQ(rastra::wire::get16(b + 2), 48);
    EXPECT_EQ(b[4], 32);  // bits per pixel
    EXPECT_EQ(b[5], 32);  // depth
    EXPECT_EQ(b[7], 1);   // true colour (any non-zero)
    EXPECT_EQ(rastra::wire::get16(b + 8), 255);  // red max, network order
    EXPECT_EQ(rastra::wire::get32(b + 20), 127u);
    EXPECT_EQ(init.substr(24), std::string(127, 'n'));
    t.screen->desktopName = "RastraServer";
}

struct ShareCase {
    const char* name;
    bool alwaysShared, neverShared, dontDisconnect, sharedFlag, reverse;
    bool oldStaysOpen, newStaysOpen;
};

class SessionSharing : public SessionTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(SessionSharing, PolicyDecidesWhoStays) {
    const ShareCase& c = GetParam();
    t.screen->alwaysShared = c.alwaysShared ? RFB_TRUE : RFB_FALSE;
    t.screen->neverShared = c.neverShared ? RFB_TRUE : RFB_FALSE;
    t.screen->dontDisconnect = c.dontDisconnect ? RFB_TRUE : RFB_FALSE;
    Session old = add();
    old.cl->state = rfbStateNormal;
    Session handshaking = add();  // still in its handshake: never affected
    Session newcomer = add();
    newcomer.cl->isReverse = c.reverse ? RFB_TRUE : RFB_FALSE;
    toInitialisation(newcomer);
    feed(newcomer, std::string(1, c.sharedFlag ? '\1' : '\0'));
    EXPECT_EQ(old.cl->sock != -1, c.oldStaysOpen) << c.name;
    EXPECT_EQ(newcomer.cl->sock != -1, c.newStaysOpen) << c.name;
    EXPECT_NE(handshaking.cl->sock, -1) << c.name;
    if (!c.oldStaysOpen) {
        EXPECT_TRUE(log.contains("Not shared - closing connection to client 127.0.0.1\n"));
    }
    if (!c.newStaysOpen) {
        EXPECT_TRUE(log.contains("-dontdisconnect: Not shared & existing client\n"));
        EXPECT_TRUE(log.contains("  refusing new client 127.0.0.1\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, SessionSharing,
    ::testing::Values(ShareCase{"shared flag", false, false, false, true, false, true, true},
                      ShareCase{"exclusive closes others", false, false, false, false, false, false, true},
                      ShareCase{"exclusive refused with dontDisconnect", false, false, true, false, false, true, false},
                      ShareCase{"alwaysShared overrides flag 0", true, false, false, false, false, true, true},
                      ShareCase{"neverShared overrides flag 1", false, true, false, true, false, false, true},
                      ShareCase{"neverShared beats alwaysShared", true, true, false, true, false, false, true},
                      ShareCase{"reverse never disconnects", false, true, false, false, true, true, true}),
    [](const ::testing::TestParamInfo<ShareCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(SessionTest, ReasonStringsAreFramedAndClose) {
    Session a = add();
    rfbClientSendString(a.cl, "go away");
    std::string got = testutil::readBytes(a.peer, 11);
    EXPECT_EQ(got, std::string("\0\0\0\7go away", 11));
    EXPECT_TRUE(testutil::peerClosed(a.peer));
    EXPECT_TRUE(log.contains("rfbClientSendString(\"go away\")\n"));

    Session b = add();
    rfbClientConnFailed(b.cl, "no");
    got = testutil::readBytes(b.peer, 10);
    EXPECT_EQ(got, std::string("\0\0\0\0\0\0\0\2no", 10));
    EXPECT_TRUE(testutil::peerClosed(b.peer));
    EXPECT_EQ(b.cl->sock, -1);
    EXPECT_TRUE(log.contains("rfbClientConnFailed(\"no\")\n"));
}

TEST_F(SessionTest, IteratorsKeepReferenceCountsBalanced) {
    Session a = add(), b = add(), c = add();
    // newest first
    rfbClientIteratorPtr it = rfbGetClientIterator(t.screen);
    EXPECT_EQ(rfbClientIteratorHead(it), c.cl);
    EXPECT_EQ(c.cl->refCount, 1);
    EXPECT_EQ(rfbClientIteratorNext(it), b.cl);
    EXPECT_EQ(c.cl->refCount, 0);
    EXPECT_EQ(b.cl->refCount, 1);
    EXPECT_EQ(rfbClientIteratorNext(it), a.cl);
    EXPECT_EQ(rfbClientIteratorNext(it), nullptr);
    EXPECT_EQ(rfbClientIteratorNext(it), c.cl);  // starts again at the head
    rfbReleaseClientIterator(it);
    for (const Session* s : {&a, &b, &c}) EXPECT_EQ(s->cl->refCount, 0);

    rfbCloseClient(b.cl);
    EXPECT_EQ(testutil::sessionCount(t.screen), 2);
    EXPECT_EQ(testutil::sessionCount(t.screen, true), 3);
}

rfbBool extensionCreated(rfbClientPtr, void** data) {
    *data = malloc(16);  // the extension's own: freed on close or by disabling it
    return RFB_TRUE;
}
int readyCalls = 0, closedCalls = 0;
rfbBool extensionNotReady(rfbClientPtr, void*) {
    readyCalls++;
    return RFB_FALSE;
}
void extensionClosed(rfbClientPtr, void* data) {
    closedCalls++;
    free(data);
}

TEST_F(SessionTest, ExtensionsSeeCreationReadinessAndClose) {
    rfbProtocolExtension ext{};
    ext.clientCreated = extensionCreated;
    ext.clientClosed = extensionClosed;
    rfbRegisterProtocolExtension(&ext);
    readyCalls = closedCalls = 0;
    Session a = add();
    EXPECT_NE(rfbGetExtensionClientData(a.cl, &ext), nullptr);
    rfbCloseClient(a.cl);
    EXPECT_EQ(closedCalls, 1);

    ext.clientReady = extensionNotReady;
    Session b = add();
    toInitialisation(b);
    feed(b, std::string(1, '\1'));
    EXPECT_EQ(readyCalls, 1);
    log.clear();
    EXPECT_EQ(rfbGetExtensionClientData(b.cl, &ext), nullptr);  // disabled, data freed
    EXPECT_EQ(log.text(), "Extension is not enabled !\n");
    rfbUnregisterProtocolExtension(&ext);
}

enum rfbNewClientAction decision = rfbClientAccept;
enum rfbNewClientAction decide(rfbClientPtr) { return decision; }

TEST_F(SessionTest, NewSessionHookHoldsOrRefuses) {
    t.screen->onNewSession = decide;
    t.listenOnFreePort();

    decision = rfbClientRefuse;
    rfbClientPtr refused = nullptr;
    int p1 = t.addSession(&refused);
    peers.push_back(p1);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(testutil::peerClosed(p1));
    EXPECT_EQ(testutil::sessionCount(t.screen, true), 0);

    decision = rfbClientOnHold;
    Session held = add();
    ASSERT_NE(held.cl, nullptr);
    EXPECT_TRUE(held.cl->onHold);
    testutil::writeAll(held.peer, "RFB 003.008\n");
    for (int i = 0; i < 5; i++) rfbProcessEvents(t.screen, 10000);
    EXPECT_EQ(held.cl->peerMinor, 0) << "input of a held session was read";
    rfbRefuseOnHoldClient(held.cl);
    EXPECT_EQ(testutil::sessionCount(t.screen, true), 0);
    decision = rfbClientAccept;
}

TEST_F(SessionTest, ReverseConnectionIsMarkedAndGreets) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testutil::loopback(0);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    char host[] = "127.0.0.1";
    rfbClientPtr cl = rfbReverseConnection(t.screen, host, ntohs(a.sin_port));
    ASSERT_NE(cl, nullptr);
    EXPECT_TRUE(cl->isReverse);
    int viewer = accept(l, nullptr, nullptr);
    peers.push_back(viewer);
    close(l);
    EXPECT_EQ(testutil::readBytes(viewer, 12), "RFB 003.008\n");
    EXPECT_TRUE(log.contains("Making connection to client on host 127.0.0.1 port"));
}

}  // namespace
