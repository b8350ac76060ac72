// Small HTTP server on the RFB port minus 100: serves the files of httpDir,
// fills in ".vnc" page templates, and optionally hands connections that ask
// for it (CONNECT, or GET /proxied.connection) to the RFB side.
//
// One connection is served at a time.  Everything is non-blocking and each
// pass does only what the sockets allow: a request may arrive over many
// passes, and a reply is written over as many passes as the browser needs to
// take it, so a slow or stalled browser never holds up the viewers on the RFB
// port.  A reply that makes no progress for rfbMaxClientWait ms is given up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <initializer_list>

#include "common/clock.h"
#include "server/transport/transport.h"

namespace {

constexpr int kRequestSize = 32768;  // a request of 32767 bytes or more is refused
constexpr int kPathSize = 512;       // httpDir followed by the requested name
constexpr int kParamsMax = 1023;
constexpr int kPairMax = 127;
constexpr int kChunk = 32767;                // file bytes read (and templates scanned) at a time
constexpr size_t kPassBudget = 256 * 1024;   // reply bytes written per pass, so viewers get their turn

const char kNotFound[] =
    "HTTP/1.0 404 Not found\r\nConnection: close\r\n\r\n"
    "<HEAD><TITLE>File Not Found</TITLE></HEAD>\n"
    "<BODY><H1>File Not Found</H1></BODY>\n";
const char kInvalidRequest[] =
    "HTTP/1.0 400 Invalid Request\r\nConnection: close\r\n\r\n"
    "<HEAD><TITLE>Invalid Request</TITLE></HEAD>\n"
    "<BODY><H1>Invalid request</H1></BODY>\n";
const char kProxiedOk[] = "HTTP/1.0 200 OK\r\nContent-Type: octet-stream\r\nPragma: no-cache\r\n\r\n";
const char kTemplateOk[] = "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n";
const char kPlainOk[] = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";

// Browsers refuse scripts (modules above all) and style sheets served
// without their type, so the usual web files say what they are.
const char* contentTypeOf(const char* name) {
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {
        {".html", "text/html"},       {".htm", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},         {".json", "application/json"},
        {".svg", "image/svg+xml"},    {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},        {".ico", "image/x-icon"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
        {".oga", "audio/ogg"},        {".ogg", "audio/ogg"},        {".mp3", "audio/mpeg"},
        {".wasm", "application/wasm"},
    };
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || strchr(dot, '/') != nullptr) return nullptr;
    for (const auto& t : types)
        if (strcasecmp(dot, t.extension) == 0) return t.type;
    return nullptr;
}

// A browser opens several connections at once and the server serves one at
// a time: the others wait in the listen queue, unless the one being served
// has been silent this long, when the next replaces it.
constexpr long long kIdleReplaceMs = 500;

}  // namespace

struct rfbHttpState {
    char request[kRequestSize];
    int fill;  // bytes of request received; request[fill] is always 0

    // The reply in progress: out[sent..len) is still to go; then the rest of
    // fileFd (scanned as a template when isTemplate); then the connection is
    // closed, or handed to the RFB side when handOver is set.
    bool replying;
    char* out;
    size_t len, sent, cap;
    int fileFd;
    bool isTemplate;
    bool handOver;
    long long lastProgressMs;
    long long lastInputMs;  // when the connection was accepted or last sent bytes
    char params[kParamsMax + 1];
    rastra::AcceptPause acceptPause;  // out of descriptors: the listeners rest
};

namespace {

rfbHttpState* stateOf(rfbScreen* screen) {
    if (!screen->httpState) {
        auto* st = static_cast<rfbHttpState*>(calloc(1, sizeof(rfbHttpState)));
        if (!st) {
            rfbErr("httpd: out of memory\n");
            return nullptr;
        }
        st->fileFd = -1;
        screen->httpState = st;
    }
    return screen->httpState;
}

// Browser-supplied text goes into the log with its control bytes masked.
void printable(const char* in, size_t n, char* out, size_t outSize) {
    size_t j = 0;
    for (size_t i = 0; i < n && j + 1 < outSize; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        out[j++] = (c < 0x20 || c > 0x7e) ? '.' : static_cast<char>(c);
    }
    out[j] = '\0';
}

void peerAddress(int fd, char* out, size_t outSize) {
    sockaddr_in addr;
    socklen_t addrLen = sizeof addr;
    memset(&addr, 0, sizeof addr);
    out[0] = '\0';
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0)
        inet_ntop(AF_INET, &addr.sin_addr, out, static_cast<socklen_t>(outSize));
}

