// SPDX-License-Identifier: MIT
// The console: bytes captured unchanged, passed through, or converted from
// Shift-JIS to UTF-8 with the state of a double-byte character kept across
// calls; and the program run around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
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

// A terminal for the console: the pseudo-terminal's far side reads what a
// person would see, byte for byte (no line end translation).
class Terminal {
public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        termios raw{};
        if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave_, TCSANOW, &raw);
        }
    }
    ~Terminal() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    int fd() const { return slave_; }
    std::string seen() {
        std::string out;
        char buffer[256];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got <= 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

// One program run that sends the bytes to the console on a terminal.
std::string on_terminal(const std::string& bytes) {
    Terminal terminal;
    EXPECT_GE(terminal.fd(), 0);
    pc98::reset_console();
    pc98::set_console_fd(terminal.fd());
    pc98::run_process("test", [&] {
        for (char c : bytes) pc98::dos_console_out(static_cast<uint8_t>(c));
    });
    pc98::set_console_fd(STDOUT_FILENO);
    return terminal.seen();
}

TEST_F(Console, ATerminalGetsALineEndWhenTheProgramLeftTheCursorInALine) {
    setenv("PC98_CONSOLE", "sjis", 1);
    struct Case {
        std::string bytes;
        std::string seen;
    };
    const Case cases[] = {
        {"\x07message", "\x07message\r\n"},
        {"line\r\n", "line\r\n"},
        {"back to the start\r", "back to the start\r"},
        {"text\x1b*", "text\x1b*"},  // a cleared screen has its cursor at home
        {"text\r\n\x07", "text\r\n\x07"},  // a bell does not move the cursor
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(on_terminal(c.bytes), c.seen) << c.bytes;
    // A file is not a terminal: the bytes stay the program's.
    EXPECT_EQ(shown("sjis", "\x07message"), "\x07message");
}

TEST_F(Console, ALocaleWithoutJapaneseGivesUtf8OnATerminalAndBytesElsewhere) {
    const char* kept_all = std::getenv("LC_ALL");
    std::string saved = kept_all ? kept_all : "";
    unsetenv("PC98_CONSOLE");
    setenv("LC_ALL", "C", 1);
    const std::string bytes = "\x95\x5C\r\n";  // "表"
    EXPECT_EQ(on_terminal(bytes), "\xE8\xA1\xA8\r\n");
    EXPECT_EQ(shown("", bytes), bytes);  // a file, the variable empty as if unset
    if (kept_all) setenv("LC_ALL", saved.c_str(), 1);
    else unsetenv("LC_ALL");
}

TEST_F(Console, TheLocaleVariablesNameTheCharacterSet) {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string kept[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* value = std::getenv(names[i]);
        had[i] = value != nullptr;
        kept[i] = value ? value : "";
    }
    unsetenv("PC98_CONSOLE");
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        bool utf8;  // else the bytes pass unchanged (not a terminal)
    };
    const Case cases[] = {
        {"ja_JP.UTF-8", "", "", true},
        {"", "", "C.utf8", true},
        {"", "de_DE.UTF-8@euro", "C", true},
        {"C", "", "ja_JP.UTF-8", false},  // LC_ALL is asked first
        {"", "", "ja_JP.SJIS", false},
        {"", "", "ja_JP", false},
        {"", "", "", false},
    };
    const std::string bytes = "\x95\x5C";  // "表"
    for (const Case& c : cases) {
        const char* values[] = {c.lc_all, c.lc_ctype, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (*values[i]) setenv(names[i], values[i], 1);
            else unsetenv(names[i]);
        }
        EXPECT_EQ(shown("", bytes), c.utf8 ? "\xE8\xA1\xA8" : bytes) << c.lc_all << "|" << c.lc_ctype << "|" << c.lang;
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i]) setenv(names[i], kept[i].c_str(), 1);
        else unsetenv(names[i]);
    }
}

TEST_F(Console, AConsoleSettingThatNamesNoModeStopsTheRun) {
    for (const char* setting : {"latin1", "utf-16", "\x1b[31mred"}) {
        setenv("PC98_CONSOLE", setting, 1);
        bool ran = false;
        testing::internal::CaptureStderr();
        int code = pc98::run_process("test", [&] { ran = true; });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 2) << setting;
        EXPECT_FALSE(ran) << setting;
        EXPECT_NE(err.find("PC98_CONSOLE"), std::string::npos) << err;
        EXPECT_NE(err.find("sjis or utf-8"), std::string::npos) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << "the value is shown, not obeyed";
    }
    for (const char* setting : {"SJIS", "UTF-8", "utf8", ""}) {
        setenv("PC98_CONSOLE", setting, 1);
        EXPECT_EQ(pc98::run_process("test", [] {}), 0) << setting;
    }
}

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
