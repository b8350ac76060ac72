// UltraVNC file transfer.
//
// Not built yet: no transfer can start.  A FileTransfer message is read in
// full and dropped, so the session stays in step with its viewer.
#include "server/core/private.h"

#include <cstdlib>

extern "C" rfbBool rfbSendFileTransferChunk(rfbClientPtr) { return RFB_TRUE; }

extern "C" rfbBool rfbProcessFileTransfer(rfbClientPtr cl, uint8_t contentType, uint8_t, uint32_t, uint32_t length) {
    rfbLog("rfbProcessFileTransfer: file transfer is not available; ignoring message of type %d\n", contentType);
    // the payload is bounded like any chat-sized message; more is abuse
    if (length > (1u << 20)) {
        rfbErr("rfbProcessFileTransfer: payload of %u bytes refused, closing connection\n", length);
        rfbCloseClient(cl);
        return RFB_FALSE;
    }
    char buf[4096];
    while (length > 0) {
        const int chunk = length > sizeof buf ? static_cast<int>(sizeof buf) : static_cast<int>(length);
        const int n = rfbReadExact(cl, buf, chunk);
        if (n <= 0) {
            if (n < 0) rfbLogPerror("rfbProcessFileTransfer: read");
            rfbCloseClient(cl);
            return RFB_FALSE;
        }
        length -= static_cast<uint32_t>(chunk);
    }
    return RFB_TRUE;
}
