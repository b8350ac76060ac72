// The ZRLE output stream (see zrleoutstream.h).
#include "server/encodings/zrleoutstream.h"

#include <cstdlib>

namespace {

// Bytes collect in a fixed input buffer and are deflated into an output buffer that grows as
// needed. Writers ask zrleOutStreamOverrun for room, which deflates without flushing when the
// input is too full, so zlib may hold data back. zrleOutStreamFlush ends a unit of output by
// forcing everything out to a byte boundary. The caller then reads the output from start to ptr
// and rewinds ptr itself before the next unit, while the deflate state runs on until the stream is
// freed.
constexpr size_t kInputSize = 16384;
constexpr size_t kInitialOutputSize = 1024;

// Doubles the output buffer, keeping what it holds.
bool growOutput(zrleBuffer* b) {
    // The offset is taken before realloc, which may move the block and leave the old pointers
    // unusable. If realloc fails, the old block and all three pointers remain valid.
    const size_t used = static_cast<size_t>(b->ptr - b->start);
    const size_t size = static_cast<size_t>(b->end - b->start);
    auto* bigger = static_cast<unsigned char*>(realloc(b->start, size * 2));
    if (!bigger) return false;
    b->start = bigger;
    b->ptr = bigger + used;
    b->end = bigger + size * 2;
    return true;
}

// Deflates the whole input buffer into the output buffer, growing it until
// deflate stops with room to spare.  0 when done, otherwise which of the two
// failed (1 growth, 2 deflate, with *rc set).
int deflateInput(zrleOutStream* os, int flush, int* rc) {
    // The input is set once, outside the loop, so that each further deflate call resumes where the
    // last one stopped.
    os->stream.next_in = os->input.start;
    os->stream.avail_in = static_cast<uInt>(os->input.ptr - os->input.start);
    do {
        if (os->output.ptr == os->output.end && !growOutput(&os->output)) return 1;
        os->stream.next_out = os->output.ptr;
        os->stream.avail_out = static_cast<uInt>(os->output.end - os->output.ptr);
        *rc = deflate(&os->stream, flush);
        // The write position is stored before the result is checked, so output produced ahead of
        // an error is kept.
        os->output.ptr = os->stream.next_out;
        if (*rc != Z_OK) return 2;
    } while (os->stream.avail_out == 0);
    return 0;
}

}  // namespace

extern "C" {

zrleOutStream* zrleOutStreamNew(void) {
    // Zeroed memory matters here: deflateInit reads the allocator fields, and the cleanup below
    // can pass a buffer pointer that is null to free.
    auto* os = static_cast<zrleOutStream*>(calloc(1, sizeof(zrleOutStream)));
    if (!os) return nullptr;
    os->input.start = static_cast<unsigned char*>(malloc(kInputSize));
    os->output.start = static_cast<unsigned char*>(malloc(kInitialOutputSize));
    if (!os->input.start || !os->output.start) {
        free(os->input.start);
        free(os->output.start);
        free(os);
        return nullptr;
    }
    os->input.ptr = os->input.start;
    os->input.end = os->input.start + kInputSize;
    os->output.ptr = os->output.start;
    os->output.end = os->output.start + kInitialOutputSize;
    os->stream.zalloc = Z_NULL;
    os->stream.zfree = Z_NULL;
    os->stream.opaque = Z_NULL;
    if (deflateInit(&os->stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        free(os->input.start);
        free(os->output.start);
        free(os);
        return nullptr;
    }
    return os;
}

void zrleOutStreamFree(zrleOutStream* os) {
    if (!os) return;
    // zlib's internal state is a separate allocation, so it has to be released before the struct
    // that points to it.
    deflateEnd(&os->stream);
    free(os->input.start);
    free(os->output.start);
    free(os);
}

// Empty input succeeds at once and adds no flush marker. On failure the input position is not
// rewound.
rfbBool zrleOutStreamFlush(zrleOutStream* os) {
    while (os->input.ptr > os->input.start) {
        int rc = Z_OK;
        switch (deflateInput(os, Z_SYNC_FLUSH, &rc)) {
        case 1:
            rfbLog("zrleOutStreamFlush: failed to grow output buffer\n");
            return RFB_FALSE;
        case 2:
            rfbLog("zrleOutStreamFlush: deflate failed with error code %d\n", rc);
            return RFB_FALSE;
        default:
            break;
        }
        os->input.ptr = os->input.start;
    }
    return RFB_TRUE;
}

// Returns how many bytes may be written now, which can be fewer than asked for. With 16000 bytes
// held and 20000 wanted, the input is deflated, the loop stops because the buffer is empty, and
// the result is 16384. A failure gives 0.
int zrleOutStreamOverrun(zrleOutStream* os, int size) {
    while (os->input.end - os->input.ptr < size && os->input.ptr > os->input.start) {
        int rc = Z_OK;
        switch (deflateInput(os, Z_NO_FLUSH, &rc)) {
        case 1:
            rfbLog("zrleOutStreamOverrun: failed to grow output buffer\n");
            return 0;
        case 2:
            rfbLog("zrleOutStreamOverrun: deflate failed with error code %d\n", rc);
            return 0;
        default:
            break;
        }
        const size_t left = os->stream.avail_in;
        if (left == 0) {
            os->input.ptr = os->input.start;
        } else {
            rfbLog("zrleOutStreamOverrun: out buf not full, but in data not consumed\n");
            const bool progress = os->stream.next_in != os->input.start;
            // The unread tail moves to the front, ahead of later writes, to keep the byte order.
            // Source and target can overlap, hence memmove.
            memmove(os->input.start, os->stream.next_in, left);
            os->input.ptr = os->input.start + left;
            if (!progress) break;  // deflate took nothing: do not spin
        }
    }
    const ptrdiff_t room = os->input.end - os->input.ptr;
    return room < size ? static_cast<int>(room) : size;
}

void zrleOutStreamWriteBytes(zrleOutStream* os, const uint8_t* data, int length) {
    while (length > 0) {
        const int n = zrleOutStreamOverrun(os, length);
        // Without room another pass would make no progress, so the copy ends here.
        if (n <= 0) return;
        memcpy(os->input.ptr, data, static_cast<size_t>(n));
        os->input.ptr += n;
        data += n;
        length -= n;
    }
}

void zrleOutStreamWriteU8(zrleOutStream* os, uint8_t u) { rastra::zrle::putU8(os, u); }
void zrleOutStreamWriteOpaque8(zrleOutStream* os, uint8_t u) { rastra::zrle::putU8(os, u); }
void zrleOutStreamWriteOpaque16(zrleOutStream* os, uint16_t u) { rastra::zrle::put(os, &u, 2); }
void zrleOutStreamWriteOpaque32(zrleOutStream* os, uint32_t u) { rastra::zrle::put(os, &u, 4); }
// Bytes go out in memory order, as the pixel is already in the viewer's layout. On a little-endian
// host 0x11223344 is sent as 44 33 22 here and as 33 22 11 by the 24B form.
void zrleOutStreamWriteOpaque24A(zrleOutStream* os, uint32_t u) { rastra::zrle::put(os, &u, 3); }
void zrleOutStreamWriteOpaque24B(zrleOutStream* os, uint32_t u) {
    rastra::zrle::put(os, reinterpret_cast<const unsigned char*>(&u) + 1, 3);
}

}  // extern "C"
