// Sends arbitrary bytes as a browser's request to the HTTP server over a
// real loopback connection and runs the server until it has answered and
// closed (or handed the connection to the RFB side).  The served directory
// holds a template, a plain file, a subdirectory and a link that leads out.
//
// First byte: bit 0 turns proxying on, bit 1 splits the request in two with
// a server pass between the halves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <rastra/rfb.h>

namespace {

void writeFile(const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs(text, f);
    fclose(f);
}

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

rfbScreen* theScreen() {
    static rfbScreen* screen = [] {
        rfbLogEnable(0);
        static char root[] = "/tmp/rastra-fuzz-httpd-XXXXXX";
        if (!mkdtemp(root)) abort();
        static std::string dir = std::string(root) + "/www";
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/sub").c_str(), 0700);
        writeFile(dir + "/index.vnc",
                  "$WIDTH $HEIGHT $APPLETWIDTH $APPLETHEIGHT $PORT $DESKTOP $DISPLAY $USER $$ $X $PARAMS $");
        writeFile(dir + "/plain.txt", "plain\n");
        writeFile(dir + "/sub/inner.vnc", "[$PARAMS]");
        writeFile(std::string(root) + "/secret.txt", "secret\n");
        if (symlink("../secret.txt", (dir + "/escape").c_str()) != 0) abort();

        rfbScreen* s = rfbGetScreen(nullptr, nullptr, 64, 48, 8, 3, 4);
        static std::vector<char> fb(64 * 48 * 4);
        s->frameBuffer = fb.data();
        s->bindAddress = htonl(INADDR_LOOPBACK);
        s->port = 5900;  // only compared with CONNECT's port; nothing listens there
        s->httpPort = freePort();
        s->httpDir = const_cast<char*>(dir.c_str());
        rfbHttpInitSockets(s);
        if (s->httpListenFd < 0) abort();
        return s;
    }();
    return screen;
}

// Takes what the server sends; true once it has closed.
bool drain(int fd) {
    for (;;) {
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

void sendAll(int fd, const uint8_t* data, size_t size) {
    size_t off = 0;
    while (off < size) {
        const ssize_t n = write(fd, data + off, size - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 40000) return 0;
    rfbScreen* screen = theScreen();
    screen->httpProxyEnabled = (data[0] & 1) ? RFB_TRUE : RFB_FALSE;
    const bool split = (data[0] & 2) != 0;
    data++;
    size--;

    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(screen->httpPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();

    const size_t first = split ? size / 2 : size;
    rfbHttpCheckFds(screen);  // accept
    sendAll(peer, data, first);
    if (split) {
        rfbHttpCheckFds(screen);
        drain(peer);
        sendAll(peer, data + first, size - first);
    }
    shutdown(peer, SHUT_WR);

    bool closed = false;
    for (int i = 0; i < 1000 && !closed; i++) {
        rfbHttpCheckFds(screen);
        closed = drain(peer);
        // a proxied connection now belongs to an RFB session
        if (screen->sessionList) break;
        if (!closed && i > 10) {
            pollfd p{peer, POLLIN, 0};
            poll(&p, 1, 1);
        }
    }
    if (!closed && !screen->sessionList && screen->httpConnFd >= 0) {
        fprintf(stderr, "the HTTP server neither answered nor closed\n");
        abort();
    }

    rfbClientIteratorPtr it = rfbGetClientIteratorWithClosed(screen);
    rfbClientPtr cl = rfbClientIteratorNext(it);
    while (cl) {
        rfbClientPtr next = rfbClientIteratorNext(it);
        rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
        cl = next;
    }
    rfbReleaseClientIterator(it);

    // a reset rather than a close leaves no TIME_WAIT behind on the fixed port
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    return 0;
}
