// Drawing the cursor into the framebuffer for viewers that do not draw it
// themselves, taking it out again, marking the area it covered, and
// replacing the screen's cursor.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/scoped_lock.h"
#include "server/core/private.h"

namespace rastra::cursor {
const unsigned char* richForm(rfbScreen* screen, const rfbCursor* cursor, unsigned char** built);
}

namespace {

// The cursor rectangle of one viewer, clipped to the framebuffer, with the
// columns and rows cut off on the left and top.
struct CursorRect {
    int x1, y1, x2, y2;
    int skipX, skipY;
};

bool clippedRect(const rfbScreen* s, const rfbCursor* c, int shownX, int shownY, CursorRect* r) {
    const long long left = static_cast<long long>(shownX) - c->hotX;
    const long long top = static_cast<long long>(shownY) - c->hotY;
    const long long x1 = left < 0 ? 0 : left, y1 = top < 0 ? 0 : top;
    long long x2 = left + c->width, y2 = top + c->height;
    if (x2 > s->width) x2 = s->width;
    if (y2 > s->height) y2 = s->height;
    if (x2 - x1 <= 0 || y2 - y1 <= 0) return false;
    *r = {static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2), static_cast<int>(y2),
          static_cast<int>(x1 - left), static_cast<int>(y1 - top)};
    return true;
}

