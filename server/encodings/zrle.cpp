// ZRLE and ZYWRLE rectangles: 64x64 tiles, each coded on its own, all
// deflated by one stream that lasts as long as the session.
#include <cstdlib>
#include <cstring>

#include <rastra/rfb.h>

#include "common/zywrle.h"
#include "protocol/rfbswap.h"
#include "server/encodings/encoders.h"
#include "server/encodings/zrleencodetemplate.h"
#include "server/encodings/zrleoutstream.h"
#include "server/encodings/zrlepalettehelper.h"

using rastra::wire::put32;
using rastra::zrle::ExactTiles;
using rastra::zrle::NoWavelet;
using rastra::zrle::TileCoder;
using rastra::zrle::Wavelet;

namespace {

// Rectangles are coded by translating the framebuffer tile by tile into the viewer's pixel format,
// choosing a compact form for each tile and deflating the result. rfbSendRectEncodingZRLE first
// secures the session's buffers, then picks one coder for the whole rectangle from the viewer's
// format. Each tile passes through the shared tile buffer into the stream's input, which spills
// into its output as it fills. After the final flush the length is known, so the header is written
// and the output is copied into the update buffer in pieces. The deflate state carries over
// between rectangles, so they must reach the viewer in the order they were coded.
constexpr int kTileSize = 64;
// a tile of 32-bit pixels and the sentinel pixel past its end
constexpr size_t kTileBufSize = kTileSize * kTileSize * 4 + 4;

using TileFn = void (*)(void* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                        zrlePaletteHelper* palette);

// The ZYWRLE level from the viewer's quality: coarser for lower quality.
int zywrleLevelFor(const rfbClientPtr cl) {
    // Level 0 keeps waveletPending false, so the tile coder never transforms. Higher levels also
    // shrink the raw estimate: a full tile of 3-byte pixels counts as 12288 bytes at level 0 but
    // 1536 at level 3, so raw, and with it the wavelet, wins more often.
    if (cl->chosenEncoding != rfbEncodingZYWRLE) return 0;
    const int q = cl->requestedQuality;
    // A negative quality gets the mildest level, the same as qualities of 6 and above.
    if (q < 0) return 1;
    if (q <= 2) return 3;
    if (q <= 5) return 2;
    return 1;
}

// max << shift within the low three bytes; the shift comes from the viewer
// and may be anything up to 255
bool fitsLow(uint16_t max, uint8_t shift) {
    // A max of 255 shifted by 16 gives 0xFF0000 and fits; shifted by 17 it gives 0x1FE0000 and
    // does not. Testing the shift first keeps it within the 64-bit type's range, and the widening
    // stops a 16-bit max from losing its top bits. A channel with max 0 has no bits to place, so
    // its shift is ignored.
    return max == 0 || (shift < 24 && (static_cast<uint64_t>(max) << shift) <= 0xFFFFFF);
}

bool colourFitsLow(const rfbPixelFormat& f) {
    return fitsLow(f.redMax, f.redShift) && fitsLow(f.greenMax, f.greenShift) && fitsLow(f.blueMax, f.blueShift);
}

// Shifts of 8 or more leave the lowest byte of the value without colour, so that byte can be
// dropped.
bool colourFitsHigh(const rfbPixelFormat& f) { return f.redShift >= 8 && f.greenShift >= 8 && f.blueShift >= 8; }

}  // namespace

