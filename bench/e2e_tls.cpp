// End to end over loopback: full-frame Raw updates of a 1920x1080 32-bit
// screen sent by the server through TLS to an OpenSSL client in this
// process, against `openssl speed -evp` for the negotiated cipher on this
// machine (one core encrypting, no socket).  Prints MB/s and the ratio.
//
// Usage: e2e_tls [frames]
//
// The tool is linked with the libraries only; the client's OpenSSL calls are
// looked up in the libssl the server library already loaded, and the key and
// certificate come from the openssl command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlfcn.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include "e2e_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include <rastra/rfb.h>

namespace {

// The client's OpenSSL entry points.
#define RASTRA_SSL_FUNCTIONS(X)                                                                              \
    X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_new) X(SSL_free) X(SSL_set_fd) X(SSL_connect) \
    X(SSL_read) X(SSL_write) X(SSL_shutdown) X(SSL_get_current_cipher) X(SSL_CIPHER_get_name)                \
    X(SSL_get_version) X(SSL_CIPHER_get_cipher_nid) X(OBJ_nid2sn)
// A table of function pointers named after the OpenSSL functions they hold. Their types come from
// the OpenSSL headers through decltype, so calls through the table are type-checked although
// nothing is linked. Adding a function means adding it to the list macro alone.
struct Ssl {
#define X(f) decltype(&::f) f = nullptr;
    RASTRA_SSL_FUNCTIONS(X)
#undef X
    bool load() {
        // RTLD_NOLOAD only returns a handle to a library that is already in the process, so load()
        // fails unless something has brought in OpenSSL before.
        void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
        void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
        if (!ssl || !crypto) return false;
        bool ok = true;
// Looks in libssl first and then in libcrypto, where OBJ_nid2sn lives. One missing symbol makes
// the whole load fail.
#define X(f)                                                                              \
    f = reinterpret_cast<decltype(&::f)>(dlsym(ssl, #f) ? dlsym(ssl, #f) : dlsym(crypto, #f)); \
    ok = ok && f;
        RASTRA_SSL_FUNCTIONS(X)
#undef X
        return ok;
    }
};
// Every helper below calls through this table, so main has to load it before the first TLS call.
Ssl lib;

constexpr int W = 1920, H = 1080;
constexpr size_t kFrameBytes = size_t{W} * H * 4;

// SSL_read hands over at most one record's worth at a time, so this loops until n bytes are in.
// Requests are capped at 2^30 because the length parameter is an int. False means the session
// closed or failed.
bool readAll(SSL* ssl, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
        int r = lib.SSL_read(ssl, p, static_cast<int>(n > (1 << 30) ? (1 << 30) : n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
// On a blocking socket, and without partial writes enabled, SSL_write returns either the full
// count or an error, so no loop is needed.
bool writeAll(SSL* ssl, const void* buf, size_t n) { return lib.SSL_write(ssl, buf, static_cast<int>(n)) == static_cast<int>(n); }
// Discards n bytes of decrypted data in pieces of up to 1 MiB; false if the stream ends first.
bool drain(SSL* ssl, size_t n) {
    static std::vector<char> sink(1 << 20);
    while (n) {
        size_t chunk = n < sink.size() ? n : sink.size();
        if (!readAll(ssl, sink.data(), chunk)) return false;
        n -= chunk;
    }
    return true;
}

// A self-signed certificate and its key, made by the openssl command.
bool makeCredentials(std::string* key, std::string* cert) {
    char tmpl[] = "/tmp/rastra-e2e-tls-XXXXXX";
    // mkdtemp replaces the X's in place, so the paths can be built only after it returns.
    if (!mkdtemp(tmpl)) return false;
    *key = std::string(tmpl) + "/key.pem";
    *cert = std::string(tmpl) + "/cert.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost"
                      " -keyout " + *key + " -out " + *cert + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// `openssl speed -evp` for one cipher, in MB/s at 16 KiB blocks (a TLS record).
double opensslSpeed(const std::string& evp) {
    std::string cmd = "openssl speed -evp " + evp + " -bytes 16384 -seconds 3 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double kbps = 0;
    // A result line starts with the cipher name followed by a figure ending in k. For aes-256-gcm,
    // "5000000.00k" is read as 5000000 and returned as 5000 MB/s. If several lines match, the last
    // one counts; with none the result is 0.
    while (fgets(line, sizeof line, p)) {
        char name[128];
        double v;
        if (strncasecmp(line, evp.c_str(), evp.size()) == 0 && sscanf(line, "%127s %lfk", name, &v) == 2) kbps = v;
    }
    pclose(p);
    return kbps / 1000.0;
}

// openssl speed's name of the bulk cipher of a TLS suite.
std::string evpName(const SSL_CIPHER* c) {
    const int nid = lib.SSL_CIPHER_get_cipher_nid(c);
    const char* sn = lib.OBJ_nid2sn(nid);
    std::string s = sn ? sn : "";
    for (auto& ch : s) ch = static_cast<char>(tolower(ch));
    if (s.rfind("id-", 0) == 0) s = s.substr(3);  // id-aes256-GCM
    if (s == "aes256-gcm") return "aes-256-gcm";
    if (s == "aes128-gcm") return "aes-128-gcm";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 30;
    std::string key, cert;
    if (!makeCredentials(&key, &cert)) {
        fprintf(stderr, "openssl req failed\n");
        return 1;
    }
    std::vector<char> fb(kFrameBytes);
    for (size_t i = 0; i < fb.size(); i++) fb[i] = static_cast<char>(i * 31);
    rfbLogEnable(0);
    rfbScreen* screen = rfbGetScreen(nullptr, nullptr, W, H, 8, 3, 4);
    screen->frameBuffer = fb.data();
    screen->port = e2e::freePort();
    screen->bindAddress = htonl(INADDR_LOOPBACK);
    screen->deferUpdateMs = 0;
    // These are pointers into the two local strings, so key and cert must stay unchanged while the
    // screen exists.
    screen->sslKeyFile = const_cast<char*>(key.c_str());
    screen->sslCertFile = const_cast<char*>(cert.c_str());
    screen->cursor = nullptr;
    rfbInitServer(screen);
    rfbRunEventLoop(screen, -1, RFB_TRUE);
    // Has to follow the server's start, because load() only finds libraries that are already in
    // the process.
    if (!lib.load()) {
        fprintf(stderr, "OpenSSL is not loaded\n");
        return 1;
    }

    int s = testsockets::connectTo(screen->port);
    if (s < 0) return 1;
    SSL_CTX* ctx = lib.SSL_CTX_new(lib.TLS_client_method());
    SSL* ssl = lib.SSL_new(ctx);
    lib.SSL_set_fd(ssl, s);
    if (lib.SSL_connect(ssl) != 1) {
        fprintf(stderr, "TLS handshake failed\n");
        return 1;
    }
    char version[12];
    readAll(ssl, version, 12);
    writeAll(ssl, "RFB 003.008\n", 12);
    unsigned char count;
    readAll(ssl, &count, 1);
    std::vector<unsigned char> types(count);
    readAll(ssl, types.data(), count);
    unsigned char none = rfbSecurityNone;
    writeAll(ssl, &none, 1);
    char result[4];
    readAll(ssl, result, 4);
    unsigned char shared = 1;
    writeAll(ssl, &shared, 1);
    char init[24];
    readAll(ssl, init, 24);
    // The desktop name has to be consumed here, or its bytes would be read as the first update
    // header.
    drain(ssl, ntohl(*reinterpret_cast<uint32_t*>(init + 20)));
    const unsigned char enc[] = {rfbSetEncodings, 0, 0, 1, 0, 0, 0, 0};
    writeAll(ssl, enc, sizeof enc);

    const unsigned char req[] = {rfbFramebufferUpdateRequest, 0, 0, 0, 0, 0, W >> 8, W & 0xFF, H >> 8, H & 0xFF};
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (int f = 0; f < frames; f++) {
        writeAll(ssl, req, sizeof req);
        unsigned char hdr[4];
        // A lost session ends the run here with an error, so no rate is computed from missing
        // frames.
        if (!readAll(ssl, hdr, 4)) return 1;
        int rects = (hdr[2] << 8) | hdr[3];
        for (int r = 0; r < rects; r++) {
            unsigned char rh[12];
            readAll(ssl, rh, 12);
            int w = (rh[4] << 8) | rh[5], h = (rh[6] << 8) | rh[7];
            drain(ssl, size_t(w) * h * 4);
            // Counts the RFB bytes inside TLS, with 12 for each rectangle header and 4 per update
            // below, but not the overhead of the TLS records. A frame sent as one rectangle adds
            // 8294416.
            bytes += size_t(w) * h * 4 + 12;
        }
        bytes += 4;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Cipher and version are queried while the session object still exists; it is freed just
    // below.
    const SSL_CIPHER* cipher = lib.SSL_get_current_cipher(ssl);
    std::string suite = lib.SSL_CIPHER_get_name(cipher);
    std::string version_ = lib.SSL_get_version(ssl);
    lib.SSL_shutdown(ssl);
    lib.SSL_free(ssl);
    lib.SSL_CTX_free(ctx);
    // SSL_free does not close a descriptor given through SSL_set_fd, so it is closed separately.
    close(s);
    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);
    unlink(key.c_str());
    unlink(cert.c_str());
    // rmdir removes only an empty directory, so both files have to be unlinked first. The
    // directory is the key's path up to its last slash.
    rmdir(key.substr(0, key.rfind('/')).c_str());

    const double mbps = bytes / secs / 1e6;
    const std::string evp = evpName(cipher);
    // Runs after the server has shut down, so the two measurements do not compete for the
    // processor.
    const double speed = opensslSpeed(evp);
    // The ratio is printed as 0.00 if the speed command gave no figure, which avoids a division by
    // zero.
    printf("%s %s: session %.1f MB/s (%.1f frames/s of 1920x1080x32 Raw); openssl speed -evp %s: %.1f MB/s; ratio %.2f\n",
           version_.c_str(), suite.c_str(), mbps, frames / secs, evp.c_str(), speed, speed > 0 ? mbps / speed : 0.0);
    return 0;
}
