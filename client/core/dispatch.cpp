// Reading and acting on one server message at a time.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/core/private.h"
#include "client/decoders/table.h"

using rastra::wire::get16;
using rastra::wire::get32;

namespace {

using namespace rastra::client;

// Longer clipboard or chat texts are read and dropped rather than held.
constexpr uint32_t kMaxCutText = 16u << 20;
// The largest cursor shape accepted, in pixels.
constexpr uint64_t kMaxCursorPixels = 1024 * 1024;

// Shared by the NewFBSize pseudo-rectangle and both resize messages. The new size is stored before
// AllocateFrameBuffer is called, as the hook gets it from the client record. The new buffer holds
// no picture yet, hence the non-incremental request for the whole area. False means the session
// cannot go on.
bool resize(rfbClient* client, int width, int height) {
    client->frameBufferWidth = width;
    client->frameBufferHeight = height;
    client->initialUpdateRect.x = 0;
    client->initialUpdateRect.y = 0;
    client->initialUpdateRect.w = width;
    client->initialUpdateRect.h = height;
    if (client->AllocateFrameBuffer == nullptr || !client->AllocateFrameBuffer(client)) return false;
    if (!SendFramebufferUpdateRequest(client, 0, 0, width, height, 0)) return false;
    rfbClientLog("Got new framebuffer size: %dx%d\n", width, height);
    return true;
}

// Prints the 32 bytes of a message set as four lines of eight, labelled 00, 08, 10 and 18.
void logMessageSet(const uint8_t* set) {
    for (int offset = 0; offset < 32; offset += 8)
        rfbClientLog("%02X: %04x %04x %04x %04x - %04x %04x %04x %04x\n", offset, set[offset], set[offset + 1],
                     set[offset + 2], set[offset + 3], set[offset + 4], set[offset + 5], set[offset + 6],
                     set[offset + 7]);
}

// Pseudo-rectangles: true when `handled` was set and the step may go on.
bool handlePseudo(rfbClient* client, const rfbFramebufferUpdateRectHeader& rect, bool& handled) {
    // Every case but the default consumes its rectangle, so this starts as true. The return value
    // is separate: false means that reading or a callback failed and the update must be abandoned.
    handled = true;
    const int x = rect.r.x, y = rect.r.y, w = rect.r.w, h = rect.r.h;
    switch (rect.encoding) {
    case rfbEncodingXCursor:
    case rfbEncodingRichCursor:
        // The rectangle's position carries the hotspot and its size the size of the cursor.
        return HandleCursorShape(client, x, y, w, h, static_cast<uint32_t>(rect.encoding));
    case rfbEncodingPointerPos:
        // A client without the callback simply ignores the move, which counts as success.
        return client->CursorMoved == nullptr || client->CursorMoved(client, x, y);
    case rfbEncodingKeyboardLedState:
        client->keyboardLedsEnabled = 1;
        // Called before keyboardLedState is updated, so the callback can compare the new value it
        // is given with the old one in the record.
        if (client->KeyboardLedsChanged != nullptr) client->KeyboardLedsChanged(client, x, 0);
        client->keyboardLedState = x;
        return true;
    case rfbEncodingNewFBSize:
        return resize(client, w, h);
    case rfbEncodingSupportedMessages: {
        // Two sets of 256 bits, one bit per message type: the first 32 bytes for client to server,
        // the rest for server to client.
        uint8_t sets[64];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(sets), sizeof sets)) return false;
        memcpy(client->supportedClientToServer, sets, 32);
        memcpy(client->supportedServerToClient, sets + 32, 32);
        rfbClientLog("client2server supported messages (bit flags)\n");
        logMessageSet(client->supportedClientToServer);
        rfbClientLog("server2client supported messages (bit flags)\n");
        logMessageSet(client->supportedServerToClient);
        return true;
    }
    case rfbEncodingSupportedEncodings:
        // For this encoding the width field gives the payload length in bytes. The list is not
        // used, but it must be read past to reach the next rectangle.
        return skipBytes(client, size_t(w));
    case rfbEncodingServerIdentity: {
        // The width field has 16 bits, so the text is at most 65535 bytes and the terminator still
        // fits.
        char identity[65536];
        if (!ReadFromRFBServer(client, identity, static_cast<unsigned>(w))) return false;
        identity[w] = '\0';
        rfbClientLog("Connected to Server \"%s\"\n", identity);
        return true;
    }
    default:
        handled = false;
        return true;
    }
}

// Asks the registered extensions in list order and stops at the first that returns true, so that
// one has to have consumed the payload.
bool offerToExtensions(rfbClient* client, rfbFramebufferUpdateRectHeader& rect) {
    for (rfbClientProtocolExtension* e = rfbClientExtensions; e != nullptr; e = e->next)
        if (e->handleEncoding != nullptr && e->handleEncoding(client, &rect)) return true;
    return false;
}

