// Framebuffer updates: marking what changed or moved, composing one update
// per request, Raw and CopyRect rectangles, pseudo-rectangles, and the
// simple server-to-viewer messages.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "protocol/rfbswap.h"
#include "common/scoped_lock.h"
#include "server/core/private.h"
#include "server/encodings/encoder_state.h"
#include "server/encodings/encoders.h"

using rastra::wire::put16;
using rastra::wire::put32;

namespace {

// rfbSendServerIdentity puts this in parentheses after the screen's own versionIdentity.
const char* const kLibraryIdentity = "RastraServer 0.9.10";

using rastra::wire::putRectHeader;

// Appends a pseudo-rectangle (header and payload) and counts it.
bool appendPseudo(rfbClientPtr cl, int x, int y, int w, int h, int32_t encoding, const void* payload, int len) {
    rastra::UpdateWriter out(cl);
    if (!out.reserve(sz_rfbFramebufferUpdateRectHeader + len)) return false;
    putRectHeader(out.tail(), x, y, w, h, encoding);
    out.advance(sz_rfbFramebufferUpdateRectHeader);
    if (len) memcpy(out.tail(), payload, static_cast<size_t>(len));
    out.advance(len);
    rfbStatRecordEncodingSent(cl, encoding, sz_rfbFramebufferUpdateRectHeader + len,
                              sz_rfbFramebufferUpdateRectHeader + len);
    return true;
}

// The row that codes a session's pixels: Raw for a session that has chosen
// nothing (or only Raw).
const rastra::EncodingRow& pixelEncoding(rfbClientPtr cl) {
    const rastra::EncodingRow* row = rastra::findEncoding(cl->chosenEncoding);
    return row && row->encode ? *row : *rastra::findEncoding(rfbEncodingRaw);
}

// Rectangles the encoding will write for the region, 0xFFFF when that
// cannot be known in advance.
int countPixelRects(rfbClientPtr cl, const rastra::EncodingRow& enc, sraRgn* region) {
    if (!enc.count) return sraRgnCountRects(region);
    long n = 0;
    sraRgnIterator* i = sraRgnGetIterator(region);
    sraBox b;
    while (i && sraRgnIteratorNext(i, &b)) {
        int x = b.x1, y = b.y1, w = b.x2 - b.x1, h = b.y2 - b.y1;
        if (cl->viewScreen != cl->screen) rfbScaledCorrection(cl->screen, cl->viewScreen, &x, &y, &w, &h, "rfbSendFramebufferUpdate");
        if (w <= 0 || h <= 0) continue;
        const long r = enc.count(cl, x, y, w, h);
        if (r < 0) {
            n = 0xFFFF;
            break;
        }
        n += r;
    }
    sraRgnReleaseIterator(i);
    if (n >= 0xFFFF) return 0xFFFF;
    return static_cast<int>(n);
}

// A viewer that does not take cursor shapes sees the cursor as part of the picture. It is painted
// into the framebuffer for the length of an update, and copies have to allow for its image on the
// viewer's side.
bool cursorDrawnInPixels(rfbClientPtr cl) { return !cl->wantsCursorShape; }

// Whole-message sends to one session, serialised with everything else it is sent.
bool writeMessage(rfbClientPtr cl, const char* buf, int len, const char* what) {
    int r;
    {
        rastra::ScopedLock lock(cl->sendLock);
        r = rfbWriteExact(cl, buf, len);
    }
    if (r < 0) {
        rfbLogPerror(what);
        rfbCloseClient(cl);
        return false;
    }
    if (r == 0) {
        rfbCloseClient(cl);
        return false;
    }
    return true;
}

// The box is the destination; the pixel at (x, y) comes from (x - dx, y - dy). Nothing is clipped
// here, so both areas must lie inside the framebuffer, which rfbDoCopyRegion checks first. Overlap
// within one row is handled by memmove, overlap between rows by the order of the loops.
void moveRows(rfbScreen* screen, const sraBox& b, int dx, int dy) {
    const int bpp = screen->bitsPerPixel / 8;
    const int rowBytes = (b.x2 - b.x1) * bpp;
    if (rowBytes <= 0) return;
    char* fb = screen->frameBuffer;
    const int stride = screen->bytesPerRow;
    // rows top to bottom when moving up, bottom to top otherwise, so that no
    // source row is overwritten before it is read
    if (dy < 0) {
        // With dy = -2, row 0 is filled from row 2 before row 2 is itself overwritten from row 4.
        for (int y = b.y1; y < b.y2; y++)
            memmove(fb + y * stride + b.x1 * bpp, fb + (y - dy) * stride + (b.x1 - dx) * bpp, rowBytes);
    } else {
        for (int y = b.y2 - 1; y >= b.y1; y--)
            memmove(fb + y * stride + b.x1 * bpp, fb + (y - dy) * stride + (b.x1 - dx) * bpp, rowBytes);
    }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- marking

void rfbMarkRectAsModified(rfbScreen* screen, int x1, int y1, int x2, int y2) {
    // The corners may come in either order. After the swap x2 and y2 are exclusive bounds, so they
    // are clipped to width and height rather than to one less.
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    if (x1 < 0) x1 = 0;
    if (y1 < 0) y1 = 0;
    if (x2 > screen->width) x2 = screen->width;
    if (y2 > screen->height) y2 = screen->height;
    if (x1 >= x2 || y1 >= y2) return;
    // Done before the region is marked, because marking wakes sessions, and one whose viewScreen
    // is a scaled screen sends its pixels from there.
    rfbScaledScreenUpdate(screen, x1, y1, x2, y2);
    sraRgn* region = sraRgnCreateRect(x1, y1, x2, y2);
    rfbMarkRegionAsModified(screen, region);
    sraRgnDestroy(region);
}

void rfbMarkRegionAsModified(rfbScreen* screen, sraRgn* modRegion) {
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        rastra::ScopedLock lock(cl->regionLock);
        sraRgnOr(cl->dirtyArea, modRegion);
        pthread_cond_signal(&cl->regionCond);
    }
    rfbReleaseClientIterator(it);
}

void rfbScheduleCopyRegion(rfbScreen* screen, sraRgn* copyRegion, int dx, int dy) {
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        rastra::ScopedLock lock(cl->regionLock);
        if (!cl->copyRectAllowed) {
            sraRgnOr(cl->dirtyArea, copyRegion);
        } else {
            if (!sraRgnEmpty(cl->copyArea)) {
                if (cl->copyOffsetX != dx || cl->copyOffsetY != dy) {
                    // a copy by another offset cannot be merged: send it as pixels
                    sraRgnOr(cl->dirtyArea, cl->copyArea);
                    sraRgnMakeEmpty(cl->copyArea);
                } else {
                    // the part of the pending copy that this copy reads from
                    sraRgn* source = sraRgnCreateRgn(copyRegion);
                    sraRgnOffset(source, -dx, -dy);
                    sraRgnAnd(source, cl->copyArea);
                    sraRgnOr(cl->dirtyArea, source);
                    sraRgnDestroy(source);
                }
            }
            sraRgnOr(cl->copyArea, copyRegion);
            cl->copyOffsetX = dx;
            cl->copyOffsetY = dy;

            // pixels changed before the copy are sent at their new place
            sraRgn* moved = sraRgnCreateRgn(cl->dirtyArea);
            sraRgnOffset(moved, dx, dy);
            sraRgnAnd(moved, cl->copyArea);
            sraRgnOr(cl->dirtyArea, moved);
            sraRgnDestroy(moved);

            rfbCursor* cursor = cl->screen->cursor;
            if (cursorDrawnInPixels(cl) && cursor) {
                const int x = cl->shownCursorX - cursor->hotX, y = cl->shownCursorY - cursor->hotY;
                sraRgn* at = sraRgnCreateRect(x, y, x + cursor->width, y + cursor->height);
                sraRgn* shifted = sraRgnCreateRgn(at);
                sraRgnOffset(shifted, dx, dy);
                if (sraRgnAnd(at, cl->copyArea)) sraRgnOr(cl->dirtyArea, at);
                if (sraRgnAnd(shifted, cl->copyArea)) sraRgnOr(cl->dirtyArea, shifted);
                sraRgnDestroy(at);
                sraRgnDestroy(shifted);
            }
        }
        pthread_cond_signal(&cl->regionCond);
    }
    rfbReleaseClientIterator(it);
}

