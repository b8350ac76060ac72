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
#include "server/encodings/encoder_state.h"
#include "server/encodings/encoders.h"


namespace {

// Header (12) plus the length word.
constexpr int kPieceHeader = sz_rfbFramebufferUpdateRectHeader + 4;

// Bands smaller than this are cheaper to send as Raw than to deflate.
constexpr int kMinCompressedBytes = 17;

// Appends the rectangle header, the length and the piece, flushing the
// update buffer whenever it fills.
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

bool sendBand(rfbClientPtr cl, rastra::UpdateWriter& out, int x, int y, int w, int h) {
    rfbScreen* view = cl->viewScreen;
    const int bpp = cl->format.bitsPerPixel / 8;
    if (w * h * (view->bitsPerPixel / 8) < kMinCompressedBytes) {
        return rastra::encodeRaw(cl, out, x, y, w, h);
    }

    const int rawLen = w * h * bpp;
    if (!cl->zlibStreamReady && !startStream(cl)) return false;
    z_stream* zs = cl->zlibStream;
    // room for the worst case of incompressible input plus the flush marker
    const size_t bound = deflateBound(zs, static_cast<uLong>(rawLen)) + 16;
    if (!rastra::growBuffer(&cl->preEncodeBuf, &cl->preEncodeBufSize, static_cast<size_t>(rawLen)) ||
        !rastra::growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, bound)) {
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
        if (!rastra::growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, static_cast<size_t>(cl->postEncodeBufSize) * 2)) {
            rfbErr("rfbSendRectEncodingZlib: out of memory\n");
            rfbCloseClient(cl);
            return false;
        }
    }
    const int len = static_cast<int>(produced);

    rfbStatRecordEncodingSent(cl, rfbEncodingZlib, len + kPieceHeader, sz_rfbFramebufferUpdateRectHeader + rawLen);
    return rastra::appendCompressedPiece(out, x, y, w, h, rfbEncodingZlib, cl->postEncodeBuf, len);
}

}  // namespace

bool rastra::encodeZlib(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    return sendInBands(cl, out, x, y, w, h, "rfbSendRectEncodingZlib", sendBand);
}

extern "C" {


// Zlib state is per session and released with the session; kept for
// callers that still call it when a screen goes.
void rfbZlibCleanup(rfbScreen* /*screen*/) {}

}  // extern "C"
