// SPDX-License-Identifier: MIT
// Helpers shared by the tests: folders, files, commands and machines of their own.
#include "tests/support/support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"

namespace ku98::test {

bool every_test_must_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && ci[0] != '\0';
}

// Assigning a Message to the AssertHelper is what records the result, under the caller's file and
// line. It does not leave the test by itself: the return in KU98_CANNOT_RUN does.
void cannot_run(const std::string& why, const char* file, int line) {
    const bool fail = every_test_must_run();
    const std::string text = fail ? why + " (CI is set: a test that cannot run fails)" : why;
    ::testing::internal::AssertHelper(fail ? ::testing::TestPartResult::kFatalFailure
                                           : ::testing::TestPartResult::kSkip,
                                      file, line, text.c_str()) = ::testing::Message();
}

void MachineTest::SetUp() { pc98::attach_fresh_machine(); }

void MachineTest::TearDown() { pc98::detach_machine(); }

void FolderMachineTest::SetUp() {
    MachineTest::SetUp();
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
}

void FolderMachineTest::TearDown() {
    // The old folder is restored here because dir_ is removed only when the fixture is destroyed,
    // after TearDown; the process would otherwise be left in a deleted folder.
    std::filesystem::current_path(old_cwd_);
    MachineTest::TearDown();
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/ku98-test-XXXXXX";
    char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without a filesystem exception, which must not
    // leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writes_temporary(int pid, const std::string& folder) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".tmp") return true;
    // On Linux an open file without a name shows under /proc as its folder, then "/#" and a
    // number. Those links hold resolved paths, so the folder is made canonical before the prefixes
    // are compared.
    const std::string unnamed = std::filesystem::canonical(folder, ec).string() + "/#";
    // If the process has gone, the error code leaves this loop empty and the answer is false.
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::filesystem::read_symlink(e.path(), ec).string().rfind(unnamed, 0) == 0) return true;
    return false;
}

Interrupted interrupt_while_writing(int pid, const std::string& folder, int signal_number) {
    Interrupted result{false, 0, {}};
    // 20000 waits of 500 microseconds make the 10 seconds, with the time of the scans on top.
    for (int i = 0; i < 20000 && !result.temporary_seen; ++i) {
        result.temporary_seen = writes_temporary(pid, folder);
        if (!result.temporary_seen) usleep(500);
    }
    // The signal is sent even when no temporary was seen, so callers need to check temporary_seen
    // before relying on the rest.
    kill(pid, signal_number);
    // pid must be a child of this process. The folder is listed only after the child has ended, so
    // the names are those it really left.
    waitpid(pid, &result.status, 0);
    for (const auto& e : std::filesystem::directory_iterator(folder)) result.left.push_back(e.path().filename().string());
    return result;
}

CommandRun run_command(const std::string& command, const std::string& folder,
                       const std::string& machine_file, const std::string& input) {
    // The three streams live in a folder of their own and so do not appear in listings of the
    // folder under test.
    TempDir io;
    std::string in_path = io.file("in"), out_path = io.file("out"), err_path = io.file("err");
    {
        // The stream closes at the end of this block, which flushes the input before the shell
        // opens the file.
        std::ofstream in(in_path, std::ios::binary);
        in << input;
    }
    // The paths stand in single quotes and so must not contain one. The command is left unquoted
    // for the shell to parse; in a compound command the variables reach only its first part and
    // the redirections only its last.
    std::string full = "cd '" + folder + "' && PC98_CONSOLE=sjis PC98_MACHINE='" + machine_file + "' " +
                       command + " <'" + in_path + "' >'" + out_path + "' 2>'" + err_path + "'";
    int status = std::system(full.c_str());
    // Death by a signal becomes 128 plus its number, as shells report it: SIGINT (2) gives 130.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return CommandRun{code, slurp(out_path), slurp(err_path)};
}

}  // namespace ku98::test
