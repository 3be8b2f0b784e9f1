// SPDX-License-Identifier: MIT
// DOS files on the host: name resolution, the handle table of the running
// program, and find first / find next.
//
// A DOS name is resolved one component at a time. A component that exists
// as written is taken; otherwise the directory is searched for a name equal
// to it with ASCII letters folded (DOS disks carry upper-case names). The
// second byte of a Shift-JIS double-byte character is never folded, and
// never taken for a separator either: 5Ch, the backslash, is a common
// second byte (as in the characters for "display" and "so").
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/platform_internal.h"

namespace pc98 {

namespace {

bool sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

}  // namespace

// ASCII letters to upper case, leaving both bytes of a double-byte character.
std::string fold(const std::string& s) {
    std::string out = s;
    for (size_t i = 0; i < out.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(out[i]);
        if (sjis_lead(b)) {
            ++i;
            continue;
        }
        if (b >= 'a' && b <= 'z') out[i] = static_cast<char>(b - 'a' + 'A');
    }
    return out;
}

namespace {

struct DosName {
    bool absolute = false;
    std::vector<std::string> components;
};

// Splits at "\" and "/" outside double-byte characters; drops the drive.
bool split_name(const char* path, DosName* name) {
    size_t length = strnlen(path, PATH_MAX);
    if (length >= PATH_MAX) return false;
    std::string s(path, length);
    size_t i = 0;
    if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) i = 2;
    std::string part;
    if (i < s.size() && (s[i] == '\\' || s[i] == '/')) name->absolute = true;
    for (; i < s.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        if (sjis_lead(b) && i + 1 < s.size()) {
            part += s[i];
            part += s[++i];
            continue;
        }
        if (b == '\\' || b == '/') {
            if (!part.empty()) name->components.push_back(part);
            part.clear();
            continue;
        }
        part += s[i];
    }
    // A name that ends in a separator names a folder's contents: its last
    // component is empty.
    if (!part.empty() || !name->components.empty()) name->components.push_back(part);
    for (const auto& c : name->components)
        if (c.size() > NAME_MAX) return false;
    return true;
}

std::string join(const std::string& dir, const std::string& entry) {
    if (dir.empty()) return entry;
    if (dir == "/") return "/" + entry;
    return dir + "/" + entry;
}

// Whether the host path names an entry, a dangling link included.
bool entry_exists(const std::string& host) {
    struct stat st {};
    return lstat(host.c_str(), &st) == 0;
}

// The entry of dir whose name equals the component with letters folded, or
// "" when none.
std::string folded_entry(const std::string& dir, const std::string& component) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return "";
    std::string wanted = fold(component);
    std::string best;
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        // Of several names that differ only in case, the first in byte order
        // is taken, so that the choice does not depend on the directory.
        if (fold(entry) == wanted && (best.empty() || entry < best)) best = entry;
    }
    closedir(d);
    return best;
}

