// SPDX-License-Identifier: MIT
// The pieces of the container layer, shared inside containers/ only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "containers/containers.h"

namespace containers::detail {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// Bytes that share their owner's lifetime.
inline Bytes slice(const Bytes& whole, size_t offset, size_t size) {
    Bytes part;
    part.keep = whole.keep;
    part.data = whole.data + offset;
    part.size = size;
    return part;
}

// A disk image's sectors in order, header removed and, for the formats that
// store sector records (D88, NFD, FDD, DCP), laid out as a plain dump.
struct Disk {
    std::string format;        // "FDI", "D88", "raw", ...
    bool hard_disk = false;
    Bytes sectors;
    uint32_t sector_size = 0;  // physical sector size; 0 when the container does not say
    uint32_t sectors_per_track = 0;
    uint32_t heads = 0;
    uint32_t cylinders = 0;
    std::vector<std::string> problems;
    // Where the sectors are in the file: from data_offset on, one after the
    // other, or, for the formats laid out again, each sector at its offset.
    static constexpr size_t not_stored = ~size_t(0);
    size_t data_offset = not_stored;
    std::vector<size_t> sector_offsets;
};

// 1: bytes are a disk image, described in *disk; 0: not one; -1: they are
// one but broken (*error says how).
int read_disk_image(const Bytes& file, Disk* disk, std::string* error);

// A FAT volume inside a disk: where it lies and what to call it.
struct VolumeRange {
    size_t offset = 0;
    size_t size = 0;
    std::string label;  // "" for a floppy, "partition 1" on a hard disk
};

// The FAT volumes of a hard disk: its PC-98 partition table's FAT
// partitions, or the whole disk when it has no table. Partitions that are
// not FAT or lie outside the image are noted in *problems.
std::vector<VolumeRange> partitions(const Disk& disk, std::vector<std::string>* problems);

// Whether the sector at data looks like a FAT boot sector with a usable BPB.
bool plausible_boot_sector(const uint8_t* data, size_t size);

// A FAT12 or FAT16 volume.
struct Fat {
    Bytes bytes;                  // the volume
    uint32_t sector_size = 0;     // logical, from the BPB
    uint32_t cluster_size = 0;    // bytes
    uint64_t fat_offset = 0;      // bytes from the volume start
    uint64_t fat_size = 0;        // bytes of one FAT
    uint32_t fat_count = 0;
    uint64_t root_offset = 0;
    uint32_t root_entries = 0;
    uint64_t data_offset = 0;
    uint32_t clusters = 0;        // data clusters, numbered 2 to clusters + 1
    uint64_t total_size = 0;      // bytes the BPB declares
    bool fat16 = false;
    uint8_t media = 0;
    std::string description;      // "FAT12, 1024-byte sectors"
    std::string source;           // "", or why the BPB was replaced
};

// Reads the BPB, or infers the layout from the media byte and the volume
// size when it is missing or wrong. False with *error set when neither works.
bool fat_open(const Bytes& volume, Fat* fat, std::string* error);

// Adds the volume's files and folders to *entries (paths under prefix, when
// not empty). Faults that leave entries out go to *problems.
void fat_list(const Fat& fat, size_t volume, const std::string& prefix_stored, const std::string& prefix,
              std::vector<Entry>* entries, std::vector<std::string>* problems);

bool fat_read(const Fat& fat, const Entry& entry, Bytes* out, std::string* error, uint64_t limit);

// The next cluster of a chain (the FAT entry of cluster).
uint32_t fat_next(const Fat& fat, uint32_t cluster);
inline bool fat_end(const Fat& fat, uint32_t value) { return value >= (fat.fat16 ? 0xFFF8u : 0xFF8u); }

// Archives through libarchive.
bool is_archive(const Bytes& bytes);
bool archive_list(const Bytes& bytes, std::string* format, std::vector<Entry>* entries, std::string* error);
// Calls visit for each listed file entry (by locator) with its content.
void archive_read(const Bytes& bytes, const std::vector<Entry>& entries, uint64_t limit, bool only_one,
                  uint64_t wanted_locator,
                  const std::function<bool(const Entry&, const Bytes*, const std::string&)>& visit);

// Names: a path's parts as stored, turned into UTF-8 with the problem that
// keeps it from being a safe host path.
enum class NameCharset { cp932, utf8_or_cp932 };
void name_entry(const std::vector<std::string>& stored, NameCharset charset, Entry* entry);

}  // namespace containers::detail

struct containers::Container::State {
    Bytes bytes;
    std::vector<detail::Fat> volumes;  // disk images and bare volumes
    bool archive = false;
};
