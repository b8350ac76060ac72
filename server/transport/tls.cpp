// TLS server side of a session, through OpenSSL: started by the WebSockets
// detector when a connection opens with a TLS hello, then the session's
// stream (or the one below its WebSockets layer).
#include "server/transport/transport.h"
#include "server/transport/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/select.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "common/clock.h"
#include "common/scoped_lock.h"

struct rfbTlsContext {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // OpenSSL connection objects must not be used by two threads at once;
    // a session's input and output threads both use this one.
    pthread_mutex_t ioLock = PTHREAD_MUTEX_INITIALIZER;
    // Calls in flight, and whether the session has let go of the state; the
    // last user frees it (see acquire/release below).
    int users = 0;
    bool released = false;
};

namespace {

// The handshake runs while the event loop (or the listener thread) waits for
// it, so a client that stops half way must not hold it up for the full
// session time-out.
constexpr int kHandshakeBudgetMs = 2000;

// Guards each session's tlsContext pointer and the users counts: a session
// may be closed on one thread while another is inside a read or a write.
pthread_mutex_t lifetimeLock = PTHREAD_MUTEX_INITIALIZER;

void freeContext(rfbTlsContext* t) {
    if (t->ssl) SSL_free(t->ssl);
    if (t->ctx) SSL_CTX_free(t->ctx);
    pthread_mutex_destroy(&t->ioLock);
    delete t;
}

rfbTlsContext* acquire(rfbClientPtr cl) {
    rastra::ScopedLock hold(lifetimeLock);
    rfbTlsContext* t = cl->tlsContext;
    if (t) t->users++;
    return t;
}

void release(rfbTlsContext* t) {
    rastra::ScopedLock hold(lifetimeLock);
    const bool last = --t->users == 0 && t->released;
    hold.unlock();
    if (last) freeContext(t);
}

void logLibraryError() {
    const unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    rfbErr("%s (%ld)\n", text, static_cast<long>(code));
}

// Waits until sock is readable (or writable); 1 ready, 0 timed out, -1 error.
int waitSocket(int sock, bool forWrite, int ms) {
    if (sock < 0 || sock >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(sock, &fds);
        timeval tv;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        const int n = forWrite ? select(sock + 1, nullptr, &fds, nullptr, &tv) : select(sock + 1, &fds, nullptr, nullptr, &tv);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Maps an OpenSSL result onto the results of the socket calls.
int socketResult(SSL* ssl, int r) {
    if (r > 0) return r;
    switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        // the socket call's errno stands; an end of file without one is the
        // peer going away, as it would be on a plain socket
        if (errno == 0) return 0;
        return -1;
    default:
        ERR_clear_error();
        errno = EIO;
        return -1;
    }
}

enum class Op { Read, Peek, Write };

int transfer(rfbClientPtr cl, Op op, char* buf, int len) {
    rfbTlsContext* t = acquire(cl);
    if (!t) {
        errno = EBADF;
        return -1;
    }
    rastra::ScopedLock io(t->ioLock);
    int result;
    if (!t->ssl) {
        errno = EBADF;
        result = -1;
    } else {
        // SSL_get_error looks at this thread's error queue: start it empty
        ERR_clear_error();
        errno = 0;
        const int r = op == Op::Read ? SSL_read(t->ssl, buf, len)
                      : op == Op::Peek ? SSL_peek(t->ssl, buf, len)
                                       : SSL_write(t->ssl, buf, len);
        result = socketResult(t->ssl, r);
    }
    const int saved = errno;
    io.unlock();
    release(t);
    errno = saved;
    return result;
}

// The server side of the handshake on the non-blocking socket, within the
// handshake budget.  True when the session is established.
bool acceptHandshake(rfbClientPtr cl, SSL* ssl) {
    int budget = rastra::clientTimeoutMs(cl);
    if (budget > kHandshakeBudgetMs) budget = kHandshakeBudgetMs;
    const long long deadline = rastra::monotonicMs() + budget;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_accept(ssl);
        if (r == 1) return true;
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            rfbErr("SSL_accept failed %d\n", err);
            return false;
        }
        const long long left = deadline - rastra::monotonicMs();
        const int ready = left > 0 ? waitSocket(cl->sock, err == SSL_ERROR_WANT_WRITE, static_cast<int>(left)) : 0;
        if (ready == 0) {
            rfbErr("rfbssl_init: TLS handshake not completed within %d ms\n", budget);
            return false;
        }
        if (ready < 0) {
            rfbLogPerror("rfbssl_init: select");
            return false;
        }
    }
}

