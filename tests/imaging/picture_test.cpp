// SPDX-License-Identifier: MIT
// The picture reader on files that ImageMagick writes, as people's pictures
// come from other programs: every format and depth it reads comes back as
// the original's colours, the EXIF orientation and a colour profile are
// applied, and damaged or oversized files are refused with a reason.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/picture.h"
#include "tests/imaging/png_fixture.h"
#include "tests/monitor/processes.h"
#include "tests/support/support.h"

namespace {

using imaging::Picture;
using imaging::PictureForm;
using imaging::PictureStatus;

// The sides differ so that a quarter turn shows in the dimensions as well as in the pixels. The
// limit test expects the literal text "24 x 16" in an error, so a new size has to be changed there
// too.
constexpr int width = 24;
constexpr int height = 16;

// Eight colours in blocks, with no two rows alike, so that a turned or
// mirrored picture is told from the original.
std::vector<uint8_t> source_picture() {
    // The profile test scans for a pixel whose red is 128 and has no bound on its loop. The grey
    // entry must therefore stay, and it should remain the one colour with that red level.
    static const uint8_t colours[8][3] = {{0, 0, 0},     {255, 255, 255}, {200, 30, 40},  {20, 160, 60},
                                          {30, 60, 220}, {240, 220, 20},  {128, 128, 128}, {90, 40, 140}};
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // At x = 5, y = 3 this is 1 + 1 + 1 = 3, the green entry. Without the x > y term, rows
            // 0 to 2 would be the same, as y / 3 is 0 in each; with it, the step in a row moves
            // one pixel right for each row down.
            const uint8_t* c = colours[(x / 4 + y / 3 + (x > y ? 1 : 0)) % 8];
            rgb.insert(rgb.end(), c, c + 3);
        }
    return rgb;
}

// Averages the absolute difference over bytes, not pixels: {10, 20, 30} against {10, 26, 30} gives
// 6 / 3 = 2.
double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // A wrong size or an empty picture gives a value far above each tolerance used here, so it
    // fails the comparison instead of reading past the shorter vector or dividing by zero.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double total = 0;
    for (size_t i = 0; i < a.size(); ++i) total += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return total / static_cast<double>(a.size());
}

// Gives each test its own temporary directory with the source picture in it. A return from SetUp
// does not stop the test body, so each test has to look at missing_ before it calls convert().
class PictureFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ku98::test::program_on_path("convert")) {
            missing_ = true;
            return;
        }
        source_ = dir_.file("source.png");
        // A fatal failure here keeps gtest from running the test body, so no test goes on without
        // its source file.
        ASSERT_TRUE(ku98::test::write_png_file(source_, width, height, PNG_COLOR_TYPE_RGB, source_picture()));
    }
    // The source converted by ImageMagick with the given options to a file
    // of the given name (its extension, or a prefix such as BMP3:, chooses
    // the format).
    std::string convert(const std::string& options, const std::string& out_name, const std::string& prefix = "") {
        // The path is returned without the prefix, which is meant for ImageMagick alone and is not
        // part of the file's name.
        const std::string out = dir_.file(out_name);
        // The options go in unquoted so that the shell splits them into words; a caller that
        // passes a path among them has to quote it itself. The paths quoted here must not contain
        // a single quote.
        const std::string command =
            "timeout 60 convert '" + source_ + "' " + options + " '" + prefix + out + "' 2>/dev/null";
        // ASSERT cannot be used in a function that returns a value, so a failed or timed-out
        // conversion is recorded and the path is still returned. The command is printed because
        // convert's own messages are thrown away.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }
    bool missing_ = false;
    ku98::test::TempDir dir_;
    std::string source_;
};