void resetReply(rfbHttpState* st) {
    if (st->fileFd >= 0) close(st->fileFd);
    st->fileFd = -1;
    free(st->out);
    st->out = nullptr;
    st->len = st->sent = st->cap = 0;
    st->replying = false;
    st->isTemplate = false;
    st->handOver = false;
    st->params[0] = '\0';
}

// Ends the connection.  Unread input is drained first: closing a socket with
// unread bytes resets it, and the reset can overtake the reply in flight.
void closeConnection(rfbScreen* screen, rfbHttpState* st) {
    if (screen->httpConnFd >= 0) {
        char scratch[4096];
        for (int i = 0; i < 16; i++)
            if (recv(screen->httpConnFd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
        shutdown(screen->httpConnFd, SHUT_RDWR);
        close(screen->httpConnFd);
        screen->httpConnFd = -1;
    }
    if (st) {
        resetReply(st);
        st->fill = 0;
        st->request[0] = '\0';
    }
}

bool append(rfbHttpState* st, const char* data, size_t n) {
    if (st->len + n > st->cap) {
        size_t cap = st->cap ? st->cap : 4096;
        while (cap < st->len + n) cap *= 2;
        char* grown = static_cast<char*>(realloc(st->out, cap));
        if (!grown) {
            rfbErr("httpd: out of memory for the reply\n");
            return false;
        }
        st->out = grown;
        st->cap = cap;
    }
    memcpy(st->out + st->len, data, n);
    st->len += n;
    return true;
}

bool appendText(rfbHttpState* st, const char* text) { return append(st, text, strlen(text)); }

bool appendNumber(rfbHttpState* st, long value) {
    char text[24];
    snprintf(text, sizeof text, "%ld", value);
    return appendText(st, text);
}

// Starts a reply; the rest of it goes out in continueReply.
bool startReply(rfbHttpState* st, const char* header) {
    resetReply(st);
    st->replying = true;
    st->lastProgressMs = rastra::monotonicMs();
    return appendText(st, header);
}

// Substitutes the template variables of one chunk into the reply.  A
// variable cut by the end of the chunk is copied as it stands.
bool substitute(rfbScreen* screen, rfbHttpState* st, const char* chunk, size_t n) {
    size_t i = 0;
    while (i < n) {
        const char* dollar = static_cast<const char*>(memchr(chunk + i, '$', n - i));
        const size_t upTo = dollar ? static_cast<size_t>(dollar - chunk) : n;
        if (!append(st, chunk + i, upTo - i)) return false;
        if (!dollar) break;
        i = upTo;
        const char* rest = chunk + i;
        const size_t left = n - i;
        auto is = [&](const char* name) {
            const size_t l = strlen(name);
            if (left < l || memcmp(rest, name, l) != 0) return false;
            i += l;
            return true;
        };
        bool ok = true;
        if (is("$WIDTH")) {
            ok = appendNumber(st, screen->width);
        } else if (is("$HEIGHT")) {
            ok = appendNumber(st, screen->height);
        } else if (is("$APPLETWIDTH")) {
            ok = appendNumber(st, screen->width);
        } else if (is("$APPLETHEIGHT")) {
            ok = appendNumber(st, static_cast<long>(screen->height) + 32);
        } else if (is("$PORT")) {
            ok = appendNumber(st, screen->port);
        } else if (is("$DESKTOP")) {
            ok = appendText(st, screen->desktopName ? screen->desktopName : "");
        } else if (is("$DISPLAY")) {
            char display[300];
            snprintf(display, sizeof display, "%.*s:%d", static_cast<int>(sizeof screen->hostName), screen->hostName,
                     screen->port - 5900);
            ok = appendText(st, display);
        } else if (is("$USER")) {
            const char* user = getenv("USER");
            ok = appendText(st, user ? user : "?");
        } else if (is("$PARAMS")) {
            ok = appendText(st, st->params);
        } else if (is("$$")) {
            ok = append(st, "$", 1);
        } else {
            ok = append(st, "$", 1);
            i++;
        }
        if (!ok) return false;
    }
    return true;
}

// Values from the URL are put into an HTML attribute: escape what could end
// the attribute or open markup.
void htmlEscape(const char* in, char* out, size_t outSize) {
    size_t j = 0;
    for (; *in; in++) {
        const char* rep = nullptr;
        switch (*in) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        case '\'': rep = "&#39;"; break;
        default: break;
        }
        const size_t l = rep ? strlen(rep) : 1;
        if (j + l >= outSize) break;
        if (rep) {
            memcpy(out + j, rep, l);
        } else {
            out[j] = *in;
        }
        j += l;
    }
    out[j] = '\0';
}

bool paramChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '[' || c == ']' || c == '_' || c == '+';
}

