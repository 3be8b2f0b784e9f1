// SPDX-License-Identifier: MIT
// The system tests' fixture: runs as other users and under other prefixes.
#include "tests/system/system.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/machine.h"

namespace ku98::test {

void HostTest::SetUp() {
    // Open to the user nobody, for the tests that run as that user.
    chmod(dir.path().c_str(), 0755);
}

void HostTest::TearDown() {
    // Newest first, so that a filesystem mounted inside an earlier one goes before it. MNT_DETACH
    // takes a mount out of the tree even while a program still holds a file there.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

// A run as another user needs a program that user can reach: the build may
// lie in a folder only root may enter, so a copy in an open folder is run.
std::string HostTest::reachable(const std::string& program, const std::string& prefix) {
    if (prefix.empty()) return program;
    chmod(programs.path().c_str(), 0755);
    const std::string copy = programs.file(std::filesystem::path(program).filename());
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(program, copy);
    return copy;
}

CommandRun HostTest::ku98(const std::string& words, const std::string& folder, const std::string& prefix) {
    // timeout stands before the prefix, so it also limits what the prefix starts. The parts are
    // joined as they are: a prefix must end in a space, as as_nobody does.
    return run_command("timeout 20 " + prefix + reachable(KU98_BIN, prefix) + " " + words,
                       folder.empty() ? dir.path() : folder, machine());
}

CommandRun HostTest::pc98(const std::string& words, const std::string& prefix) {
    return run_command("timeout 20 " + prefix + reachable(PC98_BIN, prefix) + " " + words, dir.path(), machine());
}

void HostTest::noise(const std::string& machine_file, uint32_t seed) {
    pc98::attach_machine(machine_file);
    std::mt19937 rng(seed);
    // The same seed gives the same bytes, as the standard fixes the sequence of mt19937; the cast
    // keeps the low 8 bits of each number.
    for (auto& plane : pc98::machine().vram[0])
        for (auto& byte : plane) byte = static_cast<uint8_t>(rng());
    pc98::detach_machine();
}

std::vector<std::string> HostTest::entries(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? dir.path() : folder)) {
        std::string name = e.path().filename();
        if (name != "m.pc98") names.push_back(name);
    }
    // The iterator's order is unspecified; sorted, the names can be compared with a whole list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string HostTest::small_disk(const std::string& name, const std::string& size) {
    std::string path = dir.file(name);
    std::filesystem::create_directory(path);
    std::string options = "size=" + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        ADD_FAILURE() << "cannot mount a small filesystem at " << path << " (the tests run as root)";
        return path;
    }
    // Done after the mount, since the root of the new filesystem needs the mode, not the folder it
    // covers.
    chmod(path.c_str(), 0755);
    mounts_.push_back(path);
    return path;
}

namespace {

[[noreturn]] void exec_program(const std::vector<std::string>& argv, const std::string& folder,
                               const std::string& machine) {
    // _exit, here and below, ends the forked child without running the exit handlers or flushing
    // the stdio buffers it copied from the tests.
    if (chdir(folder.c_str()) != 0) _exit(126);
    setenv("PC98_CONSOLE", "sjis", 1);
    setenv("PC98_MACHINE", machine.c_str(), 1);
    // execv wants an array that ends in a null pointer; the pointers lead into argv, which
    // outlives the call. PATH is not searched, so argv[0] must be a path.
    std::vector<char*> words;
    for (const auto& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    execv(words[0], words.data());
    _exit(127);
}

}  // namespace

pid_t start_program(const std::vector<std::string>& argv, const std::string& folder, const std::string& machine) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        exec_program(argv, folder, machine);
    }
    return pid;
}

int wait_program(pid_t pid) {
    int status = 0;
    // Waits without a limit; -1 when waitpid fails, as for a program already waited for. An end by
    // SIGTERM (15) gives 143.
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TerminalRun start_on_terminal(const std::vector<std::string>& argv, const std::string& folder,
                              const std::string& machine) {
    TerminalRun run;
    if (openpty(&run.master, &run.terminal, nullptr, nullptr, nullptr) != 0) return run;
    run.pid = fork();
    if (run.pid == 0) {
        // Only the leader of a session that has no terminal yet can take one with TIOCSCTTY, so
        // setsid comes first.
        setsid();
        ioctl(run.terminal, TIOCSCTTY, 0);
        dup2(run.terminal, 0);
        dup2(run.terminal, 1);
        dup2(run.terminal, 2);
        close(run.master);
        exec_program(argv, folder, machine);
    }
    return run;
}

TerminalRun::~TerminalRun() {
    // finish sets pid to -1 once it has collected the program, so a number that may belong to
    // another process by then is not killed.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (terminal >= 0) close(terminal);
}

bool TerminalRun::in_raw_mode() const {
    termios mode{};
    // Raw here means line editing and echo both off; a new pseudo-terminal starts with both on.
    return tcgetattr(terminal, &mode) == 0 && !(mode.c_lflag & ICANON) && !(mode.c_lflag & ECHO);
}

bool TerminalRun::wait_for_raw_mode() const {
    for (int i = 0; i < 1000; ++i) {
        if (in_raw_mode()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace {

// Takes what the terminal holds now, without waiting.
void drain(int master, std::string* output) {
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    // A timeout of 0 makes poll return at once. POLLIN is tested as well, since a hang-up alone
    // also wakes poll.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        output->append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

int TerminalRun::finish(std::string* output) {
    output->clear();
    int code = -1;
    // The terminal is emptied in each round, as a program blocked on a full one could not end.
    // After 2000 rounds of 10 ms, about 20 s, the result is -1 and pid stays set, so the
    // destructor kills the program.
    for (int i = 0; i < 2000 && code < 0; ++i) {
        drain(master, output);
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Takes what the program wrote between the last drain and its end.
    drain(master, output);
    return code;
}

}  // namespace ku98::test
