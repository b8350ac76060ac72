// Zlib rectangles: bands of viewer-format pixels pushed through one deflate
// stream that lives as long as the session, each piece ending at a sync
// flush so the viewer can inflate it at once.  A failure inside the encoder
// closes the session: the viewer was promised more rectangles than it would
// get, and a deflate stream that failed cannot be continued.
#include <zlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <rastra/rfb.h>

#include "protocol/rfbswap.h"

using rastra::wire::put16;
using rastra::wire::put32;

namespace {

// Header (12) plus the length word.
constexpr int kPieceHeader = sz_rfbFramebufferUpdateRectHeader + 4;

// Bands smaller than this are cheaper to send as Raw than to deflate.
constexpr int kMinCompressedBytes = 17;

bool growBuffer(char** buf, int* size, size_t need) {
    if (need <= static_cast<size_t>(*size)) return true;
    if (need > 0x7fffffff) return false;
    char* p = static_cast<char*>(realloc(*buf, need));
    if (!p) return false;
    *buf = p;
    *size = static_cast<int>(need);
    return true;
}

// Appends the rectangle header, the length and the piece, flushing the
// update buffer whenever it fills.
bool appendPiece(rfbClientPtr cl, int x, int y, int w, int h, const char* data, int len) {
    if (cl->outLen + kPieceHeader > rfbUpdateBufferSize && !rfbSendUpdateBuf(cl)) return false;
    char* p = cl->outBuf + cl->outLen;
    put16(p, static_cast<uint16_t>(x));
    put16(p + 2, static_cast<uint16_t>(y));
    put16(p + 4, static_cast<uint16_t>(w));
    put16(p + 6, static_cast<uint16_t>(h));
    put32(p + 8, static_cast<uint32_t>(rfbEncodingZlib));
    put32(p + 12, static_cast<uint32_t>(len));
    cl->outLen += kPieceHeader;
    while (len > 0) {
        const int room = rfbUpdateBufferSize - cl->outLen;
        const int n = len < room ? len : room;
        memcpy(cl->outBuf + cl->outLen, data, static_cast<size_t>(n));
        cl->outLen += n;
        data += n;
        len -= n;
        if (cl->outLen == rfbUpdateBufferSize && !rfbSendUpdateBuf(cl)) return false;
    }
    return true;
}

bool startStream(rfbClientPtr cl) {
    if (!cl->zlibStream) {
        cl->zlibStream = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
        if (!cl->zlibStream) {
            rfbErr("rfbSendRectEncodingZlib: out of memory\n");
            rfbCloseClient(cl);
            return false;
        }
    }
    z_stream* zs = cl->zlibStream;
    zs->zalloc = Z_NULL;
    zs->zfree = Z_NULL;
    zs->opaque = Z_NULL;
    int level = cl->zlibDeflateLevel;
    if (level < 0) level = 0;
    if (level > 9) level = 9;
    const int r = deflateInit2(zs, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
        rfbErr("zlib deflation error: %s\n", zs->msg ? zs->msg : zError(r));
        rfbCloseClient(cl);
        return false;
    }
    cl->zlibStreamReady = RFB_TRUE;
    return true;
}

bool sendBand(rfbClientPtr cl, int x, int y, int w, int h) {
    rfbScreen* view = cl->viewScreen;
    const int bpp = cl->format.bitsPerPixel / 8;
    if (w * h * (view->bitsPerPixel / 8) < kMinCompressedBytes) {
        // Raw writes whole pixels from the start of the buffer
        if (bpp > 1 && cl->outLen % bpp != 0 && !rfbSendUpdateBuf(cl)) return false;
        return rfbSendRectEncodingRaw(cl, x, y, w, h);
    }

    const int rawLen = w * h * bpp;
    if (!cl->zlibStreamReady && !startStream(cl)) return false;
    z_stream* zs = cl->zlibStream;
    // room for the worst case of incompressible input plus the flush marker
    const size_t bound = deflateBound(zs, static_cast<uLong>(rawLen)) + 16;
    if (!growBuffer(&cl->preEncodeBuf, &cl->preEncodeBufSize, static_cast<size_t>(rawLen)) ||
        !growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, bound)) {
        rfbErr("rfbSendRectEncodingZlib: out of memory\n");
        rfbCloseClient(cl);
        return false;
    }

    char* src = view->frameBuffer + static_cast<ptrdiff_t>(y) * view->bytesPerRow + x * (view->bitsPerPixel / 8);
    cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, src, cl->preEncodeBuf,
                        view->bytesPerRow, w, h);

    zs->next_in = reinterpret_cast<Bytef*>(cl->preEncodeBuf);
    zs->avail_in = static_cast<uInt>(rawLen);
    size_t produced = 0;
    for (;;) {
        zs->next_out = reinterpret_cast<Bytef*>(cl->postEncodeBuf + produced);
        zs->avail_out = static_cast<uInt>(static_cast<size_t>(cl->postEncodeBufSize) - produced);
        const uInt offered = zs->avail_out;
        const int r = deflate(zs, Z_SYNC_FLUSH);
        produced += offered - zs->avail_out;
        if (r != Z_OK) {
            rfbErr("zlib deflation error: %s\n", zs->msg ? zs->msg : zError(r));
            rfbCloseClient(cl);
            return false;
        }
        // a full output buffer may hide more pending output
        if (zs->avail_out != 0) break;
        if (!growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, static_cast<size_t>(cl->postEncodeBufSize) * 2)) {
            rfbErr("rfbSendRectEncodingZlib: out of memory\n");
            rfbCloseClient(cl);
            return false;
        }
    }
    const int len = static_cast<int>(produced);

    rfbStatRecordEncodingSent(cl, rfbEncodingZlib, len + kPieceHeader, sz_rfbFramebufferUpdateRectHeader + rawLen);
    return appendPiece(cl, x, y, w, h, cl->postEncodeBuf, len);
}

}  // namespace

extern "C" {

rfbBool rfbSendRectEncodingZlib(rfbClientPtr cl, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return RFB_TRUE;
    rfbScreen* view = cl->viewScreen;
    if (x < 0 || y < 0 || x + w > view->width || y + h > view->height) {
        rfbErr("rfbSendRectEncodingZlib: rectangle %d,%d %dx%d lies outside the %dx%d framebuffer\n", x, y, w, h,
               view->width, view->height);
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    if (cl->format.bitsPerPixel / 8 <= 0) {
        rfbErr("rfbSendRectEncodingZlib: client has %d bits per pixel\n", cl->format.bitsPerPixel);
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    // bands of about 32768 pixels, at least two rows; composition counts
    // the rectangles with the same rule
    const int maxLines = (2 * w > 32768 ? 2 * w : 32768) / w;
    while (h > 0) {
        const int rows = h < maxLines ? h : maxLines;
        if (!sendBand(cl, x, y, w, rows)) return RFB_FALSE;
        y += rows;
        h -= rows;
        if (cl->outLen > 0 && rows == maxLines && !rfbSendUpdateBuf(cl)) return RFB_FALSE;
    }
    return RFB_TRUE;
}

// Zlib state is per session and released with the session; kept for
// callers that still call it when a screen goes.
void rfbZlibCleanup(rfbScreen* /*screen*/) {}

}  // extern "C"
