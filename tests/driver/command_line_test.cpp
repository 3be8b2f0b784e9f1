// SPDX-License-Identifier: MIT
// The command line: the option scan, the /s area, the checks after the scan,
// the name split, and the usage end.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/messages.h"
#include "runtime/types.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Feeds argument lists to the command line scan and compares the exit code, the exact console
// bytes and the settings left behind. The main test walks a table of lines with their expected
// ends; the others take paths, single number fields, the path split and length limits on their
// own. The scan runs as a process body on a fresh run record, which the fixture keeps so that a
// test can read the settings after the run has ended. The usage test runs the whole program
// instead, because it also looks at the keyboard queue and the cursor.
std::string usage_bytes() {
    return std::string(text::banner_line_1) + text::banner_line_2 + text::usage_text;
}
std::string bad_size_bytes() {
    std::string bytes(1, '\x07');
    bytes += text::msg_bad_size;
    return bytes;
}

// The settings an accepted line reaches.
struct Reached {
    RunMode run_mode = RunMode::load;
    uint16_t origin_x = 0, origin_y = 0, width = 640, height = 400;
    uint16_t requested_height = 400, extra_lines = 0, colour_count = 16;
    uint16_t digital_save = 0, scale_x = 0, scale_y = 0;
    RunFlags run_flags = start_run_flags;
    uint16_t wait_key = 0;
    std::string comment;
};

struct ScanCase {
    std::vector<std::string> args;
    int exit_code;
    std::string console;             // exact bytes
    std::optional<Reached> reached;  // for accepted lines
};

struct ScanRun {
    int exit_code;
    std::string console;
};

// requested is the height the line asked for, h the part of it that fits the first 400 lines and
// extra the rest: a bottom edge of 799 gives requested 800, h 400 and extra 400.
Reached save_of(uint16_t ox, uint16_t oy, uint16_t w, uint16_t h, uint16_t requested, uint16_t extra) {
    Reached r;
    r.run_mode = RunMode::save;
    r.origin_x = ox;
    r.origin_y = oy;
    r.width = w;
    r.height = h;
    r.requested_height = requested;
    r.extra_lines = extra;
    return r;
}

Reached load_with_flags(RunFlags extra) {
    Reached r;
    r.run_flags = start_run_flags | extra;
    return r;
}

Reached digital_200() {
    Reached r = save_of(0, 0, 640, 200, 200, 0);
    r.digital_save = 1;
    r.colour_count = 8;
    r.scale_x = 1;
    r.scale_y = 2;
    return r;
}

