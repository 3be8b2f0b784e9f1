// SPDX-License-Identifier: MIT
// Replacing a file on the host without losing it (see replace.h).
#include "platform/replace.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "host/replace.h"
#include "platform/platform_internal.h"

namespace pc98 {

namespace {

// One replacement at a time, where a signal handler can reach its temporary.
host::Replacement current;
DosHandle current_handle = 0;

// The DOS error of a replacement's error.
uint16_t dos_error_of(int error) {
    switch (error) {
    case 0: return dos_ok;
    case host::Replacement::not_a_regular_file: return dos_access_denied;
    case ENOSPC:
    case EDQUOT: return dos_disk_full;
    case EIO: return dos_write_fault;
    case ENOMEM: return dos_insufficient_memory;
    case ENAMETOOLONG:
    case ELOOP: return dos_path_not_found;
    default: return host_error(error, dos_access_denied);
    }
}

}  // namespace

uint16_t replace_begin(const char* path, DosHandle* handle) {
    if (current.active()) return dos_too_many_open_files;
    std::string host, image, rest;
    if (path && mounted_image(path, &image, &rest)) return mounted_save_begin(image, rest, handle);
    uint16_t result = resolve_host_target(path, &host);
    if (result != dos_ok) return result;
    // A file without write bits is read-only to DOS, also to root.
    struct stat st {};
    if (stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) return dos_access_denied;
    int fd = -1;
    int error = current.begin(host, &fd);
    if (error != 0) return dos_error_of(error);
    result = adopt_host_fd(fd, handle);
    if (result != dos_ok) {
        // The descriptor is closed already.
        current.abandon(-1);
        return result;
    }
    current_handle = *handle;
    return dos_ok;
}

uint16_t replace_commit(DosHandle handle) {
    if (mounted_save_handle(handle)) return mounted_commit(handle);
    if (!current.active() || handle != current_handle) return dos_invalid_handle;
    uint16_t close_error = dos_ok;
    int fd = release_host_fd(handle, &close_error);
    if (close_error != dos_ok) {
        uint16_t result = current.in_place() ? close_error : dos_write_fault;
        current.abandon(fd);
        return result;
    }
    return dos_error_of(current.commit(fd));
}

void replace_abandon(DosHandle handle) {
    if (mounted_save_handle(handle)) {
        mounted_abandon();
        return;
    }
    if (!current.active() || handle != current_handle) return;
    current.abandon(release_host_fd(handle));
}

void remove_unfinished_replacement() {
    current.remove_temporary_now();
    remove_unfinished_image_save();
}

void end_replacement() {
    mounted_abandon();
    if (current.active()) replace_abandon(current_handle);
    current.abandon(-1);
}

}  // namespace pc98
