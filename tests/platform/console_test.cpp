// The console: bytes captured unchanged, passed through, or converted from
// Shift-JIS to UTF-8 with the state of a double-byte character kept across
// calls; and the program run around it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"
#include "platform/process.h"
#include "tests/support/support.h"

namespace {

class Console : public ku98::test::MachineTest {
protected:
    void TearDown() override {
        pc98::set_console_fd(STDOUT_FILENO);
        pc98::reset_console();
        unsetenv("PC98_CONSOLE");
        ku98::test::MachineTest::TearDown();
    }
    // What a person sees on standard output for the given bytes, each sent
    // with a call of its own, in the given console setting.
    std::string shown(const char* setting, const std::string& bytes) {
        ku98::test::TempDir dir;
        std::string path = dir.file("out");
        FILE* f = std::fopen(path.c_str(), "w+");
        setenv("PC98_CONSOLE", setting, 1);
        pc98::reset_console();
        pc98::set_console_fd(fileno(f));
        for (char c : bytes) {
            pc98::dos_console_out(static_cast<uint8_t>(c));
            pc98::flush_console();  // nothing may hang on the buffer between calls
        }
        pc98::run_process("test", [] {});  // the end of a run finishes what is open
        pc98::set_console_fd(STDOUT_FILENO);
        std::fclose(f);
        auto content = ku98::test::read_file(path);
        return std::string(content.begin(), content.end());
    }
};

TEST_F(Console, ShiftJisSettingPassesTextUnchanged) {
    std::string bytes = "\x82\x6A\x82\x75\xB1\x1b*\x07\t\b\r\n";
    EXPECT_EQ(shown("sjis", bytes), bytes);
}

// Text from a file must not drive the host terminal: in both settings only
// the controls the PC-98 console acts on pass, everything else is shown as
// a substitute ("?" in Shift-JIS, U+FFFD in UTF-8).
TEST_F(Console, EscapeSequencesAndControlBytesAreShownAsSubstitutes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string sjis;  // with "?" for the substitute
    };
    const Case cases[] = {
        {"window title (OSC 0)", "\x1b]0;pwned\x07", "?]0;pwned\x07"},
        {"clipboard write (OSC 52)", "\x1b]52;c;ZWNobw==\x1b\\", "?]52;c;ZWNobw==?\\"},
        {"CSI colour and cursor moves", "\x1b[31m\x1b[2J\x1b[H", "?[31m?[2J?[H"},
        {"C1 CSI and OSC bytes alone", "\x9b" "1m\x9d" "0;t\x80\xa0\xff", "?1m?0;t???"},
        {"C0 controls and DEL", "a\x01\x0b\x0c\x0e\x7f" "b", "a?????b"},
        {"ESC at the end of the run", "x\x1b", "x?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown("sjis", c.bytes), c.sjis) << c.name;
        std::string utf8;
        for (char b : c.sjis) utf8 += b == '?' ? std::string("\xEF\xBF\xBD") : std::string(1, b);
        EXPECT_EQ(shown("utf-8", c.bytes), utf8) << c.name;
    }
}

TEST_F(Console, Utf8SettingConvertsFromCp932) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"double-byte character split over two calls", "\x95\x5C", "\xE8\xA1\xA8"},
        {"full-width letters", "\x82\x6A\x82\x95", "\xEF\xBC\xAB\xEF\xBD\x95"},
        {"half-width katakana", "\xB1", "\xEF\xBD\xB1"},
        {"NEC row-13 symbol", "\x87\x40", "\xE2\x91\xA0"},
        {"ESC * clears the screen", "a\x1b*b", "a\x1b[H\x1b[2Jb"},
        {"bell and line ends pass", "\x07\r\n", "\x07\r\n"},
        {"a lead byte before a line end", "\x82\n", "\xEF\xBF\xBD\n"},
        {"a lead byte at the end of the run", "x\x82", "x\xEF\xBF\xBD"},
        {"bytes that are no character", "\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown("utf-8", c.bytes), c.expected) << c.name;
}

TEST_F(Console, ACaptureTakesTheBytesUnchangedWhateverTheSetting) {
    setenv("PC98_CONSOLE", "utf-8", 1);
    pc98::reset_console();
    pc98::begin_console_capture();
    int code = pc98::run_process("test", [] {
        for (int b : {0x82, 0x6A, 0x1B, 0x2A}) pc98::dos_console_out(static_cast<uint8_t>(b));
        pc98::dos_exit(1);
    });
    EXPECT_EQ(pc98::end_console_capture(), "\x82\x6A\x1b*");
    EXPECT_EQ(code, 1);
}

TEST_F(Console, ARunEndsWithTheCodeGivenAndCleansUpOnEveryWayOut) {
    EXPECT_EQ(pc98::run_process("test", [] {}), 0);
    EXPECT_EQ(pc98::run_process("test", [] { pc98::dos_exit(7); }), 7);
    pc98::machine().esc_held = 1;
    pc98::machine().esc_held_until_run_end = 1;
    EXPECT_THROW(pc98::run_process("test", [] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(pc98::machine().current_psp, 0);
    EXPECT_EQ(pc98::machine().esc_held, 0);  // released with the run
    EXPECT_EQ(pc98::machine().esc_held_until_run_end, 0);
    EXPECT_TRUE(pc98::machine_attached());  // the test's machine stays
}

}  // namespace
