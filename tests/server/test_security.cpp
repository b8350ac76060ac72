// Security negotiation over real loopback sessions, driven byte by byte as a
// viewer would: the offer, the None and VNC-authentication paths, the
// SecurityResult, the password sources and the handler registry.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/rfbswap.h"
#include "support/test_util.h"

using testutil::LogCapture;
using testutil::TestScreen;

namespace {

std::string u32(uint32_t v) {
    char b[4];
    rastra::wire::put32(b, v);
    return std::string(b, 4);
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

struct Session {
    rfbClientPtr cl = nullptr;
    int peer = -1;
};

class SecurityTest : public ::testing::Test {
protected:
    TestScreen t;
    LogCapture log;
    std::vector<int> peers;
    const char* listPasswords[3] = {"secret", "viewer", nullptr};

    void TearDown() override {
        for (int p : peers) close(p);
    }

    // A session past the greeting that has sent "RFB 003.<minor>".
    Session connect(int minor, bool reverse = false) {
        Session s;
        s.peer = t.addSession(&s.cl);
        peers.push_back(s.peer);
        EXPECT_NE(s.cl, nullptr);
        if (!s.cl) return s;
        EXPECT_EQ(testutil::readBytes(s.peer, 12), "RFB 003.008\n");
        s.cl->isReverse = reverse ? RFB_TRUE : RFB_FALSE;
        char version[13];
        snprintf(version, sizeof version, "RFB 003.%03d\n", minor);
        feed(s, version);
        return s;
    }
    void feed(const Session& s, const std::string& data) {
        testutil::writeAll(s.peer, data);
        rfbProcessClientMessage(s.cl);
    }
    // The 3.7+ offer: count byte and types.
    std::string readOffer(const Session& s) {
        std::string count = testutil::readBytes(s.peer, 1);
        if (count.size() != 1) return "<nothing>";
        return testutil::readBytes(s.peer, static_cast<uint8_t>(count[0]));
    }
    // Reads a ServerInit and checks it describes the test screen.
    void expectServerInit(const Session& s) {
        std::string head = testutil::readBytes(s.peer, 24);
        ASSERT_EQ(head.size(), 24u);
        EXPECT_EQ(rastra::wire::get16(head.data()), 64);
        EXPECT_EQ(rastra::wire::get16(head.data() + 2), 48);
        const uint32_t nameLen = rastra::wire::get32(head.data() + 20);
        EXPECT_EQ(testutil::readBytes(s.peer, nameLen), "RastraServer");
        EXPECT_EQ(s.cl->state, rfbStateNormal);
    }
    void usePasswordList() {
        t.screen->passwordSource = listPasswords;
        t.screen->checkPassword = rfbCheckPasswordByList;
    }
};

// ------------------------------------------------------------ 3.3 style

struct OldStyleCase {
    const char* name;
    bool password, reverse;
    uint32_t type;
};
void PrintTo(const OldStyleCase& c, std::ostream* os) { *os << c.name; }

class SecurityOldStyle : public SecurityTest, public ::testing::WithParamInterface<OldStyleCase> {};

TEST_P(SecurityOldStyle, ServerDecidesTheType) {
    const OldStyleCase& c = GetParam();
    if (c.password) usePasswordList();
    Session s = connect(3, c.reverse);
    EXPECT_EQ(testutil::readBytes(s.peer, 4), u32(c.type));
    if (c.type == rfbSecurityVncAuth) {
        std::string challenge = testutil::readBytes(s.peer, CHALLENGESIZE);
        ASSERT_EQ(challenge.size(), 16u);
        EXPECT_EQ(memcmp(challenge.data(), s.cl->challengeBytes, CHALLENGESIZE), 0);
        EXPECT_EQ(s.cl->state, rfbStateAuthentication);
    } else {
        // straight to ClientInit: the next bytes are ServerInit, no SecurityResult
        EXPECT_EQ(s.cl->state, rfbStateInitialisation);
        feed(s, "\1");
        expectServerInit(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Security, SecurityOldStyle,
                         ::testing::Values(OldStyleCase{"NoPassword", false, false, rfbSecurityNone},
                                           OldStyleCase{"Password", true, false, rfbSecurityVncAuth},
                                           OldStyleCase{"ReverseWithPassword", true, true, rfbSecurityNone}),
                         [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ 3.7+ offer and None

struct OfferCase {
    const char* name;
    int minor;
    bool password, reverse;
    std::string offer;
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class SecurityOffer : public SecurityTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(SecurityOffer, ListHoldsTheBuiltInType) {
    const OfferCase& c = GetParam();
    if (c.password) usePasswordList();
    Session s = connect(c.minor, c.reverse);
    EXPECT_EQ(readOffer(s), c.offer);
    EXPECT_EQ(s.cl->state, rfbStateSecurityType);
}

INSTANTIATE_TEST_SUITE_P(Security, SecurityOffer,
                         ::testing::Values(OfferCase{"V37NoPassword", 7, false, false, bytes({1})},
                                           OfferCase{"V38NoPassword", 8, false, false, bytes({1})},
                                           OfferCase{"V38Password", 8, true, false, bytes({2})},
                                           OfferCase{"V3889Password", 889, true, false, bytes({2})},
                                           OfferCase{"V38ReverseWithPassword", 8, true, true, bytes({1})}),
                         [](const auto& i) { return std::string(i.param.name); });

struct NoneCase {
    const char* name;
    int minor;
    bool reverseWithPassword;
    bool securityResult;  // a 32-bit 0 follows the choice
    bool impliedInit;     // ServerInit comes without a ClientInit
};
void PrintTo(const NoneCase& c, std::ostream* os) { *os << c.name; }

class SecurityNone : public SecurityTest, public ::testing::WithParamInterface<NoneCase> {};

TEST_P(SecurityNone, ChoiceLeadsToServerInit) {
    const NoneCase& c = GetParam();
    if (c.reverseWithPassword) usePasswordList();
    Session s = connect(c.minor, c.reverseWithPassword);
    ASSERT_EQ(readOffer(s), bytes({1}));
    feed(s, bytes({1}));
    EXPECT_TRUE(log.contains("rfbProcessClientSecurityType: executing handler for type 1\n")) << log.text();
    EXPECT_EQ(log.contains("returning securityResult for client rfb version >= 3.8\n"), c.securityResult);
    if (c.securityResult) {
        EXPECT_EQ(testutil::readBytes(s.peer, 4), u32(0));
    }
    if (!c.impliedInit) {
        EXPECT_EQ(s.cl->state, rfbStateInitialisation);
        feed(s, "\1");
    }
    // with a stray SecurityResult the width would read as 0
    expectServerInit(s);
}

INSTANTIATE_TEST_SUITE_P(Security, SecurityNone,
                         ::testing::Values(NoneCase{"V37", 7, false, false, false},
                                           NoneCase{"V38", 8, false, true, false},
                                           NoneCase{"V3889", 889, false, false, true},
                                           NoneCase{"V38Reverse", 8, true, true, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ refused choices

struct WrongTypeCase {
    const char* name;
    bool password;
    int type;
};
void PrintTo(const WrongTypeCase& c, std::ostream* os) { *os << c.name; }

class SecurityWrongType : public SecurityTest, public ::testing::WithParamInterface<WrongTypeCase> {};

TEST_P(SecurityWrongType, TypeNotOfferedIsRefused) {
    const WrongTypeCase& c = GetParam();
    if (c.password) usePasswordList();
    Session s = connect(8);
    readOffer(s);
    feed(s, bytes({c.type}));
    EXPECT_TRUE(log.contains("rfbProcessClientSecurityType: wrong security type (" + std::to_string(c.type) +
                             ") requested\n"))
        << log.text();
    EXPECT_FALSE(log.contains("executing handler"));
    EXPECT_EQ(s.cl->sock, -1);
    EXPECT_TRUE(testutil::peerClosed(s.peer));
}

INSTANTIATE_TEST_SUITE_P(Security, SecurityWrongType,
                         ::testing::Values(WrongTypeCase{"NoneWithPassword", true, 1},
                                           WrongTypeCase{"InvalidWithPassword", true, 0},
                                           WrongTypeCase{"UnregisteredTight", true, 16},
                                           WrongTypeCase{"VncAuthWithoutPassword", false, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SecurityTest, ViewerGoneBeforeChoosing) {
    Session s = connect(8);
    readOffer(s);
    shutdown(s.peer, SHUT_WR);
    rfbProcessClientMessage(s.cl);
    EXPECT_TRUE(log.contains("rfbProcessClientSecurityType: client gone\n"));
    EXPECT_EQ(s.cl->sock, -1);
}

// ------------------------------------------------------------ VNC authentication

enum class Source { List, File, MissingFile };

struct AuthCase {
    const char* name;
    int minor;
    Source source;
    const char* typed;  // the password the viewer uses
    bool ok;
    bool viewOnly;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class SecurityVncAuth : public SecurityTest, public ::testing::WithParamInterface<AuthCase> {
protected:
    std::string path;
    void TearDown() override {
        if (!path.empty()) unlink(path.c_str());
        SecurityTest::TearDown();
    }
    // Walks the viewer to the point where the challenge has arrived.
    std::string challengeFor(const Session& s) {
        if (s.cl->peerMinor <= 6) {
            EXPECT_EQ(testutil::readBytes(s.peer, 4), u32(rfbSecurityVncAuth));
        } else {
            EXPECT_EQ(readOffer(s), bytes({2}));
            feed(s, bytes({2}));
        }
        return testutil::readBytes(s.peer, CHALLENGESIZE);
    }
};

TEST_P(SecurityVncAuth, ResponseDecides) {
    const AuthCase& c = GetParam();
    if (c.source == Source::List) {
        usePasswordList();
    } else {
        path = testing::TempDir() + "rastra-security-passwd-" + std::to_string(getpid());
        if (c.source == Source::File) {
            ASSERT_EQ(rfbEncryptAndStorePasswd("secret", path.c_str()), 0);
        }
        t.screen->passwordSource = const_cast<char*>(path.c_str());  // the default check is installed
    }
    Session s = connect(c.minor);
    std::string challenge = challengeFor(s);
    ASSERT_EQ(challenge.size(), 16u);
    EXPECT_EQ(s.cl->state, rfbStateAuthentication);

    unsigned char response[CHALLENGESIZE];
    memcpy(response, challenge.data(), sizeof response);
    rfbEncryptBytes(response, c.typed);
    feed(s, std::string(reinterpret_cast<char*>(response), sizeof response));

    // the challenge serves this one check: neither it nor the answer stays
    EXPECT_NE(memcmp(s.cl->challengeBytes, challenge.data(), CHALLENGESIZE), 0);
    EXPECT_NE(memcmp(s.cl->challengeBytes, response, CHALLENGESIZE), 0);

    if (c.ok) {
        EXPECT_EQ(testutil::readBytes(s.peer, 4), u32(0));
        EXPECT_EQ(s.cl->state, rfbStateInitialisation);
        EXPECT_EQ(s.cl->viewOnly != 0, c.viewOnly);
        feed(s, "\1");
        expectServerInit(s);
        EXPECT_EQ(log.errors(), "");
        return;
    }
    EXPECT_EQ(testutil::readBytes(s.peer, 4), u32(1));
    if (c.minor > 7) {
        EXPECT_EQ(testutil::readBytes(s.peer, 26), u32(22) + "password check failed!");
    }
    EXPECT_EQ(testutil::readBytes(s.peer, 1), "") << "nothing more may follow";  // end of stream
    EXPECT_EQ(s.cl->sock, -1);
    EXPECT_TRUE(log.contains("rfbAuthProcessClientMessage: password check failed\n"));
    if (c.source == Source::MissingFile) {
        EXPECT_TRUE(log.contains("Couldn't read password file: " + path + "\n")) << log.text();
    } else {
        EXPECT_TRUE(log.contains("authProcessClientMessage: authentication failed from 127.0.0.1\n")) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Security, SecurityVncAuth,
    ::testing::Values(AuthCase{"ListFirstPasswordFullAccess", 8, Source::List, "secret", true, false},
                      AuthCase{"ListSecondPasswordViewOnly", 8, Source::List, "viewer", true, true},
                      AuthCase{"ListWrongV38", 8, Source::List, "wrong", false, false},
                      AuthCase{"ListWrongV37NoReason", 7, Source::List, "wrong", false, false},
                      AuthCase{"ListWrongV3889", 889, Source::List, "wrong", false, false},
                      AuthCase{"ListWrongV33", 3, Source::List, "wrong", false, false},
                      AuthCase{"FileRightV38", 8, Source::File, "secret", true, false},
                      AuthCase{"FileRightV33", 3, Source::File, "secret", true, false},
                      AuthCase{"FileWrong", 8, Source::File, "viewer", false, false},
                      AuthCase{"MissingFile", 8, Source::MissingFile, "secret", false, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SecurityTest, ViewerGoneDuringAuthenticationLeavesNoChallenge) {
    usePasswordList();
    Session s = connect(8);
    readOffer(s);
    feed(s, bytes({2}));
    std::string challenge = testutil::readBytes(s.peer, CHALLENGESIZE);
    ASSERT_EQ(challenge.size(), 16u);
    testutil::writeAll(s.peer, std::string(5, 'x'));
    shutdown(s.peer, SHUT_WR);
    rfbProcessClientMessage(s.cl);
    EXPECT_EQ(s.cl->sock, -1);
    EXPECT_NE(memcmp(s.cl->challengeBytes, challenge.data(), CHALLENGESIZE), 0);
    EXPECT_EQ(log.errors(), "");  // an orderly close is silent
}

TEST_F(SecurityTest, EveryConnectionGetsAFreshChallenge) {
    usePasswordList();
    std::string challenges[2];
    for (std::string& c : challenges) {
        Session s = connect(3);
        ASSERT_EQ(testutil::readBytes(s.peer, 4), u32(rfbSecurityVncAuth));
        c = testutil::readBytes(s.peer, CHALLENGESIZE);
        ASSERT_EQ(c.size(), 16u);
    }
    EXPECT_NE(challenges[0], challenges[1]);
    EXPECT_NE(challenges[0], std::string(16, '\0'));
}

// ------------------------------------------------------------ registry

rfbClientPtr ranFor = nullptr;
const rfbSecurityHandler* ranHandler = nullptr;

class SecurityRegistry : public SecurityTest {
protected:
    // The callback cannot tell which record chose it, so each record of
    // interest gets its own.
    static void runA(rfbClientPtr cl) { ran(cl, 0); }
    static void runB(rfbClientPtr cl) { ran(cl, 1); }
    static void runC(rfbClientPtr cl) { ran(cl, 2); }
    static SecurityRegistry*& current() {
        static SecurityRegistry* c = nullptr;
        return c;
    }
    static void ran(rfbClientPtr cl, int which) {
        ranFor = cl;
        ranHandler = &current()->handlers[which];
        cl->state = rfbStateInitialisation;
    }
    rfbSecurityHandler handlers[3] = {{100, runA, nullptr}, {101, runB, nullptr}, {100, runC, nullptr}};
    rfbSecurityHandler& a = handlers[0];
    rfbSecurityHandler& b = handlers[1];
    rfbSecurityHandler& c = handlers[2];

    void SetUp() override {
        current() = this;
        ranFor = nullptr;
        ranHandler = nullptr;
    }
    void TearDown() override {
        for (rfbSecurityHandler& h : handlers) {
            h.next = nullptr;
            rfbUnregisterSecurityHandler(&h);
        }
        current() = nullptr;
        SecurityTest::TearDown();
    }
    std::string offerFor(int minor = 8) { return readOffer(connect(minor)); }
};

TEST_F(SecurityRegistry, RegisteringTwiceLeavesOneEntry) {
    rfbRegisterSecurityHandler(&a);
    rfbRegisterSecurityHandler(&b);
    rfbRegisterSecurityHandler(&a);
    ASSERT_EQ(b.next, &a);
    ASSERT_EQ(a.next, nullptr);
    EXPECT_EQ(offerFor(), bytes({1, 101, 100}));
}

TEST_F(SecurityRegistry, ChainRegistersInReverseOrder) {
    a.next = &b;
    rfbRegisterSecurityHandler(&a);
    ASSERT_EQ(b.next, &a);
    ASSERT_EQ(a.next, nullptr);
    EXPECT_EQ(offerFor(), bytes({1, 101, 100}));
}

TEST_F(SecurityRegistry, UnregisteringTakesTheHandlersBehindIt) {
    rfbRegisterSecurityHandler(&a);
    rfbRegisterSecurityHandler(&b);  // registry: b, a
    rfbUnregisterSecurityHandler(&a);
    EXPECT_EQ(offerFor(), bytes({1, 101}));
    rfbRegisterSecurityHandler(&a);  // registry: a, b
    rfbUnregisterSecurityHandler(&a);
    EXPECT_EQ(offerFor(), bytes({1}));
    EXPECT_EQ(a.next, nullptr);  // a later registration of a alone brings no b
    rfbUnregisterSecurityHandler(&c);  // never registered: ignored
    EXPECT_EQ(offerFor(), bytes({1}));
}

TEST_F(SecurityRegistry, ChosenTypeRunsTheNewestHandlerOfThatType) {
    usePasswordList();
    rfbRegisterSecurityHandler(&a);
    rfbRegisterSecurityHandler(&c);  // same type as a, registered later
    Session s = connect(8);
    EXPECT_EQ(readOffer(s), bytes({2, 100}));
    feed(s, bytes({100}));
    EXPECT_TRUE(log.contains("rfbProcessClientSecurityType: executing handler for type 100\n"));
    EXPECT_EQ(ranFor, s.cl);
    EXPECT_EQ(ranHandler, &c);
    feed(s, "\1");
    expectServerInit(s);
}

TEST_F(SecurityRegistry, BuiltInTypeKeepsItsOwnHandler) {
    usePasswordList();
    rfbSecurityHandler vncAuth{rfbSecurityVncAuth, runA, nullptr};
    rfbRegisterSecurityHandler(&vncAuth);
    Session s = connect(8);
    EXPECT_EQ(readOffer(s), bytes({2}));
    feed(s, bytes({2}));
    rfbUnregisterSecurityHandler(&vncAuth);
    EXPECT_EQ(ranFor, nullptr);
    EXPECT_EQ(s.cl->state, rfbStateAuthentication);
    EXPECT_EQ(testutil::readBytes(s.peer, CHALLENGESIZE).size(), 16u);
}

TEST_F(SecurityRegistry, RegisteredTypesIgnoredByOldViewers) {
    rfbRegisterSecurityHandler(&a);
    Session s = connect(3);
    EXPECT_EQ(testutil::readBytes(s.peer, 4), u32(rfbSecurityNone));
    EXPECT_EQ(s.cl->state, rfbStateInitialisation);
}

TEST_F(SecurityRegistry, OfferStopsAt254Types) {
    std::vector<rfbSecurityHandler> many(256);
    for (int i = 0; i < 256; i++) many[static_cast<size_t>(i)] = {static_cast<uint8_t>(i), runA, nullptr};
    for (rfbSecurityHandler& h : many) rfbRegisterSecurityHandler(&h);
    std::string offer = offerFor();
    rfbUnregisterSecurityHandler(&many.back());  // and everything behind it
    ASSERT_EQ(offer.size(), 254u);
    EXPECT_EQ(offer[0], '\1');
    EXPECT_EQ(static_cast<uint8_t>(offer[1]), 255);  // newest first
    EXPECT_EQ(offer.find('\1', 1), std::string::npos);
    EXPECT_EQ(offerFor(), bytes({1}));
}

}  // namespace
