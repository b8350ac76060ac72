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

namespace {

void quiet(const char*, ...) {}

// Size changes may ask for any framebuffer below 4 GiB, as an application
// may allow; this harness stays within the fuzzer's memory limit.
rfbBool boundedAllocate(rfbClient* client) {
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    size_t bytes = size_t(client->frameBufferWidth) * size_t(client->frameBufferHeight) * 4;
    if (bytes > (16u << 20)) return 0;
    client->frameBuffer = static_cast<uint8_t*>(calloc(bytes ? bytes : 1, 1));
    return client->frameBuffer != nullptr;
}

const rfbPixelFormat kFormats[] = {
    {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0},
    {32, 30, 0, 1, 1023, 1023, 1023, 20, 10, 0, 0, 0},
    {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0},
    {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->pixelFormat = kFormats[data[0] % 4];
    client->serverPortNumber = -1;
    client->playback = static_cast<rfbClientPlayback*>(calloc(1, sizeof(rfbClientPlayback)));
    // fmemopen wants a non-empty buffer it may keep
    char* copy = static_cast<char*>(calloc(size, 1));
    memcpy(copy, data + 1, size - 1);
    client->playback->file = fmemopen(copy, size - 1 > 0 ? size - 1 : 1, "rb");
    client->playback->noDelay = 1;
    client->serverMajorVersion = 3;
    client->serverMinorVersion = 8;
    DefaultSupportedMessages(client);
    client->frameBufferWidth = 64;
    client->frameBufferHeight = 48;
    client->AllocateFrameBuffer = boundedAllocate;
    if (client->AllocateFrameBuffer(client)) {
        memset(client->frameBuffer, 0, size_t(64) * 48 * client->pixelFormat.bitsPerPixel / 8);
        client->initialUpdateRect = {0, 0, 64, 48};
        for (int i = 0; i < 1000 && HandleRFBServerMessage(client); i++) {
        }
    }
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    free(copy);
    return 0;
}
