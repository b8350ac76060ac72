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
#include "server/encodings/encoder_state.h"
#include "server/encodings/encoders.h"


namespace {

// Header (12) plus the length word.
constexpr int kPieceHeader = sz_rfbFramebufferUpdateRectHeader + 4;

// The library checks once per process that it was built for this ABI.
bool lzoUsable() {
    static const bool ok = lzo_init() == LZO_E_OK;
    return ok;
}

bool sendBand(rfbClientPtr cl, rastra::UpdateWriter& out, int x, int y, int w, int h) {
    rfbScreen* view = cl->viewScreen;
    const int bpp = cl->format.bitsPerPixel / 8;
    const int rawLen = w * h * bpp;
    // LZO1X's worst case for incompressible input
    const size_t bound = static_cast<size_t>(rawLen) + rawLen / 16 + 67;
    if (!rastra::growBuffer(&cl->preEncodeBuf, &cl->preEncodeBufSize, static_cast<size_t>(rawLen)) ||
        !rastra::growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, bound)) {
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
    return rastra::appendCompressedPiece(out, x, y, w, h, rfbEncodingUltra, cl->postEncodeBuf, n);
}

}  // namespace

bool rastra::encodeUltra(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    return sendInBands(cl, out, x, y, w, h, "rfbSendRectEncodingUltra", sendBand);
}

extern "C" {


void rfbFreeUltraData(rfbClientPtr cl) {
    free(cl->lzoWorkMem);
    cl->lzoWorkMem = nullptr;
    cl->ultraStreamReady = RFB_FALSE;
}

}  // extern "C"
