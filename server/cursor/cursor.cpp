// Cursor records: building them from text pictures, bitmaps and alpha,
// converting between the two-colour and the full-colour form, and the
// cursor shape and pointer position pseudo-rectangles.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/rfbswap.h"
#include "common/scoped_lock.h"
#include "server/core/private.h"
#include "server/encodings/writer.h"

namespace rastra::cursor {
const unsigned char* richForm(rfbScreen* screen, const rfbCursor* cursor, unsigned char** built);
}

unsigned char rfbReverseByte[256] = {
    0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0,
    0x08, 0x88, 0x48, 0xC8, 0x28, 0xA8, 0x68, 0xE8, 0x18, 0x98, 0x58, 0xD8, 0x38, 0xB8, 0x78, 0xF8,
    0x04, 0x84, 0x44, 0xC4, 0x24, 0xA4, 0x64, 0xE4, 0x14, 0x94, 0x54, 0xD4, 0x34, 0xB4, 0x74, 0xF4,
    0x0C, 0x8C, 0x4C, 0xCC, 0x2C, 0xAC, 0x6C, 0xEC, 0x1C, 0x9C, 0x5C, 0xDC, 0x3C, 0xBC, 0x7C, 0xFC,
    0x02, 0x82, 0x42, 0xC2, 0x22, 0xA2, 0x62, 0xE2, 0x12, 0x92, 0x52, 0xD2, 0x32, 0xB2, 0x72, 0xF2,
    0x0A, 0x8A, 0x4A, 0xCA, 0x2A, 0xAA, 0x6A, 0xEA, 0x1A, 0x9A, 0x5A, 0xDA, 0x3A, 0xBA, 0x7A, 0xFA,
    0x06, 0x86, 0x46, 0xC6, 0x26, 0xA6, 0x66, 0xE6, 0x16, 0x96, 0x56, 0xD6, 0x36, 0xB6, 0x76, 0xF6,
    0x0E, 0x8E, 0x4E, 0xCE, 0x2E, 0xAE, 0x6E, 0xEE, 0x1E, 0x9E, 0x5E, 0xDE, 0x3E, 0xBE, 0x7E, 0xFE,
    0x01, 0x81, 0x41, 0xC1, 0x21, 0xA1, 0x61, 0xE1, 0x11, 0x91, 0x51, 0xD1, 0x31, 0xB1, 0x71, 0xF1,
    0x09, 0x89, 0x49, 0xC9, 0x29, 0xA9, 0x69, 0xE9, 0x19, 0x99, 0x59, 0xD9, 0x39, 0xB9, 0x79, 0xF9,
    0x05, 0x85, 0x45, 0xC5, 0x25, 0xA5, 0x65, 0xE5, 0x15, 0x95, 0x55, 0xD5, 0x35, 0xB5, 0x75, 0xF5,
    0x0D, 0x8D, 0x4D, 0xCD, 0x2D, 0xAD, 0x6D, 0xED, 0x1D, 0x9D, 0x5D, 0xDD, 0x3D, 0xBD, 0x7D, 0xFD,
    0x03, 0x83, 0x43, 0xC3, 0x23, 0xA3, 0x63, 0xE3, 0x13, 0x93, 0x53, 0xD3, 0x33, 0xB3, 0x73, 0xF3,
    0x0B, 0x8B, 0x4B, 0xCB, 0x2B, 0xAB, 0x6B, 0xEB, 0x1B, 0x9B, 0x5B, 0xDB, 0x3B, 0xBB, 0x7B, 0xFB,
    0x07, 0x87, 0x47, 0xC7, 0x27, 0xA7, 0x67, 0xE7, 0x17, 0x97, 0x57, 0xD7, 0x37, 0xB7, 0x77, 0xF7,
    0x0F, 0x8F, 0x4F, 0xCF, 0x2F, 0xAF, 0x6F, 0xEF, 0x1F, 0x9F, 0x5F, 0xDF, 0x3F, 0xBF, 0x7F, 0xFF,
};

