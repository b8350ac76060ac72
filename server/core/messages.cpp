// Normal-state messages from a viewer.
//
// Not built yet: no session reaches the normal state before security
// negotiation exists; one that did would be closed.
#include "server/core/private.h"

extern "C" void rfbProcessClientNormalMessage(rfbClientPtr cl) {
    rfbErr("rfbProcessClientNormalMessage: message handling is not available\n");
    rfbCloseClient(cl);
}
