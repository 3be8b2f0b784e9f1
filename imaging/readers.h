// SPDX-License-Identifier: MIT
// The readers of the single formats behind read_picture, and what they share.
// Each reads from memory, checks the size before it takes memory for the
// pixels, and gives the picture as the file stores it: colour numbers for an
// indexed file, 8-bit RGB otherwise. read_picture applies the profile and the
// orientation that a reader finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/picture.h"

namespace imaging::detail {

// What a reader found besides the pixels.
struct Extras {
    std::vector<uint8_t> icc_profile;  // an embedded ICC profile, or empty
    int orientation = 1;               // EXIF orientation 1..8 (1: as stored)
};

PictureStatus read_jpeg(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                        std::string* error);
PictureStatus read_webp(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                        std::string* error);
PictureStatus read_gif(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                       std::string* error);
PictureStatus read_bmp(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                       std::string* error);
PictureStatus read_tiff(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                        std::string* error);

// False, with *error saying why, when width x height is beyond the limits or
// not a picture at all (a side of 0).
bool size_allowed(uint64_t width, uint64_t height, const PictureLimits& limits, std::string* error);

// The orientation tag of EXIF data (a JPEG's APP1 body, with or without its
// "Exif" header, or a bare TIFF structure); 1 when there is none.
int exif_orientation(const uint8_t* data, size_t size);

// Converts the picture's colours from the profile to sRGB. The note says
// what was done when a user should know it (empty for an sRGB profile).
void convert_to_srgb(const std::vector<uint8_t>& profile, Picture* picture, std::string* note);

// CMYK samples (4 bytes a pixel, 0 = no ink unless inverted) to RGB, through
// the profile when it is a CMYK one, else by the plain formula.
void cmyk_to_rgb(const uint8_t* cmyk, size_t pixels, bool inverted, const std::vector<uint8_t>& profile,
                 uint8_t* rgb, std::string* note);

// Text from a file made safe for a terminal: printable ASCII only.
std::string printable(const std::string& text);

}  // namespace imaging::detail