namespace {

using rastra::wire::putRectHeader;

size_t rowBytes(int width) { return (static_cast<size_t>(width) + 7) / 8; }
size_t bitmapBytes(int width, int height) { return static_cast<size_t>(height) * rowBytes(width); }

// calloc that never asks for zero bytes, so an empty bitmap is still a
// valid, freeable pointer.
unsigned char* zeroed(size_t n) { return static_cast<unsigned char*>(calloc(n ? n : 1, 1)); }

uint32_t shiftedUp(uint32_t v, unsigned shift) { return shift < 32 ? v << shift : 0; }
uint32_t shiftedDown(uint32_t v, unsigned shift) { return shift < 32 ? v >> shift : 0; }

// A 16-bit-per-channel colour as a pixel value of the format.
uint32_t pixelFromColour(const rfbPixelFormat& f, unsigned r, unsigned g, unsigned b) {
    return shiftedUp(r * f.redMax / 65535u, f.redShift) | shiftedUp(g * f.greenMax / 65535u, f.greenShift) |
           shiftedUp(b * f.blueMax / 65535u, f.blueShift);
}

// Stores the low n bytes of a pixel value in the format's byte order.
void storePixel(unsigned char* dst, uint32_t v, int n, bool bigEndian) {
    // a pixel is at most 4 bytes; the bound also keeps the compiler sure of it
    for (int i = 0; i < n && i < 4; i++) dst[i] = static_cast<unsigned char>(shiftedDown(v, 8u * (bigEndian ? n - 1 - i : i)));
}

// Reads a pixel of n bytes (1, 2 or 4) in host order.
uint32_t hostPixel(const unsigned char* p, int n) {
    switch (n) {
    case 1:
        return *p;
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    default: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    }
}

// Channel scaled to 0..255; a format without levels for it contributes 0.
unsigned channel8(uint32_t pixel, unsigned shift, unsigned max) {
    return max ? (shiftedDown(pixel, shift) & max) * 255u / max : 0;
}

bool validSize(int width, int height) { return width >= 0 && height >= 0 && width <= 0xFFFF && height <= 0xFFFF; }

// Reads a picture of width x height characters into a bitmap: every
// character other than a space is a set bit.  A picture that ends early
// leaves the rest clear.
void readPicture(int width, int height, const char* text, unsigned char* bits) {
    if (!text) return;
    const size_t stride = rowBytes(width);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++, text++) {
            if (!*text) return;
            if (*text != ' ') bits[y * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
    }
}

// Fills dst (width x height pixels of the screen's format) with the
// foreground pixel where the shape bit is set and the background pixel
// where it is clear.
void fillFromShape(const rfbScreen* screen, const rfbCursor* c, unsigned char* dst) {
    const rfbPixelFormat& f = screen->screenFormat;
    const int bpp = f.bitsPerPixel / 8;
    if (bpp < 1 || bpp > 4) return;
    unsigned char fg[4], bg[4];
    storePixel(fg, pixelFromColour(f, c->fgRed, c->fgGreen, c->fgBlue), bpp, f.bigEndian);
    storePixel(bg, pixelFromColour(f, c->bgRed, c->bgGreen, c->bgBlue), bpp, f.bigEndian);
    const size_t stride = rowBytes(c->width);
    for (int y = 0; y < c->height; y++) {
        for (int x = 0; x < c->width; x++) {
            const bool set = c->shapeBits && (c->shapeBits[y * stride + x / 8] & (0x80 >> (x % 8)));
            memcpy(dst, set ? fg : bg, static_cast<size_t>(bpp));
            dst += bpp;
        }
    }
}

// Builds the complete shape rectangle (header and payload) for the viewer
// into a fresh buffer; runs under the screen's cursorLock.  Returns false
// only when the pixels could not be built.
bool buildShapeMessage(rfbClientPtr cl, rfbCursor* c, int32_t encoding, char** out, int* outLen) {
    const int w = c->width, h = c->height;
    const size_t m = bitmapBytes(w, h);
    const bool rich = encoding == rfbEncodingRichCursor;
    const size_t viewerBpp = cl->format.bitsPerPixel / 8;
    size_t payload = 0;
    if (w && h) payload = rich ? static_cast<size_t>(w) * h * viewerBpp + m : 6 + 2 * m;
    char* msg = static_cast<char*>(malloc(sz_rfbFramebufferUpdateRectHeader + payload));
    if (!msg) return false;
    putRectHeader(msg, c->hotX, c->hotY, w, h, encoding);
    char* p = msg + sz_rfbFramebufferUpdateRectHeader;
    if (w && h) {
        if (rich) {
            unsigned char* built = nullptr;
            const unsigned char* pixels = rastra::cursor::richForm(cl->screen, c, &built);
            if (!pixels || !cl->translatePixels) {
                free(built);
                free(msg);
                return false;
            }
            const int serverBpp = cl->screen->screenFormat.bitsPerPixel / 8;
            cl->translatePixels(cl->translateTables, &cl->screen->screenFormat, &cl->format,
                                reinterpret_cast<char*>(const_cast<unsigned char*>(pixels)), p, w * serverBpp, w, h);
            free(built);
            p += static_cast<size_t>(w) * h * viewerBpp;
        } else {
            const unsigned short colours[6] = {c->fgRed, c->fgGreen, c->fgBlue, c->bgRed, c->bgGreen, c->bgBlue};
            for (unsigned short v : colours) *p++ = static_cast<char>(v >> 8);
            if (c->shapeBits)
                memcpy(p, c->shapeBits, m);
            else
                memset(p, 0, m);
            p += m;
        }
        if (c->maskBits)
            memcpy(p, c->maskBits, m);
        else
            memset(p, 0, m);
    }
    *out = msg;
    *outLen = static_cast<int>(sz_rfbFramebufferUpdateRectHeader + payload);
    return true;
}

}  // namespace

