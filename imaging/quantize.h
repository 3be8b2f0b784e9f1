// Reduction of a true-colour picture to 16 colours whose levels are 4 bits,
// the PC-98's analog palette, for `pc98 import --reduce`, and to 256 colours
// of 8-bit levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

enum class Dither { none, error_diffusion };

struct ReducedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> index;    // width * height colour numbers below colours
    uint8_t palette[256][3] = {};  // levels (0..15 or 0..255), red, green, blue; unused entries 0
    int colours = 0;               // palette entries in use
};

// rgb: width * height * 3 bytes, rows top to bottom.
// The palette is chosen in CIELAB on the 4-bit level grid; the same picture
// always gives the same result. An empty result (width 0) for no picture.
ReducedImage reduce_to_16_colours(const uint8_t* rgb, int width, int height, Dither dither);

// The same for up to 256 colours with levels 0..255.
ReducedImage reduce_to_256_colours(const uint8_t* rgb, int width, int height, Dither dither);

// Mean CIELAB colour difference (delta E 1976) of two RGB pictures of the
// same number of pixels: how far a reduction is from its original.
double mean_delta_e(const uint8_t* a, const uint8_t* b, size_t pixels);

}  // namespace imaging
