// A client framebuffer as a session gets it: from the library's own default
// allocation (its alignment and huge pages), through a record made for it.
#ifndef RASTRA_BENCH_FRAME_BUFFER_H
#define RASTRA_BENCH_FRAME_BUFFER_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <rastra/rfbclient.h>

namespace bench {

// width x height pixels of 32 bits, zeroed, freed with free(); null if out
// of memory.
inline uint8_t* newFrameBuffer(int width, int height) {
    rfbClient* c = rfbGetClient(8, 3, 4);
    if (c == nullptr) return nullptr;
    c->frameBufferWidth = width;
    c->frameBufferHeight = height;
    uint8_t* fb = c->AllocateFrameBuffer(c) ? c->frameBuffer : nullptr;
    c->frameBuffer = nullptr;
    rfbClientCleanup(c);
    return fb != nullptr ? static_cast<uint8_t*>(memset(fb, 0, size_t(width) * height * 4)) : nullptr;
}

// One such framebuffer, owned.
class FrameBytes {
public:
    FrameBytes(int width, int height) : p_(newFrameBuffer(width, height)), n_(size_t(width) * height * 4) {
        if (p_ == nullptr) throw std::bad_alloc();
    }
    ~FrameBytes() { free(p_); }
    FrameBytes(const FrameBytes&) = delete;
    FrameBytes& operator=(const FrameBytes&) = delete;
    uint8_t* data() { return p_; }
    const uint8_t* data() const { return p_; }
    size_t size() const { return n_; }

private:
    uint8_t* p_;
    size_t n_;
};

}  // namespace bench

#endif
