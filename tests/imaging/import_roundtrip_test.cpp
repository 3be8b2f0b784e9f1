// SPDX-License-Identifier: MIT
// Today's pictures onto the PC-98 screen and into Ku files: a true-colour PNG
// imported with the reduction, saved with `ku98 /s` with the palette file the
// import wrote, and loaded again on a fresh machine shows the same planes and
// the same palette.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "tests/imaging/pictures.h"
#include "tests/imaging/png_fixture.h"
#include "tests/support/support.h"
#include "imaging/quantize.h"

namespace {

struct Screen {
    std::vector<uint8_t> planes;  // both pages, all four planes, the 400 lines shown
    std::vector<uint8_t> palette;  // the 16 registers
};

Screen read_screen(const std::string& machine) {
    pc98::attach_machine(machine, pc98::LockMode::shared_unlocked);
    const pc98::MachineState& m = pc98::machine();
    Screen s;
    for (int page = 0; page < pc98::page_count; ++page)
        for (int plane = 0; plane < pc98::plane_count; ++plane)
            s.planes.insert(s.planes.end(), m.vram[page][plane], m.vram[page][plane] + 80 * 400);
    s.palette.assign(&m.palette[0][0], &m.palette[0][0] + 48);
    pc98::detach_machine();
    return s;
}

// Colour number of pixel (x, line) of the picture as it lies on the pages.
int colour_at(const Screen& s, int x, int line) {
    const int page = line / 400;
    const size_t at = static_cast<size_t>(line % 400) * 80 + static_cast<size_t>(x / 8);
    int n = 0;
    for (int plane = 0; plane < 4; ++plane)
        n |= ((s.planes[(static_cast<size_t>(page) * 4 + plane) * 32000 + at] >> (7 - x % 8)) & 1) << plane;
    return n;
}

struct Case {
    const char* name;
    bool photo;
    int lines;
    const char* dither;
};

// Named by its case in test lists.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ImportRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(ImportRoundTrip, ReducedPictureSurvivesSaveAndLoad) {
#if !defined(PC98_BIN) || !defined(KU98_BIN)
    KU98_CANNOT_RUN("pc98 or ku98 is not built");
#else
    const Case& c = GetParam();
    ku98::test::TempDir dir;
    const std::string machine = dir.file("machine.pc98");
    const auto rgb = c.photo ? ku98::test::make_photo(640, c.lines) : ku98::test::make_drawing(640, c.lines);
    ASSERT_TRUE(ku98::test::write_png_file(dir.file("pic.png"), 640, c.lines, PNG_COLOR_TYPE_RGB, rgb));
    auto run = [&](const std::string& command) {
        const auto result = ku98::test::run_command("timeout 30 " + command, dir.path(), machine);
        EXPECT_EQ(result.exit_code, 0) << command << ": " << result.err;
        return result.exit_code == 0;
    };
    ASSERT_TRUE(run(std::string(PC98_BIN) + " reset"));
    ASSERT_TRUE(run(std::string(PC98_BIN) + " import pic.png --reduce --dither " + c.dither + " --rgb pic"));
    const Screen imported = read_screen(machine);

    // The planes hold the reduction's colour numbers, the registers and the
    // palette file its palette.
    const auto reduced = imaging::reduce_to_16_colours(
        rgb.data(), 640, c.lines, std::string(c.dither) == "none" ? imaging::Dither::none : imaging::Dither::error_diffusion);
    int wrong = 0;
    for (int y = 0; y < c.lines; ++y)
        for (int x = 0; x < 640; ++x)
            wrong += colour_at(imported, x, y) != reduced.index[static_cast<size_t>(y) * 640 + x];
    EXPECT_EQ(wrong, 0);
    const auto rgb_file = ku98::test::read_file(dir.file("pic.rgb"));
    ASSERT_EQ(rgb_file.size(), 48u);
    EXPECT_EQ(std::memcmp(rgb_file.data(), reduced.palette, 48), 0);
    EXPECT_EQ(std::memcmp(imported.palette.data(), reduced.palette, 48), 0);

    const std::string save = c.lines > 400 ? " /s0,0,639," + std::to_string(c.lines - 1) + " pic" : " /s pic";
    ASSERT_TRUE(run(std::string(KU98_BIN) + save));
    ASSERT_TRUE(run(std::string(PC98_BIN) + " reset"));
    ASSERT_TRUE(run(std::string(KU98_BIN) + " pic"));
    const Screen loaded = read_screen(machine);
    wrong = 0;
    for (int y = 0; y < c.lines; ++y)
        for (int x = 0; x < 640; ++x) wrong += colour_at(loaded, x, y) != colour_at(imported, x, y);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(loaded.palette, imported.palette);
#endif
}

INSTANTIATE_TEST_SUITE_P(Pictures, ImportRoundTrip,
                         ::testing::Values(Case{"PhotoDiffused", true, 400, "diffuse"},
                                           Case{"PhotoPlain", true, 400, "none"},
                                           Case{"DrawingPlain", false, 400, "none"},
                                           Case{"DrawingDiffused", false, 400, "diffuse"},
                                           Case{"TallPhotoOnBothPages", true, 800, "diffuse"}),
                         [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

}  // namespace
