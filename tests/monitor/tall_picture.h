// SPDX-License-Identifier: MIT
// The tall test picture (640 x 800, both pages) and its Ku file, made with the
// built programs: imported from a PNG, saved with `ku98 /s`, then the machine
// powered on afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/imaging/png_fixture.h"
#include "tests/support/support.h"

namespace ku98::test {

inline constexpr int tall_lines = 800;
inline constexpr int width = 640;
inline constexpr int scale = 2;

// The tall picture: diagonal stripes, so that every line differs from its
// neighbours, in 16 colours on the 4-bit grid.
struct TallPicture {
    std::vector<uint8_t> index;
    std::vector<uint8_t> palette;  // 16 x RGB, levels x 17
};

inline TallPicture make_tall_picture() {
    TallPicture p;
    p.index.resize(static_cast<size_t>(width) * tall_lines);
    for (int y = 0; y < tall_lines; ++y)
        for (int x = 0; x < width; ++x)
            p.index[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(((x + y) / 16 + y / 50) % 16);
    for (int n = 0; n < 16; ++n) {
        p.palette.push_back(static_cast<uint8_t>(((n * 5) % 16) * 17));
        p.palette.push_back(static_cast<uint8_t>(((n * 11 + 3) % 16) * 17));
        p.palette.push_back(static_cast<uint8_t>((15 - n) * 17));
    }
    return p;
}

// Screen lines first..first+399 of the picture at the test's scale.
inline std::vector<uint8_t> expected_view(const TallPicture& p, int first) {
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(width) * scale * 400 * scale * 3);
    for (int y = 0; y < 400 * scale; ++y) {
        const int line = first + y / scale;
        for (int x = 0; x < width * scale; ++x) {
            const uint8_t n = p.index[static_cast<size_t>(line) * width + x / scale];
            rgb.insert(rgb.end(), p.palette.begin() + n * 3, p.palette.begin() + n * 3 + 3);
        }
    }
    return rgb;
}

// Writes tall.png, its palette as tall.rgb (which the save takes) and tall.Ku
// in dir, leaving the machine at power-on state.
inline bool make_tall_ku(const TallPicture& picture, const TempDir& dir, const std::string& machine) {
#if defined(PC98_BIN) && defined(KU98_BIN)
    if (!write_png_file(dir.file("tall.png"), width, tall_lines, PNG_COLOR_TYPE_PALETTE, picture.index,
                        picture.palette))
        return false;
    const std::string steps[] = {std::string(PC98_BIN) + " reset", std::string(PC98_BIN) + " import tall.png --rgb tall",
                                 std::string(KU98_BIN) + " /s0,0,639,799 tall", std::string(PC98_BIN) + " reset"};
    for (const std::string& step : steps) {
        const auto run = run_command("timeout 30 " + step, dir.path(), machine);
        if (run.exit_code != 0) {
            ADD_FAILURE() << step << ": " << run.err;
            return false;
        }
    }
    return true;
#else
    (void)picture;
    (void)dir;
    (void)machine;
    return false;
#endif
}

}  // namespace ku98::test
