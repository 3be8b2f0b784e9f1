// SPDX-License-Identifier: MIT
// The screen capture: the save area read back from the drawing page's planes
// into the capture buffer, one colour number a byte, with the seed lines the
// encoder looks back into.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "display/pc98.h"
#include "encode/encode.h"
#include "platform/hardware.h"
#include "runtime/types.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

using CaptureTest = MachineTest;

// The capture as it is defined: the area lines cleared, then each plane
// merged in turn (plane 3 in 16 colours, then 2, 1, 0), every pixel byte
// shifted left by one with the plane's bit coming in at the bottom.
std::vector<uint8_t> reference_area(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint16_t colours) {
    std::vector<uint8_t> area(size_t{w} * h, 0);
    for (int plane = colours == 16 ? 3 : 2; plane >= 0; --plane) {
        const uint8_t* bytes = pc98::page_plane(0, plane);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t at = (y0 + y) * plane_line_bytes + (x0 + x) / 8;
                const uint8_t bit = (bytes[at] >> (7 - (x0 + x) % 8)) & 1;
                uint8_t& pixel = area[size_t{y} * w + x];
                pixel = static_cast<uint8_t>(pixel * 2 + bit);
            }
    }
    return area;
}

TEST_F(CaptureTest, PixelsAreThePlanesBitsFirstPlaneHighest) {
    // read_planes merges all planes in one pass; it stands for the clearing
    // of the area lines and the plane-by-plane merge.
    std::mt19937 rng(7);
    for (int k = 0; k < 4; ++k) {
        uint8_t* plane = pc98::page_plane(0, k);
        for (uint32_t i = 0; i < plane_shown_bytes; ++i) plane[i] = static_cast<uint8_t>(rng());
    }
    struct Case {
        uint16_t colours;
        uint16_t origin_x, origin_y, width, height;
    };
    // Lines of whole 16-byte pieces, of pieces and single bytes, and of
    // single bytes alone.
    const Case cases[] = {{16, 0, 0, 640, 400}, {16, 8, 3, 24, 5},   {8, 16, 390, 40, 10}, {8, 0, 0, 8, 1},
                          {8, 0, 0, 640, 400},  {16, 64, 2, 264, 3}, {8, 8, 1, 200, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, " << c.width << "x" << c.height);
        program_.image.colour_count = c.colours;
        program_.image.origin_x = c.origin_x;
        program_.image.origin_y = c.origin_y;
        program_.image.width = c.width;
        program_.image.height = c.height;
        std::vector<uint8_t> buffer(size_t{c.width} * (c.height + 2) + 16, 0xEE);
        program_.memory.work_block = buffer.data();
        capture_page(program_.image, program_.memory);

        const std::vector<uint8_t> area = reference_area(c.origin_x, c.origin_y, c.width, c.height, c.colours);
        const size_t seed_bytes = 2u * c.width;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + seed_bytes, buffer.begin() + seed_bytes + area.size()), area);
        // Both seed lines repeat the area's first two pixels.
        for (size_t i = 0; i < seed_bytes; ++i) ASSERT_EQ(buffer[i], area[i % 2]) << "seed byte " << i;
        for (size_t i = seed_bytes + area.size(); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
    }
}

}  // namespace
}  // namespace ku98::test
