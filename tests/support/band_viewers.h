// SPDX-License-Identifier: MIT
// Viewers of the encodings that send a rectangle as bands of whole rows,
// each compressed as a piece of its own (Zlib: one inflate stream for the
// whole connection; Ultra: each piece decompressed with LZO1X on its own),
// a session that asked for one of them, and the bands both must cut.
#ifndef RASTRA_TESTS_SUPPORT_BAND_VIEWERS_H
#define RASTRA_TESTS_SUPPORT_BAND_VIEWERS_H

#include <lzo/lzo1x.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pictures.h"
#include "viewer.h"

namespace bandviewers {

using testpictures::Fmt;
using testpictures::formatOf;
using testutil::TestScreen;
using testviewer::get16;
using testviewer::get32;
using testviewer::NormalSession;
using testviewer::normalSession;
using testviewer::send;
using testviewer::setEncodings;
using testviewer::setPixelFormat;
using testviewer::updateRequest;

struct Piece {
    int x, y, w, h;
    int32_t encoding;
    size_t length;  // compressed bytes, or raw bytes for Raw
};

// An update's header, then its rectangles through the viewer's readRects.
template <class Viewer>
struct ReadsUpdates {
    ::testing::AssertionResult readUpdate(int fd, std::vector<Piece>* pieces) {
        pieces->clear();
        std::string h = testutil::readBytes(fd, 4);
        if (h.size() != 4 || h[0] != rfbFramebufferUpdate) return ::testing::AssertionFailure() << "no update header";
        return static_cast<Viewer*>(this)->readRects(fd, get16(h.data() + 2), pieces);
    }
};

// The viewer's side: one inflate stream for the connection and a copy of the
// framebuffer in the viewer's format.
class ZlibViewer : public ReadsUpdates<ZlibViewer> {
public:
    static constexpr int32_t kEncoding = rfbEncodingZlib;

    ZlibViewer(int width, int height, int bytesPerPixel)
        : width_(width), height_(height), bpp_(bytesPerPixel), fb(static_cast<size_t>(width) * height * bytesPerPixel) {
        memset(&zs_, 0, sizeof zs_);
        inflateInit(&zs_);
    }
    ~ZlibViewer() { inflateEnd(&zs_); }

    // Reads count rectangles of an update whose header has been read.
    ::testing::AssertionResult readRects(int fd, int count, std::vector<Piece>* pieces) {
        for (int i = 0; i < count; i++) {
            std::string rh = testutil::readBytes(fd, 12);
            if (rh.size() != 12) return ::testing::AssertionFailure() << "rectangle " << i << ": short header";
            Piece p{get16(rh.data()), get16(rh.data() + 2), get16(rh.data() + 4), get16(rh.data() + 6),
                    static_cast<int32_t>(get32(rh.data() + 8)), 0};
            if (p.x + p.w > width_ || p.y + p.h > height_)
                return ::testing::AssertionFailure() << "rectangle " << i << " outside the framebuffer";
            const size_t rawLen = static_cast<size_t>(p.w) * p.h * bpp_;
            std::string pixels;
            if (p.encoding == rfbEncodingRaw) {
                pixels = testutil::readBytes(fd, rawLen);
                p.length = rawLen;
                if (pixels.size() != rawLen) return ::testing::AssertionFailure() << "short Raw payload";
            } else if (p.encoding == rfbEncodingZlib) {
                std::string l = testutil::readBytes(fd, 4);
                if (l.size() != 4) return ::testing::AssertionFailure() << "short length";
                p.length = get32(l.data());
                std::string data = testutil::readBytes(fd, p.length);
                if (data.size() != p.length) return ::testing::AssertionFailure() << "short Zlib payload";
                // one byte more than the band: the piece must hold exactly its pixels
                pixels.assign(rawLen + 1, '\0');
                zs_.next_in = reinterpret_cast<Bytef*>(data.data());
                zs_.avail_in = static_cast<uInt>(data.size());
                zs_.next_out = reinterpret_cast<Bytef*>(pixels.data());
                zs_.avail_out = static_cast<uInt>(pixels.size());
                const int r = inflate(&zs_, Z_SYNC_FLUSH);
                if (r != Z_OK) return ::testing::AssertionFailure() << "inflate: " << r;
                if (zs_.avail_in != 0) return ::testing::AssertionFailure() << "piece " << i << " not fully inflated";
                const size_t got = pixels.size() - zs_.avail_out;
                if (got != rawLen)
                    return ::testing::AssertionFailure() << "piece " << i << " inflates to " << got << ", not " << rawLen;
                pixels.resize(rawLen);
            } else {
                return ::testing::AssertionFailure() << "unexpected encoding " << p.encoding;
            }
            for (int row = 0; row < p.h; row++)
                memcpy(&fb[(static_cast<size_t>(p.y + row) * width_ + p.x) * bpp_],
                       pixels.data() + static_cast<size_t>(row) * p.w * bpp_, static_cast<size_t>(p.w) * bpp_);
            pieces->push_back(p);
        }
        return ::testing::AssertionSuccess();
    }

