// TLS for the client: anonymous TLS (security type 18) and VeNCrypt (19),
// through OpenSSL.
#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/core/private.h"
#include "client/tls/tls_private.h"

namespace {

// OpenSSL 3 locks for itself; one initialisation per process is all it needs.
bool initialiseOpenSsl() {
    // The lambda returns normally even when OpenSSL fails, so call_once counts as done and a
    // failure is final: later calls skip the attempt, find ok still false and log the failure
    // again. call_once also makes the write to ok visible to other threads that come through here.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
        if (ok) rfbClientLog("OpenSSL initialized.\n");
    });
    if (!ok) rfbClientLog("Failed to initialized OpenSSL.\n");
    return ok;
}

// Translates OpenSSL's result into the errno a plain socket call would leave. EAGAIN is the one
// value that means "try again"; ReadFromTLS and WriteToTLS treat the others, EINTR included, as
// failures.
int errnoFor(int sslError) {
    switch (sslError) {
    case SSL_ERROR_NONE:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return EAGAIN;
    case SSL_ERROR_ZERO_RETURN:
        return EINVAL;
    default:
        return EINTR;
    }
}

// Waits until the socket can go on with what OpenSSL wants; false on
// time-out or error.
bool waitFor(int sock, int sslError, int timeoutMs) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(sock, &fds);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // The direction comes from OpenSSL, not from the caller's operation, since a TLS write may
    // have to read first and the reverse. Any code other than WANT_WRITE waits for input.
    int r = sslError == SSL_ERROR_WANT_WRITE ? select(sock + 1, nullptr, &fds, nullptr, &tv)
                                             : select(sock + 1, &fds, nullptr, nullptr, &tv);
    return r > 0;
}

// Logs each queued OpenSSL error after the given text, or the text alone when the queue is empty.
// ERR_get_error removes what it returns, so the queue is drained afterwards and can't colour a
// later SSL_get_error.
void logSslErrors(const char* what) {
    unsigned long e;
    bool any = false;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        rfbClientLog("%s: %s\n", what, text);
        any = true;
    }
    if (!any) rfbClientLog("%s\n", what);
}

// An anonymous session (no credential) or one that verifies the server
// against the credential's CA, revocation list and the host name.
// The context is set up before the session is made from it: a session
// copies the verification mode and the certificate when it is created.
bool configureContext(SSL_CTX* ctx, const rfbCredential* x509) {
    if (x509 == nullptr) {
        // anonymous Diffie-Hellman needs TLS 1.2 at most and security level 0;
        // nothing is authenticated on these types anyway
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // anonymous suites first: a server with anonymous credentials only
        // (GnuTLS's, say) refuses a hello that leads with the others
        return SSL_CTX_set_cipher_list(ctx, "aNULL:ALL:@SECLEVEL=0") == 1;
    }
    const auto& c = x509->x509Credential;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The CA file is mandatory here: without one there is no fallback to the system's
    // certificates, and the connection is given up.
    if (c.x509CACertFile == nullptr || SSL_CTX_load_verify_locations(ctx, c.x509CACertFile, nullptr) != 1) {
        logSslErrors("Cannot load the CA certificate");
        return false;
    }
    // Revocation checking needs both a list and a mode other than None. The list is loaded into
    // the same store that holds the CA, and the flags are set only once that has worked.
    if (c.x509CACrlFile != nullptr && c.x509CrlVerifyMode != rfbX509CrlVerifyNone) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (lookup == nullptr || X509_load_crl_file(lookup, c.x509CACrlFile, X509_FILETYPE_PEM) <= 0) {
            logSslErrors("Cannot load the certificate revocation list");
            return false;
        }
        // CRL_CHECK alone covers just the server's own certificate. CRL_CHECK_ALL extends it to
        // the whole chain and is added to the first flag, not used instead of it.
        unsigned long flags = X509_V_FLAG_CRL_CHECK;
        if (c.x509CrlVerifyMode == rfbX509CrlVerifyAll) flags |= X509_V_FLAG_CRL_CHECK_ALL;
        X509_STORE_set_flags(store, flags);
    }
    // A client certificate is optional and is used only when both files are named; with just one
    // of them the connection goes on without it. Once both are named, failing to load either is an
    // error.
    if (c.x509ClientCertFile != nullptr && c.x509ClientKeyFile != nullptr) {
        if (SSL_CTX_use_certificate_chain_file(ctx, c.x509ClientCertFile) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, c.x509ClientKeyFile, SSL_FILETYPE_PEM) != 1) {
            logSslErrors("Cannot load the client certificate and key");
            return false;
        }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return true;
}

