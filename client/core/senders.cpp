// Messages from the client to the server.
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "client/core/private.h"
#include "client/decoders/table.h"

using rastra::wire::put16;
using rastra::wire::put32;

using rastra::client::DecoderRow;
using rastra::client::decoderTable;
using rastra::client::kAsksCompress;
using rastra::client::kAsksLastRect;
using rastra::client::kAsksQuality;
using rastra::client::kAsksQualityIfJpeg;

namespace {

// The SetEncodings message has room for this many entries.
constexpr int kMaxEncodings = 24;

// Holds encoding numbers in sending order, which is also their order of preference. add() accepts
// an entry while count is at most 20, so it fills 21 slots and silently drops the rest. The slots
// after that are for code that writes entries directly: the ultra pair and the extensions.
struct EncodingList {
    uint32_t entries[kMaxEncodings];
    int count = 0;
    // built-in entries stop once the list passes 20
    void add(int32_t encoding) {
        if (count <= 20) entries[count++] = static_cast<uint32_t>(encoding);
    }
};

// The cast makes a negative level huge, so one comparison checks both ends: -1 becomes 4294967295
// and fails, 0 and 9 pass.
bool levelInRange(int level) { return static_cast<unsigned>(level) <= 9; }

// A quality outside 0 to 9 is replaced by 5 in the client record as well as in the list, so later
// readers of imageQuality see the level the server was asked for.
void addQuality(rfbClient* client, EncodingList& list) {
    if (levelInRange(client->imageQuality)) {
        list.add(rfbEncodingQualityLevel0 + client->imageQuality);
    } else {
        client->imageQuality = 5;
        list.add(rfbEncodingQualityLevel5);
    }
}

void addNamedEncodings(rfbClient* client, EncodingList& list, bool& askCompress, bool& askQuality,
                       bool& askLastRect) {
    const char* p = client->encodingNames;
    for (;;) {
        const char* space = strchr(p, ' ');
        size_t length = space != nullptr ? static_cast<size_t>(space - p) : strlen(p);
        if (list.count > 20) break;
        const DecoderRow* named = nullptr;
        for (const DecoderRow& row : decoderTable())
            if (strncasecmp(p, row.name, length) == 0 && length <= strlen(row.name)) {
                named = &row;
                break;
            }
        if (named == nullptr) {
            rfbClientLog("Unknown encoding '%.*s'\n", static_cast<int>(length), p);
        } else {
            if (named->requestCount == 1) {
                list.add(named->requests[0]);
            } else {
                // a pair goes in whole
                for (int k = 0; k < named->requestCount; k++)
                    list.entries[list.count++] = static_cast<uint32_t>(named->requests[k]);
            }
            if ((named->asks & kAsksLastRect) != 0) askLastRect = true;
            if ((named->asks & kAsksCompress) != 0 && levelInRange(client->compressionLevel)) askCompress = true;
            if ((named->asks & kAsksQuality) != 0) askQuality = true;
            if ((named->asks & kAsksQualityIfJpeg) != 0 && client->allowJpeg) askQuality = true;
        }
        if (space == nullptr) break;
        p = space + 1;
    }
    if (list.count > 20) return;
    if (askCompress) list.add(rfbEncodingCompressLevel0 + client->compressionLevel);
    if (askQuality) addQuality(client, list);
}

bool send(rfbClient* client, const uint8_t* bytes, size_t n) {
    return WriteToRFBServer(client, reinterpret_cast<const char*>(bytes), static_cast<unsigned>(n));
}

// The length field doubles as a command: values from rfbTextChatFinished upwards carry no text, so
// a body follows only for smaller, nonzero lengths. If the server lacks text chat, nothing is sent
// and the result is true.
bool sendTextChat(rfbClient* client, uint32_t length, const char* text) {
    if (!SupportsClient2Server(client, rfbTextChat)) return true;
    uint8_t header[8] = {rfbTextChat, 0, 0, 0};
    put32(header + 4, length);
    if (!send(client, header, sizeof header)) return false;
    if (text != nullptr && length > 0 && length < rfbTextChatFinished)
        return WriteToRFBServer(client, text, length);
    return true;
}

}  // namespace

