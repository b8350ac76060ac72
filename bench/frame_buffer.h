// The client framebuffer as the library's default allocator gives it to a
// session: on a cache line, and from 2 MiB on a 2 MiB boundary, in whole
// pages (whole huge pages where that adds at most an eighth), with its small
// pages given back and huge ones asked for.
#ifndef RASTRA_BENCH_FRAME_BUFFER_H
#define RASTRA_BENCH_FRAME_BUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace bench {

inline void* allocateFrame(size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    size_t whole = bytes > 0 ? bytes : 1;
    if (bytes >= kHuge) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t huge = (bytes + kHuge - 1) & ~(kHuge - 1);
        whole = huge - bytes <= bytes / 8 ? huge : (bytes + page - 1) / page * page;
    }
    void* p = nullptr;
    if (posix_memalign(&p, bytes >= kHuge ? kHuge : 64, whole) != 0) return nullptr;
    if (bytes >= kHuge) {
        madvise(p, whole, MADV_DONTNEED);
        madvise(p, whole, MADV_HUGEPAGE);
    }
    return p;
}

template <typename T>
struct FrameAllocator {
    using value_type = T;
    FrameAllocator() = default;
    template <typename U>
    FrameAllocator(const FrameAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = allocateFrame(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { free(p); }
    template <typename U>
    bool operator==(const FrameAllocator<U>&) const {
        return true;
    }
};

using FrameBytes = std::vector<uint8_t, FrameAllocator<uint8_t>>;

// A zeroed framebuffer for a record, freed with free(); null if out of memory.
inline uint8_t* newFrameBuffer(size_t bytes) {
    void* p = allocateFrame(bytes);
    return p != nullptr ? static_cast<uint8_t*>(memset(p, 0, bytes)) : nullptr;
}

}  // namespace bench

#endif
