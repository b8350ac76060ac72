// TLS layer of the server.
//
// Not built yet: no session gets a TLS context, so these are never reached.
#include <cerrno>

#include "server/core/private.h"

extern "C" int rfbssl_read(rfbClientPtr, char*, int) {
    errno = ENOSYS;
    return -1;
}

extern "C" int rfbssl_peek(rfbClientPtr, char*, int) {
    errno = ENOSYS;
    return -1;
}

extern "C" int rfbssl_write(rfbClientPtr, const char*, int) {
    errno = ENOSYS;
    return -1;
}

extern "C" int rfbssl_pending(rfbClientPtr) { return 0; }

extern "C" void rfbssl_destroy(rfbClientPtr) {}
