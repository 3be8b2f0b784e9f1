// SPDX-License-Identifier: MIT
// FAT12 and FAT16 volumes as PC-98 DOS writes them: logical sectors of 256
// to 4096 bytes, no 55AAh needed, and, on floppies whose boot sector holds
// no usable BPB, the layout of the standard format that the volume's size
// and the media byte at the start of its FAT name.
#include <algorithm>
#include <cstring>

#include "containers/internal.h"

namespace containers::detail {
namespace {

// Turns the bytes of one FAT12 or FAT16 volume into a geometry, a list of entries and the contents
// of files. fat_open must come first: it fills a Fat through layout, and the listing and reading
// code take their offsets and cluster count from it. fat_list then walks the folder tree from the
// root and keeps each entry's first cluster in its locator, where fat_read later starts to follow
// the chain with fat_next. Both walks check cluster numbers with data_cluster and remember the
// clusters seen, so a damaged chain ends in a message.
constexpr size_t dir_entry_size = 32;
constexpr uint8_t deleted_mark = 0xE5;
constexpr uint8_t kanji_e5_mark = 0x05;  // a name whose first byte is E5h stores 05h
constexpr uint8_t long_name_attributes = 0x0F;
// Bounds the recursion of Lister::list. The root is depth 0, so a folder met while listing at
// depth 64 still gets its own entry but is reported instead of entered.
constexpr int deepest_folder = 64;
// The cluster count alone decides the FAT type, and both limits are exclusive: 4084 clusters make
// FAT12, 4085 make FAT16, and 65525 are refused.
constexpr uint32_t fat12_limit = 4085;
constexpr uint32_t fat16_limit = 65525;

// The standard PC-98 and PC floppy formats, for a boot sector without a BPB.
struct Standard {
    uint32_t sector_size, cluster_sectors, reserved, fats, root_entries, total, fat_sectors;
    uint8_t media;
    const char* name;
};
// The first row that fits wins, so the order matters. F9h stands in two rows, which only the size
// tells apart: 2400 * 512 = 1228800 bytes against 1440 * 512 = 737280.
constexpr Standard standards[] = {
    {1024, 1, 1, 2, 192, 1232, 2, 0xFE, "2HD"},
    {512, 1, 1, 2, 224, 2400, 7, 0xF9, "2HC"},
    {512, 1, 1, 2, 224, 2880, 9, 0xF0, "1.44M"},
    {512, 2, 1, 2, 112, 1280, 2, 0xFB, "2DD 640K"},
    {512, 2, 1, 2, 112, 1440, 3, 0xF9, "2DD 720K"},
};

// Works out where the FATs, the root folder and the data lie, in bytes from the volume's start,
// each placed after the one before. On false, fat is left partly filled and must not be used until
// another call succeeds.
bool layout(Fat* fat, const Bytes& volume, uint32_t sector, uint32_t cluster_sectors, uint32_t reserved,
            uint32_t fats, uint32_t root_entries, uint64_t total, uint32_t fat_sectors, uint8_t media,
            std::string* error) {
    fat->bytes = volume;
    fat->sector_size = sector;
    fat->cluster_size = sector * cluster_sectors;
    fat->fat_offset = uint64_t(reserved) * sector;
    fat->fat_size = uint64_t(fat_sectors) * sector;
    fat->fat_count = fats;
    fat->root_offset = fat->fat_offset + fat->fat_size * fats;
    fat->root_entries = root_entries;
    // The root folder fills whole sectors, so its size is rounded up: 100 entries of 32 bytes are
    // 3200 bytes, which take 7 sectors of 512.
    const uint64_t root_bytes = (uint64_t(root_entries) * dir_entry_size + sector - 1) / sector * sector;
    fat->data_offset = fat->root_offset + root_bytes;
    fat->total_size = total * sector;
    fat->media = media;
    if (fat->data_offset >= fat->total_size) {
        *error = "the boot sector's layout leaves no room for data";
        return false;
    }
    uint64_t clusters = (fat->total_size - fat->data_offset) / fat->cluster_size;
    if (clusters >= fat16_limit) {
        *error = "the volume is FAT32 or larger than FAT16 allows, which is not read";
        return false;
    }
    // Taken from the full count, before a short FAT lowers it below, since the width of the FAT's
    // entries depends on the volume's layout and not on the FAT's length.
    fat->fat16 = clusters >= fat12_limit;
    // A FAT shorter than the cluster count limits the clusters usable.
    const uint64_t entries = fat->fat16 ? fat->fat_size / 2 : fat->fat_size * 2 / 3;
    if (entries < 3) {
        *error = "the FAT is too small for any cluster";
        return false;
    }
    // Entries 0 and 1 belong to no cluster, hence the 2. For the 2HD row the FAT of 2048 bytes
    // holds 1365 entries, enough for 1363 clusters; the data area has 1232 - 11 = 1221, so 1221
    // stays.
    clusters = std::min<uint64_t>(clusters, entries - 2);
    fat->clusters = uint32_t(clusters);
    fat->description = std::string(fat->fat16 ? "FAT16" : "FAT12") + ", " + std::to_string(sector) + "-byte sectors";
    return true;
}

// Unpacks the two packed words of a folder entry. 1E6Fh gives 15, 3 and 15, that is 1995-03-15;
// seconds are stored halved. A zero date leaves year 0, which means unknown, and the time is then
// dropped too.
Date dos_date(uint16_t date, uint16_t time) {
    Date d;
    if (date == 0) return d;
    d.year = uint16_t(1980 + (date >> 9));
    d.month = uint8_t((date >> 5) & 15);
    d.day = uint8_t(date & 31);
    d.hour = uint8_t(time >> 11);
    d.minute = uint8_t((time >> 5) & 63);
    d.second = uint8_t((time & 31) * 2);
    return d;
}

// The 8.3 name of a directory entry as its bytes: "NAME.EXT" without the
// padding, a stored 05h given back as E5h.
std::string entry_name(const uint8_t* e) {
    size_t name_end = 8, ext_end = 3;
    while (name_end > 0 && e[name_end - 1] == ' ') --name_end;
    while (ext_end > 0 && e[8 + ext_end - 1] == ' ') --ext_end;
    std::string name(reinterpret_cast<const char*>(e), name_end);
    // E5h is also a valid first byte of a double-byte character, so without this step such a name
    // would come out with a control byte at its start.
    if (!name.empty() && uint8_t(name[0]) == kanji_e5_mark) name[0] = char(deleted_mark);
    if (ext_end) name += "." + std::string(reinterpret_cast<const char*>(e + 8), ext_end);
    return name;
}

// Clusters are numbered from 2. This must hold before a number is used as an index into the seen
// tables or turned into an offset, where c - 2 would wrap around for 0 and 1.
bool data_cluster(const Fat& fat, uint32_t c) { return c >= 2 && c < uint64_t(fat.clusters) + 2; }

// A folder's bytes: the root's fixed area, or a chain of clusters followed
// until its end, a loop or the volume's end.
std::vector<uint8_t> folder_bytes(const Fat& fat, uint32_t first, std::string* fault) {
    std::vector<uint8_t> bytes;
    // Cluster 0 stands for the root, which has a fixed place and no chain in the FAT.
    if (first == 0) {
        const uint64_t size = uint64_t(fat.root_entries) * dir_entry_size;
        if (fat.root_offset >= fat.bytes.size) {
            *fault = "it lies past the end of the image";
            return bytes;
        }
        // A cut-off root still returns the part that is there, with the fault set, so that list
        // can show the entries that survive.
        const size_t have = size_t(std::min<uint64_t>(size, fat.bytes.size - fat.root_offset));
        if (have < size) *fault = "it is cut short by the end of the image";
        bytes.assign(fat.bytes.data + fat.root_offset, fat.bytes.data + fat.root_offset + have);
        return bytes;
    }
    // Indexed by cluster number, hence the 2 extra places. Each pass marks a new cluster, so the
    // loop runs at most once per cluster of the volume.
    std::vector<bool> seen(size_t(fat.clusters) + 2);
    uint32_t c = first;
    while (true) {
        if (!data_cluster(fat, c)) {
            *fault = "its chain points to cluster " + std::to_string(c) + ", outside the volume";
            return bytes;
        }
        if (seen[c]) {
            *fault = "its chain loops at cluster " + std::to_string(c);
            return bytes;
        }
        seen[c] = true;
        // On a 2HD floppy the data starts at 11264, so cluster 5 lies at 11264 + 3 * 1024 = 14336.
        const uint64_t at = fat.data_offset + uint64_t(c - 2) * fat.cluster_size;
        if (at + fat.cluster_size > fat.bytes.size) {
            *fault = "cluster " + std::to_string(c) + " lies past the end of the image";
            return bytes;
        }
        bytes.insert(bytes.end(), fat.bytes.data + at, fat.bytes.data + at + fat.cluster_size);
        const uint32_t next = fat_next(fat, c);
        // Tested before the next pass, because an end mark is no data cluster and would be
        // reported there as a broken chain.
        if (fat_end(fat, next)) return bytes;
        c = next;
    }
}

// Carries what the recursion in list shares: the volume, the two output lists and the folder
// marks. It holds fat by reference, so it must not outlive it.
struct Lister {
    const Fat& fat;
    size_t volume;
    std::vector<Entry>* entries;
    std::vector<std::string>* problems;
    std::vector<bool> open_folders;  // clusters of the folders being listed, against loops
    // Clusters where a listed folder starts. Unlike open_folders these marks are never cleared, so
    // two entries naming the same folder do not list its contents twice.
    std::vector<bool> listed_folders;

