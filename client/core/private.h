// Internals of the client library's core (the decoders see only
// client/decoders/support.h).
#ifndef RASTRA_CLIENT_CORE_PRIVATE_H
#define RASTRA_CLIENT_CORE_PRIVATE_H

#include <rastra/rfbclient.h>

#include <cstddef>
#include <cstdint>

#include "client/decoders/support.h"
#include "protocol/rfbswap.h"

namespace rastra::client {

// Opens the recorded session file named by serverHostName.
bool openSessionFile(rfbClient* client);

// Session recording (record.cpp): a time stamp goes before the next bytes
// recorded; bytes read from a live server are appended; cleanup closes.
void recordMessageStart(rfbClient* client);
void recordBytes(rfbClient* client, const char* bytes, size_t n);
void stopRecording(rfbClient* client);

// "a, b, c": the numbers a server offered, for a log line (at most 500
// characters).
void joinNumbers(const uint32_t* values, int count, char (&out)[501]);

// Releases a credential from GetCredential (kind rfbCredentialTypeUser or
// rfbCredentialTypeX509), overwriting user names and passwords first.
void freeCredential(rfbCredential* cred, int kind);

}  // namespace rastra::client

#endif
