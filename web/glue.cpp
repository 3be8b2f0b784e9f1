// SPDX-License-Identifier: MIT
// The page's way into the ku library. web_read_header reads a Ku file's
// header (from the bytes of the file so far) into a row of numbers the page
// can read without knowing the layout of struct ku_info. A web decoder then
// takes the file in pieces as the page reads it and decodes each row
// straight into RGBA bytes for a canvas, through the library's decoder, so
// that the page paints the rows done after each piece. web_decode_rgba
// decodes a whole file at once, which is faster: one decode, by the engine
// for whole pictures. The sentence for an error, with its place, comes from
// ku_error_text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/ku.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace {

// The row of header facts, in this order.
enum Fact {
    fact_width,
    fact_height,
    fact_colours,
    fact_aspect_x,
    fact_aspect_y,
    fact_origin_x,
    fact_origin_y,
    fact_has_palette,
    fact_comment_offset,  // where the comment starts in the file's bytes
    fact_comment_size,
    fact_repeat_x,        // the shown shape: each pixel repeated across
    fact_repeat_y,        // and down
    fact_has_position,    // the file carries a position record
    fact_count
};

void write_facts(const uint8_t* data, const ku_info& info, uint32_t* facts)
{
    const ku_header& header = info.header;
    facts[fact_width] = header.width;
    facts[fact_height] = header.height;
    facts[fact_colours] = header.colours;
    facts[fact_aspect_x] = header.aspect_x;
    facts[fact_aspect_y] = header.aspect_y;
    facts[fact_origin_x] = header.origin_x;
    facts[fact_origin_y] = header.origin_y;
    facts[fact_has_palette] = header.has_palette ? 1 : 0;
    facts[fact_comment_offset] = header.comment ? static_cast<uint32_t>(header.comment - data) : 0;
    facts[fact_comment_size] = static_cast<uint32_t>(header.comment_size);
    facts[fact_repeat_x] = info.shape.repeat_x;
    facts[fact_repeat_y] = info.shape.repeat_y;
    facts[fact_has_position] = info.has_position ? 1 : 0;
}

// The palette as RGBA words: red, green, blue, 255.
struct Colours {
    uint32_t word[256];
    bool sixteen;  // a picture of 16 colours: every colour number is below 16
};

void take_palette(const ku_header& header, Colours& colours)
{
    // WebAssembly is little-endian: red is the lowest byte.
    for (int i = 0; i < 256; i++) {
        colours.word[i] = uint32_t{header.palette[i][0]} | uint32_t{header.palette[i][1]} << 8 |
                          uint32_t{header.palette[i][2]} << 16 | 0xff000000u;
    }
    colours.sixteen = header.colours == 16;
}

