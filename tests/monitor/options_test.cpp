// SPDX-License-Identifier: MIT
// The window's command line: wrong options are refused before any window or
// machine is touched.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"

namespace {

// Runs the built program once per bad command line and checks its exit code, its words on standard
// error and that no machine file appears.
TEST(MonitorOptions, WrongOptionsAreRefusedWithExitCodeTwo) {
#if !defined(PC98_BIN)
    KU98_CANNOT_RUN("pc98 is not built");
#else
    ku98::test::TempDir dir;
    const std::string machine = dir.file("machine.pc98");
    const auto help = ku98::test::run_command(std::string(PC98_BIN) + " monitor --help", dir.path(), machine);
    // The help text doubles as a probe: without the monitor usage line there is no option parsing
    // to test.
    if (help.out.find("usage: pc98 monitor") == std::string::npos) KU98_CANNOT_RUN("pc98 is built without the window");
    EXPECT_EQ(help.exit_code, 0);

    // 0 and 9 sit just outside the range 1 to 8, and 2x starts with a valid digit, so reading only
    // the leading number would wrongly accept it.
    const struct {
        const char* options;
        const char* said;
    } cases[] = {
        {"--scale 0", "--scale takes a whole number from 1 to 8"},
        {"--scale 9", "--scale takes a whole number from 1 to 8"},
        {"--scale 2x", "--scale takes a whole number from 1 to 8"},
        {"--scale", "--scale wants a value"},
        {"--stretch", "unknown option \"--stretch\""},
        {"extra", "unexpected \"extra\""},
    };
    for (const auto& c : cases) {
        // No display: a window would fail; the options are checked first.
        const auto run = ku98::test::run_command("env -u DISPLAY timeout 10 " + std::string(PC98_BIN) +
                                                     " monitor " + c.options,
                                                 dir.path(), machine);
        // timeout itself exits with 124 when the time is up, so a program that kept running fails
        // here instead of hanging the test.
        EXPECT_EQ(run.exit_code, 2) << c.options;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << c.options << ": " << run.err;
    }
    // One check is enough because every run above, the help run included, was given the same path.
    EXPECT_FALSE(ku98::test::file_exists(machine)) << "a refused command made a machine";
#endif
}

TEST(MonitorOptions, WithoutADisplayItSaysSoAndEnds) {
#if !defined(PC98_BIN)
    KU98_CANNOT_RUN("pc98 is not built");
#else
    ku98::test::TempDir dir;
    const std::string machine = dir.file("machine.pc98");
    // The runtime folder is the test's own, so no running Wayland socket is found there.
    // SDL_VIDEODRIVER is cleared so that the caller's setting cannot pick a driver.
    const auto run = ku98::test::run_command(
        "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER XDG_RUNTIME_DIR=" + dir.path() + " timeout 20 " +
            std::string(PC98_BIN) + " monitor",
        dir.path(), machine);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("pc98 monitor: no display to open a window on"), std::string::npos) << run.err;
    // With no XDG_RUNTIME_DIR either, no video driver speaks before the window's own message.
    const auto bare = ku98::test::run_command("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER -u XDG_RUNTIME_DIR "
                                              "timeout 20 " + std::string(PC98_BIN) + " monitor",
                                              dir.path(), machine);
    EXPECT_EQ(bare.exit_code, 1);
    // The whole text is compared, so one extra line from a library fails the test.
    EXPECT_EQ(bare.err,
              "pc98 monitor: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set, "
              "or no display answers)\n");
    // A Wayland display named where no runtime folder says where its socket is.
    const auto no_runtime = ku98::test::run_command(
        "env -u DISPLAY -u SDL_VIDEODRIVER -u XDG_RUNTIME_DIR WAYLAND_DISPLAY=wayland-ku98-none timeout 20 " +
            std::string(PC98_BIN) + " monitor",
        dir.path(), machine);
    EXPECT_EQ(no_runtime.exit_code, 1);
    EXPECT_EQ(no_runtime.err, bare.err);
    // A display named that does not answer: one line, the window's own.
    const auto silent = ku98::test::run_command(
        "env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=:9917 timeout 20 " + std::string(PC98_BIN) + " monitor",
        dir.path(), machine);
    EXPECT_EQ(silent.exit_code, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(silent.err.rfind("pc98 monitor: no display answers", 0), 0u) << silent.err;
    // The first newline must be the last character, which means exactly one line. Empty output
    // would pass here, since npos equals 0 - 1 in size_t, but the prefix test above rules it out.
    EXPECT_EQ(silent.err.find('\n'), silent.err.size() - 1) << silent.err;
#endif
}

}  // namespace