std::vector<ScanCase> scan_cases() {
    std::vector<ScanCase> cases;
    auto ok = [&](std::vector<std::string> args, Reached r) { cases.push_back({args, 0, "", r}); };
    auto usage = [&](std::vector<std::string> args) { cases.push_back({args, 1, usage_bytes(), std::nullopt}); };
    auto bad_size = [&](std::vector<std::string> args) {
        cases.push_back({args, 1, bad_size_bytes(), std::nullopt});
    };

    ok({"pic"}, Reached{});
    {
        Reached r = load_with_flags(back_page);
        r.wait_key = 1;
        ok({"/kb", "pic"}, r);
        ok({"-KB", "pic"}, r);
    }
    // The letters of one word are read in turn, and l takes what follows as its numbers; b is no
    // digit, so this is a bad size where /kb is accepted.
    bad_size({"/klb", "pic"});
    usage({"/-k", "pic"});
    usage({"--help"});
    usage({"/x", "pic"});
    usage({"/0", "pic"});
    usage({"/\x82\x60", "pic"});
    usage({});
    usage({"/k"});
    ok({"pic", "b"}, Reached{});  // a load of two names
    usage({"/s", "pic", "b"});
    usage({"/r", "pic", "b"});
    usage({"", "/k"});
    ok({"/", "pic"}, Reached{});

    ok({"/l", "pic"}, Reached{});
    {
        Reached r;
        r.origin_y = 100;
        ok({"/l,100", "pic"}, r);
        r.origin_x = 1;
        r.origin_y = 2;
        ok({"/l1,2,3", "pic"}, r);
        r.origin_x = 70000 - 65536;  // the field wraps at 16 bits
        r.origin_y = 0;
        ok({"/l70000", "pic"}, r);
    }
    bad_size({"/l10x", "pic"});
    bad_size({"/l1,2x", "pic"});

    ok({"/s", "pic"}, save_of(0, 0, 640, 400, 400, 0));
    ok({"/s,,,", "pic"}, save_of(0, 0, 640, 400, 400, 0));
    // A save moves the left edge down to a multiple of 8: 100 becomes 96, and the width up to 640
    // is 544.
    ok({"/s100", "pic"}, save_of(96, 0, 544, 400, 400, 0));
    // The right edge goes up to a multiple of 8, so 320 stays 320 and 639 becomes 640, while the
    // bottom line is counted in: 399 gives 400 lines.
    ok({"/s0,0,320,399", "pic"}, save_of(0, 0, 320, 400, 400, 0));
    ok({"/s0,0,639,799", "pic"}, save_of(0, 0, 640, 400, 800, 400));
    ok({"/l5,6", "/s,,100,105", "pic"}, save_of(0, 6, 104, 100, 100, 0));
    bad_size({"/s640", "pic"});
    bad_size({"/s0,400", "pic"});
    bad_size({"/s0,0,639,800", "pic"});
    bad_size({"/s8,0,0,399", "pic"});  // right edge left of the corner
    bad_size({"/s320,0,320,0", "pic"});
    {
        Reached r = save_of(0, 0, 640, 400, 400, 0);
        r.run_mode = RunMode::load;
        ok({"/s", "/l", "pic"}, r);
    }

    ok({"/2", "pic"}, digital_200());
    ok({"/s0,0,639,399", "/2", "pic"}, digital_200());
    // After /s, /2 is accepted for the full 640 x 400 area but not for this one of 200 lines, and
    // the reverse order is refused even for the full area.
    usage({"/s0,100,639,299", "/2", "pic"});
    usage({"/2", "/s0,0,639,399", "pic"});
    {
        Reached r = digital_200();
        // /a takes back the digital save and the 8 colours, but the 200 lines and the scale set by
        // /2 remain.
        r.digital_save = 0;
        r.colour_count = 16;
        ok({"/2", "/a", "pic"}, r);
        Reached d = save_of(0, 0, 640, 400, 400, 0);
        ok({"/d", "/a", "pic"}, d);
        d.digital_save = 1;
        d.colour_count = 8;
        ok({"/d", "pic"}, d);
        // /8 asks for 8 colours without the digital save that /d brings with them.
        d.digital_save = 0;
        ok({"/8", "pic"}, d);
    }

    // Only the full 386 sets the flag; a shorter or different run after the 3 is accepted without
    // effect, and the k in /3k does not turn on the key wait.
    ok({"/38", "pic"}, Reached{});
    ok({"/3k", "pic"}, Reached{});
    ok({"/386", "pic"}, load_with_flags(fast_writer));
    ok({"/f", "pic"}, load_with_flags(force_bands));
    {
        Reached r;
        r.run_mode = RunMode::palette_export;
        ok({"/R", "pic"}, r);
    }

    {
        Reached r = save_of(0, 0, 640, 400, 400, 0);
        // /c takes the rest of its word, blanks and slashes included, so the /k in it is text and
        // wait_key stays 0.
        r.comment = "text /k";
        ok({"/ctext /k", "/a", "pic"}, r);
    }
    // With no text, /c asks a load to clear first. The rows below show that this holds after
    // another letter and after the name, but that a later option word, even a lone slash, takes it
    // back, and that a palette export does not get the flag.
    ok({"/c", "pic"}, load_with_flags(clear_first));
    ok({"/kc", "pic"}, [] { Reached r = load_with_flags(clear_first); r.wait_key = 1; return r; }());
    ok({"pic", "/c"}, load_with_flags(clear_first));
    ok({"/c", "/k", "pic"}, [] { Reached r; r.wait_key = 1; return r; }());
    ok({"/c", "/", "pic"}, Reached{});
    {
        Reached r;
        r.run_mode = RunMode::palette_export;
        r.comment = "";
        ok({"/r", "/c", "pic"}, r);
    }
    return cases;
}

std::string describe(const std::vector<std::string>& args) {
    std::string s = "ku98";
    for (auto& a : args) s += " [" + a + "]";
    return s;
}

