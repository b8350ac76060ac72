// SPDX-License-Identifier: MIT
// The one way rectangles reach a session: an encoder writes through an
// UpdateWriter, over the session's 30000-byte update buffer or over a
// buffer of its own.
#ifndef RASTRA_SERVER_ENCODINGS_WRITER_H
#define RASTRA_SERVER_ENCODINGS_WRITER_H

#include <rastra/rfb.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rastra {

// Bytes an encoder wrote into a buffer of its own, to be sent later in
// their place among the update's other rectangles (spliceInto).
struct RectBytes {
    std::vector<char> bytes;  // [0, used) are written; the rest is room
    size_t used = 0;
};

// Writes one session's update bytes in windows of rfbUpdateBufferSize: the
// update buffer's flushing rule lives here and nowhere else.
//
// Over the session (UpdateWriter(cl)) a window is outBuf/outLen and a
// flush sends it with rfbSendUpdateBuf.  Over a RectBytes a flush sends
// nothing and only starts a new window, so an encoder takes the same
// decisions, and writes the same bytes, either way.
//
// Not thread-safe: one writer per encoder call.  Failures are those of
// rfbSendUpdateBuf (the session is then closed) and come back as false.
class UpdateWriter {
public:
    static constexpr int kWindow = rfbUpdateBufferSize;

    explicit UpdateWriter(rfbClientPtr cl) : cl_(cl), window_(cl->outBuf), fill_(&cl->outLen) {}
    UpdateWriter(rfbClientPtr cl, RectBytes& own);
    UpdateWriter(const UpdateWriter&) = delete;
    UpdateWriter& operator=(const UpdateWriter&) = delete;

    rfbClientPtr session() const { return cl_; }
    bool ownBuffer() const { return own_ != nullptr; }

    // Bytes in the current window, and the room left in it.
    int pending() const { return *fill_; }
    int room() const { return kWindow - *fill_; }

    // Drops what the current window holds: an update starts afresh.
    void discard() { *fill_ = 0; }

    // Sends (or, into a buffer of its own, closes) the current window.
    bool flush();
    // A flush only when more than n bytes are pending.
    bool flushIfAbove(int n) { return *fill_ <= n || flush(); }
    // Room for n contiguous bytes (n <= kWindow): flushes first when the
    // window cannot take them.
    bool reserve(int n) { return *fill_ + n <= kWindow || flush(); }

    // Where the next bytes go; the caller has made room for them.
    char* tail() const { return window_ + *fill_; }
    void advance(int n) { *fill_ += n; }
    // For a loop that keeps its own end pointer in a register (every byte
    // it stores may alias the writer, which would be read again after each):
    // the window's start, and the end written so far, made the fill.
    char* windowStart() const { return window_; }
    void commitTo(const char* end) { *fill_ = static_cast<int>(end - window_); }

    // Copies len bytes in pieces, flushing whenever the window fills up.
    bool append(const void* data, size_t len);
    // A reserve and a copy, for a small piece that must stay whole.
    bool put(const void* data, int n);
    // The 12-byte rectangle header, whole.
    bool rectHeader(int x, int y, int w, int h, int32_t encoding);
    // A long piece: what is pending goes first, then the piece is written
    // from where it lies instead of being copied through the window.
    bool sendThrough(const void* data, size_t len);

    // Over a buffer of its own: sets its used count to what was written.
    void finish();

private:
    void openWindow();

    rfbClientPtr cl_;
    char* window_;
    int* fill_;
    RectBytes* own_ = nullptr;
    size_t windowStart_ = 0;
    int ownFill_ = 0;
};

// Writes what a RectBytes holds into a writer (normally the session's),
// in order, with that writer's flushing.
bool spliceInto(UpdateWriter& out, const RectBytes& rect);

}  // namespace rastra

#endif