// The host entry of dir that the DOS component names, or "" when none: the
// component as written when such an entry exists, else its folded match.
std::string match_entry(const std::string& dir, const std::string& component) {
    if (component == "." || component == "..") return component;
    if (entry_exists(join(dir, component))) return component;
    return folded_entry(dir, component);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories of a name taken as written, each component as it stands,
// with no look at the disk; false when the name does not split. Where the
// host takes that path as it is (it walks every directory of it), the name
// resolves to it, since each component is first looked for as written.
bool written_directory(const char* path, std::string* dir, std::string* last) {
    DosName name;
    if (!path || !split_name(path, &name)) return false;
    *dir = name.absolute ? "/" : "";
    last->clear();
    if (name.components.empty()) return true;
    for (size_t i = 0; i + 1 < name.components.size(); ++i) *dir = join(*dir, name.components[i]);
    *last = name.components.back();
    return join(*dir, *last).size() < PATH_MAX;
}

// Resolves the directories of a name; *dir gets the host directory, *last
// the last component as written (empty for a name ending in a separator).
// Each directory costs one stat when it exists as written: only when that
// fails is the entry looked at without following a link (an entry that is
// there as written is taken even when it is a dangling link, and then is no
// directory), and only when there is no such entry is the directory read.
uint16_t resolve_directory(const char* path, std::string* dir, std::string* last) {
    DosName name;
    if (!path || !split_name(path, &name)) return dos_path_not_found;
    *dir = name.absolute ? "/" : "";
    last->clear();
    if (name.components.empty()) return dos_ok;
    for (size_t i = 0; i + 1 < name.components.size(); ++i) {
        const std::string& component = name.components[i];
        std::string exact = join(*dir, component);
        struct stat st {};
        if (stat(exact.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return dos_path_not_found;
            *dir = std::move(exact);
            continue;
        }
        if (component == "." || component == ".." || entry_exists(exact)) return dos_path_not_found;
        std::string entry = folded_entry(*dir, component);
        if (entry.empty()) return dos_path_not_found;
        *dir = join(*dir, entry);
        if (!is_directory(*dir)) return dos_path_not_found;
    }
    *last = name.components.back();
    if (join(*dir, *last).size() >= PATH_MAX) return dos_path_not_found;
    return dos_ok;
}

// A name that must exist: *host gets its host path.
uint16_t resolve_existing(const char* path, std::string* host) {
    std::string dir, last;
    uint16_t result = resolve_directory(path, &dir, &last);
    if (result != dos_ok) return result;
    if (last.empty()) return dos_file_not_found;
    std::string entry = match_entry(dir, last);
    if (entry.empty()) return dos_file_not_found;
    *host = join(dir, entry);
    return dos_ok;
}

// A name to create or replace: an existing file that DOS would take for it
// is reused; otherwise the name as written, in its resolved directory.
uint16_t resolve_target(const char* path, std::string* host) {
    std::string dir, last;
    uint16_t result = resolve_directory(path, &dir, &last);
    if (result != dos_ok) return result;
    if (last.empty() || last == "." || last == "..") return dos_access_denied;
    std::string entry = match_entry(dir, last);
    *host = join(dir, entry.empty() ? last : entry);
    return dos_ok;
}

uint16_t dos_error(int error, uint16_t otherwise) {
    switch (error) {
    case ENOENT: return dos_file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return dos_path_not_found;
    case EMFILE:
    case ENFILE: return dos_too_many_open_files;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case EEXIST:
    case EBUSY: return dos_access_denied;
    case EBADF: return dos_invalid_handle;
    default: return otherwise;
    }
}

// ---------------------------------------------------------------------------
// Handles: 0 to 4 are DOS's standard devices, so a program's files start at 5.

constexpr int handle_count = 20;
constexpr int first_file_handle = 5;
int host_fd[handle_count] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Whether anything was written through a handle, and the error that closing
// such a handle reports instead of success (see fail_closes_after_writes).
bool handle_written[handle_count];
uint16_t written_close_error = dos_ok;

// Where each handle stands in its file, and the file's end as far as this
// program knows it (its size at open, moved by writes; -1 when not known).
// A read that comes back short at or past that end has met the end of the
// file, and is not asked again for a read that would return nothing.
off_t handle_position[handle_count];
off_t handle_end[handle_count];

uint16_t take_handle(int fd, DosHandle* handle, off_t end = -1) {
    for (int h = first_file_handle; h < handle_count; ++h) {
        if (host_fd[h] < 0) {
            host_fd[h] = fd;
            handle_written[h] = false;
            handle_position[h] = 0;
            handle_end[h] = end;
            *handle = static_cast<DosHandle>(h);
            return dos_ok;
        }
    }
    close(fd);
    return dos_too_many_open_files;
}

int fd_of(DosHandle handle) {
    if (handle < first_file_handle || handle >= handle_count) return -1;
    return host_fd[handle];
}

constexpr int host_open_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Only regular files are files to a program: a FIFO, a device or a folder is
// refused. The open does not wait (a FIFO with no writer would block it); the
// flag stays on, since reads and writes of a regular file do not heed it
// (should one ever say it would block, the flag is taken off then).
uint16_t take_regular(int fd, int flags, DosHandle* handle) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return dos_access_denied;
    }
    return take_handle(fd, handle, (flags & O_TRUNC) ? 0 : st.st_size);
}

uint16_t open_error(int error) { return error == ENXIO ? dos_access_denied : dos_error(error, dos_general_failure); }

