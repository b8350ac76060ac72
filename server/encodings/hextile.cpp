// Hextile rectangles: 16x16 tiles, each sent as raw pixels or as a
// background plus solid subrectangles, with the background and foreground
// carried over from tile to tile within one rectangle.
//
// Speed: a band of 16 rows is translated in one call into the session's
// scratch buffer (or read in place when the viewer's format is the
// framebuffer's); each tile row becomes 16-bit masks of compared pixels
// (SSE2, or AVX2 where the processor has it), so the colour test, the
// subrectangle search and the decision to send a tile raw run on masks
// rather than on pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <rastra/rfb.h>

#include "protocol/rfbswap.h"
#include "server/encodings/encoder_state.h"
#include "server/encodings/pixelmask.h"

namespace {

constexpr int kTileSize = 16;
// Mask reads take 16 pixels at a time (17 for the right-neighbour test),
// past the end of a narrow tile's row: the buffers they read keep this
// much slack after their pixels.
constexpr size_t kReadSlack = (kTileSize + 1) * 4;

enum : uint8_t {
    kRaw = 1,
    kBackgroundSpecified = 2,
    kForegroundSpecified = 4,
    kAnySubrects = 8,
    kSubrectsColoured = 16,
};

inline uint8_t packNibbles(int hi, int lo) { return static_cast<uint8_t>((hi << 4) | lo); }

template <typename T>
inline void putPixel(char* p, T v) {
    memcpy(p, &v, sizeof(T));
}

// One tile row; full rows are a fixed-size copy the compiler keeps in
// vector registers.
template <typename T>
inline void copyRow(void* dst, const T* src, int n) {
    if (n == kTileSize)
        memcpy(dst, src, kTileSize * sizeof(T));
    else
        memcpy(dst, src, static_cast<size_t>(n) * sizeof(T));
}

using rastra::pixelmask::BaseOps;
#if RASTRA_PIXELMASK_AVX2
using rastra::pixelmask::Avx2Ops;
#endif

// Two-colour tile: the subrectangles of the foreground, found on one bit
// mask per row (bit x set where the pixel is not the background).  Returns
// the bytes written at out (count byte first), or -1 when the list would
// exceed the tile's raw size.  (Kept out of line, as is the coloured
// search: their own registers matter more than the call.)
__attribute__((noinline)) int monoSubrects(uint32_t* m, int h, int rawBytes, char* out) {
    int len = 1;
    int n = 0;
    for (int y = 0; y < h; y++) {
        while (m[y]) {
            const int x = __builtin_ctz(m[y]);
            const int hx = x + __builtin_ctz(~(m[y] >> x)) - 1;
            int vx = hx, hy = y, vy = y;
            bool growing = true;
            for (int j = y + 1; j < h; j++) {
                const uint32_t v = m[j] >> x;
                if (!(v & 1)) break;
                const int i = x + __builtin_ctz(~v) - 1;
                if (growing) {
                    if (i >= hx)
                        hy = j;
                    else
                        growing = false;
                }
                if (i < vx) vx = i;
                vy = j;
            }
            int rw, rh;
            if ((hx - x + 1) * (hy - y + 1) > (vx - x + 1) * (vy - y + 1)) {
                rw = hx - x + 1;
                rh = hy - y + 1;
            } else {
                rw = vx - x + 1;
                rh = vy - y + 1;
            }
            if (len + 2 > rawBytes) return -1;
            out[len] = static_cast<char>(packNibbles(x, y));
            out[len + 1] = static_cast<char>(packNibbles(rw - 1, rh - 1));
            len += 2;
            n++;
            const uint32_t clear = ~(((uint32_t{1} << rw) - 1) << x);
            for (int j = y; j < y + rh; j++) m[j] &= clear;
        }
    }
    out[0] = static_cast<char>(n);
    return len;
}

// Tile of three or more colours.  The pixels are read once, into masks
// per row: alive (not background and not yet in a subrectangle), right
// (bit x: pixel x equals pixel x + 1) and down (bit x: the pixel equals
// the one below it).  A pixel equals the search's colour c exactly when it
// is alive and linked to the subrectangle's first pixel by equal
// neighbours, which is what painting sent subrectangles with the
// background would give; so the search runs on bits.
struct ColouredMasks {
    uint32_t alive[kTileSize + 1], right[kTileSize], down[kTileSize];
};

// Fills the masks row by row, counting on the way the pixels whose left
// and upper neighbours (where they exist) differ from them.  The search
// partitions the non-background pixels into solid rectangles, each with
// one top-left corner, and only such a pixel can be one: so their number
// bounds the subrectangle count from below, and a tile where it exceeds
// maxSubrects is sent raw at once (photographic tiles end here after a few
// rows).  The first `known` rows of alive are already filled in.
template <typename T, typename Ops>
bool prepareColoured(const T* px, int stride, int w, int h, T bg, int known, int maxSubrects, ColouredMasks& m) {
    const uint32_t rowBits = (uint32_t{1} << w) - 1;
    int corners = 0;
    for (int y = 0; y < h; y++) {
        const T* row = px + y * stride;
        if (y >= known) m.alive[y] = ~Ops::eq(row, bg) & rowBits;
        m.right[y] = Ops::pairs(row, row + 1) & (rowBits >> 1);
        uint32_t c = m.alive[y] & ~(m.right[y] << 1);
        if (y > 0) {
            m.down[y - 1] = Ops::pairs(row - stride, row) & rowBits;
            c &= ~m.down[y - 1];
        }
        corners += Ops::pop(c);
        if (corners > maxSubrects) return false;
    }
    return true;
}

// Bits set in a tile row's mask (the baseline target has no popcount
// instruction).
inline int pop16(uint32_t v) {
    v = v - ((v >> 1) & 0x5555u);
    v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
    v = (v + (v >> 4)) & 0x0F0Fu;
    return static_cast<int>((v + (v >> 8)) & 0x1Fu);
}

// The coloured subrectangles; same result convention as monoSubrects.
template <typename T>
__attribute__((noinline)) int colouredSubrects(const T* px, int stride, int h, ColouredMasks& m, int rawBytes, char* out) {
    constexpr int P = sizeof(T);
    constexpr int kEntry = P + 2;
    uint32_t* alive = m.alive;
    // entries that fit in the tile's raw size after the count byte
    const int maxN = (rawBytes - 1) / kEntry;
    char* o = out + 1;
    int n = 0;
    for (int y = 0; y < h; y++) {
        uint32_t rem = alive[y];
        if (!rem) continue;
        const T* row = px + y * stride;
        // Pixels of this row linked to no equal alive neighbour on the right
        // or below are single-pixel subrectangles; what is sent from this row
        // before reaching such a pixel cannot change that.  Runs of them go
        // out without a search; the other pixels seed one.
        const uint32_t seeds = rem & ((m.right[y] & (rem >> 1)) | (y + 1 < h ? m.down[y] & alive[y + 1] : 0));
        while (rem) {
            const uint32_t pend = seeds & rem;
            const uint32_t first = pend & (0u - pend);
            const uint32_t singles = rem & (first - 1);  // all of rem when pend is empty
            if (singles) {
                n += pop16(singles);
                if (n > maxN) return -1;
                uint32_t sb = singles;
                do {
                    const int x = __builtin_ctz(sb);
                    putPixel(o, row[x]);
                    o[P] = static_cast<char>(packNibbles(x, y));
                    o[P + 1] = 0;
                    o += kEntry;
                    sb &= sb - 1;
                } while (sb);
            }
            if (!pend) break;
            if (++n > maxN) return -1;
            const int x = __builtin_ctz(pend);
            const int hx = x + __builtin_ctz(~((m.right[y] & (alive[y] >> 1)) >> x));
            int vx = hx, hy = y, vy = y;
            bool growing = true;
            for (int j = y + 1; j < h; j++) {
                if (!((m.down[j - 1] & alive[j]) >> x & 1)) break;
                const int i = x + __builtin_ctz(~((m.right[j] & (alive[j] >> 1)) >> x));
                growing = growing && i >= hx;
                hy = growing ? j : hy;
                vx = i < vx ? i : vx;
                vy = j;
            }
            // selects rather than branches: which one wins is anyone's guess
            const bool horizontal = (hx - x + 1) * (hy - y + 1) > (vx - x + 1) * (vy - y + 1);
            const int rw = (horizontal ? hx : vx) - x + 1;
            const int rh = (horizontal ? hy : vy) - y + 1;
            putPixel(o, row[x]);
            o[P] = static_cast<char>(packNibbles(x, y));
            o[P + 1] = static_cast<char>(packNibbles(rw - 1, rh - 1));
            o += kEntry;
            const uint32_t clear = ~(((uint32_t{1} << rw) - 1) << x);
            // most subrectangles are one or two rows high (alive has a spare
            // row after the tile's last)
            alive[y] &= clear;
            alive[y + 1] &= rh > 1 ? clear : ~0u;
            for (int j = y + 2; j < y + rh; j++) alive[j] &= clear;
            // what is left of this row after the seed
            rem = alive[y] & ~((first << 1) - 1);
        }
    }
    out[0] = static_cast<char>(n);
    return static_cast<int>(o - out);
}

// Carry-over state of one rectangle.
template <typename T>
struct Colours {
    bool bgValid = false, fgValid = false;
    T bg = 0, fg = 0;
};

// Codes one tile at out; px is the tile's first pixel, rows stride pixels
// apart, readable 17 pixels from the start of each row.  Returns the bytes
// written.
template <typename T, typename Ops>
int codeTile(const T* px, int stride, int tw, int th, Colours<T>& st, char* out) {
    constexpr int P = sizeof(T);
    const int rawBytes = tw * th * P;
    const uint32_t rowBits = (uint32_t{1} << tw) - 1;

    // colour test on masks: m1 marks colour 1 (the first pixel), m2 colour 2
    // (the first other pixel); rows are compared only as far as the test
    // needs them
    const T c1 = px[0];
    uint32_t m1[kTileSize], m2[kTileSize];
    T c2 = 0;
    int rows = 0;  // rows with both masks known
    int firstOther = -1, third = -1;
    for (; rows < th; rows++) {
        const T* row = px + rows * stride;
        m1[rows] = Ops::eq(row, c1) & rowBits;
        if (firstOther < 0) {
            m2[rows] = 0;
            if (m1[rows] == rowBits) continue;
            firstOther = rows;
            c2 = row[__builtin_ctz(~m1[rows] & rowBits)];
        }
        m2[rows] = Ops::eq(row, c2) & rowBits;
        if ((m1[rows] | m2[rows]) != rowBits) {
            third = rows++;
            break;
        }
    }
    const bool solid = firstOther < 0;
    const bool mono = third < 0;
    int n1 = tw * th, n2 = 0;
    if (!solid) {
        // counts over the pixels before the first third colour
        const int lastRow = mono ? th - 1 : third;
        const uint32_t lastBits = mono ? rowBits : (uint32_t{1} << __builtin_ctz(~(m1[third] | m2[third]) & rowBits)) - 1;
        n1 = n2 = 0;
        for (int j = 0; j < lastRow; j++) {
            n1 += Ops::pop(m1[j]);
            n2 += Ops::pop(m2[j]);
        }
        n1 += Ops::pop(m1[lastRow] & lastBits);
        n2 += Ops::pop(m2[lastRow] & lastBits);
    }
    const bool bgIsFirst = n1 > n2;
    const T newBg = bgIsFirst ? c1 : c2;
    const T newFg = bgIsFirst ? c2 : c1;

    uint8_t mask = 0;
    int len = 1;
    if (!st.bgValid || newBg != st.bg) {
        st.bgValid = true;
        st.bg = newBg;
        mask |= kBackgroundSpecified;
        putPixel(out + len, newBg);
        len += P;
    }
    if (solid) {
        out[0] = static_cast<char>(mask);
        return len;
    }
    mask |= kAnySubrects;
    int listLen;
    if (mono) {
        if (!st.fgValid || newFg != st.fg) {
            st.fgValid = true;
            st.fg = newFg;
            mask |= kForegroundSpecified;
            putPixel(out + len, newFg);
            len += P;
        }
        // the foreground pixels: colour 2's mask if colour 1 is the background
        listLen = monoSubrects(bgIsFirst ? m2 : m1, th, rawBytes, out + len);
    } else {
        st.fgValid = false;
        mask |= kSubrectsColoured;
        // the rows the colour test compared already give their alive masks
        ColouredMasks cm;
        for (int j = th; j <= kTileSize; j++) cm.alive[j] = 0;
        const uint32_t* bgMask = bgIsFirst ? m1 : m2;
        for (int j = 0; j < rows; j++) cm.alive[j] = ~bgMask[j] & rowBits;
        if (prepareColoured<T, Ops>(px, stride, tw, th, newBg, rows, (rawBytes - 1) / (P + 2), cm))
            listLen = colouredSubrects(px, stride, th, cm, rawBytes, out + len);
        else
            listLen = -1;
    }
    if (listLen >= 0) {
        out[0] = static_cast<char>(mask);
        return len + listLen;
    }
    // raw tile; the viewer forgets both colours after it
    st.bgValid = st.fgValid = false;
    out[0] = static_cast<char>(kRaw);
    char* dst = out + 1;
    for (int j = 0; j < th; j++, dst += tw * P) copyRow(dst, px + j * stride, tw);
    return 1 + rawBytes;
}

template <typename T, typename Ops>
bool sendTiles(rfbClientPtr cl, int rx, int ry, int rw, int rh) {
    constexpr int P = sizeof(T);
    // after this test a tile's worst case (mask, two pixels, 256 pixels) fits
    constexpr int kFlushAbove = rfbUpdateBufferSize - (1 + (2 + kTileSize * kTileSize) * P);
    rfbScreen* view = cl->viewScreen;
    const int srcBytesPerPixel = view->bitsPerPixel / 8;

    // a band of 16 rows in the viewer's format, in the session's scratch
    // buffer; tile by tile through a local buffer if that cannot grow
    const size_t bandBytes = static_cast<size_t>(rw) * kTileSize * P + kReadSlack;
    bool banded = bandBytes <= static_cast<size_t>(cl->preEncodeBufSize);
    if (!banded && bandBytes <= 0x7fffffff) {
        if (char* p = static_cast<char*>(realloc(cl->preEncodeBuf, bandBytes))) {
            cl->preEncodeBuf = p;
            cl->preEncodeBufSize = static_cast<int>(bandBytes);
            banded = true;
        }
    }
    alignas(16) char tileBuf[kTileSize * kTileSize * P + kReadSlack];
    T* tile = reinterpret_cast<T*>(tileBuf);
    Colours<T> st;
    long long sent = 0;  // payload bytes, counted once at the end

    // When the viewer's format is the framebuffer's, translation is a plain
    // copy: the tiles are then read in place, except where the mask reads
    // would run past the framebuffer's end.
    const bool inPlace = cl->translatePixels == rfbTranslateNone && srcBytesPerPixel == P &&
                         view->bytesPerRow % P == 0 && reinterpret_cast<uintptr_t>(view->frameBuffer) % P == 0;

    for (int y = ry; y < ry + rh; y += kTileSize) {
        const int th = ry + rh - y < kTileSize ? ry + rh - y : kTileSize;
        char* srcRow = view->frameBuffer + static_cast<ptrdiff_t>(y) * view->bytesPerRow;
        // the last tile's mask reads end 17 pixels from its start
        const bool direct = inPlace && static_cast<long long>(y + th - 1) * view->bytesPerRow +
                                               static_cast<long long>(rx + rw + 16) * P <=
                                           static_cast<long long>(view->height - 1) * view->bytesPerRow +
                                               static_cast<long long>(view->width) * P;
        const T* band = direct ? reinterpret_cast<const T*>(srcRow + rx * P) : reinterpret_cast<const T*>(cl->preEncodeBuf);
        const int bandStride = direct ? view->bytesPerRow / P : rw;
        if (banded && !direct)
            cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format, srcRow + rx * srcBytesPerPixel,
                                cl->preEncodeBuf, view->bytesPerRow, rw, th);
        for (int x = rx; x < rx + rw; x += kTileSize) {
            const int tw = rx + rw - x < kTileSize ? rx + rw - x : kTileSize;
            if (cl->outLen > kFlushAbove && !rfbSendUpdateBuf(cl)) {
                rfbStatRecordEncodingSentAdd(cl, rfbEncodingHextile, static_cast<int>(sent));
                return false;
            }
            const T* px;
            int stride;
            if (banded || direct) {
                px = band + (x - rx);
                stride = bandStride;
            } else {
                cl->translatePixels(cl->translateTables, &view->screenFormat, &cl->format,
                                    srcRow + x * srcBytesPerPixel, reinterpret_cast<char*>(tile), view->bytesPerRow,
                                    tw, th);
                px = tile;
                stride = tw;
            }
            // Tiles read 16 short rows a whole row of the framebuffer apart,
            // a pattern the hardware does not prefetch: ask for the rows of
            // the tile after next while this one is coded.
            if (x + 2 * kTileSize < rx + rw && (banded || direct))
                for (int j = 0; j < th; j++) __builtin_prefetch(px + 2 * kTileSize + j * stride);
            const int len = codeTile<T, Ops>(px, stride, tw, th, st, cl->outBuf + cl->outLen);
            cl->outLen += len;
            sent += len;
        }
    }
    rfbStatRecordEncodingSentAdd(cl, rfbEncodingHextile, static_cast<int>(sent));
    return true;
}

