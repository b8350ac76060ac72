// The real desktop frames of the project's corpus (tests/corpus), loaded into 32-bit
// framebuffers in a screen's pixel format.
#ifndef RASTRA_TESTS_SUPPORT_CORPUS_H
#define RASTRA_TESTS_SUPPORT_CORPUS_H

#include <png.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include <rastra/rfb.h>

namespace testcorpus {

inline std::string dir() {
#ifdef RASTRA_CORPUS_DIR
    return RASTRA_CORPUS_DIR;
#else
    return "tests/corpus";
#endif
}

inline const std::vector<std::string>& names() {
    static const std::vector<std::string> n = {"terminal", "terminal-scrolled", "terminal-color",
                                               "web",      "photo",             "desktop"};
    return n;
}

struct Frame {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // in the format given to load()
    bool ok() const { return width > 0; }
};

// Loads NAME.png; pixels are packed with the format's shifts (8 bits per
// channel).  An empty frame when the file is missing.
inline Frame load(const std::string& name, const rfbPixelFormat& f) {
    Frame fr;
    const std::string path = dir() + "/" + name + ".png";
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return fr;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return fr;
    }
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    fr.width = w;
    fr.height = h;
    fr.pixels.resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < fr.pixels.size(); i++) {
        const unsigned char* p = &rgb[i * 3];
        fr.pixels[i] = (uint32_t{p[0]} << f.redShift) | (uint32_t{p[1]} << f.greenShift) | (uint32_t{p[2]} << f.blueShift);
    }
    return fr;
}

// NAME loaded once per program for each set of channel shifts (all load()
// looks at), shared by every caller; safe from several threads.
inline const Frame& cached(const std::string& name, const rfbPixelFormat& f) {
    static std::map<std::tuple<std::string, int, int, int>, Frame> cache;
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    const auto key = std::make_tuple(name, int{f.redShift}, int{f.greenShift}, int{f.blueShift});
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, load(name, f)).first;
    return it->second;
}

}  // namespace testcorpus

#endif
