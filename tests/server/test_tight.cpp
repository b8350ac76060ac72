// Tight and TightPng rectangles, read back as a viewer would: a decoder of
// our own with four persistent inflate streams, palette, two-colour and
// gradient reconstruction, JPEG through TurboJPEG's decompressor and PNG
// through libpng.  Lossless paths must give back exactly the pixels the
// session's own translation produces; JPEG within per-quality limits.
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "support/corpus.h"
#include "support/formats.h"
#include "support/viewer.h"

using namespace testviewer;
using testutil::LogCapture;
using testutil::TestScreen;

namespace {

using testformats::makeFormat;

const rfbPixelFormat kRGB32LE = makeFormat(32, 24, false, 255, 255, 255, 16, 8, 0);
const rfbPixelFormat kRGB32BE = makeFormat(32, 24, true, 255, 255, 255, 16, 8, 0);
const rfbPixelFormat kRGB565LE = makeFormat(16, 16, false, 31, 63, 31, 11, 5, 0);
const rfbPixelFormat kRGB565BE = makeFormat(16, 16, true, 31, 63, 31, 11, 5, 0);
const rfbPixelFormat kBGR233 = makeFormat(8, 8, false, 7, 7, 3, 0, 3, 6);

struct NamedFormat {
    const char* name;
    rfbPixelFormat format;
};
const NamedFormat kFormats[] = {{"rgb32le", kRGB32LE},   {"rgb32be", kRGB32BE}, {"rgb565le", kRGB565LE},
                                {"rgb565be", kRGB565BE}, {"bgr233", kBGR233}};

uint32_t valueOf(const uint8_t* p, int bpp, bool bigEndian) {
    uint32_t v = 0;
    if (bigEndian)
        for (int i = 0; i < bpp; i++) v = (v << 8) | p[i];
    else
        for (int i = bpp - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

void putValue(uint8_t* p, uint32_t v, int bpp, bool bigEndian) {
    for (int i = 0; i < bpp; i++) {
        const int shift = bigEndian ? 8 * (bpp - 1 - i) : 8 * i;
        p[i] = static_cast<uint8_t>(v >> shift);
    }
}

// ------------------------------------------------------------ reading

// Buffered reads from the viewer's socket, or from bytes given in advance.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    explicit Reader(std::string bytes) : buf_(std::move(bytes)) {}
    bool read(void* out, size_t n) {
        while (buf_.size() - pos_ < n) {
            if (fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            char tmp[65536];
            const ssize_t got = ::read(fd_, tmp, sizeof tmp);
            if (got <= 0) return false;
            buf_.erase(0, pos_);
            pos_ = 0;
            buf_.append(tmp, static_cast<size_t>(got));
        }
        memcpy(out, buf_.data() + pos_, n);
        pos_ += n;
        consumed_ += n;
        return true;
    }
    bool u8(uint8_t* v) { return read(v, 1); }
    bool compactLength(size_t* len) {
        uint8_t b;
        if (!u8(&b)) return false;
        size_t v = b & 0x7F;
        if (b & 0x80) {
            if (!u8(&b)) return false;
            v |= size_t{b & 0x7Fu} << 7;
            if (b & 0x80) {
                if (!u8(&b)) return false;
                v |= size_t{b} << 14;
            }
        }
        *len = v;
        return true;
    }
    size_t consumed() const { return consumed_; }
    bool atEnd() const { return pos_ == buf_.size(); }

private:
    int fd_ = -1;
    std::string buf_;
    size_t pos_ = 0, consumed_ = 0;
};

enum class Kind { Fill, Mono, Palette, Copy, Gradient, Jpeg, Png };

struct SubRect {
    int x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
    uint8_t ctl = 0;
    Kind kind = Kind::Copy;
    bool zlib = false;  // data went through a stream
    int stream = -1;
    size_t bytes = 0;     // header included
    size_t dataSize = 0;  // basic codings: bytes after filtering, before zlib
};

const int kJpegSub[4] = {TJSAMP_444, TJSAMP_420, TJSAMP_422, TJSAMP_GRAY};

// Pixel origin in the decoder's picture.
enum : uint8_t { kFromPixels = 0, kFromPng = 1, kFromJpeg = 2 };

class TightDecoder {
public:
    TightDecoder(int width, int height, const rfbPixelFormat& f) : width_(width), height_(height) { setFormat(f); }
    ~TightDecoder() {
        for (int i = 0; i < 4; i++)
            if (active_[i]) inflateEnd(&zs_[i]);
        if (tj_) tjDestroy(tj_);
    }
    TightDecoder(const TightDecoder&) = delete;
    TightDecoder& operator=(const TightDecoder&) = delete;

    void setFormat(const rfbPixelFormat& f) {
        format = f;
        bpp = f.bitsPerPixel / 8;
        pixel24 = f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
        pixels.assign(static_cast<size_t>(width_) * height_ * bpp, 0);
        rgb.assign(static_cast<size_t>(width_) * height_ * 3, 0);
        origin.assign(static_cast<size_t>(width_) * height_, kFromPixels);
    }

    // One rectangle's payload (after its 12-byte header).
    bool rect(Reader& in, int x, int y, int w, int h, int32_t enc, SubRect* sr) {
        sr->x = x;
        sr->y = y;
        sr->w = w;
        sr->h = h;
        sr->encoding = enc;
        if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width_ || y + h > height_) return fail("rectangle outside");
        const size_t start = in.consumed();
        uint8_t ctl;
        if (!in.u8(&ctl)) return fail("no control byte");
        sr->ctl = ctl;
        for (int i = 0; i < 4; i++) {
            if ((ctl >> i) & 1) {
                resets++;
                if (active_[i]) inflateEnd(&zs_[i]);
                active_[i] = false;
            }
        }
        const int c = ctl >> 4;
        bool ok;
        if (c == 8) {
            sr->kind = Kind::Fill;
            uint8_t px[4];
            ok = readTPixel(in, px);
            if (ok)
                for (int r = y; r < y + h; r++)
                    for (int q = x; q < x + w; q++) setPixel(q, r, px);
        } else if (c == 9) {
            sr->kind = Kind::Jpeg;
            ok = jpeg(in, x, y, w, h);
        } else if (c == 10 && enc == rfbEncodingTightPng) {
            sr->kind = Kind::Png;
            ok = png(in, x, y, w, h);
        } else {
            ok = basic(in, c, enc, x, y, w, h, sr);
        }
        sr->bytes = sz_rfbFramebufferUpdateRectHeader + in.consumed() - start;
        return ok;
    }

    rfbPixelFormat format;
    int bpp = 4;
    bool pixel24 = false;
    std::vector<uint8_t> pixels;  // in the viewer's format
    std::vector<uint8_t> rgb;     // what JPEG and PNG rectangles gave
    std::vector<uint8_t> origin;
    int resets = 0;
    std::string error;

private:
    bool fail(const std::string& what) {
        if (error.empty()) error = what;
        return false;
    }

    void setPixel(int x, int y, const uint8_t* px) {
        const size_t i = static_cast<size_t>(y) * width_ + x;
        memcpy(&pixels[i * bpp], px, static_cast<size_t>(bpp));
        origin[i] = kFromPixels;
    }

    void setRGB(int x, int y, const uint8_t* c, uint8_t from) {
        const size_t i = static_cast<size_t>(y) * width_ + x;
        memcpy(&rgb[i * 3], c, 3);
        origin[i] = from;
        const uint32_t v = ((c[0] * format.redMax + 127) / 255) << format.redShift |
                           ((c[1] * format.greenMax + 127) / 255) << format.greenShift |
                           ((c[2] * format.blueMax + 127) / 255) << format.blueShift;
        putValue(&pixels[i * bpp], v, bpp, format.bigEndian != 0);
    }

    uint32_t fromChannels(uint32_t r, uint32_t g, uint32_t b) const {
        return r << format.redShift | g << format.greenShift | b << format.blueShift;
    }

    bool readTPixel(Reader& in, uint8_t* px) {
        if (!pixel24) return in.read(px, static_cast<size_t>(bpp));
        uint8_t c[3];
        if (!in.read(c, 3)) return false;
        putValue(px, fromChannels(c[0], c[1], c[2]), 4, format.bigEndian != 0);
        return true;
    }

    bool basic(Reader& in, int c, int32_t enc, int x, int y, int w, int h, SubRect* sr) {
        bool explicitFilter, zlib;
        int stream = -1;
        if (c <= 7) {
            zlib = true;
            stream = c & 3;
            explicitFilter = (c & 4) != 0;
        } else if (c == 10 && enc == rfbEncodingTight) {
            zlib = false;
            explicitFilter = false;
        } else if (c == 14) {
            zlib = false;
            explicitFilter = true;
        } else {
            return fail("bad control byte " + std::to_string(c));
        }
        sr->zlib = zlib;
        sr->stream = stream;
        uint8_t filter = 0;
        int colours = 0;
        std::vector<uint8_t> palette;
        if (explicitFilter && !in.u8(&filter)) return fail("no filter byte");
        if (filter == 1) {
            uint8_t n;
            if (!in.u8(&n)) return fail("no colour count");
            colours = n + 1;
            if (colours < 2) return fail("palette of one colour");
            palette.resize(static_cast<size_t>(colours) * bpp);
            for (int i = 0; i < colours; i++)
                if (!readTPixel(in, &palette[static_cast<size_t>(i) * bpp])) return fail("short palette");
            sr->kind = colours == 2 ? Kind::Mono : Kind::Palette;
        } else if (filter == 2) {
            sr->kind = Kind::Gradient;
        } else if (filter == 0) {
            sr->kind = Kind::Copy;
        } else {
            return fail("unknown filter");
        }
        const int tpixel = pixel24 ? 3 : bpp;
        const int bits = filter == 1 ? (colours == 2 ? 1 : 8) : tpixel * 8;
        const size_t rowSize = (static_cast<size_t>(w) * bits + 7) / 8;
        const size_t size = rowSize * h;
        sr->dataSize = size;
        std::vector<uint8_t> data(size);
        if (size < 12) {
            if (!in.read(data.data(), size)) return fail("short data");
        } else {
            size_t len;
            if (!in.compactLength(&len) || len == 0) return fail("bad length");
            std::vector<uint8_t> comp(len);
            if (!in.read(comp.data(), len)) return fail("short compressed data");
            if (!zlib) {
                if (len != size) return fail("uncompressed length mismatch");
                data = comp;
            } else if (!inflateInto(stream, comp, data)) {
                return false;
            }
        }
        const uint8_t* d = data.data();
        for (int r = 0; r < h; r++) {
            const uint8_t* row = d + r * rowSize;
            if (filter == 1) {
                for (int q = 0; q < w; q++) {
                    const int idx = colours == 2 ? (row[q / 8] >> (7 - q % 8)) & 1 : row[q];
                    if (idx >= colours) return fail("index beyond palette");
                    setPixel(x + q, y + r, &palette[static_cast<size_t>(idx) * bpp]);
                }
            } else if (filter == 0) {
                for (int q = 0; q < w; q++) {
                    uint8_t px[4];
                    if (pixel24)
                        putValue(px, fromChannels(row[3 * q], row[3 * q + 1], row[3 * q + 2]), 4,
                                 format.bigEndian != 0);
                    else
                        memcpy(px, row + q * bpp, static_cast<size_t>(bpp));
                    setPixel(x + q, y + r, px);
                }
            }
        }
        if (filter == 2) gradient(d, x, y, w, h);
        return true;
    }

    // Each channel was sent as its difference from left + above - above-left
    // (clamped to the channel's range), modulo the range.
    void gradient(const uint8_t* d, int x, int y, int w, int h) {
        const uint32_t maxv[3] = {pixel24 ? 255u : format.redMax, pixel24 ? 255u : format.greenMax,
                                  pixel24 ? 255u : format.blueMax};
        const int shift[3] = {format.redShift, format.greenShift, format.blueShift};
        std::vector<int> prev(static_cast<size_t>(w) * 3, 0), cur(static_cast<size_t>(w) * 3, 0);
        for (int r = 0; r < h; r++) {
            for (int q = 0; q < w; q++) {
                uint32_t value = 0;
                if (!pixel24) value = valueOf(d + (static_cast<size_t>(r) * w + q) * bpp, bpp, format.bigEndian != 0);
                uint32_t out[3];
                for (int ch = 0; ch < 3; ch++) {
                    const int m = static_cast<int>(maxv[ch]);
                    const int delta = pixel24 ? d[(static_cast<size_t>(r) * w + q) * 3 + ch]
                                              : static_cast<int>((value >> shift[ch]) & 0xFFFF);
                    const int above = prev[q * 3 + ch];
                    int pred;
                    if (q == 0) {
                        pred = above;
                    } else {
                        pred = above + cur[(q - 1) * 3 + ch] - prev[(q - 1) * 3 + ch];
                        pred = pred < 0 ? 0 : pred > m ? m : pred;
                    }
                    cur[q * 3 + ch] = (delta + pred) & m;
                    out[ch] = static_cast<uint32_t>(cur[q * 3 + ch]);
                }
                uint8_t px[4];
                putValue(px, fromChannels(out[0], out[1], out[2]), bpp, format.bigEndian != 0);
                setPixel(x + q, y + r, px);
            }
            prev.swap(cur);
        }
    }

    bool inflateInto(int s, std::vector<uint8_t>& comp, std::vector<uint8_t>& out) {
        z_stream* zs = &zs_[s];
        if (!active_[s]) {
            memset(zs, 0, sizeof *zs);
            if (inflateInit(zs) != Z_OK) return fail("inflateInit");
            active_[s] = true;
        }
        zs->next_in = comp.data();
        zs->avail_in = static_cast<uInt>(comp.size());
        zs->next_out = out.data();
        zs->avail_out = static_cast<uInt>(out.size());
        int r = inflate(zs, Z_SYNC_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) return fail(std::string("inflate: ") + (zs->msg ? zs->msg : "?"));
        if (zs->avail_out != 0) return fail("inflated too little");
        // what is left may only be the end of the flush; it must yield nothing
        while (zs->avail_in > 0) {
            uint8_t spare;
            const uInt before = zs->avail_in;
            zs->next_out = &spare;
            zs->avail_out = 1;
            r = inflate(zs, Z_SYNC_FLUSH);
            if (zs->avail_out == 0) return fail("inflated too much");
            if (zs->avail_in == before) return fail("inflate stalled");
        }
        return true;
    }

    bool jpeg(Reader& in, int x, int y, int w, int h) {
        size_t len;
        if (!in.compactLength(&len) || len == 0) return fail("bad JPEG length");
        std::vector<uint8_t> data(len);
        if (!in.read(data.data(), len)) return fail("short JPEG");
        if (!tj_) tj_ = tjInitDecompress();
        int jw, jh, sub, cs;
        if (tjDecompressHeader3(tj_, data.data(), static_cast<unsigned long>(len), &jw, &jh, &sub, &cs) != 0)
            return fail(std::string("JPEG header: ") + tjGetErrorStr2(tj_));
        if (jw != w || jh != h) return fail("JPEG of another size");
        lastJpegSubsampling = sub;
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
        if (tjDecompress2(tj_, data.data(), static_cast<unsigned long>(len), out.data(), w, 0, h, TJPF_RGB, 0) != 0)
            return fail(std::string("JPEG: ") + tjGetErrorStr2(tj_));
        for (int r = 0; r < h; r++)
            for (int q = 0; q < w; q++) setRGB(x + q, y + r, &out[(static_cast<size_t>(r) * w + q) * 3], kFromJpeg);
        return true;
    }

    bool png(Reader& in, int x, int y, int w, int h) {
        size_t len;
        if (!in.compactLength(&len) || len < 33) return fail("bad PNG length");
        std::vector<uint8_t> data(len);
        if (!in.read(data.data(), len)) return fail("short PNG");
        // IHDR: 8 bits per channel, RGB, no interlace
        if (valueOf(&data[16], 4, true) != static_cast<uint32_t>(w) ||
            valueOf(&data[20], 4, true) != static_cast<uint32_t>(h))
            return fail("PNG of another size");
        if (data[24] != 8 || data[25] != 2 || data[28] != 0) return fail("PNG not 8-bit RGB without interlace");
        png_image image;
        memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, data.data(), len)) return fail("PNG unreadable");
        image.format = PNG_FORMAT_RGB;
        std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
            png_image_free(&image);
            return fail("PNG unreadable");
        }
        for (int r = 0; r < h; r++)
            for (int q = 0; q < w; q++) setRGB(x + q, y + r, &out[(static_cast<size_t>(r) * w + q) * 3], kFromPng);
        return true;
    }

    int width_, height_;
    z_stream zs_[4]{};
    bool active_[4]{};
    tjhandle tj_ = nullptr;

