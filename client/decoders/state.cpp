// Decoder state kept in the client record: inflate streams and buffers.
#include <zlib.h>

#include <cstdlib>
#include <new>

#include "client/decoders/decoders.h"
#include "client/decoders/inflate.h"

namespace rastra::client {

namespace {

// Tight's streams stay on zlib.
z_stream* newInflateStream() {
    auto* stream = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
    if (stream == nullptr) {
        rfbClientLog("Out of memory for an inflate stream\n");
        return nullptr;
    }
    int result = inflateInit(stream);
    if (result != Z_OK) {
        rfbClientLog("InflateInit error: %s.\n", stream->msg != nullptr ? stream->msg : "");
        free(stream);
        return nullptr;
    }
#if ZLIB_VERNUM >= 0x1290
    // These streams never end (an end is an error for every decoder), so
    // their trailer checksum is never compared: keeping the running sum
    // would cost a good part of inflating a text screen for nothing.  The
    // header is still checked.
    inflateValidate(stream, 0);
#endif
    return stream;
}

void endInflateStream(void*& slot, rfbBool& ready) {
    auto* stream = static_cast<z_stream*>(slot);
    if (stream != nullptr && ready) {
        if (inflateEnd(stream) != Z_OK && stream->msg != nullptr)
            rfbClientLog("inflateEnd: %s\n", stream->msg);
    }
    free(stream);
    slot = nullptr;
    ready = 0;
}

}  // namespace

Inflater* sharedInflater(rfbClient* client) {
    if (!client->zlibStreamReady) {
        client->zlibStream = Inflater::create();
        if (client->zlibStream == nullptr) {
            rfbClientLog("Out of memory for an inflate stream\n");
            return nullptr;
        }
        client->zlibStreamReady = RFB_TRUE;
    }
    return static_cast<Inflater*>(client->zlibStream);
}

z_stream_s* tightZlibStream(rfbClient* client, int index) {
    if (index < 0 || index > 3) return nullptr;
    if (!client->tightStreamActive[index]) {
        client->tightStreams[index] = newInflateStream();
        if (client->tightStreams[index] == nullptr) return nullptr;
        client->tightStreamActive[index] = RFB_TRUE;
    }
    return static_cast<z_stream*>(client->tightStreams[index]);
}

void resetTightZlibStream(rfbClient* client, int index) {
    if (index < 0 || index > 3) return;
    endInflateStream(client->tightStreams[index], client->tightStreamActive[index]);
}

void freeDecoderState(rfbClient* client) {
    for (int i = 0; i < 4; i++) endInflateStream(client->tightStreams[i], client->tightStreamActive[i]);
    Inflater::destroy(static_cast<Inflater*>(client->zlibStream));
    client->zlibStream = nullptr;
    client->zlibStreamReady = 0;
    free(client->jpegSource);
    client->jpegSource = nullptr;
    free(client->decodeBuffer);
    client->decodeBuffer = nullptr;
    client->decodeBufferSize = -1;
    free(client->ultraBuffer);
    client->ultraBuffer = nullptr;
    client->ultraBufferSize = 0;
}

}  // namespace rastra::client
