// SPDX-License-Identifier: MIT
// Pages to and from PNG: round trips through the built pc98, the page and
// palette rules of import, and the refusal of bad PNGs with the machine left
// as it was.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "platform/machine.h"
#include "tests/support/support.h"
#include "tests/pc98/fixture.h"
#include "apps/pc98/machine_tool.h"
#include "imaging/png.h"

namespace {

using ku98::test::read_file;
using ku98::test::run_command;
using ku98::test::TempDir;
using pc98tool::test::PngFixture;
using pc98tool::test::random_indexed;
using pc98tool::test::write_png_fixture;

// A true-colour picture of many colours: red across, green down.
PngFixture gradient_photo(int width, int height) {
    PngFixture photo;
    photo.width = width;
    photo.height = height;
    photo.colour_type = 2;
    // The factors keep each component inside a byte for the sizes used here: at 64 x 48 red ends
    // at 252, green at 235 and blue at 129. From column 64 on red would wrap to 0, and blue would
    // go below zero from column 128.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c : {x * 4, y * 5, 255 - x * 2}) photo.samples.push_back(static_cast<uint8_t>(c));
    return photo;
}

// A machine file in a temporary folder, and pc98 run on it.
class ToolRun : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string machine = dir.file("machine.pc98");

    // A failed ASSERT here keeps the test body from running, so no test works on a machine that
    // was not reset.
    void SetUp() override { ASSERT_EQ(pc98("reset").exit_code, 0); }

    // The command is given the temporary folder, so the bare names in args are the files that
    // tests write through dir.file().
    ku98::test::CommandRun pc98(const std::string& args) {
        return run_command(std::string(PC98_BIN) + " " + args, dir.path(), machine);
    }
    ku98::test::CommandRun ku98(const std::string& args) {
        return run_command(std::string(KU98_BIN) + " " + args, dir.path(), machine);
    }

    // Runs f on the machine file's state, attached in this process.
    template <typename F>
    void with_machine(F f) {
        // The machine is attached only while f runs. What f changes must be seen by the pc98
        // commands that follow, and what they wrote must be seen by the next f. An ASSERT that
        // fails inside f leaves only f, so the detach still happens.
        pc98::attach_machine(machine);
        f(pc98::machine());
        pc98::detach_machine();
    }

    imaging::PngPicture read_indexed(const std::string& name) {
        imaging::PngPicture picture;
        std::string error;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to give. After a failure the picture still goes back to the caller.
        EXPECT_EQ(imaging::read_png(dir.file(name), 640, 800, false, &picture, &error), imaging::PngStatus::ok)
            << error;
        return picture;
    }
};

TEST_F(ToolRun, ImportThenExportGivesThePictureBack) {
    // The third argument is how many colours the samples use, the fourth how many entries the
    // palette has. Random samples make a shifted line or swapped plane show up.
    const PngFixture in = random_indexed(640, 800, 16, 16, 1);
    ASSERT_TRUE(write_png_fixture(dir.file("in.png"), in));
    ASSERT_EQ(pc98("import in.png").exit_code, 0);
    // Without --page the export gives the top page. The 800 lines were split on import: 0 to 399
    // went to page 0 and 400 to 799 to page 1.
    ASSERT_EQ(pc98("export top.png").exit_code, 0);
    ASSERT_EQ(pc98("export bottom.png --page 1").exit_code, 0);

    // One sample is one pixel's colour number, so the second page begins at sample 256000.
    const size_t half = 640 * 400;
    const imaging::PngPicture top = read_indexed("top.png"), bottom = read_indexed("bottom.png");
    ASSERT_EQ(top.width, 640);
    ASSERT_EQ(top.height, 400);
    EXPECT_TRUE(std::equal(top.index.begin(), top.index.end(), in.samples.begin()));
    EXPECT_TRUE(std::equal(bottom.index.begin(), bottom.index.end(), in.samples.begin() + half));
    ASSERT_EQ(top.palette_size, 16);
    // The machine keeps 4 bits per component, so equality also needs fixture colours that survive
    // rounding to 16 levels and back.
    for (int n = 0; n < 16; ++n)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(top.palette[n][c], in.palette[n][c]) << "entry " << n;
}

