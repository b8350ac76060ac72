// Placeholder until the decoder lands: the rectangle is refused.
#include "client/decoders/decoders.h"

namespace rastra::client {

bool handleUltra(rfbClient*, int, int, int, int) {
    rfbClientLog("handleUltra: decoder not built\n");
    return false;
}

bool handleUltraZip(rfbClient*, int, int, int, int) {
    rfbClientLog("handleUltraZip: decoder not built\n");
    return false;
}

}  // namespace rastra::client
