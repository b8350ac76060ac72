// Viewer formats, test pictures and a buffered viewer socket shared by the
// encoder tests.
#ifndef RASTRA_TESTS_SUPPORT_PICTURES_H
#define RASTRA_TESTS_SUPPORT_PICTURES_H

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "corpus.h"
#include "formats.h"
#include "test_util.h"

namespace testpictures {

using testformats::makeFormat;

// Supplies both ends of an encoder test: pixel formats for the viewer, repeatable pictures painted
// into a TestScreen's framebuffer, and a buffered reader for the bytes the server sends back.
// Pictures are packed with the screen's own shifts, so the viewer formats only matter once the
// server translates for a session. On the reading side, a wait for n bytes has to succeed before
// those n bytes are taken.
enum class Fmt { RGB32LE, RGB32BE, RGB16LE, RGB16BE, BGR233 };

inline rfbPixelFormat formatOf(Fmt f) {
    switch (f) {
    case Fmt::RGB32LE: return makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0);
    // Red is in the low byte and blue at shift 16, unlike "rgb888be" in kFormats, which has red at
    // 16.
    case Fmt::RGB32BE: return makeFormat(32, 24, true, 255, 255, 255, 0, 8, 16);
    case Fmt::RGB16LE: return makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0);
    case Fmt::RGB16BE: return makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0);
    case Fmt::BGR233: return makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6);
    }
    return {};
}

inline const char* fmtName(Fmt f) {
    // Indexed by the enumerator's value, so the order has to match Fmt.
    static const char* const n[] = {"RGB32LE", "RGB32BE", "RGB16LE", "RGB16BE", "BGR233"};
    return n[static_cast<int>(f)];
}

enum class Pic { Solid, TwoColours, Palette, Gradient, Noise, Photo };

inline const char* picName(Pic p) {
    static const char* const n[] = {"Solid", "TwoColours", "Palette", "Gradient", "Noise", "Photo"};
    return n[static_cast<int>(p)];
}

// A 32-bit pixel of the format, channels of 8 bits.
inline uint32_t rgb(const rfbPixelFormat& f, int r, int g, int b) {
    // Channels are not masked, so they must be 0 to 255. With shifts 16, 8 and 0, (40, 90, 160)
    // gives 0x285AA0.
    return (uint32_t(r) << f.redShift) | (uint32_t(g) << f.greenShift) | (uint32_t(b) << f.blueShift);
}

// The bytes the session's statistics count as sent in the encoding.
inline uint32_t bytesSentFor(rfbClientPtr cl, int encoding) {
    for (rfbStatEntry* e = cl->encodingStats; e; e = e->next)
        if (static_cast<int>(e->type) == encoding) return e->bytesOut;
    return 0;
}

inline const testcorpus::Frame& corpusFrame(const std::string& name, const rfbPixelFormat& f) {
    return testcorpus::cached(name, f);
}

// Fills the whole framebuffer of a 32-bit screen.
inline void paint(testutil::TestScreen& t, Pic pic, uint32_t seed) {
    rfbScreen* s = t.screen;
    const rfbPixelFormat& f = s->screenFormat;
    // Masks each channel, so the gradient's sums may pass 255 and wrap: 260 becomes 4.
    auto rgb = [&](unsigned r, unsigned g, unsigned b) {
        return (uint32_t{r & 255} << f.redShift) | (uint32_t{g & 255} << f.greenShift) | (uint32_t{b & 255} << f.blueShift);
    };
    std::mt19937 rng(seed);
    const uint32_t palette[5] = {rgb(0, 0, 0), rgb(255, 255, 255), rgb(200, 30, 30), rgb(30, 200, 30), rgb(20, 20, 220)};
    const testcorpus::Frame* photo = pic == Pic::Photo ? &corpusFrame("photo", f) : nullptr;
    // Not fatal: painting goes on with zero pixels.
    if (photo && !photo->ok()) ADD_FAILURE() << "corpus frame missing in " << testcorpus::dir();
    for (int y = 0; y < s->height; y++) {
        for (int x = 0; x < s->width; x++) {
            uint32_t p = 0;
            switch (pic) {
            case Pic::Solid: p = rgb(40, 90, 160); break;
            case Pic::TwoColours: p = ((x / 3 + y / 2) & 1) ? rgb(250, 250, 250) : rgb(10, 10, 60); break;
            // At x = 5, y = 4 the index is (1 + 1 + 20 % 3) % 5 = 4, the blue entry.
            case Pic::Palette: p = palette[(x / 4 + y / 3 + (x * y) % 3) % 5]; break;
            case Pic::Gradient: p = rgb(x + seed, y * 2, x + y); break;
            case Pic::Noise: p = rng(); break;
            case Pic::Photo:
                // A crop that starts at column 600, row 300 of the photo and wraps at its edges,
                // so the screen may be larger than what remains.
                p = photo->ok() ? photo->pixels[static_cast<size_t>((y + 300) % photo->height) * photo->width +
                                                (x + 600) % photo->width]
                                : 0;
                break;
            }
            // Rows are taken to be width * 4 bytes apart, without padding.
            memcpy(&t.fb[(static_cast<size_t>(y) * s->width + x) * 4], &p, 4);
        }
    }
}

struct NamedFormat {
    const char* name;
    rfbPixelFormat pf;
};

// "server" keeps the framebuffer's own format (no SetPixelFormat): its
// pixels are coded without translation.
inline const NamedFormat kFormats[] = {
    {"server", rfbPixelFormat{}},
    {"rgb888le", makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0)},
    {"rgb888be", makeFormat(32, 24, true, 255, 255, 255, 16, 8, 0)},
    {"rgb565le", makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0)},
    {"rgb565be", makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0)},
    {"bgr233", makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6)},
};

// Buffered reads from the viewer's socket.
struct Feed {
    int fd;
    std::string buf;
    // First byte not yet taken; taken bytes stay in buf.
    size_t pos = 0;
    bool need(size_t n) {
        while (buf.size() - pos < n) {
            pollfd p{fd, POLLIN, 0};
            // The three seconds bound each wait, not the whole call.
            if (poll(&p, 1, 3000) <= 0) return false;
            char tmp[65536];
            ssize_t got = read(fd, tmp, sizeof tmp);
            if (got <= 0) return false;
            // May be more than n bytes; the surplus serves later calls.
            buf.append(tmp, static_cast<size_t>(got));
        }
        return true;
    }
    // Does no check of its own, so need(n) must have returned true. The pointer is into buf and
    // may dangle after the next need, which can append.
    const uint8_t* take(size_t n) {
        const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + pos);
        pos += n;
        return p;
    }
    bool drained() {
        int avail = 0;
        ioctl(fd, FIONREAD, &avail);
        return avail == 0 && pos == buf.size();
    }
};

}  // namespace testpictures

#endif