public:
    int lastJpegSubsampling = -1;
};

struct UpdateResult {
    bool ok = false;
    int count = 0;  // from the header
    bool lastRect = false;
    std::vector<SubRect> rects;
    size_t tightBytes = 0;
    std::string error;
    int countOf(Kind k) const {
        int n = 0;
        for (const SubRect& r : rects) n += r.kind == k;
        return n;
    }
};

// Rectangles until count is reached or LastRect arrives.
bool readRects(Reader& in, TightDecoder& dec, int count, UpdateResult* u) {
    for (int i = 0; count == 0xFFFF || i < count; i++) {
        char h[12];
        if (!in.read(h, 12)) return false;
        const int x = get16(h), y = get16(h + 2), w = get16(h + 4), hh = get16(h + 6);
        const int32_t enc = static_cast<int32_t>(get32(h + 8));
        if (enc == rfbEncodingLastRect) {
            u->lastRect = true;
            return true;
        }
        if (enc != rfbEncodingTight && enc != rfbEncodingTightPng) {
            u->error = "unexpected encoding " + std::to_string(enc);
            return false;
        }
        SubRect sr;
        if (!dec.rect(in, x, y, w, hh, enc, &sr)) {
            u->error = dec.error;
            return false;
        }
        u->tightBytes += sr.bytes;
        u->rects.push_back(sr);
    }
    return true;
}

