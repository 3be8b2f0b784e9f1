// SPDX-License-Identifier: MIT
// Drives that are disk images: `pc98 mount A: IMAGE` makes the first FAT
// volume of IMAGE drive A: of the modelled machine.
//
// Every call reads the image afresh, so that a change made to it between two
// calls is seen, and nothing of it stays mapped (a file cut short while
// mapped would end the program). A file opened for reading is copied into an
// unnamed host file, which then serves as the handle like any other. A save
// is kept in such a file too; on commit it is added to the volume's root
// folder through the containers' FAT writer and the image is replaced whole,
// so that an interruption, a full volume or a name that cannot be 8.3 leaves
// the old image as it was.
//
// The DOS name rules apply: names are matched with ASCII letters folded,
// never the second byte of a double-byte character, wildcards as DOS has
// them; "\" and "/" separate folders.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "host/replace.h"
#include "platform/platform_internal.h"

namespace pc98 {

namespace {

bool sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

bool drive_letter(char c, char* letter) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return false;
    *letter = c;
    return true;
}

// The image of a mount slot, "" for a free or damaged slot.
std::string slot_image(const DriveMount& mount) {
    char letter = 0;
    if (!drive_letter(static_cast<char>(mount.letter), &letter)) return "";
    size_t length = strnlen(mount.image, sizeof mount.image);
    if (length == 0 || length >= sizeof mount.image || mount.image[0] != '/') return "";
    return std::string(mount.image, length);
}

// The largest image read.
constexpr off_t image_limit = off_t(1) << 31;

// Reads the whole image into memory. False with *error set.
bool read_image(const std::string& path, containers::Bytes* out, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "not a regular file";
        return false;
    }
    if (st.st_size > image_limit) {
        close(fd);
        *error = "too large for a disk image";
        return false;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    buffer.resize(done);
    *out = containers::Bytes::copy_of(std::move(buffer));
    return true;
}

// The first FAT volume of an image: its entries with their path parts below
// the volume's root.
struct Volume {
    containers::Bytes bytes;
    containers::Container container;
    std::vector<const containers::Entry*> entries;
    std::vector<std::vector<std::string>> parts;
};

bool load_volume(const std::string& image, Volume* v, std::string* error) {
    if (!read_image(image, &v->bytes, error)) return false;
    if (!containers::open(v->bytes, image, &v->container, error)) return false;
    const containers::Kind kind = v->container.kind;
    if (kind != containers::Kind::floppy_image && kind != containers::Kind::hard_disk &&
        kind != containers::Kind::fat_volume) {
        *error = "not a disk image or FAT volume";
        return false;
    }
    // A disk of several partitions lists each under a first part naming the
    // partition ("partition1"); FAT names are never in lower case.
    bool prefixed = false;
    std::string prefix;
    for (const containers::Entry& e : v->container.entries) {
        if (e.volume != 0) {
            prefixed = true;
            continue;
        }
        if (prefix.empty() && !e.stored.empty()) prefix = e.stored[0];
    }
    if (!prefixed && prefix.rfind("partition", 0) == 0) {
        prefixed = true;
        for (const containers::Entry& e : v->container.entries)
            if (e.volume == 0 && (e.stored.size() < 2 || e.stored[0] != prefix)) prefixed = false;
    }
    for (const containers::Entry& e : v->container.entries) {
        if (e.volume != 0 || e.stored.empty()) continue;
        std::vector<std::string> parts(e.stored.begin() + (prefixed ? 1 : 0), e.stored.end());
        if (parts.empty()) continue;
        v->entries.push_back(&e);
        v->parts.push_back(std::move(parts));
    }
    return true;
}

// The parts of a name after the drive, at "\" and "/" outside double-byte
// characters; "." is dropped and ".." goes up (never above the root).
std::vector<std::string> split_parts(const std::string& rest, bool* trailing) {
    std::vector<std::string> parts;
    std::string part;
    *trailing = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(rest[i]);
        if (sjis_lead(b) && i + 1 < rest.size()) {
            part += rest[i];
            part += rest[++i];
            continue;
        }
        if (b == '\\' || b == '/') {
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
            continue;
        }
        part += rest[i];
    }
    if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        part.clear();
    } else if (part == ".") {
        part.clear();
    }
    *trailing = part.empty();
    if (!part.empty()) parts.push_back(part);
    return parts;
}

bool same_parts(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t count) {
    if (a.size() < count || b.size() < count) return false;
    for (size_t i = 0; i < count; ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The entry that parts names, or -1.
long find_entry(const Volume& v, const std::vector<std::string>& parts) {
    for (size_t i = 0; i < v.entries.size(); ++i)
        if (v.parts[i].size() == parts.size() && same_parts(v.parts[i], parts, parts.size()))
            return static_cast<long>(i);
    return -1;
}

// Whether parts names the root or a folder of the volume.
bool is_folder(const Volume& v, const std::vector<std::string>& parts) {
    if (parts.empty()) return true;
    long i = find_entry(v, parts);
    return i >= 0 && v.entries[static_cast<size_t>(i)]->is_folder();
}

uint16_t memory_file(const uint8_t* data, size_t size, DosHandle* handle) {
    int fd = memfd_create("drive-file", MFD_CLOEXEC);
    if (fd < 0) return dos_insufficient_memory;
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            close(fd);
            return dos_insufficient_memory;
        }
        done += static_cast<size_t>(put);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return dos_general_failure;
    }
    return adopt_host_fd(fd, handle);
}

