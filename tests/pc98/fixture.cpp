// PNG fixtures made in the tests, and pictures to put in them.
#include "tests/pc98/fixture.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <random>

namespace pc98tool::test {

namespace {

// Writes PNG fixtures with libpng, makes random indexed pictures to put in them, and decodes PNG
// files to 8-bit RGB. write_png_fixture owns the file and the Writer, and write_body fills in the
// libpng pointers. Because they live in the caller's struct, they can be freed however write_body
// ends. Failure comes back as false or as an empty picture.
struct Writer {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
};

bool write_body(Writer* w, const PngFixture& f) {
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!w->png) return false;
    w->info = png_create_info_struct(w->png);
    // libpng reports an error by jumping back to this point, so a failure in the calls below also
    // returns false.
    if (!w->info || setjmp(png_jmpbuf(w->png))) return false;
    png_init_io(w->png, w->file);
    png_set_IHDR(w->png, w->info, static_cast<png_uint_32>(f.width), static_cast<png_uint_32>(f.height),
                 f.bit_depth, f.colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty()) {
        std::vector<png_color> entries;
        for (const auto& p : f.palette) entries.push_back(png_color{p[0], p[1], p[2]});
        png_set_PLTE(w->png, w->info, entries.data(), static_cast<int>(entries.size()));
    }
    png_write_info(w->png, w->info);
    // Samples come as one byte each; libpng packs them, two to a byte at depth 4.
    if (f.bit_depth < 8) png_set_packing(w->png);
    const int channels = f.colour_type == PNG_COLOR_TYPE_RGB ? 3 : f.colour_type == PNG_COLOR_TYPE_RGBA ? 4 : 1;
    const size_t row = static_cast<size_t>(f.width) * channels;
    for (int y = 0; y < f.height; ++y) png_write_row(w->png, f.samples.data() + row * y);
    png_write_end(w->png, w->info);
    return true;
}

}  // namespace

bool write_png_fixture(const std::string& path, const PngFixture& png) {
    Writer w;
    w.file = std::fopen(path.c_str(), "wb");
    if (!w.file) return false;
    const bool ok = write_body(&w, png);
    png_destroy_write_struct(&w.png, &w.info);
    // fclose stands first so that it runs even after a failure. It also writes out what is still
    // buffered, so its result counts.
    return std::fclose(w.file) == 0 && ok;
}

PngFixture random_indexed(int width, int height, int colours, int palette_size, uint32_t seed) {
    std::mt19937 random(seed);
    PngFixture f;
    f.width = width;
    f.height = height;
    f.samples.resize(static_cast<size_t>(width) * height);
    // `colours` must not be 0, as it is the divisor.
    for (uint8_t& s : f.samples) s = static_cast<uint8_t>(random() % static_cast<uint32_t>(colours));
    // Factor 17 stretches levels 0 to 15 over 0 to 255. Entry 3 is 51, 85, 204; from entry 16 on
    // the colours repeat.
    for (int n = 0; n < palette_size; ++n)
        f.palette.push_back({static_cast<uint8_t>((n % 16) * 17), static_cast<uint8_t>(((n * 7) % 16) * 17),
                             static_cast<uint8_t>(((15 - n) & 15) * 17)});
    return f;
}

RgbPicture read_rgb_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    RgbPicture out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        // The sizes are still 0 here, so clearing the bytes makes the picture empty.
        out.rgb.clear();
        return out;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

}  // namespace pc98tool::test