// ------------------------------------------------------------ pictures

struct Rgb {
    uint8_t r, g, b;
};

const testcorpus::Frame& corpusFrame(const std::string& name) {
    // red in the low byte: channels are read back with these shifts
    return testcorpus::cached(name, makeFormat(32, 24, false, 255, 255, 255, 0, 8, 16));
}

enum class Picture { Solid, TwoColour, Palette, Noise, Photo, Mixed };
const char* pictureName(Picture p) {
    switch (p) {
    case Picture::Solid: return "solid";
    case Picture::TwoColour: return "two-colour";
    case Picture::Palette: return "palette";
    case Picture::Noise: return "noise";
    case Picture::Photo: return "photo";
    case Picture::Mixed: return "mixed";
    }
    return "?";
}

// A session whose viewer side decodes what it is sent.
class Harness {
public:
    Harness(int w, int h, int serverBytes, const rfbPixelFormat* client = nullptr) : t(w, h, serverBytes) {
        if (serverBytes == 2) rfbNewFramebuffer(t.screen, t.fb.data(), w, h, 5, 3, 2);
        t.screen->cursor = nullptr;
        s = normalSession(t);
        t.screen->deferUpdateMs = 0;
        if (client) send(s, setPixelFormat(*client));
        dec = std::make_unique<TightDecoder>(w, h, s.cl->format);
        in = std::make_unique<Reader>(s.peer);
        sraRgnMakeEmpty(s.cl->dirtyArea);
    }
    ~Harness() { close(s.peer); }

    void encodings(const std::vector<int32_t>& e) { send(s, setEncodings(e)); }
    void setFormat(const rfbPixelFormat& f) {
        send(s, setPixelFormat(f));
        dec->setFormat(s.cl->format);
    }

    int width() const { return t.screen->width; }
    int height() const { return t.screen->height; }

    void put(int x, int y, Rgb c) {
        const rfbPixelFormat& f = t.screen->screenFormat;
        const int bpp = f.bitsPerPixel / 8;
        const uint32_t v = ((c.r * f.redMax + 127) / 255) << f.redShift |
                           ((c.g * f.greenMax + 127) / 255) << f.greenShift |
                           ((c.b * f.blueMax + 127) / 255) << f.blueShift;
        uint8_t* p = reinterpret_cast<uint8_t*>(t.fb.data()) + static_cast<size_t>(y) * t.screen->bytesPerRow + x * bpp;
        putValue(p, v, bpp, f.bigEndian != 0);
    }
    Rgb serverRGB(int x, int y) const {
        const rfbPixelFormat& f = t.screen->screenFormat;
        const int bpp = f.bitsPerPixel / 8;
        const uint8_t* p =
            reinterpret_cast<const uint8_t*>(t.fb.data()) + static_cast<size_t>(y) * t.screen->bytesPerRow + x * bpp;
        const uint32_t v = valueOf(p, bpp, f.bigEndian != 0);
        auto ch = [](uint32_t c, uint32_t m) { return static_cast<uint8_t>((c * 255 + m / 2) / m); };
        return Rgb{ch((v >> f.redShift) & f.redMax, f.redMax), ch((v >> f.greenShift) & f.greenMax, f.greenMax),
                   ch((v >> f.blueShift) & f.blueMax, f.blueMax)};
    }

