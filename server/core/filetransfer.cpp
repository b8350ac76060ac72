// UltraVNC file transfer.
//
// Not built yet: no transfer can start, so there is never a chunk to send.
#include "server/core/private.h"

extern "C" rfbBool rfbSendFileTransferChunk(rfbClientPtr) { return RFB_TRUE; }
