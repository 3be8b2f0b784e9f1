// SPDX-License-Identifier: MIT
// Replacing a file on the host without losing it (see host_replace.h).
#include "host/replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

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

std::mutex& in_place_mutex() {
    static std::mutex mutex;
    return mutex;
}
bool& in_place_stopped() {
    static bool stopped = false;
    return stopped;
}

// --- Recovery copies -------------------------------------------------------
//
// Before a file is written over in place, a recovery copy is made and put on
// the disk: a hidden ".ku98-XXXXXX.old" beside the file, or, where its folder
// cannot be written, in the user's state folder. It holds the file's identity,
// its old content and the new one, and is locked by the process that writes
// for as long as it writes. When that process ends in the middle (killed, or
// the power lost), the next replacement in that folder finds the copy unlocked
// and, if the file is still the mix of new and old bytes that an unfinished
// write leaves, puts the old content back. A file that changed in another way
// since is left alone, and so is its copy.

constexpr char recovery_magic[16] = "KU98 RECOVERY 1";
constexpr char temporary_ending[] = ".tmp";
constexpr char recovery_ending[] = ".old";

struct RecoveryHeader {
    char magic[16];
    uint64_t device;
    uint64_t inode;
    uint64_t old_size;
    uint64_t new_size;
    uint64_t path_size;
};