    void fill(int x0, int y0, int w, int h, Rgb c) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++) put(x, y, c);
    }
    void paint(Picture p, int x0, int y0, int w, int h, unsigned seed = 1) {
        std::mt19937 rng(seed);
        switch (p) {
        case Picture::Solid:
            fill(x0, y0, w, h, Rgb{30, 90, 200});
            break;
        case Picture::TwoColour:
            // glyph-like strokes of ink on paper
            fill(x0, y0, w, h, Rgb{250, 250, 245});
            for (int y = y0; y < y0 + h; y++)
                for (int x = x0; x < x0 + w; x++)
                    if (((x / 3 + y / 5) % 4 == 0) != (rng() % 17 == 0)) put(x, y, Rgb{10, 20, 40});
            break;
        case Picture::Palette: {
            const Rgb colours[5] = {{255, 0, 0}, {0, 128, 0}, {0, 0, 255}, {255, 255, 0}, {40, 40, 40}};
            for (int y = y0; y < y0 + h; y++) {
                int x = x0;
                while (x < x0 + w) {
                    const Rgb c = colours[rng() % 5];
                    const int run = 1 + static_cast<int>(rng() % 9);
                    for (int k = 0; k < run && x < x0 + w; k++) put(x++, y, c);
                }
            }
            break;
        }
        case Picture::Noise:
            for (int y = y0; y < y0 + h; y++)
                for (int x = x0; x < x0 + w; x++)
                    put(x, y, Rgb{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
            break;
        case Picture::Photo: {
            const testcorpus::Frame& f = corpusFrame("photo");
            const int ox = static_cast<int>(seed * 97 % 1200), oy = static_cast<int>(seed * 53 % 600);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const uint32_t v = f.ok() ? f.pixels[static_cast<size_t>((oy + y) % f.height) * f.width +
                                                         (ox + x) % f.width]
                                              : static_cast<uint32_t>(x * 7 + y * 13 + (x * y) % 31);
                    put(x0 + x, y0 + y, Rgb{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                            static_cast<uint8_t>(v >> 16)});
                }
            break;
        }
        case Picture::Mixed:
            // a flat window with a photo, a text block and a palette strip
            fill(x0, y0, w, h, Rgb{200, 200, 210});
            paint(Picture::Photo, x0 + w / 8, y0 + h / 6, w / 3, h / 3, seed + 1);
            paint(Picture::TwoColour, x0 + w / 2, y0 + h / 2, w / 3, h / 4, seed + 2);
            paint(Picture::Palette, x0, y0 + h - h / 8, w, h / 8, seed + 3);
            break;
        }
    }

    // The whole framebuffer in the viewer's format, by the session's own
    // translation.
    std::vector<uint8_t> expected() const {
        rfbClientPtr cl = s.cl;
        std::vector<uint8_t> out(static_cast<size_t>(width()) * height() * (cl->format.bitsPerPixel / 8));
        cl->translatePixels(cl->translateTables, &t.screen->screenFormat, &cl->format, t.screen->frameBuffer,
                            reinterpret_cast<char*>(out.data()), t.screen->bytesPerRow, width(), height());
        return out;
    }

    // Requests (x, y, w, h), lets composition send it and decodes it.
    UpdateResult update(int x, int y, int w, int h) {
        send(s, updateRequest(false, x, y, w, h));
        std::atomic<bool> done{false};
        std::thread server([&] {
            rfbUpdateClient(s.cl);
            done = true;
        });
        UpdateResult u;
        char hdr[4];
        if (in->read(hdr, 4) && hdr[0] == rfbFramebufferUpdate) {
            u.count = get16(hdr + 2);
            u.ok = readRects(*in, *dec, u.count, &u);
        } else {
            u.error = "no update header";
        }
        if (!u.ok) drainUntil(done);
        server.join();
        return u;
    }

    // Sends one rectangle straight through the encoder and a LastRect
    // marker, then decodes up to the marker.
    UpdateResult direct(int x, int y, int w, int h, bool png = false) {
        std::atomic<bool> done{false};
        bool encoded = false;
        std::thread server([&] {
            encoded = (png ? rfbSendRectEncodingTightPng : rfbSendRectEncodingTight)(s.cl, x, y, w, h) &&
                      rfbSendLastRectMarker(s.cl) && rfbSendUpdateBuf(s.cl);
            done = true;
        });
        UpdateResult u;
        u.count = 0xFFFF;
        u.ok = readRects(*in, *dec, 0xFFFF, &u) && u.lastRect;
        if (!u.ok) drainUntil(done);
        server.join();
        u.ok = u.ok && encoded;
        return u;
    }

    // After a failed read: lets the server finish writing what it sends.
    void drainUntil(const std::atomic<bool>& done) {
        while (!done) {
            char sink[65536];
            pollfd p{s.peer, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && ::read(s.peer, sink, sizeof sink) <= 0) break;
        }
    }

    struct Diff {
        long mismatches = 0;  // lossless pixels that differ, PNG included
        long lossy = 0;       // JPEG pixels
        int maxError = 0;     // largest channel error of a JPEG pixel
        double sumSq = 0;
        double psnr() const {
            if (lossy == 0 || sumSq == 0) return 99;
            return 10 * std::log10(255.0 * 255.0 / (sumSq / (3.0 * lossy)));
        }
    };
    Diff compare(int x0, int y0, int w, int h) const {
        const std::vector<uint8_t> exp = expected();
        const int bpp = dec->bpp;
        Diff d;
        for (int y = y0; y < y0 + h; y++) {
            for (int x = x0; x < x0 + w; x++) {
                const size_t i = static_cast<size_t>(y) * width() + x;
                if (dec->origin[i] == kFromPixels) {
                    if (memcmp(&dec->pixels[i * bpp], &exp[i * bpp], static_cast<size_t>(bpp)) != 0) d.mismatches++;
                    continue;
                }
                const Rgb want = serverRGB(x, y);
                const uint8_t* got = &dec->rgb[i * 3];
                const int e[3] = {std::abs(got[0] - want.r), std::abs(got[1] - want.g), std::abs(got[2] - want.b)};
                if (dec->origin[i] == kFromPng) {
                    if (e[0] || e[1] || e[2]) d.mismatches++;
                    continue;
                }
                d.lossy++;
                for (int c = 0; c < 3; c++) {
                    d.maxError = std::max(d.maxError, e[c]);
                    d.sumSq += e[c] * e[c];
                }
            }
        }
        return d;
    }

    LogCapture log;
    TestScreen t;
    NormalSession s;
    std::unique_ptr<TightDecoder> dec;
    std::unique_ptr<Reader> in;
};

std::vector<int32_t> tightEncodings(int compress, bool lastRect, int quality = -1, int32_t encoding = rfbEncodingTight) {
    std::vector<int32_t> e = {encoding, rfbEncodingCompressLevel0 + compress};
    if (lastRect) e.push_back(rfbEncodingLastRect);
    if (quality >= 0) e.push_back(rfbEncodingQualityLevel0 + quality);
    return e;
}

// ------------------------------------------------------------ round trips