// The rectangle names the destination, as in rfbScheduleCopyRegion. No framebuffer pixels are
// moved; that is what rfbDoCopyRect adds.
void rfbScheduleCopyRect(rfbScreen* screen, int x1, int y1, int x2, int y2, int dx, int dy) {
    sraRgn* region = sraRgnCreateRect(x1, y1, x2, y2);
    rfbScheduleCopyRegion(screen, region, dx, dy);
    sraRgnDestroy(region);
}

void rfbDoCopyRegion(rfbScreen* screen, sraRgn* copyRegion, int dx, int dy) {
    sraRgnIterator* i = sraRgnGetReverseIterator(copyRegion, dx < 0 ? RFB_TRUE : RFB_FALSE,
                                                 dy < 0 ? RFB_TRUE : RFB_FALSE);
    sraBox b;
    while (i && sraRgnIteratorNext(i, &b)) {
        // both source and destination must lie inside the framebuffer
        if (b.x1 < 0 || b.y1 < 0 || b.x2 > screen->width || b.y2 > screen->height || b.x1 - dx < 0 ||
            b.y1 - dy < 0 || b.x2 - dx > screen->width || b.y2 - dy > screen->height) {
            // A box starting at column 5 with dx = 10 would read from column -5. It is reported
            // and passed over, while the boxes after it are still moved.
            rfbErr("rfbDoCopyRegion: rectangle %d,%d-%d,%d moved by %d,%d leaves the framebuffer; not copied\n",
                   b.x1, b.y1, b.x2, b.y2, dx, dy);
            continue;
        }
        moveRows(screen, b, dx, dy);
    }
    sraRgnReleaseIterator(i);
    // Scheduling comes after the pixels have moved, because it wakes the sessions, and parts of
    // the copy may be sent to them as pixels read from the framebuffer.
    rfbScheduleCopyRegion(screen, copyRegion, dx, dy);
}

