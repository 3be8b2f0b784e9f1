/*
 * Builds disk images and archives for tests, partly with system tools and partly byte by byte.
 * floppy(), hard_disk() and thd() create an image file in the caller's folder, fill it through
 * copy_into() and return its bytes. The header functions, such as fdi() and d88(), work in memory
 * and wrap such raw bytes, which must hold the sectors in cylinder, head and sector order and fit
 * the geometry passed with them. Commands go through shell(), which adds the output of a failing
 * one to the log, and the builder then returns an empty Blob. lzh_level0() needs no tools.
 */
#include "tests/containers/fixtures.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "tests/support/support.h"

namespace ku98::test::fixtures {
namespace {

struct Format {
    const char* name;
    Geometry g;
    const char* mkfs;  // options after the sector size
};
// The options must agree with the geometry beside them: 2HD is 77 x 2 x 8 x 1024 = 1261568 bytes,
// with 8 sectors to a track in -g 2/8. -M sets the media byte, by which a volume can be recognised
// after its boot sector is cleared.
const Format formats[] = {
    {"2HD", {77, 2, 8, 1024}, "-S 1024 -s 1 -R 1 -f 2 -r 192 -M 0xFE -g 2/8"},
    {"2HC", {80, 2, 15, 512}, "-S 512 -s 1 -R 1 -f 2 -r 224 -M 0xF9 -g 2/15"},
    {"1.44M", {80, 2, 18, 512}, "-S 512 -s 1 -R 1 -f 2 -r 224 -M 0xF0 -g 2/18"},
    {"640K", {80, 2, 8, 512}, "-S 512 -s 2 -R 1 -f 2 -r 112 -M 0xFB -g 2/8"},
    {"720K", {80, 2, 9, 512}, "-S 512 -s 2 -R 1 -f 2 -r 112 -M 0xF9 -g 2/9"},
};

// Inside single quotes the shell treats nothing as special except the closing quote. A quote in s
// therefore ends the string, adds an escaped quote and starts again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The sector size as a power of two above 128: 256 gives 1, 512 gives 2 and 1024 gives 3.
uint32_t size_code(uint32_t sector_size) {
    uint32_t n = 0;
    while ((128u << n) < sector_size) ++n;
    return n;
}

}  // namespace

// Stores the low 16 bits with the low byte first, so 1234h becomes 34h 12h. The bytes must already
// exist in b, since nothing is grown here.
void put16(Blob& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(Blob& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Looks for each tool in PATH and then in /usr/sbin, where mkfs.fat and parted are often installed
// outside the PATH of normal users. The search goes on after a miss, so that *missing names
// everything to install, separated by commas.
bool have_tools(const std::vector<std::string>& tools, std::string* missing) {
    missing->clear();
    for (const std::string& t : tools)
        if (std::system(("command -v " + t + " >/dev/null 2>&1 || test -x /usr/sbin/" + t).c_str()) != 0)
            *missing += (missing->empty() ? "" : ", ") + t;
    return missing->empty();
}

// MTOOLS_SKIP_CHECK makes mcopy and mmd accept disks whose parameters they would otherwise reject
// as unusual. The log is extended on failure only.
bool shell(const std::string& command, const std::string& folder, std::string* log) {
    const CommandRun r = run_command("PATH=$PATH:/usr/sbin MTOOLS_SKIP_CHECK=1 " + command, folder, "/dev/null");
    if (r.exit_code == 0) return true;
    *log += command + ": exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
    return false;
}

// Copies files into the FAT volume that starts offset bytes into the image, and stops at the first
// command that fails.
bool copy_into(const std::string& image, uint64_t offset, const std::map<std::string, Blob>& files,
               const std::string& folder, std::string* log) {
    // mtools takes the offset after "@@", as in hd.img@@65536. A floppy has its volume at 0 and
    // needs no suffix.
    const std::string target = quoted(image + (offset ? "@@" + std::to_string(offset) : ""));
    std::set<std::string> made;
    int n = 0;
    for (const auto& [path, bytes] : files) {
        // Visits the folders from the outside in: PICS/DEEP/DOG.KU makes PICS, then PICS/DEEP. The
        // set made keeps mmd from being run again for a folder that this call has created, which
        // would be an error.
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string dir = path.substr(0, slash);
            if (made.insert(dir).second && !shell("mmd -i " + target + " " + quoted("::" + dir), folder, log))
                return false;
        }
        // The bytes pass through a file with a neutral name, so folders in the path need not exist
        // on the host.
        const std::string local = folder + "/member" + std::to_string(n++);
        write_file(local, bytes);
        // -m keeps the file's time, so the entry on the disk gets a current date.
        if (!shell("mcopy -m -i " + target + " " + quoted(local) + " " + quoted("::" + path), folder, log))
            return false;
        std::filesystem::remove(local);
    }
    return true;
}

// Creates an empty file, formats it, copies the files in and reads it back. An unknown format is
// an error in the log.
Blob floppy(const std::string& format, const std::map<std::string, Blob>& files, const std::string& folder,
            std::string* log) {
    for (const Format& f : formats) {
        if (format != f.name) continue;
        const std::string image = folder + "/floppy.img";
        // truncate keeps the contents of an existing file, so an image of an earlier call has to
        // go first.
        std::filesystem::remove(image);
        // --invariant replaces the volume ID and times that mkfs.fat would otherwise take from the
        // clock with constants.
        if (!shell("truncate -s " + std::to_string(f.g.bytes()) + " " + quoted(image) + " && mkfs.fat -F 12 " +
                       f.mkfs + " -h 0 --invariant -n PICTURES " + quoted(image) + " >/dev/null",
                   folder, log) ||
            !copy_into(image, 0, files, folder, log))
            return {};
        return read_file(image);
    }
    *log += "no format " + format;
    return {};
}

// The header is 4096 bytes and states its own length at byte 8, which tells a reader where the
// sectors begin.
Blob fdi(const Blob& raw, const Geometry& g) {
    Blob out(4096, 0);
    put32(out, 4, g.sector_size == 1024 ? 0x90 : 0x30);
    put32(out, 8, 4096);
    put32(out, 0xC, uint32_t(raw.size()));
    put32(out, 0x10, g.sector_size);
    put32(out, 0x14, g.spt);
    put32(out, 0x18, g.heads);
    put32(out, 0x1C, g.cylinders);
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// Writes each sector behind a 16-byte record with its cylinder, head, number and size. The table
// at 20h gives the file offset of each track.
Blob d88(const Blob& raw, const Geometry& g, bool reversed) {
    const size_t tracks = size_t(g.cylinders) * g.heads;
    // The size is 20h + 164 x 4: the table has room for 164 tracks, and the entries of unused ones
    // stay 0.
    Blob out(0x2B0, 0);
    std::memcpy(out.data(), "PICTURES", 8);
    out[0x1B] = 0x20;
    for (size_t t = 0; t < tracks; ++t) {
        // Taken before the track's sectors are appended, so the current length is the track's
        // start.
        put32(out, 0x20 + t * 4, uint32_t(out.size()));
        for (uint32_t k = 0; k < g.spt; ++k) {
            // With 8 sectors to a track, the reversed order writes number 8 first and number 1
            // last.
            const uint32_t s = reversed ? g.spt - 1 - k : k;
            Blob record(16, 0);
            record[0] = uint8_t(t / g.heads);
            record[1] = uint8_t(t % g.heads);
            record[2] = uint8_t(s + 1);
            record[3] = uint8_t(size_code(g.sector_size));
            put16(record, 4, g.spt);
            put16(record, 0xE, g.sector_size);
            out.insert(out.end(), record.begin(), record.end());
            // Goes by s and not by k, so data and sector number stay together in both orders.
            // Track 1, s = 2 is read from (8 + 2) x 1024 = 10240.
            const size_t at = (t * g.spt + s) * g.sector_size;
            out.insert(out.end(), raw.begin() + long(at), raw.begin() + long(at + g.sector_size));
        }
    }
    // The total length is known only now.
    put32(out, 0x1C, uint32_t(out.size()));
    return out;
}

// The sector table has a fixed 163 x 26 slots whatever the geometry, so the header takes 68112
// bytes for any disk.
Blob nfd_r0(const Blob& raw, const Geometry& g) {
    const size_t header = 0x120 + 163 * 26 * 16 + 16;
    Blob out(header, 0);
    // 14 characters and the zero byte that ends them.
    std::memcpy(out.data(), "T98FDDIMAGE.R0", 15);
    put32(out, 0x110, uint32_t(header));
    out[0x115] = uint8_t(g.heads);
    for (size_t t = 0; t < 163; ++t)
        for (size_t s = 0; s < 26; ++s) {
            uint8_t* slot = &out[0x120 + (t * 26 + s) * 16];
            // Slots beyond the disk are marked with FFh. On a 2HD disk these are tracks from 154
            // on and, in the other tracks, slots from 8 on. Left at zero they would look like
            // sectors of cylinder 0.
            if (t >= size_t(g.cylinders) * g.heads || s >= g.spt) {
                slot[0] = 0xFF;
                continue;
            }
            slot[0] = uint8_t(t / g.heads);
            slot[1] = uint8_t(t % g.heads);
            slot[2] = uint8_t(s + 1);
            slot[3] = uint8_t(size_code(g.sector_size));
            slot[4] = 1;
            slot[10] = 0x90;
        }
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// Unlike r0, this header grows with the disk: a track has a record of 16 bytes plus 16 per sector,
// found through the offsets at 120h. A 2HD disk has 154 records of 144 bytes, which makes 960 +
// 22176 = 23136 bytes.
Blob nfd_r1(const Blob& raw, const Geometry& g) {
    const size_t tracks = size_t(g.cylinders) * g.heads;
    const size_t record = 16 + g.spt * 16;
    const size_t header = 0x3C0 + tracks * record;
    Blob out(header, 0);
    std::memcpy(out.data(), "T98FDDIMAGE.R1", 15);
    put32(out, 0x110, uint32_t(header));
    out[0x115] = uint8_t(g.heads);
    for (size_t t = 0; t < tracks; ++t) {
        const size_t at = 0x3C0 + t * record;
        put32(out, 0x120 + t * 4, uint32_t(at));
        put16(out, at, g.spt);
        for (uint32_t s = 0; s < g.spt; ++s) {
            uint8_t* id = &out[at + 16 + s * 16];
            id[0] = uint8_t(t / g.heads);
            id[1] = uint8_t(t % g.heads);
            id[2] = uint8_t(s + 1);
            id[3] = uint8_t(size_code(g.sector_size));
            id[4] = 1;
            id[11] = 0x90;
        }
    }
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// The table has 160 x 26 entries of 12 bytes, and each used one carries the offset of its sector's
// data.
Blob vfd(const Blob& raw, const Geometry& g) {
    Blob out(0xC3FC, 0);
    std::memcpy(out.data(), "VFD1.00", 8);
    for (size_t t = 0; t < 160; ++t)
        for (size_t s = 0; s < 26; ++s) {
            uint8_t* e = &out[0xDC + (t * 26 + s) * 12];
            if (t >= size_t(g.cylinders) * g.heads || s >= g.spt) {
                e[0] = 0xFF;
                continue;
            }
            e[0] = uint8_t(t / g.heads);
            e[1] = uint8_t(t % g.heads);
            e[2] = uint8_t(s + 1);
            e[3] = uint8_t(size_code(g.sector_size));
            e[4] = 0xFF;
            e[7] = 1;
        }
    // Offsets are absolute: set them once the header's size is known.
    for (size_t t = 0; t < size_t(g.cylinders) * g.heads; ++t)
        for (size_t s = 0; s < g.spt; ++s) {
            const size_t e = 0xDC + (t * 26 + s) * 12;
            // The sectors lie without gaps behind the header, so track 1, sector 0 of a 2HD disk
            // is at 50172 + 8192 = 58364.
            const uint32_t offset = uint32_t(0xC3FC + (t * g.spt + s) * g.sector_size);
            for (int i = 0; i < 4; ++i) out[e + 8 + i] = uint8_t(offset >> (8 * i));
        }
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

Blob dcp(const Blob& raw) {
    Blob out(0xA2, 0);
    out[0] = 0x01;
    // One byte per track marks it as present. The count is that of a 2HD disk, 77 x 2, so raw must
    // be one.
    for (size_t t = 0; t < 154; ++t) out[1 + t] = 1;
    out[0xA1] = 1;
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// No field is filled in, so a reader has nothing but the length and the volume behind the header
// to go by.
Blob dip(const Blob& raw) {
    Blob out(256, 0);
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// Partitions a 40 MiB disk, formats each partition and fills the first. hd.img is left in the
// folder, so a caller can add files to the second one with copy_into().
Blob hard_disk(const std::map<std::string, Blob>& files, bool two, const std::string& folder, std::string* log) {
    const std::string image = folder + "/hd.img";
    std::filesystem::remove(image);
    // Heads and sectors count from 0, so an end of 3,31 is the last sector of a cylinder. The
    // ranges must match those in list below.
    std::string parts = two ? "mkpart primary fat16 1,0,0 319,3,31 mkpart primary fat16 320,0,0 639,3,31"
                            : "mkpart primary fat16 1,0,0 639,3,31";
    if (!shell("truncate -s 40M " + quoted(image) + " && parted -s " + quoted(image) + " mklabel pc98 unit chs " +
                   parts + " set 1 boot on name 1 MS-DOS",
               folder, log))
        return {};
    // One partition: cylinders 1 to 639 of 4 x 32 x 512 = 65536 bytes each.
    struct Part { uint32_t first, last; };
    std::vector<Part> list = two ? std::vector<Part>{{1, 319}, {320, 639}} : std::vector<Part>{{1, 639}};
    for (const Part& p : list) {
        const uint64_t start = uint64_t(p.first) * 65536, size = uint64_t(p.last - p.first + 1) * 65536;
        // The units differ: -h counts 512-byte sectors, --offset counts the file system's
        // 1024-byte sectors, and the length is in blocks of 1024 bytes. A partition from cylinder
        // 1 to 319 gives 128, 64 and 20416.
        if (!shell("mkfs.fat -F 16 -S 1024 -s 2 -f 2 -r 512 -M 0xF8 -g 4/32 -h " + std::to_string(start / 512) +
                       " --invariant --offset=" + std::to_string(start / 1024) + " " + quoted(image) + " " +
                       std::to_string(size / 1024) + " >/dev/null",
                   folder, log))
            return {};
    }
    if (!copy_into(image, first_partition, files, folder, log)) return {};
    return read_file(image);
}

// The fields are at fixed places behind the signature, and the data starts at 512, as the field at
// 110h says.
Blob nhd(const Blob& raw, const Geometry& g) {
    Blob out(512, 0);
    std::memcpy(out.data(), "T98HDDIMAGE.R0", 15);
    put32(out, 0x110, 512);
    put32(out, 0x114, g.cylinders);
    put16(out, 0x118, g.heads);
    put16(out, 0x11A, g.spt);
    put16(out, 0x11C, g.sector_size);
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

Blob hdi(const Blob& raw, const Geometry& g) {
    Blob out(4096, 0);
    put32(out, 8, 4096);
    put32(out, 0xC, uint32_t(raw.size()));
    put32(out, 0x10, g.sector_size);
    put32(out, 0x14, g.spt);
    put32(out, 0x18, g.heads);
    put32(out, 0x1C, g.cylinders);
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

Blob vhd(const Blob& raw, const Geometry& g) {
    Blob out(0xDC, 0);
    std::memcpy(out.data(), "VHD1.00", 8);
    // The size in MiB, rounded down: 40 for the disk that hard_disk() makes.
    put16(out, 0x8C, uint32_t(raw.size() >> 20));
    put16(out, 0x8E, g.sector_size);
    out[0x90] = uint8_t(g.spt);
    out[0x91] = uint8_t(g.heads);
    put16(out, 0x92, g.cylinders);
    put32(out, 0x94, uint32_t(raw.size() / g.sector_size));
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

Blob slh(const Blob& raw, const Geometry& g) {
    Blob out(512, 0);
    // Four characters without a closing zero, because the size field follows at byte 4.
    std::memcpy(out.data(), "HDIM", 4);
    put32(out, 4, uint32_t(raw.size()));
    put32(out, 0x0C, g.sector_size);
    put32(out, 0x10, g.cylinders);
    put32(out, 0x14, g.heads);
    put32(out, 0x18, g.spt);
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// Writes the partition table by hand, then formats and fills the volume in it.
Blob thd(const std::map<std::string, Blob>& files, const std::string& folder, std::string* log) {
    // A cylinder is 8 heads x 33 sectors x 256 bytes = 67584 bytes.
    const uint32_t cylinders = 20, cylinder = 8 * 33 * 256;
    const std::string image = folder + "/thd.img";
    Blob raw(size_t(cylinders) * cylinder, 0);
    std::memcpy(&raw[4], "IPL1", 4);
    raw[0xFE] = 0x55;
    raw[0xFF] = 0xAA;
    // The table starts in the disk's second sector, at byte 256.
    uint8_t* e = &raw[0x100];
    e[0] = 0xA0;
    e[1] = 0x81;
    e[10] = 1;   // start cylinder 1, head 0, sector 0
    e[14] = cylinders - 1;
    std::memcpy(e + 16, "MS-DOS 3.30     ", 16);
    // The file has to exist with its table before mkfs.fat runs, since that writes at an offset
    // into it. One cylinder is 264 sectors for -h and 66 blocks for --offset; the volume gets the
    // other 19 cylinders, 1254 blocks.
    write_file(image, raw);
    if (!shell("mkfs.fat -F 12 -S 1024 -s 1 -f 2 -r 128 -M 0xF8 -g 8/33 -h " + std::to_string(cylinder / 256) +
                   " --invariant --offset=" + std::to_string(cylinder / 1024) + " " + quoted(image) + " " +
                   std::to_string((cylinders - 1) * cylinder / 1024) + " >/dev/null",
               folder, log) ||
        !copy_into(image, cylinder, files, folder, log))
        return {};
    // The header carries the number of cylinders and nothing else.
    Blob out(256, 0);
    put16(out, 0, cylinders);
    const Blob filled = read_file(image);
    out.insert(out.end(), filled.begin(), filled.end());
    return out;
}

// Writes members uncompressed with level 0 headers. The header's length has to fit in one byte,
// which limits a name to 233 bytes; folders in it are separated as the caller wrote them.
Blob lzh_level0(const std::vector<std::pair<std::string, Blob>>& members) {
    Blob out;
    for (const auto& [name, data] : members) {
        Blob h(22 + name.size(), 0);
        h[0] = uint8_t(h.size() - 2);
        std::memcpy(&h[2], "-lh0-", 5);
        // Packed and original size are equal because -lh0- stores the data as it is.
        put32(h, 7, uint32_t(data.size()));
        put32(h, 11, uint32_t(data.size()));
        put32(h, 15, 0x22210800);  // 1997-01-01 01:00 as DOS stores it
        h[19] = 0x20;
        h[20] = 0;
        h[21] = uint8_t(name.size());
        std::memcpy(&h[22], name.data(), name.size());
        Blob crc_field(2, 0);
        uint16_t crc = 0;
        for (uint8_t byte : data) {
            // CRC-16 over the original data, lowest bit first, starting from 0. A single byte 01h
            // gives C0C1h.
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = crc & 1 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
        put16(crc_field, 0, crc);
        h.insert(h.end(), crc_field.begin(), crc_field.end());
        // The length counts neither itself nor the checksum byte, and now includes the CRC: 22
        // plus the length of the name.
        h[0] = uint8_t(h.size() - 2);
        uint8_t sum = 0;
        // The checksum covers everything from byte 2 on, so it has to come after the CRC is in
        // place.
        for (size_t i = 2; i < h.size(); ++i) sum = uint8_t(sum + h[i]);
        h[1] = sum;
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    // A header length of 0 ends the archive.
    out.push_back(0);
    return out;
}

}  // namespace ku98::test::fixtures
