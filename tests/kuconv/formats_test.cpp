// SPDX-License-Identifier: MIT
// kuconv and pc98 import on pictures other than PNG, made by ImageMagick as
// a user's would be: an indexed GIF converts exactly, a JPEG only reduced,
// and a damaged one is refused with nothing written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <algorithm>
#include <set>

#include "codec/ku.h"
#include "imaging/png.h"
#include "tests/imaging/png_fixture.h"
#include "tests/monitor/processes.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KUCONV_BIN) && defined(PC98_BIN)

// Runs the built kuconv and pc98 programs on pictures that ImageMagick derives from one known PNG,
// and checks exit codes, parts of the messages and the files left behind. SetUp writes that PNG
// and keeps its pixels in rgb_, make turns it into another format, run starts a program in the
// test's folder, and colours_of decodes a Ku file back to RGB for comparison with rgb_. Each test
// has to look at ready_ before anything else, because SetUp leaves the folder without a source
// picture when convert is absent. Within a test the runs share the folder and the machine file, so
// their order matters.
class OtherFormats : public ::testing::Test {
protected:
    void SetUp() override {
        if (!program_on_path("convert")) return;
        ready_ = true;
        // 32 x 8 in eight colours of the 4-bit grid (levels times 17).
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 32; ++x) {
                // Each bit of v switches one channel between two bytes, which gives eight distinct
                // colours, all multiples of 17. For v = 5 the pixel is (255, 34, 221), or levels
                // 15, 2 and 13.
                const int v = (x / 4 + y) % 8;
                rgb_.push_back(static_cast<uint8_t>((v & 1) * 255));
                rgb_.push_back(static_cast<uint8_t>((v & 2) ? 170 : 34));
                rgb_.push_back(static_cast<uint8_t>((v & 4) ? 221 : 0));
            }
        ASSERT_TRUE(write_png_file(dir_.file("source.png"), 32, 8, PNG_COLOR_TYPE_RGB, rgb_));
    }
    // The prefix goes inside the quotes directly before the path, as in 'BMP3:/folder/a.bmp',
    // where ImageMagick reads it as the output format. Options are left unquoted so that the shell
    // splits them into words.
    void make(const std::string& options, const std::string& name, const std::string& prefix = "") {
        const std::string command =
            "convert '" + dir_.file("source.png") + "' " + options + " '" + prefix + dir_.file(name) + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Every call in a test names the same machine file, so an import in one run is what a later
    // export in the same test sees.
    CommandRun run(const std::string& program, const std::string& args) {
        return run_command(program + " " + args, dir_.path(), dir_.file("machine.pc98"));
    }
    // The Ku file's pixels through its palette, as 8-bit RGB.
    std::vector<uint8_t> colours_of(const std::string& name) {
        const std::vector<uint8_t> file = read_file(dir_.file(name));
        ku_header h{};
        // These are EXPECT and not ASSERT because a fatal GoogleTest assertion needs a function
        // that returns void.
        EXPECT_EQ(ku_read_header(file.data(), file.size(), &h), KU_OK);
        std::vector<uint8_t> index(size_t{h.width} * h.height);
        EXPECT_EQ(ku_decode(file.data(), file.size(), &h, index.data(), h.width), KU_OK);
        std::vector<uint8_t> out;
        for (uint8_t v : index) out.insert(out.end(), h.palette[v], h.palette[v] + 3);
        return out;
    }
    bool ready_ = false;
    TempDir dir_;
    std::vector<uint8_t> rgb_;
};

