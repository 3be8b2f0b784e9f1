// Replacing a file on the host without losing it (see replace.h).
#include "platform/replace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/platform_internal.h"

namespace pc98 {

namespace {

// Short, so that a target name of up to 255 bytes still has a temporary
// beside it; hidden, so that a search for pictures does not find it.
constexpr char temporary_stem[] = ".ku98-XXXXXX";
constexpr int most_links_followed = 40;

struct Replacement {
    bool active = false;
    bool in_place = false;  // the content waits in memory and is written over the target
    DosHandle handle = 0;
    std::string target;     // the file that changes, links followed
    dev_t device = 0;       // the target's identity when it was checked (in place only)
    ino_t inode = 0;
};
Replacement current;

// The temporary's name, where a signal handler can reach it.
char temporary_name[PATH_MAX];
volatile std::sig_atomic_t temporary_exists = 0;

void drop_temporary() {
    if (!temporary_exists) return;
    unlink(temporary_name);
    temporary_exists = 0;
}

// The directory part of a host path, with its final "/"; "" for a bare name.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a name finally stands for: symbolic links followed, a relative
// link read from the link's own directory.
uint16_t follow_links(std::string path, std::string* target) {
    for (int depth = 0; depth < most_links_followed; ++depth) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = path;
            return dos_ok;
        }
        char link[PATH_MAX];
        ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
        if (length <= 0) return dos_path_not_found;
        link[length] = '\0';
        path = link[0] == '/' ? std::string(link) : directory_of(path) + link;
        if (path.size() >= PATH_MAX) return dos_path_not_found;
    }
    return dos_path_not_found;
}

// The new file keeps the old one's owner and group where the user may give
// them, then its mode (a change of owner can clear set-id bits).
void take_attributes(int fd, bool exists, const struct stat& old) {
    if (exists) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // Another owner is not the user's to give: the file becomes theirs.
        }
        fchmod(fd, old.st_mode & 07777);
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

uint16_t write_whole(int fd, const uint8_t* data, size_t size, off_t at) {
    while (size > 0) {
        ssize_t put = pwrite(fd, data, size, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 && (errno == ENOSPC || errno == EDQUOT) ? dos_disk_full : dos_write_fault;
        data += put;
        size -= static_cast<size_t>(put);
        at += put;
    }
    return dos_ok;
}

// Writes the content held in memory over the target, which must still be
// the file that was checked. Room for all of it is asked for first, so that
// a full disk refuses before a byte of the old file changes.
uint16_t write_in_place(int content, const Replacement& r) {
    off_t size = lseek(content, 0, SEEK_END);
    if (size < 0) return dos_write_fault;
    int out = open(r.target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (out < 0) return host_error(errno, dos_access_denied);
    struct stat st {};
    uint16_t result = dos_ok;
    if (fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != r.device || st.st_ino != r.inode)
        result = dos_access_denied;
    if (result == dos_ok && size > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP)
        result = errno == ENOSPC || errno == EDQUOT ? dos_disk_full : dos_write_fault;
    uint8_t buffer[65536];
    for (off_t at = 0; result == dos_ok && at < size;) {
        ssize_t got = pread(content, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            result = dos_write_fault;
            break;
        }
        result = write_whole(out, buffer, static_cast<size_t>(got), at);
        at += got;
    }
    if (result == dos_ok && (ftruncate(out, size) != 0 || fsync(out) != 0)) result = dos_write_fault;
    if (close(out) != 0 && result == dos_ok) result = dos_write_fault;
    return result;
}

}  // namespace

uint16_t replace_begin(const char* path, DosHandle* handle) {
    if (current.active) return dos_too_many_open_files;
    std::string host, target;
    uint16_t result = resolve_host_target(path, &host);
    if (result == dos_ok) result = follow_links(host, &target);
    if (result != dos_ok) return result;

    // What is there now must be a regular file the user may write. The
    // check never opens anything else, so a FIFO cannot hold the program.
    struct stat old {};
    bool exists = lstat(target.c_str(), &old) == 0;
    if (exists) {
        if (!S_ISREG(old.st_mode)) return dos_access_denied;
        int probe = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) return host_error(errno, dos_access_denied);
        close(probe);
    } else if (errno != ENOENT) {
        return host_error(errno, dos_access_denied);
    }

    Replacement r;
    r.target = target;
    r.device = old.st_dev;
    r.inode = old.st_ino;
    // Renaming over a file with other hard links would part it from them.
    r.in_place = exists && old.st_nlink > 1;
    int fd = -1;
    if (!r.in_place) {
        std::string name = directory_of(target) + temporary_stem;
        if (name.size() >= sizeof temporary_name) return dos_path_not_found;
        std::memcpy(temporary_name, name.c_str(), name.size() + 1);
        temporary_exists = 1;
        // Created exclusively: never through a link, never another's file.
        fd = mkostemp(temporary_name, O_CLOEXEC);
        if (fd >= 0) {
            take_attributes(fd, exists, old);
        } else {
            int error = errno;
            temporary_exists = 0;
            // A directory the user cannot write, holding a file the user can.
            if (!exists || (error != EACCES && error != EPERM)) return host_error(error, dos_access_denied);
            r.in_place = true;
        }
    }
    if (r.in_place) {
        fd = memfd_create("ku98 replacement", MFD_CLOEXEC);
        if (fd < 0) return dos_insufficient_memory;
    }
    result = adopt_host_fd(fd, handle);
    if (result != dos_ok) {
        drop_temporary();
        return result;
    }
    r.active = true;
    r.handle = *handle;
    current = r;
    return dos_ok;
}

uint16_t replace_commit(DosHandle handle) {
    if (!current.active || handle != current.handle) return dos_invalid_handle;
    Replacement r = current;
    current = Replacement{};
    uint16_t close_error = dos_ok;
    int fd = release_host_fd(handle, &close_error);
    if (r.in_place) {
        uint16_t result = close_error == dos_ok ? write_in_place(fd, r) : close_error;
        close(fd);
        return result;
    }
    // A write the disk deferred fails here at the latest.
    bool written = fsync(fd) == 0;
    written = close(fd) == 0 && written && close_error == dos_ok;
    if (!written) {
        drop_temporary();
        return dos_write_fault;
    }
    if (rename(temporary_name, r.target.c_str()) != 0) {
        int error = errno;
        drop_temporary();
        return host_error(error, dos_access_denied);
    }
    temporary_exists = 0;
    return dos_ok;
}

void replace_abandon(DosHandle handle) {
    if (!current.active || handle != current.handle) return;
    current = Replacement{};
    int fd = release_host_fd(handle);
    if (fd >= 0) close(fd);
    drop_temporary();
}

void remove_unfinished_replacement() {
    if (temporary_exists) unlink(temporary_name);
}

void end_replacement() {
    if (current.active) replace_abandon(current.handle);
    drop_temporary();
}

}  // namespace pc98
