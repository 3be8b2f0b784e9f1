// SPDX-License-Identifier: MIT
// Screenshots of a PC-98 emulator, brought back exactly: a true-colour
// picture that is a PC-98 screen shown at 1x, 2x or 3x (each pixel a block
// of the same colour), or with each of 200 lines shown twice, whose levels
// are the 4-bit levels widened as x17 or as x16 (x << 4), has one colour
// number and one palette entry for each of its colours: no reduction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imaging {

struct ExactScreen {
    int width = 0;            // the screen's pixels, the scale undone
    int height = 0;
    int scale = 1;            // 1, 2 or 3: each screen pixel a scale x scale block
    bool lines_doubled = false;  // and each line shown twice (a 200-line screen)
    int level_step = 17;      // 17 or 16: how the 4-bit levels were widened
    std::vector<uint8_t> index;  // width * height colour numbers
    uint8_t levels[16][3] = {};  // the palette as 4-bit levels
    int colours = 0;
    bool default_numbers = false;  // every colour is the analog default's, with its numbers
};

// True when rgb (width * height * 3) is such a screenshot whose screen is
// at most max_width x max_height; else false with *why saying what is not
// (too many colours, a level off both grids, blocks that are not whole).
bool recognise_screenshot(const uint8_t* rgb, int width, int height, int max_width, int max_height,
                          ExactScreen* screen, std::string* why);

// "2x, levels x17" and the like, for the note that says what was found.
std::string describe(const ExactScreen& screen);

}  // namespace imaging
