// The page's way into the ku library. The page copies a Ku file's bytes into
// the module's memory and calls these two functions: the first reads the
// header into a row of numbers the page can read without knowing the layout
// of struct ku_header, the second decodes the picture straight into RGBA
// bytes for a canvas.
#include <cstdint>
#include <cstdlib>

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
    fact_count
};

void write_facts(const uint8_t* data, const ku_header& header, uint32_t* facts)
{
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
}

}  // namespace

extern "C" {

// Reads the header of the file in [data, data + size) into facts, which
// holds fact_count numbers. Returns a ku result code.
int web_read_header(const uint8_t* data, size_t size, uint32_t* facts)
{
    ku_header header;
    const int result = ku_read_header(data, size, &header);
    if (result == KU_OK) {
        write_facts(data, header, facts);
    }
    return result;
}

// Decodes the file into rgba, width x height pixels of four bytes (red,
// green, blue, 255) in line order, through the picture's palette. Returns a
// ku result code; on an error rgba holds no picture.
int web_decode_rgba(const uint8_t* data, size_t size, uint8_t* rgba)
{
    ku_header header;
    int result = ku_read_header(data, size, &header);
    if (result != KU_OK) {
        return result;
    }
    // The page checks the size before it allocates rgba; this check keeps
    // the product from wrapping in 32-bit memory whoever calls.
    const uint64_t count = uint64_t{header.width} * header.height;
    if (count > SIZE_MAX / 4) {
        return KU_ERROR_NO_MEMORY;
    }
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(count)));
    if (pixels == nullptr) {
        return KU_ERROR_NO_MEMORY;
    }
    result = ku_decode(data, size, &header, pixels, header.width);
    if (result == KU_OK) {
        uint32_t colour[256];
        for (int i = 0; i < 256; i++) {
            colour[i] = uint32_t{header.palette[i][0]} | uint32_t{header.palette[i][1]} << 8 |
                        uint32_t{header.palette[i][2]} << 16 | 0xff000000u;
        }
        // WebAssembly is little-endian: red is the lowest byte.
        uint32_t* out = reinterpret_cast<uint32_t*>(rgba);
        for (size_t i = 0; i < count; i++) {
            out[i] = colour[pixels[i]];
        }
    }
    std::free(pixels);
    return result;
}

}  // extern "C"
