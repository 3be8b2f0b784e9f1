// SPDX-License-Identifier: MIT
// PNG files read back with libpng for the converter's tests: the pixels (one
// byte per sample), the palette and the chunks kuconv writes.
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ku98::test {

// Carries PNG data between files and plain structs, so that a test can make an input picture and
// inspect an output one. Reading starts from an empty result, fills it in file order and sets its
// success flag last; writing takes pixels, palette and optional chunks and returns whether all of
// it reached the file. Both directions rely on libpng's setjmp error path: a failure inside the
// library jumps past the remaining steps to the shared clean-up. The two halves share no state.
struct ReadBack {
    // Becomes true only after the last step; when it is false the other fields may be partly
    // filled. It is volatile because it changes between setjmp and a possible longjmp.
    volatile bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 0;
    // -1 is no PNG colour type, so it marks a header that was never read.
    int colour_type = -1;
    std::vector<uint8_t> pixels;  // indices, or r, g, b
    std::vector<std::array<uint8_t, 3>> palette;
    bool has_phys = false;
    uint32_t phys_x = 0, phys_y = 0;
    bool has_offs = false;
    int32_t offs_x = 0, offs_y = 0;
    int offs_unit = -1;
    std::map<std::string, std::string> itxt;  // keyword -> UTF-8 text, iTXt chunks only
    std::vector<std::string> private_chunks;
};

inline ReadBack read_back(const std::string& path) {
    ReadBack r;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return r;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handlers given, libpng reports an error by jumping back here with a nonzero
    // value, which skips the block.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        // Must come before png_read_info, since libpng otherwise drops chunks it does not know.
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
        png_read_info(png, info);
        r.width = png_get_image_width(png, info);
        r.height = png_get_image_height(png, info);
        // Taken before packing is applied, so this is the depth stored in the file, such as 4,
        // although the pixels come out as whole bytes.
        r.bit_depth = png_get_bit_depth(png, info);
        r.colour_type = png_get_color_type(png, info);
        png_set_packing(png);
        png_read_update_info(png, info);
        // A row 5 pixels wide takes 15 bytes in RGB and 5 in an indexed picture, with no padding
        // between rows.
        const size_t row = size_t{r.width} * (r.colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1);
        r.pixels.resize(row * r.height);
        for (uint32_t y = 0; y < r.height; ++y) png_read_row(png, r.pixels.data() + row * y, nullptr);
        // Passing info here also collects the chunks that follow the image data, so the queries
        // below must come after it.
        png_read_end(png, info);
        png_colorp colours = nullptr;
        int n = 0;
        if (png_get_PLTE(png, info, &colours, &n))
            for (int i = 0; i < n; ++i) r.palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
        int unit = 0;
        r.has_phys = png_get_pHYs(png, info, &r.phys_x, &r.phys_y, &unit) != 0;
        r.has_offs = png_get_oFFs(png, info, &r.offs_x, &r.offs_y, &r.offs_unit) != 0;
        png_textp texts = nullptr;
        // tEXt and zTXt entries carry other compression values and are passed over. An iTXt entry
        // has its length in itxt_length, and a repeated keyword keeps the last text.
        const int count = png_get_text(png, info, &texts, nullptr);
        for (int i = 0; i < count; ++i)
            if (texts[i].compression == PNG_ITXT_COMPRESSION_NONE || texts[i].compression == PNG_ITXT_COMPRESSION_zTXt)
                r.itxt[texts[i].key] = std::string(texts[i].text, texts[i].itxt_length);
        png_unknown_chunkp chunks = nullptr;
        const int chunk_count = png_get_unknown_chunks(png, info, &chunks);
        for (int i = 0; i < chunk_count; ++i)
            r.private_chunks.push_back(std::string(reinterpret_cast<const char*>(chunks[i].name), 4));
        r.ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return r;
}

// What a PNG written by another program may carry besides its pixels.
struct PngExtras {
    bool phys = false;
    uint32_t phys_x = 1, phys_y = 1;
    bool offs = false;
    int32_t offs_x = 0, offs_y = 0;
    int offs_unit = PNG_OFFSET_PIXEL;
    std::string text_key;   // written when not empty
    std::string text;       // as given: Latin-1 for tEXt, UTF-8 for iTXt
    bool text_is_itxt = false;
    std::string chunk_name;  // an unknown chunk written before IDAT when not empty
    std::vector<uint8_t> chunk_data;
};

// Writes an 8-bit PNG: indexed (palette of r, g, b bytes) or RGB.
inline bool write_png_with(const std::string& path, uint32_t width, uint32_t height, int colour_type,
                           const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& palette_rgb,
                           const PngExtras& extras = {}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_color> colours;
    // An incomplete triple at the end is dropped: 7 bytes give two colours.
    for (size_t i = 0; i + 2 < palette_rgb.size(); i += 3)
        colours.push_back(png_color{palette_rgb[i], palette_rgb[i + 1], palette_rgb[i + 2]});
    png_text text{};
    png_unknown_chunk chunk{};
    volatile bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (colour_type == PNG_COLOR_TYPE_PALETTE)
            png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
        if (extras.phys) png_set_pHYs(png, info, extras.phys_x, extras.phys_y, PNG_RESOLUTION_UNKNOWN);
        if (extras.offs) png_set_oFFs(png, info, extras.offs_x, extras.offs_y, extras.offs_unit);
        if (!extras.text_key.empty()) {
            // The compression value also selects the chunk type, iTXt or tEXt.
            text.compression = extras.text_is_itxt ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
            text.key = const_cast<char*>(extras.text_key.c_str());
            text.text = const_cast<char*>(extras.text.c_str());
            png_set_text(png, info, &text, 1);
        }
        if (!extras.chunk_name.empty()) {
            for (int i = 0; i < 4; ++i) chunk.name[i] = static_cast<png_byte>(extras.chunk_name[static_cast<size_t>(i)]);
            chunk.data = const_cast<png_bytep>(extras.chunk_data.data());
            chunk.size = extras.chunk_data.size();
            // Puts the chunk after the palette and before the image data.
            chunk.location = PNG_HAVE_PLTE;
            // Without this libpng leaves out an unknown chunk whose name does not mark it as safe
            // to copy.
            png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
            png_set_unknown_chunks(png, info, &chunk, 1);
        }
        png_write_info(png, info);
        const size_t row = size_t{width} * (colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1);
        for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels.data() + row * y);
        png_write_end(png, info);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // The file is closed first, even after a libpng error, and a failed final flush also counts as
    // failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace ku98::test
