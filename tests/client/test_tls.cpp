// Client TLS: anonymous TLS and every VeNCrypt subtype against a small
// server built in the test with OpenSSL, over real loopback sockets.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <thread>

#include "support/client_util.h"

namespace {

using clientutil::ClientLogCapture;
using clientutil::put16;
using clientutil::put32;

// A self-signed certificate for 127.0.0.1 and its key, written to files.
struct Identity {
    // Paths under /tmp, filled in by the constructor and unlinked by the destructor. The same
    // files serve as trust anchor, client certificate and client key, depending on the test.
    std::string certFile, keyFile;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    explicit Identity(const char* tag) {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from one hour ago until 24 hours ahead, so a certificate made just now is already
        // inside its validity period.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(tag), -1, -1, 0);
        // Issuer equals subject, and the certificate is signed below with its own key, which makes
        // it self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            // X509_add_ext stores a copy, so the extension still belongs to this loop and has to
            // be freed.
            X509_EXTENSION_free(ext);
        }
        // The signature covers the names, dates, key and extensions, so signing has to come after
        // all of them are set.
        X509_sign(cert, key, EVP_sha256());
        // The tag and process id keep the two identities, and test processes running side by side,
        // from overwriting each other's files.
        certFile = std::string("/tmp/rastra-tls-") + tag + "-" + std::to_string(getpid()) + ".crt";
        keyFile = std::string("/tmp/rastra-tls-") + tag + "-" + std::to_string(getpid()) + ".key";
        FILE* f = fopen(certFile.c_str(), "w");
        PEM_write_X509(f, cert);
        fclose(f);
        f = fopen(keyFile.c_str(), "w");
        // With no cipher and no passphrase callback the key is written unencrypted, so it can be
        // loaded without a prompt.
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }
    ~Identity() {
        unlink(certFile.c_str());
        unlink(keyFile.c_str());
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Built on first use and shared by the client callbacks and the server thread; C++ guarantees that
// a local static is initialised once even if both get here together. Its files go away at process
// exit.
Identity& serverIdentity() {
    static Identity id("server");
    return id;
}
// Carries the same IP entry as the server's identity but a different key, so using it as the CA
// makes verification fail on trust and not on the name.
Identity& otherIdentity() {
    static Identity id("other");
    return id;
}

// Blocking reads and writes on the test server's side, plain or TLS.
struct Wire {
    int fd;
    // Null while the protocol is in plain text. Once runServer sets it after the handshake, reads
    // and writes go through TLS on the same descriptor.
    SSL* ssl = nullptr;
    // Loops because a socket or TLS record may deliver fewer bytes than asked for. Returns false
    // on end of stream or error, and true at once when n is 0.
    bool read(void* buf, size_t n) {
        auto* p = static_cast<char*>(buf);
        while (n > 0) {
            int r = ssl ? SSL_read(ssl, p, int(n)) : int(::read(fd, p, n));
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    // An empty string means the read failed; bytes that arrived before the failure are dropped.
    // runServer relies on this to notice that the client has gone.
    std::string read(size_t n) {
        std::string s(n, '\0');
        return read(s.data(), n) ? s : std::string();
    }
    void write(const std::string& s) {
        if (ssl)
            SSL_write(ssl, s.data(), int(s.size()));
        else
            testutil::writeAll(fd, s);
    }
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// ServerInit followed by one framebuffer update: a 4 x 2 screen, the 16-byte pixel format (32 bits
// per pixel, depth 24), the name "tls" with its length, then one raw rectangle. The pixels take 4
// * 2 * 4 = 32 bytes with values 0, 5, 10 up to 155, which expectedPixels() must repeat.
std::string serverInitAndUpdate() {
    std::string s;
    put16(s, 4);
    put16(s, 2);
    s += bytes({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
    put32(s, 3);
    s += "tls";
    s += clientutil::updateHeader(1) + clientutil::rectHeader(0, 0, 4, 2, rfbEncodingRaw);
    for (int i = 0; i < 32; i++) s += static_cast<char>(i * 5);
    return s;
}

// The authentication that runs inside the tunnel once TLS is up.
enum class Inner { None, Vnc, Plain };

struct ServerScript {
    int securityType = rfbSecurityVeNCrypt;
    std::string vencryptVersion = bytes({0, 2});
    std::vector<uint32_t> subtypes;
    bool x509 = false;
    bool requireClientCert = false;
    bool stallInHandshake = false;
    Inner inner = Inner::None;
};

// Written by the server thread without a lock, so the tests look at it after joining that thread.
struct ServerSeen {
    std::string versionEcho, subtypeChoice, vncResponse, plainCredentials;
    bool tlsUp = false, clientCertPresented = false;
};

// Plays one server connection from the version exchange to the client's disconnect, following the
// script and recording the replies in seen. It returns early when the client leaves or the script
// ends, and it does not close fd: the caller does that after the join.
void runServer(int fd, const ServerScript& script, ServerSeen& seen) {
    Wire w{fd};
    w.write("RFB 003.008\n");
    w.read(12);
    w.write(bytes({1, script.securityType}));
    w.read(1);
    if (script.securityType == rfbSecurityVeNCrypt) {
        w.write(script.vencryptVersion);
        seen.versionEcho = w.read(2);
        if (seen.versionEcho.empty()) return;
        // Any echo other than 0.2 is answered with a nonzero status, which refuses the version.
        // With a scripted version of 0.1, a client echoing 0.1 ends here.
        if (seen.versionEcho != bytes({0, 2})) {
            w.write(bytes({1}));
            return;
        }
        // The leading 0 accepts the version; then come the number of subtypes and the subtypes as
        // 32-bit values. For {2, 259, 258} that is 0, 3 and twelve more bytes.
        std::string list = bytes({0, static_cast<int>(script.subtypes.size())});
        for (uint32_t t : script.subtypes) put32(list, t);
        w.write(list);
        seen.subtypeChoice = w.read(4);
        if (seen.subtypeChoice.empty()) return;
        // Here 1 means the subtype is accepted, the reverse of the version status above. TLS
        // starts right after this byte.
        w.write(bytes({1}));
    }
    // Goes silent where the handshake should start. The descriptor stays open after the return, so
    // the client sees neither data nor end of stream and has to time out by itself.
    if (script.stallInHandshake) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (script.x509) {
        SSL_CTX_use_certificate(ctx, serverIdentity().cert);
        SSL_CTX_use_PrivateKey(ctx, serverIdentity().key);
        if (script.requireClientCert) {
            // The client presents the server's own certificate in these tests, so that certificate
            // is also the trusted CA here. FAIL_IF_NO_PEER_CERT turns a missing client certificate
            // into a failed handshake.
            SSL_CTX_load_verify_locations(ctx, serverIdentity().certFile.c_str(), nullptr);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    } else {
        // TLS 1.3 has no anonymous cipher suites, so the version is capped at 1.2. OpenSSL also
        // rejects unauthenticated suites above security level 0, and the finite-field ones need DH
        // parameters, which dh_auto supplies.
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "aNULL:@SECLEVEL=0");
        SSL_CTX_set_dh_auto(ctx, 1);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        seen.tlsUp = true;
        X509* peer = SSL_get1_peer_certificate(ssl);
        seen.clientCertPresented = peer != nullptr;
        X509_free(peer);
        w.ssl = ssl;
        // Plain TLS security negotiates the inner type inside the tunnel: a list of one entry, 2
        // for VNC or 1 for none. A VeNCrypt subtype already fixes the inner type, so nothing is
        // sent for it.
        if (script.securityType == rfbSecurityTLS) {
            w.write(bytes({1, script.inner == Inner::Vnc ? 2 : 1}));
            w.read(1);
        }
        if (script.inner == Inner::Vnc) {
            // A fixed challenge instead of a random one lets the test compute the expected
            // response.
            w.write(std::string(16, 'C'));
            seen.vncResponse = w.read(16);
        } else if (script.inner == Inner::Plain) {
            std::string lengths = w.read(8);
            if (lengths.size() == 8) {
                // Both lengths are big-endian 32-bit values, user name first, and the low 16 bits
                // are used. For "ann" and "secret" they are 3 and 6, so 9 more bytes are read and
                // the recorded string is 17 bytes long.
                uint32_t u = (uint8_t(lengths[3])) | uint8_t(lengths[2]) << 8;
                uint32_t p = (uint8_t(lengths[7])) | uint8_t(lengths[6]) << 8;
                seen.plainCredentials = lengths + w.read(u + p);
            }
        }
        // Four zero bytes are the SecurityResult for success.
        w.write(bytes({0, 0, 0, 0}));
        w.read(1);  // ClientInit
        w.write(serverInitAndUpdate());
        char sink[256];
        // Discards whatever the client still sends and keeps the connection open until it
        // disconnects. Returning here at once would end the TLS session while the client may still
        // be using it.
        while (SSL_read(ssl, sink, sizeof sink) > 0) {
        }
    } else {
        ERR_clear_error();
    }
    // SSL_set_fd does not hand over the descriptor, so freeing the session leaves fd open for the
    // caller.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

char* password(rfbClient*) { return strdup("pass"); }

// Process-wide state, because the credential callback gets no pointer to the running test. It
// keeps its values between tests, so a test using X.509 sets both fields before it connects.
struct CredentialChoice {
    static CredentialChoice& now() {
        static CredentialChoice c;
        return c;
    }
    std::string ca;
    bool clientCert = false;
};

// The structure and its strings are heap-allocated because LibVNCClient frees them. calloc leaves
// the fields not set here null, so without clientCert no client certificate is offered.
rfbCredential* credential(rfbClient*, int kind) {
    auto* c = static_cast<rfbCredential*>(calloc(1, sizeof(rfbCredential)));
    if (kind == rfbCredentialTypeUser) {
        c->userCredential.username = strdup("ann");
        c->userCredential.password = strdup("secret");
    } else {
        c->x509Credential.x509CACertFile = strdup(CredentialChoice::now().ca.c_str());
        if (CredentialChoice::now().clientCert) {
            c->x509Credential.x509ClientCertFile = strdup(serverIdentity().certFile.c_str());
            c->x509Credential.x509ClientKeyFile = strdup(serverIdentity().keyFile.c_str());
        }
    }
    return c;
}

struct Session {
    // Sets just the name the client believes it connected to, which is compared with the
    // certificate. The socket comes from tcpPair() whatever this says.
    std::string host = "127.0.0.1";
    ServerSeen seen;
    bool handshakeOk = false;
    // Stays empty if the handshake or the update fails, so a comparison with expectedPixels() then
    // fails too.
    std::vector<uint8_t> pixels;
    void run(const ServerScript& script) {
        auto [clientFd, serverFd] = testutil::tcpPair();
        std::thread server([&] { runServer(serverFd, script, seen); });
        rfbClient* client = rfbGetClient(8, 3, 4);
        client->serverSocket = clientFd;
        // The socket is attached by hand, so its non-blocking mode is set by hand as well; the
        // client can then wait with a timeout instead of hanging in a read.
        fcntl(clientFd, F_SETFL, fcntl(clientFd, F_GETFL) | O_NONBLOCK);
        free(client->serverHostName);
        client->serverHostName = strdup(host.c_str());
        client->AskPassword = password;
        client->GetCredential = credential;
        handshakeOk = InitialiseRFBConnection(client);
        if (handshakeOk) {
            // Matches the 4 x 2 screen from serverInitAndUpdate(): at 4 bytes per pixel the buffer
            // holds the 32 bytes copied below.
            client->frameBufferWidth = 4;
            client->frameBufferHeight = 2;
            client->AllocateFrameBuffer(client);
            client->initialUpdateRect = {0, 0, 4, 2};
            if (HandleRFBServerMessage(client)) pixels.assign(client->frameBuffer, client->frameBuffer + 32);
            free(client->frameBuffer);
        }
        // Has to come before the join: the server thread leaves its read loop when the client's
        // end closes, so the other order would deadlock.
        rfbClientCleanup(client);  // closes the socket: the server's read loop ends
        server.join();
        close(serverFd);
    }
};

std::vector<uint8_t> expectedPixels() {
    std::vector<uint8_t> v;
    for (int i = 0; i < 32; i++) v.push_back(static_cast<uint8_t>(i * 5));
    return v;
}

TEST(ClientTls, AnonymousTlsWithAndWithoutVncAuthentication) {
    for (Inner inner : {Inner::None, Inner::Vnc}) {
        ClientLogCapture log;
        ServerScript script;
        script.securityType = rfbSecurityTLS;
        script.inner = inner;
        Session s;
        s.run(script);
        ASSERT_TRUE(s.handshakeOk) << log.text();
        EXPECT_TRUE(log.contains("TLS anonymous credential created.\n"));
        EXPECT_EQ(s.pixels, expectedPixels());
        if (inner == Inner::Vnc) {
            unsigned char response[16];
            memset(response, 'C', 16);
            // Encrypts the challenge in place with the password that password() returns, giving
            // the response a correct client must send.
            rfbEncryptBytes(response, "pass");
            EXPECT_EQ(s.seen.vncResponse, std::string(reinterpret_cast<char*>(response), 16));
        }
    }
}

struct VeNCryptCase {
    std::vector<uint32_t> offered;
    // The subtype the client must pick; it is checked for failing cases too, since the choice is
    // sent before TLS starts.
    uint32_t chosen;
    Inner inner;
    bool x509;
    const char* ca;  // "server" or "other"
    bool clientCert;
    bool ok;
    const char* logLine;
};

class ClientVeNCrypt : public ::testing::TestWithParam<VeNCryptCase> {};

TEST_P(ClientVeNCrypt, Subtype) {
    const VeNCryptCase& c = GetParam();
    ClientLogCapture log;
    // Must be set before the session runs, because the credential callback reads it during the
    // handshake.
    CredentialChoice::now().ca = strcmp(c.ca, "server") == 0 ? serverIdentity().certFile : otherIdentity().certFile;
    CredentialChoice::now().clientCert = c.clientCert;
    ServerScript script;
    script.subtypes = c.offered;
    script.inner = c.inner;
    script.x509 = c.x509;
    script.requireClientCert = c.clientCert;
    Session s;
    s.run(script);
    EXPECT_EQ(s.handshakeOk, c.ok) << log.text();
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    std::string choice;
    put32(choice, c.chosen);
    EXPECT_EQ(s.seen.subtypeChoice, choice);
    if (c.ok) {
        EXPECT_EQ(s.pixels, expectedPixels());
        EXPECT_EQ(s.seen.clientCertPresented, c.clientCert);
    }
    if (c.ok && c.inner == Inner::Plain) {
        std::string expected;
        put32(expected, 3);
        put32(expected, 6);
        EXPECT_EQ(s.seen.plainCredentials, expected + "annsecret");
    }
}

// 257 to 259 use anonymous TLS and 260 to 262 a server certificate, each group in the order none,
// VNC, plain. In the {2, 259, 258} row the client must skip 2 and take 259, the first usable
// offer, logged with zero-based index 1 of 3. The "other" rows trust the wrong CA and must fail.
INSTANTIATE_TEST_SUITE_P(
    Subtypes, ClientVeNCrypt,
    ::testing::Values(
        VeNCryptCase{{257}, 257, Inner::None, false, "server", false, true, "No sub authentication needed"},
        VeNCryptCase{{2, 259, 258}, 259, Inner::Plain, false, "server", false, true, "Selecting security type 259 (1/3"},
        VeNCryptCase{{258}, 258, Inner::Vnc, false, "server", false, true, "VNC authentication succeeded"},
        VeNCryptCase{{260}, 260, Inner::None, true, "server", false, true, "TLS session initialized"},
        VeNCryptCase{{261}, 261, Inner::Vnc, true, "server", true, true, "VNC authentication succeeded"},
        VeNCryptCase{{262}, 262, Inner::Plain, true, "server", false, true, "VNC authentication succeeded"},
        VeNCryptCase{{260}, 260, Inner::None, true, "other", false, false, "Server certificate verification failed"},
        VeNCryptCase{{262}, 262, Inner::Plain, true, "other", false, false, "Server certificate verification failed"}));

TEST(ClientTls, CertificateMustNameTheServer) {
    ClientLogCapture log;
    // The right CA is trusted, so the host name is the one thing left that can make verification
    // fail.
    CredentialChoice::now().ca = serverIdentity().certFile;
    CredentialChoice::now().clientCert = false;
    ServerScript script;
    script.subtypes = {260};
    script.x509 = true;
    Session s;
    s.host = "localhost";  // the certificate names 127.0.0.1 only
    s.run(script);
    EXPECT_FALSE(s.handshakeOk);
    EXPECT_TRUE(log.contains("Server certificate verification failed")) << log.text();
}

TEST(ClientTls, VeNCryptVersionsAndRefusals) {
    struct Case {
        std::string version;
        std::vector<uint32_t> offered;
        const char* logLine;
    } cases[] = {
        {bytes({1, 1}), {257}, "Unsupported VeNCrypt version.\n"},
        {bytes({0, 1}), {257}, "Server refused VeNCrypt version 0.1.\n"},
        {bytes({0, 2}), {2, 19}, "Unknown VeNCrypt authentication scheme from VNC server: 2, 19\n"},
    };
    for (const Case& c : cases) {
        ClientLogCapture log;
        ServerScript script;
        // The first two versions must end the exchange before any subtype is offered; the third is
        // accepted, and then neither 2 nor 19 is usable.
        script.vencryptVersion = c.version;
        script.subtypes = c.offered;
        Session s;
        s.run(script);
        EXPECT_FALSE(s.handshakeOk);
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
}

TEST(ClientTls, StalledHandshakeGivesUp) {
    ClientLogCapture log;
    ServerScript script;
    script.subtypes = {257};
    script.stallInHandshake = true;
    Session s;
    auto start = std::chrono::steady_clock::now();
    s.run(script);
    EXPECT_FALSE(s.handshakeOk);
    // The measured time includes joining the server, which sleeps for 2.5 seconds, so the limit
    // leaves room for that as well as for the client's own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ClientTls, ReadWithoutDataWouldBlockQuietly) {
    ClientLogCapture log;
    ServerScript script;
    script.securityType = rfbSecurityTLS;
    auto [clientFd, serverFd] = testutil::tcpPair();
    ServerSeen seen;
    std::thread server([&] { runServer(serverFd, script, seen); });
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->serverSocket = clientFd;
    fcntl(clientFd, F_SETFL, fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(InitialiseRFBConnection(client)) << log.text();
    // drain the update, then nothing is left to read
    char sink[64];
    // 4 bytes of update header, 12 of rectangle header and 32 of pixels: 48 in all, which fits in
    // sink. ServerInit was already consumed by the handshake call.
    ASSERT_TRUE(ReadFromRFBServer(client, sink, 4 + 12 + 32));
    std::string before = log.text();
    // Cleared so that the EAGAIN checked below must come from this read and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(ReadFromTLS(client, sink, sizeof sink), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Having no data is normal on a non-blocking socket, so it must not add anything to the log.
    EXPECT_EQ(log.text(), before);
    // a second handshake on the same connection is a no-op
    EXPECT_TRUE(HandleAnonTLSAuth(client));
    EXPECT_EQ(WaitForMessage(client, 0), 0);
    rfbClientCleanup(client);
    server.join();
    close(serverFd);
}

}  // namespace