// Adds the checks that depend on the host and so belong to the single session. They are only
// recorded here; OpenSSL applies them during SSL_connect.
bool configureSession(rfbClient* client, SSL* ssl, const rfbCredential* x509) {
    if (x509 == nullptr) return true;
    // the certificate must also name the server we meant to reach
    const char* host = client->serverHostName;
    if (host != nullptr && *host != '\0' && client->serverPortNumber != -1) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Sixteen bytes hold an IPv6 address, the larger of the two. The parsed bytes are not
        // used; only whether the text parses as an address matters.
        unsigned char ip[16];
        bool isIp = inet_pton(AF_INET, host, ip) == 1 || inet_pton(AF_INET6, host, ip) == 1;
        if (isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1 : X509_VERIFY_PARAM_set1_host(param, host, 0) != 1)
            return false;
        // Server name indication carries DNS names only, so it is left out for literal addresses.
        if (!isIp) SSL_set_tlsext_host_name(ssl, host);
    }
    return true;
}

// Runs the TLS handshake over the connected socket and, on success, hands the session to
// client->tlsSession, which FreeTLS releases. A session that already exists is kept and counts as
// success. On failure everything made here is freed and tlsSession is null.
bool handshake(rfbClient* client, const rfbCredential* x509) {
    if (client->tlsSession != nullptr) return true;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    // Usable at every stage: ssl is null until SSL_new succeeds, and SSL_CTX_free accepts null. It
    // returns false so that callers can return its result directly.
    auto giveUp = [&] {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        SSL_CTX_free(ctx);
        ERR_clear_error();
        client->tlsSession = nullptr;
        return false;
    };
    if (ctx == nullptr || !configureContext(ctx, x509)) return giveUp();
    ssl = SSL_new(ctx);
    if (ssl == nullptr || !configureSession(client, ssl, x509) || SSL_set_fd(ssl, client->serverSocket) != 1)
        return giveUp();
    // On a non-blocking socket SSL_connect may stop midway, and calling it again resumes the
    // handshake. The 1000 ms limit applies to each wait, not to the handshake as a whole.
    for (;;) {
        int r = SSL_connect(ssl);
        if (r == 1) break;
        int error = SSL_get_error(ssl, r);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
            waitFor(client->serverSocket, error, 1000)) {
            ERR_clear_error();
            continue;
        }
        // The verification result is looked at first because it names the exact certificate
        // problem, while the error queue would only report a failed handshake.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            rfbClientLog("Server certificate verification failed: %s\n", X509_verify_cert_error_string(verify));
        else if (ERR_peek_error() != 0)
            logSslErrors("TLS handshake failed");
        else
            rfbClientLog("TLS handshake failed: %s\n",
                         error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN ? "the server closed the connection"
                         : error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? "the server did not answer in time"
                                                                                          : "no detail from OpenSSL");
        return giveUp();
    }
    // the session owns a reference to the context from here on
    SSL_CTX_free(ctx);
    // Stored only after the handshake is complete, so ReadFromTLS and WriteToTLS never see a
    // half-open session.
    client->tlsSession = ssl;
    rfbClientLog("TLS session initialized.\n");
    return true;
}

}  // namespace

namespace rastra::client {

// Such bytes have already left the socket, so select() on it would not report them. Without a
// session the answer is 0.
int tlsPending(rfbClient* client) {
    return client->tlsSession != nullptr ? SSL_pending(static_cast<SSL*>(client->tlsSession)) : 0;
}

}  // namespace rastra::client