    int width_, height_, bpp_;
    std::vector<uint8_t> fb;

private:
    z_stream zs_;
};

// The viewer's side: a copy of the framebuffer in the viewer's format.
class UltraViewer : public ReadsUpdates<UltraViewer> {
public:
    static constexpr int32_t kEncoding = rfbEncodingUltra;

    UltraViewer(int width, int height, int bytesPerPixel)
        : width_(width), height_(height), bpp_(bytesPerPixel), fb(static_cast<size_t>(width) * height * bytesPerPixel) {
        lzo_init();
    }

    // Reads count rectangles of an update whose header has been read.
    ::testing::AssertionResult readRects(int fd, int count, std::vector<Piece>* pieces) {
        for (int i = 0; i < count; i++) {
            std::string rh = testutil::readBytes(fd, 16);
            if (rh.size() != 16) return ::testing::AssertionFailure() << "rectangle " << i << ": short header";
            Piece p{get16(rh.data()), get16(rh.data() + 2), get16(rh.data() + 4), get16(rh.data() + 6),
                    static_cast<int32_t>(get32(rh.data() + 8)), get32(rh.data() + 12)};
            if (p.encoding != rfbEncodingUltra)
                return ::testing::AssertionFailure() << "unexpected encoding " << p.encoding;
            if (p.x + p.w > width_ || p.y + p.h > height_)
                return ::testing::AssertionFailure() << "rectangle " << i << " outside the framebuffer";
            std::string data = testutil::readBytes(fd, p.length);
            if (data.size() != p.length) return ::testing::AssertionFailure() << "short Ultra payload";
            // one byte more than the band: the piece must hold exactly its pixels
            const size_t rawLen = static_cast<size_t>(p.w) * p.h * bpp_;
            std::vector<uint8_t> pixels(rawLen + 1);
            lzo_uint got = pixels.size();
            const int r = lzo1x_decompress_safe(reinterpret_cast<const lzo_bytep>(data.data()), data.size(),
                                                pixels.data(), &got, nullptr);
            if (r != LZO_E_OK) return ::testing::AssertionFailure() << "piece " << i << ": lzo error " << r;
            if (got != rawLen)
                return ::testing::AssertionFailure() << "piece " << i << " decompresses to " << got << ", not " << rawLen;
            for (int row = 0; row < p.h; row++)
                memcpy(&fb[(static_cast<size_t>(p.y + row) * width_ + p.x) * bpp_],
                       pixels.data() + static_cast<size_t>(row) * p.w * bpp_, static_cast<size_t>(p.w) * bpp_);
            pieces->push_back(p);
        }
        return ::testing::AssertionSuccess();
    }

    int width_, height_, bpp_;
    std::vector<uint8_t> fb;
};

// A session that asked for the viewer's encoding (and any extra ones) in a
// given pixel format, and the viewer.
template <class Viewer>
struct Harness {
    TestScreen t;
    NormalSession s;
    rfbPixelFormat format;
    Viewer viewer;
    std::vector<Piece> pieces;

    Harness(int w, int h, Fmt f, std::vector<int32_t> extra = {})
        : t(w, h, 4), format(formatOf(f)), viewer(w, h, format.bitsPerPixel / 8) {
        t.screen->cursor = nullptr;  // no cursor drawn into the pixels
        s = normalSession(t);
        t.screen->deferUpdateMs = 0;
        send(s, setPixelFormat(format));
        std::vector<int32_t> encs = {Viewer::kEncoding};
        encs.insert(encs.end(), extra.begin(), extra.end());
        send(s, setEncodings(encs));
    }
    ~Harness() { close(s.peer); }

