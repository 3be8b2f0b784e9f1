// SPDX-License-Identifier: MIT
// Replacing a file on the host without ever losing it: the file at a name is
// either the old one or the whole new one, never a mix, never gone.
//
// The new content goes to an unnamed temporary in the directory of the file
// that changes (or, where the file system has none, to one with a unique
// short hidden name, ".ku98-XXXXXX.tmp", created exclusively and never
// through a link), which is renamed over the file once complete. A name that
// is a symbolic link changes the file the link points to; the link stays.
// The new file keeps the old one's mode and, where the user may set them,
// its owner and group. Only regular files are replaced: a FIFO, a device or
// a folder at the name is refused, without waiting on it.
//
// A file with several hard links, a file of another user, and a file in a
// directory where no temporary can be made are written over in place: only
// once the whole content is complete in memory, with signals held until the
// write is done, and with a recovery copy of the old and new content on the
// disk (".ku98-XXXXXX.old" beside the file, or in the user's state folder
// when its folder cannot be written) until the new content is. When the
// program is killed or the power fails in the middle, the next replacement
// in that folder puts the old content back. Without any place for that copy
// the write is still whole unless the program is killed outright.
//
// Each replacement first clears, in its folder, what earlier ones that were
// killed left: temporaries that no live process holds, recovery copies once
// settled. Only the user's own files are touched.
//
// Errors are errno values, or not_a_regular_file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <string>

namespace host {

class Replacement {
public:
    // The error for a name that holds something other than a regular file.
    static constexpr int not_a_regular_file = -1;

    Replacement() = default;
    ~Replacement() { abandon(-1); }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Starts replacing the file at path. 0 with *fd set to the descriptor
    // the new content is written to, or an error.
    int begin(const std::string& path, int* fd);
    // Puts the content written to fd in the file's place and closes fd. On
    // failure the old file is kept (except when writing in place itself
    // fails, which only a failing disk does) and the temporary is gone.
    // A failed write is EIO, or ENOSPC or EDQUOT for a full disk.
    int commit(int fd);
    // Closes fd (when not -1) and drops the content.
    void abandon(int fd);

    bool active() const { return active_; }
    // Whether the content is written over the file rather than renamed.
    bool in_place() const { return in_place_; }
    // The temporary's name, "" when there is none.
    const char* temporary() const { return has_temporary_ ? temporary_ : ""; }
    // For a signal handler: removes the temporary. Async-signal-safe.
    void remove_temporary_now() const;

private:
    void drop_temporary();

    bool active_ = false;
    bool in_place_ = false;  // the content waits in memory and is written over the target
    std::string target_;     // the file that changes, links followed
    dev_t device_ = 0;       // the target's identity when it was checked (in place only)
    ino_t inode_ = 0;
    bool unnamed_ = false;   // the temporary has no name until it is complete
    char temporary_[PATH_MAX] = {};
    std::atomic<int> has_temporary_ = 0;
};

// Waits for a write in place that is under way to finish and makes every
// later one fail (EINTR): for the thread that ends the program on an
// interrupt, so that the end never comes between two pieces of a file.
void stop_in_place_writes();

}  // namespace host
