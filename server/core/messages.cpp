// Normal-state messages from a viewer: one message per call, validated and
// turned into session changes or application callbacks.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/rfbswap.h"
#include "common/scoped_lock.h"
#include "server/core/private.h"
#include "server/encodings/encoders.h"

using rastra::wire::get16;
using rastra::wire::get32;

namespace {

const char* const kWhere = "rfbProcessClientNormalMessage";

struct QualityEntry {
    int subsampling, quality;
};
// JPEG subsampling and quality for QualityLevel0..9
const QualityEntry kQualityLevels[10] = {{1, 15}, {1, 29}, {1, 41}, {2, 42}, {2, 62},
                                         {2, 77}, {0, 79}, {0, 86}, {0, 92}, {0, 100}};

// Reads exactly len bytes; on failure logs as the handler does and closes.
bool readOrClose(rfbClientPtr cl, char* buf, int len) {
    const int n = rfbReadExact(cl, buf, len);
    if (n > 0) return true;
    if (n < 0) rfbLogPerror("rfbProcessClientNormalMessage: read");
    rfbCloseClient(cl);
    return false;
}

char* encName(int enc, char* buf, int len) { return encodingName(static_cast<uint32_t>(enc), buf, len); }

// An encoding a viewer may choose for its pixels.
bool isPreferable(int enc) {
    const rastra::EncodingRow* row = rastra::findEncoding(enc);
    return row && row->preferable;
}

// Offers an encoding the core does not know to the extensions.
bool offerEncodingToExtensions(rfbClientPtr cl, int enc) {
    // Extensions already enabled are asked first, with the data they hold for this session. The
    // wider search below covers registered ones and enables the first that accepts.
    for (rfbExtensionSlot* s = cl->enabledExtensions; s; s = s->next) {
        if (s->extension->pseudoEncodingRequested && s->extension->pseudoEncodingRequested(cl, &s->data, enc))
            return true;
    }
    bool handled = false;
    for (rfbProtocolExtension* e = rfbGetExtensionIterator(); e && !handled; e = e->next) {
        if (!e->pseudoEncodingList || !e->pseudoEncodingRequested) continue;
        // The list ends with a zero, so an extension cannot offer encoding 0 this way.
        for (int* p = e->pseudoEncodingList; *p; p++) {
            if (*p != enc) continue;
            // The extension may store its session data here, and rfbEnableExtension then receives
            // it.
            void* data = nullptr;
            if (e->pseudoEncodingRequested(cl, &data, enc)) {
                rfbEnableExtension(cl, e, data);
                handled = true;
                // Leaves the inner loop; handled stops the outer one, so the iterator is released
                // on the way out.
                break;
            }
            rfbLog("Installed extension pretends to handle pseudo encoding 0x%x, but does not!\n", enc);
        }
    }
    rfbReleaseExtensionIterator();
    return handled;
}

void enableCursorShapes(rfbClientPtr cl, bool rich) {
    // Called before the flag changes, on the first shape request alone. The viewer will draw the
    // cursor itself from now on, so the one painted into its picture has to be redrawn away.
    if (!cl->wantsCursorShape) rfbRedrawAfterHideCursor(cl, nullptr);
    cl->wantsCursorShape = RFB_TRUE;
    if (rich) cl->wantsRichCursor = RFB_TRUE;
    cl->cursorShapeChanged = RFB_TRUE;
}

// Sets a once-only feature flag, logging the first time.
void enableOnce(rfbClientPtr cl, rfbBool* flag, const char* what) {
    // handleSetEncodings clears these flags at its start, so the silence covers repeats within one
    // message; the next message logs again.
    if (*flag) return;
    rfbLog("Enabling %s protocol extension for client %s\n", what, cl->host);
    *flag = RFB_TRUE;
}

// Each message replaces the viewer's earlier list: flags are cleared, entries are read one at a
// time, and the results are settled after the loop. For preferred encodings the first entry wins,
// while for levels the last one does.
void handleSetEncodings(rfbClientPtr cl, const char* header) {
    const int count = get16(header + 2);
    // Counts the complete message before its entries are read: three encodings with a 4-byte
    // header make 4 + 3 * 4 = 16 bytes.
    rfbStatRecordMessageRcvd(cl, rfbSetEncodings, sz_rfbSetEncodingsMsg + count * 4, sz_rfbSetEncodingsMsg + count * 4);
    // Kept so that a list with no usable pixel encoding falls back to the one in use.
    const int last = cl->chosenEncoding;
    cl->chosenEncoding = -1;
    cl->copyRectAllowed = RFB_FALSE;
    cl->wantsNewFBSize = RFB_FALSE;
    cl->cursorShapeChanged = RFB_FALSE;
    cl->wantsRichCursor = RFB_FALSE;
    cl->wantsCursorPos = RFB_FALSE;
    cl->wantsCursorShape = RFB_FALSE;
    cl->wantsLastRect = RFB_FALSE;
    cl->wantsLedState = RFB_FALSE;
    cl->wantsSupportedMessages = RFB_FALSE;
    cl->wantsSupportedEncodings = RFB_FALSE;
    cl->wantsServerIdentity = RFB_FALSE;
    cl->requestedQuality = -1;
    cl->tightCompression = 6;
    cl->jpegSubsampling = 0;
    cl->jpegQuality = -1;

    char name[64], name2[64];
    for (int i = 0; i < count; i++) {
        char raw[4];
        // Reading into a fixed 4-byte buffer means that the announced count never sizes an
        // allocation. A failed read has closed the session, so a half-applied list does no harm.
        if (!readOrClose(cl, raw, 4)) return;
        // Pseudo-encodings have the top bit set and become negative: 0xFFFFFF21 turns into -223.
        // The sums with 512 and 768 below depend on this sign.
        const int enc = static_cast<int32_t>(get32(raw));
        if (isPreferable(enc)) {
            if (cl->chosenEncoding == -1) cl->chosenEncoding = enc;
            continue;
        }
        if (enc >= rfbEncodingCompressLevel0 && enc <= rfbEncodingCompressLevel9) {
            // The low four bits hold the level: 0xFFFFFF06 & 0x0F is 6.
            const int level = enc & 0x0F;
            cl->zlibDeflateLevel = level;
            cl->tightCompression = level;
            rfbLog("Using compression level %d for client %s\n", level, cl->host);
            continue;
        }
        if (enc >= rfbEncodingQualityLevel0 && enc <= rfbEncodingQualityLevel9) {
            const int level = enc - rfbEncodingQualityLevel0;
            cl->requestedQuality = level;
            rfbLog("Using image quality level %d for client %s\n", level, cl->host);
            // Sets both JPEG values from the coarse level. A fine quality or subsampling entry
            // later in the list overrides its own part; one placed earlier is overwritten here.
            cl->jpegSubsampling = kQualityLevels[level].subsampling;
            cl->jpegQuality = kQualityLevels[level].quality;
            rfbLog("Using JPEG subsampling %d, Q%d for client %s\n", cl->jpegSubsampling, cl->jpegQuality,
                   cl->host);
            continue;
        }
        if (enc >= rfbEncodingFineQualityLevel1 && enc <= rfbEncodingFineQualityLevel100) {
            // Maps the range to 1 to 100: -511 + 512 is 1 and -412 + 512 is 100.
            cl->jpegQuality = enc + 512;
            rfbLog("Using fine quality level %d for client %s\n", cl->jpegQuality, cl->host);
            continue;
        }
        if (enc >= rfbEncodingSubsampLevel0 && enc <= rfbEncodingSubsampLevel3) {
            // Works like the fine quality: -768 + 768 is 0 and -765 + 768 is 3.
            cl->jpegSubsampling = enc + 768;
            rfbLog("Using subsampling level %d for client %s\n", cl->jpegSubsampling, cl->host);
            continue;
        }
        switch (enc) {
        case rfbEncodingCopyRect:
            cl->copyRectAllowed = RFB_TRUE;
            break;
        case rfbEncodingXCursor:
            if (!cl->screen->keepRichCursorOnly) {
                rfbLog("Enabling X-style cursor updates for client %s\n", cl->host);
                enableCursorShapes(cl, false);
            }
            break;
        case rfbEncodingRichCursor:
            rfbLog("Enabling full-color cursor updates for client %s\n", cl->host);
            enableCursorShapes(cl, true);
            break;
        case rfbEncodingPointerPos:
            if (!cl->wantsCursorPos) {
                rfbLog("Enabling cursor position updates for client %s\n", cl->host);
                cl->wantsCursorPos = RFB_TRUE;
                // Marks the position as changed so that the viewer gets it once without waiting
                // for the pointer to move.
                cl->cursorMoved = RFB_TRUE;
            }
            break;
        case rfbEncodingLastRect:
            enableOnce(cl, &cl->wantsLastRect, "LastRect");
            break;
        case rfbEncodingNewFBSize:
            enableOnce(cl, &cl->wantsNewFBSize, "NewFBSize");
            break;
        case rfbEncodingKeyboardLedState:
            enableOnce(cl, &cl->wantsLedState, "KeyboardLedState");
            break;
        case rfbEncodingSupportedMessages:
            enableOnce(cl, &cl->wantsSupportedMessages, "SupportedMessages");
            break;
        case rfbEncodingSupportedEncodings:
            enableOnce(cl, &cl->wantsSupportedEncodings, "SupportedEncodings");
            break;
        case rfbEncodingServerIdentity:
            enableOnce(cl, &cl->wantsServerIdentity, "ServerIdentity");
            break;
        case rfbEncodingXvp:
            rfbLog("Enabling Xvp protocol extension for client %s\n", cl->host);
            // The viewer learns of Xvp support from this reply, sent while the list is still being
            // read.
            if (!rfbSendXvp(cl, rfbXvpVersion, rfbXvpInit)) {
                rfbCloseClient(cl);
                return;
            }
            break;
        default:
            if (!offerEncodingToExtensions(cl, enc))
                rfbLog("rfbProcessClientNormalMessage: ignoring unsupported encoding type %s\n",
                       encName(enc, name, sizeof name));
            break;
        }
        // An extension callback may have closed the session, and reading further entries would
        // then use a dead socket.
        if (cl->sock == -1) return;
    }

    // With Hextile in use, a list of CopyRect alone keeps Hextile; as a session's first list it
    // gives Raw.
    if (cl->chosenEncoding == -1) {
        if (last == -1) {
            cl->chosenEncoding = rfbEncodingRaw;
            rfbLog("Defaulting to %s encoding for client %s\n", encName(cl->chosenEncoding, name, sizeof name),
                   cl->host);
        } else {
            cl->chosenEncoding = last;
            rfbLog("Sticking with %s encoding for client %s\n", encName(last, name, sizeof name), cl->host);
        }
    } else if (last == -1) {
        rfbLog("Using %s encoding for client %s\n", encName(cl->chosenEncoding, name, sizeof name), cl->host);
    } else {
        rfbLog("Switching from %s to %s Encoding for client %s\n", encName(last, name, sizeof name),
               encName(cl->chosenEncoding, name2, sizeof name2), cl->host);
    }

    // Position updates make sense just for viewers that draw the cursor themselves. This is
    // checked after the loop because the two encodings may arrive in either order.
    if (cl->wantsCursorPos && !cl->wantsCursorShape) {
        rfbLog("Disabling cursor position updates for client %s\n", cl->host);
        cl->wantsCursorPos = RFB_FALSE;
    }
}

void handleUpdateRequest(rfbClientPtr cl, const char* msg) {
    rfbScreen* screen = cl->screen;
    rfbStatRecordMessageRcvd(cl, rfbFramebufferUpdateRequest, sz_rfbFramebufferUpdateRequestMsg,
                             sz_rfbFramebufferUpdateRequestMsg);
    const bool incremental = msg[1] != 0;
    int x = get16(msg + 2), y = get16(msg + 4), w = get16(msg + 6), h = get16(msg + 8);
    rfbScaledCorrection(cl->viewScreen, screen, &x, &y, &w, &h, "rectSwapIfLEAndClip");
    uint16_t x16 = static_cast<uint16_t>(x), y16 = static_cast<uint16_t>(y);
    uint16_t w16 = static_cast<uint16_t>(w), h16 = static_cast<uint16_t>(h);
    const int width = screen->width, height = screen->height;
    if (w16 > width - x16) w16 = static_cast<uint16_t>(width - x16);
    if (h16 > height - y16) h16 = static_cast<uint16_t>(height - y16);
    if (w16 > width - x16 || h16 > height - y16) {
        rfbLog("Warning, ignoring rfbFramebufferUpdateRequest: %dXx%dY-%dWx%dH\n", x16, y16, w16, h16);
        return;
    }
    sraRgn* rect = sraRgnCreateRect(x16, y16, x16 + w16, y16 + h16);
    bool sendColourMap = false;
    {
        rastra::ScopedLock lock(cl->regionLock);
        sraRgnOr(cl->wantedArea, rect);
        if (!cl->cmapReady) {
            cl->cmapReady = RFB_TRUE;
            sendColourMap = !cl->format.trueColour;
        }
        if (!incremental) {
            sraRgnOr(cl->dirtyArea, rect);
            sraRgnSubtract(cl->copyArea, rect);
        }
        if (!sendColourMap) pthread_cond_signal(&cl->regionCond);
    }
    sraRgnDestroy(rect);
    // Sent after regionLock is released, keeping sendLock outside it; no
    // update can be under way yet, as nothing had been requested before.
    if (sendColourMap) {
        const bool ok = rfbSetClientColourMap(cl, 0, 0);
        {
            rastra::ScopedLock lock(cl->regionLock);
            pthread_cond_signal(&cl->regionCond);
        }
        if (!ok) return;
    }
}

void handlePointer(rfbClientPtr cl, const char* msg) {
    rfbScreen* screen = cl->screen;
    rfbStatRecordMessageRcvd(cl, rfbPointerEvent, sz_rfbPointerEventMsg, sz_rfbPointerEventMsg);
    const int mask = static_cast<uint8_t>(msg[1]);
    {
        rastra::ScopedLock lock(screen->cursorLock);
        if (screen->pointerOwner && screen->pointerOwner != cl) return;
        screen->pointerOwner = mask ? cl : nullptr;
    }
    if (cl->viewOnly) return;
    const int x = ScaleX(cl->viewScreen, screen, get16(msg + 2));
    const int y = ScaleY(cl->viewScreen, screen, get16(msg + 4));
    if (mask == cl->ptrButtonMask && screen->deferPointerMs) {
        cl->pendingPtrX = x;
        cl->pendingPtrY = y;
        cl->ptrButtonMask = mask;
        return;
    }
    cl->ptrButtonMask = mask;
    screen->onPointerEvent(mask, x, y, cl);
}

void handleCutText(rfbClientPtr cl, const char* msg) {
    const uint32_t len = get32(msg + 4);
    // Checked before any memory is reserved for the announced size. The second bound keeps the
    // length positive as an int, with room to add the message header in the statistics.
    if (len > cl->screen->maxCutTextBytes || len > 0x7FFFFFF0u) {
        rfbErr("rfbProcessClientNormalMessage: cut text of %u bytes exceeds the limit of %u, closing connection\n",
               len, cl->screen->maxCutTextBytes);
        rfbCloseClient(cl);
        return;
    }
    // malloc(0) may return null, which would look like a lack of memory, so an empty text asks for
    // one byte.
    char* text = static_cast<char*>(malloc(len ? len : 1));
    if (!text) {
        rfbLogPerror("rfbProcessClientNormalMessage: not enough memory");
        rfbCloseClient(cl);
        return;
    }
    // The text is read even from a view-only session, since its bytes would otherwise be taken for
    // the next message.
    if (len && !readOrClose(cl, text, static_cast<int>(len))) {
        free(text);
        return;
    }
    rfbStatRecordMessageRcvd(cl, rfbClientCutText, sz_rfbClientCutTextMsg + static_cast<int>(len),
                             sz_rfbClientCutTextMsg + static_cast<int>(len));
    // The text has no terminating zero and is freed right after the call, so the application must
    // use the length and copy what it wants to keep.
    if (!cl->viewOnly) cl->screen->onCutText(text, static_cast<int>(len), cl);
    free(text);
}

void handleTextChat(rfbClientPtr cl, const char* msg) {
    const uint32_t len = get32(msg + 4);
    char* text = nullptr;
    // Three values of the length field are commands with no text behind them. For these the
    // callback gets a null text and the command in place of the length.
    if (len != rfbTextChatOpen && len != rfbTextChatClose && len != rfbTextChatFinished) {
        // An empty text is refused as well, and the limit itself is already too long.
        if (len == 0 || len >= rfbTextChatMaxLength) {
            rfbLog("client sent us a Text Message that is too big %d>%d\n", static_cast<int>(len),
                   rfbTextChatMaxLength);
            rfbCloseClient(cl);
            return;
        }
        text = static_cast<char*>(malloc(len));
        if (!text) {
            rfbLog("Unable to malloc %d bytes for a TextChat Message\n", static_cast<int>(len));
            rfbCloseClient(cl);
            return;
        }
        if (!readOrClose(cl, text, static_cast<int>(len))) {
            free(text);
            return;
        }
        rfbStatRecordMessageRcvd(cl, rfbTextChat, sz_rfbTextChatMsg + static_cast<int>(len),
                                 sz_rfbTextChatMsg + static_cast<int>(len));
    } else {
        rfbStatRecordMessageRcvd(cl, rfbTextChat, sz_rfbTextChatMsg, sz_rfbTextChatMsg);
    }
    if (cl->screen->onTextChat) cl->screen->onTextChat(cl, static_cast<int>(len), text);
    free(text);
}

void handleScale(rfbClientPtr cl, const char* msg) {
    // Read as unsigned, so factors run from 1 to 255; zero is refused before the division. A
    // factor of 2 turns 1024 by 768 into 512 by 384.
    const int scale = static_cast<uint8_t>(msg[1]);
    if (scale == 0) {
        // Gives rfbLogPerror a fitting reason, as no system call has failed here.
        errno = EINVAL;
        rfbLogPerror("rfbProcessClientNormalMessage: will not accept a scale factor of zero");
        rfbCloseClient(cl);
        return;
    }
    // Two message types lead here, so the type is taken from the message itself.
    rfbStatRecordMessageRcvd(cl, static_cast<uint8_t>(msg[0]), sz_rfbSetScaleMsg, sz_rfbSetScaleMsg);
    rfbLog("rfbSetScale(%d)\n", scale);
    rfbScalingSetup(cl, cl->screen->width / scale, cl->screen->height / scale);
    rfbSendNewScaleSize(cl);
}

void handleXvp(rfbClientPtr cl, const char* msg) {
    rfbStatRecordMessageRcvd(cl, rfbXvp, sz_rfbXvpMsg, sz_rfbXvpMsg);
    const uint8_t version = static_cast<uint8_t>(msg[2]);
    const uint8_t code = static_cast<uint8_t>(msg[3]);
    if (version != rfbXvpVersion) {
        // The refusal repeats the version that the viewer sent. The connection stays open.
        rfbSendXvp(cl, version, rfbXvpFail);
        return;
    }
    // A false result from the application is reported to the viewer as a failure; without a
    // handler there is no reply.
    if (cl->screen->onXvp && !cl->screen->onXvp(cl, version, code)) rfbSendXvp(cl, rfbXvpVersion, rfbXvpFail);
}

// Just the type byte has been read so far, so an extension that claims the message must read the
// rest itself.
void handleUnknown(rfbClientPtr cl, const rfbClientToServerMsg* msg) {
    for (rfbExtensionSlot* s = cl->enabledExtensions; s;) {
        // Saved first, because the callback might disable its own extension and release this slot.
        rfbExtensionSlot* following = s->next;
        if (s->extension->messageReceived && s->extension->messageReceived(cl, s->data, msg)) {
            rfbStatRecordMessageRcvd(cl, msg->type, 0, 0);
            return;
        }
        s = following;
    }
    rfbLog("rfbProcessClientNormalMessage: unknown message type %d\n", msg->type);
    rfbLog(" ... closing connection\n");
    // The length of an unknown message cannot be told, so there is no way to find where the next
    // one starts.
    rfbCloseClient(cl);
}

}  // namespace

