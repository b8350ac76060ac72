// Ultra rectangles: bands of viewer-format pixels, each compressed on its own
// with LZO1X-1, so nothing is carried from one rectangle to the next.  A
// failure inside the encoder closes the session: the viewer was promised
// more rectangles than it would get.
#include <lzo/lzo1x.h>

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

bool growBuffer(char** buf, int* size, size_t need) {
    if (need <= static_cast<size_t>(*size)) return true;
    if (need > 0x7fffffff) return false;
    char* p = static_cast<char*>(realloc(*buf, need));
    if (!p) return false;
    *buf = p;
    *size = static_cast<int>(need);
    return true;
}

// The library checks once per process that it was built for this ABI.
bool lzoUsable() {
    static const bool ok = lzo_init() == LZO_E_OK;
    return ok;
}

bool appendPiece(rfbClientPtr cl, int x, int y, int w, int h, const char* data, int len) {
    if (cl->outLen + kPieceHeader > rfbUpdateBufferSize && !rfbSendUpdateBuf(cl)) return false;
    char* p = cl->outBuf + cl->outLen;
    put16(p, static_cast<uint16_t>(x));
    put16(p + 2, static_cast<uint16_t>(y));
    put16(p + 4, static_cast<uint16_t>(w));
    put16(p + 6, static_cast<uint16_t>(h));
    put32(p + 8, static_cast<uint32_t>(rfbEncodingUltra));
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

bool sendBand(rfbClientPtr cl, int x, int y, int w, int h) {
    rfbScreen* view = cl->viewScreen;
    const int bpp = cl->format.bitsPerPixel / 8;
    const int rawLen = w * h * bpp;
    // LZO1X's worst case for incompressible input
    const size_t bound = static_cast<size_t>(rawLen) + rawLen / 16 + 67;
    if (!growBuffer(&cl->preEncodeBuf, &cl->preEncodeBufSize, static_cast<size_t>(rawLen)) ||
        !growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, bound)) {
        rfbErr("rfbSendRectEncodingUltra: out of memory\n");
        rfbCloseClient(cl);
        return false;
    }
    char* src = view->frameBuffer + static_cast<ptrdiff_t>(y) * view->bytesPerRow + x * (view->bitsPerPixel / 8);
    cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, src, cl->preEncodeBuf,
                        view->bytesPerRow, w, h);

    if (!cl->lzoWorkMem) {
        if (!lzoUsable()) {
            rfbErr("rfbSendRectEncodingUltra: the LZO library cannot be used\n");
            rfbCloseClient(cl);
            return false;
        }
        cl->lzoWorkMem = malloc(LZO1X_1_MEM_COMPRESS);
        if (!cl->lzoWorkMem) {
            rfbErr("rfbSendRectEncodingUltra: out of memory\n");
            rfbCloseClient(cl);
            return false;
        }
        cl->ultraStreamReady = RFB_TRUE;
    }

    lzo_uint len = 0;
    const int r = lzo1x_1_compress(reinterpret_cast<const lzo_bytep>(cl->preEncodeBuf), static_cast<lzo_uint>(rawLen),
                                   reinterpret_cast<lzo_bytep>(cl->postEncodeBuf), &len, cl->lzoWorkMem);
    if (r != LZO_E_OK) {
        rfbErr("lzo deflation error: %d\n", r);
        rfbCloseClient(cl);
        return false;
    }
    const int n = static_cast<int>(len);
    rfbStatRecordEncodingSent(cl, rfbEncodingUltra, n + kPieceHeader, sz_rfbFramebufferUpdateRectHeader + rawLen);
    return appendPiece(cl, x, y, w, h, cl->postEncodeBuf, n);
}

}  // namespace

extern "C" {

rfbBool rfbSendRectEncodingUltra(rfbClientPtr cl, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return RFB_TRUE;
    rfbScreen* view = cl->viewScreen;
    if (x < 0 || y < 0 || x + w > view->width || y + h > view->height) {
        rfbErr("rfbSendRectEncodingUltra: rectangle %d,%d %dx%d lies outside the %dx%d framebuffer\n", x, y, w, h,
               view->width, view->height);
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    if (cl->format.bitsPerPixel / 8 <= 0) {
        rfbErr("rfbSendRectEncodingUltra: client has %d bits per pixel\n", cl->format.bitsPerPixel);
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

void rfbFreeUltraData(rfbClientPtr cl) {
    free(cl->lzoWorkMem);
    cl->lzoWorkMem = nullptr;
    cl->ultraStreamReady = RFB_FALSE;
}

}  // extern "C"
