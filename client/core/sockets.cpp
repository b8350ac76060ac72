// Client sockets, buffered reading and session playback.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/core/private.h"
#include "client/tls/tls_private.h"

namespace {

// select() for reading on the server socket, without looking at what is
// already buffered (the retry loops below fill the buffer themselves).
int waitForSocket(rfbClient* client, unsigned int usecs) {
    fd_set fds;
    FD_ZERO(&fds);
    // An fd_set has room only for descriptors below FD_SETSIZE, and FD_SET beyond that would write
    // outside it. The -1 that playback puts in serverSocket is refused here too.
    if (client->serverSocket < 0 || client->serverSocket >= FD_SETSIZE) {
        errno = EBADF;
        rfbClientLog("Waiting for message failed: %d (%s)\n", errno, strerror(errno));
        return -1;
    }
    FD_SET(client->serverSocket, &fds);
    struct timeval timeout;
    timeout.tv_sec = usecs / 1000000;
    timeout.tv_usec = usecs % 1000000;
    int result = select(client->serverSocket + 1, &fds, nullptr, nullptr, &timeout);
    if (result < 0) rfbClientLog("Waiting for message failed: %d (%s)\n", errno, strerror(errno));
    return result;
}

// Delivers n recorded bytes. When readTimeStamp is set, a time stamp is taken from the file first
// and the flag cleared, so the reads that follow get plain data until the flag is set again.
bool readPlayback(rfbClient* client, char* out, unsigned int n) {
    rfbClientPlayback* pb = client->playback;
    if (pb == nullptr || pb->file == nullptr) return false;
    if (pb->readTimeStamp) {
        pb->readTimeStamp = 0;
        uint8_t stamp[8];
        if (fread(stamp, 1, sizeof stamp, pb->file) != sizeof stamp) return false;
        uint32_t sec = rastra::wire::get32(stamp);
        uint32_t usec = rastra::wire::get32(stamp + 4);
        // The first stamp has nothing to be compared with, so it causes no pause. Going from 10.9
        // s to 12.1 s gives differences of 2 and -800000; the borrow turns them into 1 and 200000,
        // a wait of 1.2 s. A stamp that runs backwards causes no wait.
        if (pb->tvSec != 0 && !pb->noDelay) {
            int64_t diffSec = int64_t{sec} - pb->tvSec;
            int64_t diffUsec = int64_t{usec} - pb->tvUsec;
            if (diffUsec < 0) {
                diffUsec += 1000000;
                diffSec--;
            }
            if (diffSec > 0) sleep(static_cast<unsigned>(diffSec));
            if (diffSec >= 0 && diffUsec > 0) usleep(static_cast<useconds_t>(diffUsec));
        }
        pb->tvSec = sec;
        pb->tvUsec = usec;
    }
    return fread(out, 1, n, pb->file) == n;
}

// One read from the socket or TLS; -1 with errno on error.
ssize_t readSome(rfbClient* client, char* out, size_t n) {
    if (client->tlsSession != nullptr) return ReadFromTLS(client, out, static_cast<unsigned>(n));
    return read(client->serverSocket, out, n);
}

// Reads until `have` reaches `want`; false after a log line on failure.
bool fill(rfbClient* client, char* base, size_t want, size_t room, size_t& have, bool buffered) {
    // Each read may take up to room bytes, so have can end above want; the caller keeps the
    // surplus. When a non-blocking socket is empty, the wait lasts 0.1 s at a time and a timeout
    // simply tries again, so there is no overall limit. The buffered flag only selects the log
    // text.
    while (have < want) {
        ssize_t got = readSome(client, base + have, room - have);
        if (got > 0) {
            have += static_cast<size_t>(got);
            continue;
        }
        if (got == 0) {
            if (errorMessageOnReadFailure) rfbClientLog("VNC server closed connection\n");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK || errno == EAGAIN) {
            if (waitForSocket(client, 100000) < 0) return false;
            continue;
        }
        if (errorMessageOnReadFailure) {
            if (buffered)
                rfbClientErr("read (%d: %s)\n", errno, strerror(errno));
            else
                rfbClientErr("read (%s)\n", strerror(errno));
        }
        return false;
    }
    return true;
}

bool openPlaybackFile(rfbClient* client) {
    // Allocated before the old record is released, so running out of memory leaves the old
    // playback in place. If opening fails later, the client still owns the new record, with a null
    // file that readPlayback() checks for.
    auto* pb = static_cast<rfbClientPlayback*>(calloc(1, sizeof(rfbClientPlayback)));
    if (pb == nullptr) return false;
    if (client->playback != nullptr) {
        if (client->playback->file != nullptr) fclose(client->playback->file);
        free(client->playback);
    }
    client->playback = pb;
    pb->file = fopen(client->serverHostName, "rb");
    if (pb->file == nullptr) {
        rfbClientLog("Could not open %s.\n", client->serverHostName);
        return false;
    }
    // Buffering has to be switched off before the first read from the stream.
    setvbuf(pb->file, nullptr, _IONBF, 0);
    char magic[9];
    if (fread(magic, 1, sizeof magic, pb->file) != sizeof magic || memcmp(magic, "vncLog0.0", 9) != 0) {
        rfbClientLog("File %s was not recorded by vncrec.\n", client->serverHostName);
        fclose(pb->file);
        pb->file = nullptr;
        return false;
    }
    // There is no socket during playback. Reads and writes are routed by serverPortNumber being
    // -1, which is not set here.
    client->serverSocket = -1;
    return true;
}

bool readLive(rfbClient* client, char* out, unsigned int n);

// Turns off Nagle's algorithm, which could hold back small messages such as key and pointer events
// until earlier data is acknowledged.
bool setNoDelay(int sock) {
    int one = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

}  // namespace

namespace rastra::client {

bool openSessionFile(rfbClient* client) { return openPlaybackFile(client); }

}  // namespace rastra::client

extern "C" {

rfbBool ReadFromRFBServer(rfbClient* client, char* out, unsigned int n) {
    if (out == nullptr) return 0;
    // Tested before the recording branch, so a session being played back is not recorded again.
    if (client->serverPortNumber == -1) return readPlayback(client, out, n) ? RFB_TRUE : 0;

    if (client->clientDataList != nullptr) {
        // recording: keep a copy of every byte the server sent
        if (!readLive(client, out, n)) return 0;
        rastra::client::recordBytes(client, out, n);
        return RFB_TRUE;
    }
    return readLive(client, out, n) ? RFB_TRUE : 0;
}

}  // extern "C"

namespace {

// Serves a read from the read-ahead buffer first. With 10 bytes buffered and n = 30, the 10 are
// copied and 20 are missing; if the socket then yields 100, 20 go to out and 80 stay for later
// calls. A failure still uses up the bytes that were buffered.
bool readLive(rfbClient* client, char* out, unsigned int n) {
    if (n <= static_cast<unsigned>(client->readAvailable)) {
        memcpy(out, client->readPosition, n);
        client->readPosition += n;
        client->readAvailable -= static_cast<int>(n);
        return true;
    }
    size_t buffered = static_cast<size_t>(client->readAvailable);
    if (buffered > 0) memcpy(out, client->readPosition, buffered);
    out += buffered;
    client->readPosition = client->readBuffer;
    client->readAvailable = 0;
    size_t missing = n - buffered;

    if (missing <= RFB_BUF_SIZE) {
        size_t have = 0;
        if (!fill(client, client->readBuffer, missing, RFB_BUF_SIZE, have, true)) return false;
        memcpy(out, client->readBuffer, missing);
        client->readPosition = client->readBuffer + missing;
        client->readAvailable = static_cast<int>(have - missing);
        return true;
    }
    // More than the buffer holds goes straight into out. Room equals the missing count, so nothing
    // beyond the request is read and the buffer stays empty.
    size_t have = 0;
    return fill(client, out, missing, missing, have, false);
}

}  // namespace

extern "C" {

// Returns true once all n bytes are handed over; on failure part of them may already have gone
// out. During playback, output is dropped and reported as written.
rfbBool WriteToRFBServer(rfbClient* client, const char* buf, unsigned int n) {
    if (client->serverPortNumber == -1) return RFB_TRUE;
    if (client->tlsSession != nullptr) return WriteToTLS(client, buf, n) > 0 ? RFB_TRUE : 0;
    unsigned int done = 0;
    while (done < n) {
        // MSG_NOSIGNAL: a server that went away must not kill the process
        ssize_t wrote = send(client->serverSocket, buf + done, n - done, MSG_NOSIGNAL);
        // send() works on sockets only; write() serves other descriptors, such as pipes.
        if (wrote < 0 && errno == ENOTSOCK) wrote = write(client->serverSocket, buf + done, n - done);
        if (wrote > 0) {
            done += static_cast<unsigned>(wrote);
            continue;
        }
        if (wrote == 0) {
            rfbClientLog("write failed\n");
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK || errno == EAGAIN) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(client->serverSocket, &fds);
            // Waits without a timeout until there is room to send, then the loop goes on from buf
            // + done.
            if (select(client->serverSocket + 1, nullptr, &fds, nullptr, nullptr) <= 0) {
                rfbClientErr("select\n");
                return 0;
            }
            continue;
        }
        rfbClientErr("write\n");
        return 0;
    }
    return RFB_TRUE;
}

// Positive means data is ready, 0 a timeout, negative an error. Both buffers are checked before
// select(), which sees only what the kernel holds and could wait while a message is already here.
int WaitForMessage(rfbClient* client, unsigned int usecs) {
    if (client->serverPortNumber == -1) return 1;
    // a message may already sit in the read-ahead buffer or inside TLS
    if (client->readAvailable > 0) return 1;
    if (client->tlsSession != nullptr && rastra::client::tlsPending(client) > 0) return 1;
    return waitForSocket(client, usecs);
}

// host must be in network byte order, as StringToIPAddr() delivers it, but port in host order. The
// caller owns the returned descriptor; failures after socket() close it.
int ConnectClientToTcpAddr(unsigned int host, int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        rfbClientErr("ConnectToTcpAddr: socket (%s)\n", strerror(errno));
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = host;
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        rfbClientErr("ConnectToTcpAddr: connect\n");
        close(sock);
        return -1;
    }
    if (!setNoDelay(sock)) {
        rfbClientErr("ConnectToTcpAddr: setsockopt\n");
        close(sock);
        return -1;
    }
    return sock;
}

