// SPDX-License-Identifier: MIT
// The save run mode from the command line: the report, the header each
// option writes, and the failures that must leave an older file of the same
// name as it was.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"
#include "runtime/messages.h"
#include "runtime/types.h"
#include "tests/encode/pictures.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Runs the whole program with command line options in a temporary folder and checks what it leaves
// behind: exit code, console text, folder contents, file bytes and the state of the graphics
// display. Tests that need a picture, a held key, a memory limit or a failing close set that on
// the machine before the run. A refusal or failure is expected to give exit code 1 and a console
// that ends in the bell and a message. Where the console must be that and nothing more, the run
// ended before its banner.
const std::string bell = "\x07";

// The format must take exactly two int values; text beyond 255 characters would be cut off.
std::string formatted(const char* format, int a, int b) {
    char out[256];
    std::snprintf(out, sizeof out, format, a, b);
    return out;
}

// Lists folders as well as files, by bare name. Sorting makes the result comparable with a fixed
// list, since directory iteration has no defined order.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the console ends as a fatal end does: the bell, then the message.
testing::AssertionResult ends_with_fatal_message(const std::string& console, const char* message) {
    // Only the end is compared, so a banner and report printed before the failure do not matter.
    const std::string end = bell + message;
    // The size is tested first: on a console shorter than the message the subtraction would wrap
    // round.
    if (console.size() >= end.size() && console.compare(console.size() - end.size(), end.size(), end) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the console's last bytes are not the bell and the message";
}

// A literal containing a zero byte would be cut there on its way into the string, so callers add
// the zero bytes from a separate list.
std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The palette an 8-colour save carries by default: colours 0..7 at full
// level, twice.
std::vector<uint8_t> eight_colour_palette() {
    std::vector<uint8_t> bytes;
    for (int n = 0; n < 16; ++n) {
        // Each colour gives three bytes, from bits 1, 2 and 0 of its number in that order. Colour
        // 6 gives F0 F0 00, and so does 14, because bit 3 is not looked at; that makes the second
        // eight repeat the first.
        bytes.push_back(n & 2 ? 0xF0 : 0);
        bytes.push_back(n & 4 ? 0xF0 : 0);
        bytes.push_back(n & 1 ? 0xF0 : 0);
    }
    return bytes;
}

using SaveTest = FolderMachineTest;

// Builds the entire console text in the order it is printed and compares it whole, so an extra,
// missing or moved piece fails.
TEST_F(SaveTest, FullScreenSaveReportsItsModeAreaNameAndPalette) {
    const auto run = run_ku98({"/s", "A"});
    EXPECT_EQ(run.exit_code, 0);
    std::string expected = std::string(text::banner_line_1) + text::banner_line_2;
    expected += std::string(text::report_save_mode) + text::report_400 + text::report_lines + text::report_analog +
                text::report_16_colours;
    expected += formatted(text::report_origin_format, 0, 0) + formatted(text::report_size_format, 640, 400);
    char file_line[256];
    std::snprintf(file_line, sizeof file_line, text::report_file_format, "A");
    expected += file_line;
    expected += text::palette_analog_default;
    // One dot stands for five lines, so 400 lines give 80; the carriage return then lets the marks
    // overprint the dots.
    expected += std::string(80, '.') + "\r" + std::string(80, '\xDB') + "\r\n";
    expected += bell;
    EXPECT_EQ(run.console, expected);
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"A.Ku"});
    EXPECT_EQ(pc98::machine().graphics_on, 1);
}

