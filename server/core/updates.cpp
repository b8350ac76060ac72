// Framebuffer update composition.
//
// Not built yet: nothing is sent.
#include "server/core/private.h"

extern "C" rfbBool rfbSendFramebufferUpdate(rfbClientPtr, sraRgn*) { return RFB_TRUE; }
