// SPDX-License-Identifier: MIT
// What the monitor shows: the display page through the GDC's two areas, the
// line repeat, graphics off and the colour modes, and the view options.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/machine.h"
#include "tests/support/support.h"
#include "apps/pc98/render.h"

namespace {

using pc98tool::render_screen;
using pc98tool::RenderOptions;
using imaging::RgbImage;

class RenderTest : public ku98::test::MachineTest {
protected:
    void SetUp() override {
        // The base class comes first, as the lines below write to the machine at once.
        MachineTest::SetUp();
        // Random planes on both pages: every line differs from every other.
        std::mt19937 random(98);
        pc98::MachineState& m = pc98::machine();
        for (auto& page : m.vram)
            for (auto& plane : page)
                for (uint8_t& b : plane) b = static_cast<uint8_t>(random());
        // The three components follow different rules, so swapped ones would show: entry 1 is 1,
        // 14, 5. No entry is black, since red is 0 only in entry 0, where green is 15. A black
        // pixel therefore cannot come from the planes in analog mode.
        for (int n = 0; n < 16; ++n) {
            m.palette[n][0] = static_cast<uint8_t>(n);
            m.palette[n][1] = static_cast<uint8_t>(15 - n);
            m.palette[n][2] = static_cast<uint8_t>((n * 5) & 15);
        }
    }

    // Plane line `line` of a page as the analog palette shows it.
    static std::vector<uint8_t> expected_line(int page, int line) {
        // Worked out from the planes without the renderer, as the reference for it. The leftmost
        // pixel is the top bit: x = 10 is bit 5 of the line's second byte. Plane p gives bit p of
        // the colour number, and a level times 17 gives the byte, 15 becoming 255.
        const pc98::MachineState& m = pc98::machine();
        std::vector<uint8_t> rgb;
        for (int x = 0; x < 640; ++x) {
            int n = 0;
            for (int plane = 0; plane < 4; ++plane)
                n |= ((m.vram[page][plane][line * 80 + x / 8] >> (7 - x % 8)) & 1) << plane;
            for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(m.palette[n][c] * 17));
        }
        return rgb;
    }

    static std::vector<uint8_t> row(const RgbImage& image, int y) {
        // Three bytes a pixel with no padding between lines; y must be below the image's height.
        const size_t bytes = static_cast<size_t>(image.width) * 3;
        return std::vector<uint8_t>(image.rgb.begin() + static_cast<long>(bytes * y),
                                    image.rgb.begin() + static_cast<long>(bytes * (y + 1)));
    }

    static bool all_zero(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes)
            if (b) return false;
        return true;
    }
};

TEST_F(RenderTest, SplitDisplayShowsAreaOneThenAreaTwo) {
    for (int s : {0, 20, 200, 380}) {
        SCOPED_TRACE("scroll " + std::to_string(s));
        pc98::MachineState& m = pc98::machine();
        m.gdc_areas[0] = {static_cast<uint32_t>(0xC000 + 40 * s), static_cast<uint16_t>(400 - s)};
        m.gdc_areas[1] = {0xC000, static_cast<uint16_t>(s)};
        const RgbImage image = render_screen(m);
        ASSERT_EQ(image.width, 640);
        ASSERT_EQ(image.height, 400);
        for (int y = 0; y < 400; ++y) {
            const int line = y < 400 - s ? s + y : y - (400 - s);
            ASSERT_EQ(row(image, y), expected_line(0, line)) << "screen line " << y;
        }
    }
}

