// Disk images and archives for the container tests, made the way they are
// made in real life: FAT volumes by mkfs.fat and filled by mcopy, PC-98
// partition tables by parted, archives by zip, tar, genisoimage and an LHA
// archiver; the image formats' headers written here from their layouts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ku98::test::fixtures {

using Blob = std::vector<uint8_t>;

// Whether the tools that make the fixtures are installed; the missing ones
// named in *missing.
bool have_tools(const std::vector<std::string>& tools, std::string* missing);

// Runs a shell command in folder; false (and the output in *log) on failure.
bool shell(const std::string& command, const std::string& folder, std::string* log);

struct Geometry {
    uint32_t cylinders, heads, spt, sector_size;
    uint64_t bytes() const { return uint64_t(cylinders) * heads * spt * sector_size; }
};
constexpr Geometry floppy_2hd{77, 2, 8, 1024};

// A floppy volume: mkfs.fat with the standard PC-98 format of that name
// ("2HD", "2HC", "1.44M", "640K", "720K"), then the files (paths with "/"
// below the root; folders made as needed) copied in with mcopy. Empty on
// failure, with *log saying why.
Blob floppy(const std::string& format, const std::map<std::string, Blob>& files, const std::string& folder,
            std::string* log);

// Puts the files into the FAT volume that starts at byte offset of image
// (a file in folder), with mcopy.
bool copy_into(const std::string& image, uint64_t offset, const std::map<std::string, Blob>& files,
               const std::string& folder, std::string* log);

// The containers of a floppy dump of geometry g, from their layouts.
Blob fdi(const Blob& raw, const Geometry& g);
Blob d88(const Blob& raw, const Geometry& g, bool reversed_sectors);
Blob nfd_r0(const Blob& raw, const Geometry& g);
Blob nfd_r1(const Blob& raw, const Geometry& g);
Blob vfd(const Blob& raw, const Geometry& g);
Blob dcp(const Blob& raw);  // 2HD only
Blob dip(const Blob& raw);  // 2HD only

// A 40 MB hard disk with a PC-98 partition table made by parted (4 heads,
// 32 sectors of 512 bytes), one FAT16 partition over cylinders 1 to 639 or
// two (1 to 319, 320 to 639), each formatted with 1024-byte sectors and
// holding the files. The file hd.img in folder; empty on failure.
Blob hard_disk(const std::map<std::string, Blob>& files, bool two_partitions, const std::string& folder,
               std::string* log);
constexpr Geometry hard_disk_geometry{640, 4, 32, 512};
constexpr uint64_t first_partition = 65536;

// The hard-disk containers of a plain disk dump of geometry g.
Blob nhd(const Blob& raw, const Geometry& g);
Blob hdi(const Blob& raw, const Geometry& g);
Blob vhd(const Blob& raw, const Geometry& g);
Blob slh(const Blob& raw, const Geometry& g);

// A THD image (8 heads, 33 sectors of 256 bytes, 20 cylinders) with a
// hand-written IPL and partition table, its FAT12 partition from cylinder 1
// formatted with 1024-byte sectors and holding the files.
Blob thd(const std::map<std::string, Blob>& files, const std::string& folder, std::string* log);

// An LZH archive of level 0 with stored (-lh0-) members, written from the
// layout: names are the bytes given ("\" between folders, as DOS wrote).
Blob lzh_level0(const std::vector<std::pair<std::string, Blob>>& members);

void put16(Blob& b, size_t at, uint32_t v);
void put32(Blob& b, size_t at, uint32_t v);

}  // namespace ku98::test::fixtures