struct RoundTripCase {
    int format;  // index into kFormats
    int compress;
    bool lastRect;
};

std::string roundTripName(const ::testing::TestParamInfo<RoundTripCase>& i) {
    return std::string(kFormats[i.param.format].name) + "_c" + std::to_string(i.param.compress) +
           (i.param.lastRect ? "_lastrect" : "");
}

class TightRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Every picture through composition, one session, so the streams run on
// from picture to picture; lossless paths must match exactly.
TEST_P(TightRoundTrip, EveryPictureComesBackExactly) {
    const RoundTripCase& c = GetParam();
    const rfbPixelFormat& f = kFormats[c.format].format;
    Harness h(160, 120, 4, &f);
    h.encodings(tightEncodings(c.compress, c.lastRect));
    const bool eightBit = f.bitsPerPixel == 8;
    unsigned seed = 1;
    for (Picture p : {Picture::Solid, Picture::TwoColour, Picture::Palette, Picture::Noise, Picture::Photo,
                      Picture::Mixed}) {
        SCOPED_TRACE(pictureName(p));
        h.paint(p, 0, 0, 160, 120, seed++);
        // the whole frame, and an odd-sized piece at the edge
        for (const auto& r : {std::array<int, 4>{0, 0, 160, 120}, std::array<int, 4>{143, 101, 17, 19}}) {
            const UpdateResult u = h.update(r[0], r[1], r[2], r[3]);
            ASSERT_TRUE(u.ok) << u.error;
            EXPECT_EQ(h.compare(r[0], r[1], r[2], r[3]).mismatches, 0);
            if (u.count == 0xFFFF) {
                EXPECT_TRUE(c.lastRect);
                EXPECT_TRUE(u.lastRect);
            } else {
                EXPECT_EQ(static_cast<size_t>(u.count), u.rects.size());
            }
            for (const SubRect& s : u.rects) {
                EXPECT_EQ(s.ctl & 0x0F, 0) << "stream reset";
                if (s.kind == Kind::Fill) continue;
                // from 12 bytes on through the stream of its kind, at level 0 too (as stored blocks)
                EXPECT_EQ(s.zlib, s.dataSize >= 12);
                if (s.zlib) {
                    EXPECT_EQ(s.stream, s.kind == Kind::Copy ? 0 : s.kind == Kind::Mono ? 1 : 2);
                }
            }
        }
        const UpdateResult whole = h.update(0, 0, 160, 120);
        ASSERT_TRUE(whole.ok) << whole.error;
        switch (p) {
        case Picture::Solid:
            EXPECT_EQ(whole.countOf(Kind::Fill), static_cast<int>(whole.rects.size()));
            break;
        case Picture::TwoColour:
            EXPECT_GT(whole.countOf(Kind::Mono), 0);
            break;
        case Picture::Palette:
            // an 8-bit viewer gets no palettes: full colour instead
            EXPECT_EQ(whole.countOf(Kind::Palette) > 0, !eightBit);
            break;
        case Picture::Noise:
        case Picture::Photo:
            EXPECT_GT(whole.countOf(Kind::Copy), 0);
            break;
        case Picture::Mixed:
            if (c.lastRect) {
                // the flat background is found and sent as fills
                long filled = 0;
                for (const SubRect& s : whole.rects)
                    if (s.kind == Kind::Fill) filled += static_cast<long>(s.w) * s.h;
                EXPECT_GT(filled, 160 * 120 / 3);
            }
            break;
        }
    }
    EXPECT_EQ(h.log.errors(), "");
}

std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> v;
    for (int f = 0; f < 5; f++)
        for (int c : {0, 1, 6, 9})
            for (bool l : {false, true}) v.push_back({f, c, l});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, TightRoundTrip, ::testing::ValuesIn(roundTripCases()), roundTripName);

// A 16-bit and an 8-bit framebuffer, counted on the framebuffer itself or
// translated first; TightPng converts 16-bit pixels to RGB for its PNGs.
TEST(TightServerFormats, SixteenAndEightBitFramebuffers) {
    for (int32_t variant : {rfbEncodingTight, rfbEncodingTightPng}) {
        for (int serverBytes : {2, 1}) {
            for (const NamedFormat& nf : kFormats) {
                SCOPED_TRACE(std::to_string(variant) + " " + std::to_string(serverBytes) + " " + nf.name);
                Harness h(96, 64, serverBytes, &nf.format);
                h.encodings(tightEncodings(6, true, -1, variant));
                h.paint(Picture::Mixed, 0, 0, 96, 64, 5);
                const UpdateResult u = h.update(0, 0, 96, 64);
                ASSERT_TRUE(u.ok) << u.error;
                EXPECT_EQ(h.compare(0, 0, 96, 64).mismatches, 0);
                const bool png = variant == rfbEncodingTightPng && serverBytes != 1 && nf.format.bitsPerPixel != 8;
                EXPECT_EQ(u.countOf(Kind::Png) > 0, png);
            }
        }
    }
}

// ------------------------------------------------------------ streams

// Many updates through one set of inflate streams: a stream reset or a
// dictionary the viewer does not have would break inflate at once.  The
// compression level changes on the way, so the streams change level too.
TEST(TightStreams, KeepTheirDictionariesAcrossRectanglesAndUpdates) {
    Harness h(128, 96, 4, &kRGB32LE);
    std::mt19937 rng(3);
    int level = 1;
    h.encodings(tightEncodings(level, true));
    std::array<int, 3> used{};
    for (int i = 0; i < 48; i++) {
        if (i % 12 == 11) {
            level = level == 1 ? 9 : level == 9 ? 0 : 1;
            h.encodings(tightEncodings(level, i % 24 == 11));
        }
        const Picture p = static_cast<Picture>(rng() % 6);
        const int x = static_cast<int>(rng() % 100), y = static_cast<int>(rng() % 70);
        const int w = 1 + static_cast<int>(rng() % (128 - x)), hh = 1 + static_cast<int>(rng() % (96 - y));
        h.paint(p, x, y, w, hh, static_cast<unsigned>(i));
        const UpdateResult u = h.update(x, y, w, hh);
        ASSERT_TRUE(u.ok) << "update " << i << ": " << u.error;
        ASSERT_EQ(h.compare(x, y, w, hh).mismatches, 0) << "update " << i;
        for (const SubRect& s : u.rects)
            if (s.zlib) used[s.stream]++;
    }
    EXPECT_EQ(h.dec->resets, 0);
    // all three streams the server uses carried data
    EXPECT_GT(used[0], 1);
    EXPECT_GT(used[1], 1);
    EXPECT_GT(used[2], 1);
}

// ------------------------------------------------------------ the bytes