TEST_F(RenderTest, LineRepeatShowsEachPlaneLineOnTwoScreenLines) {
    pc98::MachineState& m = pc98::machine();
    m.gdc_line_repeat = 1;
    const RgbImage doubled = render_screen(m);
    RenderOptions gaps;
    gaps.scan_lines = true;
    const RgbImage scan = render_screen(m, gaps);
    for (int y = 0; y < 400; ++y) {
        ASSERT_EQ(row(doubled, y), expected_line(0, y / 2)) << "screen line " << y;
        if (y % 2 == 0)
            ASSERT_EQ(row(scan, y), expected_line(0, y / 2)) << "screen line " << y;
        else
            ASSERT_TRUE(all_zero(row(scan, y))) << "screen line " << y << " should be a black gap";
    }
    // Without the line repeat the scan-line view changes nothing.
    m.gdc_line_repeat = 0;
    EXPECT_EQ(render_screen(m, gaps).rgb, render_screen(m).rgb);
}

TEST_F(RenderTest, ShowsTheDisplayPageAndNothingWithGraphicsOff) {
    pc98::MachineState& m = pc98::machine();
    // The two pages are set apart so that a renderer reading the drawing page would show page 0
    // and fail.
    m.display_page = 1;
    m.drawing_page = 0;
    const RgbImage shown = render_screen(m);
    EXPECT_EQ(row(shown, 0), expected_line(1, 0));
    EXPECT_EQ(row(shown, 399), expected_line(1, 399));

    m.graphics_on = 0;
    EXPECT_TRUE(all_zero(render_screen(m).rgb));
}

TEST_F(RenderTest, DigitalModeShowsThreeBitsAtFullLevel) {
    pc98::MachineState& m = pc98::machine();
    // Here the planes give the colour directly, and the palette from SetUp must have no effect.
    m.analog_mode = 0;
    // Colours 0..15 in the first 16 pixels of line 0: bit k of n in plane k.
    for (int plane = 0; plane < 4; ++plane) {
        uint16_t bits = 0;
        // Pixel n is bit 15 - n of the word, the high byte being the first on screen. Plane 0 gets
        // the odd colours, 0x5555, and plane 3 gets 0x00FF.
        for (int n = 0; n < 16; ++n)
            if ((n >> plane) & 1) bits = static_cast<uint16_t>(bits | (0x8000 >> n));
        m.vram[0][plane][0] = static_cast<uint8_t>(bits >> 8);
        m.vram[0][plane][1] = static_cast<uint8_t>(bits & 0xFF);
    }
    const RgbImage image = render_screen(m);
    for (int n = 0; n < 16; ++n) {
        // Plane 1 is red, plane 2 green and plane 0 blue, so colour 6 is yellow. Plane 3 adds
        // nothing: colour 9 looks like colour 1, and 8 is black like 0.
        const uint8_t* p = image.rgb.data() + n * 3;
        EXPECT_EQ(p[0], (n & 2) ? 255 : 0) << "red of colour " << n;
        EXPECT_EQ(p[1], (n & 4) ? 255 : 0) << "green of colour " << n;
        EXPECT_EQ(p[2], (n & 1) ? 255 : 0) << "blue of colour " << n;
    }
}

TEST_F(RenderTest, FourThreeViewAndScaleAreNearestNeighbour) {
    const pc98::MachineState& m = pc98::machine();
    const RgbImage square = render_screen(m);
    RenderOptions options;
    // 4:3 stretches 400 lines to 480, and the scale then doubles both sides to 1280 x 960.
    options.aspect_4_3 = true;
    options.scale = 2;
    const RgbImage view = render_screen(m, options);
    ASSERT_EQ(view.width, 1280);
    ASSERT_EQ(view.height, 960);
    for (int v = 0; v < 960; ++v) {
        // The scale is undone first, so both rows of a pair show the same line; then six rows
        // share five lines, 0 to 5 reading 0, 0, 1, 2, 3, 4. Row 959 gives 479 * 400 / 480 = 399,
        // the last line.
        const std::vector<uint8_t> source = row(square, (v / 2) * 400 / 480);
        const std::vector<uint8_t> out = row(view, v);
        for (int x = 0; x < 1280; ++x)
            ASSERT_EQ(0, std::memcmp(&out[x * 3], &source[(x / 2) * 3], 3)) << "pixel " << x << ", " << v;
    }
}

}  // namespace