TEST_F(SaveTest, ModeLineFollowsTheOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string mode_line;
    };
    // The line count in the report belongs to the screen mode, not the area: the 100-line area of
    // the last case still reports 400.
    const Case cases[] = {
        {{"/2", "P"}, std::string(text::report_200) + text::report_lines + text::report_digital + text::report_8_colours},
        {{"/d", "P"}, std::string(text::report_400) + text::report_lines + text::report_digital + text::report_8_colours},
        {{"/8", "P"}, std::string(text::report_400) + text::report_lines + text::report_analog + text::report_8_colours},
        {{"/s0,0,639,99", "P"},
         std::string(text::report_400) + text::report_lines + text::report_analog + text::report_16_colours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto run = run_ku98(c.args);
        EXPECT_EQ(run.exit_code, 0);
        // The option's texts have to follow the save mode text directly, as the two are searched
        // for as one string.
        EXPECT_NE(run.console.find(std::string(text::report_save_mode) + c.mode_line), std::string::npos);
    }
    // A tall area reports its full height.
    const auto tall = run_ku98({"/s0,0,639,799", "T"});
    EXPECT_NE(tall.console.find(formatted(text::report_size_format, 640, 800)), std::string::npos);
}

TEST_F(SaveTest, HeaderCarriesWhatEachOptionAsks) {
    // The size is stored high byte first: 02 80 is 640 and 01 90 is 400. In the 200-line header
    // below, 00 C8 is 200.
    const std::vector<uint8_t> tail_400 = {'P', 'C', '9', '8', 0, 0, 0x02, 0x80, 0x01, 0x90};
    // Takes the first part by value, so the shared pieces stay unchanged and calls can be nested
    // to join several.
    auto header = [](std::vector<uint8_t> start, const std::vector<uint8_t>& rest) {
        start.insert(start.end(), rest.begin(), rest.end());
        return start;
    };
    const std::vector<uint8_t> magic_no_comment = {'K', 'u', 0x1A, 0x00};
    std::vector<uint8_t> digital = header(magic_no_comment, {0x00, 0, 0, 4});
    digital = header(digital, tail_400);
    digital = header(digital, eight_colour_palette());
    std::vector<uint8_t> two_hundred = header(magic_no_comment, {0x00, 2, 1, 4, 'P', 'C', '9', '8', 0, 0, 0x02, 0x80,
                                                                 0x00, 0xC8});
    two_hundred = header(two_hundred, eight_colour_palette());

    struct Case {
        std::vector<std::string> options;
        std::vector<uint8_t> header;
    };
    // A mode byte of 0x80 goes with no palette and 0x00 with one, as in the /8, /d and /2 cases.
    // /8 and /d report different modes on the console yet write the same header. The area
    // 8,16,23,31 is 16 by 16, as 23 - 8 + 1 = 16, and carries its origin ahead of the size; areas
    // starting at 0,0 carry none. An empty /c gives the same header as no comment at all.
    const Case cases[] = {
        {{"/a"}, header(header(magic_no_comment, {0x80, 0, 0, 4}), tail_400)},
        {{"/s"}, header(header(magic_no_comment, {0x80, 0, 0, 4}), tail_400)},
        {{"/8"}, digital},
        {{"/d"}, digital},
        {{"/2"}, two_hundred},
        {{"/s8,16,23,31"},
         header(magic_no_comment, {0x80, 0, 0, 4, 'P', 'C', '9', '8', 0, 5, 1, 0, 8, 0, 16, 0, 16, 0, 16})},
        {{"/s0,0,639,799"}, header(magic_no_comment, {0x80, 0, 0, 4, 'P', 'C', '9', '8', 0, 0, 2, 0x80, 3, 0x20})},
        {{"/cHello", "/a"}, header(bytes_of("KuHello\x1A"), header({0x00, 0x80, 0, 0, 4}, tail_400))},
        {{"/c", "/a"}, header(header(magic_no_comment, {0x80, 0, 0, 4}), tail_400)},
        // The comment's bytes are stored as given, a comment end byte too:
        // a reader ends the comment there and takes the rest for filler.
        {{"/cA\x1A" "B", "/a"}, header(bytes_of("KuA\x1A" "B\x1A"), header({0x00, 0x80, 0, 0, 4}, tail_400))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0]);
        // A copy, because the file name is appended as the last argument and the case itself is
        // const.
        auto args = c.options;
        args.push_back("H");
        ASSERT_EQ(run_ku98(args).exit_code, 0);
        const auto file = read_file(dir_.file("H.Ku"));
        // Demands at least one byte after the header, and keeps the range taken in the comparison
        // inside the file.
        ASSERT_GT(file.size(), c.header.size());
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(c.header.size())), c.header);
    }
}

