// SPDX-License-Identifier: MIT
// What the server core may use from the transport layer: socket checks and
// time-outs, a session's stream (set up when its connection opens, closed
// with it), accepting connections, the HTTP server's descriptors, and the
// WebSockets and TLS seams.  Transport itself includes nothing of the core.
#ifndef RASTRA_SERVER_TRANSPORT_TRANSPORT_H
#define RASTRA_SERVER_TRANSPORT_TRANSPORT_H

#include <sys/select.h>

#include <cstddef>

#include <rastra/rfb.h>

namespace rastra {

// True when fd can be put into an fd_set; logs and returns false otherwise.
bool fdFitsSelectSet(int fd, const char* where);
// The same check, silent, for places that only clean up or skip.
inline bool fdInSelectRange(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

// Milliseconds to wait for a viewer's data on this session.
int clientTimeoutMs(rfbClientPtr client);

// Accepts a connection waiting on listenFd and readies it for a session
// (non-blocking, no delay); the peer's address goes to host.  -1 when there
// is none or it cannot be used: logged, except when the process is out of
// descriptors or memory (errno EMFILE, ENFILE, ENOBUFS or ENOMEM), which
// the caller hands to its AcceptPause.
int acceptConnection(int listenFd, char* host, size_t hostSize);

// A listener that cannot accept for want of descriptors or memory stays
// readable: watched as usual it would make its loop spin and log without
// end.  The loop leaves its listeners alone while paused, serves its
// sessions meanwhile, and tries again when the pause is over; each pause
// logs one line.  Zero-initialised (AcceptPause{}, calloc) it is not paused.
struct AcceptPause {
    static constexpr long long kPauseMs = 1000;

    // True when errno (after a failed accept) means exhaustion; the pause
    // then starts, with its line in the log.
    bool startIfExhausted(int error, const char* where);
    // Milliseconds until the pause is over (0 when there is none).
    long long remainingMs() const;
    // True while the listeners are to be left alone.
    bool active() const { return remainingMs() > 0; }

    // trivial, so that records made with calloc may hold one: zero is "none"
    long long untilMs_;
};

// True when bytes the viewer sent are already read off the socket and held
// by the session's stream (the WebSockets decoder, TLS): the socket may then
// never become readable again for them, so an event loop that waits on the
// socket must process the session again while this holds.
bool transportHasBufferedInput(rfbClientPtr client);

// Ends the session's connection: the stream lets go of its state (TLS),
// the socket is shut down and closed, and sock becomes -1.  The caller
// holds regionLock and has taken the socket out of the screen's select set.
void closeSessionStream(rfbClientPtr client);

}  // namespace rastra

// Adds the HTTP server's sockets to a select() set (writable while a reply
// is going out); returns the new highest descriptor.
extern "C" int rastraHttpAddFds(rfbScreen* screen, fd_set* readable, fd_set* writable, int maxFd);

// Tells the kinds of connection apart when one opens (plain RFB, TLS,
// WebSockets, either inside TLS; Flash policy requests are answered and
// refused) and chooses the session's stream.  False when the session must go.
extern "C" rfbBool webSocketsCheck(rfbClientPtr client);
// The WebSockets layer's own steps (a connection without a WebSockets
// context gets EBADF).
extern "C" int webSocketsDecode(rfbClientPtr client, char* dst, int len);
extern "C" int webSocketsEncode(rfbClientPtr client, const char* src, int len, char** dst);
// True when the WebSockets peer has closed (the session is then closed).
extern "C" rfbBool webSocketCheckDisconnect(rfbClientPtr client);

// The TLS layer's own steps (a connection without a TLS context gets EBADF).
extern "C" int rfbssl_init(rfbClientPtr client);
extern "C" int rfbssl_read(rfbClientPtr client, char* buf, int bufsize);
extern "C" int rfbssl_peek(rfbClientPtr client, char* buf, int bufsize);
extern "C" int rfbssl_write(rfbClientPtr client, const char* buf, int bufsize);
extern "C" int rfbssl_pending(rfbClientPtr client);
extern "C" void rfbssl_destroy(rfbClientPtr client);

#endif
