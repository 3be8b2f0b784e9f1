// SPDX-License-Identifier: MIT
// BMP, read here: the format is a header and rows of pixels, simple enough
// that a reader of its own is smaller than a dependency. Every header field
// is checked against the file before it is used; the rows must lie within
// the file, and run-length data writes only inside the picture.
//
// Read: the core, info and later headers; 1, 4 and 8 bits with a palette,
// 16, 24 and 32 bits, uncompressed or with bit fields; 4- and 8-bit
// run-length coding. Rows go bottom up, or top down for a negative height.
#include <algorithm>
#include <cstring>

#include "imaging/readers.h"

namespace imaging::detail {

namespace {

uint32_t u16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

enum : uint32_t { bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3, bi_alphabitfields = 6 };

// One channel of a bit-field pixel, scaled to 8 bits.
struct Field {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t top = 0;  // the largest value, mask >> shift
    explicit Field(uint32_t m) : mask(m) {
        if (m == 0) return;
        while (((m >> shift) & 1u) == 0) ++shift;
        top = m >> shift;
    }
    uint8_t of(uint32_t pixel) const {
        if (top == 0) return 0;
        return static_cast<uint8_t>((static_cast<uint64_t>((pixel & mask) >> shift) * 255 + top / 2) / top);
    }
};

PictureStatus damaged(std::string* error, const char* why) {
    *error = std::string("damaged or truncated BMP (") + why + ")";
    return PictureStatus::damaged;
}

// Run-length data, 8 or 4 bits a pixel, into rows counted from the bottom.
PictureStatus decode_rle(const uint8_t* data, size_t size, int bits, size_t width, size_t height, Picture* out,
                         std::string* error) {
    size_t at = 0, x = 0, y = 0;  // y counts rows from the bottom
    auto put = [&](uint8_t v) {
        if (x < width && y < height) out->index[(height - 1 - y) * width + x] = v;
        ++x;
    };
    while (at + 2 <= size) {
        const uint8_t count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                put(bits == 8 ? value : static_cast<uint8_t>(i % 2 == 0 ? value >> 4 : value & 0x0F));
            continue;
        }
        if (value == 0) {  // end of the row
            x = 0;
            ++y;
        } else if (value == 1) {  // end of the picture
            return PictureStatus::ok;
        } else if (value == 2) {  // move right and up
            if (at + 2 > size) break;
            x += data[at];
            y += data[at + 1];
            at += 2;
        } else {  // `value` pixels as they are, padded to a 16-bit boundary
            const size_t bytes = bits == 8 ? value : (value + 1u) / 2;
            if (at + bytes > size) break;
            for (size_t i = 0; i < value; ++i)
                put(bits == 8 ? data[at + i]
                              : static_cast<uint8_t>(i % 2 == 0 ? data[at + i / 2] >> 4 : data[at + i / 2] & 0x0F));
            at += bytes + (bytes & 1);
        }
        if (y >= height) return PictureStatus::ok;
    }
    return damaged(error, "the run-length data ends early");
}

// What the headers say of the picture and where its parts lie.
struct BmpLayout {
    uint32_t pixel_offset = 0;
    uint32_t header_size = 0;
    int64_t width = 0, height = 0;
    uint32_t bits = 0, compression = bi_rgb, colours_used = 0;
    size_t entry_size = 4;     // bytes of one palette entry
    bool top_down = false;     // rows from the top, for a negative height
    uint32_t masks[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    size_t after_header = 0;   // where the palette begins
    bool rle = false;
};

// The file header and the core or info header.
PictureStatus read_bmp_header(const uint8_t* data, size_t size, BmpLayout* bmp, std::string* error) {
    if (size < 26 || data[0] != 'B' || data[1] != 'M') return damaged(error, "short header");
    bmp->pixel_offset = u32(data + 10);
    bmp->header_size = u32(data + 14);
    if (bmp->header_size < 12 || bmp->header_size > size - 14) return damaged(error, "short header");
    const uint8_t* h = data + 14;
    if (bmp->header_size == 12) {  // the core header of OS/2 and early Windows
        bmp->width = u16(h + 4);
        bmp->height = u16(h + 6);
        bmp->bits = u16(h + 10);
        bmp->entry_size = 3;
    } else {
        if (bmp->header_size < 40) return damaged(error, "short header");
        bmp->width = static_cast<int32_t>(u32(h + 4));
        bmp->height = static_cast<int32_t>(u32(h + 8));
        bmp->bits = u16(h + 14);
        bmp->compression = u32(h + 16);
        bmp->colours_used = u32(h + 32);
    }
    bmp->top_down = bmp->height < 0;
    if (bmp->top_down) bmp->height = -bmp->height;
    if (bmp->width <= 0 || bmp->height <= 0) return damaged(error, "a picture of no size");
    return PictureStatus::ok;
}

// Bit fields follow an info header of 40 bytes; later headers hold them.
PictureStatus read_bit_fields(const uint8_t* data, size_t size, BmpLayout* bmp, std::string* error) {
    bmp->after_header = 14 + bmp->header_size;
    if (bmp->compression == bi_bitfields || bmp->compression == bi_alphabitfields) {
        if (bmp->bits != 16 && bmp->bits != 32) return damaged(error, "bit fields for a depth that has none");
        const uint8_t* m = data + 14 + 40;
        if (bmp->header_size == 40) {
            const size_t extra = bmp->compression == bi_alphabitfields ? 16 : 12;
            if (bmp->after_header + extra > size) return damaged(error, "short header");
            bmp->after_header += extra;
        } else if (bmp->header_size < 52) {
            return damaged(error, "short header");
        }
        for (int c = 0; c < 3; ++c) bmp->masks[c] = u32(m + 4 * c);
    } else if (bmp->bits == 16) {
        bmp->masks[0] = 0x7C00;
        bmp->masks[1] = 0x03E0;
        bmp->masks[2] = 0x001F;
    }
    return PictureStatus::ok;
}

// The compressions and depths that are read.
PictureStatus check_encoding(BmpLayout* bmp, std::string* error) {
    const uint32_t compression = bmp->compression, bits = bmp->bits;
    bmp->rle = compression == bi_rle8 || compression == bi_rle4;
    if ((compression == bi_rle8 && bits != 8) || (compression == bi_rle4 && bits != 4) ||
        (!bmp->rle && compression != bi_rgb && compression != bi_bitfields && compression != bi_alphabitfields))
        return damaged(error, ("compression " + std::to_string(compression) + " with " + std::to_string(bits) +
                               " bits a pixel is not read")
                                  .c_str());
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return damaged(error, (std::to_string(bits) + " bits a pixel").c_str());
    if (bmp->rle && bmp->top_down) return damaged(error, "run-length data top down");
    return PictureStatus::ok;
}

// The palette of a picture of up to 8 bits a pixel; as many entries as the
// file holds when it is cut short.
PictureStatus read_bmp_palette(const uint8_t* data, size_t size, const BmpLayout& bmp, Picture* out,
                               std::string* error) {
    const size_t most = size_t{1} << bmp.bits;
    size_t entries = bmp.colours_used == 0 ? most : std::min<size_t>(bmp.colours_used, 256);
    if (bmp.after_header + entries * bmp.entry_size > size) {
        if (bmp.after_header > size) return damaged(error, "short header");
        entries = (size - bmp.after_header) / bmp.entry_size;
    }
    if (entries == 0) return damaged(error, "no palette");
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = data + bmp.after_header + i * bmp.entry_size;
        out->palette[i][0] = e[2];
        out->palette[i][1] = e[1];
        out->palette[i][2] = e[0];
    }
    out->palette_size = static_cast<int>(entries);
    out->indexed = true;
    return PictureStatus::ok;
}

// One row of colour numbers, packed 1, 4 or 8 bits a pixel.
void unpack_indexed_row(const uint8_t* from, uint32_t bits, size_t w, uint8_t* to) {
    const unsigned per_byte = 8 / bits, mask = (1u << bits) - 1;
    for (size_t x = 0; x < w; ++x) {
        const unsigned shift = 8 - bits * (static_cast<unsigned>(x % per_byte) + 1);
        to[x] = static_cast<uint8_t>((from[x / per_byte] >> shift) & mask);
    }
}

// One row of 16, 24 or 32-bit pixels as red, green, blue.
void unpack_rgb_row(const uint8_t* from, uint32_t bits, size_t w, const Field (&fields)[3], uint8_t* to) {
    for (size_t x = 0; x < w; ++x) {
        if (bits == 24) {
            to[3 * x] = from[3 * x + 2];
            to[3 * x + 1] = from[3 * x + 1];
            to[3 * x + 2] = from[3 * x];
            continue;
        }
        const uint32_t p = bits == 16 ? u16(from + 2 * x) : u32(from + 4 * x);
        to[3 * x] = fields[0].of(p);
        to[3 * x + 1] = fields[1].of(p);
        to[3 * x + 2] = fields[2].of(p);
    }
}

// The uncompressed rows, each padded to 4 bytes.
PictureStatus read_bmp_rows(const uint8_t* pixels, size_t available, const BmpLayout& bmp, Picture* out,
                            std::string* error) {
    const size_t w = static_cast<size_t>(bmp.width), ht = static_cast<size_t>(bmp.height);
    const uint32_t bits = bmp.bits;
    const uint64_t stride = (static_cast<uint64_t>(w) * bits + 31) / 32 * 4;
    if (stride * ht > available) return damaged(error, "the rows end early");
    const Field fields[3] = {Field(bmp.masks[0]), Field(bmp.masks[1]), Field(bmp.masks[2])};
    if (bits <= 8)
        out->index.resize(w * ht);
    else
        out->rgb.resize(w * ht * 3);
    for (size_t row = 0; row < ht; ++row) {
        const uint8_t* from = pixels + row * stride;
        const size_t y = bmp.top_down ? row : ht - 1 - row;
        if (bits <= 8)
            unpack_indexed_row(from, bits, w, out->index.data() + y * w);
        else
            unpack_rgb_row(from, bits, w, fields, out->rgb.data() + y * w * 3);
    }
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(ht);
    return PictureStatus::ok;
}

}  // namespace

