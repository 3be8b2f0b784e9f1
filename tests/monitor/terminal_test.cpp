// SPDX-License-Identifier: MIT
// The terminal as the machine's keyboard when no window is attached: `ku98 /k`
// in a tmux pane takes the arrow keys, Return and ESC, and leaves the
// terminal as it found it however the run ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>

#include "platform/machine.h"
#include "tests/monitor/processes.h"
#include "tests/monitor/tall_picture.h"
#include "tests/support/support.h"

namespace {

using ku98::test::shell_output;
using ku98::test::wait_until;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ending {
    const char* name;
    const char* keys;  // tmux key names, sent one at a time
    bool scroll_first;  // a Down key, and the view seen scrolled, before the keys
    bool terminate;     // end the program with SIGTERM instead of a key
    int exit_code;
};

// Named by its case in test lists.
void PrintTo(const Ending& c, std::ostream* out) { *out << c.name; }

class TerminalKeyboard : public ::testing::TestWithParam<Ending> {
protected:
    void SetUp() override {
#if !defined(PC98_BIN) || !defined(KU98_BIN)
        KU98_CANNOT_RUN("pc98 or ku98 is not built");
#else
        if (!ku98::test::program_on_path("tmux")) KU98_CANNOT_RUN("tmux is not installed");
        machine_ = dir_.file("machine.pc98");
        ASSERT_TRUE(ku98::test::make_tall_ku(ku98::test::make_tall_picture(), dir_, machine_));
        socket_ = "ku98-test-" + std::to_string(getpid());
#endif
    }

    void TearDown() override {
        if (!socket_.empty()) std::system(tmux("kill-server 2>/dev/null").c_str());
    }

    std::string tmux(const std::string& words) const {
        return "timeout 10 tmux -L " + socket_ + " -f /dev/null " + words;
    }

    ku98::test::TempDir dir_;
    std::string machine_;
    std::string socket_;
};

TEST_P(TerminalKeyboard, TakesTheKeysAndLeavesTheTerminalSane) {
#if defined(KU98_BIN)
    const Ending& ending = GetParam();
    // The shell in the pane outlives a program ended by a signal, so that it
    // can record the exit code and the terminal's settings afterwards.
    {
        std::ofstream script(dir_.file("run.sh"));
        script << "trap : INT TERM\n"
               << "cd '" << dir_.path() << "'\n"
               << "stty -a > before.txt\n"
               << "PC98_MACHINE='" << machine_ << "' PC98_CONSOLE=sjis '" << KU98_BIN << "' /k tall\n"
               << "echo $? > rc.tmp && mv rc.tmp rc.txt\n"
               << "stty -a > after.txt\n"
               << "touch done.txt\n"
               << "sleep 30\n";
    }
    ASSERT_EQ(std::system(tmux("new-session -d -s t -x 120 -y 40 'sh " + dir_.file("run.sh") + "'").c_str()), 0);
    std::string tty = shell_output(tmux("display-message -p -t t '#{pane_tty}'"));
    tty = tty.substr(0, tty.find('\n'));
    ASSERT_FALSE(tty.empty());
    // The program waits for a key once it has put the terminal in raw mode.
    ASSERT_TRUE(wait_until(
        [&] {
            return ku98::test::file_exists(dir_.file("before.txt")) &&
                   shell_output("stty -a -F " + tty + " 2>/dev/null").find("-icanon") != std::string::npos;
        },
        15000))
        << "ku98 never waited for a key";

    if (ending.scroll_first) {
        std::system(tmux("send-keys -t t Down").c_str());
        EXPECT_TRUE(wait_until(
            [&] {
                pc98::attach_machine(machine_, pc98::LockMode::shared_unlocked);
                const bool scrolled = pc98::machine().gdc_areas[0].lines == 380;
                pc98::detach_machine();
                return scrolled;
            },
            5000))
            << "Down did not scroll the view";
    }
    if (ending.terminate) {
        const std::string pane_pid = shell_output(tmux("display-message -p -t t '#{pane_pid}'"));
        const std::string children = slurp("/proc/" + std::to_string(std::stoi(pane_pid)) + "/task/" +
                                           std::to_string(std::stoi(pane_pid)) + "/children");
        ASSERT_FALSE(children.empty());
        kill(std::stoi(children), SIGTERM);
    }
    std::istringstream names(ending.keys);
    for (std::string key; names >> key;) std::system(tmux("send-keys -t t " + key).c_str());

    ASSERT_TRUE(wait_until([&] { return ku98::test::file_exists(dir_.file("done.txt")); }, 10000))
        << "ku98 did not end";
    EXPECT_EQ(std::stoi(slurp(dir_.file("rc.txt"))), ending.exit_code);
    const std::string before = slurp(dir_.file("before.txt"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(slurp(dir_.file("after.txt")), before);
#endif
}

INSTANTIATE_TEST_SUITE_P(Endings, TerminalKeyboard,
                         ::testing::Values(Ending{"ReturnAfterScrolling", "Enter", true, false, 0},
                                           Ending{"EscapeIsAFatalEnd", "Escape", false, false, 1},
                                           Ending{"EscapeAfterScrolling", "Up Escape", true, false, 1},
                                           Ending{"InterruptKey", "C-c", false, false, 128 + SIGINT},
                                           Ending{"TerminateSignal", "", false, true, 128 + SIGTERM}),
                         [](const ::testing::TestParamInfo<Ending>& param_info) { return param_info.param.name; });

}  // namespace
