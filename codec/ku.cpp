// SPDX-License-Identifier: MIT
// The library's C interface (ku.h) on the codec's header reader and writer
// and its engines. Nothing here keeps state between calls: every decode and
// encode has its own context and work memory.
#include "codec/ku.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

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

// A block from malloc, given back when it goes out of scope. Its bytes are
// not cleared: the decodes write every byte they read or hand out.
struct Block {
    void* data = nullptr;
    explicit Block(size_t size) {
        data = std::malloc(size);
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
// 8, with none of the three, is black). 256 colours: the colour number read as green (bits 7-5), red
// (bits 4-2) and blue (bits 1-0) levels, as the PC-98 program's dither
// reads it.
void default_palette(uint32_t colours, uint8_t (*palette)[3]) {
    if (colours == 16) {
        for (uint32_t v = 0; v < 16; ++v) {
            const uint8_t on = (v & 8) != 0 ? 255 : 7 * 17;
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

// The engine the PC-98 program would choose: the whole image for widths
// that are a multiple of 8, the ring for the others up to the widest band.
// The whole-image engines need a width of at least 2 (the copy four pixels
// back must stay within the seed lines); the ring serves the rest of the
// narrow widths.
bool banded(uint32_t width) { return width % 8 != 0 && width <= max_banded_width; }

size_t table_bytes(uint32_t colours) { return colours == 16 ? colour_table16_size : colour_table256_size; }

// The whole-image engines' area: T, the seed lines and the picture, plus one
// pixel when it is odd, as the stream codes whole units of two pixels.
// (h + 2) * w is at most 65537 * 65535 = 2^32 - 1, so only the very largest
// picture has no room for that pixel (the engines count in 32 bits).
uint64_t whole_area(uint32_t width, uint32_t height) {
    const uint64_t t = (uint64_t{height} + 2) * width;
    return t + (t & 1);
}

// The work memory a decode of the picture takes: the move-to-front lists,
// then the ring or the whole-image area. 0 for a header no file can have.
uint64_t work_bytes(const ku_header& h) {
    if (h.width == 0 || h.height == 0 || h.width > max_dimension || h.height > max_dimension) return 0;
    if (h.colours != 16 && h.colours != 256) return 0;
    return table_bytes(h.colours) + (banded(h.width) ? ring_size : whole_area(h.width, h.height));
}

// The caller's work memory, or the decode's own, of any contents: the
// engines write the lists, the seed lines and every pixel before reading
// them, and a failed decode hands nothing out.
struct Work {
    uint8_t* bytes;
    size_t size;
};

void fill_table(uint32_t colours, uint8_t* table) {
    if (colours == 16) {
        fill_colour_table16(table);
    } else {
        fill_colour_table256(table);
    }
}

Depth depth_of(uint32_t colours) { return colours == 16 ? Depth::colours16 : Depth::colours256; }

// A decode's context over the colour table at table, which it fills: the
// bits just past the header and the picture's shape; the caller names the
// area.
DecodeContext start_decode(BitReader bits, const ku_header& header, uint8_t* table) {
    fill_table(header.colours, table);
    DecodeContext ctx;
    ctx.bits = bits;
    ctx.width = header.width;
    ctx.height = header.height;
    ctx.colour_table = table;
    return ctx;
}

// Decodes the stream after the header, which bits stands just past, into
// the caller's rows, in the work memory given (work_bytes of the header).
int decode_stream(BitReader bits, const ku_header& header, uint8_t* pixels, size_t stride, const Work& work) {
    const uint32_t w = header.width;
    const uint32_t h = header.height;
    const Depth depth = depth_of(header.colours);
    uint8_t* const table = work.bytes;
    DecodeContext ctx = start_decode(bits, header, table);
    uint8_t* const area = work.bytes + table_bytes(header.colours);

    if (banded(w)) {
        ctx.area = area;
        RowSink sink{area, w, 0, pixels, stride};
        decode_bands(ctx, depth, BandSink{copy_band, &sink});
        return KU_OK;
    }
    const uint64_t size = whole_area(w, h);
    if (size > UINT32_MAX) return KU_ERROR_NO_MEMORY;
    ctx.area = area;
    ctx.area_size = static_cast<uint32_t>(size);
    decode_pixels(ctx, depth);
    const uint8_t* const rows = area + 2 * size_t{w};
    if (stride == w) {
        std::memcpy(pixels, rows, size_t{h} * w);
    } else {
        for (uint32_t y = 0; y < h; ++y) std::memcpy(pixels + y * stride, rows + size_t{y} * w, w);
    }
    return KU_OK;
}

// Whether the caller's rows can be the whole-image engine's own area: rows
// one after the other (stride == width) that begin where the work memory
// ends, whose last two lines' bytes then take the seed lines. The engine
// writes exactly the seed lines and the rows, so nothing is copied out.
bool rows_follow_work(const ku_header& h, const uint8_t* pixels, size_t stride, const uint8_t* work,
                      size_t work_size) {
    if (banded(h.width) || stride != h.width) return false;
    const uint64_t seeds = 2 * uint64_t{h.width};
    const uint64_t t = (uint64_t{h.height} + 2) * h.width;
    return work + work_size == pixels && work_size >= table_bytes(h.colours) + seeds && t == whole_area(h.width, h.height) &&
           t <= UINT32_MAX;
}

int decode_in_place(BitReader bits, const ku_header& header, uint8_t* work, size_t work_size) {
    DecodeContext ctx = start_decode(bits, header, work);
    ctx.area = work + work_size - 2 * size_t{header.width};
    ctx.area_size = static_cast<uint32_t>((uint64_t{header.height} + 2) * header.width);
    decode_pixels(ctx, depth_of(header.colours));
    return KU_OK;
}

int decode(MemorySource& source, const uint8_t* data, ku_header* header, uint8_t* pixels, size_t stride) {
    BitReader bits = memory_reader(source);
    read_header(bits, data, header);
    if (pixels == nullptr || stride < header->width) return KU_ERROR_ARGUMENT;
    const uint64_t need = work_bytes(*header);
    if (need > SIZE_MAX) return KU_ERROR_NO_MEMORY;
    Block work(static_cast<size_t>(need));
    return decode_stream(bits, *header, pixels, stride, Work{work.bytes(), static_cast<size_t>(need)});
}

// Whether rows of stride bytes fit in size bytes when the last holds only
// width pixels: (height - 1) * stride + width, without wrapping.
bool rows_fit(uint32_t width, uint32_t height, size_t stride, size_t size) {
    if (stride < width) return false;
    const size_t rows = height - 1;
    if (size < width) return false;
    return stride == 0 || rows <= (size - width) / stride;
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
    // As the reader takes them: a 0 makes the pixels square, whatever the
    // other byte holds, so a file read can be written back as it was.
    if (header->aspect_x != 0 && header->aspect_y != 0 &&
        (header->aspect_x > max_aspect || header->aspect_y > max_aspect))
        return KU_ERROR_ASPECT;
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

// The file's header from the caller's: the palette as the file stores it
// (for 16 colours the nearest 4-bit levels), the fields as given.
void write_header(BitWriter& bits, const ku_header* header, const ku_encode_options* options, Depth depth) {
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
    fields.position_record = options != nullptr && options->position_record != 0;
    fields.width = static_cast<uint16_t>(header->width);
    fields.height = static_cast<uint16_t>(header->height);
    fields.palette = palette;
    write_ku_header(bits, fields);
}

int encode(const uint8_t* pixels, size_t stride, const ku_header* header, const ku_encode_options* options,
           uint8_t** out, size_t* out_size) {
    const uint32_t w = header->width;
    const uint32_t h = header->height;
    const Depth depth = header->colours == 16 ? Depth::colours16 : Depth::colours256;

    OutputFile file;
    uint8_t buffer[output_buffer_size];
    BitWriter bits;
    start_bits(bits, buffer, output_buffer_size, append, &file);

    write_header(bits, header, options, depth);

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
    ctx->smallest = options != nullptr && options->parse == KU_PARSE_SMALLEST;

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
        if (options != nullptr && options->progress != nullptr && options->progress(options->user, first + n, h) != 0)
            return KU_ERROR_CANCELLED;
    }
    put_bits(bits, 32, 0);
    finish_bits(bits);

    *out = file.data;
    *out_size = file.size;
    file.data = nullptr;
    return KU_OK;
}

// A callback of the caller asked to stop.
struct Stopped {};

}  // namespace
}  // namespace ku98

using namespace ku98;

struct ku_decoder {
    ku_decoder_options options{};
    std::vector<uint8_t> data;     // the file so far
    std::vector<uint8_t> comment;  // the header's comment, where info points
    ku_info info{};
    bool have_header = false;
    size_t header_try = 0;  // data size at which the header is looked for next
    size_t run_at = 0;      // data size at which the next decode from the start runs
    uint32_t rows = 0;      // rows handed over
    bool complete = false;  // every row handed over: the data after is not needed
    // No more decodes before the end: the ring cannot serve the width, or a
    // decode in the ring failed for a width the whole-image engine decodes
    // at the end, which alone decides such a file.
    bool runs_over = false;
    bool finished = false;
    int error = KU_OK;
    size_t error_offset = KU_NO_OFFSET;
    std::vector<uint8_t> work;  // the colour lists and the ring
    std::vector<uint8_t> line;  // a line that wraps round the ring's end
};

namespace ku98 {
namespace {

// Hands the caller row y, unless it had it from an earlier decode.
void give_row(ku_decoder& d, uint32_t y, const uint8_t* row) {
    if (y < d.rows || y >= d.info.header.height) return;
    if (d.options.row_ready != nullptr && d.options.row_ready(d.options.user, y, row) != 0) throw Stopped{};
    d.rows = y + 1;
}

struct RingRows {
    ku_decoder* decoder;
    const uint8_t* ring;
    uint32_t cursor;  // ring position of the next line
    uint32_t y;
};

void give_band(void* context, int32_t, uint32_t lines) {
    auto* s = static_cast<RingRows*>(context);
    ku_decoder& d = *s->decoder;
    const uint32_t w = d.info.header.width;
    for (uint32_t i = 0; i < lines; ++i, ++s->y, s->cursor += w) {
        if (s->y < d.rows) continue;
        const uint32_t at = s->cursor & ring_mask;
        if (w <= ring_size - at) {
            give_row(d, s->y, s->ring + at);
        } else {
            const uint32_t first = ring_size - at;
            std::memcpy(d.line.data(), s->ring + at, first);
            std::memcpy(d.line.data() + first, s->ring, w - first);
            give_row(d, s->y, d.line.data());
        }
    }
}

int fail(ku_decoder& d, int error, size_t offset, size_t* out) {
    d.error = error;
    d.error_offset = offset;
    if (out != nullptr) *out = offset;
    return error;
}

// Decodes from the file's start in the ring over the data so far, handing
// over the rows not handed over before. at_end: the data is complete, so
// its end is a fault. Returns KU_OK (rows given as far as the data goes) or
// an error with its place.
int ring_decode(ku_decoder& d, bool at_end, size_t* offset) {
    const ku_header& h = d.info.header;
    MemorySource source{d.data.data(), d.data.size()};
    try {
        BitReader bits = memory_reader(source);
        ku_header again;
        read_header(bits, d.data.data(), &again);
        if (d.work.empty()) {
            d.work.resize(table_bytes(h.colours) + ring_size);
            d.line.resize(h.width);
        }
        uint8_t* const table = d.work.data();
        DecodeContext ctx = start_decode(bits, h, table);
        ctx.area = table + table_bytes(h.colours);
        RingRows rows{&d, ctx.area, 0, 0};
        decode_bands(ctx, depth_of(h.colours), BandSink{give_band, &rows});
        d.complete = true;
        return KU_OK;
    } catch (const DecodeAbort& abort) {
        if (abort.reason == Reason::stream_ends && !at_end) return KU_OK;
        *offset = offset_of(abort, source, d.data.size());
        return error_of(abort);
    } catch (const Stopped&) {
        *offset = KU_NO_OFFSET;
        return KU_ERROR_CANCELLED;
    }
}

// The end for widths the whole-image engine decodes: ku_decode's decode,
// handing over the rows not handed over before.
int whole_decode(ku_decoder& d, size_t* offset) {
    const ku_header& h = d.info.header;
    MemorySource source{d.data.data(), d.data.size()};
    try {
        BitReader bits = memory_reader(source);
        ku_header again;
        read_header(bits, d.data.data(), &again);
        const uint64_t need = work_bytes(h);
        const uint64_t area = whole_area(h.width, h.height);
        if (need > SIZE_MAX || area > UINT32_MAX) return KU_ERROR_NO_MEMORY;
        Block work(static_cast<size_t>(need));
        uint8_t* const table = work.bytes();
        DecodeContext ctx = start_decode(bits, h, table);
        ctx.area = table + table_bytes(h.colours);
        ctx.area_size = static_cast<uint32_t>(area);
        decode_pixels(ctx, depth_of(h.colours));
        for (uint32_t y = d.rows; y < h.height; ++y) give_row(d, y, ctx.area + (uint64_t{y} + 2) * h.width);
        d.complete = true;
        return KU_OK;
    } catch (const DecodeAbort& abort) {
        *offset = offset_of(abort, source, d.data.size());
        return error_of(abort);
    } catch (const Stopped&) {
        *offset = KU_NO_OFFSET;
        return KU_ERROR_CANCELLED;
    }
}

// Looks for the header in the data so far. KU_ERROR_HEADER_TRUNCATED while
// it has not all arrived and the data may still come.
int find_header(ku_decoder& d, bool at_end, size_t* offset) {
    if (!at_end && d.data.size() < d.header_try) return KU_ERROR_HEADER_TRUNCATED;
    // The comment and filler before the size may be of any length: looking
    // again only when the data has doubled keeps the looks linear in it.
    d.header_try = 2 * d.data.size();
    ku_info info{};
    info.size = sizeof info;
    // No data yet is a header that ends at once, not a missing pointer.
    static const uint8_t nothing = 0;
    const uint8_t* data = d.data.empty() ? &nothing : d.data.data();
    const int error = ku_read_info(data, d.data.size(), &info, offset);
    if (error != KU_OK) return error == KU_ERROR_HEADER_TRUNCATED && !at_end ? error : fail(d, error, *offset, offset);
    if (ku_check_pixels(&info.header, d.options.pixel_limit, 0) != KU_OK)
        return fail(d, KU_ERROR_TOO_LARGE, KU_NO_OFFSET, offset);
    d.comment.assign(info.header.comment, info.header.comment + info.header.comment_size);
    info.header.comment = d.comment.empty() ? nullptr : d.comment.data();
    d.info = info;
    d.have_header = true;
    d.runs_over = info.header.width > max_banded_width;
    if (d.options.header_ready != nullptr && d.options.header_ready(d.options.user, &d.info) != 0)
        return fail(d, KU_ERROR_CANCELLED, KU_NO_OFFSET, offset);
    return KU_OK;
}

// After new data: the header when it has arrived, then a decode from the
// start when the data has doubled since the last.
int advance_decoder(ku_decoder& d, size_t* offset) {
    if (!d.have_header) {
        const int error = find_header(d, false, offset);
        if (error == KU_ERROR_HEADER_TRUNCATED) return KU_OK;
        if (error != KU_OK) return error;
    }
    if (d.complete || d.runs_over || d.data.size() < d.run_at) return KU_OK;
    d.run_at = 2 * d.data.size();
    const int error = ring_decode(d, false, offset);
    if (error == KU_OK || error == KU_ERROR_CANCELLED) return error == KU_OK ? KU_OK : fail(d, error, *offset, offset);
    if (!banded(d.info.header.width)) {
        // The whole-image engine stops where the ring's reads on: the end
        // decides.
        d.runs_over = true;
        *offset = KU_NO_OFFSET;
        return KU_OK;
    }
    return fail(d, error, *offset, offset);
}

}  // namespace
}  // namespace ku98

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
        return encode(pixels, stride, header, nullptr, out, out_size);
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

KU_EXPORT size_t ku_decode_work_size(const struct ku_header* header) {
    if (header == nullptr) return 0;
    const uint64_t need = work_bytes(*header);
    return need > SIZE_MAX ? 0 : static_cast<size_t>(need);
}

KU_EXPORT int ku_decode_into(const uint8_t* data, size_t size, struct ku_info* info, uint8_t* pixels, size_t stride,
                             size_t pixels_size, void* work, size_t work_size, size_t* offset) {
    if (offset != nullptr) *offset = KU_NO_OFFSET;
    if (data == nullptr || !info_size_valid(info) || pixels == nullptr) return KU_ERROR_ARGUMENT;
    if (work == nullptr && work_size != 0) return KU_ERROR_ARGUMENT;
    MemorySource source{data, size};
    try {
        // The header as it stands now decides every bound: the caller's
        // record from an earlier read may no longer describe the data.
        BitReader bits = memory_reader(source);
        const bool has_position = read_header(bits, data, &info->header);
        fill_info(info, info->header, has_position);
        const ku_header& h = info->header;
        if (!rows_fit(h.width, h.height, stride, pixels_size)) return KU_ERROR_BUFFER_SIZE;
        const uint64_t need = work_bytes(h);
        if (work == nullptr) {
            if (need > SIZE_MAX) return KU_ERROR_NO_MEMORY;
            Block own(static_cast<size_t>(need));
            return decode_stream(bits, h, pixels, stride, Work{own.bytes(), static_cast<size_t>(need)});
        }
        auto* const bytes = static_cast<uint8_t*>(work);
        if (rows_follow_work(h, pixels, stride, bytes, work_size)) return decode_in_place(bits, h, bytes, work_size);
        if (need > work_size) return KU_ERROR_BUFFER_SIZE;
        return decode_stream(bits, h, pixels, stride, Work{bytes, work_size});
    } catch (const DecodeAbort& abort) {
        if (offset != nullptr) *offset = offset_of(abort, source, size);
        return error_of(abort);
    } catch (const std::bad_alloc&) {
        return KU_ERROR_NO_MEMORY;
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

KU_EXPORT struct ku_decoder* ku_decoder_new(const struct ku_decoder_options* options) {
    constexpr size_t options_1_1 = offsetof(ku_decoder_options, user) + sizeof(void*);
    if (options != nullptr && options->size < options_1_1) return nullptr;
    ku_decoder* d = new (std::nothrow) ku_decoder;
    if (d == nullptr) return nullptr;
    if (options != nullptr) std::memcpy(&d->options, options, options_1_1);
    d->options.size = sizeof d->options;
    return d;
}

KU_EXPORT int ku_decoder_feed(struct ku_decoder* d, const uint8_t* data, size_t size, size_t* offset) {
    size_t place = KU_NO_OFFSET;
    if (offset != nullptr) *offset = KU_NO_OFFSET;
    if (d == nullptr || (data == nullptr && size != 0) || d->finished) return KU_ERROR_ARGUMENT;
    if (d->error != KU_OK) {
        if (offset != nullptr) *offset = d->error_offset;
        return d->error;
    }
    if (d->complete) return KU_OK;
    try {
        d->data.insert(d->data.end(), data, data + size);
        const int error = advance_decoder(*d, &place);
        if (offset != nullptr) *offset = place;
        return error;
    } catch (const std::exception&) {
        // Memory for the data or the work, also data longer than a vector holds.
        return fail(*d, KU_ERROR_NO_MEMORY, KU_NO_OFFSET, offset);
    }
}

KU_EXPORT int ku_decoder_finish(struct ku_decoder* d, size_t* offset) {
    size_t place = KU_NO_OFFSET;
    if (offset != nullptr) *offset = KU_NO_OFFSET;
    if (d == nullptr || d->finished) return KU_ERROR_ARGUMENT;
    d->finished = true;
    if (d->error != KU_OK) {
        if (offset != nullptr) *offset = d->error_offset;
        return d->error;
    }
    try {
        int error = KU_OK;
        if (!d->have_header) error = find_header(*d, true, &place);
        if (error == KU_OK && !d->complete && banded(d->info.header.width)) {
            error = ring_decode(*d, true, &place);
        } else if (error == KU_OK && !d->complete) {
            error = whole_decode(*d, &place);
            // The whole-image engine hands over no row of a stream it cannot
            // finish. The rows before the fault come from the ring, over all
            // the data, so that they do not depend on the pieces it came in.
            if (error != KU_OK && error != KU_ERROR_CANCELLED && error != KU_ERROR_NO_MEMORY && !d->runs_over) {
                size_t ignored = KU_NO_OFFSET;
                if (ring_decode(*d, false, &ignored) == KU_ERROR_CANCELLED) {
                    error = KU_ERROR_CANCELLED;
                    place = KU_NO_OFFSET;
                }
            }
        }
        if (error != KU_OK) return fail(*d, error, place, offset);
        return KU_OK;
    } catch (const std::exception&) {
        // Memory for the data or the work, also data longer than a vector holds.
        return fail(*d, KU_ERROR_NO_MEMORY, KU_NO_OFFSET, offset);
    }
}

KU_EXPORT int ku_decoder_info(const struct ku_decoder* d, struct ku_info* info) {
    if (d == nullptr || !info_size_valid(info)) return KU_ERROR_ARGUMENT;
    if (!d->have_header) return KU_ERROR_HEADER_TRUNCATED;
    const size_t size = info->size;
    std::memcpy(info, &d->info, sizeof *info);
    info->size = size;
    fill_info(info, info->header, d->info.has_position != 0);
    return KU_OK;
}

KU_EXPORT uint32_t ku_decoder_rows(const struct ku_decoder* d) { return d == nullptr ? 0 : d->rows; }

KU_EXPORT void ku_decoder_free(struct ku_decoder* d) { delete d; }

KU_EXPORT int ku_encode_ex(const uint8_t* pixels, size_t stride, const struct ku_header* header,
                           const struct ku_encode_options* options, uint8_t** out, size_t* out_size) {
    if (out == nullptr || out_size == nullptr) return KU_ERROR_ARGUMENT;
    *out = nullptr;
    *out_size = 0;
    constexpr size_t options_1_1 = offsetof(ku_encode_options, user) + sizeof(void*);
    ku_encode_options chosen{};
    if (options != nullptr) {
        if (options->size < options_1_1) return KU_ERROR_ARGUMENT;
        std::memcpy(&chosen, options, options_1_1);
    }
    if (chosen.parse != KU_PARSE_SAVE && chosen.parse != KU_PARSE_SMALLEST) return KU_ERROR_ARGUMENT;
    const int checked = check_encode(pixels, stride, header);
    if (checked != KU_OK) return checked;
    try {
        return encode(pixels, stride, header, &chosen, out, out_size);
    } catch (const std::bad_alloc&) {
        return KU_ERROR_NO_MEMORY;
    }
}