void rfbDoCopyRect(rfbScreen* screen, int x1, int y1, int x2, int y2, int dx, int dy) {
    sraRgn* region = sraRgnCreateRect(x1, y1, x2, y2);
    rfbDoCopyRegion(screen, region, dx, dy);
    sraRgnDestroy(region);
}

// ---------------------------------------------------------------- composition

rfbBool rfbSendFramebufferUpdate(rfbClientPtr cl, sraRgn* givenRegion) {
    rfbScreen* screen = cl->screen;
    if (screen->beforeUpdate) screen->beforeUpdate(cl);

    if (cl->wantsNewFBSize && cl->fbSizeChangePending) {
        {
            rastra::ScopedLock lock(cl->regionLock);
            cl->fbSizeChangePending = RFB_FALSE;
        }
        char hdr[sz_rfbFramebufferUpdateMsg] = {rfbFramebufferUpdate, 0};
        put16(hdr + 2, 1);
        rastra::UpdateWriter out(cl);
        out.discard();
        out.put(hdr, sz_rfbFramebufferUpdateMsg);
        rfbStatRecordMessageSent(cl, rfbFramebufferUpdate, 0, 0);
        bool ok = rfbSendNewFBSize(cl, cl->viewScreen->width, cl->viewScreen->height) && rfbSendUpdateBuf(cl);
        if (screen->afterUpdate) screen->afterUpdate(cl, ok);
        return ok ? RFB_TRUE : RFB_FALSE;
    }

    const bool sendCursorShape = cl->wantsCursorShape && cl->cursorShapeChanged && cl->cmapReady;
    const bool sendCursorPos = cl->wantsCursorPos && cl->cursorMoved;
    bool sendLedState = false;
    if (cl->wantsLedState && screen->getLedState) {
        const int led = screen->getLedState(screen);
        if (led != cl->ledState) {
            cl->ledState = led;
            sendLedState = true;
        }
    }
    const bool sendSupportedMessages = cl->wantsSupportedMessages;
    const bool sendSupportedEncodings = cl->wantsSupportedEncodings;
    const bool sendServerIdentity = cl->wantsServerIdentity;
    cl->wantsSupportedMessages = cl->wantsSupportedEncodings = cl->wantsServerIdentity = RFB_FALSE;
    const int pseudoCount = sendCursorShape + sendCursorPos + sendLedState + sendSupportedMessages +
                            sendSupportedEncodings + sendServerIdentity;

    rastra::ScopedLock regions(cl->regionLock);
    sraRgnSubtract(cl->copyArea, cl->dirtyArea);
    sraRgn* updateRegion = sraRgnCreateRgn(givenRegion);
    if (screen->progressiveHeight > 0) {
        const int height = screen->progressiveHeight;
        int y = cl->sliceY;
        sraRgn* bbox = sraRgnBBox(updateRegion);
        sraRgnIterator* bi = sraRgnGetIterator(bbox);
        sraBox box;
        if (bi && sraRgnIteratorNext(bi, &box)) {
            if (y < box.y1 || y >= box.y2) y = box.y1;
            sraRgn* slice = sraRgnCreateRect(0, y, screen->width, y + height);
            sraRgnAnd(updateRegion, slice);
            sraRgnDestroy(slice);
        }
        sraRgnReleaseIterator(bi);
        sraRgnDestroy(bbox);
        cl->sliceY = y + height >= screen->height ? 0 : y + height;
    }
    sraRgnOr(updateRegion, cl->copyArea);
    sraRgnAnd(updateRegion, cl->wantedArea);

    if (sraRgnEmpty(updateRegion) &&
        (cl->wantsCursorShape || (cl->shownCursorX == screen->pointerX && cl->shownCursorY == screen->pointerY)) &&
        pseudoCount == 0) {
        regions.unlock();
        sraRgnDestroy(updateRegion);
        if (screen->afterUpdate) screen->afterUpdate(cl, RFB_TRUE);
        return RFB_TRUE;
    }

    sraRgn* copyPart = sraRgnCreateRgn(cl->copyArea);
    sraRgnAnd(copyPart, cl->wantedArea);
    sraRgn* shiftedWanted = sraRgnCreateRgn(cl->wantedArea);
    sraRgnOffset(shiftedWanted, cl->copyOffsetX, cl->copyOffsetY);
    sraRgnAnd(copyPart, shiftedWanted);
    sraRgnDestroy(shiftedWanted);
    const int dx = cl->copyOffsetX, dy = cl->copyOffsetY;
    sraRgnSubtract(updateRegion, copyPart);
    sraRgnOr(cl->dirtyArea, cl->copyArea);
    sraRgnSubtract(cl->dirtyArea, updateRegion);
    sraRgnSubtract(cl->dirtyArea, copyPart);
    sraRgnMakeEmpty(cl->wantedArea);
    sraRgnMakeEmpty(cl->copyArea);
    cl->copyOffsetX = cl->copyOffsetY = 0;
    regions.unlock();

    if (cursorDrawnInPixels(cl)) {
        if (screen->pointerX != cl->shownCursorX || screen->pointerY != cl->shownCursorY) {
            rfbRedrawAfterHideCursor(cl, updateRegion);
            {
                rastra::ScopedLock lock(screen->cursorLock);
                cl->shownCursorX = screen->pointerX;
                cl->shownCursorY = screen->pointerY;
            }
            rfbRedrawAfterHideCursor(cl, updateRegion);
        }
        rfbShowCursor(cl);
    }

    rfbStatRecordMessageSent(cl, rfbFramebufferUpdate, 0, 0);

    const rastra::EncodingRow& encoding = pixelEncoding(cl);
    int n = countPixelRects(cl, encoding, updateRegion);
    if (n != 0xFFFF && screen->rectLimit > 0 && !encoding.count && n > screen->rectLimit) {
        sraRgn* bbox = sraRgnBBox(updateRegion);
        sraRgnDestroy(updateRegion);
        updateRegion = bbox;
        n = sraRgnEmpty(updateRegion) ? 0 : 1;
    }
    const int copyRects = sraRgnCountRects(copyPart);

    rastra::UpdateWriter out(cl);
    out.discard();
    char hdr[sz_rfbFramebufferUpdateMsg] = {rfbFramebufferUpdate, 0};
    put16(hdr + 2, n == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(copyRects + n + pseudoCount));
    out.put(hdr, sz_rfbFramebufferUpdateMsg);

    bool ok = true;
    cl->moreToCome = RFB_TRUE;
    if (ok && sendCursorShape) {
        cl->cursorShapeChanged = RFB_FALSE;
        ok = rfbSendCursorShape(cl);
    }
    if (ok && sendCursorPos) {
        cl->cursorMoved = RFB_FALSE;
        ok = rfbSendCursorPos(cl);
    }
    if (ok && sendLedState) ok = rfbSendKeyboardLedState(cl);
    if (ok && sendSupportedMessages) ok = rfbSendSupportedMessages(cl);
    if (ok && sendSupportedEncodings) ok = rfbSendSupportedEncodings(cl);
    if (ok && sendServerIdentity) ok = rfbSendServerIdentity(cl);
    if (ok && !sraRgnEmpty(copyPart)) ok = rfbSendCopyRegion(cl, copyPart, dx, dy);
    if (ok) {
        sraRgnIterator* i = sraRgnGetIterator(updateRegion);
        sraBox b;
        while (ok && i && sraRgnIteratorNext(i, &b)) {
            int x = b.x1, y = b.y1, w = b.x2 - b.x1, h = b.y2 - b.y1;
            if (cl->viewScreen != screen) rfbScaledCorrection(screen, cl->viewScreen, &x, &y, &w, &h, "rfbSendFramebufferUpdate");
            ok = encoding.encode(cl, out, x, y, w, h);
        }
        sraRgnReleaseIterator(i);
    }
    if (ok && n == 0xFFFF) ok = rfbSendLastRectMarker(cl);
    cl->moreToCome = RFB_FALSE;
    if (ok) ok = rfbSendUpdateBuf(cl);

    if (cursorDrawnInPixels(cl)) rfbHideCursor(cl);
    sraRgnDestroy(updateRegion);
    sraRgnDestroy(copyPart);
    if (screen->afterUpdate) screen->afterUpdate(cl, ok);
    return ok ? RFB_TRUE : RFB_FALSE;
}

