// SPDX-License-Identifier: MIT
// The page's way into the ku library. web_read_header reads a Ku file's
// header (from the bytes of the file so far) into a row of numbers the page
// can read without knowing the layout of struct ku_info. A web decoder then
// takes the file in pieces as the page reads it and decodes each row
// straight into RGBA bytes for a canvas, through the library's decoder, so
// that the page paints the rows done after each piece; web_decode_rgba does
// the same for a whole file in one call. The sentence for an error, with its
// place, comes from ku_error_text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/ku.h"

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

// The decode into RGBA: the palette as RGBA words, and where the rows go.
struct RgbaRows {
    uint32_t colour[256];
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
    // WebAssembly is little-endian: red is the lowest byte.
    for (int i = 0; i < 256; i++) {
        rows->colour[i] = uint32_t{header.palette[i][0]} | uint32_t{header.palette[i][1]} << 8 |
                          uint32_t{header.palette[i][2]} << 16 | 0xff000000u;
    }
    return 0;
}

int take_row(void* user, uint32_t y, const uint8_t* row)
{
    auto* rows = static_cast<RgbaRows*>(user);
    uint32_t* out = rows->out + size_t{y} * rows->width;
    for (uint32_t x = 0; x < rows->width; x++) {
        out[x] = rows->colour[row[x]];
    }
    return 0;
}

// The pieces web_decode_rgba hands the decoder the file in.
constexpr size_t piece_size = 65536;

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

// Decodes the file into rgba, rgba_size bytes that must hold width x height
// pixels of four bytes (red, green, blue, 255) in line order, through the
// picture's palette. Returns a ku result code (KU_ERROR_BUFFER_SIZE when the
// picture does not fit) and the fault's place in *offset; on an error rgba
// holds no picture.
int web_decode_rgba(const uint8_t* data, size_t size, uint8_t* rgba, size_t rgba_size, size_t* offset)
{
    WebDecoder* d = web_decoder_new(rgba, rgba_size);
    if (d == nullptr) {
        *offset = KU_NO_OFFSET;
        return KU_ERROR_NO_MEMORY;
    }
    int result = KU_OK;
    for (size_t at = 0; at < size && result == KU_OK; at += piece_size) {
        result = web_decoder_feed(d, data + at, size - at < piece_size ? size - at : piece_size, offset);
    }
    if (result == KU_OK) {
        result = web_decoder_finish(d, offset);
    }
    web_decoder_free(d);
    return result;
}

}  // extern "C"
