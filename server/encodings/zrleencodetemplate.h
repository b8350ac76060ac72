// The ZRLE tile coder, one instance per viewer pixel layout.
//
// A tile is coded as solid, packed palette, plain run-length, palette
// run-length or raw, whichever the estimate says is smallest.  For ZYWRLE a
// tile that would go raw is wavelet-transformed and coded a second time
// after its raw subencoding byte.
#ifndef RASTRA_SERVER_ENCODINGS_ZRLEENCODETEMPLATE_H
#define RASTRA_SERVER_ENCODINGS_ZRLEENCODETEMPLATE_H

#include <cstdint>
#include <cstring>

#include "server/encodings/zrleoutstream.h"
#include "server/encodings/zrlepalettehelper.h"

namespace rastra::zrle {

using WaveletFn = void* (*)(void*, const void*, int, int, int, int, int*);

// The wavelet analysis of a pixel layout, or none (8-bit pixels, whose raw
// tiles a viewer takes as they are).
template <WaveletFn Fn>
struct Wavelet {
    static constexpr bool kPresent = true;
    static constexpr bool kAvoidRaw = false;
    static void analyze(void* tile, int w, int h, int level, int* work) { Fn(tile, tile, w, h, w, level, work); }
};
struct NoWavelet {
    static constexpr bool kPresent = false;
    static constexpr bool kAvoidRaw = false;
    static void analyze(void*, int, int, int, int*) {}
};
// Layouts whose colour bytes are not the ones the wavelet reads (high
// three bytes of a little-endian value, low three of a big-endian one,
// colour in all four bytes): a viewer would run its synthesis over the
// wrong bytes.  In a ZYWRLE rectangle their tiles never go raw, so every
// viewer draws them exactly.
struct ExactTiles {
    static constexpr bool kPresent = false;
    static constexpr bool kAvoidRaw = true;
    static void analyze(void*, int, int, int, int*) {}
};

// Bit 128 of the level marks a tile that has been transformed already.
constexpr int kTransformed = 128;

inline bool waveletPending(int level) { return level >= 1 && level <= 127; }

inline void putRunLength(zrleOutStream* os, int length) {
    int rest = length - 1;
    while (rest >= 255) {
        putU8(os, 255);
        rest -= 255;
    }
    putU8(os, static_cast<uint8_t>(rest));
}

// Pixel: the translated pixel as held in memory; CBytes bytes of it from
// COffset on are sent (3-byte CPIXELs of 32-bit pixels).  Transform is a
// Wavelet<> or NoWavelet.
template <class Pixel, int CBytes, int COffset, class Transform>
struct TileCoder {
    static_assert(CBytes + COffset <= static_cast<int>(sizeof(Pixel)), "CPIXEL lies inside the pixel");

    static void putPixel(zrleOutStream* os, Pixel p) {
        put(os, reinterpret_cast<const unsigned char*>(&p) + COffset, CBytes);
    }

    static void putRaw(zrleOutStream* os, const Pixel* data, int n) {
        if constexpr (CBytes == static_cast<int>(sizeof(Pixel))) {
            zrleOutStreamWriteBytes(os, reinterpret_cast<const uint8_t*>(data), n * CBytes);
        } else {
            while (n > 0) {
                int room = static_cast<int>((os->input.end - os->input.ptr) / CBytes);
                if (room == 0) {
                    if (!reserve(os, CBytes)) return;
                    continue;
                }
                if (room > n) room = n;
                unsigned char* out = os->input.ptr;
                for (int i = 0; i < room; i++, out += CBytes)
                    memcpy(out, reinterpret_cast<const unsigned char*>(data + i) + COffset, CBytes);
                os->input.ptr = out;
                data += room;
                n -= room;
            }
        }
    }