int ConnectClientToTcpAddr6(const char*, int) {
    rfbClientErr("ConnectClientToTcpAddr6: IPv6 disabled\n");
    return -1;
}

int ConnectClientToUnixSock(const char* sockFile) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as the array is refused too, which leaves room for the terminator that
    // strcpy() writes. No socket exists yet, so there is nothing to close.
    if (sockFile == nullptr || strlen(sockFile) >= sizeof addr.sun_path) {
        rfbClientErr("ConnectToUnixSock: path too long\n");
        return -1;
    }
    strcpy(addr.sun_path, sockFile);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        rfbClientErr("ConnectToUnixSock: socket (%s)\n", strerror(errno));
        return -1;
    }
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        rfbClientErr("ConnectToUnixSock: connect\n");
        close(sock);
        return -1;
    }
    return sock;
}

int FindFreeTcpPort(void) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        rfbClientErr(": FindFreeTcpPort: socket\n");
        return 0;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Tries 5599 down to 5501; 0 means none was free. A failed bind leaves the socket unbound, so
    // it serves for the next try. The port is released before returning and is not reserved for
    // the caller.
    for (int port = 5599; port > 5500; port--) {
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
            close(sock);
            return port;
        }
    }
    close(sock);
    return 0;
}

int ListenAtTcpPortAndAddress(int port, const char* address) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        rfbClientErr("ListenAtTcpPort: socket\n");
        return -1;
    }
    int one = 1;
    // Has to precede bind(), so that a restarted listener can take the port while old connections
    // linger in TIME_WAIT.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        rfbClientErr("ListenAtTcpPort: setsockopt\n");
        close(sock);
        return -1;
    }
    // A null address keeps INADDR_ANY, meaning all interfaces. Otherwise it must be a numeric IPv4
    // address; a host name fails and is logged as a bind error.
    if ((address != nullptr && inet_pton(AF_INET, address, &addr.sin_addr) != 1) ||
        bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        rfbClientErr("ListenAtTcpPort: bind\n");
        close(sock);
        return -1;
    }
    if (listen(sock, 5) < 0) {
        rfbClientErr("ListenAtTcpPort: listen\n");
        close(sock);
        return -1;
    }
    return sock;
}

