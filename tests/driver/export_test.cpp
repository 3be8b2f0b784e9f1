// SPDX-License-Identifier: MIT
// The palette export run mode (/r): the ".rgb" file written from a Ku
// file's header, its failures, and that a failed write never spoils an
// existing palette file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/platform_internal.h"
#include "platform/process.h"
#include "runtime/messages.h"
#include "runtime/types.h"
#include "tests/driver/ku_fixture.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Runs the program with /r on small Ku files and checks the exit code, the console and the palette
// file beside the picture. The fixture gives each test its own folder and can tell whether
// anything else was left in it, such as a half-written file. Apart from the plain cases, the tests
// make the write fail in different ways and look at what was there before. The last one plants a
// resident block in DOS memory and checks that the exported palette reaches it too.
std::vector<uint8_t> levels_of(const uint8_t (*levels)[3]) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) bytes.push_back(levels[i][c]);
    return bytes;
}

std::vector<uint8_t> file_palette() {
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 48; ++k) bytes.push_back(static_cast<uint8_t>(k * 5 + 3));  // low bits set too
    return bytes;
}

// The DOS form of a host path: an argument that begins with "/" is an option.
std::string dos(const std::string& host_path) {
    std::string name = host_path;
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}

std::string bell_and(const char* message) {
    std::string bytes(1, '\x07');
    bytes += message;
    return bytes;
}

class Export : public MachineTest {
protected:
    TempDir dir;
    std::string name() const { return dir.file("pic"); }
    std::string rgb() const { return dir.file("pic.rgb"); }
    // Anything in the folder beside the picture and its palette file.
    bool leftovers() const {
        // Only the two expected names pass, compared with their case, so a temporary file from an
        // export counts as a leftover.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string file = entry.path().filename();
            if (file != "pic.Ku" && file != "pic.rgb") return true;
        }
        return false;
    }
};

TEST_F(Export, WritesTheHeadersPaletteAsLevels) {
    // The file holds a level as the high four bits of the header's byte: k = 47 gives 238, or EEh,
    // and so level 14.
    std::vector<uint8_t> high_nibbles;
    for (uint8_t b : file_palette()) high_nibbles.push_back(static_cast<uint8_t>(b >> 4));
    struct Case {
        const char* what;
        std::vector<uint8_t> ku;
        std::string console;
        std::vector<uint8_t> rgb;
    };
    // With 8 bits per pixel the first 16 entries of the default palette are written, even if the
    // header brings its own 768 bytes. The console shows the picture's comment, and an empty one
    // still gives its line end.
    const Case cases[] = {
        {"16 colours with a palette", ku_file("pal", 4, file_palette()), "pal\r\n", high_nibbles},
        {"16 colours without a palette", ku_file("", 4, {}), "\r\n", levels_of(default_palette_16)},
        {"256 colours without a palette", ku_file("w", 8, {}), "w\r\n", levels_of(default_palette_256)},
        {"256 colours with a palette", ku_file("p", 8, std::vector<uint8_t>(768, 0x55)), "p\r\n",
         levels_of(default_palette_256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("pic.Ku"), c.ku);
        ProgramRun run = run_ku98({"/r", dos(name())});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.console, c.console);
        EXPECT_EQ(read_file(rgb()), c.rgb);
        EXPECT_FALSE(leftovers());
    }
}

