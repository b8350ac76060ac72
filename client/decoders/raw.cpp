// SPDX-License-Identifier: MIT
// Raw and CopyRect rectangles.
#include <cstdint>
#include <cstring>

#include "client/decoders/decoders.h"
#include "client/decoders/support.h"

using rastra::wire::get16;

namespace rastra::client {

// Draws rectangles whose pixels arrive uncompressed, or which repeat an area already on screen.
// Raw data passes through rectBuffer in batches of whole rows, each drawn before the next read
// overwrites it. A copy reads just a source position from the connection, then moves rows within
// the framebuffer unless the client's own hook does it.
bool handleRaw(rfbClient* client, int x, int y, int w, int h) {
    size_t line = size_t(w) * client->pixelFormat.bitsPerPixel / 8;
    // An empty rectangle has no bytes to read, and a zero line would divide by zero below.
    if (line == 0 || h == 0) return true;
    int rowsPerRead = static_cast<int>(RFB_BUFFER_SIZE / line);
    for (int done = 0; done < h;) {
        int rows = h - done < rowsPerRead ? h - done : rowsPerRead;
        if (!ReadFromRFBServer(client, client->rectBuffer, static_cast<unsigned>(line * size_t(rows)))) return false;
        clientCopyRect(client, reinterpret_cast<uint8_t*>(client->rectBuffer), x, y + done, w, rows);
        done += rows;
    }
    return true;
}

bool handleCopyRect(rfbClient* client, int x, int y, int w, int h) {
    uint8_t src[4];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(src), 4)) return false;
    int srcX = get16(src), srcY = get16(src + 2);
    if (!rectInFrameBuffer(client, srcX, srcY, w, h)) {
        rfbClientLog("CopyRect source %dx%d at (%d, %d) lies outside the framebuffer\n", w, h, srcX, srcY);
        return false;
    }
    if (client->LockFrameBufferArea != nullptr) client->LockFrameBufferArea(client, srcX, srcY, w, h);
    // The hook replaces the built-in copy, so it runs before the pixel size and framebuffer
    // checks.
    if (client->CopyFrameBufferRect != nullptr) {
        client->CopyFrameBufferRect(client, srcX, srcY, w, h, x, y);
        return true;
    }
    int bpp = client->pixelFormat.bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 32) {
        rfbClientLog("Unsupported bitsPerPixel: %d\n", bpp);
        return true;
    }
    if (client->frameBuffer == nullptr || w == 0 || h == 0) return true;
    size_t pixelBytes = size_t(bpp) / 8;
    size_t stride = size_t(client->frameBufferWidth) * pixelBytes;
    size_t line = size_t(w) * pixelBytes;
    uint8_t* fb = client->frameBuffer;
    // memmove copes with overlap inside a row; the row order copes across rows
    if (y < srcY) {
        // Moving up goes top row first: from row 12 to row 10, row 12 is read at j = 0 and
        // overwritten at j = 2.
        for (int j = 0; j < h; j++)
            memmove(fb + size_t(y + j) * stride + size_t(x) * pixelBytes,
                    fb + size_t(srcY + j) * stride + size_t(srcX) * pixelBytes, line);
    } else {
        // Moving down, the bottom row goes first, or source rows would be overwritten before being
        // read.
        for (int j = h - 1; j >= 0; j--)
            memmove(fb + size_t(y + j) * stride + size_t(x) * pixelBytes,
                    fb + size_t(srcY + j) * stride + size_t(srcX) * pixelBytes, line);
    }
    return true;
}

}  // namespace rastra::client