// Builds the PARAM lines of a query "name=value&..."; false when any pair
// breaks the rules, leaving no parameters at all.
bool buildParams(const char* query, char* params) {
    params[0] = '\0';
    size_t used = 0;
    const char* p = query;
    for (;;) {
        const char* end = strchr(p, '&');
        const size_t pairLen = end ? static_cast<size_t>(end - p) : strlen(p);
        if (pairLen > static_cast<size_t>(kPairMax)) return false;
        char pair[kPairMax + 1];
        memcpy(pair, p, pairLen);
        pair[pairLen] = '\0';
        char* eq = pairLen > 0 ? strchr(pair + 1, '=') : nullptr;
        if (!eq || eq[1] == '\0') return false;
        *eq = '\0';
        char* name = pair;
        char* value = eq + 1;
        for (char* s : {name, value}) {
            for (char* c = s; *c; c++) {
                if (!paramChar(*c)) return false;
                if (*c == '+') *c = ' ';
            }
        }
        char nameHtml[6 * kPairMax + 1], valueHtml[6 * kPairMax + 1];
        htmlEscape(name, nameHtml, sizeof nameHtml);
        htmlEscape(value, valueHtml, sizeof valueHtml);
        char line[2 * sizeof nameHtml + 40];
        const int l = snprintf(line, sizeof line, "<PARAM NAME=\"%s\" VALUE=\"%s\">\n", nameHtml, valueHtml);
        if (l < 0 || used + static_cast<size_t>(l) > static_cast<size_t>(kParamsMax)) return false;
        memcpy(params + used, line, static_cast<size_t>(l) + 1);
        used += static_cast<size_t>(l);
        if (!end) return true;
        p = end + 1;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes of a path.  Refuses a malformed escape, a NUL byte and
// an encoded "/" (a name must not be able to hide its separators).
bool decodePath(const char* in, char* out, size_t outSize) {
    size_t j = 0;
    for (size_t i = 0; in[i]; i++) {
        char c = in[i];
        if (c == '%') {
            const int hi = hexValue(in[i + 1]);
            const int lo = hi < 0 ? -1 : hexValue(in[i + 2]);
            if (lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            if (c == '\0' || c == '/') return false;
            i += 2;
        }
        if (j + 1 >= outSize) return false;
        out[j++] = c;
    }
    out[j] = '\0';
    return true;
}

bool hasDotDotComponent(const char* path) {
    for (const char* p = path; *p;) {
        while (*p == '/') p++;
        const char* end = strchr(p, '/');
        const size_t l = end ? static_cast<size_t>(end - p) : strlen(p);
        if (l == 2 && p[0] == '.' && p[1] == '.') return true;
        p += l;
    }
    return false;
}

// Queues the 404 reply, logging why when the reason is the path itself.
void notFound(rfbHttpState* st, const char* why, const char* name, size_t nameLen, const char* peer) {
    if (why) {
        char shown[kPathSize];
        printable(name, nameLen, shown, sizeof shown);
        rfbErr("httpd: refused '%s' for %s: %s\n", shown, peer, why);
    }
    startReply(st, kNotFound);
}

// Opens the file for a decoded name and checks that it really lies inside
// httpDir (symbolic links included) and is a regular file.  -1 with the
// reason logged otherwise.
int openServedFile(rfbScreen* screen, const char* name, const char* peer) {
    char path[kPathSize];
    // a cut path could name another file: refuse it instead
    const int pathLen = snprintf(path, sizeof path, "%s%s", screen->httpDir, name);
    if (pathLen < 0 || static_cast<size_t>(pathLen) >= sizeof path) {
        rfbErr("httpd: refused a name for %s: the path is too long\n", peer);
        return -1;
    }
    char root[PATH_MAX], real[PATH_MAX];
    if (!realpath(screen->httpDir, root) || !realpath(path, real)) {
        rfbLogPerror("httpProcessInput: open");
        return -1;
    }
    const size_t rootLen = strlen(root);
    const bool inside = strncmp(real, root, rootLen) == 0 && (real[rootLen] == '/' || (rootLen == 1 && root[0] == '/'));
    if (!inside) {
        char shown[kPathSize];
        printable(name, strlen(name), shown, sizeof shown);
        rfbErr("httpd: refused '%s' for %s: it leads outside the HTTP directory\n", shown, peer);
        return -1;
    }
    // non-blocking: opening a FIFO must not wait for a writer
    const int fd = open(real, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        rfbLogPerror("httpProcessInput: open");
        return -1;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        char shown[kPathSize];
        printable(name, strlen(name), shown, sizeof shown);
        rfbErr("httpd: refused '%s' for %s: not a regular file\n", shown, peer);
        close(fd);
        return -1;
    }
    return fd;
}

// A complete GET request is in the buffer: answer it.  Returns false when
// the connection is to be closed without a reply.
bool serveFile(rfbScreen* screen, rfbHttpState* st) {
    const size_t dirLen = strlen(screen->httpDir);
    size_t lineLen = 0;
    while (lineLen < static_cast<size_t>(st->fill) && st->request[lineLen] != '\r' && st->request[lineLen] != '\n')
        lineLen++;
    if (lineLen > static_cast<size_t>(kPathSize - 1) - dirLen) {
        rfbErr("httpd: GET line too long\n");
        return false;
    }
    char peer[INET_ADDRSTRLEN];
    peerAddress(screen->httpConnFd, peer, sizeof peer);
    const char* line = st->request;
    if (memchr(line, '\0', lineLen)) {
        notFound(st, "NUL byte in the request line", line, lineLen, peer);
        return true;
    }

    // "GET" <blanks> name <blanks> "HTTP/1."
    size_t i = 3;
    while (i < lineLen && (line[i] == ' ' || line[i] == '\t')) i++;
    const size_t nameStart = i;
    while (i < lineLen && line[i] != ' ' && line[i] != '\t') i++;
    const size_t nameLen = i - nameStart;
    while (i < lineLen && (line[i] == ' ' || line[i] == '\t')) i++;
    if (nameLen == 0 || i == nameStart + nameLen || lineLen - i < 7 || memcmp(line + i, "HTTP/1.", 7) != 0) {
        rfbErr("httpd: couldn't parse GET line\n");
        return false;
    }
    char name[kPathSize];
    memcpy(name, line + nameStart, nameLen);
    name[nameLen] = '\0';
    if (name[0] != '/') {
        rfbErr("httpd: filename didn't begin with '/'\n");
        startReply(st, kNotFound);
        return true;
    }

    char* query = strchr(name, '?');
    if (query) *query++ = '\0';
    char decoded[kPathSize + 16];
    if (!decodePath(name, decoded, sizeof decoded - 16)) {
        notFound(st, "bad or forbidden %-escape in the path", name, strlen(name), peer);
        return true;
    }
    if (hasDotDotComponent(decoded)) {
        notFound(st, "\"..\" in the path", name, strlen(name), peer);
        return true;
    }

    {
        char shown[kPathSize];
        printable(line + nameStart + 1, nameLen - 1, shown, sizeof shown);
        rfbLog("httpd: get '%s' for %s\n", shown, peer);
    }

    char params[kParamsMax + 1] = "";
    if (query && !buildParams(query, params)) {
        params[0] = '\0';
        rfbErr("httpd: bad parameters in the URL\n");
    }

    if (strcmp(decoded, "/") == 0) {
        strcpy(decoded, "/index.vnc");
        rfbLog("httpd: defaulting to '%s'\n", "index.vnc");
    }
    const size_t decodedLen = strlen(decoded);
    const bool isTemplate = decodedLen > 3 && strcmp(decoded + decodedLen - 4, ".vnc") == 0;

    const int fd = openServedFile(screen, decoded, peer);
    if (fd < 0) {
        startReply(st, kNotFound);
        return true;
    }
    char typedOk[192];
    const char* header = isTemplate ? kTemplateOk : kPlainOk;
    if (!isTemplate) {
        if (const char* type = contentTypeOf(decoded)) {
            snprintf(typedOk, sizeof typedOk, "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: %s\r\n\r\n",
                     type);
            header = typedOk;
        }
    }
    if (!startReply(st, header)) {
        close(fd);
        return false;
    }
    st->fileFd = fd;
    st->isTemplate = isTemplate;
    memcpy(st->params, params, sizeof params);
    return true;
}

bool requestComplete(const rfbHttpState* st) {
    static const char* const ends[] = {"\r\r", "\n\n", "\r\n\r\n", "\n\r\n\r"};
    for (const char* e : ends)
        if (memmem(st->request, static_cast<size_t>(st->fill), e, strlen(e))) return true;
    return false;
}

bool startsWith(const rfbHttpState* st, const char* prefix) {
    const size_t l = strlen(prefix);
    return static_cast<size_t>(st->fill) >= l && memcmp(st->request, prefix, l) == 0;
}

// Decides what to do with a complete request.  False: close without a reply.
bool handleRequest(rfbScreen* screen, rfbHttpState* st) {
    if (screen->httpProxyEnabled) {
        bool proxied = false;
        if (startsWith(st, "CONNECT ")) {
            const char* colon = static_cast<const char*>(memchr(st->request, ':', static_cast<size_t>(st->fill)));
            long asked = -1;
            if (colon) {
                char* end = nullptr;
                errno = 0;
                asked = strtol(colon + 1, &end, 10);
                if (end == colon + 1 || errno != 0) asked = -1;
            }
            if (asked < 0 || asked != screen->port) {
                rfbErr("httpd: CONNECT format invalid.\n");
                startReply(st, kInvalidRequest);
                return true;
            }
            rfbLog("httpd: client asked for CONNECT\n");
            proxied = true;
        } else if (startsWith(st, "GET ")) {
            const char* slash = static_cast<const char*>(memchr(st->request, '/', static_cast<size_t>(st->fill)));
            static const char kProxyPath[] = "/proxied.connection HTTP/1.";
            if (slash && static_cast<size_t>(st->request + st->fill - slash) >= sizeof kProxyPath - 1 &&
                memcmp(slash, kProxyPath, sizeof kProxyPath - 1) == 0) {
                rfbLog("httpd: client asked for /proxied.connection\n");
                proxied = true;
            }
        }
        if (proxied) {
            if (!startReply(st, kProxiedOk)) return false;
            st->handOver = true;
            return true;
        }
    }
    if (!startsWith(st, "GET ")) {
        rfbErr("httpd: no GET line\n");
        return false;
    }
    return serveFile(screen, st);
}

// Reads what the connection has; answers once the request is complete.
void processInput(rfbScreen* screen, rfbHttpState* st) {
    if (strlen(screen->httpDir) > 255) {
        rfbErr("-httpd directory too long\n");
        closeConnection(screen, st);
        return;
    }
    while (st->fill < kRequestSize - 1) {
        const ssize_t n = recv(screen->httpConnFd, st->request + st->fill,
                               static_cast<size_t>(kRequestSize - 1 - st->fill), MSG_DONTWAIT);
        if (n > 0) {
            st->fill += static_cast<int>(n);
            st->request[st->fill] = '\0';
            continue;
        }
        if (n == 0) {
            if (requestComplete(st)) break;
            rfbErr("httpd: premature connection close\n");
            closeConnection(screen, st);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        rfbLogPerror("httpProcessInput: read");
        closeConnection(screen, st);
        return;
    }
    if (!requestComplete(st)) {
        if (st->fill >= kRequestSize - 1) {
            rfbErr("httpProcessInput: HTTP request is too long\n");
            closeConnection(screen, st);
        }
        return;
    }
    if (!handleRequest(screen, st)) closeConnection(screen, st);
    st->fill = 0;
    st->request[0] = '\0';
}

// Moves the reply on as far as the socket takes it.  The connection is
// closed (or handed over) once everything is out.
void continueReply(rfbScreen* screen, rfbHttpState* st) {
    size_t budget = kPassBudget;
    for (;;) {
        if (st->sent < st->len) {
            const ssize_t n = send(screen->httpConnFd, st->out + st->sent, st->len - st->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                st->sent += static_cast<size_t>(n);
                st->lastProgressMs = rastra::monotonicMs();
                if (static_cast<size_t>(n) >= budget) return;
                budget -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (rastra::monotonicMs() - st->lastProgressMs >= rfbMaxClientWait) {
                    rfbErr("httpd: the browser took no reply data for %d ms, connection closed\n", rfbMaxClientWait);
                    closeConnection(screen, st);
                }
                return;
            }
            closeConnection(screen, st);  // the browser went away
            return;
        }
        st->sent = st->len = 0;
        if (st->fileFd >= 0) {
            char chunk[kChunk];
            const ssize_t n = read(st->fileFd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                const bool ok = st->isTemplate ? substitute(screen, st, chunk, static_cast<size_t>(n))
                                               : append(st, chunk, static_cast<size_t>(n));
                if (!ok) {
                    closeConnection(screen, st);
                    return;
                }
                continue;
            }
            if (n < 0) rfbLogPerror("httpProcessInput: read");
            close(st->fileFd);
            st->fileFd = -1;
            if (n < 0) {
                closeConnection(screen, st);
                return;
            }
        }
        if (st->handOver) {
            // the socket now belongs to the new session
            const int sock = screen->httpConnFd;
            screen->httpConnFd = -1;
            resetReply(st);
            st->fill = 0;
            rfbClientPtr cl = rfbNewClient(screen, sock);
            // in the background mode every session runs on threads of its own
            if (cl && screen->runsInBackground && !cl->onHold) rfbStartOnHoldClient(cl);
        } else {
            closeConnection(screen, st);
        }
        return;
    }
}

void acceptConnection(rfbScreen* screen, rfbHttpState* st, const fd_set* ready) {
    closeConnection(screen, st);  // a new connection replaces an idle one
    const int listener = (screen->httpListenFd >= 0 && FD_ISSET(screen->httpListenFd, ready)) ? screen->httpListenFd
                                                                                              : screen->httpListenFd6;
    const int sock = accept(listener, nullptr, nullptr);
    if (sock < 0) {
        const int error = errno;
        if (st->acceptPause.startIfExhausted(error, "httpCheckFds")) return;
        errno = error;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) rfbLogPerror("httpCheckFds: accept");
        return;
    }
    if (!rastra::fdFitsSelectSet(sock, "httpCheckFds") || !rfbSetNonBlocking(sock)) {
        close(sock);
        return;
    }
    screen->httpConnFd = sock;
    st->lastInputMs = rastra::monotonicMs();
}

// Whether a waiting browser may be accepted now.
bool mayAccept(const rfbScreen* screen, const rfbHttpState* st) {
    if (st != nullptr && st->acceptPause.active()) return false;
    if (screen->httpConnFd < 0) return true;
    if (st == nullptr || st->replying) return false;
    return rastra::monotonicMs() - st->lastInputMs >= kIdleReplaceMs;
}

}  // namespace

extern "C" {

void rfbHttpInitSockets(rfbScreen* screen) {
    if (screen->httpReady) return;
    screen->httpReady = RFB_TRUE;
    if (!screen->httpDir) return;
    if (screen->httpPort == 0) screen->httpPort = screen->port - 100;
    if (screen->httpPort <= 0 || screen->httpPort > 65535) {
        rfbErr("rfbHttpInitSockets: no usable HTTP port (%d), not serving %s\n", screen->httpPort, screen->httpDir);
        return;
    }
    const int fd = rfbListenOnTCPPort(screen->httpPort, screen->bindAddress);
    if (fd < 0) {
        rfbLogPerror("ListenOnTCPPort");
        return;
    }
    // non-blocking: a connection that vanishes between select and accept
    // must not leave accept waiting
    if (!rastra::fdFitsSelectSet(fd, "rfbHttpInitSockets") || !rfbSetNonBlocking(fd)) {
        close(fd);
        return;
    }
    screen->httpListenFd = fd;
    rfbLog("Listening for HTTP connections on TCP port %d\n", screen->httpPort);
    rfbLog("  URL http://%s:%d\n", screen->hostName, screen->httpPort);
}

int rastraHttpAddFds(rfbScreen* screen, fd_set* readable, fd_set* writable, int maxFd) {
    if (!screen->httpDir) return maxFd;
    // the listeners only while a waiting browser may be taken: a queued
    // connection would keep them readable, and the caller would spin
    const bool listen = mayAccept(screen, screen->httpState);
    for (int fd : {screen->httpListenFd, screen->httpListenFd6, screen->httpConnFd}) {
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        if (!listen && fd != screen->httpConnFd) continue;
        FD_SET(fd, readable);
        if (fd > maxFd) maxFd = fd;
    }
    rfbHttpState* st = screen->httpState;
    if (st && st->replying && screen->httpConnFd >= 0 && screen->httpConnFd < FD_SETSIZE)
        FD_SET(screen->httpConnFd, writable);
    return maxFd;
}

void rfbHttpCheckFds(rfbScreen* screen) {
    if (!screen->httpDir || (screen->httpListenFd < 0 && screen->httpListenFd6 < 0)) return;
    rfbHttpState* st = stateOf(screen);
    if (!st) return;

    if (st->replying && screen->httpConnFd >= 0) {
        continueReply(screen, st);
        // waiting browsers stay queued on the listener until the reply is out
        if (screen->httpConnFd >= 0) return;
    }

    fd_set ready;
    FD_ZERO(&ready);
    int highest = -1;
    for (int fd : {screen->httpListenFd, screen->httpListenFd6, screen->httpConnFd}) {
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        FD_SET(fd, &ready);
        if (fd > highest) highest = fd;
    }
    timeval zero = {0, 0};
    const int n = select(highest + 1, &ready, nullptr, nullptr, &zero);
    if (n == 0) return;
    if (n < 0) {
        if (errno != EINTR) rfbLogPerror("httpCheckFds: select");
        return;
    }
    const bool listenerReady = (screen->httpListenFd >= 0 && FD_ISSET(screen->httpListenFd, &ready)) ||
                               (screen->httpListenFd6 >= 0 && FD_ISSET(screen->httpListenFd6, &ready));
    if (screen->httpConnFd >= 0 && FD_ISSET(screen->httpConnFd, &ready)) {
        st->lastInputMs = rastra::monotonicMs();
        processInput(screen, st);
        if (st->replying && screen->httpConnFd >= 0) continueReply(screen, st);
    }
    if (listenerReady && mayAccept(screen, st)) acceptConnection(screen, st, &ready);
}

void rfbHttpShutdownSockets(rfbScreen* screen) {
    closeConnection(screen, screen->httpState);
    for (int* fd : {&screen->httpListenFd, &screen->httpListenFd6}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (screen->httpState) {
        resetReply(screen->httpState);
        free(screen->httpState);
        screen->httpState = nullptr;
    }
}

}  // extern "C"
