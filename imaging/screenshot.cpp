// SPDX-License-Identifier: MIT
// Recognising an emulator's screenshot: the levels first (every byte on
// one grid), then the colours (at most 16), then the largest scale whose
// blocks are all of one colour.
#include "imaging/screenshot.h"

#include <algorithm>
#include <cstring>

namespace imaging {

namespace {

// The analog default palette's levels, by colour number.
constexpr uint8_t default_levels[16][3] = {{0, 0, 0},  {0, 0, 7},  {7, 0, 0},   {7, 0, 7},   {0, 7, 0},  {0, 7, 7},
                                           {7, 7, 0},  {7, 7, 7},  {0, 0, 0},   {0, 0, 15},  {15, 0, 0}, {15, 0, 15},
                                           {0, 15, 0}, {0, 15, 15}, {15, 15, 0}, {15, 15, 15}};

// Each sx x sy block of the picture is one colour.
bool whole_blocks(const uint8_t* rgb, size_t w, size_t h, size_t sx, size_t sy) {
    if (w % sx != 0 || h % sy != 0) return false;
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = rgb + y * w * 3;
        const uint8_t* top = rgb + (y - y % sy) * w * 3;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* p = row + x * 3;
            const uint8_t* first = top + (x - x % sx) * 3;
            if (std::memcmp(p, first, 3) != 0) return false;
        }
    }
    return true;
}

// The grid every level of the picture is on: 17 or 16, or 0 with the reason.
int level_step_of(const uint8_t* rgb, size_t pixels, std::string* why) {
    bool on17 = true, on16 = true;
    int off_grid = -1;
    for (size_t i = 0; i < pixels * 3 && (on17 || on16); ++i) {
        on17 = on17 && rgb[i] % 17 == 0;
        on16 = on16 && rgb[i] % 16 == 0;
        if (!on17 && !on16) off_grid = rgb[i];
    }
    if (!on17 && !on16) {
        *why = "the level " + std::to_string(off_grid) + " is on neither the x17 nor the x16 grid of 4-bit levels";
        return 0;
    }
    return on17 ? 17 : 16;
}

// The colours of a screen, as 0xRRGGBB in the order they first appear.
struct ScreenColours {
    uint32_t colour[16];
    int count = 0;
};

uint32_t colour_at(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

bool collect_colours(const uint8_t* rgb, size_t pixels, ScreenColours* colours, std::string* why) {
    uint32_t last = 0xFFFFFFFF;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t c = colour_at(rgb + 3 * i);
        if (c == last || std::find(colours->colour, colours->colour + colours->count, c) !=
                             colours->colour + colours->count) {
            last = c;
            continue;
        }
        if (colours->count == 16) {
            *why = "it has more than 16 colours";
            return false;
        }
        colours->colour[colours->count++] = c;
        last = c;
    }
    return true;
}

// The scales tried, largest first, each with its lines doubled before not.
constexpr struct {
    int scale;
    bool doubled;
} screen_scales[] = {{3, true}, {3, false}, {2, true}, {2, false}, {1, true}, {1, false}};

// The largest scale whose blocks are whole and whose screen fits, as an
// entry of screen_scales, or -1.
int find_scale(const uint8_t* rgb, size_t w, size_t h, int max_width, int max_height) {
    for (int k = 0; k < 6; ++k) {
        const size_t sx = static_cast<size_t>(screen_scales[k].scale), sy = sx * (screen_scales[k].doubled ? 2 : 1);
        if (w / sx > static_cast<size_t>(max_width) || h / sy > static_cast<size_t>(max_height)) continue;
        if (whole_blocks(rgb, w, h, sx, sy)) return k;
    }
    return -1;
}

// The colour numbers: the analog default's when every colour is one of its
// own (a screen that kept the default palette), else in the order of first
// appearance. Sets the screen's levels.
void number_colours(const ScreenColours& colours, int step, ExactScreen* screen, int (&number)[16]) {
    bool all_default = true;
    for (int i = 0; i < colours.count; ++i) {
        uint8_t lv[3];
        for (int c = 0; c < 3; ++c)
            lv[c] = static_cast<uint8_t>(((colours.colour[i] >> (16 - 8 * c)) & 0xFF) / step);
        std::memcpy(screen->levels[i], lv, 3);
        number[i] = -1;
        for (int d = 0; d < 16 && number[i] < 0; ++d)
            if (std::memcmp(default_levels[d], lv, 3) == 0) number[i] = d == 8 ? 0 : d;
        all_default = all_default && number[i] >= 0;
    }
    if (all_default) {
        std::memcpy(screen->levels, default_levels, sizeof screen->levels);
        screen->colours = 16;
        screen->default_numbers = true;
    } else {
        for (int i = 0; i < colours.count; ++i) number[i] = i;
    }
}

// The screen's colour numbers, one from each block of the picture.
void take_colour_numbers(const uint8_t* rgb, size_t w, const ScreenColours& colours, const int (&number)[16],
                         ExactScreen* screen) {
    const size_t sx = static_cast<size_t>(screen->scale), sy = sx * (screen->lines_doubled ? 2 : 1);
    screen->index.resize(static_cast<size_t>(screen->width) * static_cast<size_t>(screen->height));
    for (size_t y = 0; y < static_cast<size_t>(screen->height); ++y)
        for (size_t x = 0; x < static_cast<size_t>(screen->width); ++x) {
            const uint32_t c = colour_at(rgb + ((y * sy) * w + x * sx) * 3);
            const int i = static_cast<int>(std::find(colours.colour, colours.colour + colours.count, c) -
                                           colours.colour);
            screen->index[y * static_cast<size_t>(screen->width) + x] = static_cast<uint8_t>(number[i]);
        }
}

}  // namespace

bool recognise_screenshot(const uint8_t* rgb, int width, int height, int max_width, int max_height,
                          ExactScreen* screen, std::string* why) {
    *screen = ExactScreen{};
    if (rgb == nullptr || width <= 0 || height <= 0) {
        *why = "there is no picture";
        return false;
    }
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height), pixels = w * h;
    const int step = level_step_of(rgb, pixels, why);
    if (step == 0) return false;
    ScreenColours colours;
    if (!collect_colours(rgb, pixels, &colours, why)) return false;
    const int found = find_scale(rgb, w, h, max_width, max_height);
    if (found < 0) {
        *why = std::to_string(width) + " x " + std::to_string(height) +
               " is not a screen of at most " + std::to_string(max_width) + " x " + std::to_string(max_height) +
               " at 1x, 2x or 3x";
        return false;
    }
    screen->scale = screen_scales[found].scale;
    screen->lines_doubled = screen_scales[found].doubled;
    screen->level_step = step;
    const size_t sx = static_cast<size_t>(screen->scale), sy = sx * (screen->lines_doubled ? 2 : 1);
    screen->width = static_cast<int>(w / sx);
    screen->height = static_cast<int>(h / sy);
    screen->colours = colours.count;

    int number[16];
    number_colours(colours, step, screen, number);
    take_colour_numbers(rgb, w, colours, number, screen);
    return true;
}

std::string describe(const ExactScreen& screen) {
    std::string text = std::to_string(screen.scale) + "x";
    if (screen.lines_doubled) text += ", 200 lines doubled";
    text += ", levels x" + std::to_string(screen.level_step);
    return text;
}

}  // namespace imaging