#if RASTRA_PIXELMASK_AVX2
// Everything inlined into these, so that the whole tile coder is compiled
// for the wider instructions.
RASTRA_AVX2 __attribute__((flatten)) bool sendTiles8Avx2(rfbClientPtr cl, int rx, int ry, int rw, int rh) {
    return sendTiles<uint8_t, Avx2Ops>(cl, rx, ry, rw, rh);
}
RASTRA_AVX2 __attribute__((flatten)) bool sendTiles16Avx2(rfbClientPtr cl, int rx, int ry, int rw, int rh) {
    return sendTiles<uint16_t, Avx2Ops>(cl, rx, ry, rw, rh);
}
RASTRA_AVX2 __attribute__((flatten)) bool sendTiles32Avx2(rfbClientPtr cl, int rx, int ry, int rw, int rh) {
    return sendTiles<uint32_t, Avx2Ops>(cl, rx, ry, rw, rh);
}
bool haveAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return yes;
}
#define RASTRA_DISPATCH(bits)                                                                 \
    if (haveAvx2()) return sendTiles##bits##Avx2(cl, rx, ry, rw, rh);
#else
#define RASTRA_DISPATCH(bits)
#endif

bool hextileSendTiles8(rfbClientPtr cl, int rx, int ry, int rw, int rh) {
    RASTRA_DISPATCH(8)
    return sendTiles<uint8_t, BaseOps>(cl, rx, ry, rw, rh);
}
bool hextileSendTiles16(rfbClientPtr cl, int rx, int ry, int rw, int rh) {
    RASTRA_DISPATCH(16)
    return sendTiles<uint16_t, BaseOps>(cl, rx, ry, rw, rh);
}
bool hextileSendTiles32(rfbClientPtr cl, int rx, int ry, int rw, int rh) {
    RASTRA_DISPATCH(32)
    return sendTiles<uint32_t, BaseOps>(cl, rx, ry, rw, rh);
}

}  // namespace