// The payload of a single small sub-rectangle, sent without LastRect.
std::string payloadOf(Harness& h, int x, int y, int w, int hh) {
    EXPECT_TRUE(rfbSendRectEncodingTight(h.s.cl, x, y, w, hh));
    EXPECT_TRUE(rfbSendUpdateBuf(h.s.cl));
    const std::string all = testutil::readBytes(h.s.peer, 1 << 20, 100);
    return all.size() >= 12 ? all.substr(12) : std::string();
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

TEST(TightWire, FillIsOneControlByteAndOnePixel) {
    Harness h(32, 32, 4, &kRGB32LE);
    h.encodings(tightEncodings(6, false));
    h.fill(0, 0, 32, 32, Rgb{0x12, 0x34, 0x56});
    EXPECT_EQ(payloadOf(h, 3, 4, 5, 6), bytes({0x80, 0x12, 0x34, 0x56}));  // 3-byte pixel: red, green, blue
    h.setFormat(kRGB565BE);  // other viewers: the pixel in their own format
    const std::vector<uint8_t> exp = h.expected();
    EXPECT_EQ(payloadOf(h, 0, 0, 1, 1), bytes({0x80, exp[0], exp[1]}));
}

// Inflates one stream's pieces in order, as a viewer does.
struct StreamReader {
    z_stream zs{};
    StreamReader() { inflateInit(&zs); }
    ~StreamReader() { inflateEnd(&zs); }
    std::string read(const std::string& data, size_t expected) {
        std::string out(expected, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(expected);
        if (inflate(&zs, Z_SYNC_FLUSH) != Z_OK || zs.avail_out != 0 || zs.avail_in != 0) return "inflate failed";
        return out;
    }
};

// Full-colour data at compression level 0 still goes through its stream,
// as stored blocks, behind a compact length: viewers know no uncompressed
// basic coding.  Below 12 bytes the pixels go as they are, at any level.
TEST(TightWire, LevelZeroSendsStoredBlocksBehindACompactLength) {
    Harness h(100, 100, 4, &kRGB565LE);
    h.encodings(tightEncodings(0, false));
    h.paint(Picture::Noise, 0, 0, 100, 100);
    const std::vector<uint8_t> exp = h.expected();
    auto pixels = [&](int w, int hh) {
        std::string s;
        for (int y = 0; y < hh; y++) s.append(reinterpret_cast<const char*>(&exp[y * 100 * 2]), static_cast<size_t>(w) * 2);
        return s;
    };
    StreamReader stream0;
    for (int side : {10, 100}) {
        const std::string p = payloadOf(h, 0, 0, side, side);
        ASSERT_GT(p.size(), 4u);
        EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x00);  // stream 0, no filter
        size_t len = static_cast<uint8_t>(p[1]) & 0x7F, at = 2;
        if (static_cast<uint8_t>(p[1]) & 0x80) {
            len |= (static_cast<size_t>(static_cast<uint8_t>(p[2])) & 0x7F) << 7;
            at = 3;
            if (static_cast<uint8_t>(p[2]) & 0x80) {
                len |= static_cast<size_t>(static_cast<uint8_t>(p[3])) << 14;
                at = 4;
            }
        }
        ASSERT_EQ(p.size(), at + len);
        const size_t raw = static_cast<size_t>(side) * side * 2;
        EXPECT_GE(len, raw);  // stored, not squeezed
        EXPECT_EQ(stream0.read(p.substr(at), raw), pixels(side, side));
    }
    h.encodings(tightEncodings(9, false));
    EXPECT_EQ(payloadOf(h, 0, 0, 2, 2), bytes({0x00}) + pixels(2, 2));
}

// A 10x10 two-colour rectangle has 20 bitmap bytes: deflated in stream 1
// behind a compact length, at level 0 as a stored block, and the stream
// runs on when the level changes.
TEST(TightWire, TwoColourBitmap) {
    Harness h(16, 16, 4, &kRGB32LE);
    const Rgb paper{255, 255, 255}, ink{0, 0, 0x80};
    h.fill(0, 0, 16, 16, paper);
    for (int i = 0; i < 10; i++) h.put(i, i, ink);  // a diagonal: 10 ink, 90 paper
    std::string bitmap;
    for (int y = 0; y < 10; y++) {
        const unsigned row = 0x8000u >> y;  // bit for column y, most significant first
        bitmap += static_cast<char>(row >> 8);
        bitmap += static_cast<char>(row & 0xC0);
    }
    const std::string head = bytes({0x01, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80});  // filter, 2 colours, bg, fg
    StreamReader stream1;
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        h.encodings(tightEncodings(level, false));
        const std::string p = payloadOf(h, 0, 0, 10, 10);
        ASSERT_GT(p.size(), head.size() + 2);
        EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x50);
        EXPECT_EQ(p.substr(1, head.size()), head);
        const size_t len = static_cast<uint8_t>(p[1 + head.size()]);
        ASSERT_EQ(p.size(), 2 + head.size() + len);
        EXPECT_EQ(stream1.read(p.substr(2 + head.size()), 20), bitmap);
    }
}

// ------------------------------------------------------------ splitting

struct CountCase {
    bool lastRect;
    int w, h;
    int expected;
};

TEST(TightSplit, CodedRectangleCounts) {
    TestScreen t(64, 48, 4);
    auto s = normalSession(t);
    const CountCase cases[] = {
        {true, 63, 65, 1},      // 4095 pixels: no area search
        {true, 64, 64, 0},      // 4096: searched, count unknown
        {false, 64, 64, 1},     {false, 2048, 32, 1},  {false, 2048, 33, 2},
        {false, 3000, 40, 4},   // bands of 32 and 8 rows, 2048 and 952 wide
        {false, 100, 700, 2},   // 655 rows per band
        {false, 20000, 1, 10},  {true, 20000, 1, 0},
    };
    for (const CountCase& c : cases) {
        s.cl->wantsLastRect = c.lastRect ? RFB_TRUE : RFB_FALSE;
        EXPECT_EQ(rfbNumCodedRectsTight(s.cl, 0, 0, c.w, c.h), c.expected) << c.w << "x" << c.h;
    }
    close(s.peer);
}

TEST(TightSplit, WideRectangleIsCutIntoBandsAndColumns) {
    Harness h(3000, 40, 4, &kRGB32LE);
    h.encodings(tightEncodings(1, false));
    h.paint(Picture::Noise, 0, 0, 3000, 40);
    const UpdateResult u = h.update(0, 0, 3000, 40);
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_EQ(u.count, 4);
    ASSERT_EQ(u.rects.size(), 4u);
    const int want[4][4] = {{0, 0, 2048, 32}, {2048, 0, 952, 32}, {0, 32, 2048, 8}, {2048, 32, 952, 8}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(u.rects[i].x, want[i][0]);
        EXPECT_EQ(u.rects[i].y, want[i][1]);
        EXPECT_EQ(u.rects[i].w, want[i][2]);
        EXPECT_EQ(u.rects[i].h, want[i][3]);
    }
    EXPECT_EQ(h.compare(0, 0, 3000, 40).mismatches, 0);
}

