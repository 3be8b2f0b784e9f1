// SPDX-License-Identifier: MIT
// The default palettes and the choice of a save's palette: the ".rgb" file,
// the resident driver and the defaults, each with its printed line.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/messages.h"
#include "runtime/types.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

using Table = std::vector<uint8_t>;  // 48 table bytes

// Flattens the 16 x 3 entries into one vector so that a single EXPECT_EQ compares all 48 bytes.
Table table_of(const PaletteTable& palette) { return Table(&palette.entry[0][0], &palette.entry[0][0] + 48); }

// Builds expected bytes from a table of levels, with the level in the high four bits: 7 becomes
// 70h, or F0h when raised to 15.
Table levels_times_16(const uint8_t (*levels)[3], bool raise_to_15 = false) {
    Table t;
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) {
            uint8_t level = levels[i][c];
            // Level 0 stays 0, so a raised table holds only 00h and F0h.
            if (raise_to_15 && level != 0) level = 15;
            t.push_back(static_cast<uint8_t>(level * 16));
        }
    return t;
}

class Palette : public MachineTest {};

TEST_F(Palette, DefaultFollowsTheColourCount) {
    struct Case {
        uint16_t colour_count;
        Table expected;
    };
    // 8 colours have no table of their own here: they expect the 16-colour one with its non-zero
    // levels raised.
    const Case cases[] = {
        {256, levels_times_16(default_palette_256)},
        {16, levels_times_16(default_palette_16)},
        {8, levels_times_16(default_palette_16, true)},
    };
    for (const Case& c : cases) {
        program_.image.colour_count = c.colour_count;
        set_default_palette(program_.palette_table, program_.image.colour_count);
        EXPECT_EQ(table_of(program_.palette_table), c.expected) << c.colour_count;
    }
    // Spot checks of the tables themselves.
    EXPECT_EQ(default_palette_16[8][0] + default_palette_16[8][1] + default_palette_16[8][2], 0);
    // The cases above take their expected bytes from these same tables and would not notice a
    // changed level; fixed numbers do.
    EXPECT_EQ(default_palette_16[6][0], 7);
    EXPECT_EQ(default_palette_256[7][1], 9);
    EXPECT_EQ(default_palette_256[11][1], 12);
    program_.image.colour_count = 8;
    set_default_palette(program_.palette_table, program_.image.colour_count);
    Table eight = table_of(program_.palette_table);
    // 24 bytes are eight entries, so entries 8 to 15 must repeat entries 0 to 7.
    EXPECT_TRUE(std::equal(eight.begin(), eight.begin() + 24, eight.begin() + 24));
}

// One row of the save test: the settings, file and driver it starts from, then the console line,
// table and flag it must end with. no_palette is 1 in the rows that fall back on a default and 0
// where a file or the driver supplies the colours.
struct Choice {
    const char* what;
    uint16_t digital_save;
    uint16_t colour_count;
    bool palette_file;
    std::vector<uint8_t> file_bytes;
    bool driver;
    std::string line;  // the source line; "%s" stands for the palette file's name
    Table expected;
    uint16_t no_palette;
};

// The high four bits are set on purpose, so that a reader that fails to drop them gives a wrong
// table.
std::vector<uint8_t> counting_file() {
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 48; ++k) bytes.push_back(static_cast<uint8_t>(0x10 | (k % 16)));  // 1Fh at k = 15
    return bytes;
}

// Expected table for a palette file: the low four bits of each byte move up, and reading starts
// again after the given number of entries. With 8 entries, k = 24 takes byte 0 again; with 16 it
// takes byte 24, where 18h gives 80h.
Table levels_of(const std::vector<uint8_t>& bytes, int entries) {
    Table t(48, 0);
    for (int k = 0; k < 48; ++k) {
        int from = k % (entries * 3);
        // Positions beyond the end of a short file keep the 0 they were created with.
        if (from < static_cast<int>(bytes.size())) t[k] = static_cast<uint8_t>((bytes[from] & 0x0F) << 4);
    }
    return t;
}

