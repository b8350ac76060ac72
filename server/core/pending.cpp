// Weak stand-ins for functions whose modules are being written; each module
// replaces its stand-in with a real definition.
#include "server/core/private.h"

#define PENDING extern "C" __attribute__((weak))

PENDING rfbBool rfbSetClientColourMap(rfbClientPtr, int, int) { return RFB_TRUE; }
PENDING rfbBool rfbSendCursorShape(rfbClientPtr) { return RFB_TRUE; }
PENDING rfbBool rfbSendCursorPos(rfbClientPtr) { return RFB_TRUE; }
PENDING void rfbShowCursor(rfbClientPtr) {}
PENDING void rfbHideCursor(rfbClientPtr) {}
PENDING void rfbRedrawAfterHideCursor(rfbClientPtr, sraRgn*) {}
