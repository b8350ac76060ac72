// Placeholder until the decoder lands: the rectangle is refused.
#include "client/decoders/decoders.h"

namespace rastra::client {

bool handleHextile(rfbClient*, int, int, int, int) {
    rfbClientLog("handleHextile: decoder not built\n");
    return false;
}

}  // namespace rastra::client
