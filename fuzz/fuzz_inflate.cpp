// Differential target: the client's inflater against zlib's inflate (its
// trailer check off, as the client skips it).  The input is
//   byte 0     size of each call's output room
//   bytes 1-2  seed of the input split
//   the rest   the stream
// Both get the same pieces in the same calls; every call must give the same
// result, consume the same bytes, produce the same bytes, and fail with
// the same message.  Each piece and each room is a heap block of its own,
// so reading or writing past them is caught by AddressSanitizer.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/decoders/inflate.h"

using rastra::client::Inflater;

namespace {

[[noreturn]] void mismatch(const char* what, int call) {
    fprintf(stderr, "fuzz_inflate: %s differs at call %d\n", what, call);
    abort();
}

size_t roomSize(uint8_t b) {
    if (b < 128) return size_t{b} + 1;              // 1..128: every byte a boundary
    if (b < 255) return static_cast<size_t>(b - 127) * 509;  // odd sizes up to 64 KiB
    return size_t{1} << 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t room = roomSize(data[0]);
    uint32_t seed = (uint32_t{data[1]} << 8 | data[2]) * 2654435761u + 1;
    data += 3;
    size -= 3;
    auto nextPiece = [&](size_t left) -> size_t {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n;
        switch (seed & 3) {
        case 0: n = (seed >> 8) % 4; break;      // 0..3 bytes: splits inside codes
        case 1: n = (seed >> 8) % 64; break;
        default: n = (seed >> 8) % 4096; break;
        }
        return n < left ? n : left;
    };

    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return 0;
    inflateValidate(&zs, 0);
    Inflater* mine = Inflater::create();
    if (mine == nullptr) abort();

    size_t pos = 0, produced = 0;
    for (int call = 0; call < 200000 && produced < (size_t{64} << 20); call++) {
        const size_t n = nextPiece(size - pos);
        std::unique_ptr<uint8_t[]> piece(new uint8_t[n > 0 ? n : 1]);
        if (n > 0) memcpy(piece.get(), data + pos, n);
        std::unique_ptr<uint8_t[]> outZlib(new uint8_t[room]), outMine(new uint8_t[room]);

        zs.next_in = piece.get();
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = outZlib.get();
        zs.avail_out = static_cast<uInt>(room);
        const int rcZlib = inflate(&zs, Z_SYNC_FLUSH);

        mine->nextIn = piece.get();
        mine->availIn = n;
        mine->nextOut = outMine.get();
        mine->availOut = room;
        const int rcMine = mine->inflate();

        if (rcZlib != rcMine) mismatch("result", call);
        if (zs.avail_in != mine->availIn) mismatch("input consumed", call);
        if (zs.avail_out != mine->availOut) mismatch("output length", call);
        const size_t made = room - mine->availOut;
        if (memcmp(outZlib.get(), outMine.get(), made) != 0) mismatch("output bytes", call);
        if (rcZlib == Z_DATA_ERROR && strcmp(zs.msg != nullptr ? zs.msg : "", mine->msg != nullptr ? mine->msg : "") != 0)
            mismatch("message", call);
        produced += made;
        pos += n - mine->availIn;
        if (rcZlib != Z_OK && rcZlib != Z_BUF_ERROR) break;
        if (pos == size && made == 0 && n == 0) break;  // nothing left to give
    }
    inflateEnd(&zs);
    Inflater::destroy(mine);
    return 0;
}
