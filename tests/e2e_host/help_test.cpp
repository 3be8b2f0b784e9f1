// SPDX-License-Identifier: MIT
// The options a Linux host expects of ku98: --help and --version answer on
// standard output with exit code 0 and never touch the machine, while the
// DOS usage (/?) stays as it was.
#include <string>

#include "runtime/messages.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KU98_BIN)

// The args text is pasted after the program path as it stands, so one case can hold several words.
// Only the beginning of the output is compared with starts_with, so the text after it is free to
// change.
struct HostOption {
    const char* args;
    const char* starts_with;
};

// The cases with /k or /s in front show that the host options count after DOS arguments too, and
// "--version --help" that help wins even when it comes second.
TEST(HostOptions, HelpAndVersionGoToStandardOutputWithoutAMachine) {
    const HostOption cases[] = {
        {"--help", "Usage: ku98 [OPTION]... NAME[.Ku]...\n"},
        {"/k pic --help", "Usage: ku98 "},
        {"--version --help", "Usage: ku98 "},
        {"--version", "ku98 " KU98_VERSION " (the PC-9801 loader Ver 0.56)\n"},
        {"/s pic --version", "ku98 " KU98_VERSION " "},
    };
    for (const HostOption& c : cases) {
        // A new folder for each case, so that a machine file made by one command cannot fail the
        // check of the next.
        TempDir dir;
        CommandRun run = run_command(std::string(KU98_BIN) + " " + c.args, dir.path(), dir.file("machine.pc98"));
        EXPECT_EQ(run.exit_code, 0) << c.args;
        EXPECT_TRUE(run.out.starts_with(c.starts_with)) << c.args << ": " << run.out;
        EXPECT_EQ(run.err, "") << c.args;
        EXPECT_FALSE(file_exists(dir.file("machine.pc98"))) << c.args;
    }
}

TEST(HostOptions, HelpThatCannotBeWrittenFails) {
    TempDir dir;
    // /dev/full refuses every write with "no space left". The inner shell redirects standard
    // output alone, so the error message still reaches run.err.
    CommandRun run = run_command("sh -c '" + std::string(KU98_BIN) + " --help >/dev/full'", dir.path(),
                                 dir.file("machine.pc98"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("ku98: standard output"), std::string::npos) << run.err;
}

TEST(HostOptions, DosUsageStaysForQuestionMarkAndLookalikes) {
    const std::string usage = std::string(text::banner_line_1) + text::banner_line_2 + text::usage_text;
    // One dash, extra letters or a capital must not match: the option is compared whole and by
    // case. The empty string is a run without arguments.
    for (const char* args : {"/?", "", "-help", "--helpme", "--Help"}) {
        TempDir dir;
        CommandRun run = run_command(std::string(KU98_BIN) + " " + args, dir.path(), dir.file("machine.pc98"));
        EXPECT_EQ(run.exit_code, 1) << args;
        EXPECT_EQ(run.out, usage) << args;
    }
}

#endif

}  // namespace
}  // namespace ku98::test