extern "C" {

rfbBool HandleAnonTLSAuth(rfbClient* client) {
    if (!initialiseOpenSsl()) return 0;
    if (!handshake(client, nullptr)) return 0;
    rfbClientLog("TLS anonymous credential created.\n");
    return RFB_TRUE;
}

// Negotiates version, then subtype, then runs the handshake. The version is echoed back as
// received. The two status bytes have opposite senses: 0 accepts the version, but 1 accepts the
// subtype.
rfbBool HandleVeNCryptAuth(rfbClient* client) {
    if (!initialiseOpenSsl()) return 0;
    uint8_t version[2];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(version), 2)) return 0;
    rfbClientLog("Got VeNCrypt version %d.%d from server.\n", version[0], version[1]);
    if (version[0] != 0 && version[1] != 2) {
        rfbClientLog("Unsupported VeNCrypt version.\n");
        return 0;
    }
    if (!WriteToRFBServer(client, reinterpret_cast<char*>(version), 2)) return 0;
    uint8_t status;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&status), 1)) return 0;
    if (status != 0) {
        rfbClientLog("Server refused VeNCrypt version %d.%d.\n", version[0], version[1]);
        return 0;
    }
    uint8_t count;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&count), 1)) return 0;
    if (count == 0) {
        rfbClientLog("List of security types is ZERO. Giving up.\n");
        return 0;
    }
    rfbClientLog("We have %d security types to read\n", count);
    // count is a single byte, at most 255, so the list fits.
    uint32_t subtypes[256];
    uint32_t chosen = 0;
    for (int i = 0; i < count; i++) {
        if (!rastra::client::readU32(client, &subtypes[i])) return 0;
        rfbClientLog("%d) Received security type %d\n", i, subtypes[i]);
        // The first subtype in the server's order that lies in the known range wins. The answer
        // goes out at once, but the loop reads on to the end of the list; otherwise leftover
        // entries would be taken for the status byte that follows.
        if (chosen == 0 && subtypes[i] >= rfbVeNCryptTLSNone && subtypes[i] <= rfbVeNCryptX509Plain) {
            chosen = subtypes[i];
            rfbClientLog("Selecting security type %d (%d/%d in the list)\n", chosen, i, count);
            uint8_t answer[4];
            rastra::wire::put32(answer, chosen);
            if (!WriteToRFBServer(client, reinterpret_cast<char*>(answer), 4)) return 0;
        }
    }
    if (chosen == 0) {
        char list[501];
        rastra::client::joinNumbers(subtypes, count, list);
        rfbClientLog("Unknown VeNCrypt authentication scheme from VNC server: %s\n", list);
        return 0;
    }
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&status), 1)) return 0;
    if (status != 1) {
        rfbClientLog("Server refused VeNCrypt authentication %d (%d).\n", chosen, status);
        return 0;
    }
    client->securitySubType = chosen;
    // Relies on the numeric order of the constants: subtypes up to TLSPlain use an anonymous
    // session, those above it need an X.509 credential.
    if (chosen <= rfbVeNCryptTLSPlain) {
        if (!handshake(client, nullptr)) return 0;
        rfbClientLog("TLS anonymous credential created.\n");
        return RFB_TRUE;
    }
    if (client->GetCredential == nullptr) {
        rfbClientLog("GetCredential callback is not set.\n");
        return 0;
    }
    rfbCredential* cred = client->GetCredential(client, rfbCredentialTypeX509);
    if (cred == nullptr) {
        rfbClientLog("Reading credential failed\n");
        return 0;
    }
    bool ok = handshake(client, cred);
    // The credential is released whether or not the handshake worked; its files were read while
    // the context was being configured.
    rastra::client::freeCredential(cred, rfbCredentialTypeX509);
    return ok ? RFB_TRUE : 0;
}

int ReadFromTLS(rfbClient* client, char* out, unsigned int n) {
    auto* ssl = static_cast<SSL*>(client->tlsSession);
    if (ssl == nullptr) {
        errno = EBADF;
        return -1;
    }
    int r = SSL_read(ssl, out, static_cast<int>(n));
    // A result of 0 is passed on as it is, with errno untouched, like end of stream on a socket.
    if (r >= 0) return r;
    errno = errnoFor(SSL_get_error(ssl, r));
    if (errno == EAGAIN) return -1;
    rfbClientLog("Error reading from TLS: -.\n");
    return -1;
}

// Writes all n bytes or fails: the result is n or -1, never a partial count. With n of 0 the loop
// is skipped and 0 is returned.
int WriteToTLS(rfbClient* client, const char* buf, unsigned int n) {
    auto* ssl = static_cast<SSL*>(client->tlsSession);
    if (ssl == nullptr) {
        errno = EBADF;
        return -1;
    }
    unsigned int done = 0;
    while (done < n) {
        // After a WANT_READ or WANT_WRITE result, OpenSSL expects the same call again. done has
        // not moved in that case, so the buffer and length are the same.
        int r = SSL_write(ssl, buf + done, static_cast<int>(n - done));
        if (r > 0) {
            done += static_cast<unsigned>(r);
            continue;
        }
        int error = SSL_get_error(ssl, r);
        errno = errnoFor(error);
        if (errno == EAGAIN) {
            // wait for the socket rather than spin while it is full
            waitFor(client->serverSocket, error, 1000);
            continue;
        }
        rfbClientLog("Error writing to TLS: -\n");
        return -1;
    }
    return static_cast<int>(n);
}

void FreeTLS(rfbClient* client) {
    auto* ssl = static_cast<SSL*>(client->tlsSession);
    if (ssl != nullptr) {
        // Sends the close notice before the session is freed. The socket stays open, since
        // SSL_set_fd does not hand over its ownership.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    // With the pointer cleared, a second call does nothing, reads and writes fail with EBADF, and
    // a new handshake can start.
    client->tlsSession = nullptr;
}

}  // extern "C"
