// The client's inflater, seen through the Zlib and ZRLE decoders, which
// share one stream per connection.  With 8-bit pixels a Zlib rectangle's
// inflated bytes are its pixels, so the framebuffer shows exactly what was
// inflated: streams from zlib's deflate (every level and strategy, several
// flush kinds) are cut into rectangles wherever zlib's own inflate stops
// for a full rectangle, so every output split and the exact consumption of
// input are checked against zlib.  Hand-built streams show each rejection
// with zlib's message.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rastra/rfbclient.h>

#include "support/client_util.h"

namespace {

using clientutil::rectHeader;

constexpr int kWidth = 1024;

rfbPixelFormat bgr233() { return clientutil::makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6); }

struct Played {
    int handled = 0;
    std::vector<uint8_t> fb;
    std::string log;
};

// Plays the FramebufferUpdates back to a fresh 8-bit record of kWidth x h.
Played play(const std::vector<std::string>& messages, int h) {
    std::string bytes;
    for (const auto& m : messages) bytes += clientutil::stamp(m);
    clientutil::ClientLogCapture log;
    rfbPixelFormat f = bgr233();
    clientutil::PlaybackClient pc(bytes, kWidth, h, &f);
    Played out;
    if (pc.client->frameBuffer == nullptr) return out;
    memset(pc.client->frameBuffer, 0, size_t(kWidth) * h);
    out.handled = pc.handleAll();
    out.fb.assign(pc.client->frameBuffer, pc.client->frameBuffer + size_t(kWidth) * h);
    out.log = log.text();
    return out;
}

std::string rectMessage(int x, int y, int w, int h, int32_t encoding, const std::string& payload) {
    std::string m = clientutil::updateHeader(1) + rectHeader(x, y, w, h, encoding);
    clientutil::put32(m, static_cast<uint32_t>(payload.size()));
    return m + payload;
}

// Data like what the decoders inflate: text, runs, ZRLE-like tiles with
// long-distance repeats, and noise.
std::string sample(size_t n, int kind, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    const char* words[] = {"drwxr-xr-x ", "root ", "4096 ", "Dec 21 ", "\n", "  ", "/usr/lib/"};
    while (s.size() < n) {
        switch (kind) {
        case 0: s += words[rng() % 7]; break;
        case 1: s.append(1 + rng() % 300, static_cast<char>(rng() % 3)); break;
        case 2:
            if (s.size() > 64 && rng() % 3 != 0) {
                // a repeat from up to the whole window back, overlapping or not
                const size_t back = 1 + rng() % std::min<size_t>(s.size(), 32768);
                const size_t len = 3 + rng() % 300;
                for (size_t i = 0; i < len; i++) s += s[s.size() - back];
            } else {
                s += static_cast<char>(rng() % 16);
            }
            break;
        default: s += static_cast<char>(rng()); break;
        }
    }
    s.resize(n);
    return s;
}