rfbBool rfbSendCopyRegion(rfbClientPtr cl, sraRgn* region, int dx, int dy) {
    rfbScreen* screen = cl->screen;
    rfbScreen* view = cl->viewScreen;
    sraRgnIterator* i = sraRgnGetReverseIterator(region, dx > 0 ? RFB_TRUE : RFB_FALSE, dy > 0 ? RFB_TRUE : RFB_FALSE);
    if (!i) return RFB_FALSE;
    const int sdx = view != screen ? ScaleX(screen, view, dx) : dx;
    const int sdy = view != screen ? ScaleY(screen, view, dy) : dy;
    rastra::UpdateWriter out(cl);
    sraBox b;
    while (sraRgnIteratorNext(i, &b)) {
        int x = b.x1, y = b.y1, w = b.x2 - b.x1, h = b.y2 - b.y1;
        if (view != screen) rfbScaledCorrection(screen, view, &x, &y, &w, &h, "copyrect");
        char rect[sz_rfbFramebufferUpdateRectHeader + sz_rfbCopyRect];
        putRectHeader(rect, x, y, w, h, rfbEncodingCopyRect);
        put16(rect + 12, static_cast<uint16_t>(x - sdx));
        put16(rect + 14, static_cast<uint16_t>(y - sdy));
        if (!out.put(rect, sizeof rect)) {
            sraRgnReleaseIterator(i);
            return RFB_FALSE;
        }
        rfbStatRecordEncodingSent(cl, rfbEncodingCopyRect, sz_rfbFramebufferUpdateRectHeader + sz_rfbCopyRect,
                                  w * h * (view->bitsPerPixel / 8));
    }
    sraRgnReleaseIterator(i);
    return RFB_TRUE;
}

