/*
 * Writes a file by way of a hidden temporary in the target's folder, so that the target changes in
 * one step or stays as it was. open makes the temporary and its stream, the caller writes to the
 * stream, and commit flushes it to disk and renames it over the target; without a commit the
 * destructor removes it. The names of open temporaries stand in one list for the whole process,
 * under a mutex, so that remove_open_temporaries can delete them and bar new ones.
 */
#include "tools/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace pc98tool {

namespace {

// The temporaries open now, for remove_open_temporaries, and whether that
// has run: after it, no new temporary is made.
std::mutex open_mutex;
bool closing = false;
// Callers hold open_mutex while they use the list.
std::vector<std::string>& open_temporaries() {
    static std::vector<std::string> names;
    return names;
}

void forget(const std::string& name) {
    std::lock_guard<std::mutex> lock(open_mutex);
    auto& names = open_temporaries();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

// A fresh suffix for each try: random per process, counted per call.
std::string fresh_suffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(getpid());
    }();
    // The counter changes v from call to call. The suffix is v in base 36, lowest digit first: 37
    // would give "bbaaaaaaaa".
    uint64_t v = seed + 0x9E3779B97F4A7C15ull * ++counter;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 10; ++i) {
        s += letters[v % 36];
        v /= 36;
    }
    return s;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(std::string* error) {
    discard();
    const size_t slash = path_.rfind('/');
    // "/a/b.bin" splits into "/a/" and "b.bin"; a bare name has an empty folder. Staying in the
    // target's folder keeps the rename within one filesystem.
    const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A hidden name, cut so that it fits a file name of 255 bytes.
    const std::string stem = "." + base.substr(0, std::min<size_t>(base.size(), 200)) + ".";
    constexpr int tries = 100;
    for (int i = 0; i < tries; ++i) {
        std::string name = folder + stem + fresh_suffix() + ".tmp";
        {
            // Held from the test of closing until the name is listed, so that
            // remove_open_temporaries cannot run in between and miss the new file.
            std::lock_guard<std::mutex> lock(open_mutex);
            if (closing) {
                *error = "interrupted";
                return false;
            }
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                *error = std::strerror(errno);
                return false;
            }
            stream_ = fdopen(fd, "wb");
            if (!stream_) {
                *error = std::strerror(errno);
                close(fd);
                unlink(name.c_str());
                return false;
            }
            open_temporaries().push_back(name);
        }
        temporary_ = std::move(name);
        return true;
    }
    *error = "cannot find a free name for a temporary file";
    return false;
}

bool OutputFile::commit(std::string* error) {
    if (!stream_) {
        *error = "no file is open";
        return false;
    }
    bool ok = std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
    if (!ok) *error = std::strerror(errno);
    // Closed even after a failed flush, to release the stream; the first error is the one
    // reported.
    if (std::fclose(stream_) != 0 && ok) {
        *error = std::strerror(errno);
        ok = false;
    }
    stream_ = nullptr;
    // If remove_open_temporaries has taken the name away, this fails and the old target stays.
    if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        *error = std::strerror(errno);
        ok = false;
    }
    if (ok) {
        forget(temporary_);
        temporary_.clear();
    } else {
        discard();
    }
    return ok;
}

void OutputFile::discard() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        forget(temporary_);
        temporary_.clear();
    }
}

bool replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    OutputFile file(path);
    if (!file.open(error)) return false;
    // An empty vector may have a null data(), so nothing is written and the target becomes an
    // empty file.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
        *error = std::strerror(errno);
        return false;
    }
    return file.commit(error);
}

void remove_open_temporaries() {
    std::lock_guard<std::mutex> lock(open_mutex);
    // Stays set for the rest of the process: each later open fails.
    closing = true;
    for (const std::string& name : open_temporaries()) unlink(name.c_str());
    open_temporaries().clear();
}

}  // namespace pc98tool
