// Wire layout of the shared protocol header: field offsets, byte order of
// filled-in messages, and the numeric tables.
#include <rastra/rfb.h>
#include <rastra/rfbproto.h>

// the tests directory, not the repository root, is on the include path
#include "protocol/rfbswap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using rastra::wire::swap16IfLE;
using rastra::wire::swap32IfLE;
using Bytes = std::vector<uint8_t>;

// Copies the object's raw memory, padding bytes included, so a comparison sees exactly what a
// plain write of the struct would send. T must be trivially copyable. A message with padding has
// to be zeroed before it is filled, or its padding bytes would hold indeterminate values and the
// comparison could fail at random.
template <class T>
Bytes bytesOf(const T& value) {
    // The parentheses matter: they build a vector of that many zero bytes, whereas braces would
    // build a vector of one element holding the size.
    Bytes out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}

// Takes the signed encoding constants. The cast wraps modulo 2^32, so -223 becomes 0xFFFFFF21, and
// the swap then makes its bytes lie in memory as FF FF FF 21 on a little-endian host too.
uint32_t wire32(int32_t v) { return swap32IfLE(static_cast<uint32_t>(v)); }

// ---------------------------------------------------------------- layout

struct LayoutCase {
    // Printed when the row fails; the rows share one EXPECT in a loop, so the source line alone
    // would not tell which of them broke.
    const char* what;
    size_t actual;
    size_t expected;
};

// The field may be a nested path such as r.x or format.redMax. The offset always counts from the
// start of T, not of the inner struct: format.redMax in rfbServerInitMsg is 4 for format plus 4
// within it, which gives 8.
#define FIELD(T, f, off) LayoutCase{#T "." #f, offsetof(T, f), off}
// sizeof includes any padding the compiler adds at the end, so a struct that grows through
// alignment fails here even when its field offsets are still right.
#define SIZE(T, n) LayoutCase{"sizeof " #T, sizeof(T), n}

