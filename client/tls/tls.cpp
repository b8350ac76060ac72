// TLS for the client: not available yet.  Servers that insist on TLS are
// refused with a log line; plain security types are unaffected.
#include <errno.h>

#include "client/tls/tls_private.h"

namespace rastra::client {

int tlsPending(rfbClient*) { return 0; }

}  // namespace rastra::client

extern "C" {

rfbBool HandleAnonTLSAuth(rfbClient*) {
    rfbClientLog("TLS is not available in this build\n");
    return 0;
}

rfbBool HandleVeNCryptAuth(rfbClient*) {
    rfbClientLog("TLS is not available in this build\n");
    return 0;
}

int ReadFromTLS(rfbClient*, char*, unsigned int) {
    errno = EIO;
    return -1;
}

int WriteToTLS(rfbClient*, const char*, unsigned int) {
    errno = EIO;
    return -1;
}

void FreeTLS(rfbClient* client) { client->tlsSession = nullptr; }

}  // extern "C"
