// Entry points of the WebSockets and TLS layers beyond the read/write seams
// declared in server/core/private.h.
#ifndef RASTRA_SERVER_TRANSPORT_WEBSOCKETS_HOOKS_H
#define RASTRA_SERVER_TRANSPORT_WEBSOCKETS_HOOKS_H

#include <rastra/rfb.h>

// Starts TLS on a session's socket with the screen's key and certificate:
// 0 when established (tlsContext set), -1 after logging why not.
extern "C" int rfbssl_init(rfbClientPtr client);

namespace rastra {

// True when bytes the viewer sent are already read off the socket and held
// by the WebSockets decoder or by TLS: the socket may then never become
// readable again for them, so an event loop that waits on the socket must
// process the session again while this holds.
bool transportHasBufferedInput(rfbClientPtr client);

// The TLS part of the above.
rfbBool tlsHasBufferedInput(rfbClientPtr client);

}  // namespace rastra

#endif
