// Scaling a true-colour picture down to fit the screen, for
// `pc98 import --fit`, and to a thumbnail's size, for `kuconv --thumbnail`.
#pragma once

#include <cstdint>
#include <vector>

namespace pc98tool {

struct ScaledPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
};

// The size that a width x height picture takes when scaled down, with its
// shape kept, to fit within max_width x max_height; a picture that already
// fits keeps its size. Neither side becomes less than 1.
void fitted_size(int width, int height, int max_width, int max_height, int* fitted_width, int* fitted_height);

// Where the means of scale_to_fit are taken: in linear light, so that fine
// detail keeps its brightness, or on the stored sRGB levels, as desktop image
// viewers scale, so that a thumbnail looks like the viewer's own reduction.
enum class MeanOf { linear_light, stored_levels };

// Scales rgb (width * height * 3 bytes) to the fitted size. Each new pixel is
// the mean of the part of the picture it covers, weighed by how much of each
// old pixel it covers. A picture that fits is passed on as it is.
ScaledPicture scale_to_fit(const uint8_t* rgb, int width, int height, int max_width, int max_height,
                           MeanOf mean_of = MeanOf::linear_light);

}  // namespace pc98tool
