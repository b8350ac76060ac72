// SPDX-License-Identifier: MIT
#include "client/decoders/table.h"

#include "client/decoders/decoders.h"

namespace rastra::client {

namespace {

// A plain ZRLE rectangle is lossless: the level a later ZYWRLE one starts from.
bool decodeZRLE(rfbClient* client, int x, int y, int w, int h) {
    // Set before the payload is read, so the level changes even when handleZRLE then fails.
    client->imageQuality = 9;
    return handleZRLE(client, x, y, w, h);
}

// Both Ultra rows request this same pair, so naming either one asks for both encodings.
constexpr int32_t kUltraPair[2] = {rfbEncodingUltra, rfbEncodingUltraZip};

// Row order matters, because names are matched by prefix in this order: "zlib" is a prefix of
// "zlibhex" and "ultra" of "ultrazip", so moving those rows can change which one is picked.
const DecoderRow kRows[] = {
    {rfbEncodingRaw, "raw", handleRaw, false, true, false, {rfbEncodingRaw}, 1, 0},
    {rfbEncodingCopyRect, "copyrect", handleCopyRect, false, true, true, {rfbEncodingCopyRect}, 1, 0},
    {rfbEncodingTight, "tight", handleTight, true, true, true, {rfbEncodingTight}, 1,
     kAsksLastRect | kAsksCompress | kAsksQualityIfJpeg},
    {rfbEncodingHextile, "hextile", handleHextile, true, true, true, {rfbEncodingHextile}, 1, 0},
    {rfbEncodingZlib, "zlib", handleZlib, true, true, true, {rfbEncodingZlib}, 1, kAsksCompress},
    {rfbEncodingZlibHex, "zlibhex", nullptr, false, true, false, {rfbEncodingZlibHex}, 1, kAsksCompress},
    {rfbEncodingZRLE, "zrle", decodeZRLE, true, true, true, {rfbEncodingZRLE}, 1, 0},
    {rfbEncodingZYWRLE, "zywrle", handleZYWRLE, true, true, true, {rfbEncodingZYWRLE}, 1, kAsksQuality},
    {rfbEncodingUltra, "ultra", handleUltra, true, true, true, {kUltraPair[0], kUltraPair[1]}, 2, 0},
    // its header's fields mean something else: the decoder checks each piece
    {rfbEncodingUltraZip, "ultrazip", handleUltraZip, true, false, true, {kUltraPair[0], kUltraPair[1]}, 2, 0},
    {rfbEncodingCoRRE, "corre", handleCoRRE, true, true, true, {rfbEncodingCoRRE}, 1, 0},
    {rfbEncodingRRE, "rre", handleRRE, true, true, true, {rfbEncodingRRE}, 1, 0},
};

}  // namespace

// The span views a constant static array, so it and pointers to its rows stay valid while the
// program runs.
std::span<const DecoderRow> decoderTable() { return kRows; }

// A non-null result does not mean the encoding can be decoded: the zlibhex row is found, yet its
// decode is null, so test that before calling it.
const DecoderRow* findDecoder(int32_t number) {
    for (const DecoderRow& row : kRows)
        if (row.number == number) return &row;
    return nullptr;
}

}  // namespace rastra::client