// One zlib stream in `flushes` pieces, each ending at a flush of `flush`.
std::string deflateStream(const std::string& data, int level, int strategy, int flush, int flushes) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    std::string out;
    for (int p = 0; p < flushes; p++) {
        const size_t from = data.size() * p / flushes, to = data.size() * (p + 1) / flushes;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + from));
        zs.avail_in = static_cast<uInt>(to - from);
        // the last piece always ends at a sync point: a rectangle must be complete
        const int mode = p + 1 == flushes && flush == Z_NO_FLUSH ? Z_SYNC_FLUSH : flush;
        do {
            char buf[16384];
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            EXPECT_NE(deflate(&zs, mode), Z_STREAM_ERROR);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

struct StreamCase {
    const char* name;
    int level, strategy, flush, flushes, kind;
    size_t size;
};

class InflateStream : public ::testing::TestWithParam<StreamCase> {};

// Cuts the stream into rectangles of random sizes, each rectangle carrying
// the bytes zlib's inflate consumes to fill it, and plays them as Zlib
// rectangles stacked down an 8-bit framebuffer.
TEST_P(InflateStream, EveryRectangleSplitMatchesZlib) {
    const StreamCase& c = GetParam();
    const std::string data = sample(c.size, c.kind, static_cast<uint32_t>(c.level * 31 + c.strategy * 7 + c.flush));
    const std::string stream = deflateStream(data, c.level, c.strategy, c.flush, c.flushes);

    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    std::mt19937 rng(static_cast<uint32_t>(c.size));
    std::vector<std::string> messages;
    std::vector<uint8_t> expected;
    size_t in = 0;
    int y = 0;
    std::string inflated;
    while (inflated.size() < data.size()) {
        // mostly small rectangles, so that splits fall inside codes and
        // matches; now and then one larger than the decoder's read chunk
        int w = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? kWidth : 40));
        const int tall = rng() % 16 == 0 ? 1 + static_cast<int>(rng() % 400) : 1;
        std::string out;
        const size_t start = in;
        for (;;) {
            const size_t left = data.size() - inflated.size();
            int h = tall;
            if (size_t(w) * h > left) {
                w = static_cast<int>(std::min<size_t>(left, kWidth));
                h = static_cast<int>(left / w);
            }
            out.assign(size_t(w) * h, '\0');
            // zlib reads on until it would have to write: give it the rest
            z_stream before{};
            ASSERT_EQ(inflateCopy(&before, &zs), Z_OK);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + in));
            zs.avail_in = static_cast<uInt>(stream.size() - in);
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            ASSERT_EQ(inflate(&zs, Z_SYNC_FLUSH), Z_OK);
            ASSERT_EQ(zs.avail_out, 0u);
            if (zs.avail_in < stream.size() - in) {
                inflateEnd(&before);
                in = stream.size() - zs.avail_in;
                break;
            }
            // all of it came from a match pending from before, and a Zlib
            // rectangle carries at least one byte: take a wider one
            inflateEnd(&zs);
            ASSERT_EQ(inflateCopy(&zs, &before), Z_OK);
            inflateEnd(&before);
            ASSERT_LT(w, kWidth);
            w = std::min(kWidth, 2 * w + 1);
        }
        inflated += out;
        const int h = static_cast<int>(out.size() / w);
        messages.push_back(rectMessage(0, y, w, h, rfbEncodingZlib, stream.substr(start, in - start)));
        for (int r = 0; r < h; r++) {
            expected.insert(expected.end(), out.begin() + ptrdiff_t(r) * w, out.begin() + ptrdiff_t(r + 1) * w);
            expected.insert(expected.end(), kWidth - w, 0);
        }
        y += h;
    }
    inflateEnd(&zs);
    ASSERT_EQ(inflated, data);
    ASSERT_EQ(in, stream.size());

    const Played p = play(messages, y);
    EXPECT_EQ(p.handled, static_cast<int>(messages.size())) << p.log;
    ASSERT_EQ(p.fb.size(), expected.size());
    EXPECT_TRUE(p.fb == expected) << "first difference at byte "
                                  << std::mismatch(p.fb.begin(), p.fb.end(), expected.begin()).first - p.fb.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Deflate, InflateStream,
    ::testing::Values(StreamCase{"level0_stored_noise", 0, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 3, 3, 700000},
                      StreamCase{"level1_text", 1, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 5, 0, 200000},
                      StreamCase{"level2_tiles", 2, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 4, 2, 200000},
                      StreamCase{"level3_runs", 3, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, 1, 300000},
                      StreamCase{"level4_text", 4, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 9, 0, 100000},
                      StreamCase{"level5_tiles", 5, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 2, 2, 200000},
                      StreamCase{"level6_noise", 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 2, 3, 100000},
                      StreamCase{"level7_runs", 7, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 3, 1, 200000},
                      StreamCase{"level8_tiles", 8, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, 2, 300000},
                      StreamCase{"level9_tiles", 9, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 7, 2, 300000},
                      StreamCase{"filtered_tiles", 6, Z_FILTERED, Z_SYNC_FLUSH, 3, 2, 200000},
                      StreamCase{"huffman_only_text", 6, Z_HUFFMAN_ONLY, Z_SYNC_FLUSH, 3, 0, 100000},
                      StreamCase{"rle_runs", 6, Z_RLE, Z_FULL_FLUSH, 3, 1, 200000},
                      StreamCase{"fixed_tiles", 6, Z_FIXED, Z_SYNC_FLUSH, 4, 2, 200000},
                      StreamCase{"fixed_noise", 1, Z_FIXED, Z_SYNC_FLUSH, 2, 3, 50000}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes deflate's bit order: fields from their low bit, Huffman codes
// from their top bit.
class Bits {
public:
    Bits& put(uint32_t value, int n) {
        for (int i = 0; i < n; i++) bit((value >> i) & 1);
        return *this;
    }
    Bits& code(uint32_t code, int n) {
        for (int i = n - 1; i >= 0; i--) bit((code >> i) & 1);
        return *this;
    }
    std::string bytes() const { return out_ + (used_ > 0 ? std::string(1, static_cast<char>(cur_)) : ""); }

private:
    void bit(uint32_t b) {
        cur_ |= b << used_;
        if (++used_ == 8) {
            out_ += static_cast<char>(cur_);
            cur_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    uint32_t cur_ = 0;
    int used_ = 0;
};

const std::string kHeader("\x78\x9c", 2);

// A dynamic block header: the code-length code's lengths in transmission
// order (ncode of them), then the caller writes the code lengths.
Bits dynamicHeader(int nlen, int ndist, const std::vector<int>& codeLengthLengths) {
    Bits b;
    b.put(0, 1).put(2, 2).put(nlen - 257, 5).put(ndist - 1, 5).put(static_cast<uint32_t>(codeLengthLengths.size() - 4), 4);
    for (int l : codeLengthLengths) b.put(static_cast<uint32_t>(l), 3);
    return b;
}

// Fixed-code helpers: literal/length symbol and distance symbol.
void fixedSymbol(Bits& b, int sym) {
    if (sym < 144) b.code(0x30 + sym, 8);
    else if (sym < 256) b.code(0x190 + sym - 144, 9);
    else if (sym < 280) b.code(sym - 256, 7);
    else b.code(0xC0 + sym - 280, 8);
}

struct BadCase {
    const char* name;
    std::string stream;
    const char* log;
};

std::vector<BadCase> badCases() {
    std::vector<BadCase> cases;
    auto add = [&](const char* name, const std::string& stream, const char* log) { cases.push_back({name, stream, log}); };
    // headers: (CMF * 256 + FLG) % 31 == 0 unless the check is the fault
    add("header check", std::string("\x78\x9d", 2) + std::string(8, '\0'), "msg: incorrect header check");
    add("compression method 9", std::string("\x79\x18", 2) + std::string(8, '\0'), "msg: unknown compression method");
    add("window of 64 KiB", std::string("\x88\x1c", 2) + std::string(8, '\0'), "msg: invalid window size");
    add("preset dictionary", std::string("\x78\xbb\x00\x00\x00\x01", 6) + std::string(4, '\0'),
        "zlib inflate needs a dictionary!");
    add("block type 3", kHeader + Bits().put(0, 1).put(3, 2).bytes() + std::string(8, '\0'), "msg: invalid block type");
    add("stored length without its complement",
        kHeader + Bits().put(0, 1).put(0, 2).bytes() + std::string("\x05\x00\x00\x00", 4) + std::string(8, 'x'),
        "msg: invalid stored block lengths");
    add("287 literal/length codes", kHeader + Bits().put(0, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4).bytes() + std::string(8, '\0'),
        "msg: too many length or distance symbols");
    add("31 distance codes", kHeader + Bits().put(0, 1).put(2, 2).put(0, 5).put(30, 5).put(0, 4).bytes() + std::string(8, '\0'),
        "msg: too many length or distance symbols");
    // three one-bit codes (for 16, 17 and 18)
    add("over-subscribed code-length code", kHeader + dynamicHeader(257, 1, {1, 1, 1, 0}).bytes() + std::string(8, '\0'),
        "msg: invalid code lengths set");
    // one one-bit code: incomplete, which zlib accepts for no code-length code
    add("incomplete code-length code", kHeader + dynamicHeader(257, 1, {0, 0, 0, 1}).bytes() + std::string(8, '\0'),
        "msg: invalid code lengths set");
    {
        // 0 -> "0", 16 -> "1": a repeat with nothing before it
        Bits b = dynamicHeader(257, 1, {1, 0, 0, 1});
        b.code(1, 1).put(0, 2);
        add("repeat of no previous length", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid bit length repeat");
    }
    {
        // 0 -> "0", 18 -> "1": 138 + 138 zeros where 258 lengths are due
        Bits b = dynamicHeader(257, 1, {0, 0, 1, 1});
        b.code(1, 1).put(127, 7).code(1, 1).put(127, 7);
        add("zeros repeated past the last length", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid bit length repeat");
    }
    {
        Bits b = dynamicHeader(257, 1, {0, 0, 1, 1});
        b.code(1, 1).put(127, 7).code(1, 1).put(109, 7);  // 138 + 120 zeros: all 258
        add("no end-of-block code", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid code -- missing end-of-block");
    }
    {
        // code-length code 0 -> "0", 2 -> "10", 18 -> "11" (16 lengths sent)
        std::vector<int> cl(16, 0);
        cl[2] = 2;   // 18
        cl[3] = 1;   // 0
        cl[15] = 2;  // 2
        Bits b = dynamicHeader(257, 1, cl);
        b.code(3, 2).put(127, 7).code(3, 2).put(107, 7);  // 256 zeros
        b.code(2, 2);                                     // end of block: 2 bits, alone
        b.code(2, 2);                                     // the distance code
        add("incomplete literal/length code", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid literal/lengths set");
    }
    {
        // 0 -> "00", 1 -> "01", 2 -> "10", 18 -> "11" (18 lengths sent)
        std::vector<int> cl(18, 0);
        cl[2] = 2;   // 18
        cl[3] = 2;   // 0
        cl[15] = 2;  // 2
        cl[17] = 2;  // 1
        Bits b = dynamicHeader(257, 1, cl);
        b.code(3, 2).put(54, 7);                          // 65 zeros
        b.code(1, 2);                                     // 'A': 1 bit
        b.code(3, 2).put(127, 7).code(3, 2).put(41, 7);   // 190 zeros
        b.code(1, 2);                                     // end of block: 1 bit
        b.code(2, 2);                                     // one 2-bit distance code: incomplete
        add("incomplete distance code", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid distances set");
    }
    {
        Bits b;
        b.put(0, 1).put(1, 2);
        fixedSymbol(b, 'a');
        fixedSymbol(b, 286);
        add("literal/length code 286", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid literal/length code");
    }
    {
        Bits b;
        b.put(0, 1).put(1, 2);
        fixedSymbol(b, 'a');
        fixedSymbol(b, 257);
        b.code(30, 5);
        add("distance code 30", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid distance code");
    }
    {
        Bits b;
        b.put(0, 1).put(1, 2);
        fixedSymbol(b, 'a');
        fixedSymbol(b, 257);
        b.code(1, 5);  // distance 2, one byte back is all there is
        add("distance before the stream", kHeader + b.bytes() + std::string(8, '\0'), "msg: invalid distance too far back");
    }
    return cases;
}

// Each bad stream as the first rectangle of a connection, a 16x1 Zlib
// rectangle: the rectangle fails with zlib's own message.
TEST(InflateRejects, EachFaultWithZlibsMessage) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.name);
        const Played p = play({rectMessage(0, 0, 16, 1, rfbEncodingZlib, c.stream)}, 1);
        EXPECT_EQ(p.handled, 0);
        EXPECT_NE(p.log.find(c.log), std::string::npos) << p.log;
        // and zlib agrees that the stream is bad
        z_stream zs{};
        inflateInit(&zs);
        std::string out(16, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.stream.data()));
        zs.avail_in = static_cast<uInt>(c.stream.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = 16;
        const int rc = inflate(&zs, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_DATA_ERROR || rc == Z_NEED_DICT) << rc;
        inflateEnd(&zs);
    }
}

// The edge cases zlib lets through: a distance code of one one-bit code
// (its other half is invalid) and a block without distance codes.
TEST(InflateRejects, SingleAndMissingDistanceCodes) {
    // literal/length 'a' -> "0", end of block -> "10", 257 (length 3) -> "11";
    // distance 1 with a code of `distanceLength` bits (0: none)
    auto block = [](int distanceLength) {
        // code-length code: 0 -> "00", 1 -> "01", 2 -> "10", 18 -> "11"
        std::vector<int> cl(18, 0);
        cl[2] = cl[3] = cl[15] = cl[17] = 2;
        Bits b = dynamicHeader(258, 1, cl);
        b.code(3, 2).put(86, 7);                         // 97 zeros
        b.code(1, 2);                                    // 'a': 1 bit
        b.code(3, 2).put(127, 7).code(3, 2).put(9, 7);   // 158 zeros, up to 255
        b.code(2, 2).code(2, 2);                         // 256 and 257: 2 bits
        b.code(static_cast<uint32_t>(distanceLength), 2);
        return b;
    };
    auto syncPoint = [](Bits& b) {
        b.put(0, 1).put(0, 2);
        return kHeader + b.bytes() + std::string("\x00\x00\xff\xff", 4);
    };
    struct Case {
        const char* name;
        int distanceLength;
        bool match, unusedHalf;
        const char* result;  // inflated bytes, or the log line
        bool ok;
    };
    const Case cases[] = {
        {"one-bit distance code", 1, true, false, "aaaaa", true},
        {"its unused half", 1, true, true, "msg: invalid distance code", false},
        {"no distance code, no match", 0, false, false, "aa", true},
        {"no distance code, a match", 0, true, false, "msg: invalid distance code", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bits b = block(c.distanceLength);
        b.code(0, 1).code(0, 1);                                  // 'a' 'a'
        if (c.match) b.code(3, 2).code(c.unusedHalf ? 1 : 0, 1);  // length 3, distance 1
        b.code(2, 2);                                             // end of block
        const std::string stream = syncPoint(b);
        const int w = c.ok ? static_cast<int>(strlen(c.result)) : 5;
        const Played p = play({rectMessage(0, 0, w, 1, rfbEncodingZlib, stream)}, 1);
        if (c.ok) {
            EXPECT_EQ(p.handled, 1) << p.log;
            EXPECT_EQ(std::string(p.fb.begin(), p.fb.begin() + w), c.result);
        } else {
            EXPECT_EQ(p.handled, 0);
            EXPECT_NE(p.log.find(c.result), std::string::npos) << p.log;
        }
    }
}

// Zlib and ZRLE rectangles take their pieces from one stream: a ZRLE
// rectangle refers back into what a Zlib rectangle inflated, and the other
// way round.  With 8-bit pixels a raw ZRLE tile is its pixels.
TEST(InflateStreamShared, ZlibAndZrleRectanglesContinueOneStream) {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
    auto piece = [&](const std::string& raw) {
        std::string out(raw.size() + 256, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        zs.avail_in = static_cast<uInt>(raw.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
        out.resize(out.size() - zs.avail_out);
        return out;
    };
    const std::string row = sample(64, 2, 7);
    std::string pixels;  // 64 x 8
    for (int r = 0; r < 8; r++) pixels += row;
    std::vector<std::string> messages;
    messages.push_back(rectMessage(0, 0, 64, 8, rfbEncodingZlib, piece(pixels)));
    messages.push_back(rectMessage(0, 8, 64, 8, rfbEncodingZRLE, piece(std::string(1, '\0') + pixels)));
    messages.push_back(rectMessage(0, 16, 64, 8, rfbEncodingZlib, piece(pixels)));
    deflateEnd(&zs);
    // the second and third pieces are little more than references back
    EXPECT_LT(messages[1].size(), 64u);
    EXPECT_LT(messages[2].size(), 64u);
    const Played p = play(messages, 24);
    EXPECT_EQ(p.handled, 3) << p.log;
    for (int y = 0; y < 24; y++)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.fb.data()) + y * kWidth, 64), row) << "row " << y;
}

}  // namespace
