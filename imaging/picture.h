// SPDX-License-Identifier: MIT
// Pictures from any of the formats people bring: PNG, JPEG, WebP, GIF, BMP
// and TIFF, read whole into memory so that a bad file is refused before
// anything changes. What every reader does alike: the size is checked
// against the caller's limits before the pixels take memory, an embedded
// colour profile is converted to sRGB, the EXIF orientation is applied, and
// 16-bit, grey and transparent pictures become 8-bit RGB (transparent parts
// black, as the screen behind a picture is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/png.h"

namespace imaging {

struct PictureLimits {
    int max_width = 65535;
    int max_height = 65535;
    size_t max_pixels = SIZE_MAX;
};

// What the caller wants of an indexed file (a palette PNG, a GIF, a BMP of
// up to 8 bits): its colour numbers, or its colours.
enum class PictureForm {
    indexed,  // colour numbers; a picture that has none is refused (not_indexed)
    rgb,      // always RGB, an indexed picture through its palette
    natural,  // colour numbers where the file has them, RGB otherwise
};

enum class PictureStatus {
    ok,
    cannot_open,
    unknown_format,
    too_large,    // beyond the limits, or more than the reader takes in memory
    not_indexed,  // PictureForm::indexed and a true-colour or grey picture
    damaged,      // the format's library refused it (truncated, bad data)
};

// A picture as read; the same shape as a PNG's, whatever the format.
struct Picture {
    int width = 0;
    int height = 0;
    bool indexed = false;
    std::vector<uint8_t> index;  // indexed: width * height palette indices
    std::vector<uint8_t> rgb;    // otherwise: width * height * 3
    int palette_size = 0;        // indexed: entries in palette
    uint8_t palette[256][3] = {};
    PngFacts facts;              // a PNG's chunks; empty for other formats
    const char* format = "";     // "PNG", "JPEG", "WebP", "GIF", "BMP", "TIFF"
    // What the reading did that a user should know (the colour profile
    // converted, the picture turned, the first frame of several taken).
    std::vector<std::string> notes;
};

// The format of a file by its first bytes; nullptr for none this reads.
const char* picture_format(const uint8_t* data, size_t size);

// Reads path into *picture. On failure *error holds the reason (without the
// file name) and *picture is left empty. Only a regular file is read.
PictureStatus read_picture(const std::string& path, const PictureLimits& limits, PictureForm form,
                           Picture* picture, std::string* error);

// The same from bytes in memory, for every format but PNG (read from its
// file, through libpng's own input).
PictureStatus read_picture_data(const uint8_t* data, size_t size, const PictureLimits& limits,
                                PictureForm form, Picture* picture, std::string* error);

// A file's extension is one of the picture formats read here (in any case).
bool has_picture_extension(const std::string& name);

}  // namespace imaging
