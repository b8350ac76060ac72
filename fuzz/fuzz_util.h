// Helpers shared by the fuzz targets.
#ifndef RASTRA_FUZZ_FUZZ_UTIL_H
#define RASTRA_FUZZ_FUZZ_UTIL_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <rastra/rfbclient.h>

#include "../tests/support/playback_record.h"
#include "../tests/support/sockets.h"

namespace fuzzutil {

// A connected loopback pair: the server's side and the peer's.
inline bool tcpPair(int* server, int* peer) {
    std::tie(*server, *peer) = testsockets::tcpPair();
    return *server >= 0;
}

inline void quiet(const char*, ...) {}

// The library accepts any framebuffer below 4 GiB, as an application may;
// the harnesses stay within the fuzzer's memory limit.
inline rfbBool boundedAllocate(rfbClient* client) {
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    size_t bytes = size_t(client->frameBufferWidth) * size_t(client->frameBufferHeight) * 4;
    if (bytes > (16u << 20)) return 0;
    client->frameBuffer = static_cast<uint8_t*>(calloc(bytes ? bytes : 1, 1));
    return client->frameBuffer != nullptr;
}

// A record in the connected state (3.8, default message sets) whose
// server is `size` bytes at `data`, played back as a session file without
// delays; its framebuffer is w x h, zeroed.  `data` must outlive the
// record and hold at least one byte.  Release with freePlaybackClient.
inline rfbClient* playbackClient(const void* data, size_t size, const rfbPixelFormat& format, int w, int h) {
    rfbClient* client = playback::newRecord(data, size, w, h, &format);
    if (client == nullptr) return nullptr;
    client->initialUpdateRect = {0, 0, w, h};
    client->AllocateFrameBuffer = boundedAllocate;
    client->AllocateFrameBuffer(client);
    return client;
}

inline void freePlaybackClient(rfbClient* client) {
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
}

}  // namespace fuzzutil

#endif