uint16_t open_host(const std::string& host, int flags, DosHandle* handle) {
    int fd = open(host.c_str(), flags | host_open_flags, 0666);
    if (fd < 0) return open_error(errno);
    return take_regular(fd, flags, handle);
}

// Opens an existing file by its DOS name. The whole name as written is
// opened first; when that fails, the directories are resolved one by one and
// the last component as written is opened; only when that fails too is it
// asked whether such an entry is there (a dangling link is, and its error is
// the answer), and only when it is not is the directory searched for the
// name with letters folded.
uint16_t open_existing(const char* path, int flags, DosHandle* handle) {
    std::string dir, last;
    if (written_directory(path, &dir, &last) && !last.empty()) {
        int fd = open(join(dir, last).c_str(), flags | host_open_flags, 0666);
        if (fd >= 0) return take_regular(fd, flags, handle);
    }
    uint16_t result = resolve_directory(path, &dir, &last);
    if (result != dos_ok) return result;
    if (last.empty()) return dos_file_not_found;
    std::string exact = join(dir, last);
    int fd = open(exact.c_str(), flags | host_open_flags, 0666);
    if (fd >= 0) return take_regular(fd, flags, handle);
    int error = errno;
    if (last == "." || last == ".." || entry_exists(exact)) return open_error(error);
    std::string entry = folded_entry(dir, last);
    if (entry.empty()) return dos_file_not_found;
    return open_host(join(dir, entry), flags, handle);
}

// A descriptor that said it would block is made to wait instead; false when
// that cannot be done.
bool stop_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// ---------------------------------------------------------------------------
// Searches

struct FoundEntry {
    std::string name;
    uint8_t attribute;
    uint32_t size;
};

struct Search {
    uint32_t id = 0;
    std::vector<FoundEntry> entries;
    size_t next = 0;
};

constexpr size_t search_slots = 16;
Search searches[search_slots];
uint32_t last_search_id = 0;

// Name and extension of a host name, split at its last dot.
void split_extension(const std::string& s, std::string* name, std::string* extension) {
    size_t dot = s.rfind('.');
    if (dot == std::string::npos) {
        *name = s;
        extension->clear();
    } else {
        *name = s.substr(0, dot);
        *extension = s.substr(dot + 1);
    }
}

// One field (name or extension) against its pattern, both folded. As in DOS,
// "*" takes the rest of the field, and "?" takes one byte or the end.
bool match_field(const std::string& pattern, const std::string& field) {
    size_t i = 0;
    for (; i < pattern.size(); ++i) {
        char p = pattern[i];
        if (p == '*') return true;
        if (i >= field.size()) {
            if (p != '?') return false;
            continue;
        }
        if (p != '?' && p != field[i]) return false;
    }
    return i >= field.size();
}

}  // namespace

bool wildcard_match(const std::string& pattern, const std::string& entry) {
    std::string pattern_name, pattern_extension, name, extension;
    split_extension(fold(pattern), &pattern_name, &pattern_extension);
    split_extension(fold(entry), &name, &extension);
    return match_field(pattern_name, name) && match_field(pattern_extension, extension);
}

namespace {

uint8_t host_attribute(const std::string& entry, const struct stat& st) {
    uint8_t attribute = 0;
    if (S_ISDIR(st.st_mode)) attribute |= attr_directory;
    else if (S_ISREG(st.st_mode)) attribute |= attr_archive;
    else attribute |= attr_system;  // devices, pipes, sockets: not for a program to read as files
    if (entry[0] == '.') attribute |= attr_hidden;
    if (!(st.st_mode & S_IWUSR)) attribute |= attr_read_only;
    return attribute;
}

void fill_record(DosFindRecord* record, const FoundEntry& entry) {
    record->attribute = entry.attribute;
    record->size = entry.size;
    std::memcpy(record->name, entry.name.c_str(), entry.name.size() + 1);
}

uint16_t start_search(std::vector<FoundEntry> entries, DosFindRecord* record);

Search* search_of(uint32_t id) {
    if (id == 0) return nullptr;
    for (auto& s : searches)
        if (s.id == id) return &s;
    return nullptr;
}

}  // namespace