// Hands the rectangle to its decoder, or to the extensions if the table has none. False stops the
// session: the length of an unknown payload cannot be told, so the next rectangle could not be
// found.
bool drawRect(rfbClient* client, rfbFramebufferUpdateRectHeader& rect, const DecoderRow* row) {
    const int x = rect.r.x, y = rect.r.y, w = rect.r.w, h = rect.r.h;
    if (row == nullptr || row->decode == nullptr) {
        if (offerToExtensions(client, rect)) return true;
        rfbClientLog("Unknown rect encoding %d\n", rect.encoding);
        return false;
    }
    const int bpp = client->pixelFormat.bitsPerPixel;
    if (row->pixelSized && bpp != 8 && bpp != 16 && bpp != 32) {
        // the payload cannot be consumed, so the stream cannot go on
        rfbClientLog("Unsupported bitsPerPixel: %d\n", bpp);
        return false;
    }
    return row->decode(client, x, y, w, h);
}

// Reads one FramebufferUpdate after its type byte and applies its rectangles in order. A
// pseudo-rectangle may resize the framebuffer midway, so bounds are checked against the current
// size for each rectangle and not once per update.
bool handleUpdate(rfbClient* client) {
    uint8_t header[3];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(header), 3)) return false;
    // The first header byte is padding; the count follows it.
    int count = get16(header + 1);
    for (int i = 0; i < count; i++) {
        uint8_t raw[sz_rfbFramebufferUpdateRectHeader];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(raw), sizeof raw)) return false;
        rfbFramebufferUpdateRectHeader rect;
        rect.r.x = get16(raw);
        rect.r.y = get16(raw + 2);
        rect.r.w = get16(raw + 4);
        rect.r.h = get16(raw + 6);
        // Pseudo-encodings are negative numbers, so the 32 bits have to be read as signed for the
        // comparisons to match.
        rect.encoding = static_cast<int32_t>(get32(raw + 8));
        // Lets a server end an update early when it did not know the number of rectangles in
        // advance; count is then only an upper limit.
        if (rect.encoding == rfbEncodingLastRect) break;
        bool handled;
        if (!handlePseudo(client, rect, handled)) return false;
        // Pseudo-rectangles draw nothing, so they skip the bounds check, the lock and the
        // callbacks below.
        if (handled) continue;
        const int x = rect.r.x, y = rect.r.y, w = rect.r.w, h = rect.r.h;
        const DecoderRow* row = findDecoder(rect.encoding);
        // Some encodings use the header fields for something other than an area, so only real
        // areas are checked. Encodings missing from the table are checked too, before any
        // extension sees them. On a 1920-pixel-wide screen, x 1900 with width 20 passes and width
        // 21 is refused.
        if (row == nullptr || row->headerIsArea) {
            if (x + w > client->frameBufferWidth || y + h > client->frameBufferHeight) {
                rfbClientLog("Rect too large: %dx%d at (%d, %d)\n", w, h, x, y);
                return false;
            }
            if (client->LockFrameBufferArea != nullptr) client->LockFrameBufferArea(client, x, y, w, h);
        }
        if (!drawRect(client, rect, row)) return false;
        if (client->UnlockFrameBuffer != nullptr) client->UnlockFrameBuffer(client);
        if (client->FrameBufferUpdated != nullptr) client->FrameBufferUpdated(client, x, y, w, h);
    }
    // Asks for the next changes only after every rectangle has been applied, so updates do not
    // pile up behind a slow client. UpdateCompleted runs once the request is out.
    if (!SendIncrementalFramebufferUpdateRequest(client)) return false;
    if (client->UpdateCompleted != nullptr) client->UpdateCompleted(client);
    return true;
}

bool handleCutText(rfbClient* client) {
    uint8_t header[7];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(header), sizeof header)) return false;
    // Three bytes of padding come before the length.
    uint32_t length = get32(header + 3);
    if (length > kMaxCutText) {
        rfbClientLog("ServerCutText of %u bytes dropped: longer than %u\n", length, kMaxCutText);
        // Reading past the text keeps the stream in step, so an overlong clipboard is dropped
        // without ending the session.
        return skipBytes(client, length);
    }
    char* text = static_cast<char*>(malloc(size_t{length} + 1));
    if (text == nullptr) {
        rfbClientLog("Out of memory for ServerCutText of %u bytes\n", length);
        return false;
    }
    if (!ReadFromRFBServer(client, text, length)) {
        free(text);
        return false;
    }
    text[length] = '\0';
    // The text is freed right after this call, so a callback that wants to keep it has to make a
    // copy.
    if (client->ReceivedCutText != nullptr) client->ReceivedCutText(client, text, static_cast<int>(length));
    free(text);
    return true;
}