int pending(rfbClientPtr cl) {
    rfbTlsContext* t = acquire(cl);
    if (!t) return 0;
    rastra::ScopedLock io(t->ioLock);
    const int n = t->ssl ? SSL_pending(t->ssl) : 0;
    io.unlock();
    release(t);
    return n;
}

// TLS over the session's socket.  Once the session has let go of its TLS
// state every call fails: nothing falls through to the socket, whose bytes
// are TLS records.
struct TlsStream final : rfbStream {
    int read(rfbClientPtr cl, char* buf, int len) const override { return transfer(cl, Op::Read, buf, len); }
    int peek(rfbClientPtr cl, char* buf, int len) const override { return transfer(cl, Op::Peek, buf, len); }
    int write(rfbClientPtr cl, const char* buf, int len, bool) const override {
        // SSL_write does not write through the pointer
        return transfer(cl, Op::Write, const_cast<char*>(buf), len);
    }
    bool buffered(rfbClientPtr cl) const override { return pending(cl) > 0; }
    void close(rfbClientPtr cl) const override { rfbssl_destroy(cl); }
};

const TlsStream theTlsStream;

}  // namespace

const rfbStream& rastra::transport::tlsStream() { return theTlsStream; }

extern "C" {

int rfbssl_init(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    const char* certFile = screen->sslCertFile;
    const char* keyFile = screen->sslKeyFile && *screen->sslKeyFile ? screen->sslKeyFile : certFile;

    auto* t = new (std::nothrow) rfbTlsContext;
    if (!t) {
        rfbErr("OOM\n");
        return -1;
    }
    if (!certFile || !*certFile) {
        rfbErr("SSL connection but no cert specified\n");
        freeContext(t);
        return -1;
    }
    // The general-purpose method with TLS 1.2 as the floor: older versions
    // are broken and refused by current browsers.
    t->ctx = SSL_CTX_new(TLS_server_method());
    if (!t->ctx || !SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION)) {
        logLibraryError();
        freeContext(t);
        return -1;
    }
    // One connection per context and no resumption: tickets would go unused.
    SSL_CTX_set_num_tickets(t->ctx, 0);
    // A viewer that drops the connection reads as closed, as on a plain socket.
    SSL_CTX_set_options(t->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The exact write retries after a would-block with its pointer advanced by
    // what was taken, and partial writes let large buffers go out piecewise.
    SSL_CTX_set_mode(t->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (SSL_CTX_use_PrivateKey_file(t->ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
        rfbErr("Unable to load private key file %s\n", keyFile);
        freeContext(t);
        return -1;
    }
    if (SSL_CTX_use_certificate_file(t->ctx, certFile, SSL_FILETYPE_PEM) != 1) {
        rfbErr("Unable to load certificate file %s\n", certFile);
        freeContext(t);
        return -1;
    }
    t->ssl = SSL_new(t->ctx);
    if (!t->ssl) {
        rfbErr("SSL_new failed\n");
        logLibraryError();
        freeContext(t);
        return -1;
    }
    if (SSL_set_fd(t->ssl, cl->sock) != 1) {
        rfbErr("SSL_set_fd failed\n");
        logLibraryError();
        freeContext(t);
        return -1;
    }
    if (!acceptHandshake(cl, t->ssl)) {
        ERR_clear_error();
        freeContext(t);
        return -1;
    }
    {
        rastra::ScopedLock hold(lifetimeLock);
        cl->tlsContext = t;
    }
    // an application may start TLS on a plain session itself; below a
    // WebSockets layer TLS can only come first, when the connection opens
    if (cl->stream == nullptr || cl->stream == &rastra::transport::plainStream()) cl->stream = &theTlsStream;
    return 0;
}

int rfbssl_read(rfbClientPtr cl, char* buf, int bufsize) { return theTlsStream.read(cl, buf, bufsize); }

int rfbssl_peek(rfbClientPtr cl, char* buf, int bufsize) { return theTlsStream.peek(cl, buf, bufsize); }

int rfbssl_write(rfbClientPtr cl, const char* buf, int bufsize) { return theTlsStream.write(cl, buf, bufsize, false); }

int rfbssl_pending(rfbClientPtr cl) { return pending(cl); }

void rfbssl_destroy(rfbClientPtr cl) {
    rastra::ScopedLock hold(lifetimeLock);
    rfbTlsContext* t = cl->tlsContext;
    cl->tlsContext = nullptr;
    bool freeNow = false;
    if (t) {
        t->released = true;
        freeNow = t->users == 0;
    }
    hold.unlock();
    // otherwise the call still inside frees it on its way out
    if (freeNow) freeContext(t);
}

}  // extern "C"
