// Tight and TightPng rectangles.
//
// A rectangle becomes one or more Tight sub-rectangles.  Large one-colour
// areas are found on 16x16 tiles of the framebuffer and sent as fills; the
// rest is cut into pieces of at most 2048 pixels width and 65536 pixels, and
// each piece goes out as a fill, a two-colour bitmap, a palette with one
// index byte per pixel, full-colour pixels, a JPEG image or (TightPng) a PNG
// image.  Deflated data goes through the session's four deflate streams,
// which keep their dictionaries for the whole connection, so the viewer
// keeps one inflate stream per stream number.
//
// Every piece of working state belongs to the session (the JPEG compressor,
// palette and buffers in cl->tightState, the scratch buffers in the session
// record), so sessions encoded at the same time on different threads share
// nothing.
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <rastra/rfb.h>

#include "protocol/rfbswap.h"
#include "server/encodings/encoder_state.h"
#include "server/encodings/encoders.h"

namespace {


// Limits and zlib levels per effective compression level 0..3.
struct TightLevel {
    int maxRectSize;           // pixels of one sub-rectangle
    int maxRectWidth;
    int monoMinRectSize;       // pixels from which two colours are worth a bitmap
    int idxZlibLevel;          // palette indices
    int monoZlibLevel;         // two-colour bitmaps
    int rawZlibLevel;          // full-colour pixels
    int idxMaxColorsDivisor;   // palette size limit = pixels / divisor
    int palMaxColorsWithJPEG;  // palette size limit when JPEG is on
};

const TightLevel tightLevelTable[4] = {
    {65536, 2048, 6, 0, 0, 0, 4, 24},
    {65536, 2048, 32, 1, 1, 1, 96, 24},
    {65536, 2048, 32, 3, 3, 2, 96, 96},
    {65536, 2048, 32, 7, 7, 5, 96, 256},
};

// PNG zlib level and row filters per requested compression level 0..9.
struct TightPngLevel {
    int zlibLevel;
    int filters;
};

const TightPngLevel tightPngLevelTable[10] = {
    {0, PNG_FILTER_NONE}, {1, PNG_FILTER_NONE}, {2, PNG_FILTER_NONE}, {3, PNG_FILTER_NONE},
    {4, PNG_FILTER_NONE}, {5, PNG_ALL_FILTERS}, {6, PNG_ALL_FILTERS}, {7, PNG_ALL_FILTERS},
    {8, PNG_ALL_FILTERS}, {9, PNG_ALL_FILTERS},
};

// Data shorter than this goes out as it is: no length, no zlib.
constexpr int tightMinToCompress = 12;

// Rectangles from this size are searched for one-colour areas ...
constexpr long kMinSplitRectSize = 4096;
// ... and an area is sent as a fill from this size.
constexpr long kMinSolidSubrectSize = 2048;
constexpr int kTile = 16;

// Compression control bytes.
constexpr uint8_t kCtlFill = 0x80;
constexpr uint8_t kCtlJpeg = 0x90;
constexpr uint8_t kCtlPng = 0xA0;
constexpr uint8_t kCtlExplicitFilter = 0x40;
constexpr uint8_t kFilterPalette = 1;

constexpr int kStreamFullColour = 0;
constexpr int kStreamMono = 1;
constexpr int kStreamIndexed = 2;

const bool kHostBigEndian = [] {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 0;
}();

// Pixels as stored in memory, compared bit for bit.
template <int BPP>
inline uint32_t load(const uint8_t* p) {
    if constexpr (BPP == 1) {
        return *p;
    } else if constexpr (BPP == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    } else if constexpr (BPP == 3) {
        uint32_t v = 0;
        memcpy(&v, p, 3);
        return v;
    } else {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
}

template <int BPP>
inline void store(uint8_t* p, uint32_t v) {
    if constexpr (BPP == 1) {
        *p = static_cast<uint8_t>(v);
    } else if constexpr (BPP == 2) {
        const uint16_t s = static_cast<uint16_t>(v);
        memcpy(p, &s, 2);
    } else if constexpr (BPP == 3) {
        memcpy(p, &v, 3);
    } else {
        memcpy(p, &v, 4);
    }
}

void storePixel(uint8_t* p, uint32_t v, int bpp) {
    switch (bpp) {
    case 1: store<1>(p, v); break;
    case 2: store<2>(p, v); break;
    case 3: store<3>(p, v); break;
    default: store<4>(p, v); break;
    }
}

// The numeric value of a pixel in the given format's byte order.
inline uint32_t pixelValue(const uint8_t* p, int bpp, bool bigEndian) {
    uint32_t v = 0;
    if (bigEndian) {
        for (int i = 0; i < bpp; i++) v = (v << 8) | p[i];
    } else {
        for (int i = bpp - 1; i >= 0; i--) v = (v << 8) | p[i];
    }
    return v;
}

inline uint32_t shr(uint32_t v, int s) { return s < 32 ? v >> s : 0; }

// A channel of 0..max scaled to 0..255, rounding to nearest.
inline uint8_t scaleTo8(uint32_t c, uint32_t max) {
    if (max == 255) return static_cast<uint8_t>(c);
    if (max == 0) return 0;
    return static_cast<uint8_t>((c * 255 + max / 2) / max);
}

// One row of pixels of format f (bpp bytes each) as 8-bit RGB.
void rowToRGB(const rfbPixelFormat& f, int bpp, const uint8_t* src, int w, uint8_t* dst) {
    const uint32_t rm = f.redMax, gm = f.greenMax, bm = f.blueMax;
    for (int i = 0; i < w; i++) {
        const uint32_t v = pixelValue(src + i * bpp, bpp, f.bigEndian != 0);
        dst[0] = scaleTo8(shr(v, f.redShift) & rm, rm);
        dst[1] = scaleTo8(shr(v, f.greenShift) & gm, gm);
        dst[2] = scaleTo8(shr(v, f.blueShift) & bm, bm);
        dst += 3;
    }
}

// The TurboJPEG pixel format that reads framebuffer pixels of format f as
// they are, or -1 when they must be converted first.
int directJpegFormat(const rfbPixelFormat& f) {
    const int bytes = f.bitsPerPixel / 8;
    if (bytes != 3 && bytes != 4) return -1;
    if (f.redMax != 255 || f.greenMax != 255 || f.blueMax != 255) return -1;
    int idx[3];
    const int shifts[3] = {f.redShift, f.greenShift, f.blueShift};
    for (int i = 0; i < 3; i++) {
        if (shifts[i] % 8 != 0 || shifts[i] / 8 >= bytes) return -1;
        idx[i] = f.bigEndian ? bytes - 1 - shifts[i] / 8 : shifts[i] / 8;
    }
    auto is = [&](int r, int g, int b) { return idx[0] == r && idx[1] == g && idx[2] == b; };
    if (bytes == 3) {
        if (is(0, 1, 2)) return TJPF_RGB;
        if (is(2, 1, 0)) return TJPF_BGR;
        return -1;
    }
    if (is(0, 1, 2)) return TJPF_RGBX;
    if (is(2, 1, 0)) return TJPF_BGRX;
    if (is(1, 2, 3)) return TJPF_XRGB;
    if (is(3, 2, 1)) return TJPF_XBGR;
    return -1;
}

const int kJpegSubsampling[4] = {TJSAMP_444, TJSAMP_420, TJSAMP_422, TJSAMP_GRAY};

bool growBytes(uint8_t** buf, size_t* size, size_t need) {
    if (need <= *size) return true;
    uint8_t* p = static_cast<uint8_t*>(realloc(*buf, need));
    if (!p) return false;
    *buf = p;
    *size = need;
    return true;
}

// Colours of a sub-rectangle, kept sorted by descending pixel count, with
// an open-addressed index from colour to position.
struct Palette {
    struct Entry {
        uint32_t colour;
        uint32_t count;
    };
    static constexpr int kSlots = 1024;
    Entry entries[256];
    int size = 0;
    int limit = 0;
    uint32_t keys[kSlots];
    int16_t where[kSlots];  // position of the colour, -1 for an empty slot

    static unsigned hash(uint32_t c) { return (c * 0x9E3779B1u) >> 22; }

    void reset(int maxColours) {
        size = 0;
        limit = maxColours < 256 ? maxColours : 256;
        memset(where, 0xFF, sizeof where);
    }
    int slotOf(uint32_t c) const {
        unsigned i = hash(c);
        while (where[i] >= 0 && keys[i] != c) i = (i + 1) & (kSlots - 1);
        return static_cast<int>(i);
    }
    int indexOf(uint32_t c) const {
        const int s = slotOf(c);
        return where[s] >= 0 ? where[s] : 0;
    }
    void place(int pos, const Entry& e) {
        entries[pos] = e;
        where[slotOf(e.colour)] = static_cast<int16_t>(pos);
    }
    // Adds count pixels of colour c; false when a new colour does not fit.
    bool add(uint32_t c, uint32_t count) {
        const int s = slotOf(c);
        if (where[s] >= 0) {
            int pos = where[s];
            Entry e = entries[pos];
            e.count += count;
            while (pos > 0 && entries[pos - 1].count < e.count) {
                place(pos, entries[pos - 1]);
                pos--;
            }
            place(pos, e);
            return true;
        }
        if (size >= limit) return false;
        int pos = size;
        while (pos > 0 && entries[pos - 1].count < count) {
            place(pos, entries[pos - 1]);
            pos--;
        }
        keys[s] = c;
        where[s] = static_cast<int16_t>(pos);
        entries[pos] = Entry{c, count};
        size++;
        return true;
    }
};

}  // namespace

// The session's Tight working state (opaque to the public headers).
struct rfbTightState {
    tjhandle jpeg = nullptr;
    Palette palette;
    uint8_t* data = nullptr;  // bitmap or palette indices of a sub-rectangle
    size_t dataSize = 0;
    uint8_t* rgb = nullptr;   // pixels converted to 8-bit RGB for JPEG and PNG
    size_t rgbSize = 0;
};

namespace {

// Where the pixels of a sub-rectangle are read from while coding it.
struct PixelSource {
    const uint8_t* base;
    int stride;
    uint32_t mask;
};

// Result of counting the colours of a sub-rectangle: 0 full colour, 1 one
// colour, 2 two colours (background c0, foreground c1), 3 or more a palette.
struct ColourCount {
    int n;
    uint32_t c0, c1;
};

template <int BPP>
ColourCount countColours(const PixelSource& src, int w, int h, int maxColours, bool paletteAllowed, Palette& pal) {
    const uint32_t mask = src.mask;
    const uint32_t c0 = load<BPP>(src.base) & mask;
    uint32_t c1 = 0, v = 0;
    uint32_t n0 = 0, n1 = 0;
    int r = 0, c = 0;
    const uint8_t* row = src.base;

    // up to the first pixel of another colour
    for (; r < h; r++, c = 0) {
        row = src.base + static_cast<ptrdiff_t>(r) * src.stride;
        for (; c < w; c++) {
            if ((load<BPP>(row + c * BPP) & mask) != c0) goto second;
        }
    }
    return ColourCount{1, c0, c0};

second:
    if (maxColours < 2) return ColourCount{0, 0, 0};
    n0 = static_cast<uint32_t>(r) * w + c;
    c1 = load<BPP>(row + c * BPP) & mask;
    c++;
    for (; r < h; r++, c = 0) {
        row = src.base + static_cast<ptrdiff_t>(r) * src.stride;
        for (; c < w; c++) {
            v = load<BPP>(row + c * BPP) & mask;
            if (v == c0)
                n0++;
            else if (v == c1)
                n1++;
            else
                goto third;
        }
    }
    return n0 > n1 ? ColourCount{2, c0, c1} : ColourCount{2, c1, c0};

third:
    if (!paletteAllowed) return ColourCount{0, 0, 0};
    pal.reset(maxColours);
    pal.add(c0, n0);
    pal.add(c1, n1);
    {
        uint32_t run = v, runLen = 0;
        for (; r < h; r++, c = 0) {
            row = src.base + static_cast<ptrdiff_t>(r) * src.stride;
            for (; c < w; c++) {
                v = load<BPP>(row + c * BPP) & mask;
                if (v == run) {
                    runLen++;
                } else {
                    if (!pal.add(run, runLen)) return ColourCount{0, 0, 0};
                    run = v;
                    runLen = 1;
                }
            }
        }
        if (!pal.add(run, runLen)) return ColourCount{0, 0, 0};
    }
    return ColourCount{pal.size, 0, 0};
}

// Rows of ceil(w/8) bytes, most significant bit first, 1 where the pixel is
// not the background.
template <int BPP>
void encodeMono(const PixelSource& src, int w, int h, uint32_t bg, uint8_t* out) {
    for (int r = 0; r < h; r++) {
        const uint8_t* row = src.base + static_cast<ptrdiff_t>(r) * src.stride;
        for (int c = 0; c < w; c += 8) {
            const int n = w - c < 8 ? w - c : 8;
            unsigned byte = 0;
            for (int k = 0; k < n; k++)
                if ((load<BPP>(row + (c + k) * BPP) & src.mask) != bg) byte |= 0x80u >> k;
            *out++ = static_cast<uint8_t>(byte);
        }
    }
}

template <int BPP>
void encodeIndexed(const PixelSource& src, int w, int h, const Palette& pal, uint8_t* out) {
    uint32_t last = load<BPP>(src.base) & src.mask;
    uint8_t idx = static_cast<uint8_t>(pal.indexOf(last));
    for (int r = 0; r < h; r++) {
        const uint8_t* row = src.base + static_cast<ptrdiff_t>(r) * src.stride;
        for (int c = 0; c < w; c++) {
            const uint32_t v = load<BPP>(row + c * BPP) & src.mask;
            if (v != last) {
                last = v;
                idx = static_cast<uint8_t>(pal.indexOf(v));
            }
            *out++ = idx;
        }
    }
}

template <int BPP>
bool isSolid(const uint8_t* fb, int bpr, int x, int y, int w, int h, uint32_t colour) {
    for (int r = y; r < y + h; r++) {
        const uint8_t* p = fb + static_cast<ptrdiff_t>(r) * bpr + static_cast<ptrdiff_t>(x) * BPP;
        for (int i = 0; i < w; i++)
            if (load<BPP>(p + i * BPP) != colour) return false;
    }
    return true;
}

using SolidFn = bool (*)(const uint8_t*, int, int, int, int, int, uint32_t);
using CountFn = ColourCount (*)(const PixelSource&, int, int, int, bool, Palette&);
using MonoFn = void (*)(const PixelSource&, int, int, uint32_t, uint8_t*);
using IndexedFn = void (*)(const PixelSource&, int, int, const Palette&, uint8_t*);

struct Ops {
    CountFn count;
    MonoFn mono;
    IndexedFn indexed;
};

template <int BPP>
constexpr Ops kOps = {countColours<BPP>, encodeMono<BPP>, encodeIndexed<BPP>};

Ops opsFor(int bpp) {
    switch (bpp) {
    case 1: return kOps<1>;
    case 2: return kOps<2>;
    default: return kOps<4>;
    }
}

SolidFn solidFor(int bpp) {
    switch (bpp) {
    case 1: return isSolid<1>;
    case 2: return isSolid<2>;
    case 3: return isSolid<3>;
    default: return isSolid<4>;
    }
}

// PNG output goes into the session's post-encode buffer.
struct PngSink {
    rfbClientPtr cl;
    size_t len;
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    rfbClientPtr cl = sink->cl;
    const size_t need = sink->len + n;
    if (need > static_cast<size_t>(cl->postEncodeBufSize)) {
        size_t want = static_cast<size_t>(cl->postEncodeBufSize) * 2;
        if (want < need) want = need;
        if (!rastra::growBuffer(&cl->postEncodeBuf, &cl->postEncodeBufSize, want)) png_error(png, "out of memory");
    }
    memcpy(cl->postEncodeBuf + sink->len, data, n);
    sink->len = need;
}

void pngFlush(png_structp) {}
png_voidp pngMalloc(png_structp, png_alloc_size_t n) { return malloc(n); }
void pngFree(png_structp, png_voidp p) { free(p); }
void pngError(png_structp png, png_const_charp msg) {
    rfbErr("PNG Error: %s\n", msg);
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// One call of the Tight coder on one session.
class Coder {
public:
    Coder(rfbClientPtr client, rastra::UpdateWriter& out, int variant)
        : cl_(client), out_(out), st_(client->tightState), variant_(variant) {
        view_ = cl_->viewScreen ? cl_->viewScreen : cl_->screen;
        sf_ = &view_->screenFormat;
        fb_ = reinterpret_cast<const uint8_t*>(view_->frameBuffer);
        bpr_ = view_->bytesPerRow;
        sbpp_ = view_->bitsPerPixel / 8;
        cbpp_ = cl_->format.bitsPerPixel / 8;

        compression_ = cl_->tightCompression < 0 ? 0 : cl_->tightCompression > 9 ? 9 : cl_->tightCompression;
        quality_ = cl_->jpegQuality <= 0 ? -1 : cl_->jpegQuality > 100 ? 100 : cl_->jpegQuality;
        subsampling_ = cl_->jpegSubsampling < 0 ? 0 : cl_->jpegSubsampling > 3 ? 3 : cl_->jpegSubsampling;
        int level;
        if (quality_ != -1)
            level = compression_ < 1 ? 1 : compression_ > 2 ? 2 : compression_;
        else
            level = compression_ <= 1 ? compression_ : 1;
        if (compression_ == 9) level = 3;
        conf_ = &tightLevelTable[level];

        const rfbPixelFormat& cf = cl_->format;
        pixel24_ = cf.bitsPerPixel == 32 && cf.depth == 24 && cf.redMax == 255 && cf.greenMax == 255 &&
                   cf.blueMax == 255;
        tpixelSize_ = pixel24_ ? 3 : cbpp_;
        png_ = variant_ == rfbEncodingTightPng && sbpp_ != 1 && cbpp_ != 1;
        solid_ = solidFor(sbpp_);
    }

    // The Tight coder on one rectangle: one-colour areas first, the rest
    // through the simple sender.
    bool rect(int x, int y, int w, int h) {
        for (;;) {
            out_.flush();  // each Tight rectangle starts on an empty buffer
            if (!cl_->wantsLastRect || static_cast<long>(w) * h < kMinSplitRectSize) return simple(x, y, w, h);

            const int maxRows = conf_->maxRectSize / (w < conf_->maxRectWidth ? w : conf_->maxRectWidth);
            bool found = false;
            int xb = 0, yb = 0, wb = 0, hb = 0;
            for (int dy = y; dy < y + h && !found; dy += kTile) {
                // keep what lies above within one sub-rectangle's height
                if (dy - y >= maxRows) {
                    if (!simple(x, y, w, maxRows)) return false;
                    y += maxRows;
                    h -= maxRows;
                }
                const int dh = y + h - dy < kTile ? y + h - dy : kTile;
                for (int dx = x; dx < x + w; dx += kTile) {
                    const int dw = x + w - dx < kTile ? x + w - dx : kTile;
                    uint32_t colour = pixelAt(dx, dy);
                    if (!solid_(fb_, bpr_, dx, dy, dw, dh, colour)) continue;
                    if (subsampling_ == 3 && quality_ != -1) colour = grey(colour);
                    int ws, hs;
                    bestSolidArea(dx, dy, x + w - dx, y + h - dy, colour, &ws, &hs);
                    const long area = static_cast<long>(ws) * hs;
                    if (area < kMinSolidSubrectSize && area != static_cast<long>(w) * h) continue;
                    xb = dx;
                    yb = dy;
                    wb = ws;
                    hb = hs;
                    extendSolidArea(x, y, w, h, colour, &xb, &yb, &wb, &hb);
                    found = true;
                    break;
                }
            }
            if (!found) return simple(x, y, w, h);

            if (yb != y && !simple(x, y, w, yb - y)) return false;
            if (xb != x && !rect(x, yb, xb - x, hb)) return false;
            if (!sendSolidArea(xb, yb, wb, hb)) return false;
            if (xb + wb != x + w && !rect(xb + wb, yb, x + w - (xb + wb), hb)) return false;
            if (yb + hb == y + h) return true;
            // what lies below: the same again
            h = y + h - (yb + hb);
            y = yb + hb;
        }
    }

private:
    uint32_t pixelAt(int x, int y) const {
        const uint8_t* p = fb_ + static_cast<ptrdiff_t>(y) * bpr_ + static_cast<ptrdiff_t>(x) * sbpp_;
        switch (sbpp_) {
        case 1: return load<1>(p);
        case 2: return load<2>(p);
        case 3: return load<3>(p);
        default: return load<4>(p);
        }
    }

    // The colour's grey level, its bytes read as 0x00RRGGBB; a grayscale
    // session compares tiles with it.
    uint32_t grey(uint32_t c) const {
        const double r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
        const uint32_t y = static_cast<uint32_t>(0.257 * r + 0.504 * g + 0.098 * b + 16);
        uint32_t v = y * 0x010101u;
        if (sbpp_ == 1) v &= 0xFF;
        if (sbpp_ == 2) v &= 0xFFFF;
        if (sbpp_ == 3) v &= 0xFFFFFF;
        return v;
    }

    // The largest one-colour area at (x, y) found in tile steps, within w x h.
    void bestSolidArea(int x, int y, int w, int h, uint32_t colour, int* wBest, int* hBest) const {
        int wb = 0, hb = 0, wPrev = w;
        for (int dy = y; dy < y + h; dy += kTile) {
            const int dh = y + h - dy < kTile ? y + h - dy : kTile;
            int dw = wPrev < kTile ? wPrev : kTile;
            if (!solid_(fb_, bpr_, x, dy, dw, dh, colour)) break;
            int dx = x + dw;
            while (dx < x + wPrev) {
                dw = x + wPrev - dx < kTile ? x + wPrev - dx : kTile;
                if (!solid_(fb_, bpr_, dx, dy, dw, dh, colour)) break;
                dx += dw;
            }
            wPrev = dx - x;
            if (static_cast<long>(wPrev) * (dy + dh - y) > static_cast<long>(wb) * hb) {
                wb = wPrev;
                hb = dy + dh - y;
            }
        }
        *wBest = wb;
        *hBest = hb;
    }

    // Grows the area row by row up and down, then column by column left and
    // right, within the rectangle (x, y, w, h).
    void extendSolidArea(int x, int y, int w, int h, uint32_t colour, int* xa, int* ya, int* wa, int* ha) const {
        int cy = *ya - 1;
        while (cy >= y && solid_(fb_, bpr_, *xa, cy, *wa, 1, colour)) cy--;
        *ha += *ya - (cy + 1);
        *ya = cy + 1;
        cy = *ya + *ha;
        while (cy < y + h && solid_(fb_, bpr_, *xa, cy, *wa, 1, colour)) cy++;
        *ha = cy - *ya;
        int cx = *xa - 1;
        while (cx >= x && solid_(fb_, bpr_, cx, *ya, 1, *ha, colour)) cx--;
        *wa += *xa - (cx + 1);
        *xa = cx + 1;
        cx = *xa + *wa;
        while (cx < x + w && solid_(fb_, bpr_, cx, *ya, 1, *ha, colour)) cx++;
        *wa = cx - *xa;
    }

    // Pieces of at most the level's width and pixel count.
    bool simple(int x, int y, int w, int h) {
        if (!growBuffers()) return fail("Memory allocation failure!\n");
        const int maxW = conf_->maxRectWidth;
        if (w <= maxW && static_cast<long>(w) * h <= conf_->maxRectSize) return subrect(x, y, w, h);
        const int partW = w < maxW ? w : maxW;
        const int maxRows = conf_->maxRectSize / partW;
        for (int dy = y; dy < y + h; dy += maxRows) {
            const int rh = y + h - dy < maxRows ? y + h - dy : maxRows;
            for (int dx = x; dx < x + w; dx += maxW) {
                const int rw = x + w - dx < maxW ? x + w - dx : maxW;
                if (!subrect(dx, dy, rw, rh)) return false;
            }
        }
        return true;
    }

    bool growBuffers() {
        const size_t before = static_cast<size_t>(conf_->maxRectSize) * cbpp_;
        // deflate output of incompressible data with its flush marker fits
        const size_t after = before + (before + 99) / 100 + 12 + 64;
        if (!rastra::growBuffer(&cl_->preEncodeBuf, &cl_->preEncodeBufSize, before)) return false;
        if (!rastra::growBuffer(&cl_->postEncodeBuf, &cl_->postEncodeBufSize, after)) return false;
        return growBytes(&st_->data, &st_->dataSize, static_cast<size_t>(conf_->maxRectSize));
    }

    bool subrect(int x, int y, int w, int h) {
        if (!out_.flushIfAbove(128) || !out_.rectHeader(x, y, w, h, variant_)) return false;
        rfbStatRecordEncodingSent(cl_, variant_, sz_rfbFramebufferUpdateRectHeader,
                                  sz_rfbFramebufferUpdateRectHeader + w * h * cbpp_);
        translated_ = false;
        direct_ = false;

        if (subsampling_ == 3 && quality_ != -1) return sendJpeg(x, y, w, h);

        const int pixels = w * h;
        int maxColours = pixels / conf_->idxMaxColorsDivisor;
        if (quality_ != -1) maxColours = conf_->palMaxColorsWithJPEG;
        if (maxColours < 2 && pixels >= conf_->monoMinRectSize) maxColours = 2;

        // Same width and channel sizes: count on the framebuffer itself and
        // convert only the colours found.
        const rfbPixelFormat& cf = cl_->format;
        direct_ = cbpp_ == sbpp_ && (sbpp_ == 2 || sbpp_ == 4) && cf.redMax == sf_->redMax &&
                  cf.greenMax == sf_->greenMax && cf.blueMax == sf_->blueMax;
        PixelSource src;
        if (direct_) {
            src.base = fb_ + static_cast<ptrdiff_t>(y) * bpr_ + static_cast<ptrdiff_t>(x) * sbpp_;
            src.stride = bpr_;
            src.mask = 0xFFFFFFFFu;
            if (cl_->translatePixels != rfbTranslateNone) {
                uint32_t m = (uint32_t{sf_->redMax} << (sf_->redShift & 31)) |
                             (uint32_t{sf_->greenMax} << (sf_->greenShift & 31)) |
                             (uint32_t{sf_->blueMax} << (sf_->blueShift & 31));
                if (sbpp_ == 2) m &= 0xFFFF;
                // the mask applies to pixels as stored
                if ((sf_->bigEndian != 0) != kHostBigEndian)
                    m = sbpp_ == 2 ? ((m >> 8) & 0xFF) | ((m & 0xFF) << 8) : __builtin_bswap32(m);
                src.mask = m;
            }
        } else {
            translate(x, y, w, h);
            src.base = reinterpret_cast<const uint8_t*>(cl_->preEncodeBuf);
            src.stride = w * cbpp_;
            src.mask = 0xFFFFFFFFu;
        }
        const Ops ops = opsFor(direct_ ? sbpp_ : cbpp_);
        const ColourCount cc = ops.count(src, w, h, maxColours, cbpp_ != 1, st_->palette);

        switch (cc.n) {
        case 0:
            if (quality_ != -1) return sendJpeg(x, y, w, h);
            return sendFullColour(x, y, w, h);
        case 1: {
            uint8_t pixel[4];
            colourToClient(&cc.c0, 1, pixel);
            return sendFill(pixel);
        }
        case 2:
            if (png_) return sendPng(x, y, w, h);
            return sendMono(src, ops, w, h, cc.c0, cc.c1);
        default:
            if (png_) return sendPng(x, y, w, h);
            return sendIndexed(src, ops, w, h);
        }
    }

    void translate(int x, int y, int w, int h) {
        char* src = view_->frameBuffer + static_cast<ptrdiff_t>(y) * bpr_ + static_cast<ptrdiff_t>(x) * sbpp_;
        cl_->translatePixels(cl_->translateTables, sf_, &cl_->format, src, cl_->preEncodeBuf, bpr_, w, h);
        translated_ = true;
    }

    // Colours as counted (framebuffer pixels or translated ones) in the
    // viewer's format.
    void colourToClient(const uint32_t* colours, int n, uint8_t* out) {
        if (!direct_) {
            for (int i = 0; i < n; i++) storePixel(out + i * cbpp_, colours[i], cbpp_);
            return;
        }
        uint8_t in[256 * 4];
        for (int i = 0; i < n; i++) storePixel(in + i * sbpp_, colours[i], sbpp_);
        cl_->translatePixels(cl_->translateTables, sf_, &cl_->format, reinterpret_cast<char*>(in),
                             reinterpret_cast<char*>(out), n * sbpp_, n, 1);
    }

    // A viewer pixel as sent: its own bytes, or red, green, blue for a
    // depth-24 viewer with 8-bit channels.
    int putTPixel(const uint8_t* pixel, uint8_t* out) const {
        if (!pixel24_) {
            memcpy(out, pixel, static_cast<size_t>(cbpp_));
            return cbpp_;
        }
        const rfbPixelFormat& f = cl_->format;
        const uint32_t v = pixelValue(pixel, 4, f.bigEndian != 0);
        out[0] = static_cast<uint8_t>(shr(v, f.redShift));
        out[1] = static_cast<uint8_t>(shr(v, f.greenShift));
        out[2] = static_cast<uint8_t>(shr(v, f.blueShift));
        return 3;
    }

    // Viewer pixels to 3-byte ones in place: each lands at or before its
    // 4-byte source.
    void packTPixels(uint8_t* data, int count) const {
        const rfbPixelFormat& f = cl_->format;
        const int shifts[3] = {f.redShift, f.greenShift, f.blueShift};
        int idx[3];
        bool bytewise = true;
        for (int c = 0; c < 3; c++) {
            bytewise = bytewise && shifts[c] % 8 == 0 && shifts[c] < 32;
            idx[c] = f.bigEndian ? 3 - shifts[c] / 8 : shifts[c] / 8;
        }
        if (!bytewise) {
            for (int i = 0; i < count; i++) putTPixel(data + 4 * i, data + 3 * i);
            return;
        }
        const int r = idx[0], g = idx[1], b = idx[2];
        const uint8_t* in = data;
        uint8_t* out = data;
        for (int i = 0; i < count; i++, in += 4, out += 3) {
            const uint8_t pr = in[r], pg = in[g], pb = in[b];
            out[0] = pr;
            out[1] = pg;
            out[2] = pb;
        }
    }

    bool sendSolidArea(int x, int y, int w, int h) {
        if (!out_.flushIfAbove(128) || !out_.rectHeader(x, y, w, h, variant_)) return false;
        rfbStatRecordEncodingSent(cl_, variant_, sz_rfbFramebufferUpdateRectHeader,
                                  sz_rfbFramebufferUpdateRectHeader + w * h * cbpp_);
        uint8_t pixel[4];
        char* src = view_->frameBuffer + static_cast<ptrdiff_t>(y) * bpr_ + static_cast<ptrdiff_t>(x) * sbpp_;
        cl_->translatePixels(cl_->translateTables, sf_, &cl_->format, src, reinterpret_cast<char*>(pixel), bpr_, 1,
                             1);
        return sendFill(pixel);
    }

    bool sendFill(const uint8_t* pixel) {
        uint8_t buf[5];
        buf[0] = kCtlFill;
        const int n = 1 + putTPixel(pixel, buf + 1);
        return out_.reserve(n) && appendBytes(buf, n);
    }

    bool sendMono(const PixelSource& src, const Ops& ops, int w, int h, uint32_t bg, uint32_t fg) {
        if (!out_.reserve(18 + 2 * cbpp_)) return false;
        const int z = conf_->monoZlibLevel;
        uint8_t head[3 + 2 * 4];
        head[0] = static_cast<uint8_t>((kStreamMono << 4) | kCtlExplicitFilter);
        head[1] = kFilterPalette;
        head[2] = 1;  // two colours
        const uint32_t colours[2] = {bg, fg};
        uint8_t pixels[8];
        colourToClient(colours, 2, pixels);
        int n = 3;
        n += putTPixel(pixels, head + n);
        n += putTPixel(pixels + cbpp_, head + n);
        if (!appendBytes(head, n)) return false;
        ops.mono(src, w, h, bg, st_->data);
        return compressData(kStreamMono, st_->data, (w + 7) / 8 * h, z);
    }

    bool sendIndexed(const PixelSource& src, const Ops& ops, int w, int h) {
        const Palette& pal = st_->palette;
        if (!out_.reserve(18 + pal.size * cbpp_)) return false;
        const int z = conf_->idxZlibLevel;
        uint8_t head[3 + 256 * 4];
        head[0] = static_cast<uint8_t>((kStreamIndexed << 4) | kCtlExplicitFilter);
        head[1] = kFilterPalette;
        head[2] = static_cast<uint8_t>(pal.size - 1);
        uint32_t colours[256];
        for (int i = 0; i < pal.size; i++) colours[i] = pal.entries[i].colour;
        uint8_t pixels[256 * 4];
        colourToClient(colours, pal.size, pixels);
        int n = 3;
        for (int i = 0; i < pal.size; i++) n += putTPixel(pixels + i * cbpp_, head + n);
        if (!appendBytes(head, n)) return false;
        ops.indexed(src, w, h, pal, st_->data);
        return compressData(kStreamIndexed, st_->data, w * h, z);
    }

    bool sendFullColour(int x, int y, int w, int h) {
        if (png_) return sendPng(x, y, w, h);
        if (!out_.reserve(13)) return false;
        const int z = conf_->rawZlibLevel;
        const uint8_t ctl = static_cast<uint8_t>(kStreamFullColour << 4);
        if (!appendBytes(&ctl, 1)) return false;
        if (!translated_) translate(x, y, w, h);
        uint8_t* data = reinterpret_cast<uint8_t*>(cl_->preEncodeBuf);
        const int count = w * h;
        if (pixel24_) packTPixels(data, count);
        return compressData(kStreamFullColour, data, count * tpixelSize_, z);
    }

    bool sendJpeg(int x, int y, int w, int h) {
        if (sbpp_ == 1) return sendFullColour(x, y, w, h);
        if (sbpp_ < 2) return fail("Error: JPEG requires 16-bit, 24-bit, or 32-bit pixel format.\n");
        if (!st_->jpeg) {
            st_->jpeg = tjInitCompress();
            if (!st_->jpeg) {
                rfbErr("JPEG Error: %s\n", tjGetErrorStr2(nullptr));
                return fail(nullptr);
            }
        }
        const unsigned long bound = TJBUFSIZE(w, h);
        if (!rastra::growBuffer(&cl_->postEncodeBuf, &cl_->postEncodeBufSize, bound))
            return fail("Memory allocation failure!\n");

        const uint8_t* src = fb_ + static_cast<ptrdiff_t>(y) * bpr_ + static_cast<ptrdiff_t>(x) * sbpp_;
        int pitch = bpr_;
        int format = directJpegFormat(*sf_);
        if (format < 0) {
            const size_t rowBytes = static_cast<size_t>(w) * 3;
            if (!growBytes(&st_->rgb, &st_->rgbSize, rowBytes * h)) return fail("Memory allocation failure!\n");
            for (int r = 0; r < h; r++) rowToRGB(*sf_, sbpp_, src + static_cast<ptrdiff_t>(r) * bpr_, w, st_->rgb + r * rowBytes);
            src = st_->rgb;
            pitch = static_cast<int>(rowBytes);
            format = TJPF_RGB;
        }
        unsigned char* out = reinterpret_cast<unsigned char*>(cl_->postEncodeBuf);
        unsigned long size = static_cast<unsigned long>(cl_->postEncodeBufSize);
        if (tjCompress2(st_->jpeg, src, w, pitch, h, format, &out, &size, kJpegSubsampling[subsampling_], quality_,
                        TJFLAG_NOREALLOC) != 0) {
            rfbErr("JPEG Error: %s\n", tjGetErrorStr2(st_->jpeg));
            return fail(nullptr);
        }
        if (!out_.reserve(13)) return false;
        const uint8_t ctl = kCtlJpeg;
        if (!appendBytes(&ctl, 1)) return false;
        return appendWithLength(out, static_cast<int>(size));
    }

    bool sendPng(int x, int y, int w, int h) {
        size_t len = 0;
        if (!encodePng(x, y, w, h, &len)) return fail(nullptr);
        if (!out_.reserve(13)) return false;
        const uint8_t ctl = kCtlPng;
        if (!appendBytes(&ctl, 1)) return false;
        return appendWithLength(reinterpret_cast<const uint8_t*>(cl_->postEncodeBuf), static_cast<int>(len));
    }

    // The rectangle as an 8-bit RGB PNG in the post-encode buffer.  Nothing
    // with a destructor lives here: libpng leaves by longjmp on errors.
    bool encodePng(int x, int y, int w, int h, size_t* outLen) {
        const size_t rowBytes = static_cast<size_t>(w) * 3;
        if (!growBytes(&st_->rgb, &st_->rgbSize, rowBytes)) return false;
        png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning, nullptr,
                                                    pngMalloc, pngFree);
        if (!png) return false;
        png_infop info = png_create_info_struct(png);
        if (!info) {
            png_destroy_write_struct(&png, nullptr);
            return false;
        }
        PngSink sink{cl_, 0};
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            return false;
        }
        png_set_write_fn(png, &sink, pngWrite, pngFlush);
        const TightPngLevel& lv = tightPngLevelTable[compression_];
        png_set_compression_level(png, lv.zlibLevel);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, lv.filters);
        png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        const uint8_t* src = fb_ + static_cast<ptrdiff_t>(y) * bpr_ + static_cast<ptrdiff_t>(x) * sbpp_;
        for (int r = 0; r < h; r++) {
            rowToRGB(*sf_, sbpp_, src + static_cast<ptrdiff_t>(r) * bpr_, w, st_->rgb);
            png_write_row(png, st_->rgb);
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        *outLen = sink.len;
        return true;
    }