TEST_F(SaveTest, PaletteFileGoesIntoTheHeader) {
    std::vector<uint8_t> levels(48);
    // Gives levels 0 to 15 in which neighbouring bytes differ, so palette bytes written in the
    // wrong place or order show up.
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint8_t>((i * 7) % 16);
    // The command names only P; the palette is found because its file shares that name.
    write_file(dir_.file("P.rgb"), levels);
    ASSERT_EQ(run_ku98({"/a", "P"}).exit_code, 0);
    const auto file = read_file(dir_.file("P.Ku"));
    // The palette starts at byte 18: 4 bytes of magic with an empty comment, 4 of mode data and 10
    // from PC98 to the size. Its 48 bytes are three for each of 16 colours.
    ASSERT_GT(file.size(), 18u + 48u);
    EXPECT_EQ(file[4], 0x00);  // the mode byte: a palette follows
    // A level is stored in the high four bits: for i = 5 the level is 35 % 16 = 3, so byte 23 must
    // be 0x30.
    for (size_t i = 0; i < 48; ++i) EXPECT_EQ(file[18 + i], levels[i] * 16) << i;
}

TEST_F(SaveTest, SavingReplacesAnOlderFileAndLeavesNothingElse) {
    // The older file's name differs in case from the argument. The save must replace that file and
    // keep the spelling A.KU, not add a second file beside it.
    write_file(dir_.file("A.KU"), std::vector<uint8_t>(5000, 0x55));
    ASSERT_EQ(run_ku98({"/a", "a"}).exit_code, 0);
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"A.KU"});
    const auto file = read_file(dir_.file("A.KU"));
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[0], 'K');
    // The blank screen packs into far less than the old 5000 bytes, so a longer result would mean
    // that a tail of the old file was left.
    EXPECT_LT(file.size(), 5000u);
}

