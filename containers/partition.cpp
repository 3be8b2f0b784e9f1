// SPDX-License-Identifier: MIT
// The PC-98 hard-disk partition table: the IPL in the disk's first sector
// ("IPL1" at byte 4), the table in the second, 32 bytes an entry. Entries
// give cylinders, heads and 0-based sectors of the physical geometry; an
// image that does not say its geometry has it guessed from where the FAT
// boot sectors are.
#include <cstring>

#include "containers/internal.h"

namespace containers::detail {
namespace {

constexpr size_t entry_size = 32;

bool is_fat_system(uint8_t sid) {
    const uint8_t kind = sid & 0x7F;
    return kind == 0x01 || kind == 0x11 || kind == 0x21;
}

struct Candidate {
    uint32_t heads, spt;
};
// Geometries PC-98 hard disks and their images use, for images that give none.
constexpr Candidate candidates[] = {{8, 17}, {8, 32}, {4, 33}, {6, 33}, {8, 33}, {8, 25}, {16, 63}, {4, 32}, {16, 17}};

uint32_t hidden_sectors(const uint8_t* boot) { return le32(boot + 0x1C); }

std::string hex(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[(v >> 4) & 15], digits[v & 15]} + "h";
}

}  // namespace

bool plausible_boot_sector(const uint8_t* b, size_t size) {
    if (size < 64) return false;
    if (b[0] != 0xEB && b[0] != 0xE9) return false;
    const uint32_t sector = le16(b + 0x0B), cluster = b[0x0D];
    if (sector < 128 || sector > 4096 || (sector & (sector - 1))) return false;
    if (cluster == 0 || (cluster & (cluster - 1))) return false;
    if (le16(b + 0x0E) == 0 || b[0x10] == 0 || b[0x10] > 4) return false;
    if (le16(b + 0x16) == 0) return false;
    return (le16(b + 0x13) != 0 || le32(b + 0x20) != 0) && b[0x15] >= 0xF0;
}

std::vector<VolumeRange> partitions(const Disk& disk, std::vector<std::string>* problems) {
    const Bytes& s = disk.sectors;
    std::vector<VolumeRange> out;
    const bool ipl = s.size >= 1024 && std::memcmp(s.data + 4, "IPL1", 4) == 0;
    if (!ipl) {
        if (plausible_boot_sector(s.data, s.size)) out.push_back({0, s.size, ""});
        else problems->push_back("the disk has neither a PC-98 partition table nor a FAT volume at its start");
        return out;
    }
    // The table is the second physical sector: 512 bytes on, or 256 on
    // disks of 256-byte sectors (which hold only its first 8 entries). A
    // plain dump does not say which: the size that finds volumes is taken.
    if (disk.sector_size == 0) {
        for (uint32_t size : {512u, 256u}) {
            Disk sized = disk;
            sized.sector_size = size;
            std::vector<std::string> found_problems;
            out = partitions(sized, &found_problems);
            if (!out.empty() || size == 256) {
                problems->insert(problems->end(), found_problems.begin(), found_problems.end());
                return out;
            }
        }
    }
    const uint32_t sector = disk.sector_size;
    if (sector > 4096 || s.size < 2 * size_t(sector)) {
        problems->push_back("the disk is too short for its partition table");
        return out;
    }
    const size_t count = sector / entry_size < 16 ? sector / entry_size : 16;
    const uint8_t* table = s.data + sector;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = table + i * entry_size;
        bool empty = true;
        for (size_t k = 0; k < entry_size; ++k) empty = empty && e[k] == 0;
        if (empty || e[1] == 0) continue;
        const std::string label = "partition " + std::to_string(i + 1);
        if (!is_fat_system(e[1])) {
            problems->push_back(label + ": system " + hex(e[1]) + " is not FAT12 or FAT16; left out");
            continue;
        }
        const uint32_t start_sector = e[8], start_head = e[9], start_cylinder = le16(e + 10);
        const uint32_t end_cylinder = le16(e + 14);
        // With the container's geometry the start is known; without it, the
        // geometry is the one that puts a FAT boot sector there whose hidden
        // sectors count says the same.
        uint64_t start = 0, end = 0;
        bool found = false;
        auto try_geometry = [&](uint32_t heads, uint32_t spt, bool trust) {
            const uint64_t lba = (uint64_t(start_cylinder) * heads + start_head) * spt + start_sector;
            const uint64_t byte = lba * sector;
            if (byte + 512 > s.size) return false;
            const uint8_t* boot = s.data + byte;
            if (!plausible_boot_sector(boot, s.size - byte)) return false;
            if (!trust && hidden_sectors(boot) != lba) return false;
            start = byte;
            end = (uint64_t(end_cylinder) + 1) * heads * spt * sector;
            return true;
        };
        if (disk.heads && disk.sectors_per_track) found = try_geometry(disk.heads, disk.sectors_per_track, true);
        for (const Candidate& c : candidates)
            if (!found) found = try_geometry(c.heads, c.spt, false);
        if (!found) {
            problems->push_back(label + ": no FAT volume where the table puts it (cylinder " +
                                std::to_string(start_cylinder) + ")");
            continue;
        }
        // End cylinders are inclusive, and some tables say one past the
        // disk: the end is clamped to the image.
        if (end <= start || end > s.size) end = s.size;
        out.push_back({size_t(start), size_t(end - start), label});
    }
    if (out.empty() && problems->empty()) problems->push_back("the partition table lists no partition");
    return out;
}

}  // namespace containers::detail