// The save under way on a mounted drive, one at a time.
struct MountedSave {
    bool active = false;
    DosHandle handle = 0;
    std::string image;
    containers::NewFile file;
};
MountedSave save;
host::Replacement image_replacement;

containers::Date now() {
    time_t t = time(nullptr);
    struct tm local {};
    containers::Date d;
    if (localtime_r(&t, &local) == nullptr) return d;
    d.year = static_cast<uint16_t>(local.tm_year + 1900);
    d.month = static_cast<uint8_t>(local.tm_mon + 1);
    d.day = static_cast<uint8_t>(local.tm_mday);
    d.hour = static_cast<uint8_t>(local.tm_hour);
    d.minute = static_cast<uint8_t>(local.tm_min);
    d.second = static_cast<uint8_t>(local.tm_sec);
    return d;
}

bool read_all_of(int fd, std::vector<uint8_t>* out) {
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out->insert(out->end(), chunk, chunk + got);
    }
}

bool write_all(int fd, const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

bool mounted_image(const char* path, std::string* image, std::string* rest) {
    size_t length = strnlen(path, 4096);
    if (length < 2 || path[1] != ':') return false;
    char letter = 0;
    if (!drive_letter(path[0], &letter) || !machine_attached()) return false;
    for (const DriveMount& mount : machine().mounts) {
        if (mount.letter != static_cast<uint8_t>(letter)) continue;
        *image = slot_image(mount);
        if (image->empty()) continue;
        rest->assign(path + 2, length - 2);
        return true;
    }
    return false;
}

uint16_t mounted_open(const std::string& image, const std::string& rest, uint8_t access, DosHandle* handle) {
    if ((access & 0x07) > dos_read_write) return dos_invalid_access;
    Volume v;
    std::string error;
    if (!load_volume(image, &v, &error)) return dos_path_not_found;
    bool trailing = false;
    std::vector<std::string> parts = split_parts(rest, &trailing);
    if (parts.empty() || trailing) return dos_file_not_found;
    if (!is_folder(v, std::vector<std::string>(parts.begin(), parts.end() - 1))) return dos_path_not_found;
    long i = find_entry(v, parts);
    if (i < 0) return dos_file_not_found;
    const containers::Entry& entry = *v.entries[static_cast<size_t>(i)];
    if (entry.is_folder()) return dos_access_denied;
    // The drive's files are read here; a program writes through a save.
    if ((access & 0x07) != dos_read_only) return dos_access_denied;
    containers::Bytes content;
    if (!containers::read(v.container, entry, &content, &error)) return dos_read_fault;
    return memory_file(content.data, content.size, handle);
}

uint16_t mounted_attributes(const std::string& image, const std::string& rest, uint8_t* attribute) {
    Volume v;
    std::string error;
    if (!load_volume(image, &v, &error)) return dos_path_not_found;
    bool trailing = false;
    std::vector<std::string> parts = split_parts(rest, &trailing);
    if (parts.empty()) {
        *attribute = attr_directory;
        return dos_ok;
    }
    long i = find_entry(v, parts);
    if (i < 0) return dos_file_not_found;
    *attribute = v.entries[static_cast<size_t>(i)]->attributes & 0x37;
    return dos_ok;
}

uint16_t mounted_find(const std::string& image, const std::string& rest, uint8_t attribute,
                      std::vector<MountedEntry>* found) {
    Volume v;
    std::string error;
    if (!load_volume(image, &v, &error)) return dos_path_not_found;
    bool trailing = false;
    std::vector<std::string> parts = split_parts(rest, &trailing);
    std::string pattern = "*.*";
    if (!trailing && !parts.empty()) {
        pattern = parts.back();
        parts.pop_back();
    }
    if (!is_folder(v, parts)) return dos_path_not_found;
    for (size_t i = 0; i < v.entries.size(); ++i) {
        const std::vector<std::string>& p = v.parts[i];
        if (p.size() != parts.size() + 1 || !same_parts(p, parts, parts.size())) continue;
        if (!wildcard_match(pattern, p.back())) continue;
        const containers::Entry& e = *v.entries[i];
        uint8_t a = e.attributes & 0x37;
        if (a & ~attribute & (attr_hidden | attr_system | attr_directory)) continue;
        uint32_t size = e.is_folder() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(e.size, UINT32_MAX));
        found->push_back(MountedEntry{p.back(), a, size});
    }
    return found->empty() ? dos_file_not_found : dos_ok;
}

