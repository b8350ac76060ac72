// SPDX-License-Identifier: MIT
// The client's encodings: one row each.  Adding an encoding is a row in
// table.cpp and its decoder's file.
#ifndef RASTRA_CLIENT_DECODERS_TABLE_H
#define RASTRA_CLIENT_DECODERS_TABLE_H

#include <rastra/rfbclient.h>

#include <cstdint>
#include <span>

namespace rastra::client {

// Reads one rectangle's payload and draws it; false (after a log line)
// when the connection fails or the payload is malformed.
using DecodeFn = bool (*)(rfbClient* client, int x, int y, int w, int h);

// What naming an encoding in encodingNames asks of the server besides it.
enum : uint8_t {
    kAsksCompress = 1,         // the compression level, when it is 0..9
    kAsksQuality = 2,          // the JPEG quality level
    kAsksQualityIfJpeg = 4,    // the quality level, when JPEG is allowed
    kAsksLastRect = 8,         // LastRect
};

struct DecoderRow {
    int32_t number;
    const char* name;      // as encodingNames spells it (matched by prefix)
    DecodeFn decode;       // null: may be asked for, but is not decoded
    bool pixelSized;       // unreadable unless the format has 8, 16 or 32 bits per pixel
    bool headerIsArea;     // the header's rectangle is the area drawn, checked beforehand
    bool byDefault;        // asked for when encodingNames is not set
    int32_t requests[2];   // what its name puts into SetEncodings...
    int requestCount;      // ...one (within the list's limit) or a pair (whole)
    uint8_t asks;          // kAsks* flags
};

// Every encoding the client knows, in the order names are matched and the
// default list is sent.
std::span<const DecoderRow> decoderTable();

// The row of an encoding number, or null.
const DecoderRow* findDecoder(int32_t number);

}  // namespace rastra::client

#endif