TEST_F(SaveTest, AreaOutsideThePageIsRefusedBeforeAnythingIsMade) {
    const std::vector<std::vector<std::string>> cases = {
        {"/l600,0", "/a", "A"},
        {"/l8,0", "/s", "A"},
        {"/l0,300", "/a", "A"},
        {"/s0,100,639,799", "A"},
        {"/l0,1", "/s,,639,799", "A"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto run = run_ku98(args);
        EXPECT_EQ(run.exit_code, 1);
        // An exact match: not even the banner is printed before the refusal.
        EXPECT_EQ(run.console, bell + text::msg_bad_size);
        EXPECT_TRUE(folder_entries(dir_.path()).empty());
    }
    // The last column and the last line of the page are still inside.
    EXPECT_EQ(run_ku98({"/s632,392,639,399", "A"}).exit_code, 0);
}

TEST_F(SaveTest, FileThatCannotBeMadeEndsTheSave) {
    // A folder already bearing the target name stops the first case. The others fail on wildcard
    // characters and on a folder that does not exist.
    std::filesystem::create_directory(dir_.file("D.Ku"));
    const std::vector<std::vector<std::string>> cases = {
        {"/a", "D"},
        {"/a", "P*"},
        {"/a", "P?"},
        {"/a", "missing/A"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        const auto run = run_ku98(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(ends_with_fatal_message(run.console, text::msg_cannot_create));
        // Only the folder made above may remain, so a failed save leaves no partial or temporary
        // file.
        EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"D.Ku"});
        // Nothing was started: the graphics display stays on.
        EXPECT_EQ(pc98::machine().graphics_on, 1);
    }
}

TEST_F(SaveTest, EscapeHeldDownAbandonsTheSaveAndKeepsTheOldFile) {
    const std::vector<uint8_t> old(3000, 0x42);
    write_file(dir_.file("A.Ku"), old);
    std::mt19937 rng(1);
    put_picture(noise_picture(640, 400, 16, rng), 0, 0);
    // Set before the run starts, so the key already counts as held whenever the save looks at it.
    pc98::machine().esc_held = 1;
    const auto run = run_ku98({"/a", "A"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(ends_with_fatal_message(run.console, text::msg_esc_abort));
    // The old bytes must survive whole, which rules out writing the new stream straight over the
    // existing file.
    EXPECT_EQ(read_file(dir_.file("A.Ku")), old);
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"A.Ku"});
    // The picture is intact in the planes: the display is back on.
    EXPECT_EQ(pc98::machine().graphics_on, 1);
}

TEST_F(SaveTest, FullDiskAbandonsTheSaveAndKeepsTheOldFile) {
    const std::string disk = dir_.file("disk");
    std::filesystem::create_directory(disk);
    // Mounting needs privileges that the test may lack, in which case it is reported as unable to
    // run.
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) KU98_CANNOT_RUN("cannot mount a small disk here");
    const std::vector<uint8_t> old(1000, 0x42);
    write_file(disk + "/A.Ku", old);
    std::mt19937 rng(2);
    // Noise makes sure the disk fills: 256000 random pixels of 4 bits each are about 128000 bytes
    // that cannot be packed smaller, against 64 KB of space.
    put_picture(noise_picture(640, 400, 16, rng), 0, 0);
    const auto run = run_ku98({"/a", "disk/A"});
    // File and folder are read while the disk is still mounted, as its contents are out of reach
    // afterwards; the checks then work on these copies.
    const auto after = read_file(disk + "/A.Ku");
    const auto entries = folder_entries(disk);
    // Detaches the mount even if something still holds it busy, so that it does not stay behind in
    // the temporary folder.
    umount2(disk.c_str(), MNT_DETACH);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(ends_with_fatal_message(run.console, text::msg_cannot_write));
    EXPECT_EQ(after, old);
    EXPECT_EQ(entries, std::vector<std::string>{"A.Ku"});
    // The picture is intact in the planes: the display is back on.
    EXPECT_EQ(pc98::machine().graphics_on, 1);
}

// A close can report a write the disk failed to finish: the save has failed
// like any other write, and the older file stays.
TEST_F(SaveTest, FailedCloseAbandonsTheSaveAndKeepsTheOldFile) {
    const std::vector<uint8_t> old(1000, 0x42);
    write_file(dir_.file("A.Ku"), old);
    std::mt19937 rng(3);
    put_picture(noise_picture(640, 400, 16, rng), 0, 0);
    // Must come before the run. The error surfaces at the close, and the user sees the same
    // message as for a full disk.
    pc98::fail_closes_after_writes(pc98::dos_write_fault);
    const auto run = run_ku98({"/a", "A"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(ends_with_fatal_message(run.console, text::msg_cannot_write));
    EXPECT_EQ(read_file(dir_.file("A.Ku")), old);
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"A.Ku"});
}

TEST_F(SaveTest, NoMemoryEndsTheSaveBeforeOrAfterTheFileIsMade) {
    // Too little for the capture buffer: nothing is printed or made.
    pc98::machine().free_limit_paragraphs = 1000;
    // 1000 paragraphs of 16 bytes are 16000 bytes, while a full page captured at one byte per
    // pixel needs at least 256000.
    auto run = run_ku98({"/a", "A"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.console, bell + text::msg_no_memory);
    // Room for the capture buffer but not for the colour table.
    pc98::machine().free_limit_paragraphs = static_cast<uint16_t>(capture_buffer_size / 16 + 1);
    // The limit leaves at most 16 bytes beyond the capture buffer, too few for a colour table of
    // 16 lists of 16 bytes. This time the failure comes after other output, so only the console's
    // end is compared.
    run = run_ku98({"/a", "A"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(ends_with_fatal_message(run.console, text::msg_no_memory));
    // Covers both runs: whatever the second had made by the time memory ran out must be gone
    // again.
    EXPECT_TRUE(folder_entries(dir_.path()).empty());
}

}  // namespace
}  // namespace ku98::test
