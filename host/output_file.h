// SPDX-License-Identifier: MIT
// A new file that takes the place of an old one only when it is complete,
// as the machine's saves replace files (host/replace.h): a link's
// file changes and the link stays, hard links, mode and owner are kept, and
// only a regular file is replaced. Dropped without a commit, it leaves
// nothing behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/replace.h"

namespace host {

class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Starts the new file. False with *error set when it cannot.
    bool open(std::string* error);
    // The new file, for writing.
    FILE* stream() const { return stream_; }
    // Flushes the new file to the disk and puts it in the target's place.
    // False with *error set (and the old file kept) when that fails.
    bool commit(std::string* error);

private:
    void discard();

    std::string path_;
    Replacement replacement_;
    bool registered_ = false;  // among the replacements an interrupt clears
    FILE* stream_ = nullptr;
};

// Writes bytes as the whole new content of path, through an OutputFile.
bool replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Removes every temporary that is open now, and makes every later open and
// commit fail. Safe to call from a thread that handles an interrupt while
// other threads write.
void remove_open_temporaries();

// From now on an interrupt (SIGINT, SIGTERM, SIGHUP) removes the temporaries
// of the files being written, then ends the program as the signal would. The
// signals are taken by a thread of their own, so a program calls this before
// it starts other threads, and only when it has no handlers of its own for
// them (a command that puts the terminal in raw mode has).
void remove_temporaries_on_interrupt();

}  // namespace host
