// SPDX-License-Identifier: MIT
// Helpers shared by the platform tests: capturing what a piece of code
// writes to standard error, and reading a whole host file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace pc98::test {

// Runs f with file descriptor 2 sent to a temporary file; returns the text.
inline std::string capture_stderr(const std::function<void()>& f) {
    std::fflush(stderr);
    char name[] = "/tmp/pc98-stderr-XXXXXX";
    int fd = mkstemp(name);
    int saved = dup(2);
    dup2(fd, 2);
    try {
        f();
    } catch (...) {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(fd);
        unlink(name);
        throw;
    }
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    unlink(name);
    return text;
}

}  // namespace pc98::test
