// SPDX-License-Identifier: MIT
// Colour reduction onto the palette grid, with and without error diffusion.
#include "imaging/quantize.h"

#include "imaging/palette_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pictures.h"

namespace {

using imaging::Dither;
using imaging::ReducedImage;
using imaging::reduce_to_16_colours;
using imaging::reduce_to_256_colours;

// Reduces small generated pictures to 16 or 256 colours and checks the index, the palette and the
// visible error that come out. A test fills a packed RGB buffer, passes it to a reduction, and
// turns the result back into RGB to compare it with the input, byte for byte where no loss is
// allowed and through seen_error where some is. The two depths need different expansions:
// 16-colour palettes hold levels 0 to 15, which expand multiplies by 17, while 256-colour palettes
// hold whole bytes, which expand_256 copies. The tests share no state, so they can run in any
// order.
std::vector<uint8_t> expand(const ReducedImage& image) {
    std::vector<uint8_t> rgb(image.index.size() * 3);
    for (size_t i = 0; i < image.index.size(); ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(image.palette[image.index[i]][c] * 17);
    return rgb;
}

// The ASSERT macros leave only this helper, not the test that called it, so a caller goes on after
// a failure here. A test that then reads a palette entry by number has to assert the colour count
// itself.
void expect_well_formed(const ReducedImage& image, int width, int height) {
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    ASSERT_EQ(image.index.size(), static_cast<size_t>(width) * height);
    ASSERT_GE(image.colours, 1);
    ASSERT_LE(image.colours, 16);
    // The bound is the count of colours in use, not 16: an index into the unused tail of the
    // palette would still expand to a colour and go unnoticed.
    for (uint8_t i : image.index) ASSERT_LT(i, image.colours);
    for (const auto& entry : image.palette)
        for (uint8_t level : entry) ASSERT_LE(level, 15);
}

// Both pictures are blurred the same way before they are compared, so dither noise that averages
// to the right colour counts as little error. The byte count divided by 3 is the number of pixels.
double seen_error(const std::vector<uint8_t>& reduced, const std::vector<uint8_t>& original, int width,
                  int height) {
    const auto a = ku98::test::seen_from_afar(reduced, width, height);
    const auto b = ku98::test::seen_from_afar(original, width, height);
    return imaging::mean_delta_e(a.data(), b.data(), a.size() / 3);
}

TEST(ReduceTo16Colours, PictureOfGridColoursComesBackExact) {
    // 16 grid colours (level x 17), including black and white, in stripes.
    const int width = 64, height = 8;
    std::vector<uint8_t> rgb(width * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Sixteen stripes of 4 pixels fill a row of 64, and each row is shifted by one stripe,
            // so every row holds all 16 colours. Red is k itself, which keeps them distinct. For k
            // = 3 the levels are 3, 5 and 12, stored as 51, 85 and 204.
            const int k = (x / 4 + y) % 16;
            const uint8_t levels[3] = {static_cast<uint8_t>(k), static_cast<uint8_t>((k * 7) % 16),
                                       static_cast<uint8_t>(15 - k)};
            for (int c = 0; c < 3; ++c) rgb[(y * width + x) * 3 + c] = static_cast<uint8_t>(levels[c] * 17);
        }
    // With each colour in the palette there is no error to pass on, so diffusion has to give the
    // same exact picture as plain mapping.
    for (Dither dither : {Dither::none, Dither::error_diffusion}) {
        const ReducedImage out = reduce_to_16_colours(rgb.data(), width, height, dither);
        expect_well_formed(out, width, height);
        EXPECT_EQ(out.colours, 16);
        // The comparison is made on RGB, not on indices, because the test leaves the order of the
        // palette open.
        EXPECT_EQ(expand(out), rgb);
    }
}

// Levels are 17 apart, so the midpoint between 0 and 1 is 8.5, and the bytes 8 and 9 fall on
// either side of it. Red 100 is 2 away from level 6 (102) and 15 away from level 5 (85).
TEST(ReduceTo16Colours, SingleColourOffTheGridSnapsToNearestLevel) {
    std::vector<uint8_t> rgb(10 * 3 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 100;  // 100 / 17 = 5.9 -> level 6
        rgb[i + 1] = 8;   // below half a step -> 0
        rgb[i + 2] = 9;   // above half a step -> 1
    }
    const ReducedImage out = reduce_to_16_colours(rgb.data(), 10, 3, Dither::none);
    expect_well_formed(out, 10, 3);
    ASSERT_EQ(out.colours, 1);
    EXPECT_EQ(out.palette[0][0], 6);
    EXPECT_EQ(out.palette[0][1], 0);
    EXPECT_EQ(out.palette[0][2], 1);
}

TEST(ReduceTo16Colours, ManyColourPicturesGiveValidIndicesAndLevels) {
    const int width = 160, height = 120;
    const std::vector<uint8_t> pictures[] = {ku98::test::make_photo(width, height),
                                             ku98::test::make_drawing(width, height)};
    for (const auto& rgb : pictures)
        for (Dither dither : {Dither::none, Dither::error_diffusion}) {
            const ReducedImage out = reduce_to_16_colours(rgb.data(), width, height, dither);
            expect_well_formed(out, width, height);
            // Both pictures must fill the whole palette; a reduction that stopped at fewer colours
            // would pass the checks of form above.
            EXPECT_EQ(out.colours, 16);
            // No two entries alike: a duplicate would waste one of the 16.
            for (int i = 0; i < out.colours; ++i)
                for (int j = i + 1; j < out.colours; ++j)
                    EXPECT_NE(std::memcmp(out.palette[i], out.palette[j], 3), 0) << i << " " << j;
            // Unused entries stay black.
            for (int i = out.colours; i < 16; ++i)
                EXPECT_EQ(out.palette[i][0] | out.palette[i][1] | out.palette[i][2], 0);
        }
}

TEST(ReduceTo16Colours, ErrorDiffusionFollowsAGradientBetterThanNearestColour) {
    // A smooth two-channel gradient has far more shades than 16 colours: plain
    // mapping bands it, diffusion keeps the local averages.
    const int width = 256, height = 64;
    std::vector<uint8_t> rgb(width * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = (static_cast<size_t>(y) * width + x) * 3;
            // No channel wraps: red ends at 255, green at 127 + 63 = 190, and blue falls from 255
            // to 0. A wrap would put a hard edge into the gradient.
            rgb[i] = static_cast<uint8_t>(x);
            rgb[i + 1] = static_cast<uint8_t>(x / 2 + y);
            rgb[i + 2] = static_cast<uint8_t>(255 - x);
        }
    const auto none = expand(reduce_to_16_colours(rgb.data(), width, height, Dither::none));
    const auto diffused = expand(reduce_to_16_colours(rgb.data(), width, height, Dither::error_diffusion));
    const double none_error = seen_error(none, rgb, width, height);
    const double diffused_error = seen_error(diffused, rgb, width, height);
    // The margin asks for a clear gain, not a lucky one: if plain mapping had an error of 5.0,
    // diffusion would have to stay below 3.0.
    EXPECT_LT(diffused_error, 0.6 * none_error) << "none " << none_error << ", diffused " << diffused_error;
}

TEST(ReduceTo16Colours, NearestColourIsTheOneThatLooksNearest) {
    // A saturated colour and two grid colours: the first differs mostly in
    // chroma, which the eye forgives in saturated colours, the second in
    // lightness or hue. The plain CIELAB distance is shorter to the second
    // (by 1.2 to 2.3 times); the perceived difference (CIEDE2000, 1.6 to 2.4
    // times smaller) to the first, which is what the mapping must take.
    struct Case {
        const char* what;
        uint8_t pixel[3];
        uint8_t looks_nearest[3], plainly_nearest[3];  // 4-bit levels
    };
    const Case cases[] = {
        {"blue", {30, 19, 242}, {0, 0, 15}, {3, 2, 15}},
        {"red", {233, 44, 34}, {13, 4, 3}, {15, 4, 3}},
        {"green", {56, 168, 40}, {1, 10, 0}, {2, 9, 1}},
        {"yellow", {200, 224, 55}, {12, 13, 5}, {11, 12, 2}},
    };
    for (const Case& c : cases) {
        imaging::FixedPalette two;
        // The plainly nearest colour is entry 0 and the one that looks nearest is entry 1, so a
        // mapping that just falls back to the first entry fails too. For blue the entries are (51,
        // 34, 255) and (0, 0, 255).
        two.size = 2;
        for (int k = 0; k < 3; ++k) {
            two.colour[0][k] = static_cast<uint8_t>(c.plainly_nearest[k] * 17);
            two.colour[1][k] = static_cast<uint8_t>(c.looks_nearest[k] * 17);
        }
        std::vector<uint8_t> rgb;
        for (int i = 0; i < 8; ++i) rgb.insert(rgb.end(), c.pixel, c.pixel + 3);
        imaging::ReduceSettings s;
        // The settings hold a pointer to the palette, so the palette has to live until
        // reduce_picture returns; both are locals of the same loop pass.
        s.palette = &two;
        const ReducedImage out = imaging::reduce_picture(rgb.data(), 4, 2, s);
        ASSERT_EQ(out.colours, 2) << c.what;
        for (uint8_t i : out.index) EXPECT_EQ(i, 1) << c.what;
    }
}

TEST(ReduceTo16Colours, SamePictureGivesSameResult) {
    const auto rgb = ku98::test::make_photo(97, 61);  // odd sizes: serpentine rows of both directions
    for (Dither dither : {Dither::none, Dither::error_diffusion}) {
        const ReducedImage a = reduce_to_16_colours(rgb.data(), 97, 61, dither);
        const ReducedImage b = reduce_to_16_colours(rgb.data(), 97, 61, dither);
        EXPECT_EQ(a.index, b.index);
        // The comparison covers the whole palette array, so entries beyond the colour count must
        // be the same in both runs as well.
        EXPECT_EQ(std::memcmp(a.palette, b.palette, sizeof a.palette), 0);
        EXPECT_EQ(a.colours, b.colours);
    }
}

// A null picture, a zero width and a negative height each give a result of width 0, which is how a
// caller can tell that there was nothing to reduce. A single pixel is the smallest valid picture,
// and diffusion has no neighbour there to pass an error to.
TEST(ReduceTo16Colours, NoPictureGivesEmptyResult) {
    const uint8_t pixel[3] = {1, 2, 3};
    EXPECT_EQ(reduce_to_16_colours(nullptr, 4, 4, Dither::none).width, 0);
    EXPECT_EQ(reduce_to_16_colours(pixel, 0, 1, Dither::none).width, 0);
    EXPECT_EQ(reduce_to_16_colours(pixel, 1, -1, Dither::error_diffusion).width, 0);
    const ReducedImage one = reduce_to_16_colours(pixel, 1, 1, Dither::error_diffusion);
    expect_well_formed(one, 1, 1);
}

// The 256-colour reduction works on 8-bit levels: the palette holds bytes.
std::vector<uint8_t> expand_256(const ReducedImage& image) {
    std::vector<uint8_t> rgb(image.index.size() * 3);
    // The bytes are copied unscaled: the factor 17 used for the 16-colour palettes would overflow
    // a byte for values above 15.
    for (size_t i = 0; i < image.index.size(); ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = image.palette[image.index[i]][c];
    return rgb;
}

TEST(ReduceTo256Colours, PictureOfAtMost256ColoursComesBackExact) {
    // 256 distinct colours off the 4-bit grid, each a 2 x 2 block.
    const int width = 64, height = 32;
    std::vector<uint8_t> rgb(width * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Both y / 2 and x / 4 run from 0 to 15, so k takes each value from 0 to 255, and red
            // alone keeps the colours apart. At x = 20, y = 6, k is 3 * 16 + 5 = 53 and the colour
            // is (53, 202, 204).
            const int k = (y / 2) * 16 + x / 4;
            const uint8_t colour[3] = {static_cast<uint8_t>(k), static_cast<uint8_t>(255 - k),
                                       static_cast<uint8_t>((k * 37) % 251)};
            std::memcpy(&rgb[(static_cast<size_t>(y) * width + x) * 3], colour, 3);
        }
    for (Dither dither : {Dither::none, Dither::error_diffusion}) {
        const ReducedImage out = reduce_to_256_colours(rgb.data(), width, height, dither);
        ASSERT_EQ(out.width, width);
        EXPECT_EQ(out.colours, 256);
        EXPECT_EQ(expand_256(out), rgb);
    }
}

TEST(ReduceTo256Colours, ManyColoursGiveDistinctEntriesAndBeat16Colours) {
    const int width = 160, height = 120;
    const std::vector<uint8_t> pictures[] = {ku98::test::make_photo(width, height),
                                             ku98::test::make_drawing(width, height)};
    for (const auto& rgb : pictures)
        for (Dither dither : {Dither::none, Dither::error_diffusion}) {
            const ReducedImage out = reduce_to_256_colours(rgb.data(), width, height, dither);
            ASSERT_EQ(out.index.size(), static_cast<size_t>(width) * height);
            // Every entry is used when the picture has more colours.
            std::vector<uint32_t> distinct;
            // Each colour is packed into one number so that sorting puts equal colours side by
            // side; std::unique removes only neighbouring duplicates.
            for (size_t i = 0; i < rgb.size(); i += 3) distinct.push_back((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
            std::sort(distinct.begin(), distinct.end());
            const auto kinds = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
            EXPECT_EQ(out.colours, std::min<ptrdiff_t>(kinds, 256));
            for (uint8_t i : out.index) ASSERT_LT(i, out.colours);
            for (int i = 0; i < out.colours; ++i)
                for (int j = i + 1; j < out.colours; ++j)
                    ASSERT_NE(std::memcmp(out.palette[i], out.palette[j], 3), 0) << i << " " << j;
            const double error_256 = seen_error(expand_256(out), rgb, width, height);
            const double error_16 =
                seen_error(expand(reduce_to_16_colours(rgb.data(), width, height, dither)), rgb, width, height);
            EXPECT_LT(error_256, 0.6 * error_16) << "256: " << error_256 << ", 16: " << error_16;
        }
}

TEST(ReduceTo256Colours, JustTooManyColoursLoseOnlyOne) {
    // 257 distinct colours, each a 2 x 2 block: 256 entries keep all but
    // the two nearest exact (those two may share the entry between them).
    const int width = 2 * 257, height = 2;
    std::vector<uint8_t> rgb(width * height * 3);
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y) {
            // k runs from 0 to 256. Red wraps at the last one, so green tells it apart: it is 7
            // for k up to 255 and 135 for k = 256, which makes that colour (0, 135, 185) against
            // (0, 7, 0) for k = 0.
            const int k = x / 2;
            const uint8_t colour[3] = {static_cast<uint8_t>(k % 256), static_cast<uint8_t>(k / 256 * 128 + 7),
                                       static_cast<uint8_t>((k * 37) % 251)};
            std::memcpy(&rgb[(static_cast<size_t>(y) * width + x) * 3], colour, 3);
        }
    const ReducedImage out = reduce_to_256_colours(rgb.data(), width, height, Dither::none);
    ASSERT_EQ(out.width, width);
    EXPECT_EQ(out.colours, 256);
    const std::vector<uint8_t> back = expand_256(out);
    int lost = 0;
    // A block is two pixels wide, so block k starts at byte 6 * k of the first row, and one pixel
    // stands for the block. Two losses are allowed because the merged pair may get a colour
    // between them.
    for (int k = 0; k < 257; ++k) lost += std::memcmp(&back[6 * k], &rgb[6 * k], 3) != 0;
    EXPECT_LE(lost, 2);
}

TEST(ReduceTo256Colours, FixedPaletteMapsEachColourToItsOwnEntry) {
    // A palette of 256 spread colours, one of them twice; a picture of those
    // colours in a scrambled order takes each colour's own entry, the first
    // of the two for the doubled one.
    imaging::FixedPalette palette;
    palette.size = 256;
    for (int e = 0; e < 256; ++e) {
        // The factor 73 is odd, so red differs for all 256 values of e, and the only double is the
        // one copied in below.
        palette.colour[e][0] = static_cast<uint8_t>((e * 73) % 256);
        palette.colour[e][1] = static_cast<uint8_t>((e * 151 + 40) % 256);
        palette.colour[e][2] = static_cast<uint8_t>((e / 16) * 17);
    }
    std::memcpy(palette.colour[200], palette.colour[10], 3);
    const int width = 96, height = 64;
    std::vector<uint8_t> rgb(width * height * 3);
    std::vector<int> wanted(width * height);
    for (int i = 0; i < width * height; ++i) {
        int e = (i * 109 + i / 7) % 256;
        std::memcpy(&rgb[3 * i], palette.colour[e], 3);
        // Indices are compared here, not colours: entries 10 and 200 hold the same bytes, so only
        // the number shows which of them was taken.
        wanted[i] = e == 200 ? 10 : e;
    }
    imaging::ReduceSettings settings;
    settings.colours = 256;
    // These colours lie off the 4-bit grid, such as red 73 in entry 1, between 68 and 85, so the
    // snap to 16 levels has to be off for them to be matched exactly.
    settings.grid_4bit = false;
    settings.palette = &palette;
    const ReducedImage out = imaging::reduce_picture(rgb.data(), width, height, settings);
    ASSERT_EQ(out.index.size(), wanted.size());
    for (int i = 0; i < width * height; ++i) ASSERT_EQ(out.index[i], wanted[i]) << "pixel " << i;
}

TEST(ReduceTo256Colours, SamePictureGivesSameResult) {
    const auto rgb = ku98::test::make_photo(97, 61);
    const ReducedImage a = reduce_to_256_colours(rgb.data(), 97, 61, Dither::error_diffusion);
    const ReducedImage b = reduce_to_256_colours(rgb.data(), 97, 61, Dither::error_diffusion);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(std::memcmp(a.palette, b.palette, sizeof a.palette), 0);
}

}  // namespace