class CommandLine : public MachineTest {
protected:
    // Runs only the scan and the steps after it, as one program run, on a
    // fresh run record. The words outlive the run: the comment text points
    // into them.
    ScanRun scan(const std::vector<std::string>& args) {
        static std::vector<std::string> words;
        words = {"ku98"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        run_ = std::make_unique<Ku98Run>();
        pc98::begin_console_capture();
        // The scan can end the program, so it runs inside run_process, which hands back the exit
        // code and lets the test go on; an accepted line gives 0.
        int code =
            pc98::run_process("ku98", [&] { scan_command_line(*run_, static_cast<int>(words.size()), argv.data()); });
        return ScanRun{code, pc98::end_console_capture()};
    }
    std::unique_ptr<Ku98Run> run_;
};

TEST_F(CommandLine, ScanReachesTheSettingsOrEndsAsTheLineDeserves) {
    for (const ScanCase& c : scan_cases()) {
        SCOPED_TRACE(describe(c.args));
        ScanRun run = scan(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.console, c.console);
        if (!c.reached) continue;
        const Reached& r = *c.reached;
        const RunSettings& settings = run_->program.settings;
        const ImageHeader& image = run_->program.image;
        EXPECT_EQ(settings.run_mode, r.run_mode);
        EXPECT_EQ(image.origin_x, r.origin_x);
        EXPECT_EQ(image.origin_y, r.origin_y);
        EXPECT_EQ(image.width, r.width);
        EXPECT_EQ(image.height, r.height);
        EXPECT_EQ(settings.requested_height, r.requested_height);
        EXPECT_EQ(settings.extra_lines, r.extra_lines);
        EXPECT_EQ(image.colour_count, r.colour_count);
        EXPECT_EQ(settings.digital_save, r.digital_save);
        EXPECT_EQ(image.scale_x, r.scale_x);
        EXPECT_EQ(image.scale_y, r.scale_y);
        EXPECT_EQ(settings.run_flags, r.run_flags);
        EXPECT_EQ(settings.wait_key, r.wait_key);
        EXPECT_STREQ(settings.comment_text, r.comment.c_str());
        EXPECT_STREQ(run_->line.file_name, "pic");
    }
}

TEST_F(CommandLine, AbsolutePathIsANameOnlyWhenItsFolderExists) {
    TempDir dir;
    std::string upper = dir.path();
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        size_t names;
        std::string file_name;  // for accepted lines
        std::string comment;
    };
    // With /c the slashes in the rest of the word stay in the comment, but after /9 or within the
    // numbers of /s they do not save the word from being refused.
    const Case cases[] = {
        {{dir.file("girl.Ku")}, 0, 1, dir.file("girl"), ""},
        {{upper + "/girl"}, 0, 1, upper + "/girl", ""},  // the folder as DOS finds it, in any case
        {{"/k", dir.file("a"), "b", dir.file("c")}, 0, 3, dir.file("a"), ""},
        {{dir.file("")}, 0, 1, dir.path() + "/", ""},  // a folder's pictures
        {{dir.file("missing/girl")}, 1, 0, "", ""},    // no such folder: options, unknown letters
        {{"/c/tmp/x", "/a", "pic"}, 0, 1, "pic", "/tmp/x"},
        {{"/c2026/12/20 at a/b", "/s", "pic"}, 0, 1, "pic", "2026/12/20 at a/b"},
        {{"/9/tmp", "pic"}, 1, 0, "", ""},
        {{"/s0,0/639,399", "pic"}, 1, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ScanRun run = scan(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        if (c.exit_code != 0) continue;
        EXPECT_EQ(run_->line.typed_names.size(), c.names);
        EXPECT_EQ(run_->line.file_name, c.file_name);
        EXPECT_STREQ(run_->program.settings.comment_text, c.comment.c_str());
    }
}

// The count covers the digits and one comma after them, so a caller can step to the next field:
// "12,5" gives 3. An empty field leaves the target at its 7, and "65536" wraps to 0.
TEST_F(CommandLine, ParseDecimalFieldCountsWhatItConsumed) {
    struct Field {
        const char* text;
        uint16_t start;
        int consumed;
        uint16_t value;
    };
    const Field fields[] = {
        {"", 7, 0, 7},        {",", 7, 1, 7},     {"12", 7, 2, 12},       {"12,5", 7, 3, 12},
        {"0", 7, 1, 0},       {",,", 7, 1, 7},    {"65536", 7, 5, 0},     {"65535,", 0, 6, 65535},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.text);
        uint16_t target = f.start;
        int consumed = -1;
        pc98::run_process("ku98", [&] { consumed = parse_decimal_field(f.text, &target); });
        EXPECT_EQ(consumed, f.consumed);
        EXPECT_EQ(target, f.value);
    }
}

// Only a dot in the last component starts an extension, and the last such dot counts: "pic.v2.xyz"
// gives "pic.v2" and ".xyz". Leading blanks are skipped, and the separators stay with the
// directory.
TEST_F(CommandLine, SplitTakesDriveDirectoryNameAndTheLastComponentsExtension) {
    struct Split {
        const char* path;
        const char* drive;
        const char* directory;
        const char* name;
        const char* extension;
    };
    const Split splits[] = {
        {"pic", "", "", "pic", ""},
        {"pic.xyz", "", "", "pic", ".xyz"},
        {"  pic.Ku", "", "", "pic", ".Ku"},
        {"a:\\dir\\pic.ku", "a:", "\\dir\\", "pic", ".ku"},
        {"B:pic", "B:", "", "pic", ""},
        {"dir.x/sub/", "", "dir.x/sub/", "", ""},
        {"dir.x\\pic", "", "dir.x\\", "pic", ""},
        {"pic.v2.xyz", "", "", "pic.v2", ".xyz"},
        {"a*.xyz", "", "", "a*", ".xyz"},
        // The second byte of a double-byte character is no separator.
        {"\x95\x5C", "", "", "\x95\x5C", ""},
        {"\x95\x5C\\pic", "", "\x95\x5C\\", "pic", ""},
    };
    for (const Split& s : splits) {
        SCOPED_TRACE(s.path);
        PathParts parts{};
        ASSERT_TRUE(split_path(s.path, &parts));
        EXPECT_STREQ(parts.drive, s.drive);
        EXPECT_STREQ(parts.directory, s.directory);
        EXPECT_STREQ(parts.name, s.name);
        EXPECT_STREQ(parts.extension, s.extension);
    }
}

TEST_F(CommandLine, NamesTooLongForTheFieldsAreRefusedNotCut) {
    PathParts parts{};
    // Name and extension hold up to 255 bytes and the directory 4,095, its slash included. The
    // extension's dot counts too, so a dot and 255 letters are one too many.
    EXPECT_TRUE(split_path(std::string(255, 'n').c_str(), &parts));
    EXPECT_FALSE(split_path(std::string(256, 'n').c_str(), &parts));
    EXPECT_FALSE(split_path(("p." + std::string(255, 'e')).c_str(), &parts));
    EXPECT_TRUE(split_path((std::string(4094, 'd') + "/").c_str(), &parts));
    EXPECT_FALSE(split_path((std::string(4095, 'd') + "/").c_str(), &parts));

    std::string too_long_message(1, '\x07');
    too_long_message += text::msg_name_too_long;
    // The second name has parts that fit one by one, but 4,000 + 1 + 95 = 4,096 bytes are too long
    // for the whole.
    for (const std::string& name :
         {std::string(300, 'n'), std::string(4000, 'd') + "/" + std::string(95, 'n'), std::string(5000, 'd') + "/p"}) {
        ScanRun run = scan({name});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.console, too_long_message);
    }
    // A long name that fits, with room for the extension, is taken whole.
    std::string fits = std::string(4000, 'd') + "/" + std::string(90, 'n') + ".xyz";
    ScanRun run = scan({fits});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(std::string(run_->line.file_name), fits.substr(0, fits.size() - 4));
}

