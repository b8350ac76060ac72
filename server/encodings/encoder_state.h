// Per-session encoder state owned by the session record.
#ifndef RASTRA_SERVER_ENCODINGS_ENCODER_STATE_H
#define RASTRA_SERVER_ENCODINGS_ENCODER_STATE_H

#include <rastra/rfb.h>

namespace rastra {
// Ends the session's compression streams and frees its encoder buffers.
void releaseEncoderState(rfbClientPtr client);
}  // namespace rastra

#endif