TEST_F(Export, TypedExtensionIsDroppedAndAnExistingPaletteFileReplaced) {
    write_file(dir.file("pic.Ku"), ku_file("", 4, {}));
    // The old file has 10 bytes and the new one 48; equality also shows that nothing of the old
    // one is left.
    write_file(rgb(), {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    ProgramRun run = run_ku98({"/r", dos(dir.file("pic.xyz"))});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(read_file(rgb()), levels_of(default_palette_16));
}

TEST_F(Export, HeaderFailuresEndWithTheirMessageAndWriteNothing) {
    struct Case {
        const char* what;
        std::vector<uint8_t> ku;  // empty: no file
        const char* message;
    };
    std::vector<uint8_t> bad_mode = ku_file("m", 4, {});
    bad_mode[5] = 0x81;  // mode byte after "Ku" "m" 1Ah 00h
    const Case cases[] = {
        {"missing file", {}, text::msg_file_not_found},
        {"not a Ku file", {'K', 'x', 0x1A, 0x00, 0x80}, text::msg_not_ku_data},
        {"mode bits not supported", bad_mode, text::msg_not_supported},
        {"cut short in the header", {'K', 'u', 'c', 0x1A, 0x00, 0x80, 0, 0}, text::msg_data_cut_short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts without a picture, so the row with empty bytes really has no file.
        std::filesystem::remove(dir.file("pic.Ku"));
        if (!c.ku.empty()) write_file(dir.file("pic.Ku"), c.ku);
        ProgramRun run = run_ku98({"/r", dos(name())});
        EXPECT_EQ(run.exit_code, 1);
        std::string ending = bell_and(c.message);
        // Guards the subtraction below, which would wrap on a shorter console. Only the end is
        // compared, so output before the message is allowed.
        ASSERT_GE(run.console.size(), ending.size());
        EXPECT_EQ(run.console.substr(run.console.size() - ending.size()), ending);
        EXPECT_FALSE(file_exists(rgb()));
        EXPECT_FALSE(leftovers());
    }
    ProgramRun run = run_ku98({"/r", dos(dir.file("no-such-folder/pic"))});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.console, bell_and(text::msg_file_not_found));
}

TEST_F(Export, PaletteFileThatCannotBeMadeLeavesWhatWasThere) {
    write_file(dir.file("pic.Ku"), ku_file("", 4, {}));
    // The target is a folder.
    std::filesystem::create_directory(rgb());
    ProgramRun run = run_ku98({"/r", dos(name())});
    EXPECT_EQ(run.exit_code, 1);
    // The comment's line end comes before the error, so the header has been read and shown by the
    // time the palette file is made.
    EXPECT_EQ(run.console, "\r\n" + bell_and(text::msg_cannot_create));
    EXPECT_TRUE(std::filesystem::is_directory(rgb()));
    EXPECT_FALSE(leftovers());
}

TEST_F(Export, PaletteFileThatIsADeviceIsRefused) {
    write_file(dir.file("pic.Ku"), ku_file("", 4, {}));
    // The link must still be a link afterwards: the export may neither write through it to the
    // device nor put a new file in its place.
    std::filesystem::create_symlink("/dev/full", rgb());
    ProgramRun run = run_ku98({"/r", dos(name())});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.console, "\r\n" + bell_and(text::msg_cannot_create));
    EXPECT_TRUE(std::filesystem::is_symlink(rgb()));
    EXPECT_FALSE(leftovers());
}

TEST_F(Export, FailedCloseLeavesTheOldPaletteFileWhole) {
    write_file(dir.file("pic.Ku"), ku_file("", 4, {}));
    const std::vector<uint8_t> old = {4, 5, 6, 7};
    write_file(rgb(), old);
    // The close after the writes fails, when the new bytes have already been handed over. The old
    // file can only stay whole if they did not go into it directly.
    pc98::fail_closes_after_writes(pc98::dos_write_fault);
    ProgramRun run = run_ku98({"/r", dos(name())});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.console, "\r\n" + bell_and(text::msg_cannot_write));
    EXPECT_EQ(read_file(rgb()), old);
    EXPECT_FALSE(leftovers());
}

TEST_F(Export, ResidentDriverReceivesTheFilesPalette) {
    uint16_t segment = 0;
    pc98::run_process("ku98", [&] {
        uint16_t largest = 0;
        // Eight paragraphs are 128 bytes, enough for the 10 bytes copied below, ending zero
        // included, and for the palette checked from offset 16 on.
        ASSERT_EQ(pc98::dos_allocate(8, &segment, &largest), pc98::dos_ok);
        uint8_t* mcb = pc98::dos_address(static_cast<uint16_t>(segment - 1), 0);
        mcb[1] = 0x70;  // owned by another program: it stays after this run
        mcb[2] = 0;
        std::memcpy(pc98::dos_address(segment, 0), "pal98 grb", 10);
    });
    std::vector<uint8_t> palette(48, 0);
    palette[0] = 0xF0;  // entry 0: red 15, green 7, blue 3
    palette[1] = 0x70;
    palette[2] = 0x30;
    write_file(dir.file("pic.Ku"), ku_file("", 4, palette));
    ProgramRun run = run_ku98({"/r", dos(name())});
    ASSERT_EQ(run.exit_code, 0);
    const uint8_t* data = pc98::dos_address(segment, 0);
    EXPECT_EQ(data[10], 100);
    // The block takes the levels in the order green, red, blue, unlike the file: F0h, 70h, 30h
    // become 7, 15, 3.
    EXPECT_EQ(data[16], 0x07);
    EXPECT_EQ(data[17], 0x0F);
    EXPECT_EQ(data[18], 0x03);
}

}  // namespace
}  // namespace ku98::test