    // Lists one folder and, through itself, those below it. An entry is added before its folder is
    // entered, which gives the order of folders before their contents. Faults go to problems and
    // the walk carries on with the next entry.
    void list(uint32_t first, const std::vector<std::string>& stored, int depth) {
        std::string fault;
        const std::vector<uint8_t> bytes = folder_bytes(fat, first, &fault);
        const std::string where = stored.empty() ? "the root folder" : "folder \"" + join(stored) + "\"";
        if (!fault.empty()) problems->push_back(where + ": " + fault);
        for (size_t at = 0; at + dir_entry_size <= bytes.size(); at += dir_entry_size) {
            const uint8_t* e = bytes.data() + at;
            // A zero first byte marks the end of the folder; what follows in the cluster is not
            // entries.
            if (e[0] == 0) break;
            const uint8_t attributes = e[11];
            if (e[0] == deleted_mark || attributes == long_name_attributes || (attributes & volume_label)) continue;
            // The "." and ".." entries point to the folder itself and its parent, and following
            // them would loop.
            if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue;
            std::vector<std::string> parts = stored;
            parts.push_back(entry_name(e));
            Entry entry;
            name_entry(parts, NameCharset::cp932, &entry);
            entry.stored = parts;
            entry.attributes = attributes;
            entry.date = dos_date(le16(e + 24), le16(e + 22));
            entry.volume = volume;
            const uint32_t cluster = le16(e + 26);
            entry.locator = cluster;
            const bool is_folder = attributes & folder;
            entry.size = is_folder ? 0 : le32(e + 28);
            entries->push_back(entry);
            if (!is_folder) continue;
            const std::string name = "folder \"" + join(parts) + "\"";
            // The range test must come first, as the two tables are indexed by this number. The
            // loop test precedes the sharing test because an open folder is also marked as listed,
            // and the message should name the closer cause.
            if (!data_cluster(fat, cluster)) {
                problems->push_back(name + ": starts at cluster " + std::to_string(cluster) + ", outside the volume");
            } else if (open_folders[cluster]) {
                problems->push_back(name + ": is one of the folders that hold it (a loop); not listed again");
            } else if (listed_folders[cluster]) {
                problems->push_back(name + ": shares its clusters with another folder; not listed again");
            } else if (depth >= deepest_folder) {
                problems->push_back(name + ": lies more than " + std::to_string(deepest_folder) + " folders deep");
            } else {
                // Both marks are set before the call so that a descendant pointing back here is
                // caught; only the open one is lifted afterwards.
                open_folders[cluster] = listed_folders[cluster] = true;
                list(cluster, parts, depth + 1);
                open_folders[cluster] = false;
            }
        }
    }