bool handleTextChat(rfbClient* client) {
    uint8_t header[7];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(header), sizeof header)) return false;
    uint32_t value = get32(header + 3);
    // The same field holds either a command or a text length, so the commands are compared first.
    // Otherwise a command would be taken for a length below.
    const char* command = value == rfbTextChatOpen       ? "Received TextChat Open\n"
                          : value == rfbTextChatClose    ? "Received TextChat Close\n"
                          : value == rfbTextChatFinished ? "Received TextChat Finished\n"
                                                         : nullptr;
    if (command != nullptr) {
        rfbClientLog("%s", command);
        // The null text tells the callback that the number is a command and not a length.
        if (client->ReceivedTextChat != nullptr) client->ReceivedTextChat(client, static_cast<int>(value), nullptr);
        return true;
    }
    if (value > rfbTextChatMaxLength) {
        rfbClientLog("TextChat of %u bytes dropped: longer than %d\n", value, rfbTextChatMaxLength);
        return skipBytes(client, value);
    }
    // The length was limited just above, so the text and its terminator fit on the stack.
    char text[rfbTextChatMaxLength + 1];
    if (!ReadFromRFBServer(client, text, value)) return false;
    text[value] = '\0';
    rfbClientLog("Received TextChat \"%s\"\n", text);
    if (client->ReceivedTextChat != nullptr) client->ReceivedTextChat(client, static_cast<int>(value), text);
    return true;
}

}  // namespace

extern "C" {

// Reads a cursor shape into cursorPixels, in the client's pixel format, and cursorMask, with one
// byte of 0 or 1 per pixel. XCursor sends two colours, a bitmap and a mask; otherwise pixels and a
// mask arrive. The client record owns both arrays until the next shape replaces them.
rfbBool HandleCursorShape(rfbClient* client, int xhot, int yhot, int width, int height, uint32_t enc) {
    // An empty shape has no payload to read. It counts as success and leaves the previous shape in
    // place.
    if (width <= 0 || height <= 0) return RFB_TRUE;
    const int pixelBytes = client->pixelFormat.bitsPerPixel / 8;
    if (pixelBytes != 1 && pixelBytes != 2 && pixelBytes != 4) {
        rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
        return 0;
    }
    // Multiplied in 64 bits, since two 16-bit sizes can exceed an int: 65535 * 65535 is
    // 4294836225. A shape of 1024x1024 just passes and 1024x1025 is refused.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > kMaxCursorPixels) {
        rfbClientLog("Cursor shape of %dx%d refused: too large\n", width, height);
        return 0;
    }
    // Bitmap rows are padded to whole bytes: a width of 17 takes 3 bytes per row.
    const size_t rowBytes = (size_t(width) + 7) / 8;
    const size_t bitmapBytes = rowBytes * size_t(height);
    free(client->cursorPixels);
    free(client->cursorMask);
    // Cleared at once because fail() frees the mask too, and the old pointer would be freed twice.
    client->cursorMask = nullptr;
    client->cursorPixels = static_cast<uint8_t*>(malloc(pixels * pixelBytes));
    auto* bitmap = static_cast<uint8_t*>(malloc(bitmapBytes));
    // Shared exit for every failure from here on. Both pointers end up null, so no half-read shape
    // stays in the record and the next call has nothing stale to free.
    auto fail = [&]() {
        free(client->cursorPixels);
        client->cursorPixels = nullptr;
        free(client->cursorMask);
        client->cursorMask = nullptr;
        free(bitmap);
        return rfbBool{0};
    };
    if (client->cursorPixels == nullptr || bitmap == nullptr) return fail();

    auto store = [&](size_t index, uint32_t value) {
        // memcpy puts the value in host byte order without asking for an aligned address.
        uint8_t* p = client->cursorPixels + index * pixelBytes;
        if (pixelBytes == 1) *p = static_cast<uint8_t>(value);
        else if (pixelBytes == 2) { uint16_t v = static_cast<uint16_t>(value); memcpy(p, &v, 2); }
        else memcpy(p, &value, 4);
    };
    if (enc == static_cast<uint32_t>(rfbEncodingXCursor)) {
        uint8_t colours[6];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(colours), 6)) return fail();
        const rfbPixelFormat& pf = client->pixelFormat;
        // Scales each 8-bit colour to the channel's maximum, rounded to nearest, before shifting
        // it into place. With a maximum of 31, 128 becomes (3968 + 127) / 255 = 16 and 255 becomes
        // 31.
        auto pixelOf = [&](const uint8_t* c) {
            return ((uint32_t(c[0]) * pf.redMax + 127) / 255 << pf.redShift) |
                   ((uint32_t(c[1]) * pf.greenMax + 127) / 255 << pf.greenShift) |
                   ((uint32_t(c[2]) * pf.blueMax + 127) / 255 << pf.blueShift);
        };
        // The first three bytes are the colour for set bits, the next three the one for clear
        // bits.
        uint32_t fg = pixelOf(colours), bg = pixelOf(colours + 3);
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(bitmap), static_cast<unsigned>(bitmapBytes)))
            return fail();
        for (int j = 0; j < height; j++)
            for (int i = 0; i < width; i++) {
                // The leftmost pixel is the highest bit: pixel 10 is in byte 1 of its row, shifted
                // down by 5.
                bool set = (bitmap[size_t(j) * rowBytes + size_t(i) / 8] >> (7 - i % 8)) & 1;
                store(size_t(j) * width + i, set ? fg : bg);
            }
    } else {
        // These pixels already come in the client's format, so they are read straight into place.
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(client->cursorPixels),
                               static_cast<unsigned>(pixels * pixelBytes)))
            return fail();
    }
    // The mask has the same layout as the XCursor bitmap, which has been expanded by now, so the
    // buffer is used again.
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(bitmap), static_cast<unsigned>(bitmapBytes))) return fail();
    client->cursorMask = static_cast<uint8_t*>(malloc(pixels));
    if (client->cursorMask == nullptr) return fail();
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++)
            client->cursorMask[size_t(j) * width + i] = (bitmap[size_t(j) * rowBytes + size_t(i) / 8] >> (7 - i % 8)) & 1;
    free(bitmap);
    if (client->CursorShapeChanged != nullptr) client->CursorShapeChanged(client, xhot, yhot, width, height, pixelBytes);
    return RFB_TRUE;
}

