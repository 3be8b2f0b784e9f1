// SPDX-License-Identifier: MIT
// The 256-colour ordered dither: each pixel value is read as fixed green,
// red and blue levels and mapped by its position in a 4 x 4 cell to one of 16
// colour numbers, shown with the 256-colour default palette.
//
//   pixel value   7 6 5 | 4 3 2 | 1 0       colour number   3 2 | 1 | 0
//                 green | red   | blue                      green red blue
//
// The threshold tables hold, for each cell position, the result for every
// level. Row p belongs to the position y4 = 3 - p / 4, x4 = p % 4.
#include <algorithm>

#include "display/display.h"

namespace ku98 {

namespace {

// Red bit for R = 0..7.
constexpr uint8_t dither_red[16][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},  // y4 3, x4 0
    {0, 1, 1, 1, 1, 1, 1, 1},  // y4 3, x4 1
    {0, 0, 0, 0, 0, 0, 1, 1},  // y4 3, x4 2
    {0, 0, 0, 1, 1, 1, 1, 1},  // y4 3, x4 3
    {0, 0, 0, 0, 1, 1, 1, 1},  // y4 2, x4 0
    {0, 0, 0, 0, 0, 1, 1, 1},  // y4 2, x4 1
    {0, 0, 0, 0, 1, 1, 1, 1},  // y4 2, x4 2
    {0, 0, 0, 0, 0, 1, 1, 1},  // y4 2, x4 3
    {0, 0, 0, 0, 0, 0, 1, 1},  // y4 1, x4 0
    {0, 0, 0, 1, 1, 1, 1, 1},  // y4 1, x4 1
    {0, 0, 0, 0, 0, 0, 0, 1},  // y4 1, x4 2
    {0, 0, 1, 1, 1, 1, 1, 1},  // y4 1, x4 3
    {0, 0, 0, 0, 1, 1, 1, 1},  // y4 0, x4 0
    {0, 0, 0, 0, 0, 1, 1, 1},  // y4 0, x4 1
    {0, 0, 0, 0, 1, 1, 1, 1},  // y4 0, x4 2
    {0, 0, 0, 0, 0, 1, 1, 1},  // y4 0, x4 3
};

// Green level 0..3 for G = 0..7: how many of the position's three thresholds G reaches.
constexpr uint8_t dither_green[16][8] = {
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 3, x4 0
    {0, 1, 1, 1, 2, 2, 3, 3},  // y4 3, x4 1
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 3, x4 2
    {0, 0, 1, 1, 2, 2, 3, 3},  // y4 3, x4 3
    {0, 0, 1, 1, 2, 2, 3, 3},  // y4 2, x4 0
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 2, x4 1
    {0, 0, 1, 1, 2, 2, 3, 3},  // y4 2, x4 2
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 2, x4 3
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 1, x4 0
    {0, 0, 1, 1, 2, 2, 3, 3},  // y4 1, x4 1
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 1, x4 2
    {0, 1, 1, 1, 2, 2, 3, 3},  // y4 1, x4 3
    {0, 0, 1, 1, 2, 2, 3, 3},  // y4 0, x4 0
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 0, x4 1
    {0, 0, 1, 1, 2, 2, 3, 3},  // y4 0, x4 2
    {0, 0, 0, 1, 1, 2, 2, 3},  // y4 0, x4 3
};

// Blue bit for B = 0..3.
constexpr uint8_t dither_blue[16][4] = {
    {0, 0, 0, 1},  // y4 3, x4 0
    {0, 1, 1, 1},  // y4 3, x4 1
    {0, 0, 0, 1},  // y4 3, x4 2
    {0, 1, 1, 1},  // y4 3, x4 3
    {0, 0, 1, 1},  // y4 2, x4 0
    {0, 0, 1, 1},  // y4 2, x4 1
    {0, 0, 1, 1},  // y4 2, x4 2
    {0, 0, 1, 1},  // y4 2, x4 3
    {0, 0, 0, 1},  // y4 1, x4 0
    {0, 1, 1, 1},  // y4 1, x4 1
    {0, 0, 0, 1},  // y4 1, x4 2
    {0, 1, 1, 1},  // y4 1, x4 3
    {0, 0, 1, 1},  // y4 0, x4 0
    {0, 0, 1, 1},  // y4 0, x4 1
    {0, 0, 1, 1},  // y4 0, x4 2
    {0, 0, 1, 1},  // y4 0, x4 3
};

constexpr uint32_t dither_table_paragraphs = 256;
constexpr uint32_t dither_block = 256;  // table bytes per cell position

// The DitherTable's entry i: the colour number of value i % 256 at cell
// position y4 = i / 1024, x4 = i / 256 % 4.
constexpr uint8_t dither_colour(uint32_t i) {
    const uint32_t y4 = i / (4 * dither_block), x4 = i / dither_block % 4, v = i % dither_block;
    const uint32_t p = (3 - y4) * 4 + x4;
    const uint32_t green = v >> 5, red = (v >> 2) & 7, blue = v & 3;
    return static_cast<uint8_t>(4 * dither_green[p][green] + 2 * dither_red[p][red] + dither_blue[p][blue]);
}

// The DitherTable's colour numbers spread out for the plane writers: bit k
// of the colour number at bit 8k + 7, the place of a group's first pixel in
// plane k's byte. A writer shifts a pixel's entry right by the pixel's place
// in its group and ORs the group together, which dithers and gathers the
// plane bits in one step. Worked out when the program is built.
struct DitherSpread {
    uint32_t entry[16 * dither_block];
};

constexpr DitherSpread make_dither_spread() {
    DitherSpread spread{};
    for (uint32_t i = 0; i < 16 * dither_block; ++i) {
        const uint32_t n = dither_colour(i);
        spread.entry[i] = (n & 1u) << 7 | (n & 2u) << 14 | (n & 4u) << 21 | (n & 8u) << 28;
    }
    return spread;
}

constexpr DitherSpread dither_spread = make_dither_spread();

// Each table row is a threshold test: a colour bit is set from the first
// level on that sets it, and green counts the thresholds its level reaches.
// The vector writers compare levels against these thresholds instead of
// looking every pixel up.
template <size_t levels>
constexpr uint8_t first_set(const uint8_t (&row)[levels], uint8_t at_least) {
    for (uint8_t level = 0; level < levels; ++level)
        if (row[level] >= at_least) return level;
    return static_cast<uint8_t>(levels);
}

struct AllThresholds {
    DitherThresholds line[4];
};

constexpr AllThresholds make_thresholds() {
    AllThresholds all{};
    for (uint32_t y4 = 0; y4 < 4; ++y4) {
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t x4 = 3 - i % 4;
            const uint32_t p = (3 - y4) * 4 + x4;
            DitherThresholds& t = all.line[y4];
            t.blue[i] = first_set(dither_blue[p], 1);
            t.red[i] = first_set(dither_red[p], 1);
            for (uint8_t g = 0; g < 3; ++g) t.green[g][i] = first_set(dither_green[p], static_cast<uint8_t>(g + 1));
        }
    }
    return all;
}

