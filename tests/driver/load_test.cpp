// SPDX-License-Identifier: MIT
// The load run mode: the files a name matches, the decode results in words,
// the keys between files and the work memory.
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "runtime/messages.h"
#include "runtime/types.h"
#include "tests/driver/ku_fixture.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

constexpr char clear_screen[] = "\x1B*";
constexpr uint16_t key_x = 0x2D78;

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

// What the console shows for a file whose comment is c.
std::string shown(const std::string& c) { return clear_screen + c + "\r\n"; }

class Load : public MachineTest {
protected:
    TempDir dir;
    void picture(const std::string& name, const std::string& comment) { write_file(dir.file(name), tiny_ku(comment)); }
};

TEST_F(Load, NameThatMatchesNothingEndsBeforeAnythingIsShown) {
    picture("other.Ku", "O");
    ProgramRun run = run_ku98({dos(dir.file("pic"))});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.console, bell_and(text::msg_file_not_found));
}

TEST_F(Load, TypedExtensionIsDroppedForKu) {
    picture("pic.Ku", "one");
    picture("pic.xyz", "wrong");
    ProgramRun run = run_ku98({dos(dir.file("pic.xyz"))});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.console, shown("one"));
}

TEST_F(Load, DirectoryNameLoadsEveryKuFileInItInOrder) {
    picture("b.Ku", "B");
    picture("a.Ku", "A");
    picture("c.txt", "C");
    for (const std::string& name : {dos(dir.path()) + "/", dos(dir.path()) + "\\"}) {
        SCOPED_TRACE(name);
        ProgramRun run = run_ku98({name});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.console, shown("A") + shown("B"));
    }
}

TEST_F(Load, WildcardWithTypedExtensionMatchesKuFiles) {
    picture("a1.Ku", "1");
    picture("a2.Ku", "2");
    picture("b.Ku", "b");
    picture("a3.xyz", "x");
    ProgramRun run = run_ku98({dos(dir.file("a*.xyz"))});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.console, shown("1") + shown("2"));
}

TEST_F(Load, CorruptFileEndsTheRunAndLaterFilesAreNotTried) {
    picture("a.Ku", "A");
    write_file(dir.file("b.Ku"), {'X', 'X', 0x1A, 0});
    picture("c.Ku", "C");
    ProgramRun run = run_ku98({dos(dir.path()) + "/"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.console, shown("A") + clear_screen + bell_and(text::msg_not_ku_data));
}

TEST_F(Load, TooLittleMemoryEndsBeforeAnythingIsShown) {
    picture("pic.Ku", "P");
    for (uint16_t paragraphs : std::initializer_list<uint16_t>{35, 10}) {
        SCOPED_TRACE(paragraphs);
        pc98::machine().free_limit_paragraphs = paragraphs;
        ProgramRun run = run_ku98({dos(dir.file("pic"))});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.console, bell_and(text::msg_no_memory));
    }
}

TEST_F(Load, KeysBetweenFiles) {
    picture("a.Ku", "A");
    picture("b.Ku", "B");
    struct Case {
        const char* what;
        bool wait_key;
        std::vector<uint16_t> keys;
        int exit_code;
        std::string console;
        bool key_left;  // a key still waits after the run
    };
    const std::string both = shown("A") + shown("B");
    const Case cases[] = {
        {"/k, Return goes on", true, {pc98::key_return, key_x}, 0, both, false},
        {"/k, ESC after the first", true, {pc98::key_escape, key_x}, 1, shown("A") + "\x07", false},
        {"/k, ESC after the last", true, {pc98::key_return, pc98::key_escape}, 1, both + "\x07", false},
        {"no /k, ESC waiting", false, {pc98::key_escape}, 1, shown("A") + "\x07", false},
        {"no /k, another key hides the ESC", false, {key_x, pc98::key_escape}, 0, both, true},
        {"no /k, no key", false, {}, 0, both, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint16_t key : c.keys) ASSERT_TRUE(pc98::queue_key(key));
        std::vector<std::string> args{dos(dir.path()) + "/"};
        if (c.wait_key) args.insert(args.begin(), "/k");
        ProgramRun run = run_ku98(args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.console, c.console);
        EXPECT_EQ(pc98::machine().text_display_on, 1);
        uint16_t key = 0;
        EXPECT_EQ(pc98::int18_peek_key(&key), c.key_left);
        if (c.key_left) {
            EXPECT_EQ(key, key_x);
        }
        while (pc98::int18_peek_key(&key)) pc98::int18_read_key();
    }
}

TEST_F(Load, WaitForTallImageRunsTheViewingLoop) {
    // 20 lines beyond the first page: the viewing loop takes the keys until
    // ESC or Return, where a plain key wait would have gone on at the first.
    write_file(dir.file("tall.Ku"), encode_file(std::vector<uint8_t>(8 * 420, 0), 8, 420, 16, "T"));
    struct Case {
        std::vector<uint16_t> keys;
        int exit_code;
        std::string console;
    };
    const Case cases[] = {
        {{pc98::key_down, pc98::key_up, pc98::key_escape}, 1, shown("T") + "\x07"},
        {{pc98::key_down, pc98::key_return, pc98::key_escape}, 0, shown("T")},
    };
    for (const Case& c : cases) {
        for (uint16_t key : c.keys) ASSERT_TRUE(pc98::queue_key(key));
        ProgramRun run = run_ku98({"/k", dos(dir.file("tall"))});
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.console, c.console);
        EXPECT_EQ(pc98::machine().text_display_on, 1);
        uint16_t key = 0;
        while (pc98::int18_peek_key(&key)) pc98::int18_read_key();
    }
}

// The tiny pictures are 8 pixels of colour 0, drawn over planes of colour 15:
// where a picture went shows as a plane byte of 0 in every plane.
bool drawn_at(uint32_t plane_byte) {
    for (int k = 0; k < 4; ++k)
        if (pc98::page_plane(0, k)[plane_byte] != 0) return false;
    return true;
}

void paint_page0_white() {
    for (int k = 0; k < 4; ++k) std::memset(pc98::page_plane(0, k), 0xFF, 32000);
}

TEST_F(Load, EveryFileGetsThePositionOfTheCommandLine) {
    write_file(dir.file("a.Ku"), tiny_ku_at("A", 8, 0));
    picture("b.Ku", "B");
    paint_page0_white();
    ProgramRun run = run_ku98({dos(dir.path()) + "/"});
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.console, shown("A") + shown("B"));
    // a.Ku goes where its record says; its position must not carry over to b.Ku.
    EXPECT_TRUE(drawn_at(1));
    EXPECT_TRUE(drawn_at(0));

    paint_page0_white();
    run = run_ku98({"/l16,2", dos(dir.file("b"))});
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_TRUE(drawn_at(80 * 2 + 2));
    EXPECT_FALSE(drawn_at(0));
}

TEST_F(Load, EndOfRunTurnsTheCursorBackOn) {
    picture("pic.Ku", "P");
    ProgramRun run = run_ku98({dos(dir.file("pic"))});
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(pc98::machine().cursor_on, 1);
}

}  // namespace
}  // namespace ku98::test
