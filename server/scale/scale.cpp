// Scaled screens.
//
// Not built yet: every viewer sees the primary screen, so the conversions
// are between equal geometries and keep every value.
#include "server/core/private.h"

namespace {
double factor(int to, int from) { return from > 0 ? static_cast<double>(to) / from : 1.0; }
}  // namespace

extern "C" {

int ScaleX(rfbScreen* from, rfbScreen* to, int x) {
    if (from == to) return x;
    return static_cast<int>(x * factor(to->width, from->width));
}

int ScaleY(rfbScreen* from, rfbScreen* to, int y) {
    if (from == to) return y;
    return static_cast<int>(y * factor(to->height, from->height));
}

void rfbScaledCorrection(rfbScreen* from, rfbScreen* to, int* x, int* y, int* w, int* h, const char*) {
    if (from == to) return;
    const int x2 = ScaleX(from, to, *x + *w), y2 = ScaleY(from, to, *y + *h);
    *x = ScaleX(from, to, *x);
    *y = ScaleY(from, to, *y);
    *w = x2 - *x;
    *h = y2 - *y;
}

void rfbScalingSetup(rfbClientPtr cl, int width, int height) {
    if (width != cl->screen->width || height != cl->screen->height)
        rfbLog("rfbScalingSetup: scaled screens are not available; %s keeps the full %dx%d view\n", cl->host,
               cl->screen->width, cl->screen->height);
}

rfbBool rfbSendNewScaleSize(rfbClientPtr) { return RFB_TRUE; }

void rfbScaledScreenUpdate(rfbScreen*, int, int, int, int) {}

}  // extern "C"