TEST_F(ToolRun, ExportThenImportGivesThePlanesBack) {
    std::mt19937 random(7);
    std::vector<uint8_t> planes;
    uint8_t palette[16][3];
    with_machine([&](pc98::MachineState& m) {
        for (auto& page : m.vram)
            for (auto& plane : page) {
                // 80 bytes a line times 400 lines is 32000, the part of a plane that a picture
                // holds. The copies are gathered page by page and plane by plane, the same order
                // as in the comparison below.
                for (uint8_t& b : plane) b = static_cast<uint8_t>(random());
                planes.insert(planes.end(), plane, plane + 32000);
            }
        // A level has four bits. Anything above 15 could not come back from the PNG, and the
        // memcmp at the end would fail.
        for (auto& entry : m.palette)
            for (uint8_t& level : entry) level = static_cast<uint8_t>(random() & 15);
        std::memcpy(palette, m.palette, sizeof palette);
    });
    // Both pages have to be saved before the reset wipes them. Page 1 is then loaded first, so the
    // import of page 0 would spoil the result if it touched the other page. Both files carry the
    // same palette, so the order does not matter for the colours.
    ASSERT_EQ(pc98("export a.png --page 0").exit_code, 0);
    ASSERT_EQ(pc98("export b.png --page 1").exit_code, 0);
    ASSERT_EQ(pc98("reset").exit_code, 0);
    ASSERT_EQ(pc98("import b.png --page 1").exit_code, 0);
    ASSERT_EQ(pc98("import a.png --page 0").exit_code, 0);
    with_machine([&](pc98::MachineState& m) {
        std::vector<uint8_t> now;
        for (auto& page : m.vram)
            for (auto& plane : page) now.insert(now.end(), plane, plane + 32000);
        EXPECT_TRUE(now == planes);
        EXPECT_EQ(0, std::memcmp(m.palette, palette, sizeof palette));
    });
}

TEST_F(ToolRun, BadPngsAreRefusedAndTheMachineIsUnchanged) {
    // Something other than power-on state, so that a change would show.
    ASSERT_TRUE(write_png_fixture(dir.file("good.png"), random_indexed(320, 500, 16, 16, 2)));
    ASSERT_EQ(pc98("import good.png").exit_code, 0);

    PngFixture true_colour;
    true_colour.width = 8;
    true_colour.height = 8;
    true_colour.colour_type = 2;
    true_colour.samples.assign(8 * 8 * 3, 200);
    ASSERT_TRUE(write_png_fixture(dir.file("true-colour.png"), true_colour));
    // Colours 0 to 15 fit the four planes; a 17th colour means number 16, which is the one the
    // message has to name.
    ASSERT_TRUE(write_png_fixture(dir.file("17-colours.png"), random_indexed(64, 64, 17, 17, 3)));
    ASSERT_TRUE(write_png_fixture(dir.file("641-wide.png"), random_indexed(641, 10, 16, 16, 4)));
    ASSERT_TRUE(write_png_fixture(dir.file("801-high.png"), random_indexed(10, 801, 16, 16, 5)));
    // 401 lines are fine for a picture that may run on to the second page, so this file is refused
    // only when --page holds it to one page of 400.
    ASSERT_TRUE(write_png_fixture(dir.file("401-high.png"), random_indexed(10, 401, 16, 16, 6)));
    ku98::test::write_file(dir.file("not-png.png"), {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0});
    // Half of a good file still begins with the PNG signature, so it gets past the format check
    // that stops not-png.png and has to be caught as truncated.
    std::vector<uint8_t> whole = read_file(dir.file("good.png"));
    whole.resize(whole.size() / 2);
    ku98::test::write_file(dir.file("truncated.png"), whole);

    struct Case {
        const char* args;
        const char* file;
        const char* reason;
    };
    // Each reason is a piece of the message that tells this refusal from the others. The last two
    // cases show that --reduce alone does not scale a wide picture, and that --rgb does not get
    // round the colour check.
    const Case cases[] = {
        {"import not-png.png", "not-png.png", "not a picture of a known format"},
        {"import truncated.png", "truncated.png", "truncated"},
        {"import true-colour.png", "true-colour.png", "--reduce"},
        {"import 17-colours.png", "17-colours.png", "colour number 16"},
        {"import 641-wide.png", "641-wide.png", "641 x 10"},
        {"import 801-high.png", "801-high.png", "10 x 801"},
        {"import 401-high.png --page 0", "401-high.png", "401 lines"},
        {"import missing.png", "missing.png", "No such file"},
        {"import 641-wide.png --reduce", "641-wide.png", "641 x 10"},
        {"import 17-colours.png --rgb pal", "17-colours.png", "colour number 16"},
    };
    // Taken once, after the good import, so each case is compared with the same bytes.
    const std::vector<uint8_t> before = read_file(machine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ku98::test::CommandRun run = pc98(c.args);
        // 1 is the exit code for a file that is refused; a wrong set of options gives 2, as the
        // --fit tests show.
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(c.file), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_TRUE(read_file(machine) == before) << "the machine changed";
    }
    // The case with --rgb pal was refused, so it must not leave a palette file behind either.
    EXPECT_FALSE(ku98::test::file_exists(dir.file("pal.rgb")));
}

