// Replacing a file on the host without losing it (see host_replace.h).
#include "host/replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace host {

namespace {

constexpr int most_links_followed = 40;

// The directory part of a host path, with its final "/"; "" for a bare name.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a name finally stands for: symbolic links followed, a relative
// link read from the link's own directory.
int follow_links(std::string path, std::string* target) {
    for (int depth = 0; depth < most_links_followed; ++depth) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = path;
            return 0;
        }
        char link[PATH_MAX];
        ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
        if (length <= 0) return length < 0 ? errno : ENOENT;
        link[length] = '\0';
        path = link[0] == '/' ? std::string(link) : directory_of(path) + link;
        if (path.size() >= PATH_MAX) return ENAMETOOLONG;
    }
    return ELOOP;
}

// Six fresh letters for each try: random per process, counted per call.
void fill_suffix(char* at) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(getpid());
    }();
    uint64_t v = (seed + 0x9E3779B97F4A7C15ull * ++counter) * 0xBF58476D1CE4E5B9ull;
    v ^= v >> 31;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i) {
        at[i] = letters[v % 62];
        v /= 62;
    }
}

// The new file keeps the old one's owner and group where the user may give
// them, then its mode (a change of owner can clear set-id bits).
void take_attributes(int fd, const struct stat& old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Another owner is not the user's to give: the file becomes theirs.
    }
    fchmod(fd, old.st_mode & 07777);
}

int write_whole(int fd, const uint8_t* data, size_t size, off_t at) {
    while (size > 0) {
        ssize_t put = pwrite(fd, data, size, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 && (errno == ENOSPC || errno == EDQUOT) ? errno : EIO;
        data += put;
        size -= static_cast<size_t>(put);
        at += put;
    }
    return 0;
}

// Writes the content held in memory over the target, which must still be
// the file that was checked. Room for all of it is asked for first, so that
// a full disk refuses before a byte of the old file changes.
int write_in_place(int content, const std::string& target, dev_t device, ino_t inode) {
    off_t size = lseek(content, 0, SEEK_END);
    if (size < 0) return EIO;
    int out = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (out < 0) return errno;
    struct stat st {};
    int result = 0;
    if (fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode)
        result = EACCES;
    if (result == 0 && size > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP)
        result = errno == ENOSPC || errno == EDQUOT ? errno : EIO;
    uint8_t buffer[65536];
    for (off_t at = 0; result == 0 && at < size;) {
        ssize_t got = pread(content, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            result = EIO;
            break;
        }
        result = write_whole(out, buffer, static_cast<size_t>(got), at);
        at += got;
    }
    if (result == 0 && (ftruncate(out, size) != 0 || fsync(out) != 0)) result = EIO;
    if (close(out) != 0 && result == 0) result = EIO;
    return result;
}

}  // namespace

int Replacement::begin(const std::string& path, int* fd) {
    *fd = -1;
    if (active_) return EBUSY;
    std::string target;
    if (int error = follow_links(path, &target)) return error;

    // What is there now must be a regular file the user may write. The
    // check never opens anything else, so a FIFO cannot hold the program.
    struct stat old {};
    bool exists = lstat(target.c_str(), &old) == 0;
    if (exists) {
        if (!S_ISREG(old.st_mode)) return not_a_regular_file;
        int probe = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) return errno;
        close(probe);
    } else if (errno != ENOENT) {
        return errno;
    }

    // Renaming over a file with other hard links would part it from them.
    bool in_place = exists && old.st_nlink > 1;
    int out = -1;
    if (!in_place) {
        // Short, so that a target name of up to 255 bytes still has a
        // temporary beside it; hidden, so that a search for pictures does
        // not find it.
        std::string name = directory_of(target) + ".ku98-XXXXXX.tmp";
        if (name.size() >= sizeof temporary_) return ENAMETOOLONG;
        std::memcpy(temporary_, name.c_str(), name.size() + 1);
        char* suffix = temporary_ + name.size() - 10;
        // Created exclusively: never through a link, never another's file.
        // A new file gets the mode the user's umask gives.
        // Signals wait while it is made, so that one that ends the program
        // finds the temporary known, and never removes another's file.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        int error = EEXIST;
        for (int tries = 0; tries < 100 && error == EEXIST; ++tries) {
            fill_suffix(suffix);
            out = open(temporary_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
            error = out < 0 ? errno : 0;
        }
        if (out >= 0) has_temporary_ = 1;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (out >= 0) {
            if (exists) take_attributes(out, old);
        } else {
            // A directory the user cannot write, holding a file the user can.
            if (!exists || (error != EACCES && error != EPERM)) return error;
            in_place = true;
        }
    }
    if (in_place) {
        out = memfd_create("ku98 replacement", MFD_CLOEXEC);
        if (out < 0) return ENOMEM;
    }
    active_ = true;
    in_place_ = in_place;
    target_ = target;
    device_ = old.st_dev;
    inode_ = old.st_ino;
    *fd = out;
    return 0;
}

int Replacement::commit(int fd) {
    if (!active_) {
        if (fd >= 0) close(fd);
        return EBADF;
    }
    active_ = false;
    if (in_place_) {
        int result = write_in_place(fd, target_, device_, inode_);
        close(fd);
        return result;
    }
    // A write the disk deferred fails here at the latest.
    bool written = fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written) {
        drop_temporary();
        return EIO;
    }
    if (rename(temporary_, target_.c_str()) != 0) {
        int error = errno;
        drop_temporary();
        return error;
    }
    has_temporary_ = 0;
    return 0;
}

void Replacement::abandon(int fd) {
    if (fd >= 0) close(fd);
    active_ = false;
    drop_temporary();
}

void Replacement::drop_temporary() {
    if (!has_temporary_) return;
    unlink(temporary_);
    has_temporary_ = 0;
}

void Replacement::remove_temporary_now() const {
    if (has_temporary_) unlink(temporary_);
}

}  // namespace host