    // Requests an area, lets the server send, and decodes what arrives.
    ::testing::AssertionResult update(int x, int y, int w, int h, bool incremental = false) {
        send(s, updateRequest(incremental, x, y, w, h));
        std::thread server([this] { rfbUpdateClient(s.cl); });
        ::testing::AssertionResult r = viewer.readUpdate(s.peer, &pieces);
        if (!r) shutdown(s.peer, SHUT_RDWR);  // lets a blocked writer give up
        server.join();
        if (r) {
            pollfd p{s.peer, POLLIN, 0};
            if (poll(&p, 1, 0) != 0) return ::testing::AssertionFailure() << "bytes beyond the announced rectangles";
        }
        return r;
    }

    // The framebuffer as the session's translation gives it to the viewer.
    std::vector<uint8_t> expected() {
        std::vector<uint8_t> out(viewer.fb.size());
        s.cl->translatePixels(s.cl->translateTables, &t.screen->screenFormat, &s.cl->format, t.fb.data(),
                              reinterpret_cast<char*>(out.data()), t.screen->bytesPerRow, t.screen->width,
                              t.screen->height);
        return out;
    }

    // Rows of the viewer's copy and of the expected pixels that differ in the area.
    int wrongRows(int x, int y, int w, int h) {
        const std::vector<uint8_t> want = expected();
        const int bpp = viewer.bpp_;
        int bad = 0;
        for (int row = y; row < y + h; row++) {
            const size_t at = (static_cast<size_t>(row) * viewer.width_ + x) * bpp;
            if (memcmp(&want[at], &viewer.fb[at], static_cast<size_t>(w) * bpp) != 0) bad++;
        }
        return bad;
    }
};

// Paints one to four random areas of a w x h 32-bit framebuffer with new
// content (noise every third update u) and marks them: a stream of updates
// whose compression state carries across.
inline void changeRandomAreas(TestScreen& t, std::mt19937& rng, int u) {
    const int w = t.screen->width, h = t.screen->height;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; k++) {
        const int x = static_cast<int>(rng() % static_cast<unsigned>(w - 10));
        const int y = static_cast<int>(rng() % static_cast<unsigned>(h - 10));
        const int aw = 1 + static_cast<int>(rng() % static_cast<unsigned>(w - x));
        const int ah = 1 + static_cast<int>(rng() % static_cast<unsigned>(h - y));
        for (int row = y; row < y + ah; row++)
            for (int col = x; col < x + aw; col++) {
                const uint32_t p = (u % 3 == 0) ? rng() : static_cast<uint32_t>(u * 0x010203 + col);
                memcpy(&t.fb[(static_cast<size_t>(row) * w + col) * 4], &p, 4);
            }
        rfbMarkRectAsModified(t.screen, x, y, x + aw, y + ah);
    }
}

// Rows of a band w pixels wide: about 32768 pixels a band, and at least
// two rows.
inline int maxLinesFor(int w) { return (2 * w > 32768 ? 2 * w : 32768) / w; }

// The bands the encoder must write for one rectangle; a band of fewer than
// rawBelow bytes in the 32-bit framebuffer goes out as Raw.
inline ::testing::AssertionResult bandsAre(const std::vector<Piece>& pieces, int x, int y, int w, int h,
                                          int rawBelow) {
    const int maxLines = maxLinesFor(w);
    const size_t expected = static_cast<size_t>((h - 1) / maxLines + 1);
    if (pieces.size() != expected)
        return ::testing::AssertionFailure() << pieces.size() << " rectangles, expected " << expected;
    int top = y;
    for (const Piece& p : pieces) {
        const int rows = std::min(maxLines, y + h - top);
        if (p.x != x || p.y != top || p.w != w || p.h != rows)
            return ::testing::AssertionFailure() << "band at " << p.y << " has " << p.h << " rows";
        const bool small = w * rows * 4 < rawBelow;
        if ((p.encoding == rfbEncodingRaw) != small)
            return ::testing::AssertionFailure() << "band at " << p.y << " went out as " << p.encoding;
        top += rows;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace bandviewers

#endif
