// SPDX-License-Identifier: MIT
// Scaling a true-colour picture down to fit the screen, for
// `pc98 import --fit`, and to a thumbnail's size, for `kuconv --thumbnail`.
#pragma once

#include <cstdint>
#include <vector>

namespace imaging {

struct ScaledPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
};

// The size that a width x height picture takes when scaled down, with its
// shape kept, to fit within max_width x max_height; a picture that already
// fits keeps its size. Neither side becomes less than 1.
void fitted_size(int width, int height, int max_width, int max_height, int* fitted_width, int* fitted_height);

// Scales rgb (width * height * 3 bytes) to the fitted size. Each new pixel is
// the mean of the part of the picture it covers, weighed by how much of each
// old pixel it covers, taken in linear light so that fine detail keeps its
// brightness. A picture that fits is passed on as it is.
ScaledPicture scale_to_fit(const uint8_t* rgb, int width, int height, int max_width, int max_height);

// Scales rgb to exactly new_width x new_height by the same area means (also
// up, where each new pixel takes a share of one old one).
ScaledPicture scale_to_size(const uint8_t* rgb, int width, int height, int new_width, int new_height);

// Pixel art drawn at a whole scale (each of its pixels a k x k block) and
// too large to fit: scaled down by a divisor of k, each block to one pixel,
// so that no colour is mixed. False, with *out untouched, when the picture
// is not such, or no whole step down makes it fit.
bool scale_down_whole(const uint8_t* rgb, int width, int height, int max_width, int max_height, ScaledPicture* out);

}  // namespace imaging
