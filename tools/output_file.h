// A new file that takes the place of an old one only when it is complete.
// It is written to a temporary beside the target, under a fresh name created
// exclusively (so never through a link), and renamed over the target at
// commit. Dropped without a commit, it leaves nothing behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pc98tool {

class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary. False with *error set when it cannot.
    bool open(std::string* error);
    // The open temporary, for writing.
    FILE* stream() const { return stream_; }
    // Flushes the temporary to the disk and renames it over the target.
    // False with *error set (and the temporary removed) when that fails.
    bool commit(std::string* error);

private:
    void discard();

    std::string path_;
    std::string temporary_;
    FILE* stream_ = nullptr;
};

// Writes bytes as the whole new content of path, through an OutputFile.
bool replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Removes every temporary that is open now, and makes every later open fail.
// Safe to call from a thread that handles an interrupt while other threads
// write.
void remove_open_temporaries();

}  // namespace pc98tool
