// SPDX-License-Identifier: MIT
// The server's encodings: one row each, and the encoders behind the rows.
// Adding an encoding is a row in table.cpp and its encoder's file.
#ifndef RASTRA_SERVER_ENCODINGS_ENCODERS_H
#define RASTRA_SERVER_ENCODINGS_ENCODERS_H

#include <rastra/rfb.h>

#include <cstdint>
#include <span>

#include "server/encodings/writer.h"

namespace rastra {

// Codes the rectangle x, y, w, h of the session's (scaled) framebuffer in
// the session's pixel format through out.  False when the session failed
// (it is closed then).  May use the session's encoder state and scratch
// buffers, so one session's rectangles are coded one at a time.
using EncodeFn = bool (*)(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);

// Rectangles an encoder writes for one rectangle of an update; -1 when it
// cannot tell in advance (the update then ends with LastRect).
using CountFn = long (*)(rfbClientPtr cl, int x, int y, int w, int h);

struct EncodingRow {
    int32_t number;
    const char* name;  // in statistics and logs
    EncodeFn encode;   // null: no pixels of its own (CopyRect, pseudo-encodings)
    CountFn count;     // null: one rectangle for each rectangle of the update
    bool preferable;   // a viewer's SetEncodings may choose it for the pixels
};

// Every encoding the server speaks, in the order SupportedEncodings sends.
std::span<const EncodingRow> encodingTable();

// The row of an encoding number, or null.
const EncodingRow* findEncoding(int32_t number);

// The encoders of the rows.
bool encodeRaw(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeRRE(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeCoRRE(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeHextile(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeZlib(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeUltra(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeZRLE(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeTight(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);
bool encodeTightPng(rfbClientPtr cl, UpdateWriter& out, int x, int y, int w, int h);

}  // namespace rastra

#endif
