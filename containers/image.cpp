// SPDX-License-Identifier: MIT
// PC-98 disk images: told by their headers or, for plain dumps, by their
// sizes, and turned into a plain run of sectors. The formats that store
// sector records with IDs (D88, NFD, FDD) or a map of stored tracks (DCP)
// are laid out again as a dump, sector 1 first in each track, so that the
// FAT reader sees one kind of disk.
#include <algorithm>
#include <cstring>

#include "containers/internal.h"

namespace containers::detail {
namespace {

constexpr size_t fdi_header_fields = 0x20;
constexpr size_t nhd_header_size = 0x120;
constexpr size_t d88_header_size = 0x2B0;
constexpr size_t d88_tracks = 164;
constexpr size_t d88_record_size = 16;
constexpr size_t nfd_r0_table = 0x120;
constexpr size_t nfd_r0_tracks = 163;
constexpr size_t nfd_slots = 26;
constexpr size_t nfd_r1_tracks = 164;
constexpr size_t vfd_table = 0xDC;
constexpr size_t vfd_tracks = 160;
constexpr size_t vfd_slots = 26;
constexpr size_t vfd_header_size = 0xC3FC;
constexpr size_t vhd_header_size = 0xDC;
constexpr size_t slh_header_size = 512;
constexpr size_t thd_header_size = 256;
constexpr size_t dip_header_size = 256;
constexpr size_t dcp_header_size = 0xA2;
// A hard-disk image is at most this big laid out in memory, when its file
// is shorter (lazily allocated formats) and must be padded.
constexpr uint64_t padded_limit = uint64_t(1) << 30;

struct Geometry {
    uint32_t cylinders, heads, spt, sector_size;
    const char* name;
    uint64_t bytes() const { return uint64_t(cylinders) * heads * spt * sector_size; }
};

// Plain floppy dumps, known by their size.
constexpr Geometry raw_floppies[] = {
    {77, 2, 8, 1024, "2HD"},      {78, 2, 8, 1024, "2HD, 78 cylinders"},
    {79, 2, 8, 1024, "2HD, 79 cylinders"}, {80, 2, 8, 1024, "2HD, 80 cylinders"},
    {80, 2, 15, 512, "2HC"},      {80, 2, 18, 512, "1.44M"},
    {77, 2, 9, 1024, "2HD, 9 sectors"}, {80, 2, 21, 512, "DMF"},
    {80, 2, 8, 512, "2DD 640K"},  {80, 2, 9, 512, "2DD 720K"},
    {77, 2, 26, 256, "2HD, 26 sectors"},
};

bool power_of_two_between(uint32_t v, uint32_t low, uint32_t high) {
    return v >= low && v <= high && (v & (v - 1)) == 0;
}

bool starts_with(const Bytes& b, const char* magic, size_t n) {
    return b.size >= n && std::memcmp(b.data, magic, n) == 0;
}

// The part of file from offset on, padded with zeros to size when the file
// is shorter: some formats leave sectors never written out of the file.
bool sectors_from(const Bytes& file, size_t offset, uint64_t size, Disk* disk, std::string* error) {
    if (offset > file.size) {
        *error = "the image is shorter than its header";
        return false;
    }
    const size_t stored = file.size - offset;
    if (size <= stored) {
        disk->sectors = slice(file, offset, size_t(size));
        disk->data_offset = offset;
        return true;
    }
    if (size > padded_limit) {
        *error = "the image declares " + std::to_string(size) + " bytes of sectors but holds " + std::to_string(stored);
        return false;
    }
    std::vector<uint8_t> padded(size_t(size), 0);
    std::memcpy(padded.data(), file.data + offset, stored);
    disk->sectors = Bytes::copy_of(std::move(padded));
    return true;
}

void set_geometry(Disk* disk, uint32_t cylinders, uint32_t heads, uint32_t spt, uint32_t sector_size) {
    disk->cylinders = cylinders;
    disk->heads = heads;
    disk->sectors_per_track = spt;
    disk->sector_size = sector_size;
}

// Lays out sectors gathered from records as a dump: tracks of spt sectors
// of one size, sector 1 first. Sectors the records lack read as E5h, as a
// formatted but unwritten sector does.
class Layout {
public:
    Layout(const Bytes& file, size_t tracks, uint32_t spt, uint32_t size) : file_(file.data), tracks_(tracks),
        spt_(spt), size_(size), bytes_(tracks * spt * size, 0xE5), offsets_(tracks * spt, Disk::not_stored) {}
    // Sector r (1-based) of track t, stored in the file at data; ignored
    // when it does not fit the layout.
    void put(size_t track, uint32_t r, uint32_t size, const uint8_t* data) {
        if (track >= tracks_ || r < 1 || r > spt_ || size != size_) return;
        std::memcpy(&bytes_[(track * spt_ + (r - 1)) * size_], data, size_);
        offsets_[track * spt_ + (r - 1)] = size_t(data - file_);
    }
    void fill(size_t track, uint32_t r, uint32_t size, uint8_t value) {
        if (track >= tracks_ || r < 1 || r > spt_ || size != size_) return;
        std::memset(&bytes_[(track * spt_ + (r - 1)) * size_], value, size_);
    }
    void finish(Disk* disk, const char* format) {
        disk->format = format;
        set_geometry(disk, uint32_t((tracks_ + 1) / 2), 2, spt_, size_);
        disk->sectors = Bytes::copy_of(std::move(bytes_));
        disk->sector_offsets = std::move(offsets_);
    }

private:
    const uint8_t* file_;
    size_t tracks_;
    uint32_t spt_, size_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> offsets_;
};

// A floppy's sector shape from the IDs seen: the most common size, and the
// largest record number of that size.
struct Shape {
    uint32_t counts[8] = {};
    uint32_t highest[8] = {};
    size_t last_track = 0;
    bool any = false;
    void see(size_t track, uint32_t r, uint32_t n) {
        if (n > 7 || r < 1 || r > 255) return;
        ++counts[n];
        highest[n] = std::max(highest[n], r);
        last_track = std::max(last_track, track);
        any = true;
    }
    uint32_t n() const { return uint32_t(std::max_element(counts, counts + 8) - counts); }
    uint32_t size() const { return 128u << n(); }
    uint32_t spt() const { return highest[n()]; }
    size_t tracks() const { return (last_track + 2) & ~size_t(1); }
};

// Lays out a floppy from its sector records in two passes, the shape from
// the IDs and then the sectors. for_sectors(each) calls each(track, r, n,
// size, data, fill) for every record, data null for a sector stored as one
// fill byte; name is the container's name in the error for no sectors.
template <typename ForSectors>
int lay_out_floppy(const Bytes& file, Disk* disk, const char* format, const char* name, std::string* error,
                   ForSectors for_sectors) {
    Shape shape;
    for_sectors([&](size_t t, uint32_t r, uint32_t n, uint32_t size, const uint8_t*, uint8_t) {
        if (n <= 7 && size == 128u << n) shape.see(t, r, n);
    });
    if (!shape.any) {
        *error = std::string("the ") + name + " image holds no sectors";
        return -1;
    }
    Layout layout(file, shape.tracks(), shape.spt(), shape.size());
    for_sectors([&](size_t t, uint32_t r, uint32_t, uint32_t size, const uint8_t* data, uint8_t fill) {
        if (data) layout.put(t, r, size, data);
        else layout.fill(t, r, size, fill);
    });
    layout.finish(disk, format);
    return 1;
}

// D88 (also .D98, .88D, .98D): a table of track offsets, each track a run
// of sector records (16-byte ID and status, then the data).
int read_d88(const Bytes& file, Disk* disk, std::string* error) {
    if (file.size < d88_header_size) return 0;
    const uint8_t* h = file.data;
    const uint32_t disk_size = le32(h + 0x1C);
    const uint8_t media = h[0x1B];
    if (media != 0x00 && media != 0x10 && media != 0x20 && media != 0x30 && media != 0x40) return 0;
    if (disk_size < d88_header_size || disk_size > file.size) return 0;
    if (h[0x1A] != 0x00 && h[0x1A] != 0x10) return 0;
    // The table ends at the first track's data: some writers make it shorter.
    size_t table_end = 0x20 + d88_tracks * 4;
    uint32_t first = 0;
    for (size_t t = 0; t < d88_tracks && 0x20 + t * 4 < table_end; ++t) {
        const uint32_t offset = le32(h + 0x20 + t * 4);
        if (offset == 0) continue;
        if (offset < 0x20 + 4) return 0;
        if (first == 0 || offset < first) first = offset;
        table_end = std::min<size_t>(table_end, first);
    }
    if (first == 0) return 0;
    const size_t tracks = (table_end - 0x20) / 4;
    std::vector<uint32_t> offsets(tracks);
    for (size_t t = 0; t < tracks; ++t) offsets[t] = le32(h + 0x20 + t * 4);
    std::vector<uint32_t> sorted(offsets);
    std::sort(sorted.begin(), sorted.end());

    // A track's records run to the next track's start or the disk's end,
    // whatever the records' own count says.
    auto track_end = [&](uint32_t start) {
        auto next = std::upper_bound(sorted.begin(), sorted.end(), start);
        return next == sorted.end() ? disk_size : std::min(*next, disk_size);
    };
    auto for_records = [&](auto&& each) {
        for (size_t t = 0; t < tracks; ++t) {
            const uint32_t start = offsets[t];
            if (start == 0 || start >= disk_size) continue;
            const uint32_t end = track_end(start);
            size_t at = start;
            uint32_t count = 0, declared = 0;
            while (at + d88_record_size <= end) {
                const uint8_t* r = file.data + at;
                if (count == 0) declared = le16(r + 4);
                if (count >= declared || count >= 256) break;
                const uint32_t length = le16(r + 0xE);
                if (at + d88_record_size + length > end) break;
                each(t, r, length);
                at += d88_record_size + length;
                ++count;
            }
        }
    };
    const int laid = lay_out_floppy(file, disk, "D88", "D88", error, [&](auto&& each) {
        for_records([&](size_t t, const uint8_t* r, uint32_t length) {
            each(t, r[2], r[3], length, r + d88_record_size, uint8_t{0});
        });
    });
    if (laid < 0) return laid;
    if (disk_size < file.size) disk->problems.push_back("the D88 file holds more disks after the first; only the first is read");
    return 1;
}

// NFD revision 0: a fixed table of 163 tracks of 26 sector slots, the data
// of the used slots back to back after the header.
int read_nfd_r0(const Bytes& file, Disk* disk, std::string* error) {
    const size_t table_end = nfd_r0_table + nfd_r0_tracks * nfd_slots * 16;
    if (file.size < table_end) {
        *error = "the NFD image is shorter than its sector table";
        return -1;
    }
    const uint32_t header = le32(file.data + 0x110);
    if (header < table_end || header > file.size) {
        *error = "the NFD header size " + std::to_string(header) + " does not fit the file";
        return -1;
    }
    auto for_sectors = [&](auto&& each) {
        size_t at = header;
        for (size_t t = 0; t < nfd_r0_tracks; ++t)
            for (size_t s = 0; s < nfd_slots; ++s) {
                const uint8_t* slot = file.data + nfd_r0_table + (t * nfd_slots + s) * 16;
                if (slot[0] == 0xFF || slot[3] > 7) continue;
                const uint32_t size = 128u << slot[3];
                if (at + size > file.size) return;
                each(t, slot[2], slot[3], size, file.data + at);
                at += size;
            }
    };
    return lay_out_floppy(file, disk, "NFD r0", "NFD", error, [&](auto&& each) {
        for_sectors([&](size_t t, uint32_t r, uint32_t n, uint32_t size, const uint8_t* d) {
            each(t, r, n, size, d, uint8_t{0});
        });
    });
}

// NFD revision 1: offsets of per-track records; the sector data runs track
// by track from the header size, each track's special-read data after its
// sectors.
int read_nfd_r1(const Bytes& file, Disk* disk, std::string* error) {
    const size_t table_end = nfd_r0_table + nfd_r1_tracks * 4;
    if (file.size < table_end) {
        *error = "the NFD image is shorter than its track table";
        return -1;
    }
    const uint32_t header = le32(file.data + 0x110);
    if (header < table_end || header > file.size) {
        *error = "the NFD header size " + std::to_string(header) + " does not fit the file";
        return -1;
    }
    auto for_sectors = [&](auto&& each) {
        size_t at = header;
        for (size_t t = 0; t < nfd_r1_tracks; ++t) {
            const uint32_t record = le32(file.data + nfd_r0_table + t * 4);
            if (record == 0) continue;
            if (record > header || header - record < 16) return;
            const uint8_t* head = file.data + record;
            const uint32_t count = le16(head), special = le16(head + 2);
            if ((uint64_t(count) + special) * 16 > header - record - 16) return;
            for (uint32_t s = 0; s < count; ++s) {
                const uint8_t* id = head + 16 + s * 16;
                if (id[3] > 7) return;
                const uint32_t size = 128u << id[3];
                if (at + size > file.size) return;
                each(t, id[2], id[3], size, file.data + at);
                at += size;
            }
            for (uint32_t s = 0; s < special; ++s) {
                const uint8_t* entry = head + 16 + (count + s) * 16;
                const uint64_t skip = uint64_t(1 + entry[9]) * le32(entry + 10);
                if (skip > file.size - at) return;
                at += size_t(skip);
            }
        }
    };
    return lay_out_floppy(file, disk, "NFD r1", "NFD", error, [&](auto&& each) {
        for_sectors([&](size_t t, uint32_t r, uint32_t n, uint32_t size, const uint8_t* d) {
            each(t, r, n, size, d, uint8_t{0});
        });
    });
}

// Virtual98 floppy (VFD1.00): 160 tracks of 26 entries with an absolute
// data offset each, or a fill byte for a sector not stored.
int read_vfd(const Bytes& file, Disk* disk, std::string* error) {
    if (file.size < vfd_header_size) {
        *error = "the FDD image is shorter than its sector table";
        return -1;
    }
    auto for_sectors = [&](auto&& each) {
        for (size_t t = 0; t < vfd_tracks; ++t)
            for (size_t s = 0; s < vfd_slots; ++s) {
                const uint8_t* e = file.data + vfd_table + (t * vfd_slots + s) * 12;
                if (e[0] == 0xFF || e[3] > 7) continue;
                const uint32_t size = 128u << e[3];
                const uint32_t offset = le32(e + 8);
                if (offset == 0xFFFFFFFF || offset == 0) each(t, e[2], e[3], size, nullptr, e[4]);
                else if (offset >= vfd_header_size && offset <= file.size && size <= file.size - offset)
                    each(t, e[2], e[3], size, file.data + offset, e[4]);
            }
    };
    return lay_out_floppy(file, disk, "FDD", "FDD", error, for_sectors);
}

// DCP and DCU: a media type, a map of the tracks stored, then those tracks.
int read_dcp(const Bytes& file, Disk* disk, std::string*) {
    struct Type { uint8_t code; Geometry g; };
    static constexpr Type types[] = {
        {0x01, {77, 2, 8, 1024, "2HD"}}, {0x02, {80, 2, 15, 512, "2HC"}}, {0x03, {80, 2, 18, 512, "1.44M"}},
        {0x04, {80, 2, 8, 512, "2DD 640K"}}, {0x05, {80, 2, 9, 512, "2DD 720K"}},
    };
    if (file.size <= dcp_header_size) return 0;
    const Type* type = nullptr;
    for (const Type& t : types)
        if (t.code == file.data[0]) type = &t;
    if (!type || file.data[0xA1] > 1) return 0;
    const Geometry& g = type->g;
    const size_t tracks = size_t(g.cylinders) * g.heads;
    const size_t track_bytes = size_t(g.spt) * g.sector_size;
    const bool all = file.data[0xA1] == 1 || file.size == dcp_header_size + g.bytes();
    size_t stored = 0;
    for (size_t t = 0; t < tracks; ++t) {
        if (file.data[1 + t] > 1) return 0;
        stored += all || file.data[1 + t];
    }
    for (size_t t = tracks; t < 160; ++t)
        if (file.data[1 + t] > 1) return 0;
    if (file.size != dcp_header_size + stored * track_bytes) return 0;
    std::vector<uint8_t> bytes(size_t(g.bytes()), 0xE5);
    size_t at = dcp_header_size;
    for (size_t t = 0; t < tracks; ++t) {
        if (!all && !file.data[1 + t]) continue;
        std::memcpy(&bytes[t * track_bytes], file.data + at, track_bytes);
        at += track_bytes;
    }
    disk->format = "DCP";
    set_geometry(disk, g.cylinders, g.heads, g.spt, g.sector_size);
    disk->sectors = Bytes::copy_of(std::move(bytes));
    return 1;
}

// FDI and HDI share a header: its size, the data size and the geometry.
int read_fdi(const Bytes& file, Disk* disk, std::string* error) {
    if (file.size < fdi_header_fields) return 0;
    const uint8_t* h = file.data;
    const uint32_t header = le32(h + 8), sector = le32(h + 0x10), spt = le32(h + 0x14),
                   heads = le32(h + 0x18), cylinders = le32(h + 0x1C);
    uint32_t data = le32(h + 0xC);
    if (header < fdi_header_fields || !power_of_two_between(sector, 128, 16384) || spt == 0 || heads == 0 ||
        cylinders == 0 || spt > 255 || heads > 255 || cylinders > 65535)
        return 0;
    if (uint64_t(sector) * spt * heads * cylinders != data) return 0;
    // An image cut short is still one, its missing end noted.
    if (uint64_t(header) + data < file.size || file.size < uint64_t(header) + sector) return 0;
    for (size_t i = fdi_header_fields; i < std::min<size_t>(header, 256); ++i)
        if (h[i] != 0) return 0;
    if (uint64_t(header) + data > file.size) {
        disk->problems.push_back("the image ends " + std::to_string(uint64_t(header) + data - file.size) +
                                 " bytes before the size its header gives");
        data = uint32_t(file.size - header);
    }
    disk->hard_disk = !(heads <= 2 && cylinders <= 100 && uint64_t(sector) * spt * heads * cylinders <= 2u << 20);
    disk->format = disk->hard_disk ? "HDI" : "FDI";
    set_geometry(disk, cylinders, heads, spt, sector);
    return sectors_from(file, header, data, disk, error) ? 1 : -1;
}

int read_nhd(const Bytes& file, Disk* disk, std::string* error) {
    if (file.size < nhd_header_size) {
        *error = "the NHD image is shorter than its header";
        return -1;
    }
    const uint8_t* h = file.data;
    const uint32_t header = le32(h + 0x110), cylinders = le32(h + 0x114);
    const uint32_t heads = le16(h + 0x118), spt = le16(h + 0x11A), sector = le16(h + 0x11C);
    if (header < nhd_header_size || !power_of_two_between(sector, 128, 4096) || heads == 0 || spt == 0 ||
        cylinders == 0) {
        *error = "the NHD header's geometry is not usable";
        return -1;
    }
    disk->format = "NHD";
    disk->hard_disk = true;
    set_geometry(disk, cylinders, heads, spt, sector);
    return sectors_from(file, header, uint64_t(cylinders) * heads * spt * sector, disk, error) ? 1 : -1;
}

int read_vhd(const Bytes& file, Disk* disk, std::string* error) {
    if (file.size < vhd_header_size) {
        *error = "the HDD image is shorter than its header";
        return -1;
    }
    const uint8_t* h = file.data;
    const uint32_t sector = le16(h + 0x8E), spt = h[0x90], heads = h[0x91], cylinders = le16(h + 0x92);
    if (!power_of_two_between(sector, 128, 4096) || spt == 0 || heads == 0 || cylinders == 0) {
        *error = "the HDD header's geometry is not usable";
        return -1;
    }
    disk->format = "Virtual98 HDD";
    disk->hard_disk = true;
    set_geometry(disk, cylinders, heads, spt, sector);
    return sectors_from(file, vhd_header_size, uint64_t(cylinders) * heads * spt * sector, disk, error) ? 1 : -1;
}

int read_slh(const Bytes& file, Disk* disk, std::string* error) {
    if (file.size < slh_header_size) {
        *error = "the SLH image is shorter than its header";
        return -1;
    }
    const uint8_t* h = file.data;
    const uint64_t size = le64(h + 4);
    const uint32_t sector = le32(h + 0x0C), cylinders = le32(h + 0x10), heads = le32(h + 0x14), spt = le32(h + 0x18);
    if (!power_of_two_between(sector, 128, 4096) || spt == 0 || spt > 255 || heads == 0 || heads > 255 ||
        cylinders == 0 || cylinders > 65535) {
        *error = "the SLH header's geometry is not usable";
        return -1;
    }
    disk->format = "SLH";
    disk->hard_disk = true;
    set_geometry(disk, cylinders, heads, spt, sector);
    const uint64_t data = size ? size : uint64_t(cylinders) * heads * spt * sector;
    return sectors_from(file, slh_header_size, data, disk, error) ? 1 : -1;
}

// THD: a cylinder count, then 8 heads of 33 sectors of 256 bytes.
int read_thd(const Bytes& file, Disk* disk, std::string* error) {
    if (file.size < thd_header_size + 256) return 0;
    const uint32_t cylinders = le16(file.data);
    if (cylinders == 0 || file.data[2] || file.data[3]) return 0;
    for (size_t i = 4; i < thd_header_size; ++i)
        if (file.data[i]) return 0;
    const uint64_t data = uint64_t(cylinders) * 8 * 33 * 256;
    if (file.size - thd_header_size > data || (file.size - thd_header_size) % 256) return 0;
    // Its IPL or a FAT boot sector comes right after the header.
    const uint8_t* first = file.data + thd_header_size;
    if (std::memcmp(first + 4, "IPL1", 4) != 0 && !plausible_boot_sector(first, 256)) return 0;
    disk->format = "THD";
    disk->hard_disk = true;
    set_geometry(disk, cylinders, 8, 33, 256);
    return sectors_from(file, thd_header_size, data, disk, error) ? 1 : -1;
}

}  // namespace

int read_disk_image(const Bytes& file, Disk* disk, std::string* error) {
    *disk = Disk{};
    if (starts_with(file, "T98HDDIMAGE.R0", 15)) return read_nhd(file, disk, error);
    if (starts_with(file, "T98FDDIMAGE.R0", 15)) return read_nfd_r0(file, disk, error);
    if (starts_with(file, "T98FDDIMAGE.R1", 15)) return read_nfd_r1(file, disk, error);
    if (starts_with(file, "VFD1.0", 6)) return read_vfd(file, disk, error);
    if (starts_with(file, "VHD1.", 5)) return read_vhd(file, disk, error);
    if (starts_with(file, "HDIM", 4)) return read_slh(file, disk, error);
    if (int r = read_fdi(file, disk, error)) return r;
    if (int r = read_d88(file, disk, error)) return r;
    if (int r = read_dcp(file, disk, error)) return r;
    if (int r = read_thd(file, disk, error)) return r;
    if (file.size == dip_header_size + 1261568) {
        disk->format = "DIP";
        set_geometry(disk, 77, 2, 8, 1024);
        disk->sectors = slice(file, dip_header_size, 1261568);
        disk->data_offset = dip_header_size;
        return 1;
    }
    for (const Geometry& g : raw_floppies)
        if (file.size == g.bytes()) {
            disk->format = std::string("raw ") + g.name;
            set_geometry(disk, g.cylinders, g.heads, g.spt, g.sector_size);
            disk->sectors = file;
            disk->data_offset = 0;
            return 1;
        }
    // A plain hard-disk dump: the PC-98 IPL, with the partition table after it.
    if (file.size >= 1024 && std::memcmp(file.data + 4, "IPL1", 4) == 0) {
        disk->format = "raw";
        disk->hard_disk = true;
        disk->sectors = file;
        disk->data_offset = 0;
        return 1;
    }
    return 0;
}

}  // namespace containers::detail
