// Feeds arbitrary RRE, CoRRE, Hextile, Zlib, Ultra and UltraZip rectangles
// to a client record that plays them back from memory into a fixed 64 x 48
// framebuffer.  Whatever the server sends must end in a drawn rectangle or a
// refused one, never in a crash, an out-of-bounds access or a leak.
//
// Input: one byte choosing the pixel size, then rectangles, each
//   encoding index (1 byte), x, y, w, h (big-endian u16), payload length
//   (big-endian u16), payload.
// They become one FramebufferUpdate, so the Zlib stream carries state from
// rectangle to rectangle.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rastra/rfbclient.h>

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr int kWidth = 64, kHeight = 48;
constexpr int32_t kEncodings[] = {rfbEncodingRRE,  rfbEncodingCoRRE, rfbEncodingHextile,
                                  rfbEncodingZlib, rfbEncodingUltra, rfbEncodingUltraZip};

void quiet(const char*, ...) {}

// Resizes are refused: the framebuffer stays the fuzzer's.
rfbBool noResize(rfbClient*) { return 0; }

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    static const int kBytes[] = {1, 2, 4};
    const int P = kBytes[data[0] % 3];

    // time stamp, FramebufferUpdate header with the count patched in below
    std::string stream(8, '\0');
    stream += std::string("\0\0\0\0", 4);
    unsigned count = 0;
    size_t pos = 1;
    while (pos + 11 <= size && count < 64) {
        const uint8_t* r = data + pos;
        const int32_t encoding = kEncodings[r[0] % 6];
        stream.append(reinterpret_cast<const char*>(r + 1), 8);
        for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(static_cast<uint32_t>(encoding) >> shift);
        size_t length = (size_t{r[9]} << 8) | r[10];
        pos += 11;
        if (length > size - pos) length = size - pos;
        stream.append(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
        count++;
    }
    std::string head;
    put16(head, count);
    stream.replace(10, 2, head);

    rfbClient* cl = rfbGetClient(8, 3, P);
    if (cl == nullptr) return 0;
    static uint8_t fb[kWidth * kHeight * 4];
    cl->frameBuffer = fb;
    cl->frameBufferWidth = kWidth;
    cl->frameBufferHeight = kHeight;
    cl->AllocateFrameBuffer = noResize;
    cl->serverPortNumber = -1;
    cl->playback = static_cast<rfbClientPlayback*>(calloc(1, sizeof(rfbClientPlayback)));
    if (cl->playback != nullptr) {
        cl->playback->noDelay = 1;
        cl->playback->file = fmemopen(stream.data(), stream.size(), "rb");
        if (cl->playback->file != nullptr) HandleRFBServerMessage(cl);
    }
    cl->frameBuffer = nullptr;
    rfbClientCleanup(cl);
    return 0;
}
