// PNG files for the machine tool: read into memory whole (so that a bad file
// is refused before anything in the machine changes) and written through a
// temporary file (so that a failed write leaves nothing behind).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pc98tool {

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
// file name) and *picture is left empty.
PngStatus read_png(const std::string& path, int max_width, int max_height, bool want_rgb,
                   PngPicture* picture, std::string* error);

// Writes a 4-bit indexed PNG of colour numbers 0..15 with a 16-entry palette
// of 8-bit red, green, blue. False with *error set on failure.
bool write_indexed_png(const std::string& path, int width, int height, const uint8_t* index,
                       const uint8_t palette[16][3], std::string* error);

}  // namespace pc98tool
