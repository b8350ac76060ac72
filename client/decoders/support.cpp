// SPDX-License-Identifier: MIT
// Drawing, scratch memory and payload reading for the decoders.
#include "client/decoders/support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/decoders/fill.h"

using rastra::wire::get16;
using rastra::wire::get32;

namespace rastra::client {

namespace {

// Rows of at least this many bytes write their whole cache lines with
// streaming stores: a large fill need not read the lines in first.
constexpr size_t kStreamRow = 256;

// Does no checks of its own: the framebuffer must be non-null and the area inside it, since a
// negative w or h would turn into a huge size_t. Row length picks the path: 64 pixels of 4 bytes
// make 256 bytes and are streamed, 63 make 252 and go through fillBytes.
void fillRows(rfbClient* client, int x, int y, int w, int h, size_t pixelBytes, uint64_t pat) {
    const size_t stride = size_t(client->frameBufferWidth) * pixelBytes;
    const size_t bytes = size_t(w) * pixelBytes;
    uint8_t* row = client->frameBuffer + size_t(y) * stride + size_t(x) * pixelBytes;
    if (bytes >= kStreamRow) {
        for (int j = 0; j < h; j++, row += stride) streamFillRow(row, bytes, pixelBytes, pat);
        // Once after the last row is enough for the whole area; the plain path below issues no
        // streaming stores here and skips it.
        streamFillDone();
        return;
    }
    for (int j = 0; j < h; j++, row += stride) fillBytes(row, bytes, pat);
}

}  // namespace

void clientFillRect(rfbClient* client, int x, int y, int w, int h, uint32_t pixel) {
    if (client->frameBuffer == nullptr) return;
    switch (client->pixelFormat.bitsPerPixel) {
    case 8:
        fillRows(client, x, y, w, h, 1, fillPattern(pixel, 1));
        break;
    case 16:
        fillRows(client, x, y, w, h, 2, fillPattern(pixel, 2));
        break;
    case 32:
        fillRows(client, x, y, w, h, 4, fillPattern(pixel, 4));
        break;
    default:
        // The caller gets no error back: an unsupported depth leaves the framebuffer untouched and
        // shows up only in the log.
        rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    }
}

void clientCopyRect(rfbClient* client, const uint8_t* buffer, int x, int y, int w, int h) {
    if (client->frameBuffer == nullptr) return;
    int bpp = client->pixelFormat.bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 32) {
        rfbClientLog("Unsupported bitsPerPixel: %d\n", bpp);
        return;
    }
    size_t pixelBytes = size_t(bpp) / 8;
    size_t line = size_t(w) * pixelBytes;
    size_t stride = size_t(client->frameBufferWidth) * pixelBytes;
    uint8_t* dst = client->frameBuffer + size_t(y) * stride + size_t(x) * pixelBytes;
    // Rows as wide as the framebuffer lie back to back in both places, so one memcpy covers them
    // all. At 800 pixels of 4 bytes, line and stride are both 3200.
    if (line == stride && x == 0) {
        memcpy(dst, buffer, line * size_t(h));
        return;
    }
    for (int j = 0; j < h; j++, dst += stride, buffer += line) memcpy(dst, buffer, line);
}

bool growDecodeBuffer(rfbClient* client, size_t bytes) {
    // The sign test comes first because a negative size cast to size_t would look enormous and
    // pass as big enough. The buffer never shrinks here.
    if (client->decodeBuffer != nullptr && client->decodeBufferSize >= 0 &&
        bytes <= static_cast<size_t>(client->decodeBufferSize))
        return true;
    // decodeBufferSize is an int, so a larger length could not be recorded.
    if (bytes > INT32_MAX) {
        rfbClientLog("Decode buffer of %zu bytes refused\n", bytes);
        return false;
    }
    // The result goes into a separate variable so that a failed realloc leaves the client's old
    // buffer and size in place. On success the block may have moved, so pointers taken into it
    // earlier must be fetched again.
    char* grown = static_cast<char*>(realloc(client->decodeBuffer, bytes));
    if (grown == nullptr) {
        rfbClientLog("Out of memory for a decode buffer of %zu bytes\n", bytes);
        return false;
    }
    client->decodeBuffer = grown;
    client->decodeBufferSize = static_cast<int>(bytes);
    return true;
}

bool readU16(rfbClient* client, uint16_t* out) {
    uint8_t b[2];
    // On failure *out is left as it was.
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(b), 2)) return false;
    *out = get16(b);
    return true;
}

bool readU32(rfbClient* client, uint32_t* out) {
    uint8_t b[4];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(b), 4)) return false;
    *out = get32(b);
    return true;
}

bool skipBytes(rfbClient* client, size_t n) {
    char sink[4096];
    while (n > 0) {
        // Capping at the sink's size splits long runs: 10000 bytes are read as 4096, 4096 and
        // 1808. With n at 0 nothing is read and the result is true.
        size_t piece = n < sizeof sink ? n : sizeof sink;
        if (!ReadFromRFBServer(client, sink, static_cast<unsigned>(piece))) return false;
        n -= piece;
    }
    return true;
}

}  // namespace rastra::client
