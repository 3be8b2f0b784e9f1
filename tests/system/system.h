// SPDX-License-Identifier: MIT
// The built programs on a real Linux system: a folder of their own, a
// machine file in it, runs as another user, runs in the background and on a
// terminal of their own, small filesystems that fill up.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace ku98::test {

// Runs a command as the user nobody (for what root may do anyway).
inline constexpr char as_nobody[] = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string machine() const { return dir.file("m.pc98"); }
    // ku98 or pc98 with the words, in the folder (the test's by default),
    // ended after 20 s so that a hang fails instead of holding the suite.
    CommandRun ku98(const std::string& words, const std::string& folder = "", const std::string& prefix = "");
    CommandRun pc98(const std::string& words, const std::string& prefix = "");
    // Random colours on page 0 of a machine, so that a save takes a while
    // and two machines save different files.
    static void noise(const std::string& machine_file, uint32_t seed);
    // The names in a folder, sorted, without the machine file.
    std::vector<std::string> entries(const std::string& folder = "") const;
    // A tmpfs of the given size at a new folder in the test's folder;
    // unmounted at the end of the test. Fails the test when it cannot mount.
    std::string small_disk(const std::string& name, const std::string& size);

    TempDir dir;

private:
    std::string reachable(const std::string& program, const std::string& prefix);
    TempDir programs;
    std::vector<std::string> mounts_;
};

// A program started in the background with PC98_CONSOLE=sjis and the
// machine file; no input, its output dropped.
pid_t start_program(const std::vector<std::string>& argv, const std::string& folder, const std::string& machine);
// Waits for it; the exit code, or 128 + the signal that ended it.
int wait_program(pid_t pid);

// A program on a terminal of its own (a pseudo-terminal), as a person runs it.
struct TerminalRun {
    pid_t pid = -1;
    int master = -1;  // what the program writes to its terminal comes out here
    int terminal = -1;  // the terminal's own side, kept open to look at its mode
    ~TerminalRun();
    // True once the program has put its terminal into raw mode (within 10 s).
    bool wait_for_raw_mode() const;
    bool in_raw_mode() const;
    // Waits for the end; the exit code, or 128 + the signal. *output gets
    // what the program wrote.
    int finish(std::string* output);
};
TerminalRun start_on_terminal(const std::vector<std::string>& argv, const std::string& folder,
                              const std::string& machine);

}  // namespace ku98::test
