// Zlib rectangles: the rectangle's pixels as the next piece of the one
// inflate stream of the connection (shared with ZRLE), ending at a sync
// flush.  The piece is read in rectBuffer-sized chunks and must inflate to
// exactly the rectangle's pixels.
#include <climits>
#include <cstdint>

#include "client/decoders/decoders.h"
#include "client/decoders/support.h"
#include "client/decoders/inflate.h"

namespace rastra::client {

namespace {

// Longest piece a deflate stream can need for `raw` bytes of pixels: stored
// and fixed-Huffman blocks both stay well inside an eighth more, plus room
// for the stream header and flush markers.
constexpr uint64_t maxPieceLength(uint64_t raw) { return raw + raw / 8 + 1024; }

bool decodeZlibBytes(rfbClient* client, int x, int y, int w, int h, int bytesPerPixel) {
    const uint64_t raw = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(bytesPerPixel);
    uint32_t length;
    if (!readU32(client, &length)) return false;
    if (raw > INT_MAX || length > maxPieceLength(raw)) {
        rfbClientLog("zlib: %u compressed bytes for a %dx%d rectangle is too much\n", length, w, h);
        return false;
    }
    if (raw > 0 && !growDecodeBuffer(client, static_cast<size_t>(raw))) return false;
    Inflater* zs = sharedInflater(client);
    if (zs == nullptr) return false;

    // Room for exactly this rectangle: the next rectangle's data never lands here.
    uint8_t spare;
    zs->nextOut = raw > 0 ? reinterpret_cast<uint8_t*>(client->decodeBuffer) : &spare;
    zs->availOut = static_cast<size_t>(raw);
    zs->nextIn = nullptr;
    zs->availIn = 0;

    int result = kInflateOk;
    while (length > 0 && result == kInflateOk) {
        const uint32_t chunk = length < RFB_BUFFER_SIZE ? length : RFB_BUFFER_SIZE;
        if (!ReadFromRFBServer(client, client->rectBuffer, chunk)) return false;
        zs->nextIn = reinterpret_cast<const uint8_t*>(client->rectBuffer);
        zs->availIn = chunk;
        result = zs->inflate();
        if (result == kInflateNeedDict) {
            rfbClientLog("zlib inflate needs a dictionary!\n");
            return false;
        }
        if (result < 0) {
            rfbClientLog("zlib inflate returned error: %d, msg: %s\n", result, zs->msg != nullptr ? zs->msg : "");
            return false;
        }
        if (zs->availOut == 0 && zs->availIn > 0) {
            rfbClientLog("zlib inflate ran out of space!\n");
            return false;
        }
        length -= chunk;
    }
    if (result != kInflateOk) {
        rfbClientLog("zlib inflate returned error: %d, msg: %s\n", result, zs->msg != nullptr ? zs->msg : "");
        return false;
    }
    if (zs->availOut != 0) {
        rfbClientLog("zlib: rectangle %dx%d inflated to %u of its %u bytes\n", w, h,
                     static_cast<unsigned>(raw - zs->availOut), static_cast<unsigned>(raw));
        return false;
    }
    if (raw > 0) clientCopyRect(client, reinterpret_cast<const uint8_t*>(client->decodeBuffer), x, y, w, h);
    return true;
}

bool decodeZlib8(rfbClient* c, int x, int y, int w, int h) { return decodeZlibBytes(c, x, y, w, h, 1); }
bool decodeZlib16(rfbClient* c, int x, int y, int w, int h) { return decodeZlibBytes(c, x, y, w, h, 2); }
bool decodeZlib32(rfbClient* c, int x, int y, int w, int h) { return decodeZlibBytes(c, x, y, w, h, 4); }

}  // namespace

bool handleZlib(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeZlib8(client, x, y, w, h);
    case 16: return decodeZlib16(client, x, y, w, h);
    case 32: return decodeZlib32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

}  // namespace rastra::client
