// SPDX-License-Identifier: MIT
// A private folder in /dev/shm for a fuzz target's files, removed with all
// it holds when the run ends (libFuzzer ends through exit, which runs static
// destructors). The folder is empty when it cannot be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

struct Scratch {
    std::string folder;
    explicit Scratch(const char* prefix) {
        std::string pattern = std::string("/dev/shm/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) folder = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};
