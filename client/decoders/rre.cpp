// Placeholder until the decoder lands: the rectangle is refused.
#include "client/decoders/decoders.h"

namespace rastra::client {

bool handleRRE(rfbClient*, int, int, int, int) {
    rfbClientLog("handleRRE: decoder not built\n");
    return false;
}

bool handleCoRRE(rfbClient*, int, int, int, int) {
    rfbClientLog("handleCoRRE: decoder not built\n");
    return false;
}

}  // namespace rastra::client
