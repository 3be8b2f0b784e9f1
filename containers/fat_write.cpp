// SPDX-License-Identifier: MIT
// Writing into FAT volumes: new files in the root folder of a disk image's
// volume, and new formatted floppies. Everything is done on a copy in
// memory and checked first, so that a volume too full for the files or a
// name DOS cannot hold changes nothing; the caller replaces the image whole.
#include <algorithm>
#include <cstring>

#include "containers/internal.h"

namespace containers {

using namespace detail;

namespace {

// Adds files to disk images and makes new floppies, all in memory. add_files finds the volume
// inside an image, copies it out, lets add_to_volume change that copy, and then puts it back into
// a copy of the whole image, in one block or sector by sector. add_to_volume checks layout, names
// and space before its first write. The files it takes need an entry_name of 11 bytes, which
// dos_name builds. new_floppy stands apart and lays out an empty volume from a table of formats.
constexpr size_t dir_entry_size = 32;
constexpr uint8_t archive_attribute = 0x20;

// Characters DOS does not allow in a name, besides control characters.
constexpr char forbidden[] = "\"*+,./:;<=>?[\\]| ";

// The first byte of a double-byte CP932 character. A1h to DFh, between the two ranges, are
// single-byte katakana and must not take the next byte with them.
bool lead_byte(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// A part of an 8.3 name (CP932 bytes): ASCII letters upper-cased, never the
// byte after a lead byte; false when a byte is not allowed.
bool dos_part(const std::string& in, size_t most, std::string* out, std::string* why) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        const uint8_t c = uint8_t(in[i]);
        // Both bytes are copied unchecked, because the second may look like ASCII: 95h 5Ch is one
        // character, though 5Ch alone is a forbidden backslash, and a second byte of 61h must not
        // become 41h.
        if (lead_byte(c)) {
            if (i + 1 >= in.size()) {
                *why = "it ends inside a double-byte character";
                return false;
            }
            *out += in.substr(i, 2);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F || std::strchr(forbidden, char(c))) {
            *why = "DOS names cannot hold \"" + std::string(1, char(c < 0x20 ? '?' : c)) + "\"";
            return false;
        }
        *out += char(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    // The limit counts bytes, so a base name holds at most four double-byte characters, and an
    // extension one of them plus a single byte.
    if (out->size() > most) {
        *why = most == 8 ? "its name is longer than 8 bytes in Shift-JIS" : "its extension is longer than 3 bytes";
        return false;
    }
    return true;
}

// Writes an entry into every copy of the FAT, so that the copies stay alike. It checks no bounds
// itself: open_for_writing has made sure that the FATs lie inside vol, and cluster must be one the
// volume has.
void set_fat(std::vector<uint8_t>& vol, const Fat& fat, uint32_t cluster, uint32_t value) {
    for (uint32_t copy = 0; copy < fat.fat_count; ++copy) {
        uint8_t* table = vol.data() + fat.fat_offset + copy * fat.fat_size;
        if (fat.fat16) {
            table[cluster * 2] = uint8_t(value);
            table[cluster * 2 + 1] = uint8_t(value >> 8);
        } else {
            uint8_t* p = table + cluster + cluster / 2;
            // Two entries share a byte, and the half belonging to the neighbour must be kept.
            // Writing 123h for cluster 5 puts 3 in the upper half of byte 7 and 12h in byte 8; for
            // cluster 4 it puts 23h in byte 6 and 1 in the lower half of byte 7.
            if (cluster & 1) {
                p[0] = uint8_t((p[0] & 0x0F) | (value << 4));
                p[1] = uint8_t(value >> 4);
            } else {
                p[0] = uint8_t(value);
                p[1] = uint8_t((p[1] & 0xF0) | ((value >> 8) & 0x0F));
            }
        }
    }
}

// FAT and FDI fields are stored low byte first, whatever the host's order; bits above the
// sixteenth are dropped.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Opens the volume held in vol for writing; false when its layout is
// guessed or runs past its end.
bool open_for_writing(std::vector<uint8_t>& vol, Fat* fat, std::string* error) {
    // The view does not own its bytes, and fat keeps pointing into vol. vol must therefore not be
    // resized while fat is in use; in return, fat_next sees what set_fat has written.
    Bytes view;
    view.data = vol.data();
    view.size = vol.size();
    if (!fat_open(view, fat, error)) return false;
    // A filled source means that fat_open fell back to a standard format. Reading may go by a
    // guess, but writing by one could overwrite data.
    if (!fat->source.empty()) {
        *error = "its boot sector holds no usable BPB (" + fat->source + "); not written to";
        return false;
    }
    // Later code writes without bounds checks of its own and relies on these three: the root
    // folder, all FAT copies and the last cluster must lie within vol.
    const uint64_t root_end = fat->root_offset + uint64_t(fat->root_entries) * dir_entry_size;
    if (root_end > vol.size() || fat->fat_offset + fat->fat_size * fat->fat_count > vol.size() ||
        fat->data_offset + uint64_t(fat->clusters) * fat->cluster_size > vol.size()) {
        *error = "the volume is shorter than its boot sector says; not written to";
        return false;
    }
    return true;
}

// What the volume has room for: free root entries, names taken, free clusters.
struct Room {
    std::vector<size_t> free_entries;  // offsets in the volume
    std::vector<std::string> taken;    // 11-byte entry names
    std::vector<uint32_t> free_clusters;
};

// Collects free places in the order they lie on the volume, and add_to_volume hands them out in
// that order. Nothing is changed here.
Room count_room(const std::vector<uint8_t>& vol, const Fat& fat) {
    Room room;
    bool ended = false;
    for (uint32_t i = 0; i < fat.root_entries; ++i) {
        const uint8_t* e = vol.data() + fat.root_offset + i * dir_entry_size;
        // 00h ends the folder, so that entry and all after it count as free, while E5h frees a
        // single deleted entry.
        if (ended || e[0] == 0x00 || e[0] == 0xE5) {
            ended = ended || e[0] == 0x00;
            room.free_entries.push_back(fat.root_offset + i * dir_entry_size);
        } else if (e[11] != 0x0F) {
            room.taken.emplace_back(reinterpret_cast<const char*>(e), 11);
        }
    }
    // Zero marks a free cluster. Bad clusters and entries that fat_next cannot read come back as
    // other values, so they are not handed out.
    for (uint32_t c = 2; c < fat.clusters + 2; ++c)
        if (fat_next(fat, c) == 0) room.free_clusters.push_back(c);
    return room;
}

// False when a name is taken or the files do not fit; nothing is written then.
bool check_room(const std::vector<NewFile>& files, const Fat& fat, Room& room, std::string* error) {
    uint64_t need = 0, bytes = 0;
    for (const NewFile& f : files) {
        // Each file is rounded up by itself, since files do not share clusters: two files of 100
        // bytes need two clusters. An empty file needs none.
        need += (f.data.size() + fat.cluster_size - 1) / fat.cluster_size;
        bytes += f.data.size();
        // Names read from the disk have 05h in place of a first E5h, so the new name must take the
        // same form or a match would be missed.
        const std::string stored = f.entry_name[0] == char(0xE5) ? "\x05" + f.entry_name.substr(1) : f.entry_name;
        if (std::find(room.taken.begin(), room.taken.end(), stored) != room.taken.end()) {
            *error = "\"" + cp932_to_utf8(f.name) + "\" is on the disk already; nothing written";
            return false;
        }
        // Counting the new name as taken also catches two files of the same name within one call.
        room.taken.push_back(stored);
    }
    if (files.size() > room.free_entries.size()) {
        *error = "the root folder has room for " + std::to_string(room.free_entries.size()) + " more files, not " +
                 std::to_string(files.size()) + "; nothing written";
        return false;
    }
    if (need > room.free_clusters.size()) {
        *error = "the volume has " + std::to_string(uint64_t(room.free_clusters.size()) * fat.cluster_size) +
                 " bytes free, the files need " + std::to_string(need * fat.cluster_size) + " (" +
                 std::to_string(bytes) + " bytes of data); nothing written";
        return false;
    }
    return true;
}

// Writes the file's data into the given clusters, chained in the FAT in
// that order; returns the first (0 for an empty file).
uint32_t write_clusters(std::vector<uint8_t>& vol, const Fat& fat, const NewFile& f, const uint32_t* chain,
                        size_t clusters) {
    uint32_t first = 0;
    for (size_t k = 0; k < clusters; ++k) {
        const uint32_t c = chain[k];
        if (k == 0) first = c;
        // Each cluster points to the one after it in chain, which need not be its neighbour on the
        // disk; the last gets the end mark of the FAT's type.
        const uint32_t next = k + 1 < clusters ? chain[k + 1] : (fat.fat16 ? 0xFFFF : 0xFFF);
        set_fat(vol, fat, c, next);
        uint8_t* at = vol.data() + fat.data_offset + uint64_t(c - 2) * fat.cluster_size;
        const size_t take = std::min<size_t>(fat.cluster_size, f.data.size() - k * fat.cluster_size);
        // Clears the cluster first, so that the tail after a file's last byte does not keep data
        // of a deleted file.
        std::memset(at, 0, fat.cluster_size);
        std::memcpy(at, f.data.data() + k * fat.cluster_size, take);
    }
    return first;
}

// The file's root folder entry, at e.
void write_entry(uint8_t* e, const NewFile& f, uint32_t first) {
    // The entry may be a deleted one being reused, so its old contents are wiped before the fields
    // are set.
    std::memset(e, 0, dir_entry_size);
    std::memcpy(e, f.entry_name.data(), 11);
    if (e[0] == 0xE5) e[0] = 0x05;
    e[11] = archive_attribute;
    const Date& d = f.date;
    // A date before 1980, or an unknown one with year 0, cannot be stored and becomes 21h, which
    // is month 1 and day 1 of 1980, at midnight.
    const uint16_t dos_date = d.year >= 1980 ? uint16_t((d.year - 1980) << 9 | d.month << 5 | d.day) : uint16_t(0x21);
    const uint16_t dos_time = d.year >= 1980 ? uint16_t(d.hour << 11 | d.minute << 5 | d.second / 2) : 0;
    put16(e + 22, dos_time);
    put16(e + 24, dos_date);
    put16(e + 26, first);
    // The true length, not the rounded one: fat_read uses it to leave out the padding in the last
    // cluster.
    put32(e + 28, uint32_t(f.data.size()));
}

// Adds the files to the root folder of the volume held in vol.
bool add_to_volume(std::vector<uint8_t>& vol, const std::vector<NewFile>& files, std::string* error) {
    // The order is fixed: open, count, check, and only then write. check_room guarantees one free
    // entry per file and enough clusters for the loop, which therefore tests neither again.
    Fat fat;
    if (!open_for_writing(vol, &fat, error)) return false;
    Room room = count_room(vol, fat);
    if (!check_room(files, fat, room, error)) return false;
    size_t next_cluster = 0;
    for (size_t n = 0; n < files.size(); ++n) {
        const NewFile& f = files[n];
        // Must round in the same way as check_room, or the files would run past the list of free
        // clusters.
        const size_t clusters = (f.data.size() + fat.cluster_size - 1) / fat.cluster_size;
        const uint32_t first = write_clusters(vol, fat, f, room.free_clusters.data() + next_cluster, clusters);
        next_cluster += clusters;
        write_entry(vol.data() + room.free_entries[n], f, first);
    }
    return true;
}

}  // namespace

// Splits the name at its last dot and fills entry_name and name; data and date are left for the
// caller. The conversion to CP932 comes first because the length limits apply to those bytes.
bool dos_name(const std::string& utf8, NewFile* file, std::string* error) {
    std::string cp932;
    if (!utf8_to_cp932(utf8, &cp932)) {
        *error = "it holds characters that Shift-JIS lacks";
        return false;
    }
    // The search can go by bytes, since 2Eh is never the second byte of a Shift-JIS character. An
    // earlier dot stays in the base and is refused there: "a.b.txt" has the base "a.b".
    const size_t dot = cp932.rfind('.');
    const std::string base = dot == std::string::npos ? cp932 : cp932.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : cp932.substr(dot + 1);
    std::string name, extension;
    if (base.empty()) {
        *error = "it has no name before its extension";
        return false;
    }
    if (!dos_part(base, 8, &name, error) || !dos_part(ext, 3, &extension, error)) return false;
    // The lengths checked in dos_part keep these subtractions from going below zero. "a.txt"
    // becomes "A", seven spaces and "TXT".
    file->entry_name = name + std::string(8 - name.size(), ' ') + extension + std::string(3 - extension.size(), ' ');
    file->name = name + (extension.empty() ? "" : "." + extension);
    return true;
}

bool add_files(const Bytes& image, const std::vector<NewFile>& files, std::vector<uint8_t>* out, std::string* error) {
    Disk disk;
    std::string fault;
    const int kind = read_disk_image(image, &disk, &fault);
    if (kind < 0) {
        *error = fault;
        return false;
    }
    // Zero means that no image format was recognised. The bytes may still be a bare volume, which
    // is then handled as a disk whose sectors are the whole input.
    if (kind == 0) {
        if (!plausible_boot_sector(image.data, image.size)) {
            *error = "not a disk image or FAT volume";
            return false;
        }
        disk.format = "FAT volume";
        disk.sectors = image;
        disk.data_offset = 0;
    }
    // Writing back needs either one offset where all sectors lie in a row or a place for each
    // sector; with neither, the changes could not be returned to the image.
    if (disk.data_offset == Disk::not_stored && disk.sector_offsets.empty()) {
        *error = "writing into " + disk.format + " images is not supported";
        return false;
    }
    VolumeRange range{0, disk.sectors.size, ""};
    if (disk.hard_disk) {
        std::vector<std::string> problems;
        const std::vector<VolumeRange> volumes = partitions(disk, &problems);
        if (volumes.empty()) {
            *error = problems.empty() ? "the disk has no FAT volume" : problems.front();
            return false;
        }
        range = volumes.front();
    }
    // Works on a copy, so the input stays as it was and the old sectors can be compared with the
    // new ones below.
    std::vector<uint8_t> vol(disk.sectors.data + range.offset, disk.sectors.data + range.offset + range.size);
    if (!add_to_volume(vol, files, error)) return false;
    // Starts from the whole image, which keeps headers, other partitions and anything else outside
    // the volume unchanged.
    out->assign(image.data, image.data + image.size);
    if (disk.data_offset != Disk::not_stored) {
        std::memcpy(out->data() + disk.data_offset + range.offset, vol.data(), vol.size());
        return true;
    }
    // The sectors that changed go back to where the image stores them.
    const uint32_t size = disk.sector_size;
    for (size_t s = 0; s < disk.sector_offsets.size(); ++s) {
        const size_t at = s * size;
        if (at + size > range.offset + vol.size() || at < range.offset) continue;
        const uint8_t* now = vol.data() + (at - range.offset);
        // Unchanged sectors are passed over, so a sector that the image has no place for matters
        // only when the new files touch it.
        if (std::memcmp(now, disk.sectors.data + at, size) == 0) continue;
        if (disk.sector_offsets[s] == Disk::not_stored) {
            *error = "the image stores no place for sector " + std::to_string(s) + "; nothing written";
            return false;
        }
        std::memcpy(out->data() + disk.sector_offsets[s], now, size);
    }
    return true;
}

std::vector<uint8_t> new_floppy(FloppyFormat format, bool fdi) {
    struct Row {
        uint32_t sector, cluster, root, total, fat_sectors, spt, cylinders;
        uint8_t media;
        uint32_t fdi_type;
    };
    // The rows must agree within themselves: cylinders * 2 heads * sectors per track gives the
    // total, as in 77 * 2 * 8 = 1232, 80 * 2 * 8 = 1280 and 80 * 2 * 18 = 2880.
    const Row row = format == FloppyFormat::f2hd   ? Row{1024, 1, 192, 1232, 2, 8, 77, 0xFE, 0x90}
                    : format == FloppyFormat::f2dd ? Row{512, 2, 112, 1280, 2, 8, 80, 0xFB, 0x70}
                                                   : Row{512, 1, 224, 2880, 9, 18, 80, 0xF0, 0x30};
    // The zeros are part of the format: they make the root folder empty and every data cluster
    // free.
    std::vector<uint8_t> vol(size_t(row.total) * row.sector, 0);
    uint8_t* b = vol.data();
    // A short jump over the BPB: it goes 3Ch bytes on from offset 2, to 3Eh, where the boot code
    // below is placed.
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    std::memcpy(b + 3, "KU98    ", 8);
    put16(b + 0x0B, row.sector);
    b[0x0D] = uint8_t(row.cluster);
    put16(b + 0x0E, 1);
    b[0x10] = 2;
    put16(b + 0x11, row.root);
    // Every total in the table fits this 16-bit field, so the 32-bit one at 20h stays zero.
    put16(b + 0x13, row.total);
    b[0x15] = row.media;
    put16(b + 0x16, row.fat_sectors);
    put16(b + 0x18, row.spt);
    put16(b + 0x1A, 2);
    b[0x26] = 0x29;
    // Eleven bytes of volume label and eight of type. The type holds for all three formats, which
    // have 1221, 634 and 2847 clusters, below the 4085 where FAT16 starts.
    std::memcpy(b + 0x2B, "NO NAME    FAT12   ", 19);
    // The boot code only stops: a disk of pictures is no system disk.
    b[0x3E] = 0xF4, b[0x3F] = 0xEB, b[0x40] = 0xFD;
    b[510] = 0x55, b[511] = 0xAA;
    // Three bytes fill the two reserved FAT12 entries, 0 and 1, in each copy. The first FAT
    // follows the single boot sector, and the second starts fat_sectors later.
    for (uint32_t copy = 0; copy < 2; ++copy) {
        uint8_t* table = b + row.sector * (1 + copy * row.fat_sectors);
        table[0] = row.media, table[1] = 0xFF, table[2] = 0xFF;
    }
    if (!fdi) return vol;
    // The FDI header takes 4096 bytes and records its own length, the length of the data and the
    // disk's geometry; the volume follows it unchanged.
    std::vector<uint8_t> out(4096, 0);
    put32(out.data() + 4, row.fdi_type);
    put32(out.data() + 8, 4096);
    put32(out.data() + 0xC, uint32_t(vol.size()));
    put32(out.data() + 0x10, row.sector);
    put32(out.data() + 0x14, row.spt);
    put32(out.data() + 0x18, 2);
    put32(out.data() + 0x1C, row.cylinders);
    out.insert(out.end(), vol.begin(), vol.end());
    return out;
}

}  // namespace containers