constexpr AllThresholds dither_thresholds_by_line = make_thresholds();

constexpr bool thresholds_match_tables() {
    for (uint32_t i = 0; i < 16 * dither_block; ++i) {
        const uint32_t y4 = i / (4 * dither_block), x4 = i / dither_block % 4, v = i % dither_block;
        const DitherThresholds& t = dither_thresholds_by_line.line[y4];
        const uint32_t green = v >> 5, red = (v >> 2) & 7, blue = v & 3;
        for (uint32_t lane = 3 - x4; lane < 16; lane += 4) {
            const uint32_t n = 4 * ((green >= t.green[0][lane]) + (green >= t.green[1][lane]) +
                                    (green >= t.green[2][lane])) +
                               2 * (red >= t.red[lane]) + (blue >= t.blue[lane]);
            if (n != dither_colour(i)) return false;
        }
    }
    return true;
}
static_assert(thresholds_match_tables(), "a dither table row is not a threshold test");

}  // namespace

const DitherThresholds& dither_thresholds(const LineOutput& out) {
    return dither_thresholds_by_line.line[out.lines_written & 3u];
}

const uint32_t* dither_spread_row(const LineOutput& out) {
    return dither_spread.entry + (out.lines_written & 3u) * 4 * dither_block;
}

void build_dither_table(RunMemory& memory) {
    if (memory.work_paragraphs < dither_table_paragraphs) abort_decode(result_no_memory, Reason::no_memory);
    memory.work_paragraphs -= dither_table_paragraphs;
    uint8_t* table = memory.work_base + 16 * memory.work_paragraphs;
    memory.dither_table = table;
    for (uint32_t i = 0; i < 16 * dither_block; ++i) table[i] = dither_colour(i);
}

}  // namespace ku98