// A struct that is copied to or from the socket as a block must have exactly the size of its
// message. The version message is checked through its sz_ constant instead of sizeof, because its
// text array also has room for a terminating zero, which is not among the 12 bytes.
TEST(WireLayout, SizesMatchTheWire) {
    const LayoutCase cases[] = {
        SIZE(rfbPixelFormat, 16),
        SIZE(rfbRectangle, 8),
        SIZE(rfbFramebufferUpdateRectHeader, 12),
        SIZE(rfbSupportedMessages, 64),
        SIZE(rfbClientInitMsg, 1),
        SIZE(rfbServerInitMsg, 24),
        SIZE(rfbFramebufferUpdateMsg, 4),
        SIZE(rfbCopyRect, 4),
        SIZE(rfbSetColourMapEntriesMsg, 6),
        SIZE(rfbBellMsg, 1),
        SIZE(rfbServerCutTextMsg, 8),
        SIZE(rfbResizeFrameBufferMsg, 6),
        SIZE(rfbPalmVNCReSizeFrameBufferMsg, 12),
        SIZE(rfbFileTransferMsg, 12),
        SIZE(rfbTextChatMsg, 8),
        SIZE(rfbXvpMsg, 4),
        SIZE(rfbSetPixelFormatMsg, 20),
        SIZE(rfbFixColourMapEntriesMsg, 6),
        SIZE(rfbSetEncodingsMsg, 4),
        SIZE(rfbFramebufferUpdateRequestMsg, 10),
        SIZE(rfbKeyEventMsg, 8),
        SIZE(rfbPointerEventMsg, 6),
        SIZE(rfbClientCutTextMsg, 8),
        SIZE(rfbSetScaleMsg, 4),
        SIZE(rfbPalmVNCSetScaleFactorMsg, 4),
        SIZE(rfbSetServerInputMsg, 4),
        SIZE(rfbSetSingleWindowMsg, 6),
        LayoutCase{"sz_rfbProtocolVersionMsg", sz_rfbProtocolVersionMsg, 12},
    };
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run reports each wrong
    // row.
    for (const LayoutCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Sizes alone would not notice two fields of equal width trading places, such as x and y, so the
// offsets are pinned as well. Nested rows check that the inner struct starts where it should:
// format.blueShift in rfbSetPixelFormatMsg is 4 + 12 = 16.
TEST(WireLayout, FieldOffsets) {
    const LayoutCase cases[] = {
        FIELD(rfbPixelFormat, bitsPerPixel, 0),
        FIELD(rfbPixelFormat, depth, 1),
        FIELD(rfbPixelFormat, bigEndian, 2),
        FIELD(rfbPixelFormat, trueColour, 3),
        FIELD(rfbPixelFormat, redMax, 4),
        FIELD(rfbPixelFormat, greenMax, 6),
        FIELD(rfbPixelFormat, blueMax, 8),
        FIELD(rfbPixelFormat, redShift, 10),
        FIELD(rfbPixelFormat, greenShift, 11),
        FIELD(rfbPixelFormat, blueShift, 12),
        FIELD(rfbPixelFormat, pad1, 13),
        FIELD(rfbPixelFormat, pad2, 14),

        FIELD(rfbFramebufferUpdateRectHeader, r.x, 0),
        FIELD(rfbFramebufferUpdateRectHeader, r.y, 2),
        FIELD(rfbFramebufferUpdateRectHeader, r.w, 4),
        FIELD(rfbFramebufferUpdateRectHeader, r.h, 6),
        FIELD(rfbFramebufferUpdateRectHeader, encoding, 8),

        FIELD(rfbSupportedMessages, client2server, 0),
        FIELD(rfbSupportedMessages, server2client, 32),

        FIELD(rfbServerInitMsg, framebufferWidth, 0),
        FIELD(rfbServerInitMsg, framebufferHeight, 2),
        FIELD(rfbServerInitMsg, format, 4),
        FIELD(rfbServerInitMsg, format.redMax, 8),
        FIELD(rfbServerInitMsg, nameLength, 20),

        // server to client
        FIELD(rfbFramebufferUpdateMsg, type, 0),
        FIELD(rfbFramebufferUpdateMsg, nRects, 2),
        FIELD(rfbCopyRect, srcX, 0),
        FIELD(rfbCopyRect, srcY, 2),
        FIELD(rfbSetColourMapEntriesMsg, firstColour, 2),
        FIELD(rfbSetColourMapEntriesMsg, nColours, 4),
        FIELD(rfbServerCutTextMsg, length, 4),
        FIELD(rfbResizeFrameBufferMsg, framebufferWidth, 2),
        FIELD(rfbResizeFrameBufferMsg, framebufferHeight, 4),
        FIELD(rfbPalmVNCReSizeFrameBufferMsg, desktopWidth, 2),
        FIELD(rfbPalmVNCReSizeFrameBufferMsg, desktopHeight, 4),
        FIELD(rfbPalmVNCReSizeFrameBufferMsg, bufferWidth, 6),
        FIELD(rfbPalmVNCReSizeFrameBufferMsg, bufferHeight, 8),
        FIELD(rfbPalmVNCReSizeFrameBufferMsg, pad2, 10),
        FIELD(rfbXvpMsg, version, 2),
        FIELD(rfbXvpMsg, code, 3),

        // both directions
        FIELD(rfbFileTransferMsg, contentType, 1),
        FIELD(rfbFileTransferMsg, contentParam, 2),
        FIELD(rfbFileTransferMsg, size, 4),
        FIELD(rfbFileTransferMsg, length, 8),
        FIELD(rfbTextChatMsg, length, 4),

        // client to server
        FIELD(rfbSetPixelFormatMsg, format, 4),
        FIELD(rfbSetPixelFormatMsg, format.blueShift, 16),
        FIELD(rfbFixColourMapEntriesMsg, firstColour, 2),
        FIELD(rfbFixColourMapEntriesMsg, nColours, 4),
        FIELD(rfbSetEncodingsMsg, nEncodings, 2),
        FIELD(rfbFramebufferUpdateRequestMsg, incremental, 1),
        FIELD(rfbFramebufferUpdateRequestMsg, x, 2),
        FIELD(rfbFramebufferUpdateRequestMsg, y, 4),
        FIELD(rfbFramebufferUpdateRequestMsg, w, 6),
        FIELD(rfbFramebufferUpdateRequestMsg, h, 8),
        FIELD(rfbKeyEventMsg, down, 1),
        FIELD(rfbKeyEventMsg, key, 4),
        FIELD(rfbPointerEventMsg, buttonMask, 1),
        FIELD(rfbPointerEventMsg, x, 2),
        FIELD(rfbPointerEventMsg, y, 4),
        FIELD(rfbClientCutTextMsg, length, 4),
        FIELD(rfbSetScaleMsg, scale, 1),
        FIELD(rfbPalmVNCSetScaleFactorMsg, scale, 1),
        FIELD(rfbSetServerInputMsg, status, 1),
        FIELD(rfbSetSingleWindowMsg, x, 2),
        FIELD(rfbSetSingleWindowMsg, y, 4),
    };
    for (const LayoutCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// ---------------------------------------------------------------- byte order

rfbPixelFormat samplePixelFormat() {
    rfbPixelFormat pf;
    // Clears pad1 and pad2, which nothing below assigns; the last three bytes of kPixelFormatBytes
    // rely on it.
    memset(&pf, 0, sizeof pf);
    pf.bitsPerPixel = 32;
    pf.depth = 24;
    // This flag describes the pixel data to come. The header's own 16-bit fields stay big-endian
    // whatever it says, hence the swaps below even though it is 0.
    pf.bigEndian = 0;
    pf.trueColour = 1;
    // The three maxima use six different byte values, so a missing swap or two exchanged fields
    // gives a visibly different sequence: 0x0102 must appear as 01 02.
    pf.redMax = swap16IfLE(0x0102);
    pf.greenMax = swap16IfLE(0x0304);
    pf.blueMax = swap16IfLE(0x0506);
    pf.redShift = 16;
    pf.greenShift = 8;
    pf.blueShift = 0;
    return pf;
}
// Wire form of samplePixelFormat(): 32 and 24 as 0x20 and 0x18, the two flags, three big-endian
// maxima, the shifts 16, 8 and 0, then three padding bytes. Change both together; the ServerInit
// and SetPixelFormat tests also embed these bytes.
const Bytes kPixelFormatBytes = {0x20, 0x18, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04,
                                 0x05, 0x06, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00};

// The first argument is taken by value and extended, so the caller's vector stays as it was and a
// braced byte list can be passed directly. Passing the same vector twice works too, since the copy
// is what grows.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WireBytes, PixelFormat) { EXPECT_EQ(bytesOf(samplePixelFormat()), kPixelFormatBytes); }

// The header is not zeroed first because its five fields cover all 12 bytes: four 16-bit numbers
// and one 32-bit encoding.
TEST(WireBytes, RectangleHeaderWithNegativeEncoding) {
    rfbFramebufferUpdateRectHeader h;
    h.r.x = swap16IfLE(0x0102);
    h.r.y = swap16IfLE(0x0304);
    h.r.w = swap16IfLE(0x0506);
    h.r.h = swap16IfLE(0x0708);
    // The cast back to signed keeps the bits. After the swap the field holds wire order, so on a
    // little-endian host it no longer compares equal to the encoding constant.
    h.encoding = static_cast<int32_t>(wire32(rfbEncodingNewFBSize));
    EXPECT_EQ(bytesOf(h), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF,
                                 0x21}));

    // -131072 is 0xFFFE0000, a negative number whose lower half is zero, while -223 above has FF
    // in its upper three bytes. Only the encoding at offsets 8 to 11 is checked, as the rectangle
    // is unchanged.
    h.encoding = static_cast<int32_t>(wire32(rfbEncodingKeyboardLedState));
    EXPECT_EQ(bytesOf(h)[8], 0xFF);
    EXPECT_EQ(bytesOf(h)[9], 0xFE);
    EXPECT_EQ(bytesOf(h)[10], 0x00);
    EXPECT_EQ(bytesOf(h)[11], 0x00);
}

// 800 is 0x0320 and 600 is 0x0258. The struct ends with the name's length; the name itself is not
// part of it, since 2 + 2 + 16 + 4 already makes the 24 bytes.
TEST(WireBytes, ServerInit) {
    rfbServerInitMsg si;
    si.framebufferWidth = swap16IfLE(800);
    si.framebufferHeight = swap16IfLE(600);
    // The format is already in wire order, so it is copied without another swap. Its zeroed
    // padding comes along, and the other fields have none, so this message needs no memset.
    si.format = samplePixelFormat();
    si.nameLength = swap32IfLE(5);
    EXPECT_EQ(bytesOf(si),
              concat(concat({0x03, 0x20, 0x02, 0x58}, kPixelFormatBytes), {0x00, 0x00, 0x00, 0x05}));
}

TEST(WireBytes, SetPixelFormat) {
    rfbSetPixelFormatMsg m;
    // Bytes 1 to 3 between the type and the format are padding that no assignment reaches.
    // Together with message type 0 they form the four leading zeros expected below.
    memset(&m, 0, sizeof m);
    m.type = rfbSetPixelFormat;
    m.format = samplePixelFormat();
    EXPECT_EQ(bytesOf(m), concat({0x00, 0x00, 0x00, 0x00}, kPixelFormatBytes));
}

// The encodings are not a member of the struct but follow its four bytes directly. nEncodings
// counts entries, not bytes: 3 here, for 12 bytes of list.
TEST(WireBytes, SetEncodingsWithItsList) {
    rfbSetEncodingsMsg m;
    memset(&m, 0, sizeof m);
    m.type = rfbSetEncodings;
    m.nEncodings = swap16IfLE(3);
    // Each entry is swapped on its own before the array is copied as a block. 16 becomes 00 00 00
    // 10, -260 becomes FF FF FE FC and -131072 becomes FF FE 00 00.
    const uint32_t list[3] = {wire32(rfbEncodingZRLE), wire32(rfbEncodingTightPng),
                              wire32(rfbEncodingKeyboardLedState)};
    Bytes listBytes(sizeof list);
    memcpy(listBytes.data(), list, sizeof list);
    EXPECT_EQ(concat(bytesOf(m), listBytes),
              (Bytes{0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0xFE, 0xFC, 0xFF,
                     0xFE, 0x00, 0x00}));
}

// Two single bytes and four 16-bit numbers fill the 10 bytes without a gap, so assigning the six
// fields is enough and no memset is needed.
TEST(WireBytes, FramebufferUpdateRequest) {
    rfbFramebufferUpdateRequestMsg m;
    m.type = rfbFramebufferUpdateRequest;
    m.incremental = 1;
    m.x = swap16IfLE(10);
    m.y = swap16IfLE(20);
    // 256 is 0x0100, which has its non-zero byte first on the wire; left unswapped on a
    // little-endian host it would come out as 00 01.
    m.w = swap16IfLE(256);
    m.h = swap16IfLE(200);
    EXPECT_EQ(bytesOf(m), (Bytes{0x03, 0x01, 0x00, 0x0A, 0x00, 0x14, 0x01, 0x00, 0x00, 0xC8}));
}

TEST(WireBytes, KeyEvent) {
    rfbKeyEventMsg m;
    // The key starts at offset 4, which leaves two padding bytes after down that must be zero for
    // the comparison.
    memset(&m, 0, sizeof m);
    m.type = rfbKeyEvent;
    m.down = 1;
    // The key takes four bytes even when its value fits in two, so 0xFF0D travels as 00 00 FF 0D.
    m.key = swap32IfLE(0xFF0D);
    EXPECT_EQ(bytesOf(m), (Bytes{0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x0D}));
}

TEST(WireBytes, PointerEvent) {
    rfbPointerEventMsg m;
    m.type = rfbPointerEvent;
    // Single-byte fields have no byte order and are stored as they are; only the two coordinates
    // are swapped, 300 to 01 2C and 200 to 00 C8.
    m.buttonMask = 4;
    m.x = swap16IfLE(300);
    m.y = swap16IfLE(200);
    EXPECT_EQ(bytesOf(m), (Bytes{0x05, 0x04, 0x01, 0x2C, 0x00, 0xC8}));
}

// Both directions share one layout, with three padding bytes and then the length at offset 4, but
// differ in type: 6 from the client and 3 from the server. Type numbers are separate for each
// direction, so 3 sent by a client is an update request.
TEST(WireBytes, CutTextBothDirections) {
    rfbClientCutTextMsg c;
    memset(&c, 0, sizeof c);
    c.type = rfbClientCutText;
    c.length = swap32IfLE(0x00010203);
    EXPECT_EQ(bytesOf(c), (Bytes{0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}));

    rfbServerCutTextMsg s;
    memset(&s, 0, sizeof s);
    s.type = rfbServerCutText;
    s.length = swap32IfLE(256);
    EXPECT_EQ(bytesOf(s), (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

TEST(WireBytes, Xvp) {
    rfbXvpMsg m;
    memset(&m, 0, sizeof m);
    // Clears the padding at offset 1, between the type and the version.
    m.type = rfbXvp;
    m.version = rfbXvpVersion;
    m.code = rfbXvpInit;
    EXPECT_EQ(bytesOf(m), (Bytes{0xFA, 0x00, 0x01, 0x01}));
}

TEST(WireBytes, FileTransfer) {
    rfbFileTransferMsg m;
    // The byte at offset 3, between contentParam and size, is padding and shows up as the fourth
    // expected byte.
    memset(&m, 0, sizeof m);
    m.type = rfbFileTransfer;
    m.contentType = 5;
    m.contentParam = 2;
    // Size and length are two adjacent 32-bit numbers; giving them different values, 0x12345 and
    // 16, reveals an exchange of the two.
    m.size = swap32IfLE(0x00012345);
    m.length = swap32IfLE(16);
    EXPECT_EQ(bytesOf(m),
              (Bytes{0x07, 0x05, 0x02, 0x00, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x10}));
}

// The length field here carries a marker instead of a text length. 0xFFFFFFFE lies far above
// rfbTextChatMaxLength (4096), so a receiver can tell the two apart, provided it looks for the
// markers before treating the field as a byte count.
TEST(WireBytes, TextChatClose) {
    rfbTextChatMsg m;
    memset(&m, 0, sizeof m);
    m.type = rfbTextChat;
    m.length = swap32IfLE(rfbTextChatClose);
    EXPECT_EQ(bytesOf(m), (Bytes{0x0B, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(WireBytes, PalmVNCReSize) {
    rfbPalmVNCReSizeFrameBufferMsg m;
    // Zeroes the padding in two places, after the type and in pad2 at the end; both appear as 00
    // in the expected bytes.
    memset(&m, 0, sizeof m);
    m.type = rfbPalmVNCReSize;
    // Four different sizes keep the desktop and buffer pairs distinguishable: 1024 is 04 00, 768
    // is 03 00, 640 is 02 80 and 480 is 01 E0.
    m.desktopWidth = swap16IfLE(1024);
    m.desktopHeight = swap16IfLE(768);
    m.bufferWidth = swap16IfLE(640);
    m.bufferHeight = swap16IfLE(480);
    EXPECT_EQ(bytesOf(m),
              (Bytes{0x0F, 0x00, 0x04, 0x00, 0x03, 0x00, 0x02, 0x80, 0x01, 0xE0, 0x00, 0x00}));
}

TEST(WireBytes, SmallServerMessages) {
    rfbFramebufferUpdateMsg fu;
    memset(&fu, 0, sizeof fu);
    fu.type = rfbFramebufferUpdate;
    // The largest count the field can hold. It reads the same in either byte order, so this case
    // pins the field's place and width.
    fu.nRects = swap16IfLE(0xFFFF);
    EXPECT_EQ(bytesOf(fu), (Bytes{0x00, 0x00, 0xFF, 0xFF}));

    rfbSetColourMapEntriesMsg cm;
    memset(&cm, 0, sizeof cm);
    cm.type = rfbSetColourMapEntries;
    // 16 and 256 put their non-zero byte in opposite halves, 00 10 and 01 00, so a swap missing
    // from either one changes the result.
    cm.firstColour = swap16IfLE(16);
    cm.nColours = swap16IfLE(256);
    EXPECT_EQ(bytesOf(cm), (Bytes{0x01, 0x00, 0x00, 0x10, 0x01, 0x00}));

    rfbResizeFrameBufferMsg rs;
    memset(&rs, 0, sizeof rs);
    rs.type = rfbResizeFrameBuffer;
    rs.framebufferWidth = swap16IfLE(1280);
    rs.framebufferHeight = swap16IfLE(1024);
    EXPECT_EQ(bytesOf(rs), (Bytes{0x04, 0x00, 0x05, 0x00, 0x04, 0x00}));

    // There is no type byte: this is the data of a CopyRect rectangle and follows the rectangle
    // header. Two 16-bit fields fill it, so it needs no memset.
    rfbCopyRect cr;
    cr.srcX = swap16IfLE(0x10);
    cr.srcY = swap16IfLE(0x2030);
    EXPECT_EQ(bytesOf(cr), (Bytes{0x00, 0x10, 0x20, 0x30}));
}

TEST(WireBytes, SmallClientMessages) {
    rfbFixColourMapEntriesMsg fc;
    memset(&fc, 0, sizeof fc);
    fc.type = rfbFixColourMapEntries;
    fc.firstColour = swap16IfLE(1);
    fc.nColours = swap16IfLE(0x0203);
    EXPECT_EQ(bytesOf(fc), (Bytes{0x01, 0x00, 0x00, 0x01, 0x02, 0x03}));

    rfbSetScaleMsg sc;
    memset(&sc, 0, sizeof sc);
    sc.type = rfbSetScale;
    // A single byte right after the type; the two zeros behind it are padding that brings the
    // message to four bytes.
    sc.scale = 2;
    EXPECT_EQ(bytesOf(sc), (Bytes{0x08, 0x02, 0x00, 0x00}));

    rfbSetServerInputMsg si;
    memset(&si, 0, sizeof si);
    si.type = rfbSetServerInput;
    si.status = 1;
    EXPECT_EQ(bytesOf(si), (Bytes{0x09, 0x01, 0x00, 0x00}));

    // Unlike the two messages before it, this one has a padding byte after the type, so x starts
    // at offset 2 and y at 4.
    rfbSetSingleWindowMsg sw;
    memset(&sw, 0, sizeof sw);
    sw.type = rfbSetSingleWindow;
    sw.x = swap16IfLE(100);
    sw.y = swap16IfLE(50);
    EXPECT_EQ(bytesOf(sw), (Bytes{0x0A, 0x00, 0x00, 0x64, 0x00, 0x32}));
}

// Finds the host's byte order at run time and compares it with the header's answer: 1 on a
// little-endian host, 0 on a big-endian one.
TEST(WireBytes, EndianTestMatchesTheHost) {
    const uint16_t probe = 1;
    uint8_t first;
    // Copies just the byte at the lowest address. The 16-bit number 1 is stored as 01 00 on a
    // little-endian host and 00 01 on a big-endian one.
    memcpy(&first, &probe, 1);
    EXPECT_EQ(rfbEndianTest, first == 1 ? 1 : 0);
}

// ---------------------------------------------------------------- constants

struct ConstCase {
    const char* name;
    // Wide enough for both -131072 and 0xFFFFFFFF without wrapping, so the two signs stay
    // distinct. In 32 bits, -1 and 0xFFFFFFFF would compare equal.
    long long actual;
    long long expected;
};
// The constant is widened from its own type, so its signedness is tested along with its bits: an
// encoding defined as unsigned 0xFFFF0000 would arrive as 4294901760 and not match -65536.
#define CONST(c, v) ConstCase{#c, static_cast<long long>(c), static_cast<long long>(v)}

// Client and server messages are numbered independently, so values such as 0, 1 and 15 occur in
// both groups. The three text chat markers must be positive, unlike the encodings, because they go
// into an unsigned length.
TEST(WireConstants, MessageTypes) {
    const ConstCase cases[] = {
        CONST(rfbSetPixelFormat, 0),
        CONST(rfbFixColourMapEntries, 1),
        CONST(rfbSetEncodings, 2),
        CONST(rfbFramebufferUpdateRequest, 3),
        CONST(rfbKeyEvent, 4),
        CONST(rfbPointerEvent, 5),
        CONST(rfbClientCutText, 6),
        CONST(rfbFileTransfer, 7),
        CONST(rfbSetScale, 8),
        CONST(rfbSetServerInput, 9),
        CONST(rfbSetSingleWindow, 10),
        CONST(rfbTextChat, 11),
        CONST(rfbPalmVNCSetScale, 15),
        CONST(rfbXvp, 250),
        CONST(rfbFramebufferUpdate, 0),
        CONST(rfbSetColourMapEntries, 1),
        CONST(rfbBell, 2),
        CONST(rfbServerCutText, 3),
        CONST(rfbResizeFrameBuffer, 4),
        CONST(rfbPalmVNCReSize, 15),
        CONST(rfbXvpFail, 0),
        CONST(rfbXvpInit, 1),
        CONST(rfbXvpVersion, 1),
        CONST(rfbTextChatOpen, 0xFFFFFFFFLL),
        CONST(rfbTextChatClose, 0xFFFFFFFELL),
        CONST(rfbTextChatFinished, 0xFFFFFFFDLL),
        CONST(rfbTextChatMaxLength, 4096),
    };
    for (const ConstCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// The level families are consecutive runs: compress level n is -256 + n, quality level n is -32 +
// n, fine quality n is -512 + n and subsampling n is -768 + n. Code that turns a number back into
// a level depends on there being no gaps.
TEST(WireConstants, Encodings) {
    const ConstCase cases[] = {
        CONST(rfbEncodingRaw, 0),
        CONST(rfbEncodingCopyRect, 1),
        CONST(rfbEncodingRRE, 2),
        CONST(rfbEncodingCoRRE, 4),
        CONST(rfbEncodingHextile, 5),
        CONST(rfbEncodingZlib, 6),
        CONST(rfbEncodingTight, 7),
        CONST(rfbEncodingZlibHex, 8),
        CONST(rfbEncodingUltra, 9),
        CONST(rfbEncodingZRLE, 16),
        CONST(rfbEncodingZYWRLE, 17),
        CONST(rfbEncodingTightPng, -260),
        // the 0xFFFFxxxx and 0xFFFExxxx numbers are negative 32-bit encodings
        CONST(rfbEncodingCache, -65536),
        CONST(rfbEncodingCacheEnable, -65535),
        CONST(rfbEncodingXorZlib, -65534),
        CONST(rfbEncodingXorMonoZlib, -65533),
        CONST(rfbEncodingXorColorZlib, -65532),
        CONST(rfbEncodingSolidColor, -65531),
        CONST(rfbEncodingXorEnable, -65530),
        CONST(rfbEncodingCacheZip, -65529),
        CONST(rfbEncodingMonoZip, -65528),
        CONST(rfbEncodingUltraZip, -65527),
        CONST(rfbEncodingXCursor, -240),
        CONST(rfbEncodingRichCursor, -239),
        CONST(rfbEncodingPointerPos, -232),
        CONST(rfbEncodingLastRect, -224),
        CONST(rfbEncodingNewFBSize, -223),
        CONST(rfbEncodingCompressLevel0, -256),
        CONST(rfbEncodingCompressLevel1, -255),
        CONST(rfbEncodingCompressLevel2, -254),
        CONST(rfbEncodingCompressLevel3, -253),
        CONST(rfbEncodingCompressLevel4, -252),
        CONST(rfbEncodingCompressLevel5, -251),
        CONST(rfbEncodingCompressLevel6, -250),
        CONST(rfbEncodingCompressLevel7, -249),
        CONST(rfbEncodingCompressLevel8, -248),
        CONST(rfbEncodingCompressLevel9, -247),
        CONST(rfbEncodingQualityLevel0, -32),
        CONST(rfbEncodingQualityLevel1, -31),
        CONST(rfbEncodingQualityLevel2, -30),
        CONST(rfbEncodingQualityLevel3, -29),
        CONST(rfbEncodingQualityLevel4, -28),
        CONST(rfbEncodingQualityLevel5, -27),
        CONST(rfbEncodingQualityLevel6, -26),
        CONST(rfbEncodingQualityLevel7, -25),
        CONST(rfbEncodingQualityLevel8, -24),
        CONST(rfbEncodingQualityLevel9, -23),
        CONST(rfbEncodingFineQualityLevel1, -511),
        CONST(rfbEncodingFineQualityLevel100, -412),
        CONST(rfbEncodingSubsampLevel0, -768),
        CONST(rfbEncodingSubsampLevel1, -767),
        CONST(rfbEncodingSubsampLevel2, -766),
        CONST(rfbEncodingSubsampLevel3, -765),
        CONST(rfbEncodingKeyboardLedState, -131072),
        CONST(rfbEncodingSupportedMessages, -131071),
        CONST(rfbEncodingSupportedEncodings, -131070),
        CONST(rfbEncodingServerIdentity, -131069),
        CONST(rfbEncodingXvp, -309),
    };
    for (const ConstCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(WireConstants, EncodingsCompareAsSigned32BitNumbers) {
    // An encoding read off the wire is a 32-bit signed number; the constants
    // must match it whether spelled in hex or in decimal.
    const uint8_t led[4] = {0xFF, 0xFE, 0x00, 0x00};
    // get32 assembles the number from its bytes, most significant first, so its result is in host
    // order and must not be swapped again.
    const int32_t fromWire = static_cast<int32_t>(rastra::wire::get32(led));
    EXPECT_EQ(fromWire, rfbEncodingKeyboardLedState);
    EXPECT_EQ(fromWire, -131072);
    EXPECT_EQ(static_cast<int32_t>(0xFFFE0000u), -131072);

    // Stored in a signed variable first, then viewed as unsigned to show the bits: -65527 is
    // -65536 + 9, which gives 0xFFFF0009, and -309 gives 0xFFFFFECB.
    int32_t e = rfbEncodingUltraZip;
    EXPECT_EQ(static_cast<uint32_t>(e), 0xFFFF0009u);
    e = rfbEncodingXvp;
    EXPECT_EQ(static_cast<uint32_t>(e), 0xFFFFFECBu);

    // Adding the base of a family yields the level itself, for example -412 + 512 = 100. The fine
    // quality scale starts at 1, the other three at 0.
    EXPECT_EQ(rfbEncodingFineQualityLevel1 + 512, 1);
    EXPECT_EQ(rfbEncodingFineQualityLevel100 + 512, 100);
    EXPECT_EQ(rfbEncodingSubsampLevel3 + 768, 3);
    EXPECT_EQ(rfbEncodingCompressLevel9 + 256, 9);
    EXPECT_EQ(rfbEncodingQualityLevel9 + 32, 9);
}

TEST(WireConstants, SecurityTypes) {
    const ConstCase cases[] = {
        CONST(rfbSecurityInvalid, 0),
        CONST(rfbSecurityNone, 1),
        CONST(rfbSecurityVncAuth, 2),
        CONST(rfbSecurityTight, 16),
        CONST(rfbSecurityTLS, 18),
        CONST(rfbSecurityVeNCrypt, 19),
        CONST(rfbSecurityARD, 30),
        CONST(rfbSecurityMSLogon, -6),
        CONST(rfbConnFailed, 0),
        CONST(rfbNoAuth, 1),
        CONST(rfbVncAuth, 2),
        CONST(rfbVncAuthOK, 0),
        CONST(rfbVncAuthFailed, 1),
        CONST(CHALLENGESIZE, 16),
    };
    for (const ConstCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
    // Security types travel as unsigned numbers, so -6 has to be recognised as 0xFFFFFFFA. The
    // line below does the same comparison on values already swapped to wire order.
    EXPECT_EQ(static_cast<uint32_t>(rfbSecurityMSLogon), 0xFFFFFFFAu);
    EXPECT_EQ(swap32IfLE(static_cast<uint32_t>(rfbSecurityMSLogon)), swap32IfLE(0xFFFFFFFAu));
}

// RFB_TRUE is 255, not 1, so the result of a C++ comparison does not equal it when converted to a
// number. Test an rfbBool for zero or non-zero instead of comparing it with RFB_TRUE.
TEST(WireConstants, BooleansAreAllOnes) {
    EXPECT_EQ(RFB_TRUE, 255);
    EXPECT_EQ(RFB_FALSE, 0);
    EXPECT_EQ(sizeof(rfbBool), 1u);
}

TEST(WireVersion, FormatProducesTwelveBytes) {
    rfbProtocolVersionMsg text;
    // Fills the buffer with a visible character, so that the terminating zero checked below can
    // only have come from snprintf.
    memset(text, '#', sizeof text);
    int n = snprintf(text, sizeof text, rfbProtocolVersionFormat, rfbProtocolMajorVersion,
                     rfbProtocolMinorVersion);
    // snprintf returns the length without the terminating zero, which is the number of bytes that
    // go on the wire.
    EXPECT_EQ(n, 12);
    EXPECT_EQ(n, sz_rfbProtocolVersionMsg);
    // Compares 13 bytes: the 12 of the message and the terminating zero.
    EXPECT_EQ(memcmp(text, "RFB 003.008\n", 13), 0);

    // A three-digit minor version fills its field without padding zeros, and the message keeps its
    // 12 bytes.
    snprintf(text, sizeof text, rfbProtocolVersionFormat, 3, 889);
    EXPECT_STREQ(text, "RFB 003.889\n");
    // Starting from 0 keeps the two checks below well defined even if sscanf converts nothing.
    int major = 0, minor = 0;
    // The same format string serves for writing and for parsing, so a change to it must work with
    // both snprintf and sscanf. The result 2 means that both numbers were read.
    EXPECT_EQ(sscanf(text, rfbProtocolVersionFormat, &major, &minor), 2);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 889);
}

}  // namespace
