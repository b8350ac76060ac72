// WebSockets layer on the RFB port.
//
// Not built yet: every connection is taken as plain RFB, so no session ever
// gets a WebSockets context and decode/encode are never reached.
#include <cerrno>

#include "server/core/private.h"

extern "C" rfbBool webSocketsCheck(rfbClientPtr) { return RFB_TRUE; }

extern "C" int webSocketsDecode(rfbClientPtr, char*, int) {
    errno = ENOSYS;
    return -1;
}

extern "C" int webSocketsEncode(rfbClientPtr, const char*, int, char**) {
    errno = ENOSYS;
    return -1;
}

extern "C" rfbBool webSocketCheckDisconnect(rfbClientPtr) { return RFB_FALSE; }