PictureStatus read_bmp(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras*,
                       std::string* error) {
    BmpLayout bmp;
    PictureStatus status = read_bmp_header(data, size, &bmp, error);
    if (status != PictureStatus::ok) return status;
    if (!size_allowed(static_cast<uint64_t>(bmp.width), static_cast<uint64_t>(bmp.height), limits, error))
        return PictureStatus::too_large;
    if ((status = read_bit_fields(data, size, &bmp, error)) != PictureStatus::ok) return status;
    if ((status = check_encoding(&bmp, error)) != PictureStatus::ok) return status;
    if (bmp.bits <= 8 && (status = read_bmp_palette(data, size, bmp, out, error)) != PictureStatus::ok)
        return status;
    if (bmp.pixel_offset >= size) return damaged(error, "no pixels");
    const uint8_t* pixels = data + bmp.pixel_offset;
    const size_t available = size - bmp.pixel_offset;

    if (bmp.rle) {
        const size_t w = static_cast<size_t>(bmp.width), ht = static_cast<size_t>(bmp.height);
        out->index.assign(w * ht, 0);
        out->width = static_cast<int>(w);
        out->height = static_cast<int>(ht);
        status = decode_rle(pixels, available, static_cast<int>(bmp.bits), w, ht, out, error);
        if (status != PictureStatus::ok) out->index.clear();
        return status;
    }
    return read_bmp_rows(pixels, available, bmp, out, error);
}

}  // namespace imaging::detail