// The user's state folder for recovery copies, made when missing if make
// is set; "" when there is none.
std::string recovery_folder(bool make) {
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/') base = state;
    else if (home != nullptr && home[0] == '/') base = std::string(home) + "/.local/state";
    else return "";
    std::string folder = base + "/ku98";
    if (make) {
        // Each missing folder on the way, private to the user.
        for (size_t at = 1; at <= base.size(); ++at)
            if (at == base.size() || base[at] == '/') mkdir(base.substr(0, at).c_str(), 0700);
        mkdir(folder.c_str(), 0700);
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return "";
    return folder + "/";
}

bool read_whole(int fd, uint8_t* data, size_t size, off_t at) {
    while (size > 0) {
        ssize_t got = pread(fd, data, size, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

void sync_folder(const std::string& folder) {
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Creates a new file "PREFIX.ku98-XXXXXX" + ending exclusively, locked, with
// its name in *name. The descriptor, or -1 with errno set.
int create_hidden(const std::string& folder, const char* ending, mode_t mode, char* name, size_t capacity) {
    std::string pattern = folder + ".ku98-XXXXXX" + ending;
    if (pattern.size() >= capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, pattern.c_str(), pattern.size() + 1);
    char* suffix = name + pattern.size() - std::strlen(ending) - 6;
    int out = -1;
    for (int tries = 0; tries < 100; ++tries) {
        fill_suffix(suffix);
        out = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (out >= 0 || errno != EEXIST) break;
    }
    if (out >= 0) flock(out, LOCK_EX);
    return out;
}

// The absolute name of a file, its folder's links resolved.
std::string absolute_name(const std::string& target) {
    std::string folder = directory_of(target);
    char resolved[PATH_MAX];
    if (realpath(folder.empty() ? "." : folder.c_str(), resolved) == nullptr) return "";
    std::string name = target.substr(folder.size());
    std::string whole = std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + name;
    return whole.size() < PATH_MAX ? whole : "";
}

// Writes the recovery copy of out's content before it becomes content's.
// The copy's descriptor, with its name in *name; -1 when no copy could be
// made but the write may go on without one, or -2 with *error set when it
// must not (a full disk).
int make_recovery_copy(int out, const struct stat& st, const std::vector<uint8_t>& content,
                       const std::string& target, char* name, size_t capacity, int* error) {
    std::vector<uint8_t> old(static_cast<size_t>(st.st_size));
    if (!read_whole(out, old.data(), old.size(), 0)) return -1;  // not readable: no copy to keep
    std::string path = absolute_name(target);
    if (path.empty()) return -1;
    std::string folder = directory_of(target);
    int copy = create_hidden(folder, recovery_ending, 0600, name, capacity);
    if (copy < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        folder = recovery_folder(true);
        if (folder.empty()) return -1;
        copy = create_hidden(folder, recovery_ending, 0600, name, capacity);
    }
    if (copy < 0) {
        if (errno != ENOSPC && errno != EDQUOT) return -1;
        *error = errno;
        return -2;
    }
    RecoveryHeader header{};
    std::memcpy(header.magic, recovery_magic, sizeof header.magic);
    header.device = st.st_dev;
    header.inode = st.st_ino;
    header.old_size = old.size();
    header.new_size = content.size();
    header.path_size = path.size();
    off_t at = 0;
    int result = write_whole(copy, reinterpret_cast<const uint8_t*>(&header), sizeof header, at);
    at += sizeof header;
    if (result == 0) result = write_whole(copy, reinterpret_cast<const uint8_t*>(path.data()), path.size(), at);
    at += static_cast<off_t>(path.size());
    if (result == 0) result = write_whole(copy, old.data(), old.size(), at);
    at += static_cast<off_t>(old.size());
    if (result == 0) result = write_whole(copy, content.data(), content.size(), at);
    if (result == 0 && fsync(copy) != 0) result = EIO;
    if (result != 0) {
        unlink(name);
        close(copy);
        *error = result;
        return -2;
    }
    sync_folder(folder);
    return copy;
}

// Whether bytes are what writing next over old in place leaves when it
// stops before the end: new bytes up to some place, old ones from there.
bool is_unfinished_write(const std::vector<uint8_t>& bytes, const uint8_t* old, size_t old_size,
                         const uint8_t* next, size_t next_size) {
    size_t at = 0;
    while (at < bytes.size() && at < next_size && bytes[at] == next[at]) ++at;
    for (; at < bytes.size(); ++at)
        if (at >= old_size || bytes[at] != old[at]) return false;
    return bytes.size() >= old_size || bytes.size() == next_size;
}

// Settles one recovery copy that no process holds: true when it is done
// with and may go.
bool settle_recovery_copy(int copy, const struct stat& copy_stat) {
    RecoveryHeader header{};
    if (!read_whole(copy, reinterpret_cast<uint8_t*>(&header), sizeof header, 0) ||
        std::memcmp(header.magic, recovery_magic, sizeof header.magic) != 0 || header.path_size == 0 ||
        header.path_size >= PATH_MAX || header.old_size > uint64_t{1} << 40 || header.new_size > uint64_t{1} << 40 ||
        sizeof header + header.path_size + header.old_size + header.new_size != uint64_t(copy_stat.st_size))
        return false;
    std::string path(header.path_size, '\0');
    if (!read_whole(copy, reinterpret_cast<uint8_t*>(path.data()), path.size(), sizeof header)) return false;
    if (path.find('\0') != std::string::npos) return false;
    int target = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (target < 0) return false;
    struct stat st {};
    bool done = false;
    if (fstat(target, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_dev) == header.device &&
        uint64_t(st.st_ino) == header.inode && uint64_t(st.st_size) <= std::max(header.old_size, header.new_size)) {
        std::vector<uint8_t> both(header.old_size + header.new_size);
        std::vector<uint8_t> now(static_cast<size_t>(st.st_size));
        const off_t content_at = static_cast<off_t>(sizeof header + header.path_size);
        if (read_whole(copy, both.data(), both.size(), content_at) && read_whole(target, now.data(), now.size(), 0)) {
            const uint8_t* old = both.data();
            const uint8_t* next = both.data() + header.old_size;
            const size_t old_size = header.old_size;
            const size_t next_size = header.new_size;
            bool is_old = now.size() == old_size && std::equal(now.begin(), now.end(), old);
            bool is_new = now.size() == next_size && std::equal(now.begin(), now.end(), next);
            if (is_old || is_new) {
                done = true;
            } else if (is_unfinished_write(now, old, old_size, next, next_size)) {
                done = write_whole(target, old, old_size, 0) == 0 &&
                       ftruncate(target, static_cast<off_t>(old_size)) == 0 && fsync(target) == 0;
            }
        }
    }
    close(target);
    return done;
}

// Whether name is ".ku98-" + six letters + ending.
bool is_hidden_name(const char* name, const char* ending) {
    const size_t length = std::strlen(name);
    return length == 12 + std::strlen(ending) && std::strncmp(name, ".ku98-", 6) == 0 &&
           std::strcmp(name + 12, ending) == 0;
}

// Clears what replacements that ended in the middle left in a folder: their
// temporaries, when no process holds them, and their recovery copies, once
// settled. Only the user's own files are touched. Each folder once a
// process.
void clean_folder(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::pair<dev_t, ino_t>> cleaned;
    int dir_fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    struct stat dir_stat {};
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fstat(dir_fd, &dir_stat) != 0 || !cleaned.insert({dir_stat.st_dev, dir_stat.st_ino}).second) {
            close(dir_fd);
            return;
        }
    }
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        close(dir_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (is_hidden_name(entry->d_name, temporary_ending) || is_hidden_name(entry->d_name, recovery_ending))
            names.emplace_back(entry->d_name);
    for (const std::string& name : names) {
        int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        // A file that a live process holds is locked by it.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat now {};
            bool same = fstatat(dirfd(dir), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                        now.st_dev == st.st_dev && now.st_ino == st.st_ino;
            if (same && (is_hidden_name(name.c_str(), temporary_ending) || settle_recovery_copy(fd, st)))
                unlinkat(dirfd(dir), name.c_str(), 0);
        }
        close(fd);
    }
    closedir(dir);
}

// Writes the content held in memory over the target, which must still be
// the file that was checked. Room for all of it is asked for first, so that
// a full disk refuses before a byte of the old file changes, and a recovery
// copy is on the disk before the first byte changes and until the last one
// has. Signals wait meanwhile, so that an interrupt cannot stop it halfway.
int write_in_place(int content, const std::string& target, dev_t device, ino_t inode) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::unique_lock<std::mutex> lock(in_place_mutex());
    int result = 0;
    int out = -1;
    if (in_place_stopped()) result = EINTR;
    off_t size = result == 0 ? lseek(content, 0, SEEK_END) : 0;
    if (result == 0 && size < 0) result = EIO;
    std::vector<uint8_t> bytes;
    if (result == 0) {
        bytes.resize(static_cast<size_t>(size));
        if (!read_whole(content, bytes.data(), bytes.size(), 0)) result = EIO;
    }
    if (result == 0) {
        out = open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (out < 0 && errno == EACCES) out = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (out < 0) result = errno;
    }
    struct stat st {};
    if (result == 0 && (fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode))
        result = EACCES;
    if (result == 0 && size > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP)
        result = errno == ENOSPC || errno == EDQUOT ? errno : EIO;
    char copy_name[PATH_MAX];
    int copy = -1;
    if (result == 0) {
        copy = make_recovery_copy(out, st, bytes, target, copy_name, sizeof copy_name, &result);
        if (copy == -2) copy = -1;
    }
    if (result == 0) result = write_whole(out, bytes.data(), bytes.size(), 0);
    if (result == 0 && (ftruncate(out, size) != 0 || fsync(out) != 0)) result = EIO;
    if (out >= 0 && close(out) != 0 && result == 0) result = EIO;
    // A write that failed on the way keeps its copy for the next run to
    // settle; one that is complete needs it no more.
    if (copy >= 0) {
        if (result == 0) unlink(copy_name);
        close(copy);
    }
    lock.unlock();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    const std::string folder = directory_of(target);
    clean_folder(folder);
    if (const std::string state = recovery_folder(false); !state.empty()) clean_folder(state);

    // Renaming over a file with other hard links would part it from them,
    // and a file of another user would become the user's (or, in a folder
    // with the sticky bit, could not be renamed over at all): both are
    // written in place.
    bool in_place = exists && (old.st_nlink > 1 || (old.st_uid != geteuid() && geteuid() != 0));
    int out = -1;
    unnamed_ = false;
    if (!in_place) {
        // Unnamed until it is complete, where the file system allows: then
        // nothing is left behind however the program ends. A new file gets
        // the mode the user's umask gives.
        // It gets its name through /proc, which a chroot may lack.
        const mode_t mode = exists ? 0600 : 0666;
        static const bool can_name = access("/proc/self/fd", X_OK) == 0;
        out = can_name ? open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode) : -1;
        int error = out < 0 ? (can_name ? errno : EOPNOTSUPP) : 0;
        if (out >= 0) {
            flock(out, LOCK_EX);
            unnamed_ = true;
        } else if (error != EACCES && error != EPERM && error != EROFS) {
            // Short, so that a target name of up to 255 bytes still has a
            // temporary beside it; hidden, so that a search for pictures
            // does not find it; locked, so that a later run's clean-up knows
            // it is in use. Created exclusively: never through a link, never
            // another's file. Signals wait while it is made, so that one that
            // ends the program finds the temporary known, and never removes
            // another's file.
            sigset_t all, before;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &before);
            out = create_hidden(folder, temporary_ending, mode, temporary_, sizeof temporary_);
            error = out < 0 ? errno : 0;
            if (out >= 0) has_temporary_ = 1;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
        if (out >= 0) {
            if (exists) take_attributes(out, old);
        } else {
            // A directory the user cannot write, holding a file the user can.
            if (!exists || (error != EACCES && error != EPERM && error != EROFS)) return error;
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
    if (fsync(fd) != 0) {
        close(fd);
        drop_temporary();
        return EIO;
    }
    if (unnamed_) {
        // The complete file gets a hidden name, then the target's.
        std::string pattern = directory_of(target_) + ".ku98-XXXXXX" + temporary_ending;
        if (pattern.size() >= sizeof temporary_) {
            close(fd);
            return ENAMETOOLONG;
        }
        std::memcpy(temporary_, pattern.c_str(), pattern.size() + 1);
        char* suffix = temporary_ + pattern.size() - std::strlen(temporary_ending) - 6;
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        int error = EEXIST;
        for (int tries = 0; tries < 100 && error == EEXIST; ++tries) {
            fill_suffix(suffix);
            error = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        }
        if (error != 0) {
            close(fd);
            return error;
        }
        has_temporary_ = 1;
    }
    if (rename(temporary_, target_.c_str()) != 0) {
        int error = errno;
        // A folder that refuses the rename (one with the sticky bit, the
        // file another's) still lets the user write the file: in place.
        struct stat st {};
        if ((error == EPERM || error == EACCES) && lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            error = write_in_place(fd, target_, st.st_dev, st.st_ino);
        close(fd);
        drop_temporary();
        return error;
    }
    has_temporary_ = 0;
    // The new name is on the disk too, not only the content.
    sync_folder(directory_of(target_));
    close(fd);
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

void stop_in_place_writes() {
    std::lock_guard<std::mutex> lock(in_place_mutex());
    in_place_stopped() = true;
}

}  // namespace host