rfbBool rfbSendLastRectMarker(rfbClientPtr cl) {
    return appendPseudo(cl, 0, 0, 0, 0, rfbEncodingLastRect, nullptr, 0) ? RFB_TRUE : RFB_FALSE;
}

// The new size is carried in the width and height of the header, without payload.
rfbBool rfbSendNewFBSize(rfbClientPtr cl, int w, int h) {
    if (cl->palmVNCStyle)
        rfbLog("Sending rfbEncodingNewFBSize in response to a PalmVNC style framebuffer resize (%dx%d)\n", w, h);
    else
        rfbLog("Sending rfbEncodingNewFBSize for resize to (%dx%d)\n", w, h);
    return appendPseudo(cl, 0, 0, w, h, rfbEncodingNewFBSize, nullptr, 0) ? RFB_TRUE : RFB_FALSE;
}

rfbBool rfbSendKeyboardLedState(rfbClientPtr cl) {
    // The LED state travels in the x field of the header. The buffer is flushed right away,
    // together with whatever was composed before it.
    return appendPseudo(cl, cl->ledState, 0, 0, 0, rfbEncodingKeyboardLedState, nullptr, 0) && rfbSendUpdateBuf(cl)
               ? RFB_TRUE
               : RFB_FALSE;
}

rfbBool rfbSendSupportedMessages(rfbClientPtr cl) {
    rfbSupportedMessages m;
    memset(&m, 0, sizeof m);
    const int clientTypes[] = {rfbSetPixelFormat,   rfbFixColourMapEntries, rfbSetEncodings, rfbFramebufferUpdateRequest,
                               rfbKeyEvent,         rfbPointerEvent,        rfbClientCutText, rfbFileTransfer,
                               rfbSetScale,         rfbPalmVNCSetScale,     rfbXvp};
    const int serverTypes[] = {rfbFramebufferUpdate, rfbSetColourMapEntries, rfbBell, rfbServerCutText,
                               rfbResizeFrameBuffer, rfbPalmVNCReSize,       rfbXvp};
    // One bit per message type: type 5 sets bit 5 of byte 0, type 250 sets bit 2 of byte 31. The
    // structure was zeroed, so types not listed read as unsupported.
    for (int t : clientTypes) m.client2server[t / 8] |= static_cast<uint8_t>(1u << (t % 8));
    for (int t : serverTypes) m.server2client[t / 8] |= static_cast<uint8_t>(1u << (t % 8));
    return appendPseudo(cl, 0, 0, sz_rfbSupportedMessages, 0, rfbEncodingSupportedMessages, &m,
                        sz_rfbSupportedMessages) &&
                   rfbSendUpdateBuf(cl)
               ? RFB_TRUE
               : RFB_FALSE;
}

