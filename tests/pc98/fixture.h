// PNG fixtures made in the tests, and pictures to put in them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pc98tool::test {

struct PngFixture {
    int width = 0;
    int height = 0;
    int colour_type = 3;  // libpng's PNG_COLOR_TYPE_PALETTE
    int bit_depth = 8;
    std::vector<uint8_t> samples;  // one byte a sample, rows packed
    std::vector<std::array<uint8_t, 3>> palette;
};

// Writes the fixture with libpng; false when libpng refused it.
bool write_png_fixture(const std::string& path, const PngFixture& png);

// An indexed fixture of random colour numbers below `colours`, with a palette
// of `palette_size` entries whose values cover the 4-bit levels.
PngFixture random_indexed(int width, int height, int colours, int palette_size, uint32_t seed);

// 8-bit RGB picture decoded with libpng's simplified reader; empty on failure.
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};
RgbPicture read_rgb_png(const std::string& path);

}  // namespace pc98tool::test
