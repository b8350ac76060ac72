// ZRLE and ZYWRLE rectangles.  The two share the payload format and the
// connection's inflate stream but differ in one point: a raw ZYWRLE tile is
// followed by a second coding of wavelet coefficients, a raw ZRLE tile by
// its pixels.  So each has its own entry point; the wavelet level of ZYWRLE
// follows the client's imageQuality the way the server derives it from the
// quality the client asked for.
#ifndef RASTRA_CLIENT_DECODERS_ZRLE_H
#define RASTRA_CLIENT_DECODERS_ZRLE_H

#include <rastra/rfbclient.h>

namespace rastra::client {

// handleZRLE and handleZYWRLE are declared in decoders.h.

// The wavelet level a server uses for a quality level (below 0: none
// asked for).
int zywrleLevelForQuality(int quality);

}  // namespace rastra::client

#endif