    // data holds w*h pixels and room for one more.
    static void encode(Pixel* data, int w, int h, zrleOutStream* os, int level, int* waveletBuf,
                       zrlePaletteHelper* ph) {
        const int n = w * h;
        if (n <= 0) return;
        Pixel* const end = data + n;
        // a different pixel past the end stops every run inside the tile
        *end = static_cast<Pixel>(~end[-1]);

        zrlePaletteHelperInit(ph);
        int runs = 0, singles = 0;
        for (Pixel* p = data; p < end;) {
            const Pixel pix = *p;
            if (p[1] != pix) {
                singles++;
                p++;
            } else {
                p += 2;
                while (*p == pix) p++;
                runs++;
            }
            paletteInsert(ph, pix);
        }

        int count = ph->count;
        if (count == 1) {
            putU8(os, 1);
            putPixel(os, data[0]);
            return;
        }

        bool usePalette = false, useRle = false;
        int estimate = n * CBytes;
        // a coder without a wavelet ignores the level altogether
        if (Transform::kPresent && waveletPending(level)) estimate >>= level;
        const int plainRle = (CBytes + 1) * (runs + singles);
        if (plainRle < estimate) {
            useRle = true;
            estimate = plainRle;
        }
        if (count <= ZRLE_PALETTE_MAX_SIZE) {
            const int paletteRle = CBytes * count + 2 * runs + singles;
            if (paletteRle < estimate) {
                usePalette = true;
                useRle = true;
                estimate = paletteRle;
            }
            if (count < 17) {
                const int bits = count > 4 ? 4 : count > 2 ? 2 : 1;
                const int packed = CBytes * count + n * bits / 8;
                if (packed < estimate) {
                    usePalette = true;
                    useRle = false;
                    estimate = packed;
                }
            }
        }
        if (!usePalette) count = 0;
        if constexpr (Transform::kAvoidRaw) {
            if (waveletPending(level) && !usePalette && !useRle) useRle = true;  // plain runs
        }

        putU8(os, static_cast<uint8_t>((useRle ? 128 : 0) | count));
        for (int i = 0; i < count; i++) putPixel(os, static_cast<Pixel>(ph->colours[i]));

        if (useRle) {
            for (Pixel* p = data; p < end;) {
                const Pixel pix = *p;
                Pixel* const start = p++;
                while (*p == pix) p++;
                const int length = static_cast<int>(p - start);
                if (usePalette) {
                    const auto index = static_cast<uint8_t>(paletteLookup(ph, pix));
                    if (length <= 2) {
                        putU8(os, index);
                        if (length == 2) putU8(os, index);
                        continue;
                    }
                    putU8(os, index | 128);
                } else {
                    putPixel(os, pix);
                }
                putRunLength(os, length);
            }
            return;
        }

        if (usePalette) {
            const int bits = count > 4 ? 4 : count > 2 ? 2 : 1;
            Pixel last = static_cast<Pixel>(~data[0]);
            unsigned lastIndex = 0;
            for (int y = 0; y < h; y++) {
                const Pixel* row = data + y * w;
                unsigned byte = 0;
                int filled = 0;
                for (int x = 0; x < w; x++) {
                    if (row[x] != last) {
                        last = row[x];
                        lastIndex = static_cast<unsigned>(paletteLookup(ph, last));
                    }
                    byte = (byte << bits) | lastIndex;
                    filled += bits;
                    if (filled == 8) {
                        putU8(os, static_cast<uint8_t>(byte));
                        byte = 0;
                        filled = 0;
                    }
                }
                if (filled) putU8(os, static_cast<uint8_t>(byte << (8 - filled)));
            }
            return;
        }

        // raw: the subencoding byte 0 is out already
        if constexpr (Transform::kPresent) {
            if (waveletPending(level)) {
                Transform::analyze(data, w, h, level, waveletBuf);
                encode(data, w, h, os, level | kTransformed, waveletBuf, ph);
                return;
            }
        }
        putRaw(os, data, n);
    }
};

}  // namespace rastra::zrle

#endif