namespace rastra::cursor {

// The cursor's full-colour form in the screen's format: its own richPixels,
// or a buffer built from the two-colour form that the caller frees.  The
// built form is not attached to the record: a cursor (the built-in default
// above all) may be shared by screens of different formats, and a form
// built for one of them would be read with another's pixel size.
const unsigned char* richForm(rfbScreen* screen, const rfbCursor* cursor, unsigned char** built) {
    *built = nullptr;
    if (cursor->richPixels) return cursor->richPixels;
    const int bpp = screen->screenFormat.bitsPerPixel / 8;
    *built = zeroed(static_cast<size_t>(cursor->width) * cursor->height * static_cast<size_t>(bpp));
    if (*built) fillFromShape(screen, cursor, *built);
    return *built;
}

}  // namespace rastra::cursor

extern "C" {

rfbCursor* rfbMakeXCursor(int width, int height, const char* cursorString, const char* mask) {
    if (!validSize(width, height)) return nullptr;
    auto* c = static_cast<rfbCursor*>(calloc(1, sizeof(rfbCursor)));
    if (!c) return nullptr;
    c->ownsRecord = c->ownsShapeBits = c->ownsMaskBits = RFB_TRUE;
    c->width = static_cast<unsigned short>(width);
    c->height = static_cast<unsigned short>(height);
    c->fgRed = c->fgGreen = c->fgBlue = 0xFFFF;
    c->shapeBits = zeroed(bitmapBytes(width, height));
    if (c->shapeBits) readPicture(width, height, cursorString, c->shapeBits);
    if (mask) {
        c->maskBits = zeroed(bitmapBytes(width, height));
        if (c->maskBits) readPicture(width, height, mask, c->maskBits);
    } else {
        c->maskBits = rfbMakeMaskForXCursor(width, height, c->shapeBits);
    }
    if (!c->shapeBits || !c->maskBits) {
        rfbFreeCursor(c);
        return nullptr;
    }
    return c;
}

unsigned char* rfbMakeMaskForXCursor(int width, int height, const unsigned char* bitmap) {
    if (!validSize(width, height)) return nullptr;
    unsigned char* mask = zeroed(bitmapBytes(width, height));
    if (!mask || !bitmap) return mask;
    const int stride = static_cast<int>(rowBytes(width));
    for (int j = 0; j < height; j++) {
        unsigned char* row = mask + j * stride;
        for (int i = stride - 1; i >= 0; i--) {
            unsigned c = bitmap[j * stride + i];
            if (j > 0) c |= bitmap[(j - 1) * stride + i];
            if (j < height - 1) c |= bitmap[(j + 1) * stride + i];
            if (i > 0 && (c & 0x80)) row[i - 1] |= 0x01;
            if (i < stride - 1 && (c & 0x01)) row[i + 1] |= 0x80;
            row[i] |= static_cast<unsigned char>(c | (c << 1) | (c >> 1));
        }
    }
    return mask;
}

unsigned char* rfbMakeMaskFromAlphaSource(int width, int height, const unsigned char* alphaSource) {
    if (!validSize(width, height)) return nullptr;
    unsigned char* mask = zeroed(bitmapBytes(width, height));
    if (!mask || !alphaSource || width == 0) return mask;
    int* error = static_cast<int*>(calloc(static_cast<size_t>(width), sizeof(int)));
    if (!error) {
        free(mask);
        return nullptr;
    }
    const size_t stride = rowBytes(width);
    int e = 0;  // carried from the end of one row into the next
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            e += alphaSource[static_cast<size_t>(y) * width + x] + error[x];
            if (e >= 128) {
                mask[y * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
                e -= 255;
            }
            const int right = e / 16, middle = e * 5 / 16, left = e * 3 / 16;
            e -= right + middle + left;
            error[x] = right;
            if (x > 0) error[x - 1] = middle;
            if (x > 1) error[x - 2] = left;
        }
    }
    free(error);
    return mask;
}