TEST_F(ToolRun, ReduceImportsTrueColourAndWritesItsPalette) {
    ASSERT_TRUE(write_png_fixture(dir.file("photo.png"), gradient_photo(64, 48)));
    const ku98::test::CommandRun run = pc98("import photo.png --reduce --dither diffuse --rgb photo");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<uint8_t> rgb = read_file(dir.file("photo.rgb"));
    // 16 entries of three levels, one byte each. It is an ASSERT because the loop below reads up
    // to rgb[47].
    ASSERT_EQ(rgb.size(), 48u);
    with_machine([&](pc98::MachineState& m) {
        for (int n = 0; n < 16; ++n)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(m.palette[n][c], rgb[n * 3 + c]) << "entry " << n;
    });
}

// The reduction's options take the spellings kuconv takes, alike.
TEST_F(ToolRun, TheReductionOptionsTakeEverySpelling) {
    ASSERT_TRUE(write_png_fixture(dir.file("photo.png"), gradient_photo(64, 48)));
    ASSERT_EQ(pc98("import photo.png --reduce --dither diffuse").exit_code, 0);
    ASSERT_EQ(pc98("export want.png").exit_code, 0);
    const std::vector<uint8_t> want = read_file(dir.file("want.png"));
    // The value may follow an equals sign or a space, may be given to --reduce itself, the options
    // may come in either order, and they may be cut short as in --red and --dit.
    for (const char* options : {"--reduce=diffuse", "--reduce diffuse", "--dither=diffuse --reduce", "--red --dit diffuse"}) {
        SCOPED_TRACE(options);
        // Without this, an import that did nothing would still export the picture of the round
        // before and pass.
        ASSERT_EQ(pc98("reset").exit_code, 0);
        const ku98::test::CommandRun run = pc98(std::string("import photo.png ") + options);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(pc98("export got.png").exit_code, 0);
        EXPECT_EQ(read_file(dir.file("got.png")), want);
    }
}

// The path a user takes: import a photo, save it with ku98, power the
// machine on afresh, load it again. The colours come back when the driver is
// resident or the palette file is written; otherwise import says that they
// will not.
TEST_F(ToolRun, AnImportedPhotoKeepsItsColoursThroughASaveOrSaysWhyNot) {
    struct Case {
        const char* name;
        bool driver;
        const char* import_options;
        bool colours_kept;
    };
    // The import options start with a space because they are appended directly to --reduce.
    const Case cases[] = {
        {"palette driver resident", true, "", true},
        {"palette file beside the name", false, " --rgb photo", true},
        {"palette file for the name with its extension", false, " --rgb photo.Ku", true},
        {"neither", false, "", false},
    };
    ASSERT_TRUE(write_png_fixture(dir.file("photo.png"), gradient_photo(64, 40)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A palette file left by an earlier case would give the last case its colours back. In the
        // first case there is nothing to remove, and the result is ignored.
        std::remove(dir.file("photo.rgb").c_str());
        ASSERT_EQ(pc98("reset").exit_code, 0);
        if (c.driver) {
            ASSERT_EQ(pc98("tsr palette-driver").exit_code, 0);
        }
        const ku98::test::CommandRun imported = pc98(std::string("import photo.png --reduce") + c.import_options);
        ASSERT_EQ(imported.exit_code, 0) << imported.err;
        // Checked in both directions: the note must appear when the colours will be lost and must
        // be absent when they will be kept.
        EXPECT_EQ(imported.err.find("note: a save (ku98 /s) will use the default palette") != std::string::npos,
                  !c.colours_kept)
            << imported.err;
        ASSERT_EQ(pc98("export before.png").exit_code, 0);
        ASSERT_EQ(ku98("/s photo").exit_code, 0);
        // The machine starts afresh between save and load, so the colours in after.png can come
        // only from the files on disk, even in the case that had the driver resident.
        ASSERT_EQ(pc98("reset").exit_code, 0);
        ASSERT_EQ(ku98("photo").exit_code, 0);
        ASSERT_EQ(pc98("export after.png").exit_code, 0);
        // For the last case the two exports must differ; equal files there would mean that the
        // note was wrong.
        EXPECT_EQ(read_file(dir.file("before.png")) == read_file(dir.file("after.png")), c.colours_kept);
    }
    // The extension in --rgb photo.Ku is replaced and not added to: the palette goes to photo.rgb,
    // the same file as for --rgb photo.
    EXPECT_FALSE(ku98::test::file_exists(dir.file("photo.Ku.rgb")));
}

TEST_F(ToolRun, APictureInTheDefaultPaletteNeedsNoNote) {
    PngFixture plain = random_indexed(32, 8, 16, 16, 3);
    // Level times 17 spreads 0 to 15 over 0 to 255, so level 7 becomes 119 and import rounds it
    // back to exactly 7. One entry off by a level would no longer be the default palette.
    for (int n = 0; n < 16; ++n)
        for (int c = 0; c < 3; ++c) plain.palette[n][c] = static_cast<uint8_t>(pc98::power_on_palette[n][c] * 17);
    ASSERT_TRUE(write_png_fixture(dir.file("plain.png"), plain));
    const ku98::test::CommandRun run = pc98("import plain.png");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
}

// A true-colour picture: the top half (or the left half) red, the rest blue.
PngFixture two_halves(int width, int height, bool across) {
    PngFixture photo;
    photo.width = width;
    photo.height = height;
    photo.colour_type = 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // With an odd size the middle column or row counts as blue: of 1281 columns, 0 to 639
            // are red and 641 are blue.
            const bool first = across ? x < width / 2 : y < height / 2;
            for (int c : {first ? 255 : 0, 0, first ? 0 : 255}) photo.samples.push_back(static_cast<uint8_t>(c));
        }
    return photo;
}

