// A client record that reads a server's bytes from memory the way a
// session file is played back: no delays, protocol 3.8, the default
// message sets, a w x h framebuffer size (the caller provides the
// framebuffer).  Shared by the tests, the fuzz targets and the benchmarks.
#ifndef RASTRA_TESTS_SUPPORT_PLAYBACK_RECORD_H
#define RASTRA_TESTS_SUPPORT_PLAYBACK_RECORD_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <rastra/rfbclient.h>

namespace playback {

// data may be null (size 0): the record then has no file until the caller
// opens one.  Null only when the record cannot be allocated.
inline rfbClient* newRecord(const void* data, size_t size, int w, int h, const rfbPixelFormat* format = nullptr) {
    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == nullptr) return nullptr;
    if (format != nullptr) client->pixelFormat = *format;
    client->serverPortNumber = -1;
    client->playback = static_cast<rfbClientPlayback*>(calloc(1, sizeof(rfbClientPlayback)));
    if (client->playback != nullptr) {
        if (data != nullptr) client->playback->file = fmemopen(const_cast<void*>(data), size, "rb");
        client->playback->noDelay = 1;
    }
    client->serverMajorVersion = 3;
    client->serverMinorVersion = 8;
    DefaultSupportedMessages(client);
    client->frameBufferWidth = w;
    client->frameBufferHeight = h;
    return client;
}

}  // namespace playback

#endif
