// Plays arbitrary bytes to the client's Tight decoder: the first byte
// picks the client's pixel format (3-byte TPIXELs, 32-bit without them,
// 16-bit big-endian, 8-bit), the rest is what a server sends after the
// handshake (each message behind its 8-byte time stamp) to a 64x48
// framebuffer.  Whatever arrives must end in a failed call, never in a
// crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rastra/rfbclient.h>

#include "fuzz_util.h"

namespace {

const rfbPixelFormat kFormats[] = {
    {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0},
    {32, 30, 0, 1, 1023, 1023, 1023, 20, 10, 0, 0, 0},
    {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0},
    {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    rfbClientLog = fuzzutil::quiet;
    rfbClientErr = fuzzutil::quiet;
    // fmemopen wants a non-empty buffer it may keep
    char* copy = static_cast<char*>(calloc(size, 1));
    memcpy(copy, data + 1, size - 1);
    rfbClient* client = fuzzutil::playbackClient(copy, size - 1 > 0 ? size - 1 : 1, kFormats[data[0] % 4], 64, 48);
    if (client != nullptr && client->frameBuffer != nullptr) {
        for (int i = 0; i < 1000 && HandleRFBServerMessage(client); i++) {
        }
    }
    if (client != nullptr) fuzzutil::freePlaybackClient(client);
    free(copy);
    return 0;
}