int clampToInt(long long v) { return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// The area a viewer's cursor covers, clamped to the framebuffer the way
// sraClipRect2 clamps (an area outside becomes a strip along the edge).
bool cursorArea(const rfbScreen* s, const rfbCursor* c, int shownX, int shownY, sraBox* box) {
    const long long left = static_cast<long long>(shownX) - c->hotX;
    const long long top = static_cast<long long>(shownY) - c->hotY;
    box->x1 = clampToInt(left);
    box->y1 = clampToInt(top);
    box->x2 = clampToInt(left + c->width);
    box->y2 = clampToInt(top + c->height);
    return sraClipRect2(&box->x1, &box->y1, &box->x2, &box->y2, 0, 0, s->width, s->height);
}

// Adds a box to the region, or to the viewer's dirtyArea under its
// regionLock; wakes the viewer's output thread when asked to.
void addBox(rfbClientPtr cl, const sraBox& box, sraRgn* region, bool wake) {
    sraRgn* r = sraRgnCreateRect(box.x1, box.y1, box.x2, box.y2);
    if (!r) return;
    if (region) {
        sraRgnOr(region, r);
    } else {
        rastra::ScopedLock lock(cl->regionLock);
        sraRgnOr(cl->dirtyArea, r);
        if (wake) pthread_cond_signal(&cl->regionCond);
    }
    sraRgnDestroy(r);
}

void markCursorArea(rfbClientPtr cl, const rfbCursor* c, sraRgn* region, bool wake) {
    sraBox box;
    if (cursorArea(cl->screen, c, cl->shownCursorX, cl->shownCursorY, &box)) addBox(cl, box, region, wake);
}

// ---------------------------------------------------------------- drawn state
//
// The framebuffer and the saved pixels are shared by all viewers of a
// screen, and each viewer's output thread draws the cursor before encoding
// and takes it out afterwards, unlocked in between.  To keep the saved
// pixels from being overwritten by a second viewer (which would leave the
// cursor painted into the framebuffer for good), one drawing is kept per
// screen: viewers that want the cursor at the same place share it, the last
// of them takes it out, and a viewer that wants it elsewhere while it is
// drawn gets its cursor area re-sent with its next update instead.
struct DrawnCursor {
    rfbScreen* screen;
    DrawnCursor* next;
    // where the saved pixels go back
    char* frameBuffer;
    int bytesPerRow, bytesPerPixel;
    CursorRect rect;
    long long left, top;    // unclipped top left corner of the cursor
    const rfbCursor* cursor;
    bool shareable;         // cleared when the screen's cursor is replaced
    rfbClientPtr* viewers;  // the viewers that drew it and have not hidden it
    int viewerCount, viewerCapacity;
};

// Guards the list only; a screen's entry is created, read, changed and
// freed under that screen's cursorLock.
pthread_mutex_t drawnListLock = PTHREAD_MUTEX_INITIALIZER;
DrawnCursor* drawnList = nullptr;

DrawnCursor* findDrawn(const rfbScreen* s) {
    rastra::ScopedLock lock(drawnListLock);
    DrawnCursor* d = drawnList;
    while (d && d->screen != s) d = d->next;
    return d;
}

void linkDrawn(DrawnCursor* d) {
    rastra::ScopedLock lock(drawnListLock);
    d->next = drawnList;
    drawnList = d;
}

void unlinkDrawn(DrawnCursor* d) {
    {
        rastra::ScopedLock lock(drawnListLock);
        for (DrawnCursor** p = &drawnList; *p; p = &(*p)->next) {
            if (*p == d) {
                *p = d->next;
                break;
            }
        }
    }
    free(d->viewers);
    free(d);
}

bool addViewer(DrawnCursor* d, rfbClientPtr cl) {
    if (d->viewerCount == d->viewerCapacity) {
        const int capacity = d->viewerCapacity ? 2 * d->viewerCapacity : 4;
        auto* grown = static_cast<rfbClientPtr*>(realloc(d->viewers, sizeof(rfbClientPtr) * capacity));
        if (!grown) return false;
        d->viewers = grown;
        d->viewerCapacity = capacity;
    }
    d->viewers[d->viewerCount++] = cl;
    return true;
}

bool hasViewer(const DrawnCursor* d, rfbClientPtr cl) {
    for (int i = 0; i < d->viewerCount; i++)
        if (d->viewers[i] == cl) return true;
    return false;
}

bool removeViewer(DrawnCursor* d, rfbClientPtr cl) {
    for (int i = 0; i < d->viewerCount; i++) {
        if (d->viewers[i] == cl) {
            d->viewers[i] = d->viewers[--d->viewerCount];
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- pixels

uint32_t readHost(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        const int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (n - 1 - i);
        v |= static_cast<uint32_t>(p[i]) << shift;
    }
    return v;
}

void writeHost(unsigned char* p, uint32_t v, int n) {
    for (int i = 0; i < n; i++) {
        const int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (n - 1 - i);
        p[i] = static_cast<unsigned char>(v >> shift);
    }
}

struct ChannelLayout {
    unsigned shift, max;
};

// Blends one channel: c + f * (255 - a) / 255, c first weighted by alpha
// unless the cursor's pixels are premultiplied.
uint32_t blendChannel(uint32_t cursorPixel, uint32_t fbPixel, unsigned a, bool premultiplied, ChannelLayout ch,
                      uint32_t* keepMask) {
    if (ch.shift >= 32) return 0;
    const uint32_t mask = static_cast<uint32_t>(ch.max) << ch.shift;
    *keepMask &= ~mask;
    uint32_t c = (cursorPixel >> ch.shift) & ch.max;
    const uint32_t f = (fbPixel >> ch.shift) & ch.max;
    if (!premultiplied) c = c * a / 255;
    uint32_t v = c + f * (255 - a) / 255;
    if (v > ch.max) v = ch.max;  // premultiplied pixels brighter than their alpha allows
    return (v << ch.shift) & mask;
}

void drawCursorPixels(rfbScreen* s, const rfbCursor* c, const CursorRect& r, const unsigned char* rich) {
    const rfbPixelFormat& f = s->screenFormat;
    const int bpp = f.bitsPerPixel / 8;
    const int w = r.x2 - r.x1;
    const size_t cursorStride = static_cast<size_t>(c->width) * bpp;
    const size_t maskStride = (static_cast<size_t>(c->width) + 7) / 8;
    const ChannelLayout red{f.redShift, f.redMax}, green{f.greenShift, f.greenMax}, blue{f.blueShift, f.blueMax};
    for (int y = r.y1; y < r.y2; y++) {
        const int cy = r.skipY + (y - r.y1);
        auto* dst = reinterpret_cast<unsigned char*>(s->frameBuffer) + static_cast<size_t>(y) * s->bytesPerRow +
                    static_cast<size_t>(r.x1) * bpp;
        const unsigned char* src = rich + cy * cursorStride + static_cast<size_t>(r.skipX) * bpp;
        if (c->alphaChannel) {
            if (bpp > 4) return;
            const unsigned char* alpha = c->alphaChannel + static_cast<size_t>(cy) * c->width + r.skipX;
            for (int i = 0; i < w; i++, dst += bpp, src += bpp) {
                const unsigned a = alpha[i];
                if (!a) continue;
                const uint32_t cp = readHost(src, bpp), fp = readHost(dst, bpp);
                uint32_t keep = ~0u;
                uint32_t out = blendChannel(cp, fp, a, c->premultiplied, red, &keep);
                out |= blendChannel(cp, fp, a, c->premultiplied, green, &keep);
                out |= blendChannel(cp, fp, a, c->premultiplied, blue, &keep);
                writeHost(dst, (fp & keep) | out, bpp);
            }
        } else if (c->maskBits) {
            const unsigned char* mask = c->maskBits + static_cast<size_t>(cy) * maskStride;
            for (int i = 0; i < w; i++, dst += bpp, src += bpp) {
                const int cx = r.skipX + i;
                if (mask[cx / 8] & (0x80 >> (cx % 8))) memcpy(dst, src, static_cast<size_t>(bpp));
            }
        }
    }
}

void copyRows(unsigned char* dst, size_t dstStride, const unsigned char* src, size_t srcStride, size_t rowLen,
              int rows) {
    for (int j = 0; j < rows; j++) memcpy(dst + j * dstStride, src + j * srcStride, rowLen);
}

}  // namespace

extern "C" {

void rfbShowCursor(rfbClientPtr cl) {
    rfbScreen* s = cl->screen;
    rastra::ScopedLock lock(s->cursorLock);
    const rfbCursor* c = s->cursor;
    const int bpp = s->screenFormat.bitsPerPixel / 8;
    if (!c || bpp < 1 || !s->frameBuffer) {
        return;
    }

    if (DrawnCursor* d = findDrawn(s)) {
        // Already drawn for another viewer (or shown twice by this one).
        if (!hasViewer(d, cl)) {
            CursorRect r{};
            const bool visible = clippedRect(s, c, cl->shownCursorX, cl->shownCursorY, &r);
            const bool same = visible && d->shareable && d->cursor == c && d->frameBuffer == s->frameBuffer &&
                              d->left == static_cast<long long>(cl->shownCursorX) - c->hotX &&
                              d->top == static_cast<long long>(cl->shownCursorY) - c->hotY;
            if (!same || !addViewer(d, cl)) {
                // This update goes out with the other viewer's cursor in
                // the pixels and without this viewer's own: both areas are
                // owed to this viewer again.
                addBox(cl, sraBox{d->rect.x1, d->rect.y1, d->rect.x2, d->rect.y2}, nullptr, false);
                if (visible) markCursorArea(cl, c, nullptr, false);
            }
        }
        return;
    }

    const size_t need = static_cast<size_t>(bpp) * c->width * c->height;
    if (need > static_cast<size_t>(INT_MAX)) {
        return;
    }
    if (s->savedUnderCursorSize < static_cast<int>(need) || !s->savedUnderCursor) {
        free(s->savedUnderCursor);
        s->savedUnderCursor = static_cast<uint8_t*>(malloc(need ? need : 1));
        s->savedUnderCursorSize = s->savedUnderCursor ? static_cast<int>(need) : 0;
    }

    CursorRect r;
    unsigned char* built = nullptr;
    const unsigned char* rich = nullptr;
    auto* d = static_cast<DrawnCursor*>(calloc(1, sizeof(DrawnCursor)));
    if (!s->savedUnderCursor || !clippedRect(s, c, cl->shownCursorX, cl->shownCursorY, &r) || !d ||
        !addViewer(d, cl) || !(rich = rastra::cursor::richForm(s, c, &built))) {
        if (d) free(d->viewers);
        free(d);
        return;
    }

    const size_t rowLen = static_cast<size_t>(r.x2 - r.x1) * bpp;
    auto* fbStart = reinterpret_cast<unsigned char*>(s->frameBuffer) + static_cast<size_t>(r.y1) * s->bytesPerRow +
                    static_cast<size_t>(r.x1) * bpp;
    copyRows(s->savedUnderCursor, rowLen, fbStart, static_cast<size_t>(s->bytesPerRow), rowLen, r.y2 - r.y1);
    drawCursorPixels(s, c, r, rich);
    free(built);

    d->screen = s;
    d->frameBuffer = s->frameBuffer;
    d->bytesPerRow = s->bytesPerRow;
    d->bytesPerPixel = bpp;
    d->rect = r;
    d->left = static_cast<long long>(cl->shownCursorX) - c->hotX;
    d->top = static_cast<long long>(cl->shownCursorY) - c->hotY;
    d->cursor = c;
    d->shareable = true;
    linkDrawn(d);

    rfbScaledScreenUpdate(s, r.x1, r.y1, r.x2, r.y2);
}

void rfbHideCursor(rfbClientPtr cl) {
    rfbScreen* s = cl->screen;
    rastra::ScopedLock lock(s->cursorLock);
    DrawnCursor* d = findDrawn(s);
    // Only a viewer that drew the cursor takes it out, and only the last of
    // those that share the drawing puts the saved pixels back: where they
    // were taken, whatever the cursor is by now.
    if (!d || !removeViewer(d, cl) || d->viewerCount > 0) {
        return;
    }
    const CursorRect r = d->rect;
    const bool sameBuffer = d->frameBuffer == s->frameBuffer && d->bytesPerRow == s->bytesPerRow &&
                            d->bytesPerPixel == s->screenFormat.bitsPerPixel / 8 && r.x2 <= s->width &&
                            r.y2 <= s->height && s->savedUnderCursor;
    if (sameBuffer) {
        const size_t rowLen = static_cast<size_t>(r.x2 - r.x1) * d->bytesPerPixel;
        auto* fbStart = reinterpret_cast<unsigned char*>(s->frameBuffer) +
                        static_cast<size_t>(r.y1) * s->bytesPerRow + static_cast<size_t>(r.x1) * d->bytesPerPixel;
        copyRows(fbStart, static_cast<size_t>(s->bytesPerRow), s->savedUnderCursor, rowLen, rowLen, r.y2 - r.y1);
    }
    unlinkDrawn(d);
    if (sameBuffer) rfbScaledScreenUpdate(s, r.x1, r.y1, r.x2, r.y2);
}

void rfbRedrawAfterHideCursor(rfbClientPtr cl, sraRgn* updateRegion) {
    rfbScreen* s = cl->screen;
    sraBox box;
    // The cursor is read under cursorLock (rfbSetCursor may free it); the
    // client's regionLock is taken only after cursorLock is released.
    bool any;
    {
        rastra::ScopedLock lock(s->cursorLock);
        any = s->cursor && cursorArea(s, s->cursor, cl->shownCursorX, cl->shownCursorY, &box);
    }
    if (any) addBox(cl, box, updateRegion, false);
}

void rfbSetCursor(rfbScreen* screen, rfbCursor* cursor) {
    rastra::ScopedLock lock(screen->cursorLock);
    rfbCursor* old = screen->cursor;
    if (old) {
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it))
            if (!cl->wantsCursorShape) markCursorArea(cl, old, nullptr, true);
        rfbReleaseClientIterator(it);
        // Setting the current cursor again must not free it.
        if (old != cursor && old->ownsRecord) rfbFreeCursor(old);
    }
    screen->cursor = cursor;
    // A drawing still in the framebuffer shows the old cursor: nobody may
    // join it any more (its pixels still go back when it is hidden).
    if (DrawnCursor* d = findDrawn(screen)) d->shareable = false;

    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        cl->cursorShapeChanged = RFB_TRUE;
        if (!cl->wantsCursorShape && cursor) {
            markCursorArea(cl, cursor, nullptr, true);
        } else {
            rastra::ScopedLock regionLock(cl->regionLock);
            pthread_cond_signal(&cl->regionCond);
        }
    }
    rfbReleaseClientIterator(it);
}

}  // extern "C"