    std::string join(const std::vector<std::string>& parts) {
        Entry e;
        name_entry(parts, NameCharset::cp932, &e);
        return e.path;
    }
};

}  // namespace

// The FAT's value for a cluster, read from the first FAT. A FAT12 entry takes 12 bits, so it
// starts at one and a half times the cluster number: cluster 5 starts at byte 7.
uint32_t fat_next(const Fat& fat, uint32_t cluster) {
    const uint64_t offset = fat.fat16 ? uint64_t(cluster) * 2 : uint64_t(cluster) + cluster / 2;
    // An entry outside the FAT or the image breaks the chain: it reads as
    // a bad cluster, which is neither a next cluster nor an end.
    const uint32_t bad = fat.fat16 ? 0xFFF7 : 0xFF7;
    if (offset + 2 > fat.fat_size || fat.fat_offset + offset + 2 > fat.bytes.size) return bad;
    const uint16_t v = le16(fat.bytes.data + fat.fat_offset + offset);
    if (fat.fat16) return v;
    // Two neighbours share the middle byte of three: an odd cluster has the upper 12 bits of the
    // word, an even one the lower 12.
    return cluster & 1 ? v >> 4 : v & 0xFFF;
}

// Tries the boot sector's own layout first and a standard format second. Only the second way sets
// fat->source, and the writing code relies on that to tell a guessed layout.
bool fat_open(const Bytes& volume, Fat* fat, std::string* error) {
    *fat = Fat{};
    if (volume.size < 512) {
        *error = "the volume is too short for a boot sector";
        return false;
    }
    const uint8_t* b = volume.data;
    std::string bpb_error;
    if (plausible_boot_sector(b, volume.size)) {
        // The 16-bit count is zero when the number of sectors does not fit it; the 32-bit field
        // then holds it.
        const uint32_t total = le16(b + 0x13) ? le16(b + 0x13) : le32(b + 0x20);
        if (layout(fat, volume, le16(b + 0x0B), b[0x0D], le16(b + 0x0E), b[0x10], le16(b + 0x11), total,
                   le16(b + 0x16), b[0x15], &bpb_error)) {
            if (fat->data_offset < volume.size) return true;
            bpb_error = "the boot sector's layout does not fit the volume";
        }
    } else {
        bpb_error = "the boot sector holds no usable BPB";
    }
    // No usable BPB: a standard floppy format, chosen by the volume's size
    // first and by the media byte at the start of the FAT otherwise, and
    // only when that FAT starts with its media byte and FFh FFh.
    auto fits = [&](const Standard& s) {
        const size_t fat_start = size_t(s.reserved) * s.sector_size;
        return volume.size > fat_start + 3 && b[fat_start] == s.media && b[fat_start + 1] == 0xFF &&
               b[fat_start + 2] == 0xFF;
    };
    const Standard* chosen = nullptr;
    for (const Standard& s : standards)
        if (!chosen && uint64_t(s.total) * s.sector_size == volume.size && fits(s)) chosen = &s;
    for (const Standard& s : standards)
        if (!chosen && fits(s)) chosen = &s;
    if (!chosen) {
        *error = bpb_error + ", and the volume is no standard floppy format";
        return false;
    }
    if (!layout(fat, volume, chosen->sector_size, chosen->cluster_sectors, chosen->reserved, chosen->fats,
                chosen->root_entries, chosen->total, chosen->fat_sectors, chosen->media, error))
        return false;
    // Set after layout has succeeded, and it keeps the reason why the boot sector was passed over.
    fat->source = bpb_error + "; read as a standard " + std::string(chosen->name) + " volume";
    return true;
}

// Appends one volume's entries to a list that may already hold others; volume is stored in each
// entry. With a prefix, the new entries are moved below it in both stored and path, while those
// before first stay as they are.
void fat_list(const Fat& fat, size_t volume, const std::string& prefix_stored, const std::string& prefix,
              std::vector<Entry>* entries, std::vector<std::string>* problems) {
    Lister lister{fat, volume, entries, problems, std::vector<bool>(size_t(fat.clusters) + 2),
                  std::vector<bool>(size_t(fat.clusters) + 2)};
    const size_t first = entries->size();
    lister.list(0, {}, 0);
    if (prefix.empty()) return;
    for (size_t i = first; i < entries->size(); ++i) {
        Entry& e = (*entries)[i];
        e.stored.insert(e.stored.begin(), prefix_stored);
        e.path = prefix + "/" + e.path;
    }
    for (std::string& p : *problems)
        if (p.rfind(prefix, 0) != 0) p = prefix + ": " + p;
}

// Reads exactly entry.size bytes along the chain. out is set only on success, and an empty file
// needs no valid cluster at all.
bool fat_read(const Fat& fat, const Entry& entry, Bytes* out, std::string* error, uint64_t limit) {
    if (entry.size > limit) {
        *error = "its size of " + std::to_string(entry.size) + " bytes is more than the " + std::to_string(limit) +
                 " read at most";
        return false;
    }
    if (entry.size == 0) {
        *out = Bytes::copy_of({});
        return true;
    }
    // Rounded up to whole clusters: 1025 bytes need 2 of 1024. Checking this before reserve keeps
    // a false size from asking for more memory than the volume could fill.
    const uint64_t need = (entry.size + fat.cluster_size - 1) / fat.cluster_size;
    if (need > fat.clusters) {
        *error = "its size of " + std::to_string(entry.size) + " bytes is more than the volume holds";
        return false;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(entry.size));
    std::vector<bool> seen(size_t(fat.clusters) + 2);
    uint32_t c = uint32_t(entry.locator);
    for (uint64_t i = 0; i < need; ++i) {
        if (!data_cluster(fat, c)) {
            *error = i == 0 ? "it starts at cluster " + std::to_string(c) + ", outside the volume"
                            : "its chain points to cluster " + std::to_string(c) + ", outside the volume";
            return false;
        }
        if (seen[c]) {
            *error = "its chain loops at cluster " + std::to_string(c);
            return false;
        }
        seen[c] = true;
        const uint64_t at = fat.data_offset + uint64_t(c - 2) * fat.cluster_size;
        // The last cluster gives only what is left of the size, so an image cut off within its
        // unused tail still reads.
        const uint64_t take = std::min<uint64_t>(fat.cluster_size, entry.size - bytes.size());
        if (at + take > fat.bytes.size) {
            *error = "cluster " + std::to_string(c) + " lies past the end of the image";
            return false;
        }
        bytes.insert(bytes.end(), fat.bytes.data + at, fat.bytes.data + at + take);
        // The size decides where reading stops, so the FAT entry of the last cluster is not looked
        // at.
        if (i + 1 == need) break;
        const uint32_t next = fat_next(fat, c);
        if (fat_end(fat, next)) {
            *error = "its chain ends after " + std::to_string(i + 1) + " of its " + std::to_string(need) + " clusters";
            return false;
        }
        c = next;
    }
    *out = Bytes::copy_of(std::move(bytes));
    return true;
}

}  // namespace containers::detail