void rfbConvertLSBCursorBitmapOrMask(int width, int height, unsigned char* bitmap) {
    if (!bitmap || !validSize(width, height)) return;
    const size_t n = bitmapBytes(width, height);
    for (size_t i = 0; i < n; i++) bitmap[i] = rfbReverseByte[bitmap[i]];
}

void rfbMakeXCursorFromRichCursor(rfbScreen* screen, rfbCursor* cursor) {
    if (!screen || !cursor) return;
    rfbCursor* c = cursor;
    if (c->ownsShapeBits) free(c->shapeBits);
    const size_t stride = rowBytes(c->width);
    c->shapeBits = zeroed(bitmapBytes(c->width, c->height));
    c->ownsShapeBits = RFB_TRUE;
    if (!c->shapeBits || !c->richPixels) return;

    const rfbPixelFormat& f = screen->screenFormat;
    const int bpp = f.bitsPerPixel / 8;
    const unsigned char* p = c->richPixels;
    const bool noColours = !c->fgRed && !c->fgGreen && !c->fgBlue && !c->bgRed && !c->bgGreen && !c->bgBlue;
    if (noColours && f.trueColour && (bpp == 1 || bpp == 2 || bpp == 4)) {
        // No colours given: light pixels become the (white) foreground.
        c->fgRed = c->fgGreen = c->fgBlue = 0xFFFF;
        for (int y = 0; y < c->height; y++) {
            for (int x = 0; x < c->width; x++, p += bpp) {
                const uint32_t v = hostPixel(p, bpp);
                const unsigned sum = channel8(v, f.redShift, f.redMax) + channel8(v, f.greenShift, f.greenMax) +
                                     channel8(v, f.blueShift, f.blueMax);
                if (sum >= 384) c->shapeBits[y * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
        return;
    }
    if (bpp < 1 || bpp > 4) return;
    unsigned char bg[4];
    storePixel(bg, pixelFromColour(f, c->bgRed, c->bgGreen, c->bgBlue), bpp, f.bigEndian);
    for (int y = 0; y < c->height; y++) {
        for (int x = 0; x < c->width; x++, p += bpp) {
            if (memcmp(p, bg, static_cast<size_t>(bpp)) != 0)
                c->shapeBits[y * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
    }
}

void rfbMakeRichCursorFromXCursor(rfbScreen* screen, rfbCursor* cursor) {
    if (!screen || !cursor) return;
    rfbCursor* c = cursor;
    if (c->ownsRichPixels) free(c->richPixels);
    const int bpp = screen->screenFormat.bitsPerPixel / 8;
    c->richPixels = zeroed(static_cast<size_t>(c->width) * c->height * static_cast<size_t>(bpp));
    c->ownsRichPixels = RFB_TRUE;
    if (c->richPixels) fillFromShape(screen, c, c->richPixels);
}

void rfbFreeCursor(rfbCursor* cursor) {
    if (!cursor) return;
    // A record that owns nothing (such as the built-in default cursor, which
    // every new screen shares) is left exactly as it is.
    if (!cursor->ownsRecord && !cursor->ownsShapeBits && !cursor->ownsMaskBits && !cursor->ownsRichPixels) return;
    if (cursor->ownsRichPixels) {
        free(cursor->richPixels);
        free(cursor->alphaChannel);
    }
    if (cursor->ownsShapeBits) free(cursor->shapeBits);
    if (cursor->ownsMaskBits) free(cursor->maskBits);
    if (cursor->ownsRecord) {
        free(cursor);
        return;
    }
    cursor->ownsShapeBits = cursor->ownsMaskBits = cursor->ownsRichPixels = RFB_FALSE;
    cursor->shapeBits = cursor->maskBits = cursor->richPixels = cursor->alphaChannel = nullptr;
}

rfbBool rfbSendCursorShape(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    const bool rich = cl->wantsRichCursor;
    const int32_t encoding = rich ? rfbEncodingRichCursor : rfbEncodingXCursor;
    char* msg = nullptr;
    int msgLen = 0;
    long long need = 0;  // room the text asks for: header, colours, pixels, mask
    bool empty = false;

    // The cursor is read under cursorLock so that rfbSetCursor cannot free it
    // and no other viewer's thread builds a missing form at the same time.
    {
        rastra::ScopedLock lock(screen->cursorLock);
        rfbCursor* c = screen->getCursor ? screen->getCursor(cl) : screen->cursor;
        if (c && !rich && !c->shapeBits && c->width && c->height) rfbMakeXCursorFromRichCursor(screen, c);
        if (!c || (c->width == 1 && c->height == 1 && (!c->maskBits || !c->maskBits[0]))) {
            empty = true;
        } else {
            const long long m = static_cast<long long>(bitmapBytes(c->width, c->height));
            const long long d = rich ? static_cast<long long>(c->width) * c->height * (cl->format.bitsPerPixel / 8) : m;
            need = m + d + 18;
            if (need <= rfbUpdateBufferSize && !buildShapeMessage(cl, c, encoding, &msg, &msgLen)) return RFB_FALSE;
        }
    }

    rastra::UpdateWriter out(cl);
    if (empty) return out.rectHeader(0, 0, 0, 0, encoding) && out.flush();
    if (need > rastra::UpdateWriter::kWindow) {
        // too large even for an empty window: not sent (what is pending goes)
        out.flush();
        return RFB_FALSE;
    }
    if (!out.reserve(static_cast<int>(need))) {
        free(msg);
        return RFB_FALSE;
    }
    memcpy(out.tail(), msg, static_cast<size_t>(msgLen));
    out.advance(msgLen);
    free(msg);
    rfbStatRecordEncodingSent(cl, encoding, msgLen, msgLen);
    return out.flush();
}

rfbBool rfbSendCursorPos(rfbClientPtr cl) {
    rfbScreen* screen = cl->screen;
    int x, y;
    {
        rastra::ScopedLock lock(screen->cursorLock);
        x = screen->pointerX;
        y = screen->pointerY;
    }
    rastra::UpdateWriter out(cl);
    if (!out.rectHeader(x, y, 0, 0, rfbEncodingPointerPos)) return RFB_FALSE;
    rfbStatRecordEncodingSent(cl, rfbEncodingPointerPos, sz_rfbFramebufferUpdateRectHeader,
                              sz_rfbFramebufferUpdateRectHeader);
    return out.flush() ? RFB_TRUE : RFB_FALSE;
}

}  // extern "C"
