// SPDX-License-Identifier: MIT
// Standard error shared by kuconv's workers: messages, and on a terminal a
// progress line ("N of M files") that each message clears and draws again.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace kuconv {

class Reporter {
public:
    // NOUN names what is counted ("files", "pictures").
    Reporter(size_t total, bool progress, const char* noun)
        : total_(total), progress_(progress), noun_(noun) {}

    void message(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_line();
        std::fprintf(stderr, "kuconv: %s\n", text.c_str());
        draw();
    }
    void done_one() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        draw();
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_line();
        progress_ = false;
    }

private:
    void clear_line() {
        if (progress_ && drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }
    void draw() {
        if (!progress_) return;
        std::fprintf(stderr, "\r\033[Kkuconv: %zu of %zu %s", done_, total_, noun_);
        std::fflush(stderr);
        drawn_ = true;
    }

    std::mutex mutex_;
    size_t total_;
    size_t done_ = 0;
    bool progress_;
    const char* noun_;
    bool drawn_ = false;
};

}  // namespace kuconv