// A half-flat rectangle: from 4096 pixels the flat half is found and sent
// as a fill; at 4095 the rectangle goes out whole.
TEST(TightSplit, SolidAreaSearchStartsAt4096Pixels) {
    Harness h(128, 128, 4, &kRGB32LE);
    h.encodings(tightEncodings(6, true));
    h.paint(Picture::Noise, 0, 0, 128, 128);
    h.fill(0, 0, 32, 128, Rgb{0, 200, 0});
    UpdateResult u = h.direct(0, 0, 64, 64);
    ASSERT_TRUE(u.ok) << u.error;
    ASSERT_EQ(u.rects.size(), 2u);
    EXPECT_EQ(u.rects[0].kind, Kind::Fill);
    EXPECT_EQ(u.rects[0].w, 32);
    EXPECT_EQ(u.rects[0].h, 64);
    EXPECT_EQ(u.rects[1].kind, Kind::Copy);
    EXPECT_EQ(u.rects[1].x, 32);
    u = h.direct(0, 0, 63, 65);
    ASSERT_TRUE(u.ok) << u.error;
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].kind, Kind::Copy);
    EXPECT_EQ(h.compare(0, 0, 64, 64).mismatches, 0);
    EXPECT_EQ(h.compare(0, 0, 63, 65).mismatches, 0);
}

// A flat area in the middle splits the rectangle into above, left, the fill,
// right and below; the area grows beyond the tile grid.
TEST(TightSplit, FlatAreaIsCutOutOfItsSurroundings) {
    Harness h(200, 160, 4, &kRGB32LE);
    h.encodings(tightEncodings(6, true));
    h.paint(Picture::Photo, 0, 0, 200, 160);
    h.fill(37, 29, 101, 77, Rgb{90, 10, 10});
    const UpdateResult u = h.update(0, 0, 200, 160);
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_EQ(u.count, 0xFFFF);
    EXPECT_TRUE(u.lastRect);
    bool found = false;
    for (const SubRect& s : u.rects)
        found |= s.kind == Kind::Fill && s.x == 37 && s.y == 29 && s.w == 101 && s.h == 77;
    EXPECT_TRUE(found);
    EXPECT_EQ(h.compare(0, 0, 200, 160).mismatches, 0);
    // the statistics count every sub-rectangle and every byte sent
    rfbStatEntry* e = rfbStatLookupEncoding(h.s.cl, rfbEncodingTight);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->countOut, u.rects.size());
    EXPECT_EQ(e->bytesOut, u.tightBytes);
    EXPECT_EQ(e->rawBytesOut, u.rects.size() * 12 + 200 * 160 * 4);
}

// ------------------------------------------------------------ JPEG

struct JpegCase {
    const char* name;
    std::vector<int32_t> pseudo;  // quality and subsampling pseudo-encodings
    int quality, subsampling;     // what the session must end up with
    int maxError;                 // per channel, 0..255
    double minPsnr;
};

class TightJpeg : public ::testing::TestWithParam<JpegCase> {};

// Photographic content goes out as JPEG; flat and few-colour parts stay
// lossless.
TEST_P(TightJpeg, PhotoWithinToleranceFlatPartsExact) {
    const JpegCase& c = GetParam();
    Harness h(192, 144, 4, &kRGB32LE);
    std::vector<int32_t> enc = {rfbEncodingTight, rfbEncodingCompressLevel0 + 6, rfbEncodingLastRect};
    enc.insert(enc.end(), c.pseudo.begin(), c.pseudo.end());
    h.encodings(enc);
    EXPECT_EQ(h.s.cl->jpegQuality, c.quality);
    EXPECT_EQ(h.s.cl->jpegSubsampling, c.subsampling);
    h.paint(Picture::Mixed, 0, 0, 192, 144, 11);
    const UpdateResult u = h.update(0, 0, 192, 144);
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_GT(u.countOf(Kind::Jpeg), 0);
    EXPECT_GT(u.countOf(Kind::Fill), 0);
    EXPECT_EQ(h.dec->lastJpegSubsampling, kJpegSub[c.subsampling]);
    const Harness::Diff d = h.compare(0, 0, 192, 144);
    EXPECT_EQ(d.mismatches, 0);
    EXPECT_GT(d.lossy, 192 * 144 / 10);
    EXPECT_LE(d.maxError, c.maxError);
    EXPECT_GE(d.psnr(), c.minPsnr);
}

INSTANTIATE_TEST_SUITE_P(
    Qualities, TightJpeg,
    // measured with libjpeg-turbo 2.1: 83/24.4, 66/28.0, 32/33.3, 4/53.2, 61/28.8
    ::testing::Values(JpegCase{"level0", {rfbEncodingQualityLevel0}, 15, 1, 120, 21},
                      JpegCase{"level3", {rfbEncodingQualityLevel0 + 3}, 42, 2, 100, 25},
                      JpegCase{"level6", {rfbEncodingQualityLevel0 + 6}, 79, 0, 60, 30},
                      JpegCase{"level9", {rfbEncodingQualityLevel0 + 9}, 100, 0, 12, 45},
                      JpegCase{"fine50_subsamp2", {rfbEncodingFineQualityLevel1 + 49, rfbEncodingSubsampLevel0 + 2},
                               50, 2, 100, 25}),
    [](const ::testing::TestParamInfo<JpegCase>& i) { return std::string(i.param.name); });

// Grayscale: every sub-rectangle is a JPEG, and R = G = B.
TEST(TightJpegGray, EverySubRectangleIsAGreyJpeg) {
    Harness h(96, 64, 4, &kRGB32LE);
    h.encodings({rfbEncodingTight, rfbEncodingLastRect, rfbEncodingQualityLevel0 + 9, rfbEncodingSubsampLevel0 + 3});
    h.paint(Picture::Mixed, 0, 0, 96, 64, 2);
    const UpdateResult u = h.update(0, 0, 96, 64);
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_EQ(u.countOf(Kind::Jpeg), static_cast<int>(u.rects.size()));
    for (int i = 0; i < 96 * 64; i++) {
        const uint8_t* p = &h.dec->rgb[static_cast<size_t>(i) * 3];
        ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << i;
        const Rgb want = h.serverRGB(i % 96, i / 96);
        const double luma = 0.299 * want.r + 0.587 * want.g + 0.114 * want.b;
        ASSERT_NEAR(p[0], luma, 12.0) << i;
    }
}

// 16-bit framebuffers are converted to RGB for the compressor; an 8-bit one
// gets full-colour pixels instead of JPEG.
TEST(TightJpegServerFormats, SixteenBitConvertedEightBitLossless) {
    {
        Harness h(96, 64, 2, &kRGB32LE);
        h.encodings(tightEncodings(6, true, 9));
        h.paint(Picture::Noise, 0, 0, 96, 64, 4);
        const UpdateResult u = h.update(0, 0, 96, 64);
        ASSERT_TRUE(u.ok) << u.error;
        EXPECT_GT(u.countOf(Kind::Jpeg), 0);
        const Harness::Diff d = h.compare(0, 0, 96, 64);
        EXPECT_LE(d.maxError, 12);  // measured: 4, PSNR 50.5
        EXPECT_GE(d.psnr(), 45);
    }
    {
        Harness h(96, 64, 1, &kRGB32LE);
        h.encodings(tightEncodings(6, true, 9));
        h.paint(Picture::Photo, 0, 0, 96, 64, 4);
        const UpdateResult u = h.update(0, 0, 96, 64);
        ASSERT_TRUE(u.ok) << u.error;
        EXPECT_EQ(u.countOf(Kind::Jpeg), 0);
        EXPECT_EQ(h.compare(0, 0, 96, 64).mismatches, 0);
    }
}

