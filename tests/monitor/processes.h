// SPDX-License-Identifier: MIT
// Child processes for the window and terminal tests: started with their own
// environment and folder, waited for with a time limit, and always ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ku98::test {

inline bool program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Polls `done` every 20 ms until it holds or the time is up.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Starts argv in folder with the extra environment words (NAME=value);
    // standard input from /dev/null, output to out_file (or /dev/null).
    // keep_fd stays open in the child (for Xvfb's -displayfd).
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& folder, const std::string& out_file = "", int keep_fd = -1) {
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setpgid(0, 0);  // its own group, so that stopping it ends its children too
            if (chdir(folder.c_str()) != 0) _exit(127);
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            for (int fd = 3; fd < 256; ++fd)
                if (fd != keep_fd) close(fd);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return true;
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit code (128 + signal for a signal), or -1 when it is still
    // running after timeout_ms.
    int wait(int timeout_ms) {
        if (pid_ <= 0) return code_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void signal(int number) {
        if (pid_ > 0) kill(pid_, number);
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        if (wait(2000) >= 0) return;
        kill(-pid_, SIGKILL);
        wait(2000);
    }

private:
    pid_t pid_ = -1;
    int code_ = -1;
};

// Output of a shell command, run with a time limit.
inline std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(("timeout 20 " + command).c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

}  // namespace ku98::test
