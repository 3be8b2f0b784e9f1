// SPDX-License-Identifier: MIT
// Reduction of a true-colour picture to 16 colours whose levels are 4 bits,
// the PC-98's analog palette, for `pc98 import --reduce`, and to 256 colours
// of 8-bit levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

enum class Dither {
    none,             // the nearest colour
    error_diffusion,  // bounded Floyd-Steinberg, refined for the error seen from a little way off; flat areas in two colours
    ordered,          // a Bayer pattern of ordered_size x ordered_size
    compact,          // diffusion that, among nearly as good colours, continues what the format copies
};

struct FixedPalette;

// What a reduction aims for.
struct ReduceSettings {
    int colours = 16;        // at most this many entries: 2 to 16 on the 4-bit grid, 2 to 256 otherwise
    bool grid_4bit = true;   // levels 0..15 (a 16-colour Ku file), else 0..255
    Dither dither = Dither::none;
    int ordered_size = 4;    // Dither::ordered: 2, 4 or 8
    // A fixed palette, used in its own order (its levels snapped to the
    // grid); null for one chosen for the picture.
    const FixedPalette* palette = nullptr;
    // An entry of level 0,0,0 must be in the palette (the black around a
    // fitted picture); one is added, or put in place of the least used, if
    // the palette has none.
    bool need_black = false;
};

struct ReducedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> index;    // width * height colour numbers below colours
    uint8_t palette[256][3] = {};  // levels (0..15 or 0..255), red, green, blue; unused entries 0
    int colours = 0;               // palette entries in use
    int black = -1;                // an entry of level 0,0,0, or -1
    bool black_added = false;      // need_black made that entry
};

ReducedImage reduce_picture(const uint8_t* rgb, int width, int height, const ReduceSettings& settings);

// A picture of at most 256 distinct colours (pixel art, a screenshot, an
// indexed picture): one that a dither would only speckle.
bool few_coloured(const uint8_t* rgb, size_t pixels);

// rgb: width * height * 3 bytes, rows top to bottom.
// The palette is chosen on the 4-bit level grid by how different colours
// look (CIELAB, weighed as the eye judges small differences); the same
// picture always gives the same result. An empty result (width 0) for no picture.
ReducedImage reduce_to_16_colours(const uint8_t* rgb, int width, int height, Dither dither);

// The same for up to 256 colours with levels 0..255.
ReducedImage reduce_to_256_colours(const uint8_t* rgb, int width, int height, Dither dither);

// Mean CIELAB colour difference (delta E 1976) of two RGB pictures of the
// same number of pixels: how far a reduction is from its original.
double mean_delta_e(const uint8_t* a, const uint8_t* b, size_t pixels);

}  // namespace imaging