int ListenAtTcpPort(int port) { return ListenAtTcpPortAndAddress(port, nullptr); }

int AcceptTcpConnection(int listenSock) {
    int sock = accept(listenSock, nullptr, nullptr);
    if (sock < 0) {
        rfbClientErr("AcceptTcpConnection: accept\n");
        return -1;
    }
    if (!setNoDelay(sock)) {
        rfbClientErr("AcceptTcpConnection: setsockopt\n");
        close(sock);
        return -1;
    }
    return sock;
}

rfbBool SetNonBlocking(int sock) {
    // The present flags are read first because F_SETFL replaces the whole set. Afterwards the read
    // and write loops here handle EAGAIN by waiting.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        rfbClientErr("Setting socket to non-blocking failed: %s\n", strerror(errno));
        return 0;
    }
    return RFB_TRUE;
}

rfbBool SetDSCP(int sock, int dscp) {
    struct sockaddr_storage addr;
    socklen_t length = sizeof addr;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &length) != 0) {
        rfbClientErr("Setting socket QoS failed while getting socket address: %s\n", strerror(errno));
        return 0;
    }
    // IP_TOS is an IPv4 option, so IPv6 and Unix sockets are turned away before it is tried.
    if (addr.ss_family != AF_INET) {
        rfbClientErr("Setting socket QoS failed: Not bound to IP address");
        return 0;
    }
    if (setsockopt(sock, IPPROTO_IP, IP_TOS, &dscp, sizeof dscp) != 0) {
        rfbClientErr("Setting socket QoS failed: %s\n", strerror(errno));
        return 0;
    }
    return RFB_TRUE;
}

