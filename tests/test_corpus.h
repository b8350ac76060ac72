// The real desktop frames of the shared corpus, loaded into 32-bit
// framebuffers in a screen's pixel format.
#ifndef RASTRA_TESTS_TEST_CORPUS_H
#define RASTRA_TESTS_TEST_CORPUS_H

#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include <rastra/rfb.h>

namespace testcorpus {

inline std::string dir() {
#ifdef RASTRA_CORPUS_DIR
    return RASTRA_CORPUS_DIR;
#else
    return "../shared/corpus";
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
    std::string path = dir() + "/" + name + ".png";
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return fr;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(fp);
        return Frame{};
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    const int w = static_cast<int>(png_get_image_width(png, info));
    const int h = static_cast<int>(png_get_image_height(png, info));
    std::vector<unsigned char> row(png_get_rowbytes(png, info));
    fr.width = w;
    fr.height = h;
    fr.pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        png_read_row(png, row.data(), nullptr);
        for (int x = 0; x < w; x++) {
            const unsigned char* p = &row[static_cast<size_t>(x) * 3];
            fr.pixels[static_cast<size_t>(y) * w + x] = (uint32_t{p[0]} << f.redShift) |
                                                       (uint32_t{p[1]} << f.greenShift) |
                                                       (uint32_t{p[2]} << f.blueShift);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(fp);
    return fr;
}

}  // namespace testcorpus

#endif