uint16_t dos_open(const char* path, uint8_t access, DosHandle* handle) {
    std::string image, rest;
    if (path && mounted_image(path, &image, &rest)) return mounted_open(image, rest, access, handle);
    int flags;
    switch (access & 0x07) {
    case dos_read_only: flags = O_RDONLY; break;
    case dos_write_only: flags = O_WRONLY; break;
    case dos_read_write: flags = O_RDWR; break;
    default: return dos_invalid_access;
    }
    return open_existing(path, flags, handle);
}

uint16_t dos_create(const char* path, DosHandle* handle) {
    std::string host, image, rest;
    // A mounted drive takes new files through a save (replace_begin) only.
    if (path && mounted_image(path, &image, &rest)) return dos_access_denied;
    uint16_t result = resolve_target(path, &host);
    if (result != dos_ok) return result;
    return open_host(host, O_RDWR | O_CREAT | O_TRUNC, handle);
}

uint16_t dos_read(DosHandle handle, void* buffer, uint16_t count, uint16_t* read_count) {
    *read_count = 0;
    int fd = fd_of(handle);
    if (fd < 0) return dos_invalid_handle;
    auto* out = static_cast<uint8_t*>(buffer);
    uint16_t done = 0;
    while (done < count) {
        ssize_t got = read(fd, out + done, count - done);
        if (got < 0) {
            if (errno == EINTR || (errno == EAGAIN && stop_nonblocking(fd))) continue;
            // A handle open for writing only is no handle to read from.
            handle_position[handle] += done;
            return errno == EBADF ? dos_access_denied : dos_error(errno, dos_read_fault);
        }
        if (got == 0) break;
        done = static_cast<uint16_t>(done + got);
        if (done < count && handle_end[handle] >= 0 && handle_position[handle] + done >= handle_end[handle]) break;
    }
    *read_count = done;
    handle_position[handle] += done;
    return dos_ok;
}

uint16_t dos_write(DosHandle handle, const void* buffer, uint16_t count, uint16_t* written) {
    *written = 0;
    int fd = fd_of(handle);
    if (fd < 0) return dos_invalid_handle;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint16_t done = 0;
    uint16_t result = dos_ok;
    while (done < count) {
        ssize_t put = write(fd, in + done, count - done);
        if (put < 0) {
            if (errno == EINTR || (errno == EAGAIN && stop_nonblocking(fd))) continue;
            // DOS reports a full disk as a short write, not as an error.
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
            result = errno == EBADF ? dos_access_denied : dos_error(errno, dos_write_fault);
            break;
        }
        if (put == 0) break;
        done = static_cast<uint16_t>(done + put);
    }
    *written = done;
    handle_position[handle] += done;
    if (handle_end[handle] >= 0) handle_end[handle] = std::max(handle_end[handle], handle_position[handle]);
    if (result != dos_ok) return result;
    if (done > 0) handle_written[handle] = true;
    return dos_ok;
}

uint16_t dos_close(DosHandle handle) {
    int fd = fd_of(handle);
    if (fd < 0) return dos_invalid_handle;
    host_fd[handle] = -1;
    // A failing close can mean data lost on the way to the disk.
    if (close(fd) != 0 && errno != EINTR) return dos_write_fault;
    if (handle_written[handle] && written_close_error != dos_ok) return written_close_error;
    return dos_ok;
}

uint16_t dos_delete(const char* path) {
    std::string host, image, rest;
    if (path && mounted_image(path, &image, &rest)) return dos_access_denied;
    uint16_t result = resolve_existing(path, &host);
    if (result != dos_ok) return result;
    if (is_directory(host)) return dos_access_denied;
    if (unlink(host.c_str()) != 0) return dos_error(errno, dos_access_denied);
    return dos_ok;
}

uint16_t dos_rename(const char* from, const char* to) {
    std::string source, target, image, rest;
    if ((from && mounted_image(from, &image, &rest)) || (to && mounted_image(to, &image, &rest)))
        return dos_access_denied;
    uint16_t result = resolve_existing(from, &source);
    if (result != dos_ok) return result;
    result = resolve_target(to, &target);
    if (result != dos_ok) return result;
    if (is_directory(target)) return dos_access_denied;
    if (rename(source.c_str(), target.c_str()) != 0) return dos_error(errno, dos_access_denied);
    return dos_ok;
}