rfbBool rfbSendSupportedEncodings(rfbClientPtr cl) {
    const auto table = rastra::encodingTable();
    const int count = static_cast<int>(table.size());
    std::vector<char> payload(4 * table.size());
    for (int i = 0; i < count; i++) put32(payload.data() + 4 * i, static_cast<uint32_t>(table[i].number));
    return appendPseudo(cl, 0, 0, 4 * count, count,
                        rfbEncodingSupportedEncodings, payload.data(), 4 * count) &&
                   rfbSendUpdateBuf(cl)
               ? RFB_TRUE
               : RFB_FALSE;
}

rfbBool rfbSendServerIdentity(rfbClientPtr cl) {
    char text[512];
    const char* who = cl->screen->versionIdentity ? cl->screen->versionIdentity : "unknown";
    snprintf(text, sizeof text, "%s (%s)", who, kLibraryIdentity);
    // The terminating zero is counted and sent. snprintf has already cut a long identity to 511
    // characters, so the length cannot exceed the array.
    const int len = static_cast<int>(strlen(text)) + 1;
    return appendPseudo(cl, 0, 0, len, 0, rfbEncodingServerIdentity, text, len) && rfbSendUpdateBuf(cl)
               ? RFB_TRUE
               : RFB_FALSE;
}

// ---------------------------------------------------------------- direct messages

