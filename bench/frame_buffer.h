// The client framebuffer as the library's default allocator gives it to a
// session: rows starting on a cache line, which the decoders' wide and
// streaming stores are faster on.
#ifndef RASTRA_BENCH_FRAME_BUFFER_H
#define RASTRA_BENCH_FRAME_BUFFER_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace bench {

template <typename T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(size_t n) {
        void* p = nullptr;
        if (posix_memalign(&p, 64, n * sizeof(T)) != 0) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { free(p); }
    template <typename U>
    bool operator==(const LineAligned<U>&) const {
        return true;
    }
};

using FrameBytes = std::vector<uint8_t, LineAligned<uint8_t>>;

// A zeroed framebuffer for a record, freed with free(); null if out of memory.
inline uint8_t* newFrameBuffer(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes) != 0) return nullptr;
    return static_cast<uint8_t*>(memset(p, 0, bytes));
}

}  // namespace bench

#endif
