// SPDX-License-Identifier: MIT
// Output files replaced whole, and removed when an interrupt ends the program.
#include "host/output_file.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace host {

namespace {

// The replacements open now, for remove_open_temporaries, and whether that
// has run: after it, no new file is started or put in place.
std::mutex open_mutex;
bool closing = false;
std::vector<const Replacement*>& open_replacements() {
    static std::vector<const Replacement*> open;
    return open;
}

void forget(const Replacement* replacement) {
    std::lock_guard<std::mutex> lock(open_mutex);
    auto& open = open_replacements();
    open.erase(std::remove(open.begin(), open.end(), replacement), open.end());
}

std::string text_of(int error) {
    return error == host::Replacement::not_a_regular_file ? "not a regular file" : std::strerror(error);
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(std::string* error) {
    discard();
    std::lock_guard<std::mutex> lock(open_mutex);
    if (closing) {
        *error = "interrupted";
        return false;
    }
    int fd = -1;
    if (const int failure = replacement_.begin(path_, &fd)) {
        *error = text_of(failure);
        return false;
    }
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        *error = std::strerror(errno);
        replacement_.abandon(fd);
        return false;
    }
    open_replacements().push_back(&replacement_);
    registered_ = true;
    return true;
}

bool OutputFile::commit(std::string* error) {
    if (!stream_) {
        *error = "no file is open";
        return false;
    }
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(open_mutex);
        if (closing) {
            *error = "interrupted";
            ok = false;
        }
    }
    int fd = -1;
    if (ok && (std::fflush(stream_) != 0 || (fd = dup(fileno(stream_))) < 0)) {
        *error = std::strerror(errno);
        ok = false;
    }
    if (std::fclose(stream_) != 0 && ok) {
        *error = std::strerror(errno);
        ok = false;
    }
    stream_ = nullptr;
    if (!ok) {
        if (fd >= 0) close(fd);
        discard();
        return false;
    }
    if (const int failure = replacement_.commit(fd)) {
        *error = text_of(failure);
        ok = false;
    }
    discard();
    return ok;
}

void OutputFile::discard() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    replacement_.abandon(-1);
    if (registered_) {
        forget(&replacement_);
        registered_ = false;
    }
}

bool replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    OutputFile file(path);
    if (!file.open(error)) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
        *error = std::strerror(errno);
        return false;
    }
    return file.commit(error);
}

void remove_open_temporaries() {
    stop_in_place_writes();
    std::lock_guard<std::mutex> lock(open_mutex);
    closing = true;
    // A temporary gets its name only once complete, just before it takes
    // the target's: the name, if it has one now, goes.
    for (const Replacement* replacement : open_replacements()) replacement->remove_temporary_now();
    open_replacements().clear();
}

void remove_temporaries_on_interrupt() {
    // Blocked here, the signals go to the thread that waits for them, which
    // may take the lock and remove files: a handler could do neither.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int s = 0;
        sigwait(&set, &s);
        remove_open_temporaries();
        signal(s, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, s);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(s);
        std::_Exit(128 + s);
    }).detach();
}

}  // namespace host
