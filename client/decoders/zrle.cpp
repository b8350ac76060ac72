// Placeholder until the decoder lands: the rectangle is refused.
#include "client/decoders/decoders.h"

namespace rastra::client {

bool handleZRLE(rfbClient*, int, int, int, int) {
    rfbClientLog("handleZRLE: decoder not built\n");
    return false;
}

}  // namespace rastra::client
