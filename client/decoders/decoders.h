// Rectangle decoders of the client library.  Each is called by the message
// dispatcher after the rectangle header has been read and checked against
// the framebuffer and after LockFrameBufferArea; each reads exactly the
// rectangle's payload, draws it, and returns false (after a log line) when
// the connection fails or the payload is malformed.  Each picks its 8-, 16-
// or 32-bit member by the client's bits per pixel.
#ifndef RASTRA_CLIENT_DECODERS_H
#define RASTRA_CLIENT_DECODERS_H

#include <rastra/rfbclient.h>

namespace rastra::client {

bool handleRaw(rfbClient* client, int x, int y, int w, int h);
// The source is checked against the framebuffer; CopyFrameBufferRect,
// when set, does the copy.
bool handleCopyRect(rfbClient* client, int x, int y, int w, int h);
bool handleRRE(rfbClient* client, int x, int y, int w, int h);
bool handleCoRRE(rfbClient* client, int x, int y, int w, int h);
bool handleHextile(rfbClient* client, int x, int y, int w, int h);
bool handleZlib(rfbClient* client, int x, int y, int w, int h);
bool handleUltra(rfbClient* client, int x, int y, int w, int h);
// UltraZip's header fields mean something else (the header is not checked
// against the framebuffer beforehand); the decoder checks every piece.
bool handleUltraZip(rfbClient* client, int x, int y, int w, int h);
bool handleTight(rfbClient* client, int x, int y, int w, int h);
// ZRLE, and ZYWRLE at the wavelet level the server derives from the
// client's imageQuality.
bool handleZRLE(rfbClient* client, int x, int y, int w, int h);
bool handleZYWRLE(rfbClient* client, int x, int y, int w, int h);

class Inflater;
// The inflate stream shared by Zlib, ZRLE and ZYWRLE rectangles, set up on
// first use; null (after a log line) when out of memory.
Inflater* sharedInflater(rfbClient* client);
// Tight's four streams, each set up on first use (index 0..3).
struct z_stream_s* tightZlibStream(rfbClient* client, int index);
// Drops Tight's stream `index` so that the next use starts afresh.
void resetTightZlibStream(rfbClient* client, int index);

// Releases what the decoders hold in the record (streams, buffers, JPEG
// state); called by rfbClientCleanup.
void freeDecoderState(rfbClient* client);

}  // namespace rastra::client

#endif