TEST_F(ToolRun, FitScalesALargerPictureDownToTheScreenOrBothPages) {
    // At exactly 2 to 1 the colour border at column 640 lands on column 320, so no output pixel
    // mixes red and blue.
    ASSERT_TRUE(write_png_fixture(dir.file("wide.png"), two_halves(1280, 800, true)));
    ASSERT_TRUE(write_png_fixture(dir.file("tall.png"), two_halves(800, 1600, false)));
    // Not a PC-98 screen at 2x (which would come back exactly): one column more.
    ASSERT_TRUE(write_png_fixture(dir.file("wider.png"), two_halves(1281, 800, true)));
    const std::vector<uint8_t> before = read_file(machine);
    const ku98::test::CommandRun refused = pc98("import wider.png --reduce");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("1281 x 800 is larger than 640 x 800 (--reduce --fit scales it down to fit)"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(read_file(machine) == before);

    // The colour at a pixel of a page, as red, green and blue levels.
    auto colour_at = [&](int page, int x, int y) {
        // Looks the pixel's colour number up in the palette, since the reduction is free to put
        // red and blue in any entry. read_page gives one number per pixel, 640 to a line.
        std::array<int, 3> levels{};
        with_machine([&](pc98::MachineState& m) {
            const uint8_t n = pc98tool::read_page(m, page)[static_cast<size_t>(y) * 640 + x];
            for (int c = 0; c < 3; ++c) levels[c] = m.palette[n][c];
        });
        return levels;
    };
    const std::array<int, 3> red{15, 0, 0}, blue{0, 0, 15};
    ASSERT_EQ(pc98("import wide.png --reduce --fit").exit_code, 0);
    EXPECT_EQ(colour_at(0, 0, 0), red);
    EXPECT_EQ(colour_at(0, 319, 399), red);
    EXPECT_EQ(colour_at(0, 320, 0), blue);
    EXPECT_EQ(colour_at(0, 639, 399), blue);

    // 800 x 1600 fits one screen as 200 x 400, both pages as 400 x 800.
    ASSERT_EQ(pc98("import tall.png --reduce --fit").exit_code, 0);
    EXPECT_EQ(colour_at(0, 199, 199), red);
    EXPECT_EQ(colour_at(0, 199, 200), blue);
    ASSERT_EQ(pc98("import tall.png --reduce --fit --tall --dither diffuse").exit_code, 0);
    EXPECT_EQ(colour_at(0, 399, 399), red);
    EXPECT_EQ(colour_at(1, 399, 0), blue);
    EXPECT_EQ(colour_at(1, 399, 399), blue);
}

TEST_F(ToolRun, FitHasALimitAndGoesOnlyWithReduce) {
    // One column over the limit, with only two lines to keep the file small.
    ASSERT_TRUE(write_png_fixture(dir.file("huge.png"), two_halves(8193, 2, true)));
    const ku98::test::CommandRun huge = pc98("import huge.png --reduce --fit");
    EXPECT_EQ(huge.exit_code, 1);
    EXPECT_NE(huge.err.find("8193 x 2 is larger than 8192 x 8192"), std::string::npos) << huge.err;
    // Each line breaks one pairing: --fit without --reduce, --tall without --fit, and --tall
    // together with --page. The file is the one refused above with 1, so getting 2 shows that the
    // options are judged before the picture's size.
    for (const char* line : {"import huge.png --fit", "import huge.png --reduce --tall",
                             "import huge.png --reduce --fit --tall --page 0"}) {
        const ku98::test::CommandRun run = pc98(line);
        EXPECT_EQ(run.exit_code, 2) << line;
        EXPECT_NE(run.err.find("goes with"), std::string::npos) << line << ": " << run.err;
    }
}

// Calls import_picture directly on the fixture's machine instead of running pc98, so the planes
// and palette can be read without attaching a file.
class ImportInProcess : public ku98::test::MachineTest {};

TEST_F(ImportInProcess, FillsThePageFromTheTopAndClearsTheRest) {
    TempDir dir;
    for (int depth : {1, 2, 4, 8}) {
        SCOPED_TRACE("bit depth " + std::to_string(depth));
        pc98::MachineState& m = pc98::machine();
        // With all bits set each pixel starts as colour 15, so one that import failed to clear
        // cannot pass for 0.
        for (auto& page : m.vram)
            for (auto& plane : page) std::memset(plane, 0xFF, sizeof plane);
        // Depths 1, 2 and 4 use all their 2, 4 and 16 colours. Depth 8 is held to 16, as higher
        // numbers would be refused.
        PngFixture f = random_indexed(100, 50, std::min(1 << depth, 16), 1 << std::min(depth, 4), 10);
        f.bit_depth = depth;
        ASSERT_TRUE(write_png_fixture(dir.file("p.png"), f));
        std::string error;
        ASSERT_TRUE(pc98tool::import_picture(dir.file("p.png"), {}, &error)) << error;

        const std::vector<uint8_t> page = pc98tool::read_page(m, 0);
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 640; ++x) {
                const uint8_t want = (x < 100 && y < 50) ? f.samples[y * 100 + x] : 0;
                ASSERT_EQ(page[y * 640 + x], want) << "pixel " << x << ", " << y;
            }
        // A picture of one page's height leaves the other page alone.
        for (auto& plane : m.vram[1]) ASSERT_EQ(plane[0], 0xFF);
    }
}

