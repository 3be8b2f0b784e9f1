// SPDX-License-Identifier: MIT
// Draws the sample picture onto the modelled machine's screen (page 0) and
// sets its palette, so that `ku98 /s` can save it as the sample Ku file.
// Usage: make_sample [RGB_FILE]  (also writes the palette as a .rgb file)

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/screen.h"

namespace {

// The picture's palette, levels 0..15.
constexpr uint8_t sample_palette[16][3] = {
    {0, 0, 0},    {2, 3, 9},   {4, 6, 12},  {7, 10, 15}, {11, 13, 15}, {15, 14, 6},
    {15, 9, 3},   {3, 8, 3},   {2, 5, 2},   {6, 11, 4},  {8, 6, 4},    {5, 3, 2},
    {13, 4, 3},   {12, 12, 12}, {8, 8, 9},  {15, 15, 15},
};

constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

constexpr int width = static_cast<int>(pc98::screen_width);
constexpr int height = static_cast<int>(pc98::screen_height);
constexpr int line_bytes = static_cast<int>(pc98::plane_line_bytes);
uint8_t pixels[height][width];

void plot(int x, int y, uint8_t c) {
    if (x >= 0 && x < width && y >= 0 && y < height) pixels[y][x] = c;
}

// A gradient between two colours with an ordered dither: t from 0 to 1.
uint8_t dithered(int x, int y, double t, uint8_t a, uint8_t b) {
    return t * 16.0 > bayer[y & 3][x & 3] + 0.5 ? b : a;
}

void draw() {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Sky: three bands of blue, dithered into each other.
            double t = y / 220.0;
            uint8_t c = t < 0.5 ? dithered(x, y, t * 2, 1, 2) : dithered(x, y, (t - 0.5) * 2, 2, 3);
            if (y > 180) c = dithered(x, y, (y - 180) / 40.0, 3, 4);
            pixels[y][x] = c;
        }
    // Sun with a halo.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double d = std::hypot(x - 470.0, y - 120.0);
            if (d < 34) plot(x, y, 5);
            else if (d < 44) plot(x, y, dithered(x, y, (44 - d) / 10.0, pixels[y][x], 6));
        }
    // Two ranges of hills.
    for (int x = 0; x < width; ++x) {
        int far = 230 + static_cast<int>(30 * std::sin(x / 70.0) + 12 * std::sin(x / 23.0));
        int near = 280 + static_cast<int>(25 * std::sin(x / 110.0 + 1.3) + 8 * std::sin(x / 31.0));
        for (int y = far; y < height; ++y) plot(x, y, dithered(x, y, (y - far) / 60.0, 14, 8));
        for (int y = near; y < height; ++y) plot(x, y, dithered(x, y, (y - near) / 90.0, 9, 7));
    }
    // A house.
    for (int y = 300; y < 350; ++y)
        for (int x = 120; x < 190; ++x) plot(x, y, 13);
    // Its roof: a triangle over the walls, wider by two pixels a line.
    for (int y = 270; y < 300; ++y)
        for (int x = 155 - (y - 270) * 2; x <= 155 + (y - 270) * 2; ++x) plot(x, y, 12);
    for (int y = 322; y < 350; ++y)
        for (int x = 148; x < 162; ++x) plot(x, y, 11);
    for (int y = 310; y < 322; ++y)
        for (int x = 128; x < 140; ++x) plot(x, y, 3);
    // A road.
    for (int y = 350; y < height; ++y) {
        int half = 6 + (y - 350);
        for (int x = 155 - half + (y - 350) * 2; x < 155 + half + (y - 350) * 2; ++x) plot(x, y, 10);
    }
    // A frame.
    for (int x = 0; x < width; ++x) plot(x, 0, 15), plot(x, height - 1, 15);
    for (int y = 0; y < height; ++y) plot(0, y, 15), plot(width - 1, y, 15);
}

void put_on_screen() {
    pc98::MachineState& m = pc98::machine();
    for (int plane = 0; plane < 4; ++plane) {
        uint8_t* p = pc98::page_plane(0, plane);
        for (int y = 0; y < height; ++y)
            for (int b = 0; b < line_bytes; ++b) {
                uint8_t v = 0;
                for (int j = 0; j < 8; ++j) v = static_cast<uint8_t>(v << 1 | (pixels[y][b * 8 + j] >> plane & 1));
                p[y * line_bytes + b] = v;
            }
    }
    for (int n = 0; n < 16; ++n)
        for (int c = 0; c < 3; ++c) m.palette[n][c] = sample_palette[n][c];
    m.analog_mode = 1;
    m.display_page = 0;
    m.drawing_page = 0;
    m.graphics_on = 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        pc98::attach_machine(pc98::default_machine_path());
        draw();
        put_on_screen();
        pc98::detach_machine();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample: %s\n", e.what());
        return 1;
    }
    if (argc > 1) {
        std::FILE* f = std::fopen(argv[1], "wb");
        if (!f || std::fwrite(sample_palette, 1, sizeof sample_palette, f) != sizeof sample_palette) {
            std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
            if (f) std::fclose(f);
            return 1;
        }
        std::fclose(f);
    }
    return 0;
}