TEST_F(CommandLine, UsageIsBannerAndUsageTextThenExitOneWithoutBellFlushOrCursor) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"/?"}}) {
        // The cursor is turned off and a key queued so that a flush or a cursor change, both part
        // of a fatal exit, would show afterwards.
        pc98::int18_cursor(false);
        ASSERT_TRUE(pc98::queue_key('a'));
        ProgramRun run = run_ku98(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.console, usage_bytes());

        // Independent of the literals: the full-width "Ｋｕ９８" opens the banner.
        EXPECT_EQ(run.console.substr(0, 8), "\x82\x6A\x82\x95\x82\x58\x82\x57");
        EXPECT_EQ(run.console.find('\x07'), std::string::npos);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t i = 0; i < run.console.size(); ++i) {
            if (run.console[i] == '\n') {
                lines.push_back(run.console.substr(start, i + 1 - start));
                start = i + 1;
            }
        }
        EXPECT_EQ(start, run.console.size());
        ASSERT_EQ(lines.size(), 18u);  // two banner lines and sixteen usage lines
        // The tenth usage line is a bare line feed without a carriage return, which is why index
        // 11 is left out of the loop below.
        EXPECT_EQ(lines[2 + 9], "\n");
        for (size_t i = 0; i < lines.size(); ++i)
            if (i != 11) {
                EXPECT_EQ(lines[i].substr(lines[i].size() - 2), "\r\n") << "line " << i;
            }
        // Usage lines are counted from 1 here; in the listed ones a blank must come before the
        // 21st byte, where the double-byte text starts.
        for (size_t usage_line : {5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16}) {
            const std::string& line = lines[2 + usage_line - 1];
            SCOPED_TRACE(line);
            EXPECT_EQ(line[19], ' ');
            EXPECT_GE(static_cast<uint8_t>(line[20]), 0x80);
        }

        uint16_t key = 0;
        EXPECT_TRUE(pc98::int18_peek_key(&key));
        EXPECT_EQ(pc98::machine().cursor_on, 0);
        pc98::int18_read_key();
    }
}

}  // namespace
}  // namespace ku98::test
