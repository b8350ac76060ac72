// SPDX-License-Identifier: MIT
// The update writer: its flushing rule over a session, the same decisions
// over a buffer of its own, and every encoder writing only through it, so
// that a rectangle coded aside and spliced in gives the session's bytes.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rastra/rfb.h>

#include "server/encodings/encoders.h"
#include "server/encodings/writer.h"
#include "support/corpus.h"
#include "support/pictures.h"
#include "support/test_util.h"
#include "support/viewer.h"

namespace {

using rastra::EncodingRow;
using rastra::RectBytes;
using rastra::UpdateWriter;

constexpr int kWindow = rfbUpdateBufferSize;

// A session on a loopback connection whose peer keeps everything it is sent.
struct Session {
    testutil::LogCapture quiet;
    testutil::TestScreen t;
    rfbClientPtr cl = nullptr;
    int peer = -1;
    std::string received;
    std::thread reader;

    Session(int w, int h) : t(w, h, 4) {
        peer = t.addSession(&cl);
        testutil::readBytes(peer, 12);  // the greeting
        cl->state = rfbStateNormal;
    }
    // Sends viewer messages and lets the session handle each.
    void viewerSends(const std::string& bytes, int messages) {
        testutil::writeAll(peer, bytes);
        for (int i = 0; i < messages; i++) rfbProcessClientMessage(cl);
    }
    void startReading() {
        reader = std::thread([this] {
            char buf[65536];
            for (;;) {
                ssize_t n = read(peer, buf, sizeof buf);
                if (n <= 0) break;
                received.append(buf, static_cast<size_t>(n));
            }
        });
    }
    // Everything the session wrote, once its side is shut.
    const std::string& allReceived() {
        shutdown(cl->sock, SHUT_WR);
        reader.join();
        return received;
    }
    ~Session() {
        if (reader.joinable()) {
            shutdown(cl->sock, SHUT_WR);
            reader.join();
        }
        close(peer);
    }
};

using testviewer::setEncodings;
using testviewer::setPixelFormat;
using testviewer::u16;
using testviewer::u32;

// ---------------------------------------------------------------- the rule

enum class Op { Reserve, Append, FlushIfAbove, SendThrough, RectHeader };

struct RuleCase {
    const char* name;
    int pending;   // bytes in the window before the operation
    Op op;
    int n;         // its size
    int after;     // bytes in the window after it
    size_t sent;   // bytes the session has sent by then
};

const RuleCase kRules[] = {
    {"reserve that fits", 29000, Op::Reserve, 1000, 29000, 0},
    {"reserve one byte too many", 29001, Op::Reserve, 1000, 0, 29001},
    {"append that fills the window", 29000, Op::Append, 1000, 0, 30000},
    {"append across two windows", 29990, Op::Append, 30020, 10, 60000},
    {"append that leaves room", 10, Op::Append, 100, 110, 0},
    {"flush above: at the bound", 128, Op::FlushIfAbove, 128, 128, 0},
    {"flush above: past it", 129, Op::FlushIfAbove, 128, 0, 129},
    {"long piece sent through", 10, Op::SendThrough, 40000, 0, 40010},
    {"header that does not fit", 29989, Op::RectHeader, 12, 12, 29989},
    {"header that just fits", 29988, Op::RectHeader, 12, 30000, 0},
};

bool apply(UpdateWriter& out, Op op, int n, const std::vector<char>& data) {
    switch (op) {
    case Op::Reserve:
        return out.reserve(n);
    case Op::Append:
        return out.append(data.data(), static_cast<size_t>(n));
    case Op::FlushIfAbove:
        return out.flushIfAbove(n);
    case Op::SendThrough:
        return out.sendThrough(data.data(), static_cast<size_t>(n));
    case Op::RectHeader:
        return out.rectHeader(1, 2, 3, 4, rfbEncodingRaw);
    }
    return false;
}

class WriterRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(WriterRule, SessionFlushesExactlyWhenTheRuleSays) {
    const RuleCase& c = GetParam();
    Session s(16, 16);
    std::vector<char> data(static_cast<size_t>(c.n) + 1);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + 1);
    std::vector<char> prefix(static_cast<size_t>(c.pending), 'p');
    UpdateWriter out(s.cl);
    ASSERT_TRUE(out.append(prefix.data(), prefix.size()));
    ASSERT_EQ(out.pending(), c.pending);
    ASSERT_TRUE(apply(out, c.op, c.n, data));
    EXPECT_EQ(out.pending(), c.after);
    EXPECT_EQ(s.cl->outLen, c.after);
    // a loopback write is in the peer's queue when it returns
    int queued = -1;
    ioctl(s.peer, FIONREAD, &queued);
    EXPECT_EQ(static_cast<size_t>(queued), c.sent);
    ASSERT_TRUE(out.flush());
    // nothing lost or reordered: the prefix, then what the operation wrote
    std::string expected(prefix.begin(), prefix.end());
    if (c.op == Op::Append || c.op == Op::SendThrough) expected.append(data.data(), static_cast<size_t>(c.n));
    if (c.op == Op::RectHeader) expected += u16(1) + u16(2) + u16(3) + u16(4) + u32(rfbEncodingRaw);
    const std::string got = testutil::readBytes(s.peer, expected.size() + 1, 500);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_P(WriterRule, OwnBufferTakesTheSameDecisions) {
    const RuleCase& c = GetParam();
    Session s(16, 16);
    std::vector<char> data(static_cast<size_t>(c.n) + 1, 'd');
    std::vector<char> prefix(static_cast<size_t>(c.pending), 'p');
    RectBytes own;
    UpdateWriter out(s.cl, own);
    ASSERT_TRUE(out.append(prefix.data(), prefix.size()));
    ASSERT_TRUE(apply(out, c.op, c.n, data));
    EXPECT_EQ(out.pending(), c.after);
    out.finish();
    // the windows closed are the bytes a session would have sent by then
    EXPECT_EQ(own.used - static_cast<size_t>(out.pending()), c.sent);
    // and nothing reached the session
    EXPECT_EQ(s.cl->outLen, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterRule, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<RuleCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------- encoders

struct Crop {
    const char* frame;
    int x, y, w, h;
};

const Crop kCrops[] = {
    {"desktop", 700, 300, 333, 211},  // every sub-encoding at once
    {"terminal", 0, 0, 640, 96},
    {"web", 1, 1, 65, 33},
    {"photo", 100, 100, 1, 1},
};

struct EncoderCase {
    const EncodingRow* row;
    std::string format;  // a name of testpictures::kFormats
};

void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.row->name << "/" << c.format; }
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

std::vector<EncoderCase> encoderCases() {
    std::vector<EncoderCase> cases;
    for (const EncodingRow& row : rastra::encodingTable())
        if (row.encode)
            for (const char* f : {"server", "rgb565be", "bgr233"}) cases.push_back({&row, f});
    return cases;
}

// A session on the crop's frame with the case's format and encoding chosen.
std::unique_ptr<Session> sessionFor(const EncoderCase& c, const Crop& crop) {
    auto s = std::make_unique<Session>(1920, 1080);
    const testcorpus::Frame& frame = testpictures::corpusFrame(crop.frame, s->t.screen->screenFormat);
    if (frame.width != 1920 || frame.height != 1080) return nullptr;
    memcpy(s->t.fb.data(), frame.pixels.data(), frame.pixels.size() * 4);
    for (const auto& f : testpictures::kFormats)
        if (c.format == f.name && c.format != "server") s->viewerSends(setPixelFormat(f.pf), 1);
    s->viewerSends(setEncodings({c.row->number, rfbEncodingCompressLevel0 + 6, rfbEncodingQualityLevel0 + 6,
                                 rfbEncodingLastRect}),
                   1);
    return s;
}

class EncoderOutput : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderOutput, CodedAsideAndSplicedIsWhatTheSessionGets) {
    const EncoderCase& c = GetParam();
    for (const Crop& crop : kCrops) {
        SCOPED_TRACE(std::string(crop.frame) + " " + std::to_string(crop.w) + "x" + std::to_string(crop.h));
        // straight into the session's buffer
        auto direct = sessionFor(c, crop);
        ASSERT_TRUE(direct) << "corpus frame missing";
        direct->startReading();
        {
            UpdateWriter out(direct->cl);
            ASSERT_TRUE(c.row->encode(direct->cl, out, crop.x, crop.y, crop.w, crop.h));
            ASSERT_TRUE(out.flush());
        }
        const std::string expected = direct->allReceived();
        ASSERT_FALSE(expected.empty());

        // into a buffer of its own, then spliced after bytes already pending
        auto aside = sessionFor(c, crop);
        RectBytes own;
        {
            UpdateWriter out(aside->cl, own);
            ASSERT_TRUE(c.row->encode(aside->cl, out, crop.x, crop.y, crop.w, crop.h));
            out.finish();
        }
        EXPECT_EQ(aside->cl->outLen, 0) << "the encoder wrote around the writer";
        aside->startReading();
        const std::string prefix(kWindow - 7, 'p');
        {
            UpdateWriter out(aside->cl);
            ASSERT_TRUE(out.append(prefix.data(), prefix.size()));
            ASSERT_TRUE(rastra::spliceInto(out, own));
            ASSERT_TRUE(out.flush());
        }
        const std::string& got = aside->allReceived();
        ASSERT_EQ(got.size(), prefix.size() + expected.size());
        EXPECT_TRUE(got.compare(prefix.size(), std::string::npos, expected) == 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderOutput, ::testing::ValuesIn(encoderCases()),
                         [](const ::testing::TestParamInfo<EncoderCase>& i) {
                             std::string n = std::string(i.param.row->name) + "_" + i.param.format;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