void rfbSendBell(rfbScreen* screen) {
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        const char b = rfbBell;
        // A session that fails is closed by writeMessage, and the loop goes on with the next.
        if (writeMessage(cl, &b, 1, "rfbSendBell: write")) rfbStatRecordMessageSent(cl, rfbBell, 1, 1);
    }
    rfbReleaseClientIterator(it);
}

void rfbSendServerCutText(rfbScreen* screen, char* text, int length) {
    if (length < 0) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        char header[sz_rfbServerCutTextMsg] = {rfbServerCutText, 0, 0, 0};
        put32(header + 4, static_cast<uint32_t>(length));
        bool ok;
        {
            rastra::ScopedLock lock(cl->sendLock);
            ok = rfbWriteExact(cl, header, sz_rfbServerCutTextMsg) > 0 &&
                 (length == 0 || rfbWriteExact(cl, text, length) > 0);
        }
        if (!ok) {
            rfbLogPerror("rfbSendServerCutText: write");
            rfbCloseClient(cl);
            continue;
        }
        rfbStatRecordMessageSent(cl, rfbServerCutText, sz_rfbServerCutTextMsg + length, sz_rfbServerCutTextMsg + length);
    }
    rfbReleaseClientIterator(it);
}

rfbBool rfbSendSetColourMapEntries(rfbClientPtr cl, int firstColour, int nColours) {
    if (firstColour < 0 || nColours < 0 || nColours > 65535) return RFB_FALSE;
    // Six bytes per colour after the header. Up to 256 colours fit the stack buffer; larger
    // requests take heap memory, which is freed after the write whether or not it succeeded.
    const size_t len = sz_rfbSetColourMapEntriesMsg + 6u * static_cast<size_t>(nColours);
    char stackBuf[sz_rfbSetColourMapEntriesMsg + 6 * 256];
    char* buf = len <= sizeof stackBuf ? stackBuf : static_cast<char*>(malloc(len));
    if (!buf) {
        rfbErr("rfbSendSetColourMapEntries: out of memory\n");
        return RFB_FALSE;
    }
    buf[0] = rfbSetColourMapEntries;
    buf[1] = 0;
    put16(buf + 2, static_cast<uint16_t>(firstColour));
    put16(buf + 4, static_cast<uint16_t>(nColours));
    const rfbColourMap& cmap = cl->screen->cmap;
    for (int k = 0; k < nColours; k++) {
        const uint32_t index = static_cast<uint32_t>(firstColour + k);
        uint16_t rgb[3] = {0, 0, 0};
        // Entries beyond the colour map are sent as black, so the message still holds as many
        // colours as its header announces.
        if (index < cmap.count && cmap.data.bytes) {
            for (int c = 0; c < 3; c++)
                rgb[c] = cmap.is16Bit ? cmap.data.shorts[index * 3 + c] : cmap.data.bytes[index * 3 + c];
        }
        for (int c = 0; c < 3; c++) put16(buf + 6 + 6 * k + 2 * c, rgb[c]);
    }
    const bool ok = writeMessage(cl, buf, static_cast<int>(len), "rfbSendSetColourMapEntries: write");
    if (ok) rfbStatRecordMessageSent(cl, rfbSetColourMapEntries, static_cast<int>(len), static_cast<int>(len));
    if (buf != stackBuf) free(buf);
    return ok ? RFB_TRUE : RFB_FALSE;
}

// The result is RFB_TRUE even if the write failed; in that case writeMessage has closed the
// session, and no message is recorded.
rfbBool rfbSendXvp(rfbClientPtr cl, uint8_t version, uint8_t code) {
    const char msg[sz_rfbXvpMsg] = {static_cast<char>(rfbXvp), 0, static_cast<char>(version), static_cast<char>(code)};
    if (writeMessage(cl, msg, sz_rfbXvpMsg, "rfbSendXvp: write")) rfbStatRecordMessageSent(cl, rfbXvp, sz_rfbXvpMsg, sz_rfbXvpMsg);
    return RFB_TRUE;
}

}  // extern "C"