TEST_F(ImportInProcess, PaletteValuesRoundToLevels) {
    TempDir dir;
    // More than 16 entries are allowed as long as no pixel uses a number above 15, unlike the
    // 17-colour file above.
    PngFixture f = random_indexed(4, 1, 4, 20, 11);  // 20 entries, only 0..3 used
    // The values sit on both sides of a rounding step, a level being 17 wide: 8 / 17 is 0.47 and
    // gives 0, 9 / 17 is 0.53 and gives 1. In the same way 246 gives 14 and 247 gives 15.
    const uint8_t values[][3] = {{0, 8, 9}, {25, 26, 255}, {246, 247, 128}, {17, 34, 51}};
    const uint8_t levels[][3] = {{0, 0, 1}, {1, 2, 15}, {14, 15, 8}, {1, 2, 3}};
    for (int n = 0; n < 4; ++n)
        for (int c = 0; c < 3; ++c) f.palette[n][c] = values[n][c];
    ASSERT_TRUE(write_png_fixture(dir.file("p.png"), f));
    pc98tool::ImportOptions options;
    options.rgb_name = dir.file("pal");
    std::string error;
    ASSERT_TRUE(pc98tool::import_picture(dir.file("p.png"), options, &error)) << error;
    const std::vector<uint8_t> rgb = read_file(dir.file("pal.rgb"));
    // The file has the machine's 16 entries, not the 20 of the PNG.
    ASSERT_EQ(rgb.size(), 48u);
    for (int n = 0; n < 4; ++n)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(pc98::machine().palette[n][c], levels[n][c]) << "entry " << n << ", component " << c;
            EXPECT_EQ(rgb[n * 3 + c], levels[n][c]) << "entry " << n << ", component " << c;
        }
}

}  // namespace
