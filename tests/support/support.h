// SPDX-License-Identifier: MIT
// Shared test helpers: a fresh modelled machine per test, in-process runs of
// Ku98 with the console captured, runs of the built programs, temporary
// folders.
#pragma once

#include <csignal>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "runtime/types.h"

// Skips a test that cannot run here, saying why. When the environment
// variable CI is set, a test that cannot run fails instead: CI must run
// every test, and a skip there would hide a missing package.
#define KU98_CANNOT_RUN(why) return ::ku98::test::cannot_run(why, __FILE__, __LINE__)

namespace ku98::test {

// True when CI is set (to anything but the empty text).
bool every_test_must_run();
// Reports the skip, or the failure under CI, of KU98_CANNOT_RUN.
void cannot_run(const std::string& why, const char* file, int line);

// Each test gets a machine at power-on state in memory and the program's
// records at their start values.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Program program_;
};

struct ProgramRun {
    int exit_code;
    std::string console;  // the exact Shift-JIS bytes sent to the console
};

// Runs Ku98 in this process on the attached machine, with the given argument
// words (the program name is added), and captures the console.
ProgramRun run_ku98(const std::vector<std::string>& args);

// A temporary folder, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A MachineTest whose current folder is a temporary folder, for runs that
// write their files beside them.
class FolderMachineTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;
    TempDir dir_;

private:
    std::string old_cwd_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);

// Runs a built program (KU98_BIN, PC98_BIN) with a shell command line in the
// given folder, with PC98_CONSOLE=sjis and the given machine file; standard
// input is empty unless given.
struct CommandRun {
    int exit_code;
    std::string out;  // standard output
    std::string err;  // standard error
};
CommandRun run_command(const std::string& command, const std::string& folder,
                       const std::string& machine_file, const std::string& input = "");

// Whether the program pid writes a temporary in folder now: a name ending in
// .tmp, or a file of the folder it holds that has no name yet.
bool writes_temporary(int pid, const std::string& folder);

// Interrupts a program while it writes a file: waits (up to 10 s) until it
// writes a temporary in folder (writes_temporary), sends SIGINT (or the
// signal given) to pid
// and waits for it to end. What the folder holds afterwards, by name.
struct Interrupted {
    bool temporary_seen;
    int status;  // as waitpid gives it
    std::vector<std::string> left;
};
Interrupted interrupt_while_writing(int pid, const std::string& folder, int signal_number = SIGINT);

}  // namespace ku98::test
