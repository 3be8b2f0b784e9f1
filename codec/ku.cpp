// The library's C interface (ku.h) on the codec's header reader and writer
// and its engines. Nothing here keeps state between calls: every decode and
// encode has its own context and work memory.
#include "codec/ku.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/format.h"
#include "codec/header.h"
#include "codec/result.h"

#define KU_EXPORT extern "C" __attribute__((visibility("default")))

namespace ku98 {
namespace {

constexpr uint32_t max_dimension = 65535;

// A block from malloc, given back when it goes out of scope.
struct Block {
    void* data = nullptr;
    explicit Block(size_t size, bool zeroed = false) {
        data = zeroed ? std::calloc(size, 1) : std::malloc(size);
        if (data == nullptr) throw std::bad_alloc();
    }
    ~Block() { std::free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    uint8_t* bytes() const { return static_cast<uint8_t*>(data); }
};

int error_of(const DecodeAbort& abort) {
    switch (abort.reason) {
    case Reason::header_ends: return KU_ERROR_HEADER_TRUNCATED;
    case Reason::stream_ends: return KU_ERROR_STREAM_TRUNCATED;
    case Reason::not_ku: return KU_ERROR_NOT_KU;
    case Reason::mode_bits: return KU_ERROR_MODE;
    case Reason::aspect: return KU_ERROR_ASPECT;
    case Reason::depth: return KU_ERROR_DEPTH;
    case Reason::empty: return KU_ERROR_EMPTY;
    case Reason::length_code: return KU_ERROR_LENGTH_CODE;
    case Reason::no_memory: return KU_ERROR_NO_MEMORY;
    case Reason::none:
    case Reason::open_failed:
    case Reason::read_failed:
    case Reason::too_wide: break;
    }
    // The library reads memory only: the other reasons cannot arise here.
    return KU_ERROR_ARGUMENT;
}

// Where in the data of `size` bytes, read through source, the fault was
// found: data that ends too soon is missing its byte at `size`.
size_t offset_of(const DecodeAbort& abort, const MemorySource& source, size_t size) {
    const uint64_t offset = memory_fault_offset(abort, source, size);
    if ((abort.reason == Reason::stream_ends || abort.reason == Reason::header_ends) && offset == unknown_offset)
        return size;
    return offset == unknown_offset ? KU_NO_OFFSET : static_cast<size_t>(offset);
}

// The format's default palette of each depth. 16 colours: bit 0 blue, bit 1
// red, bit 2 green at level 7, bit 3 all three at level 15 instead (colour
// 8 black). 256 colours: the colour number read as green (bits 7-5), red
// (bits 4-2) and blue (bits 1-0) levels, as the PC-98 program's dither
// reads it.
void default_palette(uint32_t colours, uint8_t (*palette)[3]) {
    if (colours == 16) {
        for (uint32_t v = 0; v < 16; ++v) {
            const uint8_t on = v == 8 ? 0 : (v & 8) != 0 ? 255 : 7 * 17;
            palette[v][0] = (v & 2) != 0 ? on : 0;
            palette[v][1] = (v & 4) != 0 ? on : 0;
            palette[v][2] = (v & 1) != 0 ? on : 0;
        }
        return;
    }
    for (uint32_t v = 0; v < 256; ++v) {
        palette[v][0] = static_cast<uint8_t>(((v >> 2) & 7) * 255 / 7);
        palette[v][1] = static_cast<uint8_t>(((v >> 5) & 7) * 255 / 7);
        palette[v][2] = static_cast<uint8_t>((v & 3) * 255 / 3);
    }
}

// Reads the header at the reader's position into the caller's record;
// true when the file carries a position record.
bool read_header(BitReader& b, const uint8_t* data, ku_header* out) {
    StoredHeader h;
    read_ku_header(b, h, nullptr);
    if (h.width == 0 || h.height == 0)
        abort_decode_at(result_not_supported, Reason::empty, h.width == 0 ? h.width_at : h.width_at + 2u);
    std::memset(out, 0, sizeof *out);
    out->width = h.width;
    out->height = h.height;
    out->colours = h.bits_per_pixel == bits_per_pixel_16 ? 16 : 256;
    out->aspect_x = h.aspect_x;
    out->aspect_y = h.aspect_y;
    out->origin_x = h.has_position ? h.origin_x : 0;
    out->origin_y = h.has_position ? h.origin_y : 0;
    out->has_palette = h.no_palette ? 0 : 1;
    if (h.no_palette) {
        default_palette(out->colours, out->palette);
    } else if (out->colours == 16) {
        for (uint32_t i = 0; i < palette_bytes_16; ++i) out->palette[i / 3][i % 3] = static_cast<uint8_t>((h.palette[i] >> 4) * 17);
    } else {
        std::memcpy(out->palette, h.palette, palette_bytes_256);
    }
    // The comment starts right after the magic.
    out->comment = h.comment_size != 0 ? data + 2 : nullptr;
    out->comment_size = h.comment_size;
    return h.has_position;
}

// The 1.1 header record's size: every field up to the shown shape.
constexpr size_t info_size_1_1 = offsetof(ku_info, shape) + sizeof(ku_shape);

bool info_size_valid(const ku_info* info) { return info != nullptr && info->size >= info_size_1_1; }

int shown_shape(const ku_header& header, ku_shape* shape) {
    if (header.width > max_dimension || header.height > max_dimension) return KU_ERROR_ARGUMENT;
    if (header.aspect_x != 0 && header.aspect_y != 0 && (header.aspect_x > max_aspect || header.aspect_y > max_aspect))
        return KU_ERROR_ASPECT;
    const ShownScale scale = shown_scale(header.aspect_x, header.aspect_y);
    shape->repeat_x = scale.x;
    shape->repeat_y = scale.y;
    shape->width = header.width * scale.x;
    shape->height = header.height * scale.y;
    return KU_OK;
}

// Fills the caller's record from a header read: the fields this library
// knows, and zeros in whatever a later version's record holds past them.
void fill_info(ku_info* info, const ku_header& header, bool has_position) {
    const size_t size = info->size;
    if (&info->header != &header) info->header = header;
    info->has_position = has_position ? 1 : 0;
    shown_shape(header, &info->shape);
    if (size > sizeof(ku_info)) std::memset(reinterpret_cast<uint8_t*>(info) + sizeof(ku_info), 0, size - sizeof(ku_info));
}

// Lines from the banded engine's ring into the caller's rows.
struct RowSink {
    const uint8_t* ring;
    uint32_t width;
    uint32_t cursor;  // ring position of the next line
    uint8_t* row;
    size_t stride;
};

void copy_band(void* context, int32_t, uint32_t lines) {
    auto* s = static_cast<RowSink*>(context);
    for (uint32_t i = 0; i < lines; ++i) {
        const uint32_t at = s->cursor & ring_mask;
        const uint32_t first = s->width < ring_size - at ? s->width : ring_size - at;
        std::memcpy(s->row, s->ring + at, first);
        std::memcpy(s->row + first, s->ring, s->width - first);
        s->cursor += s->width;
        s->row += s->stride;
    }
}

int decode(MemorySource& source, const uint8_t* data, ku_header* header, uint8_t* pixels, size_t stride) {
    BitReader bits = memory_reader(source);
    read_header(bits, data, header);
    if (pixels == nullptr || stride < header->width) return KU_ERROR_ARGUMENT;

    const uint32_t w = header->width;
    const uint32_t h = header->height;
    const Depth depth = header->colours == 16 ? Depth::colours16 : Depth::colours256;
    Block table(depth == Depth::colours16 ? colour_table16_size : colour_table256_size);
    if (depth == Depth::colours16) {
        fill_colour_table16(table.bytes());
    } else {
        fill_colour_table256(table.bytes());
    }
    DecodeContext ctx;
    ctx.bits = bits;
    ctx.width = w;
    ctx.height = h;
    ctx.colour_table = table.bytes();

    // The engine the PC-98 program would choose: the whole image for widths
    // that are a multiple of 8, the ring for the others up to the widest
    // band. The whole-image engines need a width of at least 2 (the copy
    // four pixels back must stay within the seed lines); the ring serves
    // the rest of the narrow widths.
    if (w % 8 != 0 && w <= max_banded_width) {
        Block ring(ring_size);
        ctx.area = ring.bytes();
        RowSink sink{ring.bytes(), w, 0, pixels, stride};
        decode_bands(ctx, depth, BandSink{copy_band, &sink});
        return KU_OK;
    }
    // T, the seed lines and the picture, plus one pixel when it is odd: the
    // stream codes whole units of two pixels. (h + 2) * w is at most
    // 65537 * 65535 = 2^32 - 1, so only the very largest picture has no
    // room for that pixel.
    const uint64_t t = (uint64_t{h} + 2) * w;
    const uint64_t area = t + (t & 1);
    if (area > UINT32_MAX) return KU_ERROR_NO_MEMORY;
    Block buffer(static_cast<size_t>(area), true);
    ctx.area = buffer.bytes();
    ctx.area_size = static_cast<uint32_t>(area);
    decode_pixels(ctx, depth);
    for (uint32_t y = 0; y < h; ++y) std::memcpy(pixels + y * stride, buffer.bytes() + (uint64_t{y} + 2) * w, w);
    return KU_OK;
}

// The file being written, in a block that grows as the bit output fills.
struct OutputFile {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    ~OutputFile() { std::free(data); }
};

void append(void* sink, const uint8_t* bytes, uint32_t count) {
    auto* f = static_cast<OutputFile*>(sink);
    if (f->size + count > f->capacity) {
        size_t capacity = f->capacity == 0 ? 65536 : f->capacity * 2;
        while (capacity < f->size + count) capacity *= 2;
        void* grown = std::realloc(f->data, capacity);
        if (grown == nullptr) throw std::bad_alloc();
        f->data = static_cast<uint8_t*>(grown);
        f->capacity = capacity;
    }
    std::memcpy(f->data + f->size, bytes, count);
    f->size += count;
}

// The lines of a page, as the PC-98 program's save codes them.
constexpr uint32_t page_lines = 400;
constexpr uint32_t output_buffer_size = 16384;

int check_encode(const uint8_t* pixels, size_t stride, const ku_header* header) {
    if (pixels == nullptr || header == nullptr) return KU_ERROR_ARGUMENT;
    if (header->colours != 16 && header->colours != 256) return KU_ERROR_COLOURS;
    if (header->width == 0 || header->height == 0) return KU_ERROR_EMPTY;
    if (header->width > max_dimension || header->height > max_dimension || stride < header->width)
        return KU_ERROR_ARGUMENT;
    if (header->origin_x > max_dimension || header->origin_y > max_dimension) return KU_ERROR_ARGUMENT;
    if (header->aspect_x > max_aspect || header->aspect_y > max_aspect) return KU_ERROR_ASPECT;
    if (header->comment == nullptr && header->comment_size != 0) return KU_ERROR_ARGUMENT;
    if (header->comment_size != 0 && std::memchr(header->comment, comment_end, header->comment_size) != nullptr)
        return KU_ERROR_COMMENT;
    if (header->comment_size > UINT32_MAX) return KU_ERROR_ARGUMENT;
    if (header->colours == 16) {
        for (uint32_t y = 0; y < header->height; ++y) {
            const uint8_t* row = pixels + y * stride;
            for (uint32_t x = 0; x < header->width; ++x)
                if (row[x] >= 16) return KU_ERROR_PIXEL;
        }
    }
    return KU_OK;
}

int encode(const uint8_t* pixels, size_t stride, const ku_header* header, uint8_t** out, size_t* out_size) {
    const uint32_t w = header->width;
    const uint32_t h = header->height;
    const Depth depth = header->colours == 16 ? Depth::colours16 : Depth::colours256;

    OutputFile file;
    uint8_t buffer[output_buffer_size];
    BitWriter bits;
    start_bits(bits, buffer, output_buffer_size, append, &file);

    uint8_t palette[palette_bytes_256];
    if (depth == Depth::colours16) {
        // The nearest 4-bit level, in the high nibble.
        for (uint32_t i = 0; i < palette_bytes_16; ++i)
            palette[i] = static_cast<uint8_t>((header->palette[i / 3][i % 3] + 8) / 17 << 4);
    } else {
        std::memcpy(palette, header->palette, palette_bytes_256);
    }
    HeaderFields fields{};
    fields.comment = header->comment;
    fields.comment_size = static_cast<uint32_t>(header->comment_size);
    fields.no_palette = header->has_palette == 0;
    fields.aspect_y = header->aspect_y;
    fields.aspect_x = header->aspect_x;
    fields.bits_per_pixel = depth == Depth::colours16 ? bits_per_pixel_16 : bits_per_pixel_256;
    fields.origin_x = static_cast<uint16_t>(header->origin_x);
    fields.origin_y = static_cast<uint16_t>(header->origin_y);
    fields.width = static_cast<uint16_t>(w);
    fields.height = static_cast<uint16_t>(h);
    fields.palette = palette;
    write_ku_header(bits, fields);

    // Pages of up to 400 lines, each with its two seed lines in front: the
    // first page's are its first unit over and over, a later page's the
    // last two lines of the page before.
    const uint32_t lines = h < page_lines ? h : page_lines;
    const size_t page_bytes = (size_t{lines} + 2) * w + 4;
    // Four pixels more in front: a copy from four pixels back reaches past
    // the seed lines of a one-pixel-wide page, where a decoder keeps more of
    // the seed pattern, or the lines before.
    constexpr uint32_t margin = 4;
    Block page(margin + page_bytes + 16);
    const uint32_t most_units = static_cast<uint32_t>((size_t{lines} * w + 4) / 2);
    const uint32_t map_words = pair_map_words(most_units);
    Block maps(size_t{pair_map_count} * map_words * sizeof(uint64_t));
    Block table(depth == Depth::colours16 ? colour_table16_size : colour_table256_size);
    if (depth == Depth::colours16) {
        fill_colour_table16(table.bytes());
    } else {
        fill_colour_table256(table.bytes());
    }
    const std::unique_ptr<EncodeContext> ctx(new EncodeContext);
    ctx->out = &bits;
    ctx->depth = depth;
    ctx->colour_table = table.bytes();
    ctx->maps = static_cast<uint64_t*>(maps.data);
    ctx->map_words = map_words;

    uint8_t* const p = page.bytes() + margin;
    for (uint32_t first = 0; first < h; first += page_lines) {
        const uint32_t n = h - first < page_lines ? h - first : page_lines;
        if (first != 0) std::memmove(p - margin, p + size_t{page_lines} * w - margin, size_t{2} * w + margin);
        for (uint32_t y = 0; y < n; ++y) std::memcpy(p + (size_t{y} + 2) * w, pixels + size_t{first + y} * stride, w);
        // The stream codes whole units, and a page needs two of them: the
        // first opens with a copy (of the seed lines), the last is coded as
        // colours. Pixels added past the end are colour 0.
        uint32_t count = n * w;
        while (count % 2 != 0 || count < 4) p[size_t{2} * w + count++] = 0;
        if (first == 0) {
            for (uint32_t i = 0; i < 2 * w; ++i) p[i] = p[2 * w + i % 2];
            for (uint32_t i = 0; i < margin; ++i) (p - margin)[i] = p[i % 2];
        }
        encode_page(*ctx, p, w, count, first == 0);
    }
    put_bits(bits, 32, 0);
    finish_bits(bits);

    *out = file.data;
    *out_size = file.size;
    file.data = nullptr;
    return KU_OK;
}

}  // namespace
}  // namespace ku98

using namespace ku98;

KU_EXPORT int ku_read_header(const uint8_t* data, size_t size, struct ku_header* header) {
    return ku_read_header_ex(data, size, header, nullptr);
}

KU_EXPORT int ku_read_header_ex(const uint8_t* data, size_t size, struct ku_header* header, size_t* offset) {
    if (offset != nullptr) *offset = KU_NO_OFFSET;
    if (data == nullptr || header == nullptr) return KU_ERROR_ARGUMENT;
    MemorySource source{data, size};
    try {
        BitReader bits = memory_reader(source);
        read_header(bits, data, header);
        return KU_OK;
    } catch (const DecodeAbort& abort) {
        if (offset != nullptr) *offset = offset_of(abort, source, size);
        return error_of(abort);
    } catch (const std::bad_alloc&) {
        return KU_ERROR_NO_MEMORY;
    }
}

KU_EXPORT int ku_decode_ex(const uint8_t* data, size_t size, struct ku_header* header, uint8_t* pixels, size_t stride,
                           size_t* offset) {
    if (offset != nullptr) *offset = KU_NO_OFFSET;
    if (data == nullptr || header == nullptr) return KU_ERROR_ARGUMENT;
    MemorySource source{data, size};
    try {
        return decode(source, data, header, pixels, stride);
    } catch (const DecodeAbort& abort) {
        if (offset != nullptr) *offset = offset_of(abort, source, size);
        return error_of(abort);
    } catch (const std::bad_alloc&) {
        return KU_ERROR_NO_MEMORY;
    }
}

KU_EXPORT int ku_decode(const uint8_t* data, size_t size, struct ku_header* header, uint8_t* pixels, size_t stride) {
    return ku_decode_ex(data, size, header, pixels, stride, nullptr);
}

KU_EXPORT int ku_encode(const uint8_t* pixels, size_t stride, const struct ku_header* header, uint8_t** out,
                        size_t* out_size) {
    if (out == nullptr || out_size == nullptr) return KU_ERROR_ARGUMENT;
    *out = nullptr;
    *out_size = 0;
    const int checked = check_encode(pixels, stride, header);
    if (checked != KU_OK) return checked;
    try {
        return encode(pixels, stride, header, out, out_size);
    } catch (const std::bad_alloc&) {
        return KU_ERROR_NO_MEMORY;
    }
}

KU_EXPORT void ku_free(void* block) { std::free(block); }

KU_EXPORT const char* ku_strerror(int code) {
    switch (code) {
    case KU_OK: return "Success.";
    case KU_ERROR_ARGUMENT: return "Invalid argument: a null pointer, a stride below the width, or a size out of range.";
    case KU_ERROR_NOT_KU: return "Not a Ku image file: the data does not begin with \"Ku\".";
    case KU_ERROR_HEADER_TRUNCATED: return "The Ku file is truncated: it ends inside its header.";
    case KU_ERROR_MODE: return "The Ku file is damaged or of an unknown kind: reserved mode bits are set.";
    case KU_ERROR_ASPECT: return "The Ku file is damaged: an aspect byte is 3 or more (only 0, 1 and 2 are allowed).";
    case KU_ERROR_DEPTH: return "Unsupported Ku file: bits per pixel must be 4 (16 colours) or 8 (256 colours).";
    case KU_ERROR_EMPTY: return "The picture has no pixels: its width or height is 0.";
    case KU_ERROR_STREAM_TRUNCATED: return "The Ku file is truncated: its data ends before the picture is complete.";
    case KU_ERROR_LENGTH_CODE: return "The Ku file is damaged: a copy length code is longer than the format allows.";
    case KU_ERROR_NO_MEMORY: return "Out of memory: the work memory or the output could not be allocated.";
    case KU_ERROR_PIXEL: return "A pixel's colour number is not below the number of colours (16).";
    case KU_ERROR_COMMENT: return "The comment holds the byte 1Ah, which would end it early; remove that byte.";
    case KU_ERROR_COLOURS: return "The number of colours must be 16 or 256.";
    case KU_ERROR_TOO_LARGE: return "The picture has more pixels than the limit this program takes.";
    case KU_ERROR_BUFFER_SIZE: return "The buffer given for the picture or for the work memory is too small for it.";
    case KU_ERROR_CANCELLED: return "Stopped on request before the work was done.";
    default: return "Unknown error code.";
    }
}

KU_EXPORT int ku_version_number(void) { return KU_VERSION_NUMBER; }

KU_EXPORT int ku_shown_shape(const struct ku_header* header, struct ku_shape* shape) {
    if (header == nullptr || shape == nullptr) return KU_ERROR_ARGUMENT;
    return shown_shape(*header, shape);
}

KU_EXPORT int ku_check_pixels(const struct ku_header* header, uint64_t limit, int flags) {
    if (header == nullptr) return KU_ERROR_ARGUMENT;
    ku_shape shape;
    const int error = shown_shape(*header, &shape);
    if (error != KU_OK) return error;
    const uint64_t width = (flags & KU_CHECK_SHOWN) != 0 ? shape.width : header->width;
    const uint64_t height = (flags & KU_CHECK_SHOWN) != 0 ? shape.height : header->height;
    return width * height > (limit == 0 ? KU_DEFAULT_PIXEL_LIMIT : limit) ? KU_ERROR_TOO_LARGE : KU_OK;
}

KU_EXPORT size_t ku_error_text(int code, size_t offset, size_t data_size, char* text, size_t text_size) {
    if (text == nullptr) text_size = 0;
    int n;
    if (offset == KU_NO_OFFSET)
        n = std::snprintf(text, text_size, "%s", ku_strerror(code));
    else if (offset >= data_size)
        n = std::snprintf(text, text_size, "%s The file ends after %zu bytes.", ku_strerror(code), data_size);
    else
        n = std::snprintf(text, text_size, "%s Found at offset %zu (0x%zX).", ku_strerror(code), offset, offset);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

KU_EXPORT size_t ku_info_size(void) { return sizeof(ku_info); }

KU_EXPORT int ku_read_info(const uint8_t* data, size_t size, struct ku_info* info, size_t* offset) {
    if (offset != nullptr) *offset = KU_NO_OFFSET;
    if (data == nullptr || !info_size_valid(info)) return KU_ERROR_ARGUMENT;
    MemorySource source{data, size};
    try {
        BitReader bits = memory_reader(source);
        const bool has_position = read_header(bits, data, &info->header);
        fill_info(info, info->header, has_position);
        return KU_OK;
    } catch (const DecodeAbort& abort) {
        if (offset != nullptr) *offset = offset_of(abort, source, size);
        return error_of(abort);
    }
}

KU_EXPORT const char* ku_version(void) {
#define KU_STRING2(x) #x
#define KU_STRING(x) KU_STRING2(x)
    return KU_STRING(KU_VERSION_MAJOR) "." KU_STRING(KU_VERSION_MINOR) "." KU_STRING(KU_VERSION_PATCH);
}
