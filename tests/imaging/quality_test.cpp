// SPDX-License-Identifier: MIT
// How close the 16-colour reduction comes to the original, in CIELAB, beside
// ImageMagick's reduction to 16 colours with its palette snapped to the same
// 4-bit levels, on a generated photo and a generated drawing. Each pixel is
// compared as it is (delta E), and the pictures as seen from a little way off
// (both blurred), which is what error diffusion is for. The figures are
// printed; the reduction must be at least as good on each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/monitor/processes.h"
#include "tests/imaging/pictures.h"
#include "tests/imaging/png_fixture.h"
#include "tests/support/support.h"
#include "imaging/png.h"
#include "imaging/quantize.h"

namespace {

using imaging::Dither;

constexpr int width = 640;
constexpr int height = 400;

std::vector<uint8_t> expand(const imaging::ReducedImage& image) {
    std::vector<uint8_t> rgb(image.index.size() * 3);
    for (size_t i = 0; i < image.index.size(); ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(image.palette[image.index[i]][c] * 17);
    return rgb;
}

struct Figures {
    double pixel;  // mean delta E, pixel by pixel
    double afar;   // mean delta E of the blurred pictures
};

Figures measure(const std::vector<uint8_t>& reduced, const std::vector<uint8_t>& original) {
    const size_t pixels = original.size() / 3;
    const auto a = ku98::test::seen_from_afar(reduced, width, height);
    const auto b = ku98::test::seen_from_afar(original, width, height);
    return {imaging::mean_delta_e(reduced.data(), original.data(), pixels),
            imaging::mean_delta_e(a.data(), b.data(), pixels)};
}

// ImageMagick's 16 colours, each level snapped to the nearest of the 16.
std::vector<uint8_t> imagemagick_16(const ku98::test::TempDir& dir, const std::string& in, const char* dither) {
    const std::string out = dir.file(std::string("im-") + dither + ".png");
    const std::string command = "timeout 60 convert '" + in + "' -dither " + dither + " -colors 16 'PNG24:" + out + "'";
    if (std::system(command.c_str()) != 0) return {};
    imaging::PngPicture picture;
    std::string error;
    if (imaging::read_png(out, width, height, true, &picture, &error) != imaging::PngStatus::ok) return {};
    for (uint8_t& level : picture.rgb) level = static_cast<uint8_t>((level + 8) / 17 * 17);
    return picture.rgb;
}

TEST(ReductionQuality, AtLeastAsGoodAsImageMagickOnAPhotoAndADrawing) {
    if (!ku98::test::program_on_path("convert")) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    ku98::test::TempDir dir;
    const struct {
        const char* name;
        std::vector<uint8_t> rgb;
    } pictures[] = {{"photo", ku98::test::make_photo(width, height)},
                    {"drawing", ku98::test::make_drawing(width, height)}};
    std::printf("mean CIELAB delta E (pixel by pixel / seen from afar)\n");
    for (const auto& picture : pictures) {
        const std::string in = dir.file(std::string(picture.name) + ".png");
        ASSERT_TRUE(ku98::test::write_png_file(in, width, height, PNG_COLOR_TYPE_RGB, picture.rgb));
        const auto none = measure(
            expand(imaging::reduce_to_16_colours(picture.rgb.data(), width, height, Dither::none)), picture.rgb);
        const auto diffused = measure(
            expand(imaging::reduce_to_16_colours(picture.rgb.data(), width, height, Dither::error_diffusion)),
            picture.rgb);
        const auto im_none_rgb = imagemagick_16(dir, in, "None");
        const auto im_diffused_rgb = imagemagick_16(dir, in, "FloydSteinberg");
        ASSERT_EQ(im_none_rgb.size(), picture.rgb.size());
        ASSERT_EQ(im_diffused_rgb.size(), picture.rgb.size());
        const auto im_none = measure(im_none_rgb, picture.rgb);
        const auto im_diffused = measure(im_diffused_rgb, picture.rgb);
        std::printf("  %-8s no dither: %6.3f / %6.3f   ImageMagick %6.3f / %6.3f\n", picture.name, none.pixel,
                    none.afar, im_none.pixel, im_none.afar);
        std::printf("  %-8s diffusion: %6.3f / %6.3f   ImageMagick %6.3f / %6.3f\n", picture.name, diffused.pixel,
                    diffused.afar, im_diffused.pixel, im_diffused.afar);
        EXPECT_LE(none.pixel, im_none.pixel) << picture.name;
        EXPECT_LE(none.afar, im_none.afar) << picture.name;
        EXPECT_LE(diffused.pixel, im_diffused.pixel) << picture.name;
        EXPECT_LE(diffused.afar, im_diffused.afar) << picture.name;
    }
    std::fflush(stdout);
}

}  // namespace
