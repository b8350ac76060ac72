// SPDX-License-Identifier: MIT
// Raw rectangles: the pixels row by row in the viewer's format, as many
// whole rows a window as fit.
#include "server/encodings/encoders.h"

#include <cstddef>

namespace rastra {

bool encodeRaw(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    rfbScreen* view = cl->viewScreen;
    const int bytesPerLine = w * (cl->format.bitsPerPixel / 8);
    if (w <= 0 || h <= 0) return true;
    if (bytesPerLine <= 0) {
        rfbErr("rfbSendRectEncodingRaw: client has %d bits per pixel\n", cl->format.bitsPerPixel);
        rfbCloseClient(cl);
        return false;
    }
    // rows start on an empty window
    if (out.pending() > 0 && !out.flush()) return false;
    out.rectHeader(x, y, w, h, rfbEncodingRaw);
    const int total = sz_rfbFramebufferUpdateRectHeader + bytesPerLine * h;
    rfbStatRecordEncodingSent(cl, rfbEncodingRaw, total, total);

    char* src = view->frameBuffer + static_cast<ptrdiff_t>(y) * view->bytesPerRow + x * (view->bitsPerPixel / 8);
    int lines = out.room() / bytesPerLine;
    for (;;) {
        // the header may leave no room for a row; it is flushed first then
        const int rows = lines < h ? lines : h;
        if (rows > 0)
            cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, src, out.tail(),
                                view->bytesPerRow, w, rows);
        out.advance(rows * bytesPerLine);
        h -= rows;
        if (h == 0) return true;
        if (!out.flush()) return false;
        src += static_cast<ptrdiff_t>(rows) * view->bytesPerRow;
        lines = out.room() / bytesPerLine;
        if (lines == 0) {
            rfbErr("rfbSendRectEncodingRaw: send buffer too small for %d bytes per line\n", bytesPerLine);
            rfbCloseClient(cl);
            return false;
        }
    }
}

}  // namespace rastra