extern "C" {

rfbBool SetFormatAndEncodings(rfbClient* client) {
    if (!SupportsClient2Server(client, rfbSetPixelFormat)) return RFB_TRUE;
    uint8_t spf[4 + sz_rfbPixelFormat] = {rfbSetPixelFormat, 0, 0, 0};
    rfbPixelFormat format = client->pixelFormat;
    memcpy(spf + 4, &format, sz_rfbPixelFormat);
    put16(spf + 8, format.redMax);
    put16(spf + 10, format.greenMax);
    put16(spf + 12, format.blueMax);
    if (!send(client, spf, sizeof spf)) return 0;

    if (!SupportsClient2Server(client, rfbSetEncodings)) return RFB_TRUE;
    EncodingList list;
    bool askCompress = false, askQuality = false, askLastRect = false;
    if (client->encodingNames != nullptr) {
        addNamedEncodings(client, list, askCompress, askQuality, askLastRect);
    } else {
        if (SameMachine(client->serverSocket)) {
            rfbClientLog("Same machine: preferring raw encoding\n");
            list.add(rfbEncodingRaw);
        }
        for (const DecoderRow& row : decoderTable())
            if (row.byDefault) list.add(row.number);
        list.add(levelInRange(client->compressionLevel) ? rfbEncodingCompressLevel0 + client->compressionLevel
                                                        : rfbEncodingCompressLevel1);
        askLastRect = true;
        if (client->allowJpeg) addQuality(client, list);
    }
    if (client->requestCursorShapes) {
        list.add(rfbEncodingXCursor);
        list.add(rfbEncodingRichCursor);
        list.add(rfbEncodingPointerPos);
    }
    list.add(rfbEncodingKeyboardLedState);
    if (client->acceptResize) list.add(rfbEncodingNewFBSize);
    if (askLastRect) list.add(rfbEncodingLastRect);
    list.add(rfbEncodingSupportedMessages);
    list.add(rfbEncodingSupportedEncodings);
    list.add(rfbEncodingServerIdentity);
    list.add(rfbEncodingXvp);
    for (rfbClientProtocolExtension* e = rfbClientExtensions; e != nullptr; e = e->next) {
        if (e->encodings == nullptr) continue;
        for (const int* enc = e->encodings; *enc != 0 && list.count < kMaxEncodings; enc++)
            list.entries[list.count++] = static_cast<uint32_t>(*enc);
    }

    uint8_t message[4 + 4 * kMaxEncodings] = {rfbSetEncodings, 0};
    put16(message + 2, static_cast<uint16_t>(list.count));
    for (int i = 0; i < list.count; i++) put32(message + 4 + 4 * i, list.entries[i]);
    return send(client, message, 4 + 4 * static_cast<size_t>(list.count)) ? RFB_TRUE : 0;
}

rfbBool SendFramebufferUpdateRequest(rfbClient* client, int x, int y, int w, int h, rfbBool incremental) {
    if (!SupportsClient2Server(client, rfbFramebufferUpdateRequest)) return RFB_TRUE;
    uint8_t m[10] = {rfbFramebufferUpdateRequest, static_cast<uint8_t>(incremental ? 1 : 0)};
    put16(m + 2, static_cast<uint16_t>(x));
    put16(m + 4, static_cast<uint16_t>(y));
    put16(m + 6, static_cast<uint16_t>(w));
    put16(m + 8, static_cast<uint16_t>(h));
    return send(client, m, sizeof m) ? RFB_TRUE : 0;
}

rfbBool SendIncrementalFramebufferUpdateRequest(rfbClient* client) {
    const auto& r = client->initialUpdateRect;
    return SendFramebufferUpdateRequest(client, r.x, r.y, r.w, r.h, RFB_TRUE);
}

rfbBool SendKeyEvent(rfbClient* client, uint32_t key, rfbBool down) {
    if (!SupportsClient2Server(client, rfbKeyEvent)) return RFB_TRUE;
    uint8_t m[8] = {rfbKeyEvent, static_cast<uint8_t>(down ? 1 : 0), 0, 0};
    put32(m + 4, key);
    return send(client, m, sizeof m) ? RFB_TRUE : 0;
}

// Negative positions become 0, since a plain cast would send -1 as 65535, at the far side of the
// screen. Only the low 8 bits of buttonMask are sent.
rfbBool SendPointerEvent(rfbClient* client, int x, int y, int buttonMask) {
    if (!SupportsClient2Server(client, rfbPointerEvent)) return RFB_TRUE;
    uint8_t m[6] = {rfbPointerEvent, static_cast<uint8_t>(buttonMask)};
    put16(m + 2, static_cast<uint16_t>(x < 0 ? 0 : x));
    put16(m + 4, static_cast<uint16_t>(y < 0 ? 0 : y));
    return send(client, m, sizeof m) ? RFB_TRUE : 0;
}

// Header and text are separate writes, so nothing else may be sent between them. With len 0 the
// header goes alone and text may be null.
rfbBool SendClientCutText(rfbClient* client, char* text, int len) {
    if (!SupportsClient2Server(client, rfbClientCutText)) return RFB_TRUE;
    if (len < 0 || (len > 0 && text == nullptr)) return 0;
    uint8_t m[8] = {rfbClientCutText, 0, 0, 0};
    put32(m + 4, static_cast<uint32_t>(len));
    if (!send(client, m, sizeof m)) return 0;
    return len == 0 || WriteToRFBServer(client, text, static_cast<unsigned>(len)) ? RFB_TRUE : 0;
}

// Both message types share one body; a server that supports both receives both.
rfbBool SendScaleSetting(rfbClient* client, int scaleSetting) {
    uint8_t m[4] = {rfbSetScale, static_cast<uint8_t>(scaleSetting), 0, 0};
    if (SupportsClient2Server(client, rfbSetScale) && !send(client, m, sizeof m)) return 0;
    m[0] = rfbPalmVNCSetScale;
    if (SupportsClient2Server(client, rfbPalmVNCSetScale) && !send(client, m, sizeof m)) return 0;
    return RFB_TRUE;
}

rfbBool PermitServerInput(rfbClient* client, int enabled) {
    if (!SupportsClient2Server(client, rfbSetServerInput)) return RFB_TRUE;
    uint8_t m[4] = {rfbSetServerInput, static_cast<uint8_t>(enabled ? 1 : 0), 0, 0};
    return send(client, m, sizeof m) ? RFB_TRUE : 0;
}

rfbBool TextChatSend(rfbClient* client, char* text) {
    size_t length = text != nullptr ? strlen(text) : 0;
    // the top three lengths are the open, close and finish commands
    if (length >= rfbTextChatFinished) return 0;
    return sendTextChat(client, static_cast<uint32_t>(length), text) ? RFB_TRUE : 0;
}
rfbBool TextChatOpen(rfbClient* client) { return sendTextChat(client, rfbTextChatOpen, nullptr) ? RFB_TRUE : 0; }
rfbBool TextChatClose(rfbClient* client) { return sendTextChat(client, rfbTextChatClose, nullptr) ? RFB_TRUE : 0; }
rfbBool TextChatFinish(rfbClient* client) {
    return sendTextChat(client, rfbTextChatFinished, nullptr) ? RFB_TRUE : 0;
}

rfbBool SendXvpMsg(rfbClient* client, uint8_t version, uint8_t code) {
    if (!SupportsClient2Server(client, rfbXvp)) return RFB_TRUE;
    uint8_t m[4] = {rfbXvp, 0, version, code};
    return send(client, m, sizeof m) ? RFB_TRUE : 0;
}

}  // extern "C"