// The driver's entries as (b0, b1, b2) = (green, red, blue) levels: entry i
// has red i, green 15 - i, blue 3.
Table driver_palette() {
    Table t;
    for (int i = 0; i < 16; ++i) {
        t.push_back(static_cast<uint8_t>(i << 4));
        t.push_back(static_cast<uint8_t>((15 - i) << 4));
        t.push_back(0x30);
    }
    return t;
}

// Puts a driver's data block into DOS memory for the palette choice to find. Eight paragraphs are
// 128 bytes, enough for the 16 bytes of header and 48 of levels.
void place_driver() {
    uint16_t segment = 0, largest = 0;
    ASSERT_EQ(pc98::dos_allocate(8, &segment, &largest), pc98::dos_ok);
    uint8_t* mcb = pc98::dos_address(static_cast<uint16_t>(segment - 1), 0);
    // DOS keeps the owner of a block in bytes 1 and 2 of the control block one paragraph below it,
    // low byte first, so the owner becomes 0070h.
    mcb[1] = 0x70;
    mcb[2] = 0;
    uint8_t* data = pc98::dos_address(segment, 0);
    // Ten bytes are the nine characters and the closing zero.
    std::memcpy(data, "pal98 grb", 10);
    for (int i = 0; i < 16; ++i) {
        // Green is stored first: entry 2 is 13, 2, 3 here and must come out as 20h, D0h, 30h in
        // the table.
        data[16 + 3 * i] = static_cast<uint8_t>(15 - i);
        data[16 + 3 * i + 1] = static_cast<uint8_t>(i);
        data[16 + 3 * i + 2] = 3;
    }
}

TEST_F(Palette, SaveTakesFileThenResidentThenDefaultAndSaysWhich) {
    const std::vector<uint8_t> counting = counting_file();
    const std::vector<uint8_t> short_file = {0x01, 0x02, 0x03, 0x04, 0x05};
    // The first two rows offer both a file and a driver, so they prove the order of choice and not
    // just that each source works.
    const Choice choices[] = {
        {"digital ignores the palette file", 1, 8, true, counting, true, text::palette_digital_default,
         levels_times_16(default_palette_16, true), 1},
        {"16 colours from the file", 0, 16, true, counting, true, text::palette_file_format, levels_of(counting, 16), 0},
        {"8 colours read 24 bytes, entries 8 to 15 repeat", 0, 8, true, counting, false, text::palette_file_format,
         levels_of(counting, 8), 0},
        {"short file gives level 0 for the rest", 0, 16, true, short_file, false, text::palette_file_format,
         levels_of(short_file, 16), 0},
        {"no file, the resident driver", 0, 16, false, {}, true, text::palette_resident, driver_palette(), 0},
        {"no file, no driver", 0, 16, false, {}, false, text::palette_analog_default,
         levels_times_16(default_palette_16), 1},
        {"no file, no driver, 8 colours", 0, 8, false, {}, false, text::palette_analog_default,
         levels_times_16(default_palette_16, true), 1},
    };
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.what);
        // Each row gets a new machine, or a driver block placed for one row could still be found
        // in the next.
        pc98::detach_machine();
        pc98::attach_fresh_machine();
        program_ = Program{};
        TempDir dir;
        std::string name = dir.file("pic");
        if (c.palette_file) write_file(name + ".rgb", c.file_bytes);
        program_.settings.digital_save = c.digital_save;
        // 7 is neither expected result, so a run that ends before the assignment below is noticed.
        program_.settings.no_palette = 7;
        program_.image.colour_count = c.colour_count;
        pc98::begin_console_capture();
        int code = pc98::run_process("ku98", [&] {
            if (c.driver) place_driver();
            program_.settings.no_palette =
                choose_save_palette(program_.palette_table, program_.image.colour_count,
                                    program_.settings.digital_save != 0, program_.path_buffer, name.c_str());
        });
        std::string console = pc98::end_console_capture();
        EXPECT_EQ(code, 0);
        std::string line = c.line;
        // The chooser gets the name without its extension, but the printed line must show it with
        // .rgb.
        if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, name + ".rgb");
        EXPECT_EQ(console, line);
        EXPECT_EQ(table_of(program_.palette_table), c.expected);
        EXPECT_EQ(program_.settings.no_palette, c.no_palette);
    }
}

}  // namespace
}  // namespace ku98::test
