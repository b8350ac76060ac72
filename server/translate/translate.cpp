// Pixel translation between the framebuffer's format and a viewer's.
#include <cstring>

#include "server/core/private.h"

namespace {

bool sameFormat(const rfbPixelFormat& a, const rfbPixelFormat& b) {
    return a.bitsPerPixel == b.bitsPerPixel && a.depth == b.depth && !a.bigEndian == !b.bigEndian &&
           !a.trueColour == !b.trueColour && a.redMax == b.redMax && a.greenMax == b.greenMax &&
           a.blueMax == b.blueMax && a.redShift == b.redShift && a.greenShift == b.greenShift &&
           a.blueShift == b.blueShift;
}

}  // namespace

extern "C" {

void rfbTranslateNone(char*, rfbPixelFormat* in, rfbPixelFormat*, char* inPtr, char* outPtr,
                      int bytesBetweenInputLines, int width, int height) {
    const size_t rowBytes = static_cast<size_t>(width) * (in->bitsPerPixel / 8);
    for (int y = 0; y < height; y++) {
        memcpy(outPtr, inPtr, rowBytes);
        outPtr += rowBytes;
        inPtr += bytesBetweenInputLines;
    }
}

// Only identical formats can be served until the translators exist.
rfbBool rfbSetTranslateFunction(rfbClientPtr cl) {
    if (sameFormat(cl->screen->screenFormat, cl->format)) {
        cl->translatePixels = rfbTranslateNone;
        return RFB_TRUE;
    }
    rfbErr("rfbSetTranslateFunction: translation to the client's pixel format is not available\n");
    rfbCloseClient(cl);
    return RFB_FALSE;
}

}  // extern "C"
