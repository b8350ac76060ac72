// WebSockets on the RFB port: tells plain RFB viewers, WebSockets clients
// (RFC 6455, hixie-76, hixie-75; plain or inside TLS) and Flash policy
// requests apart when a connection opens, runs the opening handshake, and
// afterwards frames everything the server writes and unframes everything it
// reads.
//
// The decoder takes bytes off the connection only as far as the caller
// needs them and keeps the state of a half-received frame itself, so a frame
// that arrives in pieces is waited for with select() instead of being peeked
// at again and again, and no frame is ever buffered whole: binary payload is
// read straight into the caller's buffer.
//
// Once the handshake is done the session's stream is the WebSockets layer
// over the stream it had (the socket, or TLS).
#include "server/transport/transport.h"
#include "server/transport/stream.h"

#include <openssl/evp.h>

#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "common/clock.h"
#include "common/scoped_lock.h"
#include "server/transport/websockets_frame.h"

namespace {

namespace ws = rastra::ws;

enum class Dialect { Hybi, Hixie };

// hixie stream position
enum class HixieState { BetweenFrames, InFrame, Closing };

constexpr size_t kMinEncodeBuffer = 40014;
// A buffer grown for one unusually large write is given back afterwards.
constexpr size_t kKeepEncodeBuffer = 4u << 20;
// Longest frame payload accepted from a viewer.  Nothing is allocated for a
// frame's payload, but no viewer message comes near this (cut text is
// limited to 16 MiB, 22 MiB as base64) and a bigger length is garbage.
constexpr uint64_t kMaxFramePayload = 64u << 20;
// The request is read while the event loop (or the listener thread) waits
// for it; a client that dribbles it must not hold everyone up for long.
constexpr int kRequestBudgetMs = 2000;
constexpr int kDetectWaitMs = 100;
constexpr int kRequestSize = 4096;

}  // namespace

struct rfbWebSocketsContext {
    Dialect dialect = Dialect::Hybi;
    bool textFrames = true;

    // encoder side, used under the session's writeLock only
    uint8_t* encodeBuffer = nullptr;
    size_t encodeCapacity = 0;

    // decoder side, used by the session's reader only
    bool failed = false;  // a framing error was reported; nothing more is read
    bool closed = false;  // the viewer sent a close
    // hybi frame header being received
    uint8_t header[14] = {};
    int headerHave = 0;
    int headerNeed = 2;
    bool inPayload = false;
    int opcode = 0;
    uint8_t mask[4] = {};
    uint32_t maskPos = 0;
    uint64_t remaining = 0;
    uint8_t control[125] = {};
    int controlHave = 0;
    // base64 text being decoded (text frames, hixie)
    uint8_t quantum[4] = {};
    int quantumHave = 0;
    bool padded = false;
    // decoded bytes the last caller had no room for (at most two)
    uint8_t pend[3] = {};
    int pendStart = 0;
    int pendLen = 0;
    HixieState hixie = HixieState::BetweenFrames;
    // decoded bytes a peek took off the connection, for the reads to come
    std::vector<uint8_t> ahead;

    // lifetime: calls in flight, and whether the session has let go of it
    int users = 0;
    bool released = false;
};

