// Security-type negotiation.
//
// Not built yet: the server offers no security type, which every viewer
// reads as a refusal with a reason.
#include "server/core/private.h"

extern "C" {

void rfbAuthNewClient(rfbClientPtr cl) {
    if (cl->peerMajor == 3 && cl->peerMinor < 7) {
        rfbClientConnFailed(cl, "No authentication mode is registered!");
        return;
    }
    const char none = 0;
    if (rfbWriteExact(cl, &none, 1) < 0) {
        rfbLogPerror("rfbSendSecurityTypeList: write");
        rfbCloseClient(cl);
        return;
    }
    rfbClientSendString(cl, "No authentication mode is registered!");
}

void rfbProcessClientSecurityType(rfbClientPtr cl) {
    rfbErr("rfbProcessClientSecurityType: no security type was offered\n");
    rfbCloseClient(cl);
}

void rfbAuthProcessClientMessage(rfbClientPtr cl) {
    rfbErr("rfbAuthProcessClientMessage: no authentication is running\n");
    rfbCloseClient(cl);
}

}  // extern "C"
