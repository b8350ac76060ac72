// Pixel translation from the framebuffer's format into each viewer's, and the
// colour maps of colour-mapped servers and viewers.
//
// Every converter is table driven: either one table indexed by the whole
// input pixel, or three tables indexed by its red, green and blue fields whose
// entries are ORed.  Entries are already shifted into place and stored in the
// viewer's byte order, so the inner loops do no arithmetic.  Tables belong to
// the session; nothing here keeps mutable state of its own, so sessions can
// be translated on different threads at once.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/scoped_lock.h"
#include <rastra/rfb.h>
#include "server/translate/vectorised.h"

extern "C" {
// When nonzero, 16-bit true-colour servers use three channel tables instead of one of 65536
// entries; for a 5-6-5 format that is 128 entries. It is read when rfbSetTranslateFunction picks a
// translator, so a change does not affect tables already built.
char rfbEconomicTranslate = 0;
}

namespace {

// The 24-bit paths assemble pixels byte by byte and need to know at which end the low byte sits.
constexpr bool kHostLittleEndian = std::endian::native == std::endian::little;

// The type of a table entry for a given pixel width, which is wider than the pixel itself at 24
// bits.
template <int BITS>
struct Pixel;
template <>
struct Pixel<8> {
    using type = uint8_t;
};
template <>
struct Pixel<16> {
    using type = uint16_t;
};
// 24-bit entries are kept in four bytes, the three pixel bytes first, in the
// order they go out; the fourth byte is zero.
template <>
struct Pixel<24> {
    using type = uint32_t;
};
template <>
struct Pixel<32> {
    using type = uint32_t;
};

// Shifts by the width of the operand or more are undefined in C++; a field
// that far out simply lies beyond the pixel.
inline uint64_t shiftRight(uint64_t v, unsigned s) { return s >= 64 ? 0 : v >> s; }
inline uint64_t shiftLeft(uint64_t v, unsigned s) { return s >= 64 ? 0 : v << s; }

// Rescales a channel value, rounding to nearest.
inline uint64_t scale(uint64_t v, unsigned inMax, unsigned outMax) { return (v * outMax + inMax / 2) / inMax; }

// The double negation compares the flags as truth values, so two different nonzero values still
// count as the same order.
inline bool byteOrdersDiffer(const rfbPixelFormat& a, const rfbPixelFormat& b) { return !a.bigEndian != !b.bigEndian; }

// Reads one pixel as a host-order number to be used as a table index or split into fields. memcpy
// is used for the wider pixels because rows need not be aligned to the pixel size.
template <int BITS>
inline uint32_t readPixel(const uint8_t* p) {
    if constexpr (BITS == 8) {
        return *p;
    } else if constexpr (BITS == 16) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    } else if constexpr (BITS == 24) {
        // three bytes in host byte order
        if constexpr (kHostLittleEndian)
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        else
            return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
    } else {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
}

// Stores a finished entry without further conversion. For 24 bits only the first three bytes of
// the four-byte entry are copied, so the next pixel is not touched.
template <int BITS>
inline void writePixel(uint8_t* p, typename Pixel<BITS>::type v) {
    if constexpr (BITS == 8)
        *p = v;
    else if constexpr (BITS == 24)
        memcpy(p, &v, 3);
    else
        memcpy(p, &v, sizeof v);
}

// A pixel value as a table entry in the viewer's byte order.
template <int BITS>
typename Pixel<BITS>::type makeEntry(uint32_t v, bool swap) {
    if constexpr (BITS == 8) {
        return static_cast<uint8_t>(v);
    } else if constexpr (BITS == 16) {
        const uint16_t s = static_cast<uint16_t>(v);
        return swap ? __builtin_bswap16(s) : s;
    } else if constexpr (BITS == 24) {
        // the low three bytes in host order, first and third exchanged when
        // the viewer's byte order is the other one
        uint8_t b[4];
        // On a little-endian host 0x112233 is laid out as 33 22 11, and as 11 22 33 after the
        // swap. Working on bytes in memory order is what lets writePixel copy the first three as
        // they are.
        if constexpr (kHostLittleEndian) {
            b[0] = static_cast<uint8_t>(v);
            b[1] = static_cast<uint8_t>(v >> 8);
            b[2] = static_cast<uint8_t>(v >> 16);
        } else {
            b[0] = static_cast<uint8_t>(v >> 16);
            b[1] = static_cast<uint8_t>(v >> 8);
            b[2] = static_cast<uint8_t>(v);
        }
        if (swap) {
            const uint8_t t = b[0];
            b[0] = b[2];
            b[2] = t;
        }
        b[3] = 0;
        uint32_t e;
        memcpy(&e, b, 4);
        return e;
    } else {
        return swap ? __builtin_bswap32(v) : v;
    }
}

// ------------------------------------------------------------ translators

template <int IN, int OUT>
void translateBySingleTable(char* table, rfbPixelFormat*, rfbPixelFormat*, char* inPtr, char* outPtr,
                            int bytesBetweenInputLines, int width, int height) {
    using T = typename Pixel<OUT>::type;
    // The table must hold an entry for each possible input pixel, since the pixel value is used as
    // the index with no range check.
    const T* t = reinterpret_cast<const T*>(table);
    const uint8_t* row = reinterpret_cast<const uint8_t*>(inPtr);
    uint8_t* op = reinterpret_cast<uint8_t*>(outPtr);
    // Input rows start bytesBetweenInputLines apart, while the output pointer just runs on, so the
    // translated rows come out packed without padding.
    for (int y = 0; y < height; y++) {
        const uint8_t* ip = row;
        for (int x = 0; x < width; x++) {
            writePixel<OUT>(op, t[readPixel<IN>(ip)]);
            ip += IN / 8;
            op += OUT / 8;
        }
        row += bytesBetweenInputLines;
    }
}

// Where a field starts and which bits it holds; a field beyond the pixel reads 0.
struct Field {
    // A field starting at bit 32 or later gets mask 0, so its index is always 0. Entry 0 of each
    // channel table is 0, so such a field adds nothing to the pixel, and no shift reaches the
    // operand's width.
    unsigned shift, mask;
    Field(unsigned s, unsigned max) : shift(s < 32 ? s : 0), mask(s < 32 ? max : 0) {}
};

template <int IN, int OUT>
void translateByRGBTables(char* table, rfbPixelFormat* in, rfbPixelFormat*, char* inPtr, char* outPtr,
                          int bytesBetweenInputLines, int width, int height) {
    using T = typename Pixel<OUT>::type;
    // The three tables lie back to back, each one entry longer than its channel maximum. For
    // maxima 31, 63 and 31, green starts at entry 32 and blue at 96. This must match the order in
    // which buildTrueColourRGBTables fills them.
    const T* red = reinterpret_cast<const T*>(table);
    const T* green = red + in->redMax + 1;
    const T* blue = green + in->greenMax + 1;
    const Field r(in->redShift, in->redMax), g(in->greenShift, in->greenMax), b(in->blueShift, in->blueMax);
    const uint8_t* row = reinterpret_cast<const uint8_t*>(inPtr);
    uint8_t* op = reinterpret_cast<uint8_t*>(outPtr);
    for (int y = 0; y < height; y++) {
        const uint8_t* ip = row;
        for (int x = 0; x < width; x++) {
            const uint32_t p = readPixel<IN>(ip);
            // With shifts 11, 5 and 0 and maxima 31, 63 and 31, pixel 0xF81F selects red 31, green
            // 0 and blue 31. The channel maximum serves directly as the bit mask. ORing is enough
            // because each entry already sits in its own bits of the output pixel, byte swap
            // included.
            const T v = red[(p >> r.shift) & r.mask] | green[(p >> g.shift) & g.mask] | blue[(p >> b.shift) & b.mask];
            writePixel<OUT>(op, v);
            ip += IN / 8;
            op += OUT / 8;
        }
        row += bytesBetweenInputLines;
    }
}

template <int IN>
constexpr rfbTranslateFnType singleRow[4] = {translateBySingleTable<IN, 8>, translateBySingleTable<IN, 16>,
                                             translateBySingleTable<IN, 24>, translateBySingleTable<IN, 32>};
template <int IN>
constexpr rfbTranslateFnType rgbRow[4] = {translateByRGBTables<IN, 8>, translateByRGBTables<IN, 16>,
                                          translateByRGBTables<IN, 24>, translateByRGBTables<IN, 32>};

// [input bits / 8 - 1][output bits / 8 - 1].  Single tables with 24- or
// 32-bit input are never chosen but complete the family.
const rfbTranslateFnType* const singleTableTranslators[4] = {singleRow<8>, singleRow<16>, singleRow<24>,
                                                             singleRow<32>};
// Has the same shape as the single-table array, so one pair of indices picks a translator from
// either.
const rfbTranslateFnType* const rgbTableTranslators[4] = {rgbRow<8>, rgbRow<16>, rgbRow<24>, rgbRow<32>};

// ------------------------------------------------------------ table builders
// Each returns a new malloc'ed buffer holding `prefix` bytes for the caller
// and then the table, or NULL when memory runs out.

template <int OUT>
char* buildTrueColourSingleTable(const rfbPixelFormat& in, const rfbPixelFormat& out, const rfbColourMap&,
                                 size_t prefix) {
    using T = typename Pixel<OUT>::type;
    // One entry per possible input pixel: 256 for 8 bits and 65536 for 16.
    const size_t n = size_t(1) << in.bitsPerPixel;
    char* buffer = static_cast<char*>(malloc(prefix + n * sizeof(T)));
    if (!buffer) return nullptr;
    T* t = reinterpret_cast<T*>(buffer + prefix);
    const bool swap = byteOrdersDiffer(in, out);
    for (size_t i = 0; i < n; i++) {
        // Splits the index as if it were a pixel, rescales each channel and puts it together in
        // the viewer's layout. A red of 16 out of 31 becomes (16 * 255 + 15) / 31 = 132 out of
        // 255. scale divides by the input maxima, so none may be zero; rfbSetTranslateFunction
        // checks this before building.
        const uint64_t r = shiftRight(i, in.redShift) & in.redMax;
        const uint64_t g = shiftRight(i, in.greenShift) & in.greenMax;
        const uint64_t b = shiftRight(i, in.blueShift) & in.blueMax;
        const uint64_t v = shiftLeft(scale(r, in.redMax, out.redMax), out.redShift) |
                           shiftLeft(scale(g, in.greenMax, out.greenMax), out.greenShift) |
                           shiftLeft(scale(b, in.blueMax, out.blueMax), out.blueShift);
        t[i] = makeEntry<OUT>(static_cast<uint32_t>(v), swap);
    }
    return buffer;
}

template <int OUT>
typename Pixel<OUT>::type* fillChannel(typename Pixel<OUT>::type* t, unsigned inMax, unsigned outMax, unsigned outShift,
                                       bool swap) {
    // Writes inMax + 1 entries, since 0 and inMax are both valid values, and returns the position
    // after the last one so that the next channel's table follows directly.
    for (unsigned i = 0; i <= inMax; i++)
        *t++ = makeEntry<OUT>(static_cast<uint32_t>(shiftLeft(scale(i, inMax, outMax), outShift)), swap);
    return t;
}

template <int OUT>
char* buildTrueColourRGBTables(const rfbPixelFormat& in, const rfbPixelFormat& out, const rfbColourMap&,
                               size_t prefix) {
    using T = typename Pixel<OUT>::type;
    // The 3 accounts for the zero entry of each channel: maxima of 255 give 768 entries.
    const size_t n = size_t(in.redMax) + in.greenMax + in.blueMax + 3;
    char* buffer = static_cast<char*>(malloc(prefix + n * sizeof(T)));
    if (!buffer) return nullptr;
    T* t = reinterpret_cast<T*>(buffer + prefix);
    const bool swap = byteOrdersDiffer(in, out);
    // Red, green, blue is the order translateByRGBTables assumes when it works out where each
    // table starts.
    T* next = fillChannel<OUT>(t, in.redMax, out.redMax, out.redShift, swap);
    next = fillChannel<OUT>(next, in.greenMax, out.greenMax, out.greenShift, swap);
    fillChannel<OUT>(next, in.blueMax, out.blueMax, out.blueShift, swap);
    return buffer;
}

template <int OUT>
char* buildColourMapSingleTable(const rfbPixelFormat& in, const rfbPixelFormat& out, const rfbColourMap& cmap,
                                size_t prefix) {
    using T = typename Pixel<OUT>::type;
    const size_t n = size_t(1) << in.bitsPerPixel;
    char* buffer = static_cast<char*>(malloc(prefix + n * sizeof(T)));
    if (!buffer) return nullptr;
    T* t = reinterpret_cast<T*>(buffer + prefix);
    const bool swap = byteOrdersDiffer(in, out);
    // Width in bits of a colour map component; the shifts below scale by it.
    const unsigned s = cmap.is16Bit ? 16 : 8;
    // A map without data counts as empty, so every entry of the table becomes 0.
    const size_t count = cmap.data.bytes ? cmap.count : 0;
    for (size_t i = 0; i < n; i++) {
        // Pixels beyond the end of the colour map still need an entry, because the translator does
        // not check its index. They translate to 0.
        if (i >= count) {
            t[i] = 0;
            continue;
        }
        uint64_t rgb[3];
        // Each colour takes three consecutive components, red, green and blue, in bytes or in
        // shorts depending on is16Bit.
        for (int c = 0; c < 3; c++) rgb[c] = cmap.is16Bit ? cmap.data.shorts[i * 3 + c] : cmap.data.bytes[i * 3 + c];
        // Multiplying by the maximum plus one and shifting can never exceed that maximum: with a
        // maximum of 7, an 8-bit 200 gives 1600 >> 8 = 6 and 255 gives 7. Unlike scale, this
        // rounds down and needs no division.
        const uint64_t v = shiftLeft((rgb[0] * (uint64_t(out.redMax) + 1)) >> s, out.redShift) |
                           shiftLeft((rgb[1] * (uint64_t(out.greenMax) + 1)) >> s, out.greenShift) |
                           shiftLeft((rgb[2] * (uint64_t(out.blueMax) + 1)) >> s, out.blueShift);
        t[i] = makeEntry<OUT>(static_cast<uint32_t>(v), swap);
    }
    return buffer;
}

using TableBuilder = char* (*)(const rfbPixelFormat&, const rfbPixelFormat&, const rfbColourMap&, size_t prefix);

// [output bits / 8 - 1]
constexpr TableBuilder trueColourSingleTableBuilders[4] = {
    buildTrueColourSingleTable<8>, buildTrueColourSingleTable<16>, buildTrueColourSingleTable<24>,
    buildTrueColourSingleTable<32>};
constexpr TableBuilder trueColourRGBTablesBuilders[4] = {buildTrueColourRGBTables<8>, buildTrueColourRGBTables<16>,
                                                         buildTrueColourRGBTables<24>, buildTrueColourRGBTables<32>};
constexpr TableBuilder colourMapSingleTableBuilders[4] = {
    buildColourMapSingleTable<8>, buildColourMapSingleTable<16>, buildColourMapSingleTable<24>,
    buildColourMapSingleTable<32>};

// ------------------------------------------------------------ helpers

bool supportedWidth(int bitsPerPixel) {
    // Guards widthIndex: only these four widths map to an index within the four-entry arrays of
    // translators and builders.
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Gives 0, 1, 2 and 3 for 8, 16, 24 and 32 bits.
int widthIndex(int bitsPerPixel) { return bitsPerPixel / 8 - 1; }

bool needsNoTranslation(const rfbPixelFormat& a, const rfbPixelFormat& b) {
    // A plain copy is right only if all that gives a pixel its meaning agrees. Byte order is
    // ignored for 8-bit pixels, which have just one byte, and the channel layout is ignored when
    // both sides use colour maps.
    if (a.bitsPerPixel != b.bitsPerPixel || a.depth != b.depth) return false;
    if (a.bitsPerPixel != 8 && byteOrdersDiffer(a, b)) return false;
    if (!a.trueColour != !b.trueColour) return false;
    if (!a.trueColour) return true;
    return a.redMax == b.redMax && a.greenMax == b.greenMax && a.blueMax == b.blueMax &&
           a.redShift == b.redShift && a.greenShift == b.greenShift && a.blueShift == b.blueShift;
}

// Updates are composed under sendLock, so a translator in use is never
// swapped or freed under the encoder's feet.
void installTranslation(rfbClientPtr cl, rfbTranslateFnType fn, char* table) {
    char* old;
    {
        rastra::ScopedLock lock(cl->sendLock);
        old = cl->translateTables;
        cl->translatePixels = fn;
        cl->translateTables = table;
    }
    free(old);
}

void logPixelFormat(rfbClientPtr cl) {
    const rfbPixelFormat& f = cl->format;
    rfbLog("Pixel format for client %s:\n", cl->host ? cl->host : "");
    // rfbSetTranslateFunction logs before it checks the format, so widths that are about to be
    // refused, such as this one, are printed too.
    if (f.bitsPerPixel == 1) {
        rfbLog("  1 bpp, %s sig bit in each byte is leftmost on the screen.\n", f.bigEndian ? "most" : "least");
        return;
    }
    rfbLog("  %d bpp, depth %d%s\n", f.bitsPerPixel, f.depth,
           f.bitsPerPixel == 8 ? "" : (f.bigEndian ? ", big endian" : ", little endian"));
    if (f.trueColour)
        rfbLog("  true colour: max r %d g %d b %d, shift r %d g %d b %d\n", f.redMax, f.greenMax, f.blueMax,
               f.redShift, f.greenShift, f.blueShift);
    else
        rfbLog("  uses a colour map (not true colour).\n");
}

// Red is in bits 0-2, green in bits 3-5 and blue in bits 6-7. The colour map sent by
// rfbSetClientColourMapBGR233 is built in this same layout, so the two must change together.
const rfbPixelFormat kBGR233 = {8, 8, RFB_FALSE, RFB_TRUE, 7, 7, 3, 0, 3, 6, 0, 0};

// Multi-byte numbers in the RFB protocol go out with the high byte first, whatever the host's
// order.
void put16(char* p, unsigned v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

}  // namespace

extern "C" {

void rfbTranslateNone(char*, rfbPixelFormat*, rfbPixelFormat* out, char* inPtr, char* outPtr,
                      int bytesBetweenInputLines, int width, int height) {
    // Input and output pixels have the same width here, so the output format also gives the length
    // of an input row.
    const size_t rowBytes = static_cast<size_t>(width) * (out->bitsPerPixel / 8);
    // The height test comes first because a negative height would turn into a huge size in the
    // multiplication.
    if (height > 0 && static_cast<size_t>(bytesBetweenInputLines) == rowBytes) {
        memcpy(outPtr, inPtr, rowBytes * height);  // contiguous rows: one copy
        return;
    }
    for (int y = 0; y < height; y++) {
        memcpy(outPtr, inPtr, rowBytes);
        outPtr += rowBytes;
        inPtr += bytesBetweenInputLines;
    }
}

rfbBool rfbSetTranslateFunction(rfbClientPtr cl) {
    logPixelFormat(cl);
    const rfbPixelFormat& in = cl->screen->screenFormat;

    if (!supportedWidth(in.bitsPerPixel)) {
        rfbErr("%s: server bits per pixel not 8, 16 or 32 (is %d)\n", "rfbSetTranslateFunction", in.bitsPerPixel);
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    if (!supportedWidth(cl->format.bitsPerPixel)) {
        rfbErr("%s: client bits per pixel not 8, 16 or 32\n", "rfbSetTranslateFunction");
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    if (!cl->format.trueColour) {
        if (cl->format.bitsPerPixel != 8) {
            rfbErr("rfbSetTranslateFunction: client has colour map but %d-bit - can only cope with 8-bit colour "
                   "maps\n",
                   cl->format.bitsPerPixel);
            rfbCloseClient(cl);
            return RFB_FALSE;
        }
        if (!rfbSetClientColourMapBGR233(cl)) return RFB_FALSE;
        // from here on the viewer is served as BGR233 true colour
        rastra::ScopedLock lock(cl->sendLock);
        cl->format = kBGR233;
    }
    const rfbPixelFormat out = cl->format;

    if (needsNoTranslation(in, out)) {
        rfbLog("no translation needed\n");
        installTranslation(cl, rfbTranslateNone, nullptr);
        return RFB_TRUE;
    }

    const int inIndex = widthIndex(in.bitsPerPixel), outIndex = widthIndex(out.bitsPerPixel);
    rfbTranslateFnType fn;
    TableBuilder build;
    if (in.bitsPerPixel < 16 || (in.bitsPerPixel == 16 && (!in.trueColour || !rfbEconomicTranslate))) {
        fn = singleTableTranslators[inIndex][outIndex];
        build = in.trueColour ? trueColourSingleTableBuilders[outIndex] : colourMapSingleTableBuilders[outIndex];
    } else {
        fn = rgbTableTranslators[inIndex][outIndex];
        build = trueColourRGBTablesBuilders[outIndex];
    }

    // The true-colour builders divide by the server's channel maxima; a
    // colour-map server wider than 16 bits has none to offer.
    if (build != colourMapSingleTableBuilders[outIndex]) {
        if (!in.trueColour) {
            rfbErr("rfbSetTranslateFunction: server has a %d-bit colour map - can only cope with 8- or 16-bit "
                   "colour maps\n",
                   in.bitsPerPixel);
            rfbCloseClient(cl);
            return RFB_FALSE;
        }
        if (in.redMax == 0 || in.greenMax == 0 || in.blueMax == 0) {
            rfbErr("rfbSetTranslateFunction: server true colour format has a zero colour maximum\n");
            rfbCloseClient(cl);
            return RFB_FALSE;
        }
    }

    // Where the processor allows, whole vectors of pixels bypass the tables;
    // the tables then follow the vector parameters and serve the row ends.
    rastra::translate::VectorParams params;
    const rfbTranslateFnType vectorised = rastra::translate::planVectorised(in, out, fn, &params);
    const size_t prefix = vectorised ? rastra::translate::kVectorHeaderBytes : 0;

    char* table = build(in, out, cl->screen->cmap, prefix);
    if (!table) {
        rfbErr("rfbSetTranslateFunction: out of memory for the translation tables\n");
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    if (vectorised) {
        memcpy(table, &params, sizeof params);
        fn = vectorised;
    }
    installTranslation(cl, fn, table);
    return RFB_TRUE;
}

rfbBool rfbSetClientColourMapBGR233(rfbClientPtr cl) {
    if (cl->format.bitsPerPixel != 8) {
        rfbErr("%s: client not 8 bits per pixel\n", "rfbSetClientColourMapBGR233");
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    char buf[sz_rfbSetColourMapEntriesMsg + 256 * 6];
    buf[0] = rfbSetColourMapEntries;
    buf[1] = 0;
    put16(buf + 2, 0);
    put16(buf + 4, 256);
    char* p = buf + sz_rfbSetColourMapEntriesMsg;
    for (unsigned b = 0; b < 4; b++) {
        for (unsigned g = 0; g < 8; g++) {
            for (unsigned r = 0; r < 8; r++) {
                put16(p, r * 65535 / 7);
                put16(p + 2, g * 65535 / 7);
                put16(p + 4, b * 65535 / 3);
                p += 6;
            }
        }
    }
    int result;
    {
        rastra::ScopedLock lock(cl->sendLock);
        result = rfbWriteExact(cl, buf, sizeof buf);
    }
    if (result <= 0) {
        rfbLogPerror("rfbSetClientColourMapBGR233: write");
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    return RFB_TRUE;
}

rfbBool rfbSetClientColourMap(rfbClientPtr cl, int firstColour, int nColours) {
    rfbScreen* screen = cl->screen;
    if (screen->screenFormat.trueColour || !cl->cmapReady) return RFB_TRUE;
    if (nColours == 0) nColours = static_cast<int>(screen->cmap.count);
    if (!cl->format.trueColour) return rfbSendSetColourMapEntries(cl, firstColour, nColours);

    // A session whose format could not be served has been closed already
    // and has no colour-map table to rebuild.
    const rfbPixelFormat& in = screen->screenFormat;
    if ((in.bitsPerPixel != 8 && in.bitsPerPixel != 16) || !supportedWidth(cl->format.bitsPerPixel)) return RFB_TRUE;

    char* table = colourMapSingleTableBuilders[widthIndex(cl->format.bitsPerPixel)](in, cl->format, screen->cmap, 0);
    if (!table) {
        rfbErr("rfbSetClientColourMap: out of memory for the translation table\n");
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    sraRgn* whole = sraRgnCreateRect(0, 0, screen->width, screen->height);
    char* old;
    {
        rastra::ScopedLock sending(cl->sendLock);
        rastra::ScopedLock regions(cl->regionLock);
        old = cl->translateTables;
        cl->translateTables = table;
        sraRgnDestroy(cl->dirtyArea);
        cl->dirtyArea = whole;
        pthread_cond_signal(&cl->regionCond);
    }
    free(old);
    return RFB_TRUE;
}

void rfbSetClientColourMaps(rfbScreen* screen, int firstColour, int nColours) {
    // The result for each client is ignored, so one that fails and is closed does not keep the
    // others from getting the new colours. The iterator must be released after the loop.
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) rfbSetClientColourMap(cl, firstColour, nColours);
    rfbReleaseClientIterator(it);
}

void rfbGotXCutText(rfbScreen* screen, char* str, int len) { rfbSendServerCutText(screen, str, len); }

}  // extern "C"