    // n bytes of sub-rectangle data through stream s at zlib level z.
    bool compressData(int s, const uint8_t* data, int n, int z) {
        if (n < tightMinToCompress) return appendBytes(data, n);
        // Level 0 goes through the stream as stored blocks: no viewer reads
        // an uncompressed basic coding

        z_stream* zs = cl_->tightStreams[s];
        if (!zs) {
            zs = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
            if (!zs) return fail("Memory allocation failure!\n");
            cl_->tightStreams[s] = zs;
        }
        const size_t capacity = static_cast<size_t>(cl_->postEncodeBufSize);
        zs->next_out = reinterpret_cast<Bytef*>(cl_->postEncodeBuf);
        zs->avail_out = static_cast<uInt>(capacity);
        if (!cl_->tightStreamActive[s]) {
            zs->zalloc = Z_NULL;
            zs->zfree = Z_NULL;
            zs->opaque = Z_NULL;
            const int r = deflateInit2(zs, z, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
            if (r != Z_OK) return zlibFail("deflateInit2", zs, r);
            cl_->tightStreamActive[s] = RFB_TRUE;
            cl_->tightStreamLevel[s] = z;
        } else if (cl_->tightStreamLevel[s] != z) {
            const int r = deflateParams(zs, z, Z_DEFAULT_STRATEGY);
            if (r != Z_OK) return zlibFail("deflateParams", zs, r);
            cl_->tightStreamLevel[s] = z;
        }
        zs->next_in = const_cast<Bytef*>(data);
        zs->avail_in = static_cast<uInt>(n);
        const int r = deflate(zs, Z_SYNC_FLUSH);
        if (r != Z_OK || zs->avail_in != 0 || zs->avail_out == 0) return zlibFail("deflate", zs, r);
        const int produced = static_cast<int>(capacity - zs->avail_out);
        return appendWithLength(reinterpret_cast<const uint8_t*>(cl_->postEncodeBuf), produced);
    }

    // The compact length, then the bytes.
    bool appendWithLength(const uint8_t* data, int len) {
        if (len < 0 || len > 0x3FFFFF) return fail("Tight: data too long for a compact length\n");
        uint8_t b[3];
        int n = 0;
        b[n++] = static_cast<uint8_t>(len & 0x7F);
        if (len > 0x7F) {
            b[0] |= 0x80;
            b[n++] = static_cast<uint8_t>((len >> 7) & 0x7F);
            if (len > 0x3FFF) {
                b[1] |= 0x80;
                b[n++] = static_cast<uint8_t>(len >> 14);
            }
        }
        if (!appendBytes(b, n)) return false;
        return appendBytes(data, len);
    }

    // Copies bytes into the update buffer, flushing it whenever it is full:
    // the same bytes on the wire as piece-wise flushing, in fewer writes.
    bool appendBytes(const uint8_t* data, int len) {
        rfbStatRecordEncodingSentAdd(cl_, variant_, len);
        return out_.append(data, static_cast<size_t>(len));
    }

    // A failure that is not a write: the viewer has part of a rectangle
    // and would misread what follows, so the connection ends here.
    bool fail(const char* message) {
        if (message) rfbErr("%s", message);
        rfbCloseClient(cl_);
        return false;
    }

    bool zlibFail(const char* what, z_stream* zs, int r) {
        rfbErr("Tight: %s failed: %s\n", what, zs->msg ? zs->msg : zError(r));
        return fail(nullptr);
    }

    rfbClientPtr cl_;
    rastra::UpdateWriter& out_;
    rfbTightState* st_;
    int variant_;
    rfbScreen* view_;
    rfbPixelFormat* sf_;
    const uint8_t* fb_;
    int bpr_, sbpp_, cbpp_;
    int compression_, quality_, subsampling_;
    const TightLevel* conf_;
    bool pixel24_;
    int tpixelSize_;
    bool png_;
    SolidFn solid_;
    bool direct_ = false;
    bool translated_ = false;
};

bool sendTight(rfbClientPtr cl, rastra::UpdateWriter& out, int x, int y, int w, int h, int variant) {
    const char* name = variant == rfbEncodingTight ? "rfbSendRectEncodingTight" : "rfbSendRectEncodingTightPng";
    if (w <= 0 || h <= 0) return true;
    if (!rastra::rectInsideView(cl, x, y, w, h, name)) return false;
    rfbScreen* view = cl->viewScreen ? cl->viewScreen : cl->screen;
    const int cbpp = cl->format.bitsPerPixel, sbpp = view->bitsPerPixel;
    if ((cbpp != 8 && cbpp != 16 && cbpp != 32) || (sbpp != 8 && sbpp != 16 && sbpp != 24 && sbpp != 32)) {
        rfbErr("%s: cannot code %d bits per pixel for a viewer of %d\n", name, sbpp, cbpp);
        rfbCloseClient(cl);
        return false;
    }
    if (!cl->tightState) {
        cl->tightState = new (std::nothrow) rfbTightState;
        if (!cl->tightState) {
            rfbErr("Memory allocation failure!\n");
            rfbCloseClient(cl);
            return false;
        }
    }
    cl->tightVariant = variant;
    Coder coder(cl, out, variant);
    return coder.rect(x, y, w, h);
}

}  // namespace

bool rastra::encodeTight(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    return sendTight(cl, out, x, y, w, h, rfbEncodingTight);
}

bool rastra::encodeTightPng(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h) {
    return sendTight(cl, out, x, y, w, h, rfbEncodingTightPng);
}

extern "C" {

int rfbNumCodedRectsTight(rfbClientPtr cl, int /*x*/, int /*y*/, int w, int h) {
    // every level shares the two limits
    const TightLevel& lv = tightLevelTable[0];
    if (cl->wantsLastRect && static_cast<long>(w) * h >= kMinSplitRectSize) return 0;
    if (w <= lv.maxRectWidth && static_cast<long>(w) * h <= lv.maxRectSize) return 1;
    const int partW = w < lv.maxRectWidth ? w : lv.maxRectWidth;
    const int maxRows = lv.maxRectSize / partW;
    return ((w - 1) / lv.maxRectWidth + 1) * ((h - 1) / maxRows + 1);
}

void rfbFreeTightData(rfbClientPtr cl) {
    rfbTightState* st = cl->tightState;
    if (st) {
        if (st->jpeg) tjDestroy(st->jpeg);
        free(st->data);
        free(st->rgb);
        delete st;
        cl->tightState = nullptr;
    }
    for (int i = 0; i < 4; i++) {
        if (cl->tightStreams[i]) {
            if (cl->tightStreamActive[i]) deflateEnd(cl->tightStreams[i]);
            free(cl->tightStreams[i]);
            cl->tightStreams[i] = nullptr;
        }
        cl->tightStreamActive[i] = RFB_FALSE;
    }
}

// Tight state is per session and goes with the session; kept for callers
// that still call it when a screen goes.
void rfbTightCleanup(rfbScreen* /*screen*/) {}

}  // extern "C"
