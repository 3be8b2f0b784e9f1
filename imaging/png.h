// SPDX-License-Identifier: MIT
// PNG files for the machine tool and the converter: read into memory whole
// (so that a bad file is refused before anything changes) and written
// through a temporary file (so that a failed write leaves nothing behind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace imaging {

// What a PNG says besides its pixels, in the chunks that other readers
// understand, and the private ancillary chunks it carries.
struct PngFacts {
    // pHYs: pixels per unit across and down; unit 0 is a ratio only, 1 the metre.
    bool has_phys = false;
    uint32_t phys_x = 0;
    uint32_t phys_y = 0;
    int phys_unit = 0;
    // oFFs: where the picture stands; unit 0 is the pixel, 1 the micrometre.
    bool has_offs = false;
    int32_t offs_x = 0;
    int32_t offs_y = 0;
    int offs_unit = 0;
    // The first text chunk with the keyword "Comment", as UTF-8 (a tEXt or
    // zTXt chunk's Latin-1 converted). Written as an iTXt chunk.
    bool has_comment = false;
    std::string comment;
    // More text to write, each an iTXt chunk: keyword and UTF-8 text.
    std::vector<std::pair<std::string, std::string>> texts;
    struct Chunk {
        std::string name;  // four letters, the second one lower case
        std::vector<uint8_t> data;
    };
    std::vector<Chunk> private_chunks;
    // As read, never written: the iCCP chunk's colour profile and the eXIf
    // chunk's EXIF data (for the orientation), each empty when absent.
    std::vector<uint8_t> icc_profile;
    std::vector<uint8_t> exif;
};

// A PNG as read: an indexed picture keeps its palette indices and palette;
// any other picture, or an indexed one read with want_rgb, is 8-bit RGB.
struct PngPicture {
    int width = 0;
    int height = 0;
    bool indexed = false;
    std::vector<uint8_t> index;  // indexed: width * height palette indices
    std::vector<uint8_t> rgb;    // otherwise: width * height * 3
    int palette_size = 0;        // indexed: entries in palette
    uint8_t palette[256][3] = {};
    PngFacts facts;
};

enum class PngStatus {
    ok,
    cannot_open,
    not_png,
    too_large,    // wider than max_width or higher than max_height
    not_indexed,  // a greyscale or true-colour picture and want_rgb not set
    damaged,      // libpng refused it (truncated, bad chunk, bad data)
};

// Reads path into *picture. On failure *error holds the reason (without the
// file name) and *picture is left empty. A picture of more than max_pixels
// is too large as well.
PngStatus read_png(const std::string& path, int max_width, int max_height, bool want_rgb,
                   PngPicture* picture, std::string* error, size_t max_pixels = SIZE_MAX);

// An indexed picture to write: one palette index per byte, rows packed.
struct IndexedPicture {
    int width = 0;
    int height = 0;
    int bit_depth = 8;  // 4 (up to 16 entries) or 8
    const uint8_t* index = nullptr;
    const uint8_t (*palette)[3] = nullptr;
    int palette_size = 0;
};

// Writes an indexed PNG with the given facts. False with *error set on failure.
bool write_indexed_png(const std::string& path, const IndexedPicture& picture, const PngFacts& facts,
                       std::string* error);

// Writes a 4-bit indexed PNG of colour numbers 0..15 with a 16-entry palette
// of 8-bit red, green, blue. False with *error set on failure.
bool write_indexed_png(const std::string& path, int width, int height, const uint8_t* index,
                       const uint8_t palette[16][3], std::string* error);

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
};

// Writes an RGB PNG; false with *error set on failure (nothing left behind).
bool write_rgb_png(const std::string& path, const RgbImage& image, std::string* error);

}  // namespace imaging