// More colours than the JPEG palette limit of the level fall back to JPEG
// at level 1; at level 3 (compression 9) up to 256 stay a palette.
TEST(TightJpegPalette, PaletteLimitDependsOnTheLevel) {
    Harness h(64, 64, 4, &kRGB32LE);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) h.put(x, y, Rgb{static_cast<uint8_t>((x / 4) * 16), static_cast<uint8_t>(y / 8 * 32), 0});
    // 16 x 8 = 128 colours
    h.encodings(tightEncodings(1, false, 6));
    UpdateResult u = h.update(0, 0, 64, 64);
    ASSERT_TRUE(u.ok) << u.error;
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].kind, Kind::Jpeg);
    h.encodings(tightEncodings(9, false, 6));
    u = h.update(0, 0, 64, 64);
    ASSERT_TRUE(u.ok) << u.error;
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0].kind, Kind::Palette);
    EXPECT_EQ(h.compare(0, 0, 64, 64).mismatches, 0);
}

// ------------------------------------------------------------ TightPng

struct PngCase {
    int format;
    int compress;
};

class TightPngRoundTrip : public ::testing::TestWithParam<PngCase> {};

// 16- and 32-bit viewers get PNG for everything but fills; an 8-bit viewer
// gets the zlib codings (at level 0 still deflated, as TightPng has no
// uncompressed coding).
TEST_P(TightPngRoundTrip, PicturesComeBackExactly) {
    const PngCase& c = GetParam();
    const rfbPixelFormat& f = kFormats[c.format].format;
    Harness h(128, 96, 4, &f);
    h.encodings(tightEncodings(c.compress, true, -1, rfbEncodingTightPng));
    const bool eightBit = f.bitsPerPixel == 8;
    unsigned seed = 7;
    for (Picture p : {Picture::TwoColour, Picture::Palette, Picture::Photo, Picture::Mixed}) {
        SCOPED_TRACE(pictureName(p));
        h.paint(p, 0, 0, 128, 96, seed++);
        const UpdateResult u = h.update(0, 0, 128, 96);
        ASSERT_TRUE(u.ok) << u.error;
        EXPECT_EQ(h.compare(0, 0, 128, 96).mismatches, 0);
        for (const SubRect& s : u.rects) {
            EXPECT_EQ(s.encoding, rfbEncodingTightPng);
            if (eightBit)
                EXPECT_TRUE(s.kind != Kind::Png && (s.kind == Kind::Fill || s.zlib == (s.dataSize >= 12)));
            else
                EXPECT_TRUE(s.kind == Kind::Png || s.kind == Kind::Fill);
        }
        if (!eightBit) {
            EXPECT_GT(u.countOf(Kind::Png), 0);
        }
    }
    EXPECT_EQ(h.log.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, TightPngRoundTrip,
                         ::testing::Values(PngCase{0, 0}, PngCase{0, 6}, PngCase{1, 9}, PngCase{2, 3}, PngCase{3, 6},
                                           PngCase{4, 0}, PngCase{4, 6}),
                         [](const ::testing::TestParamInfo<PngCase>& i) {
                             return std::string(kFormats[i.param.format].name) + "_c" +
                                    std::to_string(i.param.compress);
                         });

// TightPng still sends JPEG when the viewer asks for it.
TEST(TightPngJpeg, PhotoGoesOutAsJpeg) {
    Harness h(96, 64, 4, &kRGB32LE);
    h.encodings(tightEncodings(6, true, 8, rfbEncodingTightPng));
    h.paint(Picture::Mixed, 0, 0, 96, 64, 3);
    const UpdateResult u = h.update(0, 0, 96, 64);
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_GT(u.countOf(Kind::Jpeg), 0);
    const Harness::Diff d = h.compare(0, 0, 96, 64);
    EXPECT_EQ(d.mismatches, 0);
    EXPECT_GE(d.psnr(), 30);
}

// ------------------------------------------------------------ sessions

// Two sessions encoded at once on two threads share no encoder state.
TEST(TightSessions, EncodeInParallelWithoutSharing) {
    Harness a(128, 96, 4, &kRGB32LE), b(128, 96, 4, &kRGB565LE);
    a.encodings(tightEncodings(6, true, 7));
    b.encodings(tightEncodings(9, true));
    bool okA = true, okB = true;
    auto run = [](Harness& h, bool* ok, unsigned seed) {
        for (int i = 0; i < 10 && *ok; i++) {
            h.paint(static_cast<Picture>((seed + i) % 6), 0, 0, 128, 96, seed + i);
            const UpdateResult u = h.update(0, 0, 128, 96);
            const Harness::Diff d = h.compare(0, 0, 128, 96);
            *ok = u.ok && d.mismatches == 0 && d.psnr() > 20;  // noise at Q86 stays above 25
        }
    };
    std::thread ta(run, std::ref(a), &okA, 1u), tb(run, std::ref(b), &okB, 2u);
    ta.join();
    tb.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_NE(a.s.cl->tightState, nullptr);
    rfbFreeTightData(a.s.cl);  // leaves the fields it frees empty, and may be called again
    EXPECT_EQ(a.s.cl->tightState, nullptr);
    EXPECT_EQ(a.s.cl->tightStreams[0], nullptr);
    rfbFreeTightData(a.s.cl);
    rfbTightCleanup(a.t.screen);
}

// A closed connection makes the encoder report failure.
TEST(TightFailure, ClosedPeerFails) {
    Harness h(256, 256, 4, &kRGB32LE);
    h.encodings(tightEncodings(1, false));
    h.paint(Picture::Noise, 0, 0, 256, 256);
    close(h.s.peer);
    h.s.peer = -1;
    EXPECT_FALSE(rfbSendRectEncodingTight(h.s.cl, 0, 0, 256, 256) && rfbSendUpdateBuf(h.s.cl));
}

// ------------------------------------------------------------ decoder

// The decoder's gradient filter on a hand-made 2x2 rectangle (stream 3,
// explicit filter 2, 8 bytes: too short for zlib).
TEST(TightDecoderGradient, ReconstructsFromPredictions) {
    // red channel (0..31): 10 12 / 11 5; green (0..63): 60 63 / 0 63
    // red residuals: 10, 12-10=2, 11-10=1, 5-(12+11-10)=-8 -> 24
    // green residuals: 60, 63-60=3, 0-60 -> 4, 63-(63+0-60)=60
    auto px = [](int r, int g) { return static_cast<uint16_t>(r << 11 | g << 5); };
    const uint16_t residual[4] = {px(10, 60), px(2, 3), px(1, 4), px(24, 60)};
    std::string payload = bytes({0x70, 0x02});
    for (uint16_t v : residual) payload += bytes({v & 0xFF, v >> 8});
    Reader in(payload);
    TightDecoder dec(2, 2, kRGB565LE);
    SubRect sr;
    ASSERT_TRUE(dec.rect(in, 0, 0, 2, 2, rfbEncodingTight, &sr)) << dec.error;
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(sr.kind, Kind::Gradient);
    const uint16_t want[4] = {px(10, 60), px(12, 63), px(11, 0), px(5, 63)};
    for (int i = 0; i < 4; i++) EXPECT_EQ(valueOf(&dec.pixels[i * 2], 2, false), want[i]) << i;
}

}  // namespace
