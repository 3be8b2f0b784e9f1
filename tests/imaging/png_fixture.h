// SPDX-License-Identifier: MIT
// PNG files for the tests, written with libpng straight from the pixels so
// that a fixture does not depend on the machine tool it is fed to.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ku98::test {

// color_type PNG_COLOR_TYPE_RGB (rows of width * 3 bytes) or
// PNG_COLOR_TYPE_PALETTE (rows of width indices, 8 bits, palette given).
inline bool write_png_file(const std::string& path, int width, int height, int color_type,
                           const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& palette_rgb = {}) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> colours;
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        for (size_t i = 0; i + 2 < palette_rgb.size(); i += 3)
            colours.push_back(png_color{palette_rgb[i], palette_rgb[i + 1], palette_rgb[i + 2]});
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    }
    png_write_info(png, info);
    const size_t row_bytes = static_cast<size_t>(width) * (color_type == PNG_COLOR_TYPE_RGB ? 3 : 1);
    for (int y = 0; y < height; ++y)
        png_write_row(png, pixels.data() + row_bytes * static_cast<size_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

}  // namespace ku98::test