namespace {

// Guards each session's webSocketsContext pointer and the users counts: a
// session may be closed on one thread while its reader is decoding.
pthread_mutex_t lifetimeLock = PTHREAD_MUTEX_INITIALIZER;

void freeContext(rfbWebSocketsContext* c) {
    free(c->encodeBuffer);
    delete c;
}

rfbWebSocketsContext* acquire(rfbClientPtr cl) {
    rastra::ScopedLock hold(lifetimeLock);
    rfbWebSocketsContext* c = cl->webSocketsContext;
    if (c) c->users++;
    return c;
}

void release(rfbWebSocketsContext* c) {
    rastra::ScopedLock hold(lifetimeLock);
    const bool last = --c->users == 0 && c->released;
    hold.unlock();
    if (last) freeContext(c);
}

// Called by rfbCloseClient: the context goes with the connection.  Writers
// frame and write under writeLock, so taking it waits out a write that is
// still using the encode buffer; a reader still inside frees it on its way
// out.
void contextClosed(rfbClientPtr cl, void*) {
    rfbWebSocketsContext* c;
    bool freeNow = false;
    {
        rastra::ScopedLock writer(cl->writeLock);
        rastra::ScopedLock hold(lifetimeLock);
        c = cl->webSocketsContext;
        cl->webSocketsContext = nullptr;
        if (c) {
            c->released = true;
            freeNow = c->users == 0;
        }
    }
    if (freeNow) freeContext(c);
}

rfbProtocolExtension& closeHook() {
    static rfbProtocolExtension hook = [] {
        rfbProtocolExtension e;
        memset(&e, 0, sizeof e);
        e.clientClosed = contextClosed;
        return e;
    }();
    return hook;
}

// ---------------------------------------------------------------- digests

struct DigestPart {
    const void* data;
    size_t length;
};

bool digest(const EVP_MD* md, const DigestPart* parts, int count, unsigned char* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (int i = 0; ok && i < count; i++) ok = EVP_DigestUpdate(ctx, parts[i].data, parts[i].length) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool digestmd5(const DigestPart* parts, int count, unsigned char out[16]) {
    return digest(EVP_md5(), parts, count, out);
}

bool digestsha1(const DigestPart* parts, int count, unsigned char out[20]) {
    return digest(EVP_sha1(), parts, count, out);
}

// The hixie-76 challenge: each key's digits as a number divided by its
// spaces (the caller has made sure there is at least one).
bool webSocketsGenMd5(unsigned char out[17], const char* key1, const char* key2, const unsigned char key3[8]) {
    unsigned char challenge[16];
    const char* keys[2] = {key1, key2};
    for (int k = 0; k < 2; k++) {
        uint32_t number = 0, spaces = 0;
        for (const char* p = keys[k]; *p; p++) {
            if (*p >= '0' && *p <= '9')
                number = number * 10 + static_cast<uint32_t>(*p - '0');
            else if (*p == ' ')
                spaces++;
        }
        const uint32_t value = spaces ? number / spaces : 0;
        for (int i = 0; i < 4; i++) challenge[4 * k + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
    memcpy(challenge + 8, key3, 8);
    const DigestPart part{challenge, sizeof challenge};
    out[16] = 0;
    return digestmd5(&part, 1, out);
}

// ---------------------------------------------------------------- decoding

// One read of the stream below the framing.
int readBelow(const rfbStream& inner, rfbClientPtr cl, void* buf, int n) {
    return inner.read(cl, static_cast<char*>(buf), n);
}


// What a decode call returns when the connection gave nothing more: what was
// delivered so far, else the connection's own result.
int stopDecoding(int delivered, int n, const char* where) {
    if (delivered > 0) return delivered;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        const int saved = errno;
        rfbErr("%s: read; %m\n", where);
        errno = saved;
    }
    return n;
}

int fail(rfbWebSocketsContext* c) {
    c->failed = true;
    errno = EIO;
    return -1;
}

void unmask(rfbWebSocketsContext* c, uint8_t* p, int n) {
    for (int i = 0; i < n; i++) p[i] ^= c->mask[(c->maskPos + static_cast<uint32_t>(i)) & 3];
    c->maskPos += static_cast<uint32_t>(n);
}

// Feeds base64 characters; complete quanta go to out (which has room for
// 3 bytes per quantum).  False on a character that cannot be there.
bool feedBase64(rfbWebSocketsContext* c, const uint8_t* text, int n, uint8_t* out, int* outLen) {
    const uint8_t* value = ws::base64Values().value;
    int o = 0;
    for (int i = 0; i < n; i++) {
        const uint8_t v = value[text[i]];
        if (v == ws::kBad || c->padded) return false;
        // '=' only in the last two places of a quantum, and nothing but '='
        // after a first one
        if (v == ws::kPad && c->quantumHave < 2) return false;
        if (v != ws::kPad && c->quantumHave == 3 && c->quantum[2] == ws::kPad) return false;
        c->quantum[c->quantumHave++] = v;
        if (c->quantumHave < 4) continue;
        const uint8_t a = c->quantum[0], b = c->quantum[1], x = c->quantum[2], y = c->quantum[3];
        out[o++] = static_cast<uint8_t>(a << 2 | b >> 4);
        if (x != ws::kPad) out[o++] = static_cast<uint8_t>(b << 4 | x >> 2);
        if (y != ws::kPad) out[o++] = static_cast<uint8_t>(x << 6 | y);
        c->padded = y == ws::kPad;
        c->quantumHave = 0;
    }
    *outLen = o;
    return true;
}

// Hands decoded bytes to the caller, keeping what does not fit.
int deliverDecoded(rfbWebSocketsContext* c, const uint8_t* bytes, int n, uint8_t* dst, int room) {
    const int now = n < room ? n : room;
    memcpy(dst, bytes, static_cast<size_t>(now));
    c->pendStart = 0;
    c->pendLen = n - now;
    memcpy(c->pend, bytes + now, static_cast<size_t>(c->pendLen));
    return now;
}

// base64 characters to read for `need` more bytes: whole quanta only, so
// that no more is taken off the connection than the caller wants (plus at
// most two bytes of the last quantum).
int charsFor(const rfbWebSocketsContext* c, int need, int cap) {
    const long long chars = (static_cast<long long>(need) + 2) / 3 * 4 - c->quantumHave;
    return chars < cap ? static_cast<int>(chars) : cap;
}

constexpr int kTextChunk = 4096;

bool takePending(rfbWebSocketsContext* c, uint8_t* dst, int len, int* delivered) {
    if (c->pendLen == 0) return false;
    const int room = len - *delivered;
    const int n = c->pendLen < room ? c->pendLen : room;
    memcpy(dst + *delivered, c->pend + c->pendStart, static_cast<size_t>(n));
    c->pendStart += n;
    c->pendLen -= n;
    *delivered += n;
    return true;
}

void endHybiFrame(rfbWebSocketsContext* c) {
    c->inPayload = false;
    c->headerHave = 0;
    c->headerNeed = 2;
}

// The decoders take bytes off `inner`, the stream below the framing.
int webSocketsDecodeHybi(const rfbStream& inner, rfbClientPtr cl, rfbWebSocketsContext* c, uint8_t* dst, int len) {
    static const char* const where = "webSocketsDecodeHybi";
    int delivered = 0;
    while (delivered < len) {
        if (takePending(c, dst, len, &delivered)) continue;
        if (c->closed) {
            if (delivered > 0) return delivered;
            errno = ECONNRESET;
            return -1;
        }

        if (!c->inPayload) {
            const int n = readBelow(inner, cl, c->header + c->headerHave, c->headerNeed - c->headerHave);
            if (n <= 0) return stopDecoding(delivered, n, where);
            c->headerHave += n;
            if (c->headerHave < c->headerNeed) continue;
            const uint8_t b0 = c->header[0], b1 = c->header[1];
            const int len7 = b1 & 0x7F;
            if (c->headerNeed == 2) {
                if (!(b1 & 0x80)) {
                    rfbErr("%s: got frame without mask\n", where);
                    return fail(c);
                }
                const int opcode = b0 & 0x0F;
                if (opcode != 1 && opcode != 2 && opcode != 8) {
                    rfbErr("%s: unhandled opcode %d, b0: %02x, b1: %02x\n", where, opcode, b0, b1);
                    return fail(c);
                }
                if (opcode == 8 && len7 > 125) {
                    rfbErr("%s: close frame longer than 125 bytes\n", where);
                    return fail(c);
                }
                c->headerNeed = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
                continue;
            }
            uint64_t length = static_cast<uint64_t>(len7);
            if (len7 == 126) {
                length = static_cast<uint64_t>(c->header[2]) << 8 | c->header[3];
            } else if (len7 == 127) {
                length = 0;
                for (int i = 0; i < 8; i++) length = length << 8 | c->header[2 + i];
            }
            if (length > kMaxFramePayload) {
                rfbErr("%s: frame of %llu bytes refused\n", where, static_cast<unsigned long long>(length));
                return fail(c);
            }
            memcpy(c->mask, c->header + c->headerNeed - 4, 4);
            c->maskPos = 0;
            c->opcode = b0 & 0x0F;
            c->remaining = length;
            c->inPayload = true;
            c->controlHave = 0;
            c->quantumHave = 0;
            c->padded = false;
        }

        if (c->opcode == 8) {
            if (c->remaining > 0) {
                const int n = readBelow(inner, cl, c->control + c->controlHave, static_cast<int>(c->remaining));
                if (n <= 0) return stopDecoding(delivered, n, where);
                unmask(c, c->control + c->controlHave, n);
                c->controlHave += n;
                c->remaining -= static_cast<uint64_t>(n);
                if (c->remaining > 0) continue;
            }
            // 1005: the close carried no status code
            const int reason = c->controlHave >= 2 ? (c->control[0] << 8 | c->control[1]) : 1005;
            rfbLog("got closure, reason %d\n", reason);
            c->closed = true;
            endHybiFrame(c);
            continue;
        }

        if (c->remaining > 0 && c->opcode == 2) {
            const uint64_t room = static_cast<uint64_t>(len - delivered);
            const int want = static_cast<int>(room < c->remaining ? room : c->remaining);
            const int n = readBelow(inner, cl, dst + delivered, want);
            if (n <= 0) return stopDecoding(delivered, n, where);
            unmask(c, dst + delivered, n);
            delivered += n;
            c->remaining -= static_cast<uint64_t>(n);
        } else if (c->remaining > 0) {
            uint8_t text[kTextChunk];
            int want = charsFor(c, len - delivered, kTextChunk);
            if (static_cast<uint64_t>(want) > c->remaining) want = static_cast<int>(c->remaining);
            const int n = readBelow(inner, cl, text, want);
            if (n <= 0) return stopDecoding(delivered, n, where);
            unmask(c, text, n);
            c->remaining -= static_cast<uint64_t>(n);
            uint8_t decoded[kTextChunk / 4 * 3];
            int decodedLen = 0;
            if (!feedBase64(c, text, n, decoded, &decodedLen)) {
                errno = EIO;
                rfbErr("%s: Base64 decode error; %m\n", where);
                return fail(c);
            }
            delivered += deliverDecoded(c, decoded, decodedLen, dst + delivered, len - delivered);
        }
        if (c->remaining == 0) {
            if (c->opcode == 1 && c->quantumHave != 0) {
                errno = EIO;
                rfbErr("%s: Base64 decode error; %m\n", where);
                return fail(c);
            }
            endHybiFrame(c);
        }
    }
    return delivered;
}

int webSocketsDecodeHixie(const rfbStream& inner, rfbClientPtr cl, rfbWebSocketsContext* c, uint8_t* dst, int len) {
    static const char* const where = "webSocketsDecodeHixie";
    int delivered = 0;
    while (delivered < len) {
        if (takePending(c, dst, len, &delivered)) continue;
        if (c->closed) {
            if (delivered > 0) return delivered;
            errno = ECONNRESET;
            return -1;
        }
        uint8_t bytes[kTextChunk];
        // frame delimiters among them only mean fewer decoded bytes, never
        // reading past what the caller wants
        const int n = readBelow(inner, cl, bytes, charsFor(c, len - delivered, kTextChunk));
        if (n <= 0) return stopDecoding(delivered, n, where);
        uint8_t decoded[kTextChunk / 4 * 3];
        int decodedLen = 0;
        int runStart = -1;
        for (int i = 0; i <= n && !c->closed; i++) {
            const bool end = i == n;
            const uint8_t b = end ? 0 : bytes[i];
            if (c->hixie == HixieState::InFrame && !end && b != 0xFF) {
                if (runStart < 0) runStart = i;
                continue;
            }
            if (runStart >= 0) {
                int got = 0;
                if (!feedBase64(c, bytes + runStart, i - runStart, decoded + decodedLen, &got)) {
                    rfbErr("Base64 decode error\n");
                    return fail(c);
                }
                decodedLen += got;
                runStart = -1;
            }
            if (end) break;
            switch (c->hixie) {
            case HixieState::InFrame:  // b is 0xFF: the frame ends
                if (c->quantumHave != 0) {
                    rfbErr("Base64 decode error\n");
                    return fail(c);
                }
                c->padded = false;
                c->hixie = HixieState::BetweenFrames;
                break;
            case HixieState::BetweenFrames:
                if (b == 0x00) {
                    c->hixie = HixieState::InFrame;
                } else if (b == 0xFF) {
                    c->hixie = HixieState::Closing;
                } else {
                    rfbErr("%s: invalid frame start 0x%02x\n", where, b);
                    return fail(c);
                }
                break;
            case HixieState::Closing:
                if (b != 0x00) {
                    rfbErr("%s: invalid frame start 0xff 0x%02x\n", where, b);
                    return fail(c);
                }
                rfbErr("%s: websocket close frame received\n", where);
                c->closed = true;
                break;
            }
        }
        delivered += deliverDecoded(c, decoded, decodedLen, dst + delivered, len - delivered);
    }
    return delivered;
}

// ---------------------------------------------------------------- the stream

int decodeNow(const rfbStream& inner, rfbClientPtr cl, rfbWebSocketsContext* c, uint8_t* dst, int len) {
    return c->dialect == Dialect::Hybi ? webSocketsDecodeHybi(inner, cl, c, dst, len)
                                       : webSocketsDecodeHixie(inner, cl, c, dst, len);
}

// Runs body on the session's context, held for the call, and keeps the
// errno it leaves: EBADF once the session let go of the context, EINVAL for
// an empty request.
template <typename Body>
int underContext(rfbClientPtr cl, int len, Body body) {
    rfbWebSocketsContext* c = acquire(cl);
    if (!c) {
        errno = EBADF;
        return -1;
    }
    int n;
    if (len <= 0) {
        errno = EINVAL;
        n = -1;
    } else {
        n = body(c);
    }
    const int saved = errno;
    release(c);
    errno = saved;
    return n;
}

// Decoded bytes: first those a peek already took off the connection.
int readDecoded(const rfbStream& inner, rfbClientPtr cl, char* dst, int len) {
    return underContext(cl, len, [&](rfbWebSocketsContext* c) {
        if (!c->ahead.empty()) {
            const int n = len < static_cast<int>(c->ahead.size()) ? len : static_cast<int>(c->ahead.size());
            memcpy(dst, c->ahead.data(), static_cast<size_t>(n));
            c->ahead.erase(c->ahead.begin(), c->ahead.begin() + n);
            return n;
        }
        if (c->failed) {
            errno = EIO;
            return -1;
        }
        return decodeNow(inner, cl, c, reinterpret_cast<uint8_t*>(dst), len);
    });
}

// Decodes what the connection holds into the look-ahead, up to len bytes,
// and shows them: a peek of the payload, whatever the frames' boundaries.
int peekDecoded(const rfbStream& inner, rfbClientPtr cl, char* dst, int len) {
    return underContext(cl, len, [&](rfbWebSocketsContext* c) {
        if (c->ahead.empty() && c->failed) {
            errno = EIO;
            return -1;
        }
        int last = 1;
        while (static_cast<int>(c->ahead.size()) < len && !c->failed) {
            const size_t have = c->ahead.size();
            c->ahead.resize(static_cast<size_t>(len));
            const int got = decodeNow(inner, cl, c, c->ahead.data() + have, len - static_cast<int>(have));
            c->ahead.resize(have + static_cast<size_t>(got > 0 ? got : 0));
            if (got <= 0) {
                last = got;
                break;
            }
        }
        if (c->ahead.empty()) return last;  // the connection's own result, errno with it
        const int n = len < static_cast<int>(c->ahead.size()) ? len : static_cast<int>(c->ahead.size());
        memcpy(dst, c->ahead.data(), static_cast<size_t>(n));
        return n;
    });
}

int encode(rfbClientPtr cl, const char* src, int len, char** dst);

// The framing over `inner`, the stream the session had when its handshake
// completed.  After the session let go of its context every call fails: no
// unframed byte reaches the viewer.
class WebSocketsStream final : public rfbStream {
public:
    explicit WebSocketsStream(const rfbStream& inner) : inner_(inner) {}
    int read(rfbClientPtr cl, char* buf, int len) const override { return readDecoded(inner_, cl, buf, len); }
    int peek(rfbClientPtr cl, char* buf, int len) const override { return peekDecoded(inner_, cl, buf, len); }
    int frame(rfbClientPtr cl, const char* buf, int len, const char** out) const override {
        char* framed = nullptr;
        const int n = encode(cl, buf, len, &framed);
        if (n < 0) {
            // a session closed meanwhile fails as a closed socket does
            const int saved = errno;
            if (saved != EBADF) rfbErr("WriteExact: WebSockets encode error\n");
            errno = saved;
            return -1;
        }
        *out = framed;
        return n;
    }
    // one frame, already built under the writeLock the caller still holds
    int write(rfbClientPtr cl, const char* buf, int len, bool more) const override {
        return inner_.write(cl, buf, len, more);
    }
    bool buffered(rfbClientPtr cl) const override {
        bool held = false;
        if (rfbWebSocketsContext* c = acquire(cl)) {
            held = !c->ahead.empty() || c->pendLen > 0 || (c->closed && !c->failed);
            release(c);
        }
        return held || inner_.buffered(cl);
    }
    void close(rfbClientPtr cl) const override { inner_.close(cl); }
    const rfbStream& inner() const { return inner_; }

private:
    const rfbStream& inner_;
};

const WebSocketsStream overPlain(rastra::transport::plainStream());
const WebSocketsStream overTls(rastra::transport::tlsStream());

const WebSocketsStream& layerOver(const rfbStream& inner) {
    return &inner == &rastra::transport::tlsStream() ? overTls : overPlain;
}

// The session's WebSockets layer, for the seams called with a session alone.
const WebSocketsStream& layerOf(rfbClientPtr cl) {
    if (cl->stream == &overTls || cl->stream == &overPlain) return *static_cast<const WebSocketsStream*>(cl->stream);
    return layerOver(rastra::transport::streamOf(cl));
}

// ---------------------------------------------------------------- handshake

// A header value copied out of the request, NUL-terminated.
struct Request {
    char raw[kRequestSize];
    char store[kRequestSize + 16];
    size_t storeUsed = 0;
    const char* path = nullptr;
    const char* host = nullptr;
    const char* origin = nullptr;
    const char* secOrigin = nullptr;
    const char* key1 = nullptr;
    const char* key2 = nullptr;
    const char* key = nullptr;
    const char* protocols = nullptr;
    bool haveVersion = false;
    long version = 0;
    bool haveKey3 = false;
    unsigned char key3[8] = {};

    const char* keep(const char* p, size_t n) {
        if (storeUsed + n + 1 > sizeof store) return nullptr;
        char* out = store + storeUsed;
        memcpy(out, p, n);
        out[n] = '\0';
        storeUsed += n + 1;
        return out;
    }
};

bool startsWithNoCase(const char* line, size_t n, const char* name) {
    const size_t m = strlen(name);
    return n >= m && strncasecmp(line, name, m) == 0;
}

// One request line (with its line feed) into the request's fields.
void classifyLine(Request& r, const char* line, size_t n) {
    if (n > 15 && strncmp(line, "GET ", 4) == 0) {
        // cut " HTTP/1.1\r\n"
        r.path = r.keep(line + 4, n - 4 - 11);
        return;
    }
    static const struct {
        const char* name;
        const char* Request::*field;
    } headers[] = {
        {"host: ", &Request::host},
        {"origin: ", &Request::origin},
        {"sec-websocket-key1: ", &Request::key1},
        {"sec-websocket-key2: ", &Request::key2},
        {"sec-websocket-protocol: ", &Request::protocols},
        {"sec-websocket-origin: ", &Request::secOrigin},
        {"sec-websocket-key: ", &Request::key},
    };
    // the value runs to the line's end, without the carriage return
    size_t end = n - 1;
    if (end > 0 && line[end - 1] == '\r') end--;
    for (const auto& h : headers) {
        if (!startsWithNoCase(line, n, h.name)) continue;
        const size_t m = strlen(h.name);
        if (end < m) return;
        r.*(h.field) = r.keep(line + m, end - m);
        if (h.field == &Request::protocols && r.protocols) rfbLog("Got protocol: %s\n", r.protocols);
        return;
    }
    if (startsWithNoCase(line, n, "sec-websocket-version: ")) {
        const size_t m = strlen("sec-websocket-version: ");
        const char* v = r.keep(line + m, end >= m ? end - m : 0);
        r.haveVersion = true;
        r.version = v ? strtol(v, nullptr, 10) : 0;
        if (r.version < 0 || r.version > 255) r.version = 255;
    }
}

// True when the comma/space separated list names the protocol.
bool offers(const char* list, const char* protocol) {
    if (!list) return false;
    const size_t m = strlen(protocol);
    for (const char* p = list; *p;) {
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        const char* start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t') p++;
        if (static_cast<size_t>(p - start) == m && strncmp(start, protocol, m) == 0) return true;
    }
    return false;
}

// Reads the request, a byte at a time so that nothing after it is taken.
// False after logging when the connection failed.
bool readRequest(rfbClientPtr cl, Request& r) {
    int budget = rastra::clientTimeoutMs(cl);
    if (budget > kRequestBudgetMs) budget = kRequestBudgetMs;
    const long long deadline = rastra::monotonicMs() + budget;
    size_t have = 0, lineStart = 0;
    while (have < sizeof r.raw - 1) {
        if (rastra::monotonicMs() >= deadline) break;
        const int n = rfbReadExactTimeout(cl, r.raw + have, 1, kDetectWaitMs);
        if (n == 0) {
            rfbLog("webSocketsHandshake: client gone\n");
            return false;
        }
        if (n < 0) {
            if (errno == ETIMEDOUT) break;  // a pause ends the request
            rfbLogPerror("webSocketsHandshake: read");
            return false;
        }
        have++;
        if (r.raw[have - 1] != '\n') continue;
        const char* line = r.raw + lineStart;
        const size_t lineLen = have - lineStart;
        lineStart = have;
        if (lineLen <= 1) continue;
        if (lineLen == 2 && line[0] == '\r') {
            if (r.key1 && r.key2) {
                long long left = deadline - rastra::monotonicMs();
                if (left < 1) left = 1;
                const int got = rfbReadExactTimeout(cl, reinterpret_cast<char*>(r.key3), 8, static_cast<int>(left));
                if (got == 0) {
                    rfbLog("webSocketsHandshake: client gone\n");
                    return false;
                }
                if (got < 0) {
                    rfbLogPerror("webSocketsHandshake: read");
                    return false;
                }
                rfbLog("Got key3\n");
                r.haveKey3 = true;
            }
            return true;
        }
        classifyLine(r, line, lineLen);
    }
    return true;
}

bool writeAll(rfbClientPtr cl, const char* buf, size_t n) { return rfbWriteExact(cl, buf, static_cast<int>(n)) > 0; }

bool webSocketsHandshake(rfbClientPtr cl, const char* scheme) {
    auto* r = new (std::nothrow) Request;
    char* response = static_cast<char*>(malloc(2 * kRequestSize));
    if (!r || !response) {
        rfbLogPerror("webSocketsHandshake: malloc");
        delete r;
        free(response);
        return false;
    }
    bool ok = false;
    auto finish = [&](bool result) {
        delete r;
        free(response);
        return result;
    };
    if (!readRequest(cl, *r)) return finish(false);

    const char* origin = r->origin ? r->origin : r->secOrigin;
    const bool hixie = !r->haveVersion || r->version == 0;
    const bool hixie76 = hixie && r->key1 && r->key2 && r->haveKey3;
    if (!r->path || !r->host || !origin || (r->haveVersion && !r->key) ||
        (hixie76 && (!strchr(r->key1, ' ') || !strchr(r->key2, ' ')))) {
        rfbErr("webSocketsHandshake: incomplete client handshake\n");
        return finish(false);
    }

    bool text = true;
    const char* protocol = "";
    if (offers(r->protocols, "binary")) {
        if (hixie) {
            rfbErr("webSocketsHandshake: 'binary' protocol not supported with Hixie\n");
            return finish(false);
        }
        rfbLog("  - webSocketsHandshake: using binary/raw encoding\n");
        protocol = "binary";
        text = false;
    } else if (!hixie && !offers(r->protocols, "base64")) {
        // RFC 6455 forbids naming a subprotocol the browser did not offer,
        // and browsers that offer none (noVNC) speak binary frames
        rfbLog("  - webSocketsHandshake: no subprotocol offered, using binary/raw encoding\n");
        protocol = nullptr;
        text = false;
    } else {
        rfbLog("  - webSocketsHandshake: using base64 encoding\n");
        if (offers(r->protocols, "base64")) protocol = "base64";
    }

    const size_t room = 2 * kRequestSize;
    int len;
    if (!hixie) {
        rfbLog("  - WebSockets client version hybi-%02d\n", static_cast<int>(r->version));
        static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        const DigestPart parts[2] = {{r->key, strlen(r->key)}, {guid, sizeof guid - 1}};
        unsigned char sha[20];
        char accept[32];
        if (!digestsha1(parts, 2, sha)) {
            rfbErr("b64_ntop failed\n");
            return finish(false);
        }
        accept[ws::base64Encode(sha, sizeof sha, accept)] = '\0';
        if (protocol != nullptr)
            len = snprintf(response, room,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n",
                           accept, protocol);
        else
            len = snprintf(response, room,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: %s\r\n\r\n",
                           accept);
    } else {
        const char* prefix = hixie76 ? "Sec-" : "";
        rfbLog(hixie76 ? "  - WebSockets client version hixie-76\n" : "  - WebSockets client version hixie-75\n");
        len = snprintf(response, room,
                       "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                       "%sWebSocket-Origin: %s\r\n%sWebSocket-Location: %s://%s%s\r\n%sWebSocket-Protocol: %s\r\n\r\n",
                       prefix, origin, prefix, scheme, r->host, r->path, prefix, protocol);
        if (hixie76 && len > 0 && static_cast<size_t>(len) + 16 < room) {
            unsigned char challenge[17];
            if (!webSocketsGenMd5(challenge, r->key1, r->key2, r->key3)) {
                rfbErr("webSocketsHandshake: MD5 failed\n");
                return finish(false);
            }
            memcpy(response + len, challenge, 16);
            len += 16;
        }
    }
    if (len < 0 || static_cast<size_t>(len) >= room) {
        rfbErr("webSocketsHandshake: response too long\n");
        return finish(false);
    }
    if (!writeAll(cl, response, static_cast<size_t>(len))) {
        rfbErr("webSocketsHandshake: failed sending WebSockets response\n");
        return finish(false);
    }

    auto* c = new (std::nothrow) rfbWebSocketsContext;
    char* path = strdup(r->path);
    if (!c || !path || !rfbEnableExtension(cl, &closeHook(), nullptr)) {
        rfbLogPerror("webSocketsHandshake: malloc");
        delete c;
        free(path);
        return finish(false);
    }
    c->dialect = hixie ? Dialect::Hixie : Dialect::Hybi;
    c->textFrames = text;
    free(cl->webSocketsPath);
    cl->webSocketsPath = path;
    {
        rastra::ScopedLock hold(lifetimeLock);
        cl->webSocketsContext = c;
    }
    cl->stream = &layerOver(rastra::transport::streamOf(cl));
    ok = true;
    return finish(ok);
}

// Peeks the first bytes of the TLS stream; unlike the exact peek it gives up
// at the deadline even while a part of them has arrived.
int peekTls(rfbClientPtr cl, char* buf, int len, int ms) {
    const long long deadline = rastra::monotonicMs() + ms;
    const rfbStream& tls = rastra::transport::streamOf(cl);
    for (;;) {
        const int n = tls.peek(cl, buf, len);
        if (n == len || n == 0) return n;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return n;
        const long long left = deadline - rastra::monotonicMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // a part is there: poll for the rest; nothing: wait for the socket
        int wait = static_cast<int>(left);
        if (n > 0 && wait > 5) wait = 5;
        const int sock = cl->sock;
        if (sock < 0 || sock >= FD_SETSIZE) {
            errno = EBADF;
            return -1;
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(sock, &fds);
        timeval tv{wait / 1000, (wait % 1000) * 1000};
        if (n > 0) {
            select(0, nullptr, nullptr, nullptr, &tv);
        } else if (select(sock + 1, &fds, nullptr, nullptr, &tv) < 0 && errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- seams

extern "C" rfbBool webSocketsCheck(rfbClientPtr cl) {
    // the detection reads through the plain stream; TLS and the WebSockets
    // layer take over as their handshakes complete
    cl->stream = &rastra::transport::plainStream();
    if (cl->screen->plainRfbOnly) return RFB_TRUE;
    char head[4];
    int n = rfbPeekExactTimeout(cl, head, 4, kDetectWaitMs);
    if (n < 0 && errno == ETIMEDOUT) {
        // a plain viewer waits for the server to speak first
        rfbLog("Normal socket connection\n");
        return RFB_TRUE;
    }
    if (n <= 0) {
        rfbErr("webSocketsHandshake: unknown connection error\n");
        return RFB_FALSE;
    }

    if (head[0] == '<') {
        rfbLog("Got Flash policy request, sending response\n");
        static const char policy[] =
            "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>\n";
        // with its terminating zero byte
        if (rfbWriteExact(cl, policy, sizeof policy) <= 0)
            rfbErr("webSocketsHandshake: failed sending Flash policy response");
        return RFB_FALSE;
    }

    const char* scheme = "ws";
    if (head[0] == 0x16 || static_cast<uint8_t>(head[0]) == 0x80) {
        rfbLog("Got TLS/SSL WebSockets connection\n");
        if (rfbssl_init(cl) != 0) {
            rfbErr("webSocketsHandshake: rfbssl_init failed\n");
            return RFB_FALSE;
        }
        n = peekTls(cl, head, 4, kDetectWaitMs);
        if (n < 0 && errno == ETIMEDOUT) {
            // RFB straight inside TLS: the viewer waits for the server here too
            rfbLog("Normal socket connection\n");
            return RFB_TRUE;
        }
        if (n <= 0) {
            rfbErr("webSocketsHandshake: unknown connection error\n");
            return RFB_FALSE;
        }
        scheme = "wss";
    }

    if (strncmp(head, "GET ", 4) != 0) {
        rfbErr("webSocketsHandshake: invalid client header\n");
        return RFB_FALSE;
    }
    rfbLog("Got '%s' WebSockets handshake\n", scheme);
    return webSocketsHandshake(cl, scheme) ? RFB_TRUE : RFB_FALSE;
}

extern "C" int webSocketsDecode(rfbClientPtr cl, char* dst, int len) { return layerOf(cl).read(cl, dst, len); }

namespace {

int encode(rfbClientPtr cl, const char* src, int len, char** dst) {
    rfbWebSocketsContext* c = acquire(cl);
    if (!c || len < 0 || (!src && len > 0)) {
        if (c) release(c);
        errno = c ? EINVAL : EBADF;
        return -1;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(src);
    const size_t n = static_cast<size_t>(len);
    int result;
    if (c->dialect == Dialect::Hybi && n == 0) {
        *dst = nullptr;
        result = 0;
    } else {
        const size_t need =
            c->dialect == Dialect::Hybi ? ws::hybiFrameLength(n, c->textFrames) : ws::hixieFrameLength(n);
        if (need > static_cast<size_t>(INT_MAX)) {
            rfbErr("%s: Base 64 encode failed\n", "webSocketsEncodeHybi");
            release(c);
            errno = EMSGSIZE;
            return -1;
        }
        const bool grow = need > c->encodeCapacity;
        const bool shrink = c->encodeCapacity > kKeepEncodeBuffer && need <= kMinEncodeBuffer;
        if (grow || shrink) {
            const size_t capacity = need > kMinEncodeBuffer ? need : kMinEncodeBuffer;
            auto* buffer = static_cast<uint8_t*>(malloc(capacity));
            if (!buffer) {
                rfbErr("webSocketsEncode: out of memory for a frame of %zu bytes\n", need);
                release(c);
                errno = ENOMEM;
                return -1;
            }
            free(c->encodeBuffer);
            c->encodeBuffer = buffer;
            c->encodeCapacity = capacity;
        }
        const size_t framed = c->dialect == Dialect::Hybi ? ws::hybiEncode(in, n, c->textFrames, c->encodeBuffer)
                                                          : ws::hixieEncode(in, n, c->encodeBuffer);
        *dst = reinterpret_cast<char*>(c->encodeBuffer);
        result = static_cast<int>(framed);
    }
    // the buffer stays valid: the caller writes it under writeLock, which the
    // close hook takes before the context can go
    release(c);
    return result;
}

}  // namespace

extern "C" int webSocketsEncode(rfbClientPtr cl, const char* src, int len, char** dst) {
    return encode(cl, src, len, dst);
}

extern "C" rfbBool webSocketCheckDisconnect(rfbClientPtr cl) {
    rfbWebSocketsContext* c = acquire(cl);
    if (!c) return RFB_FALSE;
    if (c->dialect == Dialect::Hybi || !c->ahead.empty() || c->pendLen > 0 || c->failed || c->closed) {
        release(c);
        return RFB_FALSE;
    }
    // a hixie close is 0xFF 0x00, possibly after the 0xFF ending the frame
    // the last message came in
    const rfbStream& inner = layerOf(cl).inner();
    uint8_t head[3];
    const int n = inner.peek(cl, reinterpret_cast<char*>(head), 3);
    const int skip = c->hixie == HixieState::InFrame && n >= 1 && head[0] == 0xFF ? 1 : 0;
    bool closing = false;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (n < 0) rfbErr("%s: peek; %m\n", "webSocketCheckDisconnect");
        closing = true;
    } else if (n >= skip + 2 && head[skip] == 0xFF && head[skip + 1] == 0x00) {
        uint8_t sink[3];
        readBelow(inner, cl, sink, skip + 2);
        rfbErr("%s: websocket close frame received\n", "webSocketCheckDisconnect");
        closing = true;
    }
    release(c);
    if (!closing) return RFB_FALSE;
    rfbCloseClient(cl);
    return RFB_TRUE;
}
