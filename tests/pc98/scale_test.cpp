// SPDX-License-Identifier: MIT
// Scaling a picture down to fit the screen: the size it takes, and the
// colours an area filter in linear light gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging/scale.h"

namespace {

TEST(FittedSize, KeepsTheShapeAndNeverGrows) {
    struct Case {
        int width, height, max_width, max_height, fitted_width, fitted_height;
    };
    const Case cases[] = {
        {1280, 800, 640, 400, 640, 400}, {700, 400, 640, 400, 640, 366},  {512, 512, 640, 400, 400, 400},
        {512, 512, 640, 800, 512, 512},  {300, 200, 640, 400, 300, 200},  {8192, 1, 640, 400, 640, 1},
        {1, 8192, 640, 400, 1, 400},     {2000, 4000, 640, 800, 400, 800}, {641, 400, 640, 400, 640, 399},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        imaging::fitted_size(c.width, c.height, c.max_width, c.max_height, &w, &h);
        EXPECT_EQ(w, c.fitted_width) << c.width << " x " << c.height;
        EXPECT_EQ(h, c.fitted_height) << c.width << " x " << c.height;
    }
}

std::vector<uint8_t> filled(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
    return rgb;
}

TEST(ScaleToFit, AnEvenColourStaysTheSameAtAnyRatio) {
    for (int value : {0, 1, 17, 100, 128, 200, 254, 255}) {
        const auto level = static_cast<uint8_t>(value);
        const std::vector<uint8_t> rgb = filled(997, 613, level, static_cast<uint8_t>(255 - level), 60);
        const imaging::ScaledPicture out = imaging::scale_to_fit(rgb.data(), 997, 613, 640, 400);
        ASSERT_EQ(out.width, 640);
        ASSERT_EQ(out.rgb.size(), static_cast<size_t>(out.width) * out.height * 3);
        EXPECT_EQ(out.rgb, filled(out.width, out.height, level, static_cast<uint8_t>(255 - level), 60)) << value;
    }
}

TEST(ScaleToFit, FineDetailAveragesInLinearLightAndEdgesStaySharp) {
    // A 1280 x 800 picture: the left half a black and white checkerboard of
    // single pixels, the right half red.
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1280; ++x) {
            const uint8_t grey = (x + y) % 2 ? 255 : 0;
            if (x < 640) rgb.insert(rgb.end(), {grey, grey, grey});
            else rgb.insert(rgb.end(), {255, 0, 0});
        }
    const imaging::ScaledPicture out = imaging::scale_to_fit(rgb.data(), 1280, 800, 640, 400);
    ASSERT_EQ(out.width, 640);
    ASSERT_EQ(out.height, 400);
    // Half the light of white is sRGB 188, not the 128 of a mean of bytes.
    for (int x : {0, 100, 319}) EXPECT_EQ(out.rgb[(200 * 640 + x) * 3], 188) << x;
    EXPECT_EQ(out.rgb[(200 * 640 + 320) * 3], 255);
    EXPECT_EQ(out.rgb[(200 * 640 + 320) * 3 + 1], 0);
}

TEST(ScaleToFit, APictureThatFitsIsPassedOnAsItIs) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 30 * 20 * 3; ++i) rgb.push_back(static_cast<uint8_t>(i * 7));
    const imaging::ScaledPicture out = imaging::scale_to_fit(rgb.data(), 30, 20, 640, 400);
    EXPECT_EQ(out.width, 30);
    EXPECT_EQ(out.height, 20);
    EXPECT_EQ(out.rgb, rgb);
}

}  // namespace
