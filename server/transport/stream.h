// SPDX-License-Identifier: MIT
// A session's byte stream below the exact reads and writes: the plain
// socket, TLS over the socket, or WebSockets over either.  It is chosen when
// the connection opens and kept in rfbClientRec::stream for the session's
// life; the exact loops (waiting, time-outs, retries, log lines) sit above it
// and call only these operations.
//
// The streams are shared tables of operations: a session's own state stays
// in its socket and in its TLS and WebSockets contexts, whose lifetimes are
// guarded where they are kept, so a stream needs no freeing and stays valid
// while another thread closes the session.  After the close every operation
// fails (EBADF) instead of falling through to the socket below.
#ifndef RASTRA_SERVER_TRANSPORT_STREAM_H
#define RASTRA_SERVER_TRANSPORT_STREAM_H

#include <rastra/rfb.h>

struct rfbStream {
    // One step of each, with the results of read(2), recv(2) with MSG_PEEK
    // and send(2): bytes moved, 0 at the end of the stream, -1 with errno
    // (EAGAIN when nothing can move yet).  Nothing of this waits.
    virtual int read(rfbClientPtr cl, char* buf, int len) const = 0;
    virtual int peek(rfbClientPtr cl, char* buf, int len) const = 0;
    virtual int write(rfbClientPtr cl, const char* buf, int len, bool more) const = 0;
    // Turns the bytes of one exact write into what goes to write() (one
    // WebSockets frame; as they are below that): length, or -1 after logging.
    // The result stays valid under writeLock.
    virtual int frame(rfbClientPtr cl, const char* buf, int len, const char** out) const {
        (void)cl;
        *out = buf;
        return len;
    }
    // True when read() can make progress without the socket becoming
    // readable: bytes held above it, or an end already seen.
    virtual bool buffered(rfbClientPtr cl) const = 0;
    // Lets go of the per-connection state kept below the socket.
    virtual void close(rfbClientPtr cl) const = 0;

protected:
    ~rfbStream() = default;
};

namespace rastra::transport {

const rfbStream& plainStream();
const rfbStream& tlsStream();

// The session's stream; records the library did not set up are plain.
inline const rfbStream& streamOf(rfbClientPtr cl) { return cl->stream ? *cl->stream : plainStream(); }

}  // namespace rastra::transport

#endif
