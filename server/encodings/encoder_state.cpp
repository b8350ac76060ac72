/*
 * Supplies what the encoders share: freeing a session's streams and buffers, growing scratch
 * space, checking rectangles and cutting them into bands. sendInBands checks the rectangle and
 * pixel depth once, then hands each band to the callback. A failed check closes the session,
 * whereas a failed growBuffer leaves it open.
 */
#include "server/encodings/encoder_state.h"

#include "protocol/rfbswap.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace rastra {

void releaseEncoderState(rfbClientPtr cl) {
    // each encoder frees what it keeps beyond the fields below
    rfbFreeZrleData(cl);
    rfbFreeUltraData(cl);
    rfbFreeTightData(cl);
    if (cl->zlibStream) {
        // The ready flag tells an initialised stream from a merely allocated one; deflateEnd must
        // run before the struct is freed.
        if (cl->zlibStreamReady) deflateEnd(cl->zlibStream);
        free(cl->zlibStream);
        cl->zlibStream = nullptr;
    }
    cl->zlibStreamReady = RFB_FALSE;
    for (int i = 0; i < 4; i++) {
        if (cl->tightStreams[i]) {
            if (cl->tightStreamActive[i]) deflateEnd(cl->tightStreams[i]);
            free(cl->tightStreams[i]);
            cl->tightStreams[i] = nullptr;
        }
        cl->tightStreamActive[i] = RFB_FALSE;
    }
    free(cl->lzoWorkMem);
    cl->lzoWorkMem = nullptr;
    free(cl->preEncodeBuf);
    cl->preEncodeBuf = nullptr;
    cl->preEncodeBufSize = 0;
    free(cl->postEncodeBuf);
    cl->postEncodeBuf = nullptr;
    cl->postEncodeBufSize = 0;
}

bool growBuffer(char** buf, int* size, size_t need) {
    if (need <= static_cast<size_t>(*size > 0 ? *size : 0)) return true;
    if (need > INT_MAX) return false;
    // On failure realloc leaves the old block alone, so *buf and *size still match.
    char* p = static_cast<char*>(realloc(*buf, need));
    if (!p) return false;
    *buf = p;
    *size = static_cast<int>(need);
    return true;
}

bool rectInsideView(rfbClientPtr cl, int x, int y, int w, int h, const char* who) {
    const rfbScreen* view = cl->viewScreen ? cl->viewScreen : cl->screen;
    // Subtracting w from the width avoids overflow in x + w: with width 800 and w 100, x 700
    // passes and 701 fails.
    if (x >= 0 && y >= 0 && w >= 0 && h >= 0 && x <= view->width - w && y <= view->height - h) return true;
    rfbErr("%s: rectangle %d,%d %dx%d lies outside the %dx%d framebuffer\n", who, x, y, w, h, view->width,
           view->height);
    rfbCloseClient(cl);
    return false;
}

bool sendInBands(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h, const char* who,
                 bool (*sendBand)(rfbClientPtr, UpdateWriter&, int, int, int, int)) {
    // An empty rectangle succeeds with nothing sent, which also keeps zlibBandRows from dividing
    // by zero.
    if (w <= 0 || h <= 0) return true;
    if (!rectInsideView(cl, x, y, w, h, who)) return false;
    if (cl->format.bitsPerPixel / 8 <= 0) {
        rfbErr("%s: client has %d bits per pixel\n", who, cl->format.bitsPerPixel);
        rfbCloseClient(cl);
        return false;
    }
    // Width 1920 gives 32768 / 1920 = 17 rows; width 20000 gives 40000 / 20000 = 2.
    const int maxLines = zlibBandRows(w);
    while (h > 0) {
        const int rows = h < maxLines ? h : maxLines;
        if (!sendBand(cl, out, x, y, w, rows)) return false;
        y += rows;
        h -= rows;
        // A shorter last band stays pending in the writer.
        if (out.pending() > 0 && rows == maxLines && !out.flush()) return false;
    }
    return true;
}

bool appendCompressedPiece(UpdateWriter& out, int x, int y, int w, int h, int32_t encoding, const char* data, int len) {
    char header[sz_rfbFramebufferUpdateRectHeader + 4];
    wire::putRectHeader(header, x, y, w, h, encoding);
    wire::put32(header + 12, static_cast<uint32_t>(len));
    return out.put(header, sizeof header) && out.append(data, static_cast<size_t>(len));
}

}  // namespace rastra