// Writes count colour numbers as RGBA words. The numbers may lie in the
// words' own memory when they start exactly 3 * count bytes after the
// first word: each number is then read before any word is written over it
// (the word of pixel i ends at byte 4i + 3, number i + 1 starts at byte
// 3 * count + i + 1), also for the 16 read before 16 are written.
void to_rgba(const Colours& colours, const uint8_t* numbers, uint32_t* out, size_t count)
{
    size_t i = 0;
#if defined(__wasm_simd128__)
    if (colours.sixteen) {
        // The red, green and blue of the 16 colours each in a vector, so
        // that one swizzle looks up a channel of 16 pixels.
        uint8_t channel[3][16];
        for (int c = 0; c < 16; c++) {
            for (int k = 0; k < 3; k++) {
                channel[k][c] = static_cast<uint8_t>(colours.word[c] >> (8 * k));
            }
        }
        const v128_t reds = wasm_v128_load(channel[0]);
        const v128_t greens = wasm_v128_load(channel[1]);
        const v128_t blues = wasm_v128_load(channel[2]);
        const v128_t opaque = wasm_i8x16_splat(-1);
        for (; i + 16 <= count; i += 16) {
            const v128_t n = wasm_v128_load(numbers + i);
            const v128_t r = wasm_i8x16_swizzle(reds, n);
            const v128_t g = wasm_i8x16_swizzle(greens, n);
            const v128_t b = wasm_i8x16_swizzle(blues, n);
            const v128_t rg_low = wasm_i8x16_shuffle(r, g, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const v128_t rg_high =
                wasm_i8x16_shuffle(r, g, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            const v128_t ba_low =
                wasm_i8x16_shuffle(b, opaque, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const v128_t ba_high =
                wasm_i8x16_shuffle(b, opaque, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            wasm_v128_store(out + i, wasm_i16x8_shuffle(rg_low, ba_low, 0, 8, 1, 9, 2, 10, 3, 11));
            wasm_v128_store(out + i + 4, wasm_i16x8_shuffle(rg_low, ba_low, 4, 12, 5, 13, 6, 14, 7, 15));
            wasm_v128_store(out + i + 8, wasm_i16x8_shuffle(rg_high, ba_high, 0, 8, 1, 9, 2, 10, 3, 11));
            wasm_v128_store(out + i + 12, wasm_i16x8_shuffle(rg_high, ba_high, 4, 12, 5, 13, 6, 14, 7, 15));
        }
    }
#endif
    for (; i < count; i++) {
        out[i] = colours.word[numbers[i]];
    }
}

// The decode into RGBA in pieces: the palette, and where the rows go.
struct RgbaRows {
    Colours colours;
    uint32_t* out;
    size_t out_size;  // bytes
    uint32_t width;
    bool fits;
};

int take_header(void* user, const ku_info* info)
{
    auto* rows = static_cast<RgbaRows*>(user);
    const ku_header& header = info->header;
    rows->width = header.width;
    rows->fits = uint64_t{header.width} * header.height * 4 <= rows->out_size;
    if (!rows->fits) {
        return 1;
    }
    take_palette(header, rows->colours);
    return 0;
}

int take_row(void* user, uint32_t y, const uint8_t* row)
{
    auto* rows = static_cast<RgbaRows*>(user);
    to_rgba(rows->colours, row, rows->out + size_t{y} * rows->width, rows->width);
    return 0;
}

}  // namespace

// A decode into RGBA that takes the file in pieces.
struct WebDecoder {
    RgbaRows rows;
    ku_decoder* decoder;
};

namespace {

// The decoder's result as the page takes it: a picture larger than the
// RGBA bytes is KU_ERROR_BUFFER_SIZE, with no place in the file.
int page_result(const WebDecoder& d, int result, size_t* offset)
{
    if (result == KU_ERROR_TOO_LARGE || (result == KU_ERROR_CANCELLED && !d.rows.fits)) {
        *offset = KU_NO_OFFSET;
        return KU_ERROR_BUFFER_SIZE;
    }
    return result;
}

}  // namespace

extern "C" {

// Reads the header of the file in [data, data + size) into facts, which
// holds fact_count numbers. Returns a ku result code, and where in the
// data a refused header was at fault in *offset.
int web_read_header(const uint8_t* data, size_t size, uint32_t* facts, size_t* offset)
{
    ku_info info;
    info.size = sizeof info;
    const int result = ku_read_info(data, size, &info, offset);
    if (result == KU_OK) {
        write_facts(data, info, facts);
    }
    return result;
}

// A decoder that writes the picture into rgba, rgba_size bytes that must
// hold width x height pixels of four bytes (red, green, blue, 255) in line
// order, through the picture's palette; rgba stays the caller's. Returns
// NULL when out of memory. Give it back with web_decoder_free.
WebDecoder* web_decoder_new(uint8_t* rgba, size_t rgba_size)
{
    auto* d = static_cast<WebDecoder*>(std::calloc(1, sizeof(WebDecoder)));
    if (d == nullptr) {
        return nullptr;
    }
    d->rows.out = reinterpret_cast<uint32_t*>(rgba);
    d->rows.out_size = rgba_size;
    d->rows.fits = true;
    ku_decoder_options options{};
    options.size = sizeof options;
    options.pixel_limit = rgba_size / 4 > 0 ? rgba_size / 4 : 1;
    options.header_ready = take_header;
    options.row_ready = take_row;
    options.user = &d->rows;
    d->decoder = ku_decoder_new(&options);
    if (d->decoder == nullptr) {
        std::free(d);
        return nullptr;
    }
    return d;
}

// Hands the decoder the next size bytes of the file; the rows they complete
// are in rgba when it returns. Returns a ku result code, final once it is an
// error (KU_ERROR_BUFFER_SIZE for a picture larger than rgba), and the
// fault's place in *offset.
int web_decoder_feed(WebDecoder* d, const uint8_t* data, size_t size, size_t* offset)
{
    *offset = KU_NO_OFFSET;
    return page_result(*d, ku_decoder_feed(d->decoder, data, size, offset), offset);
}

// The file is complete: decodes the rest. Returns KU_OK when the whole
// picture is in rgba, else the error and its place in *offset; the rows
// decoded before a fault stay in rgba.
int web_decoder_finish(WebDecoder* d, size_t* offset)
{
    *offset = KU_NO_OFFSET;
    return page_result(*d, ku_decoder_finish(d->decoder, offset), offset);
}

// How many rows, from the top, are in rgba.
uint32_t web_decoder_rows(const WebDecoder* d)
{
    return ku_decoder_rows(d->decoder);
}

void web_decoder_free(WebDecoder* d)
{
    if (d != nullptr) {
        ku_decoder_free(d->decoder);
        std::free(d);
    }
}

// Decodes the whole file into rgba, rgba_size bytes that must hold width x
// height pixels of four bytes (red, green, blue, 255) in line order, through
// the picture's palette. Returns a ku result code (KU_ERROR_BUFFER_SIZE when
// the picture does not fit) and the fault's place in *offset; on an error
// rgba holds no picture (a web decoder fed the same bytes gives the rows
// before a fault).
int web_decode_rgba(const uint8_t* data, size_t size, uint8_t* rgba, size_t rgba_size, size_t* offset)
{
    *offset = KU_NO_OFFSET;
    ku_info info;
    info.size = sizeof info;
    int result = ku_read_info(data, size, &info, offset);
    if (result != KU_OK) {
        return result;
    }
    const uint64_t count = uint64_t{info.header.width} * info.header.height;
    if (count > rgba_size / 4) {
        *offset = KU_NO_OFFSET;
        return KU_ERROR_BUFFER_SIZE;
    }
    // The colour numbers go into the last quarter of rgba, which to_rgba
    // then widens in place, and the decode's work memory ends just where
    // they begin, where it fits, as it does for all but the smallest
    // pictures: the library then decodes straight into the numbers (for
    // widths it decodes whole) and takes no memory of its own, and the
    // decode touches only bytes the picture's RGBA fills afterwards, which
    // keeps it small enough for the processor's caches.
    const auto pixels = static_cast<size_t>(count);
    uint8_t* const numbers = rgba + 3 * pixels;
    const size_t work_size = ku_decode_work_size(&info.header);
    void* const work = work_size != 0 && work_size <= 3 * pixels ? numbers - work_size : nullptr;
    result = ku_decode_into(data, size, &info, numbers, info.header.width, pixels, work, work ? work_size : 0,
                            offset);
    if (result != KU_OK) {
        return result;
    }
    Colours colours;
    take_palette(info.header, colours);
    to_rgba(colours, numbers, reinterpret_cast<uint32_t*>(rgba), pixels);
    return KU_OK;
}

}  // extern "C"