uint16_t dos_get_attributes(const char* path, uint8_t* attribute) {
    std::string host, image, rest;
    if (path && mounted_image(path, &image, &rest)) return mounted_attributes(image, rest, attribute);
    uint16_t result = resolve_existing(path, &host);
    if (result != dos_ok) return result;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) return dos_error(errno, dos_file_not_found);
    *attribute = host_attribute(host.substr(host.rfind('/') + 1), st);
    return dos_ok;
}

uint16_t dos_find_first(const char* pattern, uint8_t attribute, DosFindRecord* record) {
    record->search_id = 0;
    std::vector<FoundEntry> entries;
    std::string image, rest;
    if (pattern && mounted_image(pattern, &image, &rest)) {
        std::vector<MountedEntry> found;
        uint16_t result = mounted_find(image, rest, attribute, &found);
        if (result != dos_ok) return result;
        for (MountedEntry& e : found)
            if (e.name.size() < sizeof record->name) entries.push_back(FoundEntry{e.name, e.attribute, e.size});
        return start_search(std::move(entries), record);
    }
    // The directory as written first; a name that needs its letters folded
    // takes the walk one component at a time.
    std::string dir, last;
    DIR* d = nullptr;
    if (written_directory(pattern, &dir, &last)) d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) {
        uint16_t result = resolve_directory(pattern, &dir, &last);
        if (result != dos_ok) return result;
        d = opendir(dir.empty() ? "." : dir.c_str());
        if (!d) return errno == EACCES ? dos_access_denied : dos_path_not_found;
    }
    if (last.empty()) last = "*.*";
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (entry.size() >= sizeof record->name) continue;
        if (!wildcard_match(last, entry)) continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;  // a dangling link
        uint8_t found = host_attribute(entry, st);
        // Hidden, system and directory entries only when the search asks.
        if (found & ~attribute & (attr_hidden | attr_system | attr_directory)) continue;
        uint32_t size = S_ISREG(st.st_mode) ? static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX)) : 0;
        entries.push_back(FoundEntry{entry, found, size});
    }
    closedir(d);
    return start_search(std::move(entries), record);
}

namespace {

uint16_t start_search(std::vector<FoundEntry> entries, DosFindRecord* record) {
    if (entries.empty()) return dos_file_not_found;
    std::sort(entries.begin(), entries.end(), [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });

    // The oldest search gives up its slot when all are in use.
    Search* slot = &searches[0];
    for (auto& s : searches) {
        if (s.id == 0) {
            slot = &s;
            break;
        }
        if (s.id < slot->id) slot = &s;
    }
    if (++last_search_id == 0) ++last_search_id;
    slot->id = last_search_id;
    slot->entries = std::move(entries);
    slot->next = 1;
    record->search_id = slot->id;
    fill_record(record, slot->entries[0]);
    return dos_ok;
}

}  // namespace

uint16_t dos_find_next(DosFindRecord* record) {
    Search* s = search_of(record->search_id);
    if (!s || s->next >= s->entries.size()) {
        if (s) *s = Search{};
        record->search_id = 0;
        return dos_no_more_files;
    }
    fill_record(record, s->entries[s->next++]);
    return dos_ok;
}

uint16_t resolve_host_target(const char* path, std::string* host) { return resolve_target(path, host); }

uint16_t host_error(int error, uint16_t otherwise) { return dos_error(error, otherwise); }

uint16_t adopt_host_fd(int fd, DosHandle* handle) { return take_handle(fd, handle); }

int release_host_fd(DosHandle handle, uint16_t* close_error) {
    int fd = fd_of(handle);
    if (fd < 0) return fd;
    host_fd[handle] = -1;
    if (close_error) *close_error = handle_written[handle] ? written_close_error : dos_ok;
    return fd;
}

void close_all_files() {
    for (int h = first_file_handle; h < handle_count; ++h) {
        if (host_fd[h] >= 0) close(host_fd[h]);
        host_fd[h] = -1;
    }
    written_close_error = dos_ok;
}

void fail_closes_after_writes(uint16_t error) { written_close_error = error; }

void end_all_searches() {
    for (auto& s : searches) s = Search{};
}

}  // namespace pc98