// Reads the type byte and leaves the rest of the message to its handler, so the header sizes in
// the handlers are one byte short of the full message. Zero means that the stream failed or can no
// longer be followed, and the caller should stop.
rfbBool HandleRFBServerMessage(rfbClient* client) {
    // Set before the type byte is read, so that it takes effect at the start of a message and not
    // in the middle of one.
    if (client->serverPortNumber == -1 && client->playback != nullptr) client->playback->readTimeStamp = RFB_TRUE;
    recordMessageStart(client);
    uint8_t type;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&type), 1)) return 0;
    switch (type) {
    case rfbFramebufferUpdate:
        return handleUpdate(client) ? RFB_TRUE : 0;
    case rfbSetColourMapEntries: {
        // our pixel format is true colour, so the entries are read and dropped
        uint8_t header[5];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(header), sizeof header)) return 0;
        // The entry count is the last field of the header, and each entry takes 6 bytes, three
        // 16-bit colours: 256 entries are 1536 bytes.
        return skipBytes(client, size_t(get16(header + 3)) * 6) ? RFB_TRUE : 0;
    }
    case rfbBell:
        if (client->RingBell != nullptr) client->RingBell(client);
        return RFB_TRUE;
    case rfbServerCutText:
        return handleCutText(client) ? RFB_TRUE : 0;
    case rfbResizeFrameBuffer: {
        uint8_t m[5];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(m), sizeof m)) return 0;
        // Byte 0 is padding, followed by the width and the height.
        return resize(client, get16(m + 1), get16(m + 3)) ? RFB_TRUE : 0;
    }
    case rfbTextChat:
        return handleTextChat(client) ? RFB_TRUE : 0;
    case rfbPalmVNCReSize: {
        uint8_t m[11];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(m), sizeof m)) return 0;
        // The size comes from the fields at offsets 5 and 7; the pair at 1 and 3 is read but not
        // used.
        return resize(client, get16(m + 5), get16(m + 7)) ? RFB_TRUE : 0;
    }
    case rfbXvp: {
        uint8_t m[3];
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(m), sizeof m)) return 0;
        // A server that sends this message supports it, so it is noted for both directions before
        // the callback runs.
        SetClient2Server(client, rfbXvp);
        SetServer2Client(client, rfbXvp);
        if (client->ReceivedXvpMessage != nullptr) client->ReceivedXvpMessage(client, m[1], m[2]);
        return RFB_TRUE;
    }
    default: {
        // Extensions receive only the type, with everything else zero, and have to read the body
        // themselves.
        rfbServerToClientMsg message;
        memset(&message, 0, sizeof message);
        message.type = type;
        for (rfbClientProtocolExtension* e = rfbClientExtensions; e != nullptr; e = e->next)
            if (e->handleMessage != nullptr && e->handleMessage(client, &message)) return RFB_TRUE;
        rfbClientLog("Unknown message type %d from VNC server\n", type);
        // The length of an unknown message cannot be told, so it cannot be skipped and the session
        // has to end.
        return 0;
    }
    }
}

}  // extern "C"