TEST_F(OtherFormats, IndexedAndTrueColourPicturesConvertAsPngsDo) {
    if (!ready_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    make("-type Palette", "a.gif");
    make("-type Palette", "a.bmp", "BMP3:");
    make("-quality 95", "a.jpg");
    make("-define webp:lossless=true", "a.webp");
    make("", "a.TIFF");
    for (const char* name : {"a.gif", "a.bmp"}) {
        const CommandRun r = run(KUCONV_BIN, std::string(name) + " out.Ku");
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
        EXPECT_EQ(colours_of("out.Ku"), rgb_) << name;
    }
    // Lossless true colour on the grid is an exact PC-98 screen: taken as it is.
    for (const char* name : {"a.webp", "a.TIFF"}) {
        const CommandRun r = run(KUCONV_BIN, std::string(name) + " out.Ku");
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
        EXPECT_NE(r.err.find("an exact PC-98 screen (1x, levels x17): its 8 colours"), std::string::npos) << r.err;
        EXPECT_EQ(colours_of("out.Ku"), rgb_) << name;
    }
    for (const char* name : {"a.jpg"}) {
        // The loops above left an out.Ku behind, which would make the check that a refused JPEG
        // writes nothing fail.
        std::remove(dir_.file("out.Ku").c_str());
        CommandRun r = run(KUCONV_BIN, std::string(name) + " out.Ku");
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_NE(r.err.find("not an indexed picture"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--reduce converts it"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir_.file("out.Ku"))) << name;
        r = run(KUCONV_BIN, std::string(name) + " out.Ku --reduce none");
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
        const std::vector<uint8_t> got = colours_of("out.Ku");
        // Only the size is compared: JPEG is lossy, so the levels that reach the converter are no
        // longer exactly those of the source.
        ASSERT_EQ(got.size(), rgb_.size());
    }
    // A batch names each output after its input.
    make("-quality 95", "photo.jpeg");
    const CommandRun batch = run(KUCONV_BIN, "-o . a.gif photo.jpeg --reduce none");
    EXPECT_EQ(batch.exit_code, 0) << batch.err;
    EXPECT_TRUE(file_exists(dir_.file("a.Ku")));
    EXPECT_TRUE(file_exists(dir_.file("photo.Ku")));
    // A picture format is not written: Ku files become PNG.
    const CommandRun wrong = run(KUCONV_BIN, "out.Ku out.jpg");
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_NE(wrong.err.find("must be named .png"), std::string::npos) << wrong.err;
}

TEST_F(OtherFormats, ImportTakesThemAndRefusesDamagedOnesLeavingTheMachine) {
    if (!ready_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    make("-type Palette", "a.gif");
    make("-quality 95", "a.jpg");
    ASSERT_EQ(run(PC98_BIN, "reset").exit_code, 0);
    CommandRun r = run(PC98_BIN, "import a.gif");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run(PC98_BIN, "import a.jpg --reduce");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The machine is recorded after two good imports, so the comparison at the end shows that the
    // refused one changed no byte of it.
    const std::vector<uint8_t> machine = read_file(dir_.file("machine.pc98"));
    std::vector<uint8_t> jpeg = read_file(dir_.file("a.jpg"));
    // Half the bytes keep the start of the JPEG, so it is still recognised as one and fails as
    // damaged rather than as an unknown kind of file.
    jpeg.resize(jpeg.size() / 2);
    write_file(dir_.file("cut.jpg"), jpeg);
    r = run(PC98_BIN, "import cut.jpg --reduce");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cut.jpg: damaged or truncated JPEG"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir_.file("machine.pc98")), machine);
}

TEST_F(OtherFormats, PalettesDithersAndTheFitFromTheCommandLine) {
    if (!ready_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    ASSERT_EQ(std::system(("convert -size 96x48 gradient:orange-navy -quality 90 '" + dir_.file("photo.jpg") + "'").c_str()), 0);
    const std::string gpl = "GIMP Palette\nName: four\n0 0 0\n255 255 255\n255 136 0\n0 0 136\n";
    write_file(dir_.file("four.gpl"), std::vector<uint8_t>(gpl.begin(), gpl.end()));
    // The three lines cover the ways to write an option: value after a space, value after an
    // equals sign, and options placed before the file names.
    for (const char* args : {"photo.jpg out.Ku --reduce ordered --palette four.gpl",
                             "photo.jpg out.Ku --reduce=compact --palette=four.gpl",
                             "--palette four.gpl --reduce --dither=ordered=8 photo.jpg out.Ku"}) {
        const CommandRun r = run(KUCONV_BIN, args);
        ASSERT_EQ(r.exit_code, 0) << args << ": " << r.err;
        const std::vector<uint8_t> file = read_file(dir_.file("out.Ku"));
        ku_header h{};
        ASSERT_EQ(ku_read_header(file.data(), file.size(), &h), KU_OK);
        // All of these levels are multiples of 17 (255 is 15 * 17, 136 is 8 * 17), so a palette of
        // 4-bit levels holds them unchanged.
        const uint8_t want[4][3] = {{0, 0, 0}, {255, 255, 255}, {255, 136, 0}, {0, 0, 136}};
        for (int e = 0; e < 4; ++e)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(h.palette[e][c], want[e][c]) << args;
        std::vector<uint8_t> index(size_t{h.width} * h.height);
        ASSERT_EQ(ku_decode(file.data(), file.size(), &h, index.data(), h.width), KU_OK);
        // The header has room for 16 entries but the palette file gives four, so no pixel may use
        // a number above 3.
        EXPECT_LT(*std::max_element(index.begin(), index.end()), 4) << args;
    }
    CommandRun r = run(KUCONV_BIN, "photo.jpg out.Ku --reduce --palette missing.gpl");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("missing.gpl: No such file"), std::string::npos) << r.err;
    r = run(KUCONV_BIN, "photo.jpg exact.Ku --exact");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not an exact PC-98 screenshot: the level"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir_.file("exact.Ku")));
    r = run(PC98_BIN, "import photo.jpg --dither ordered");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--dither goes with --reduce"), std::string::npos) << r.err;

    // Fitted, the rest of the screen is black, and the picture at most
    // the colours asked for.
    ASSERT_EQ(run(PC98_BIN, "reset").exit_code, 0);
    r = run(PC98_BIN, "import photo.jpg --reduce --colours 4 --fit --rgb shown");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<uint8_t> levels = read_file(dir_.file("shown.rgb"));
    ASSERT_EQ(levels.size(), 48u);
    ASSERT_EQ(run(PC98_BIN, "export page.png").exit_code, 0);
    // Three pixels stand for the area outside the picture: 639 ends the top row, 399 * 640 starts
    // the bottom row, and 100 + 50 * 640 lies just past the lower right corner of the 96 x 48
    // picture. Each is looked up through the palette, since black need not be entry 0.
    imaging::PngPicture page;
    std::string error;
    ASSERT_EQ(imaging::read_png(dir_.file("page.png"), 640, 400, false, &page, &error), imaging::PngStatus::ok) << error;
    // 96 x 48 fits as it is: below and beside it, black.
    for (const size_t at : {size_t{639}, size_t{399 * 640}, size_t{100 + 50 * 640}})
        for (int c = 0; c < 3; ++c) EXPECT_EQ(levels[page.index[at] * 3 + static_cast<size_t>(c)], 0) << at;
    // The limit of four covers the whole page, so the black around the picture counts as one of
    // the colours asked for.
    std::set<uint8_t> used(page.index.begin(), page.index.end());
    EXPECT_LE(used.size(), 4u);
    EXPECT_NE(r.err.find("black, added to the palette"), std::string::npos) << r.err;
}

TEST_F(OtherFormats, AnEmulatorsScreenshotComesBackExactly) {
    // A 320 x 100 screen of five colours, shown at 2x with levels x16.
    static const uint8_t levels[5][3] = {{0, 0, 0}, {15, 15, 15}, {3, 9, 12}, {14, 2, 5}, {1, 1, 1}};
    std::vector<uint8_t> screen, rgb;
    // The term i / 320 shifts the pattern by one colour per row. Without it all rows would be
    // alike, since 320 * 7 is a multiple of 5, and a mix-up of rows would not show.
    for (int i = 0; i < 320 * 100; ++i) screen.push_back(static_cast<uint8_t>((i * 7 + i / 320) % 5));
    // Each screen pixel becomes a 2 x 2 block, and its levels are shifted left by 4: level 9 is
    // stored as 144, where the x17 scale would give 153.
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 640; ++x)
            for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(levels[screen[(y / 2) * 320 + x / 2]][c] << 4));
    ASSERT_TRUE(write_png_file(dir_.file("shot.png"), 640, 200, PNG_COLOR_TYPE_RGB, rgb));
    ASSERT_EQ(run(PC98_BIN, "reset").exit_code, 0);
    CommandRun r = run(PC98_BIN, "import shot.png --exact --rgb shot");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("an exact PC-98 screen (2x, levels x16): its 5 colours"), std::string::npos) << r.err;
    ASSERT_EQ(run(PC98_BIN, "export page.png").exit_code, 0);
    imaging::PngPicture page;
    std::string error;
    ASSERT_EQ(imaging::read_png(dir_.file("page.png"), 640, 400, false, &page, &error), imaging::PngStatus::ok) << error;
    const std::vector<uint8_t> palette = read_file(dir_.file("shot.rgb"));
    // The imported screen lies at the top left of the 640-pixel page at its own size, so the same
    // pixel is at y * 640 + x there and at y * 320 + x in the source.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 320; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(palette[page.index[static_cast<size_t>(y * 640 + x)] * 3 + static_cast<size_t>(c)],
                          levels[screen[static_cast<size_t>(y * 320 + x)]][c]);
    r = run(KUCONV_BIN, "shot.png shot.Ku");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<uint8_t> colours = colours_of("shot.Ku");
    ASSERT_EQ(colours.size(), screen.size() * 3);
    // The Ku palette uses the x17 scale whatever the screenshot used: level 3 was 48 in the PNG
    // and is 51 here.
    for (size_t i = 0; i < screen.size(); ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(colours[i * 3 + static_cast<size_t>(c)], levels[screen[i]][c] * 17);
    // One level off the grid: not exact, and --exact says why.
    rgb[3 * 1000] = 100;
    // The changed byte is the red of the pixel at column 360 of the second row. 100 lies between
    // 85 and 102 on one grid and between 96 and 112 on the other, so one pixel is enough to rule
    // out both.
    ASSERT_TRUE(write_png_file(dir_.file("off.png"), 640, 200, PNG_COLOR_TYPE_RGB, rgb));
    r = run(PC98_BIN, "import off.png --exact");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not an exact PC-98 screenshot: the level 100 is on neither the x17 nor the x16 grid"),
              std::string::npos)
        << r.err;
}

#endif

}  // namespace
}  // namespace ku98::test
