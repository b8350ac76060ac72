// A streaming inflater for zlib-format data (zlib header, deflate blocks),
// used for the connection stream that Zlib and ZRLE rectangles share.
// It is called like zlib's inflate with Z_SYNC_FLUSH: give it input and
// room, it goes as far as both allow and keeps its place (bits, block,
// 32 KiB of history) for the next call, so any split of the input and of
// the output gives the same bytes.  It stops where zlib stops: it reads on
// (block headers, the next symbol) until it has to write and cannot, so
// availIn after a call is what zlib would leave too.
//
// The trailer checksum is not compared (the stream never ends on a live
// connection), the header is.  Matches are copied in wide chunks, so the
// room past the bytes produced, up to nextOut + availOut, may be scribbled
// on; nothing before nextOut or past the room is ever touched, and nothing
// past nextIn + availIn is read.
#ifndef RASTRA_CLIENT_INFLATE_H
#define RASTRA_CLIENT_INFLATE_H

#include <cstddef>
#include <cstdint>

namespace rastra::client {

// Results, numbered as zlib numbers them so that log lines read the same.
enum : int {
    kInflateOk = 0,
    kInflateStreamEnd = 1,
    kInflateNeedDict = 2,
    kInflateDataError = -3,
    kInflateBufError = -5,  // no progress was possible
};

class Inflater {
public:
    // Null when out of memory.
    static Inflater* create();
    static void destroy(Inflater* inflater);

    // Inflates from nextIn/availIn into nextOut/availOut and advances both.
    // Returns kInflateOk, kInflateStreamEnd (the final block and trailer
    // have been read), kInflateNeedDict, kInflateDataError (msg says why;
    // every later call fails too) or kInflateBufError (neither input nor
    // room allowed any progress; not fatal).
    int inflate();

    const uint8_t* nextIn = nullptr;
    size_t availIn = 0;
    uint8_t* nextOut = nullptr;
    size_t availOut = 0;
    const char* msg = nullptr;

    struct State;

private:
    Inflater() = default;
    State* state_ = nullptr;
};

}  // namespace rastra::client

#endif
