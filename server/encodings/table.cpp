// SPDX-License-Identifier: MIT
#include "server/encodings/encoders.h"

#include "server/encodings/encoder_state.h"

namespace rastra {

namespace {

// Tiles across times tiles down, each rounded up so that a partial tile at the right or bottom
// edge counts as one. The position plays no part.
long countCoRRE(rfbClientPtr cl, int, int, int w, int h) {
    // the CoRRE encoder takes a tile size of 0 or less as 48
    const int tw = cl->correTileW > 0 ? cl->correTileW : 48, th = cl->correTileH > 0 ? cl->correTileH : 48;
    // With 48-pixel tiles, 100x50 gives (99 / 48 + 1) * (49 / 48 + 1) = 3 * 2 = 6. The cast makes
    // the multiplication run in long.
    return static_cast<long>((w - 1) / tw + 1) * ((h - 1) / th + 1);
}

// Bands span the full width, so only the height is divided; a shorter last band still counts.
long countBands(rfbClientPtr, int, int, int w, int h) { return (h - 1) / zlibBandRows(w) + 1; }

long countTight(rfbClientPtr cl, int x, int y, int w, int h) {
    const int n = rfbNumCodedRectsTight(cl, x, y, w, h);
    // Zero comes back when the viewer takes LastRect and the area is at least 4096 pixels: the
    // split then depends on where one-colour areas lie, so -1 stands for a count not known
    // beforehand. 64x64 gives -1 for such a viewer, 63x64 gives 1.
    return n == 0 ? -1 : n;
}

// Numbers must stay unique, because findEncoding stops at the first match. Rows without an encoder
// carry false in the last column.
const EncodingRow kRows[] = {
    {rfbEncodingRaw, "raw", encodeRaw, nullptr, true},
    {rfbEncodingCopyRect, "copyRect", nullptr, nullptr, false},
    {rfbEncodingRRE, "RRE", encodeRRE, nullptr, true},
    {rfbEncodingCoRRE, "CoRRE", encodeCoRRE, countCoRRE, true},
    {rfbEncodingHextile, "hextile", encodeHextile, nullptr, true},
    {rfbEncodingZlib, "zlib", encodeZlib, countBands, true},
    {rfbEncodingZRLE, "ZRLE", encodeZRLE, nullptr, true},
    {rfbEncodingZYWRLE, "ZYWRLE", encodeZRLE, nullptr, true},
    {rfbEncodingTight, "tight", encodeTight, countTight, true},
    {rfbEncodingTightPng, "tightPng", encodeTightPng, countTight, true},
    {rfbEncodingUltra, "ultra", encodeUltra, countBands, true},
    {rfbEncodingUltraZip, "ultraZip", nullptr, nullptr, false},
    {rfbEncodingXCursor, "Xcursor", nullptr, nullptr, false},
    {rfbEncodingRichCursor, "RichCursor", nullptr, nullptr, false},
    {rfbEncodingPointerPos, "PointerPos", nullptr, nullptr, false},
    {rfbEncodingLastRect, "LastRect", nullptr, nullptr, false},
    {rfbEncodingNewFBSize, "NewFBSize", nullptr, nullptr, false},
    {rfbEncodingKeyboardLedState, "LedState", nullptr, nullptr, false},
    {rfbEncodingSupportedMessages, "SupportedMessage", nullptr, nullptr, false},
    {rfbEncodingSupportedEncodings, "SupportedEncoding", nullptr, nullptr, false},
    {rfbEncodingServerIdentity, "ServerIdentify", nullptr, nullptr, false},
};

}  // namespace

std::span<const EncodingRow> encodingTable() { return kRows; }

// The result points into the static table, so it stays valid and must not be freed; an unlisted
// number gives null.
const EncodingRow* findEncoding(int32_t number) {
    for (const EncodingRow& row : kRows)
        if (row.number == number) return &row;
    return nullptr;
}

}  // namespace rastra

// The exported entries: each codes through the session's update buffer.
extern "C" {

// The encoder argument must be a bare name, since the macro adds the namespace. Each call builds
// its own writer, which lives until the encoder has returned.
#define RASTRA_ENTRY(name, encoder)                                  \
    rfbBool name(rfbClientPtr cl, int x, int y, int w, int h) {      \
        rastra::UpdateWriter out(cl);                                \
        return rastra::encoder(cl, out, x, y, w, h) ? RFB_TRUE : RFB_FALSE; \
    }

RASTRA_ENTRY(rfbSendRectEncodingRaw, encodeRaw)
RASTRA_ENTRY(rfbSendRectEncodingRRE, encodeRRE)
RASTRA_ENTRY(rfbSendRectEncodingCoRRE, encodeCoRRE)
RASTRA_ENTRY(rfbSendRectEncodingHextile, encodeHextile)
RASTRA_ENTRY(rfbSendRectEncodingZlib, encodeZlib)
RASTRA_ENTRY(rfbSendRectEncodingUltra, encodeUltra)
RASTRA_ENTRY(rfbSendRectEncodingZRLE, encodeZRLE)
RASTRA_ENTRY(rfbSendRectEncodingTight, encodeTight)
RASTRA_ENTRY(rfbSendRectEncodingTightPng, encodeTightPng)

#undef RASTRA_ENTRY

}  // extern "C"