extern "C" {

rfbBool rfbSendRectEncodingHextile(rfbClientPtr cl, int x, int y, int w, int h) {
    if (!rastra::rectInsideView(cl, x, y, w, h, "rfbSendRectEncodingHextile")) return RFB_FALSE;
    if (cl->outLen + sz_rfbFramebufferUpdateRectHeader > rfbUpdateBufferSize && !rfbSendUpdateBuf(cl))
        return RFB_FALSE;
    char* p = cl->outBuf + cl->outLen;
    rastra::wire::putRectHeader(p, x, y, w, h, rfbEncodingHextile);
    cl->outLen += sz_rfbFramebufferUpdateRectHeader;

    const int bpp = cl->format.bitsPerPixel;
    const long long rawBytes = static_cast<long long>(w) * h * (bpp / 8);
    rfbStatRecordEncodingSent(cl, rfbEncodingHextile, sz_rfbFramebufferUpdateRectHeader,
                              static_cast<int>(sz_rfbFramebufferUpdateRectHeader + rawBytes));

    switch (bpp) {
    case 8:
        return hextileSendTiles8(cl, x, y, w, h) ? RFB_TRUE : RFB_FALSE;
    case 16:
        return hextileSendTiles16(cl, x, y, w, h) ? RFB_TRUE : RFB_FALSE;
    case 32:
        return hextileSendTiles32(cl, x, y, w, h) ? RFB_TRUE : RFB_FALSE;
    default:
        rfbLog("rfbSendRectEncodingHextile: bpp %d?\n", bpp);
        // the update already announces this rectangle: the viewer cannot
        // follow the stream any more
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
}

}  // extern "C"