extern "C" {

// Single bytes have no byte order, so one coder serves both. Without a wavelet the level has no
// influence on the chosen form.
void zrleEncodeTile8NE(uint8_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                       zrlePaletteHelper* palette) {
    TileCoder<uint8_t, 1, 0, NoWavelet>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
void zrleEncodeTile15LE(uint16_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                        zrlePaletteHelper* palette) {
    TileCoder<uint16_t, 2, 0, Wavelet<zywrleAnalyze15LE>>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
void zrleEncodeTile15BE(uint16_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                        zrlePaletteHelper* palette) {
    TileCoder<uint16_t, 2, 0, Wavelet<zywrleAnalyze15BE>>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
void zrleEncodeTile16LE(uint16_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                        zrlePaletteHelper* palette) {
    TileCoder<uint16_t, 2, 0, Wavelet<zywrleAnalyze16LE>>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
void zrleEncodeTile16BE(uint16_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                        zrlePaletteHelper* palette) {
    TileCoder<uint16_t, 2, 0, Wavelet<zywrleAnalyze16BE>>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
// Used when colour reaches into both the lowest and the highest byte, so all four bytes are sent.
// At a ZYWRLE level, ExactTiles turns a raw choice into plain runs.
void zrleEncodeTile32LE(uint32_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                        zrlePaletteHelper* palette) {
    TileCoder<uint32_t, 4, 0, ExactTiles>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
void zrleEncodeTile32BE(uint32_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                        zrlePaletteHelper* palette) {
    TileCoder<uint32_t, 4, 0, ExactTiles>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
// Offset 0 sends memory bytes 0-2, which in a little-endian value are the low three, the ones the
// wavelet works on.
void zrleEncodeTile24ALE(uint32_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                         zrlePaletteHelper* palette) {
    TileCoder<uint32_t, 3, 0, Wavelet<zywrleAnalyze32LE>>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
void zrleEncodeTile24ABE(uint32_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                         zrlePaletteHelper* palette) {
    TileCoder<uint32_t, 3, 0, ExactTiles>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
// Offset 1 skips memory byte 0, the unused low byte of a little-endian value. The colour sits in
// the high three bytes, where the wavelet does not read, hence ExactTiles.
void zrleEncodeTile24BLE(uint32_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                         zrlePaletteHelper* palette) {
    TileCoder<uint32_t, 3, 1, ExactTiles>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}
// Memory bytes 1-3 of a big-endian value are its low three, so this layout can take the wavelet
// although its offset is 1.
void zrleEncodeTile24BBE(uint32_t* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
                         zrlePaletteHelper* palette) {
    TileCoder<uint32_t, 3, 1, Wavelet<zywrleAnalyze32BE>>::encode(data, w, h, os, zywrleLevel, waveletBuf, palette);
}

}  // extern "C"

namespace {

// The coders above behind one signature.
template <class Pixel, void (*Coder)(Pixel*, int, int, zrleOutStream*, int, int*, zrlePaletteHelper*)>
void codeTile(void* data, int w, int h, zrleOutStream* os, int zywrleLevel, int* waveletBuf,
              zrlePaletteHelper* palette) {
    // The cast is valid only if Pixel matches the size translatePixels wrote, which tileCoderFor
    // ensures by switching on bitsPerPixel.
    Coder(static_cast<Pixel*>(data), w, h, os, zywrleLevel, waveletBuf, palette);
}

// The tile coder for the viewer's format, null for a pixel size no tile
// can be coded in.
TileFn tileCoderFor(const rfbPixelFormat& f) {
    const bool be = f.bigEndian != 0;
    switch (f.bitsPerPixel) {
    case 8:
        return codeTile<uint8_t, zrleEncodeTile8NE>;
    case 16:
        // A green max of 31 means five bits and selects the 15-bit coders; 63 means six and
        // selects the 16-bit ones. The wavelet has to know where the green field ends.
        if (f.greenMax < 32)
            return be ? codeTile<uint16_t, zrleEncodeTile15BE> : codeTile<uint16_t, zrleEncodeTile15LE>;
        return be ? codeTile<uint16_t, zrleEncodeTile16BE> : codeTile<uint16_t, zrleEncodeTile16LE>;
    case 32: {
        const bool low = colourFitsLow(f), high = colourFitsHigh(f);
        // three bytes carry the colour: the low ones of a little-endian
        // value and the high ones of a big-endian value are memory bytes 0-2
        if ((low && !be) || (high && be))
            return be ? codeTile<uint32_t, zrleEncodeTile24ABE> : codeTile<uint32_t, zrleEncodeTile24ALE>;
        // What remains is low colour in big-endian order or high colour in little-endian order,
        // and both leave memory byte 0 unused. With shifts 16, 8, 0 and max 255, a big-endian
        // viewer lands here and a little-endian one in the branch above.
        if (low || high) return be ? codeTile<uint32_t, zrleEncodeTile24BBE> : codeTile<uint32_t, zrleEncodeTile24BLE>;
        return be ? codeTile<uint32_t, zrleEncodeTile32BE> : codeTile<uint32_t, zrleEncodeTile32LE>;
    }
    default:
        return nullptr;
    }
}

// The session's tile buffer, stream and palette, made on first use.
bool ensureState(rfbClientPtr cl) {
    // Each part is tested separately, so after a partial failure the parts that were made stay
    // with the session and a later call retries just the missing ones.
    if (!cl->zrleTileBuf) cl->zrleTileBuf = malloc(kTileBufSize);
    if (!cl->zrleStream) cl->zrleStream = zrleOutStreamNew();
    if (!cl->zrlePalette) cl->zrlePalette = calloc(1, sizeof(zrlePaletteHelper));
    return cl->zrleTileBuf && cl->zrleStream && cl->zrlePalette;
}

}  // namespace

bool rastra::encodeZRLE(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    if (!ensureState(cl)) {
        // without the encoder's buffers the pixels can still go out raw
        rfbErr("rfbSendRectEncodingZRLE: out of memory, sending raw\n");
        return encodeRaw(cl, out, x, y, w, h);
    }
    cl->zywrleQuantLevel = zywrleLevelFor(cl);

    zrleOutStream* os = cl->zrleStream;
    os->input.ptr = os->input.start;
    os->output.ptr = os->output.start;

    rfbScreen* view = cl->viewScreen;
    const TileFn coder = tileCoderFor(cl->format);
    if (coder) {
        auto* palette = static_cast<zrlePaletteHelper*>(cl->zrlePalette);
        const int srcBytes = view->bitsPerPixel / 8;
        for (int ty = y; ty < y + h; ty += kTileSize) {
            const int th = y + h - ty < kTileSize ? y + h - ty : kTileSize;
            for (int tx = x; tx < x + w; tx += kTileSize) {
                const int tw = x + w - tx < kTileSize ? x + w - tx : kTileSize;
                char* src = view->frameBuffer + static_cast<ptrdiff_t>(ty) * view->bytesPerRow + tx * srcBytes;
                cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, src,
                                    static_cast<char*>(cl->zrleTileBuf), view->bytesPerRow, tw, th);
                coder(cl->zrleTileBuf, tw, th, os, cl->zywrleQuantLevel, cl->zywrleCoeffBuf, palette);
            }
        }
    }

    zrleOutStreamFlush(os);  // failures are logged; what was deflated still goes out
    const size_t length = static_cast<size_t>(os->output.ptr - os->output.start);

    // both encodings count as ZRLE; raw equivalent as for every encoder
    rfbStatRecordEncodingSent(cl, rfbEncodingZRLE,
                              static_cast<int>(sz_rfbFramebufferUpdateRectHeader + 4 + length),
                              sz_rfbFramebufferUpdateRectHeader + w * (cl->format.bitsPerPixel / 8) * h);

    char header[sz_rfbFramebufferUpdateRectHeader + 4];
    rastra::wire::putRectHeader(header, x, y, w, h, cl->chosenEncoding);
    put32(header + 12, static_cast<uint32_t>(length));
    return out.put(header, sizeof header) && out.append(os->output.start, length);
}

// Works for a session that never used ZRLE, and may be repeated, since null pointers are accepted
// throughout. Clearing the fields lets ensureState build new ones, but a new stream starts without
// the history the viewer's inflater holds.
extern "C" void rfbFreeZrleData(rfbClientPtr cl) {
    zrleOutStreamFree(cl->zrleStream);
    cl->zrleStream = nullptr;
    free(cl->zrleTileBuf);
    cl->zrleTileBuf = nullptr;
    free(cl->zrlePalette);
    cl->zrlePalette = nullptr;
}