// Gives the address in network byte order. Empty or null text means loopback, numeric text is
// parsed without a lookup, and a name yields its first IPv4 record. On failure *addr is left
// untouched.
rfbBool StringToIPAddr(const char* str, unsigned int* addr) {
    if (str == nullptr || *str == '\0') {
        *addr = htonl(INADDR_LOOPBACK);
        return RFB_TRUE;
    }
    struct in_addr parsed;
    if (inet_pton(AF_INET, str, &parsed) == 1) {
        *addr = parsed.s_addr;
        return RFB_TRUE;
    }
    // getaddrinfo rather than gethostbyname: safe with several records
    // connecting from several threads
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(str, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
    *addr = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return RFB_TRUE;
}

rfbBool SameMachine(int sock) {
    struct sockaddr_in local, peer;
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0 ||
        getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0)
        return 0;
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return 0;
    return local.sin_addr.s_addr == peer.sin_addr.s_addr ? RFB_TRUE : 0;
}

void PrintInHex(char* buf, int len) {
    char text[17];
    int i;
    text[16] = '\0';
    rfbClientLog("ReadExact: ");
    for (i = 0; i < len; i++) {
        if (i % 16 == 0 && i != 0) rfbClientLog("           ");
        // Without the unsigned cast, a negative char would be sign-extended and 0xff printed as
        // ffffffff.
        auto byte = static_cast<unsigned char>(buf[i]);
        text[i % 16] = byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '.';
        rfbClientLog("%02x ", byte);
        if (i % 4 == 3) rfbClientLog(" ");
        if (i % 16 == 15) rfbClientLog("%s\n", text);
    }
    // Pads a partial last row so its text column lines up. For len = 18, i % 16 is 2, so 14 blank
    // columns are printed and the text is cut after 2 characters, hiding leftovers of the row
    // before.
    if (i % 16 != 0) {
        for (int j = i % 16; j < 16; j++) {
            rfbClientLog("   ");
            if (j % 4 == 3) rfbClientLog(" ");
        }
        text[i % 16] = '\0';
        rfbClientLog("%s\n", text);
    }
    fflush(stderr);
}

}  // extern "C"