extern "C" void rfbProcessClientNormalMessage(rfbClientPtr cl) {
    if (cl->webSocketsContext && webSocketCheckDisconnect(cl)) return;

    rfbClientToServerMsg msg;
    memset(&msg, 0, sizeof msg);
    char* buf = reinterpret_cast<char*>(&msg);
    if (!readOrClose(cl, buf, 1)) return;

    switch (msg.type) {
    case rfbSetPixelFormat: {
        if (!readOrClose(cl, buf + 1, sz_rfbSetPixelFormatMsg - 1)) return;
        const char* f = buf + 4;
        // no update may be encoded with the new format and the old tables
        rastra::ScopedLock lock(cl->sendLock);
        rfbPixelFormat& pf = cl->format;
        pf.bitsPerPixel = static_cast<uint8_t>(f[0]);
        pf.depth = static_cast<uint8_t>(f[1]);
        pf.bigEndian = f[2] ? RFB_TRUE : RFB_FALSE;
        pf.trueColour = f[3] ? RFB_TRUE : RFB_FALSE;
        pf.redMax = get16(f + 4);
        pf.greenMax = get16(f + 6);
        pf.blueMax = get16(f + 8);
        pf.redShift = static_cast<uint8_t>(f[10]);
        pf.greenShift = static_cast<uint8_t>(f[11]);
        pf.blueShift = static_cast<uint8_t>(f[12]);
        pf.pad1 = 0;
        pf.pad2 = 0;
        cl->cmapReady = RFB_TRUE;
        cl->screen->chooseTranslation(cl);
        lock.unlock();
        rfbStatRecordMessageRcvd(cl, rfbSetPixelFormat, sz_rfbSetPixelFormatMsg, sz_rfbSetPixelFormatMsg);
        return;
    }
    case rfbFixColourMapEntries:
        if (!readOrClose(cl, buf + 1, sz_rfbFixColourMapEntriesMsg - 1)) return;
        rfbStatRecordMessageRcvd(cl, rfbFixColourMapEntries, sz_rfbFixColourMapEntriesMsg,
                                 sz_rfbFixColourMapEntriesMsg);
        rfbLog("%s: %s", kWhere, "FixColourMapEntries unsupported\n");
        rfbCloseClient(cl);
        return;
    case rfbSetEncodings:
        if (!readOrClose(cl, buf + 1, sz_rfbSetEncodingsMsg - 1)) return;
        handleSetEncodings(cl, buf);
        return;
    case rfbFramebufferUpdateRequest:
        if (!readOrClose(cl, buf + 1, sz_rfbFramebufferUpdateRequestMsg - 1)) return;
        handleUpdateRequest(cl, buf);
        return;
    case rfbKeyEvent:
        if (!readOrClose(cl, buf + 1, sz_rfbKeyEventMsg - 1)) return;
        rfbStatRecordMessageRcvd(cl, rfbKeyEvent, sz_rfbKeyEventMsg, sz_rfbKeyEventMsg);
        if (!cl->viewOnly) cl->screen->onKeyEvent(buf[1] ? RFB_TRUE : RFB_FALSE, get32(buf + 4), cl);
        return;
    case rfbPointerEvent:
        if (!readOrClose(cl, buf + 1, sz_rfbPointerEventMsg - 1)) return;
        handlePointer(cl, buf);
        return;
    case rfbClientCutText:
        if (!readOrClose(cl, buf + 1, sz_rfbClientCutTextMsg - 1)) return;
        handleCutText(cl, buf);
        return;
    case rfbFileTransfer:
        if (!readOrClose(cl, buf + 1, sz_rfbFileTransferMsg - 1)) return;
        rfbProcessFileTransfer(cl, static_cast<uint8_t>(buf[1]), static_cast<uint8_t>(buf[2]), get32(buf + 4),
                               get32(buf + 8));
        return;
    case rfbPalmVNCSetScale:
        cl->palmVNCStyle = RFB_TRUE;
        [[fallthrough]];
    case rfbSetScale:
        if (!readOrClose(cl, buf + 1, sz_rfbSetScaleMsg - 1)) return;
        handleScale(cl, buf);
        return;
    case rfbSetServerInput:
        if (!readOrClose(cl, buf + 1, sz_rfbSetServerInputMsg - 1)) return;
        rfbStatRecordMessageRcvd(cl, rfbSetServerInput, sz_rfbSetServerInputMsg, sz_rfbSetServerInputMsg);
        rfbLog("Received a rfbSetServerInput(%d status)\n", static_cast<uint8_t>(buf[1]));
        if (cl->screen->onServerInput) cl->screen->onServerInput(cl, static_cast<uint8_t>(buf[1]));
        return;
    case rfbSetSingleWindow: {
        if (!readOrClose(cl, buf + 1, sz_rfbSetSingleWindowMsg - 1)) return;
        const int x = get16(buf + 2), y = get16(buf + 4);
        rfbStatRecordMessageRcvd(cl, rfbSetSingleWindow, sz_rfbSetSingleWindowMsg, sz_rfbSetSingleWindowMsg);
        rfbLog("Received a rfbSetSingleWindow(%d x, %d y)\n", x, y);
        if (cl->screen->onSingleWindow) cl->screen->onSingleWindow(cl, x, y);
        return;
    }
    case rfbTextChat:
        if (!readOrClose(cl, buf + 1, sz_rfbTextChatMsg - 1)) return;
        handleTextChat(cl, buf);
        return;
    case rfbXvp:
        if (!readOrClose(cl, buf + 1, sz_rfbXvpMsg - 1)) return;
        handleXvp(cl, buf);
        return;
    default:
        handleUnknown(cl, &msg);
        return;
    }
}
