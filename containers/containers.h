// SPDX-License-Identifier: MIT
// Files where old pictures live: PC-98 disk images (raw, FDI, HDI, NHD, THD,
// Virtual98, SLH, D88, NFD, DIP, DCP), the PC-98 hard-disk partition table,
// FAT12 and FAT16 volumes, and archives (LZH, ZIP, tar, ISO 9660 and the
// rest that libarchive reads). A container is told by its content, never by
// its name, is listed as entries with their folder paths, and each entry is
// read into memory within bounds. An entry may be a container itself: the
// walk below goes into it.
//
// Everything here is outside data: offsets, sizes, chains and names are
// checked before use, and a fault becomes an error naming the container and
// the entry. Nothing here knows a picture format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace containers {

// What a run of bytes holds.
enum class Kind {
    other,         // none of the kinds below (a loose file)
    floppy_image,  // a floppy disk image: one FAT volume
    hard_disk,     // a hard-disk image: a partition table, or one FAT volume
    fat_volume,    // a bare FAT volume (a partition or floppy without a header)
    archive,       // an archive that libarchive reads
};

// Bytes shared by a container and the entries read from it: a file mapped
// into memory or a buffer.
struct Bytes {
    std::shared_ptr<const void> keep;  // holds the mapping or the buffer alive
    const uint8_t* data = nullptr;
    size_t size = 0;

    static Bytes copy_of(std::vector<uint8_t> buffer);
};

// Reads a file into Bytes (mapped). False with *error set when it cannot.
bool map_file(const std::string& path, Bytes* out, std::string* error);

struct Date {
    uint16_t year = 0;  // 0: unknown
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// FAT attribute bits (archives set folder and read_only only).
enum Attribute : uint8_t {
    read_only = 0x01,
    hidden = 0x02,
    system = 0x04,
    volume_label = 0x08,
    folder = 0x10,
    archived = 0x20,
};

struct Entry {
    std::vector<std::string> stored;  // the path's parts as stored (CP932 bytes on DOS media)
    std::string path;                 // the path in UTF-8, parts joined by "/"
    uint64_t size = 0;
    Date date;
    uint8_t attributes = 0;
    bool is_folder() const { return attributes & folder; }
    // Why the entry's name cannot be used as a path on the host (a ".." part,
    // a control byte, bytes that are not CP932 or UTF-8, ...), or "".
    std::string name_problem;

    // Where the entry lies, for read().
    size_t volume = 0;
    uint64_t locator = 0;
};

// A container opened: its kind, a description for people, its entries in
// stored order (folders before what they hold) and the faults met while
// listing that left entries out.
struct Container {
    std::string name;         // the name used in messages
    Kind kind = Kind::other;
    std::string description;  // e.g. "D88 floppy image (2HD), FAT12 volume"
    std::vector<Entry> entries;
    std::vector<std::string> problems;

    struct State;
    std::shared_ptr<State> state;
};

// Tells by content what bytes hold.
Kind detect(const Bytes& bytes);

// Opens bytes as a container; name is what messages call it. For Kind::other
// the container has no entries and open() is false with *error set.
bool open(const Bytes& bytes, const std::string& name, Container* out, std::string* error);

// The largest entry read() takes by default.
constexpr uint64_t default_read_limit = uint64_t(1) << 30;

// Reads one entry's content. False with *error set (naming nothing: the
// caller adds the container and entry) on a broken chain, a short archive
// member, or a size above limit.
bool read(const Container& container, const Entry& entry, Bytes* out, std::string* error,
          uint64_t limit = default_read_limit);

// Reads every file entry in stored order, one pass (an archive is read once),
// and calls visit with each entry and its content or the error that kept it
// from being read. visit returns false to stop.
void read_all(const Container& container,
              const std::function<bool(const Entry&, const Bytes* content, const std::string& error)>& visit,
              uint64_t limit = default_read_limit);

// A file found by walk(), inside a container or nested containers.
struct Found {
    std::vector<std::string> chain;  // container names from the outermost: "disk.hdi", "PICS/A.LZH"
    const Entry* entry = nullptr;    // the entry in the innermost container
    const Bytes* content = nullptr;  // its content, or null when it could not be read
    std::string error;               // why not
};

// The deepest nesting walk() goes into.
constexpr int max_nesting = 4;

// Walks the files of a container, going into every entry that is itself a
// container (up to max_nesting deep) unless leaf (when given) says its
// content is a file of the caller's own kind. problem is called for listing
// faults and for nested containers that cannot be opened, with the chain
// that names where. Folders are not visited.
void walk(const Container& container, const std::function<bool(const Bytes&)>& leaf,
          const std::function<void(const Found&)>& visit,
          const std::function<void(const std::vector<std::string>& chain, const std::string& problem)>& problem,
          uint64_t limit = default_read_limit);

// Finds an entry by its path: parts separated by "/", matched exactly, or,
// when no exact match exists, without regard to ASCII case. Null when absent.
const Entry* find(const Container& container, const std::string& path);

// Writing. A file to put on a disk: its 8.3 name (from dos_name), content
// and date.
struct NewFile {
    std::string name;        // "NAME.EXT" in CP932, for messages
    std::string entry_name;  // the 11 bytes of the folder entry, padded with spaces
    std::vector<uint8_t> data;
    Date date;
};

// Makes a host file name (UTF-8) an 8.3 DOS name in CP932, ASCII letters in
// upper case. False with *error saying why a name cannot be one (too long,
// a character Shift-JIS lacks or DOS does not allow).
bool dos_name(const std::string& utf8, NewFile* file, std::string* error);

// The image with the files added to the root folder of its FAT volume (on a
// hard disk, the first FAT partition's). Raw images, FDI, HDI, NHD, THD,
// SLH, Virtual98 HDD, DIP and the formats of sector records (D88, NFD, FDD)
// are written; a name already there, a full root folder or too little free
// space refuse the whole, before anything changes.
bool add_files(const Bytes& image, const std::vector<NewFile>& files, std::vector<uint8_t>* out, std::string* error);

// A formatted empty floppy: raw, or with an FDI header.
enum class FloppyFormat { f2hd, f2dd, f144 };
std::vector<uint8_t> new_floppy(FloppyFormat format, bool fdi);

// Text helpers for DOS names.
// CP932 bytes as UTF-8; a byte that starts no CP932 character becomes
// U+FFFD and *exact turns false.
std::string cp932_to_utf8(const std::string& bytes, bool* exact = nullptr);
// UTF-8 as CP932 bytes; false when a character has no CP932 form.
bool utf8_to_cp932(const std::string& text, std::string* out);

}  // namespace containers
