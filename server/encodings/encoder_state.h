// Per-session encoder state owned by the session record.
#ifndef RASTRA_SERVER_ENCODINGS_ENCODER_STATE_H
#define RASTRA_SERVER_ENCODINGS_ENCODER_STATE_H

#include <rastra/rfb.h>

#include <cstddef>

#include "server/encodings/writer.h"

namespace rastra {
// Ends the session's compression streams and frees its encoder buffers.
void releaseEncoderState(rfbClientPtr client);

// Grows a session scratch buffer (preEncodeBuf, postEncodeBuf) to need bytes.
bool growBuffer(char** buf, int* size, size_t need);

// True when the rectangle lies inside the session's (scaled) framebuffer;
// otherwise logs for who, closes the session and returns false.
bool rectInsideView(rfbClientPtr client, int x, int y, int w, int h, const char* who);

// Rows per band of Zlib and Ultra rectangles: about 32768 pixels, at least
// two rows.  Update composition counts the rectangles with the same rule.
inline int zlibBandRows(int w) { return (2 * w > 32768 ? 2 * w : 32768) / w; }

// Sends a Zlib or Ultra rectangle as bands of zlibBandRows(w) rows, each by
// sendBand, flushing after every full band.
bool sendInBands(rfbClientPtr client, UpdateWriter& out, int x, int y, int w, int h, const char* who,
                 bool (*sendBand)(rfbClientPtr, UpdateWriter&, int x, int y, int w, int h));

// Appends one compressed piece: rectangle header, 32-bit length, the data.
bool appendCompressedPiece(UpdateWriter& out, int x, int y, int w, int h, int32_t encoding, const char* data,
                           int len);
}  // namespace rastra

#endif
