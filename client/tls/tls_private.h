// What the client core needs from the TLS layer beyond the public calls.
#ifndef RASTRA_CLIENT_TLS_PRIVATE_H
#define RASTRA_CLIENT_TLS_PRIVATE_H

#include <rastra/rfbclient.h>

namespace rastra::client {

// Bytes already decrypted inside the TLS session and not yet read.
int tlsPending(rfbClient* client);

}  // namespace rastra::client

#endif