uint16_t mounted_save_begin(const std::string& image, const std::string& rest, DosHandle* handle) {
    if (save.active) return dos_too_many_open_files;
    Volume v;
    std::string error;
    if (!load_volume(image, &v, &error)) return dos_path_not_found;
    bool trailing = false;
    std::vector<std::string> parts = split_parts(rest, &trailing);
    if (parts.empty() || trailing) return dos_access_denied;
    if (!is_folder(v, std::vector<std::string>(parts.begin(), parts.end() - 1))) return dos_path_not_found;
    // The FAT writer adds to the root folder, and only names not there yet.
    if (parts.size() != 1 || find_entry(v, parts) >= 0) return dos_access_denied;
    bool exact = true;
    const std::string utf8 = containers::cp932_to_utf8(parts[0], &exact);
    containers::NewFile file;
    if (!exact || !containers::dos_name(utf8, &file, &error)) return dos_access_denied;
    if (find_entry(v, {file.name}) >= 0) return dos_access_denied;
    file.date = now();
    uint16_t result = memory_file(nullptr, 0, handle);
    if (result != dos_ok) return result;
    save.active = true;
    save.handle = *handle;
    save.image = image;
    save.file = std::move(file);
    return dos_ok;
}

bool mounted_save_handle(DosHandle handle) { return save.active && save.handle == handle; }

uint16_t mounted_commit(DosHandle handle) {
    if (!mounted_save_handle(handle)) return dos_invalid_handle;
    uint16_t close_error = dos_ok;
    int fd = release_host_fd(handle, &close_error);
    MountedSave taken = std::move(save);
    save = MountedSave{};
    if (fd < 0) return dos_invalid_handle;
    bool read_back = read_all_of(fd, &taken.file.data);
    close(fd);
    if (close_error != dos_ok || !read_back) return dos_write_fault;
    containers::Bytes bytes;
    std::string error;
    if (!read_image(taken.image, &bytes, &error)) return dos_write_fault;
    std::vector<uint8_t> changed;
    // A full folder or volume is refused before anything is written.
    if (!containers::add_files(bytes, {taken.file}, &changed, &error)) return dos_disk_full;
    int out = -1;
    int begun = image_replacement.begin(taken.image, &out);
    if (begun != 0) return begun == ENOSPC || begun == EDQUOT ? dos_disk_full : dos_access_denied;
    if (!write_all(out, changed)) {
        int write_error = errno;
        image_replacement.abandon(out);
        return write_error == ENOSPC || write_error == EDQUOT ? dos_disk_full : dos_write_fault;
    }
    int committed = image_replacement.commit(out);
    if (committed == 0) return dos_ok;
    return committed == ENOSPC || committed == EDQUOT ? dos_disk_full : dos_write_fault;
}

void mounted_abandon() {
    if (!save.active) return;
    int fd = release_host_fd(save.handle);
    if (fd >= 0) close(fd);
    save = MountedSave{};
}

void remove_unfinished_image_save() { image_replacement.remove_temporary_now(); }

bool mount_drive(char letter, const std::string& image, std::string* error) {
    char upper = 0;
    if (!drive_letter(letter, &upper)) {
        *error = std::string("\"") + letter + ":\" is no drive letter (A: to Z:)";
        return false;
    }
    if (image.empty() || image[0] != '/') {
        *error = "the image " + image + " is not an absolute path";
        return false;
    }
    if (image.size() >= mount_path_capacity) {
        *error = "the image's path is longer than " + std::to_string(mount_path_capacity - 1) + " bytes";
        return false;
    }
    Volume v;
    std::string why;
    if (!load_volume(image, &v, &why)) {
        *error = "cannot mount " + image + ": " + why;
        return false;
    }
    MachineState& m = machine();
    DriveMount* slot = nullptr;
    for (DriveMount& mount : m.mounts)
        if (mount.letter == static_cast<uint8_t>(upper)) slot = &mount;
    if (!slot)
        for (DriveMount& mount : m.mounts)
            if (slot_image(mount).empty()) {
                slot = &mount;
                break;
            }
    if (!slot) {
        *error = "every one of the " + std::to_string(mount_capacity) + " drives that can be mounted is taken";
        return false;
    }
    std::memset(slot, 0, sizeof *slot);
    std::memcpy(slot->image, image.data(), image.size());
    slot->letter = static_cast<uint8_t>(upper);
    return true;
}

bool unmount_drive(char letter) {
    char upper = 0;
    if (!drive_letter(letter, &upper)) return false;
    bool found = false;
    for (DriveMount& mount : machine().mounts) {
        if (mount.letter != static_cast<uint8_t>(upper)) continue;
        found = found || !slot_image(mount).empty();
        std::memset(&mount, 0, sizeof mount);
    }
    return found;
}

std::vector<std::pair<char, std::string>> mounted_drives() {
    std::vector<std::pair<char, std::string>> out;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        for (const DriveMount& mount : machine().mounts)
            if (mount.letter == static_cast<uint8_t>(letter) && !slot_image(mount).empty()) {
                out.emplace_back(letter, slot_image(mount));
                break;
            }
    return out;
}

}  // namespace pc98