TEST_F(PictureFiles, EveryFormatAndDepthGivesTheColoursBack) {
    if (missing_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    // A tolerance of 0.0 asks for the exact bytes back, also from the 16-bit files, whose samples
    // must come down to the 8-bit levels they were made from. RGB565 keeps 5 or 6 bits a channel,
    // in steps of about 8 or 4 levels, so it is allowed some rounding.
    const struct {
        const char* name;
        const char* options;
        const char* prefix;
        const char* format;
        double tolerance;  // mean difference of a level allowed (lossy formats)
    } cases[] = {
        {"a.jpg", "-quality 95", "", "JPEG", 6.0},
        {"progressive.jpg", "-quality 95 -interlace JPEG", "", "JPEG", 6.0},
        {"cmyk.jpg", "-colorspace CMYK -quality 95", "", "JPEG", 8.0},
        {"a.webp", "-define webp:lossless=true", "", "WebP", 0.0},
        {"lossy.webp", "-quality 100", "", "WebP", 12.0},
        {"a.gif", "", "", "GIF", 0.0},
        {"interlaced.gif", "-interlace GIF", "", "GIF", 0.0},
        {"a24.bmp", "-type TrueColor", "BMP3:", "BMP", 0.0},
        {"a32.bmp", "-type TrueColorAlpha -alpha on -channel A -evaluate set 100% +channel", "BMP:", "BMP", 0.0},
        {"a8.bmp", "-type Palette", "BMP3:", "BMP", 0.0},
        {"rle8.bmp", "-type Palette -compress RLE", "BMP3:", "BMP", 0.0},
        {"a16.bmp", "-define bmp:subtype=RGB565", "BMP:", "BMP", 4.0},
        {"a.tif", "", "", "TIFF", 0.0},
        {"lzw16.tif", "-depth 16 -compress LZW", "", "TIFF", 0.0},
        {"palette.tif", "-type Palette", "", "TIFF", 0.0},
        {"a16.png", "-depth 16", "PNG48:", "PNG", 0.0},
    };
    const std::vector<uint8_t> original = source_picture();
    for (const auto& c : cases) {
        const std::string path = convert(c.options, c.name, c.prefix);
        // Declared inside the loop so that nothing read from one format can make the next one
        // pass.
        Picture picture;
        std::string error;
        ASSERT_EQ(imaging::read_picture(path, {}, PictureForm::rgb, &picture, &error), PictureStatus::ok)
            << c.name << ": " << error;
        EXPECT_STREQ(picture.format, c.format) << c.name;
        ASSERT_EQ(picture.width, width) << c.name;
        ASSERT_EQ(picture.height, height) << c.name;
        EXPECT_LE(mean_difference(picture.rgb, original), c.tolerance) << c.name;
    }
}

TEST_F(PictureFiles, IndexedFilesKeepTheirColourNumbersAndTrueColourOnesSayTheyHaveNone) {
    if (missing_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    const std::vector<uint8_t> original = source_picture();
    for (const char* name : {"i.gif", "i.bmp"}) {
        const std::string path = convert("-type Palette", name, std::string(name) == "i.bmp" ? "BMP3:" : "");
        Picture picture;
        std::string error;
        ASSERT_EQ(imaging::read_picture(path, {}, PictureForm::indexed, &picture, &error), PictureStatus::ok)
            << name << ": " << error;
        ASSERT_TRUE(picture.indexed);
        // The source uses eight colours, so a smaller palette would have lost some; a writer may
        // pad it to more.
        ASSERT_GE(picture.palette_size, 8);
        for (size_t i = 0; i < picture.index.size(); ++i) {
            // Checked before the lookup below, which would otherwise use a number beyond the
            // palette's entries.
            ASSERT_LT(picture.index[i], picture.palette_size);
            // Colours are compared through the palette because the writer is free to number them
            // in its own order. Pixel i has its three bytes at 3 * i in the original.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(picture.palette[picture.index[i]][c], original[3 * i + c]) << name;
        }
    }
    const std::string jpeg = convert("", "t.jpg");
    Picture picture;
    std::string error;
    // The same JPEG is refused when colour numbers are demanded, but read as true colour when the
    // form is natural.
    EXPECT_EQ(imaging::read_picture(jpeg, {}, PictureForm::indexed, &picture, &error), PictureStatus::not_indexed);
    EXPECT_NE(error.find("not an indexed picture"), std::string::npos) << error;
    EXPECT_EQ(imaging::read_picture(jpeg, {}, PictureForm::natural, &picture, &error), PictureStatus::ok);
    EXPECT_FALSE(picture.indexed);
}

// A JPEG with an EXIF segment of one tag, the orientation, after its start:
// ImageMagick writes the orientation into TIFF files only.
std::string with_exif_orientation(const std::string& path, uint8_t orientation) {
    const std::vector<uint8_t> jpeg = ku98::test::read_file(path);
    // The length 34 counts itself and the 32 bytes after it, but not the FF E1 marker. "MM" makes
    // the numbers big-endian; the directory at offset 8 has one entry, tag 0x0112 of type 3 (a
    // 16-bit number). Its value fills the first two bytes of a four-byte field, so the orientation
    // is followed by two bytes of padding and then a zero offset for no further directory.
    const std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0,  'M', 'M', 0, 42, 0, 0, 0, 8,
                                       0,    1,    1, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0};
    // The first two bytes are the start marker, which must stay in front of the new segment. The
    // file has to hold at least these two.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    const std::string turned = path + ".exif.jpg";
    ku98::test::write_file(turned, out);
    return turned;
}

TEST_F(PictureFiles, ExifOrientationTurnsThePicture) {
    if (missing_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    const std::vector<uint8_t> original = source_picture();
    // RightTop (6) stands for a camera turned a quarter: shown, the picture
    // is the stored one turned a quarter clockwise.
    std::vector<uint8_t> turned;
    // The expected picture is 16 wide and 24 high, so the two constants change places as loop
    // bounds.
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < height; ++x) {
            // Column x of the result is stored row 15 - x, read from left to right as y grows. The
            // top left pixel (0, 0) comes from stored row 15, column 0, and the top right (15, 0)
            // from stored row 0, column 0.
            const uint8_t* p = &original[3 * ((height - 1 - x) * width + y)];
            turned.insert(turned.end(), p, p + 3);
        }
    for (const char* name : {"o.jpg", "o.tif"}) {
        std::string path = convert("-quality 98 -orient RightTop", name);
        // The TIFF already carries its orientation from -orient.
        if (std::string(name) == "o.jpg") path = with_exif_orientation(path, 6);
        Picture picture;
        std::string error;
        ASSERT_EQ(imaging::read_picture(path, {}, PictureForm::rgb, &picture, &error), PictureStatus::ok) << error;
        ASSERT_EQ(picture.width, height) << name;
        ASSERT_EQ(picture.height, width) << name;
        EXPECT_LE(mean_difference(picture.rgb, turned), 6.0) << name;
        ASSERT_FALSE(picture.notes.empty()) << name;
        // The turn is expected as the last note, while the profile test looks for the conversion
        // in the first.
        EXPECT_NE(picture.notes.back().find("clockwise"), std::string::npos) << picture.notes.back();
    }
}

TEST_F(PictureFiles, EmbeddedColourProfileIsConvertedToSrgb) {
    if (missing_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    // A profile of sRGB's primaries with linear tone curves: a stored 128
    // is half the light, which sRGB writes as 188.
    cmsCIExyY white{0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    // One curve serves the three channels, so it is freed once, after the profile is closed.
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // This description is the name that the reader's note is expected to quote.
    cmsMLU* name = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(name, "en", "US", "Linear test");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, name);
    cmsMLUfree(name);
    cmsUInt32Number size = 0;
    // Without a buffer the call just reports the size needed; the second call fills the vector
    // made from it.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(linear);
    const std::string icc = dir_.file("linear.icc");
    ku98::test::write_file(icc, bytes);

    const std::vector<uint8_t> original = source_picture();
    // Finds the first grey pixel. In row 0 the colour number is x / 4 + 1 from x = 1 on, which
    // reaches 6 at x = 20, so grey becomes 20 and its bytes start at 60.
    size_t grey = 0;
    while (original[3 * grey] != 128) ++grey;
    for (const char* file : {"p.jpg", "p.png", "p.tif", "p.webp"}) {
        // The high quality and the lossless WebP keep the stored grey close to 128, so that the
        // result tests the conversion and not the compression.
        const std::string path = convert("-quality 100 -define webp:lossless=true -profile '" + icc + "'", file);
        Picture picture;
        std::string error;
        ASSERT_EQ(imaging::read_picture(path, {}, PictureForm::rgb, &picture, &error), PictureStatus::ok) << error;
        // Guards the indexing by grey below.
        ASSERT_EQ(picture.rgb.size(), original.size());
        // 128 / 255 is 0.502 of full light, and 1.055 * 0.502^(1 / 2.4) - 0.055 is 0.737, or 188
        // of 255. A reader that ignored the profile would give about 128, far outside the margin
        // of 3.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(picture.rgb[3 * grey + c], 188, 3) << file;
        ASSERT_FALSE(picture.notes.empty()) << file;
        EXPECT_NE(picture.notes.front().find("\"Linear test\" to sRGB"), std::string::npos) << picture.notes.front();
    }
}

TEST_F(PictureFiles, DamagedAndOversizedFilesAreRefusedWithAReason) {
    if (missing_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    for (const char* name : {"d.jpg", "d.webp", "d.gif", "d.bmp", "d.tif", "d.png"}) {
        const std::string path = convert("", name);
        std::vector<uint8_t> bytes = ku98::test::read_file(path);
        // Cut short.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
        const std::string cut_path = dir_.file(std::string("cut-") + name);
        ku98::test::write_file(cut_path, cut);
        Picture picture;
        std::string error;
        const PictureStatus status = imaging::read_picture(cut_path, {}, PictureForm::rgb, &picture, &error);
        // Which failure is reported is left open, as long as there is a reason and no half-read
        // pixels are handed back.
        EXPECT_NE(status, PictureStatus::ok) << name;
        EXPECT_FALSE(error.empty()) << name;
        EXPECT_TRUE(picture.rgb.empty() && picture.index.empty()) << name;
        // Beyond the caller's limits: refused by the size alone.
        imaging::PictureLimits small;
        // 24 x 16 fits within both sides, so the refusal has to come from the pixel count: 384
        // against 100. The uncut file is used, so damage cannot be the cause.
        small.max_width = 640;
        small.max_height = 400;
        small.max_pixels = 100;
        EXPECT_EQ(imaging::read_picture(path, small, PictureForm::rgb, &picture, &error), PictureStatus::too_large)
            << name;
        EXPECT_NE(error.find("24 x 16"), std::string::npos) << name << ": " << error;
    }
}

// Headers that claim a huge picture in a few bytes: refused by the size
// before any memory is taken for the pixels.
TEST(PictureBombs, HugeDimensionsAreRefusedBeforeTheirMemoryIsTaken) {
    // Just the 14-byte file header and the 40-byte info header: the pixel offset of 54 set below
    // points at the end of the data.
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[10] = 54;
    bmp[14] = 40;
    // Width and height are little-endian, so 60 EA is 0xEA60 = 60000.
    for (int i : {18, 22}) {  // 60000 x 60000
        bmp[static_cast<size_t>(i)] = 0x60;
        bmp[static_cast<size_t>(i) + 1] = 0xEA;
    }
    bmp[26] = 1;
    bmp[28] = 24;
    // Both the screen and the image claim 65535 x 65535. The pixel counts of the three files all
    // exceed 2147483647, so a product taken in a signed 32-bit number would overflow before it met
    // the limit.
    const std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, ',', 0, 0, 0, 0,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 2, 2, 0x44, 1, 0, ';'};
    // SOI, SOF0 saying 65000 x 65000 of 3 components, SOS.
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0xFD, 0xE8, 0xFD, 0xE8, 3, 1, 0x11, 0,
                                       2, 0x11, 0, 3, 0x11, 0, 0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63,
                                       0, 0xFF, 0xD9};
    imaging::PictureLimits limits;
    limits.max_pixels = 640 * 800;
    const std::vector<uint8_t>* files[] = {&bmp, &gif, &jpeg};
    for (const auto* bytes : files) {
        Picture picture;
        std::string error;
        EXPECT_EQ(imaging::read_picture_data(bytes->data(), bytes->size(), limits, PictureForm::rgb, &picture, &error),
                  PictureStatus::too_large)
            << error;
        // The message must speak of pixels, so a refusal for some other reason does not pass.
        EXPECT_NE(error.find("pixels"), std::string::npos) << error;
    }
    // Five bytes with no known signature: the answer must be an unknown format, not a damaged
    // file.
    const uint8_t nothing[] = {'h', 'e', 'l', 'l', 'o'};
    Picture picture;
    std::string error;
    EXPECT_EQ(imaging::read_picture_data(nothing, sizeof nothing, limits, PictureForm::rgb, &picture, &error),
              PictureStatus::unknown_format);
}

}  // namespace
