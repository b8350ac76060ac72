// SPDX-License-Identifier: MIT
#include "server/encodings/writer.h"

#include <cstring>

#include "protocol/rfbswap.h"

namespace rastra {

UpdateWriter::UpdateWriter(rfbClientPtr cl, RectBytes& own) : cl_(cl), fill_(&ownFill_), own_(&own) {
    windowStart_ = own.used;
    openWindow();
}

void UpdateWriter::openWindow() {
    // a window always has its whole size behind it, so that encoders may
    // write up to room() bytes at tail() as they do into outBuf
    if (own_->bytes.size() < windowStart_ + kWindow) own_->bytes.resize(windowStart_ + kWindow);
    window_ = own_->bytes.data() + windowStart_;
}

bool UpdateWriter::flush() {
    if (!own_) return rfbSendUpdateBuf(cl_) != 0;
    windowStart_ += static_cast<size_t>(ownFill_);
    ownFill_ = 0;
    openWindow();
    return true;
}

bool UpdateWriter::append(const void* data, size_t len) {
    const char* src = static_cast<const char*>(data);
    while (len > 0) {
        const size_t space = static_cast<size_t>(room());
        const size_t piece = len < space ? len : space;
        memcpy(tail(), src, piece);
        advance(static_cast<int>(piece));
        src += piece;
        len -= piece;
        if (room() == 0 && !flush()) return false;
    }
    return true;
}

bool UpdateWriter::put(const void* data, int n) {
    if (!reserve(n)) return false;
    memcpy(tail(), data, static_cast<size_t>(n));
    advance(n);
    return true;
}

bool UpdateWriter::rectHeader(int x, int y, int w, int h, int32_t encoding) {
    if (!reserve(sz_rfbFramebufferUpdateRectHeader)) return false;
    wire::putRectHeader(tail(), x, y, w, h, encoding);
    advance(sz_rfbFramebufferUpdateRectHeader);
    return true;
}

bool UpdateWriter::sendThrough(const void* data, size_t len) {
    // a buffer of its own takes the piece between two closed windows, so
    // that what follows starts where it would after a session's write
    if (own_) return flush() && append(data, len) && flush();
    if (!flush()) return false;
    if (rfbWriteExact(cl_, static_cast<const char*>(data), static_cast<int>(len)) <= 0) {
        rfbLogPerror("rfbSendUpdateBuf: write");
        rfbCloseClient(cl_);
        return false;
    }
    return true;
}

void UpdateWriter::finish() {
    if (own_) own_->used = windowStart_ + static_cast<size_t>(ownFill_);
}

bool spliceInto(UpdateWriter& out, const RectBytes& rect) { return out.append(rect.bytes.data(), rect.used); }

}  // namespace rastra

// The one flush of a session's update buffer.
extern "C" rfbBool rfbSendUpdateBuf(rfbClientPtr cl) {
    if (cl->sock < 0) return RFB_FALSE;
    if (cl->outLen > 0 && rfbWriteExact(cl, cl->outBuf, cl->outLen) <= 0) {
        rfbLogPerror("rfbSendUpdateBuf: write");
        rfbCloseClient(cl);
        cl->outLen = 0;
        return RFB_FALSE;
    }
    cl->outLen = 0;
    return RFB_TRUE;
}
