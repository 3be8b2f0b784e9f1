// SPDX-License-Identifier: MIT
// The container layer on images and archives made by the tools that make
// them in real life, wrapped in the PC-98 image formats' headers, and on
// damaged ones.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "containers/containers.h"
#include "tests/containers/fixtures.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

using fixtures::Blob;

// The same size and seed give the same bytes, so a test can compare contents without keeping a
// file. Repeats are unlikely in noise, so a sector read from the wrong place shows up as a
// difference.
Blob noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Blob b(size);
    for (uint8_t& v : b) v = uint8_t(random());
    return b;
}

containers::Bytes bytes_of(const Blob& b) { return containers::Bytes::copy_of(b); }

// The outcome of one open: error has a meaning when ok is false, and c when it is true.
struct Opened {
    bool ok = false;
    std::string error;
    containers::Container c;
};

Opened open_blob(const Blob& b, const std::string& name = "image") {
    Opened o;
    o.ok = containers::open(bytes_of(b), name, &o.c, &o.error);
    return o;
}

// Finds and reads one file, and returns an empty Blob on failure. The reason is appended to
// *error, not assigned, so a caller can pass a string that already holds other messages. An empty
// file would look like a failure here, which is why the fixtures' files have at least one byte.
Blob content(const containers::Container& c, const std::string& path, std::string* error = nullptr) {
    const containers::Entry* e = containers::find(c, path);
    if (!e) {
        if (error) *error += "no entry " + path;
        return {};
    }
    containers::Bytes out;
    std::string fault;
    if (!containers::read(c, *e, &out, &fault)) {
        if (error) *error += fault;
        return {};
    }
    return Blob(out.data, out.data + out.size);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// Replaces the first 11-byte directory name old_name in image by new_name.
bool rename_entry(Blob& image, const char* old_name, const std::string& new_name) {
    // A directory entry starts with its name as 8 + 3 characters padded with blanks and without
    // the dot, so "KANJI.KU" is searched for as "KANJI   KU ".
    auto at = std::search(image.begin(), image.end(), old_name, old_name + 11);
    if (at == image.end()) return false;
    // new_name must be 11 bytes as well: a longer one would run into the attribute byte that
    // follows the name, and a shorter one would leave the end of the old name in place.
    std::copy(new_name.begin(), new_name.end(), at);
    return true;
}

// A macro, so that KU98_CANNOT_RUN expands in the body of the test itself. The do/while (0) makes
// a use with its semicolon a single statement.
#define NEEDS_TOOLS(...)                                                           \
    do {                                                                           \
        std::string missing;                                                       \
        if (!fixtures::have_tools({__VA_ARGS__}, &missing))                        \
            KU98_CANNOT_RUN("needs " + missing + " to make the fixtures");         \
    } while (0)

// GoogleTest builds a new fixture for each test, so tests share neither the folder nor the log.
// log_ collects what failed commands printed, and the assertions after a fixture is built show it.
class ContainersTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string log_;
    // On a disk with clusters of 1024 bytes these take 3, 9, 1 and 3 clusters, so there are chains
    // to follow as well as a file that fills one byte of its cluster. The 9000 bytes need nine
    // because eight hold only 8192.
    const Blob girl_ = noise(3000, 1), cat_ = noise(9000, 2), dog_ = noise(1, 3), kanji_ = noise(2500, 4);
    // KANJI.KU and E5NAME.KU are plain names that the tools can write; floppy_2hd() then replaces
    // them in the image.
    std::map<std::string, Blob> files() const {
        return {{"GIRL.KU", girl_}, {"PICS/CAT.KU", cat_}, {"PICS/DEEP/DOG.KU", dog_}, {"KANJI.KU", kanji_},
                {"E5NAME.KU", dog_}};
    }
    // A 2HD floppy with the files, two of them renamed to Shift-JIS names
    // by patching the folder: 漢字.KU, and 蝓.KU whose lead byte E5h is
    // stored as 05h.
    Blob floppy_2hd() {
        // An empty Blob means that the tools failed. The caller has to check for it before
        // wrapping the image, as the wrappers copy sectors from it by position.
        Blob raw = fixtures::floppy("2HD", files(), dir_.path(), &log_);
        if (raw.empty()) return raw;
        EXPECT_TRUE(rename_entry(raw, "KANJI   KU ", "\x8A\xBF\x8E\x9A    KU "));
        // FAT marks a deleted entry with E5h in the first byte of its name, so a real name that
        // begins with this byte has to be stored in another way.
        EXPECT_TRUE(rename_entry(raw, "E5NAME  KU ", "\x05\x9F      KU "));
        return raw;
    }
    // Checks the complete listing, the contents and the kept details of the disk that floppy_2hd()
    // makes. The ASSERT inside ends this helper and not the test that called it.
    void expect_floppy_files(const containers::Container& c) {
        std::vector<std::string> paths;
        // The slash added to folders makes the comparison cover an entry's kind as well as its
        // path.
        for (const containers::Entry& e : c.entries) paths.push_back(e.path + (e.is_folder() ? "/" : ""));
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, (std::vector<std::string>{"GIRL.KU", "PICS/", "PICS/CAT.KU", "PICS/DEEP/", "PICS/DEEP/DOG.KU",
                                                   "漢字.KU", "蝓.KU"}))
            << c.description;
        EXPECT_EQ(content(c, "GIRL.KU"), girl_);
        // Asked for in lower case on purpose: the lookup has to ignore case.
        EXPECT_EQ(content(c, "pics/cat.ku"), cat_);
        EXPECT_EQ(content(c, "PICS/DEEP/DOG.KU"), dog_);
        EXPECT_EQ(content(c, "漢字.KU"), kanji_);
        EXPECT_EQ(content(c, "蝓.KU"), dog_);
        const containers::Entry* kanji = containers::find(c, "漢字.KU");
        ASSERT_NE(kanji, nullptr);
        // stored holds the names as the disk has them, one element per path component, still in
        // Shift-JIS; path holds them in UTF-8.
        EXPECT_EQ(kanji->stored.back(), "\x8A\xBF\x8E\x9A.KU");
        EXPECT_EQ(kanji->size, kanji_.size());
        EXPECT_TRUE(kanji->name_problem.empty());
        // FAT dates count years from 1980, so an earlier one would mean that the field was decoded
        // wrongly.
        EXPECT_GE(kanji->date.year, 1980);
        // The 05h on the disk has to come back as E5h in the stored name too, not just in the
        // decoded path.
        EXPECT_EQ(containers::find(c, "蝓.KU")->stored.back(), "\xE5\x9F.KU");
    }
};

// Wraps one raw floppy in the different headers and expects the same files from each. D88 comes
// twice: with the sectors of a track in ascending and in descending order, so a reader that
// ignores sector numbers fails the second.
TEST_F(ContainersTest, EveryFloppyContainerGivesTheSameFiles) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    const Blob raw = floppy_2hd();
    // The wrappers below cut the raw image up by the geometry, so an empty one must stop the test
    // here.
    ASSERT_FALSE(raw.empty()) << log_;
    const fixtures::Geometry& g = fixtures::floppy_2hd;
    const struct {
        const char* format;
        Blob image;
    } cases[] = {
        {"raw 2HD", raw},
        {"FDI", fixtures::fdi(raw, g)},
        {"D88", fixtures::d88(raw, g, false)},
        {"D88", fixtures::d88(raw, g, true)},
        {"NFD r0", fixtures::nfd_r0(raw, g)},
        {"NFD r1", fixtures::nfd_r1(raw, g)},
        {"FDD", fixtures::vfd(raw, g)},
        {"DCP", fixtures::dcp(raw)},
        {"DIP", fixtures::dip(raw)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(containers::detect(bytes_of(c.image)), containers::Kind::floppy_image);
        const Opened o = open_blob(c.image);
        ASSERT_TRUE(o.ok) << o.error;
        // rfind with position 0 matches at the start only, which makes this a test for a prefix.
        EXPECT_EQ(o.c.description.rfind(std::string(c.format) + " floppy image", 0), 0u) << o.c.description;
        EXPECT_NE(o.c.description.find("FAT12, 1024-byte sectors"), std::string::npos) << o.c.description;
        EXPECT_TRUE(o.c.problems.empty()) << joined(o.c.problems);
        expect_floppy_files(o.c);
    }
}

// Opens each format twice: with the boot sector that mkfs.fat wrote, then with it cleared.
TEST_F(ContainersTest, OtherFloppyFormatsAndVolumesWithoutABpb) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    for (const char* format : {"2HD", "2HC", "1.44M", "640K", "720K"}) {
        SCOPED_TRACE(format);
        Blob raw = fixtures::floppy(format, {{"A.KU", girl_}}, dir_.path(), &log_);
        ASSERT_FALSE(raw.empty()) << log_;
        Opened o = open_blob(raw);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(content(o.c, "A.KU"), girl_);
        // A game disk's boot sector: no BPB and no 55AAh. The layout comes
        // from the image's size and the media byte that starts the FAT.
        std::fill(raw.begin(), raw.begin() + 512, uint8_t(0));
        // The 512 cleared bytes end before the FAT in each format: it starts at byte 512 on disks
        // with 512-byte sectors and at 1024 on the 2HD one. Its media byte is therefore still
        // there to be found.
        o = open_blob(raw);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(content(o.c, "A.KU"), girl_);
        EXPECT_TRUE(o.c.problems.empty()) << joined(o.c.problems);
        // The description names the two 2DD formats with their density in front, so "640K" is
        // expected as "standard 2DD 640K". The comparison goes through std::string because == on
        // two char pointers would compare addresses.
        EXPECT_NE(o.c.description.find(std::string("standard ") + (format == std::string("640K") ? "2DD 640K"
                                                                  : format == std::string("720K") ? "2DD 720K"
                                                                                                  : format)),
                  std::string::npos)
            << o.c.description;
    }
}

// The same disk with one partition, bare and in four wrappers. With a single volume the files sit
// at the top of the listing, without a partition folder in front.
TEST_F(ContainersTest, HardDiskImagesWithAPartitionTable) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd", "parted");
    const Blob raw = fixtures::hard_disk({{"GIRL.KU", girl_}, {"PICS/CAT.KU", cat_}}, false, dir_.path(), &log_);
    ASSERT_FALSE(raw.empty()) << log_;
    const fixtures::Geometry& g = fixtures::hard_disk_geometry;
    const struct {
        const char* format;
        Blob image;
    } cases[] = {
        {"raw", raw},
        {"NHD", fixtures::nhd(raw, g)},
        {"HDI", fixtures::hdi(raw, g)},
        {"Virtual98 HDD", fixtures::vhd(raw, g)},
        {"SLH", fixtures::slh(raw, g)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(containers::detect(bytes_of(c.image)), containers::Kind::hard_disk);
        const Opened o = open_blob(c.image);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.c.description.rfind(std::string(c.format) + " hard-disk image", 0), 0u) << o.c.description;
        // FAT's own sector size is checked here. It is 1024 bytes although the disk is addressed
        // in sectors of 512, so the two must not be mixed up when a cluster is located.
        EXPECT_NE(o.c.description.find("FAT16, 1024-byte sectors"), std::string::npos) << o.c.description;
        EXPECT_TRUE(o.c.problems.empty()) << joined(o.c.problems);
        EXPECT_EQ(content(o.c, "GIRL.KU"), girl_);
        EXPECT_EQ(content(o.c, "PICS/CAT.KU"), cat_);
    }
}

TEST_F(ContainersTest, EachPartitionIsAVolumeOfItsOwn) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd", "parted");
    Blob raw = fixtures::hard_disk({{"GIRL.KU", girl_}}, true, dir_.path(), &log_);
    ASSERT_FALSE(raw.empty()) << log_;
    // hard_disk() fills the first partition and leaves the second formatted but empty. The second
    // starts at cylinder 320, and a cylinder has 65536 bytes, so its volume begins at byte
    // 20971520.
    ASSERT_TRUE(fixtures::copy_into(dir_.file("hd.img"), 320 * 65536, {{"CAT.KU", cat_}}, dir_.path(), &log_)) << log_;
    // copy_into() changed the file and not the Blob, so the image is read again.
    raw = read_file(dir_.file("hd.img"));
    const Opened o = open_blob(fixtures::hdi(raw, fixtures::hard_disk_geometry));
    ASSERT_TRUE(o.ok) << o.error;
    // With two volumes each gets a folder, numbered from 1, which keeps equal names on different
    // partitions apart.
    EXPECT_EQ(content(o.c, "partition1/GIRL.KU"), girl_);
    EXPECT_EQ(content(o.c, "partition2/CAT.KU"), cat_);
}

// Checks a FAT volume on a disk with 33 sectors of 256 bytes to a track, first with its THD header
// and then without.
TEST_F(ContainersTest, DisksOf256ByteSectors) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    const Blob image = fixtures::thd({{"GIRL.KU", girl_}}, dir_.path(), &log_);
    ASSERT_FALSE(image.empty()) << log_;
    const Opened o = open_blob(image);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.c.description.rfind("THD hard-disk image", 0), 0u) << o.c.description;
    EXPECT_EQ(content(o.c, "GIRL.KU"), girl_);
    // The same disk as a plain dump: the geometry is found from where the
    // FAT boot sector's hidden sectors say it starts.
    const Opened plain = open_blob(Blob(image.begin() + 256, image.end()));
    // Dropping 256 bytes removes the whole THD header. The boot sector gives 264 hidden sectors,
    // which is one cylinder of 8 heads x 33 sectors, and that matches the partition's start at
    // cylinder 1.
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(content(plain.c, "GIRL.KU"), girl_);
}

// The FAT entry of cluster c in a FAT12 whose first copy starts at fat.
void set_fat12(Blob& image, size_t fat, uint32_t c, uint32_t v) {
    // Two 12-bit entries share three bytes, so entry c starts at byte c x 1.5, rounded down.
    // Clusters 4 and 5 start at bytes 6 and 7.
    const size_t at = fat + c + c / 2;
    // An odd entry owns the high half of its first byte and the whole next one. Setting cluster 5
    // to 123h puts 3 in the high half of byte 7 and 12h in byte 8. The low half of byte 7 belongs
    // to cluster 4 and has to be kept.
    if (c & 1) {
        image[at] = uint8_t((image[at] & 0x0F) | (v << 4));
        image[at + 1] = uint8_t(v >> 4);
    } else {
        // An even entry is the mirror image: 123h for cluster 4 stores 23h in byte 6 and 1 in the
        // low half of byte 7, whose high half belongs to cluster 5.
        image[at] = uint8_t(v);
        image[at + 1] = uint8_t((image[at + 1] & 0xF0) | ((v >> 8) & 0x0F));
    }
}

// Reads the start cluster from bytes 26 and 27 of the directory entry, low byte first. The name
// must be present in the image, in its padded form of 11 characters.
uint32_t first_cluster(const Blob& image, const char* name) {
    auto at = std::search(image.begin(), image.end(), name, name + 11);
    return uint32_t(at[26] | at[27] << 8);
}

// Damages a fresh copy of one good floppy in a different way per case. The volume still has to
// open; the fault is reported when the file is read or, for the folder, in the listing's problems.
TEST_F(ContainersTest, DamagedVolumesGiveClearErrorsAndKeepTheRest) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    const Blob raw = fixtures::floppy("2HD", {{"GIRL.KU", girl_}, {"CAT.KU", cat_}, {"SUB/DOG.KU", dog_}},
                                      dir_.path(), &log_);
    ASSERT_FALSE(raw.empty()) << log_;
    const size_t fat = 1024;  // the 2HD FAT starts at sector 1
    // The cases change links at cat + 2 and cat + 3. This relies on the copy to an empty disk
    // giving CAT.KU nine consecutive clusters.
    const uint32_t cat = first_cluster(raw, "CAT     KU "), sub = first_cluster(raw, "SUB        ");
    struct Case {
        const char* fault;
        std::function<void(Blob&)> damage;
        const char* path;
        const char* error;  // from reading path, or in the listing's problems
    };
    // The numbers follow from the disk: 77 x 2 x 8 = 1232 sectors of 1024 bytes put cluster 4000
    // and a size of 2000000 out of reach. FFFh ends a chain, so CAT.KU stops after one cluster of
    // nine. Its size field is at byte 28 of the entry. An image cut to 12 sectors keeps a single
    // data cluster.
    const Case cases[] = {
        {"chain loops", [&](Blob& b) { set_fat12(b, fat, cat + 3, cat + 1); }, "CAT.KU", "loops at cluster"},
        {"chain leaves the volume", [&](Blob& b) { set_fat12(b, fat, cat + 2, 4000); }, "CAT.KU",
         "cluster 4000, outside the volume"},
        {"chain ends early", [&](Blob& b) { set_fat12(b, fat, cat, 0xFFF); }, "CAT.KU", "ends after 1 of its 9"},
        {"size beyond the volume", [&](Blob& b) { fixtures::put32(b, size_t(std::search(b.begin(), b.end(), "CAT     KU ", "CAT     KU " + 11) - b.begin()) + 28, 2000000); },
         "CAT.KU", "more than the volume holds"},
        {"folder loop", [&](Blob& b) {
             // SUB's own "." entry becomes a folder named LOOP: SUB inside SUB.
             const size_t at = 1024 * (11 + sub - 2);
             // The data area starts at sector 11, after the boot sector, two FATs of 2 sectors and
             // 6 sectors for 192 root entries of 32 bytes. Clusters count from 2, hence sub - 2.
             // The "." entry already is a folder that points to SUB's own cluster, so a new name
             // is enough to make the loop.
             std::memcpy(&b[at], "LOOP       ", 11);
         }, nullptr, "a loop"},
        {"image cut short", [&](Blob& b) { b.resize(1024 * 12); }, "CAT.KU", "past the end of the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Blob image = raw;
        c.damage(image);
        const Opened o = open_blob(image);
        ASSERT_TRUE(o.ok) << o.error;
        if (c.path) {
            std::string error;
            EXPECT_TRUE(content(o.c, c.path, &error).empty());
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_NE(joined(o.c.problems).find(c.error), std::string::npos) << joined(o.c.problems);
        }
        // What the damage did not touch is still read.
        if (image.size() == raw.size()) {
            // The cut image is left out: GIRL.KU needs three clusters, and one is left in it.
            EXPECT_EQ(content(o.c, "GIRL.KU"), girl_);
        }
    }
}

// Here the wrappers' headers and the partition table are damaged, not the FAT volume. What the
// open, the listing and the read report is joined into one text, so a case need not say at which
// stage its fault is noticed.
TEST_F(ContainersTest, DamagedImageHeadersAndTables) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd", "parted");
    const Blob floppy = fixtures::floppy("2HD", {{"GIRL.KU", girl_}}, dir_.path(), &log_);
    const Blob disk = fixtures::hard_disk({{"GIRL.KU", girl_}}, false, dir_.path(), &log_);
    ASSERT_FALSE(floppy.empty() || disk.empty()) << log_;
    const fixtures::Geometry& hg = fixtures::hard_disk_geometry;
    struct Case {
        const char* fault;
        Blob image;
        const char* error;  // in the open's error, the problems or the error reading GIRL.KU
    };
    Blob outside = fixtures::nhd(disk, hg);
    // The first 512 skips the NHD header and the second the disk's first sector. The table
    // follows, and byte 10 of its first entry holds the start cylinder.
    fixtures::put16(outside, 512 + 512 + 10, 60000);  // partition 1 starts at cylinder 60000
    Blob d88_outside = fixtures::d88(floppy, fixtures::floppy_2hd, false);
    // Only track 0 is left inside the file: the volume's FAT lies beyond it.
    for (size_t t = 0; t < 154; ++t) fixtures::put32(d88_outside, 0x20 + t * 4, 0x7FFFFF00);
    // Gives track 0 its true offset back, the first byte after the D88 header.
    fixtures::put32(d88_outside, 0x20, 0x2B0);
    // Keeps the header and four records of 16 + 1024 bytes. The volume's sectors 0 to 3 survive,
    // while the root folder starts at sector 5.
    d88_outside.resize(0x2B0 + 4 * (16 + 1024));
    // The header's file size has to follow the cut, or the case would test a wrong size instead of
    // the missing tracks.
    fixtures::put32(d88_outside, 0x1C, uint32_t(d88_outside.size()));
    // Byte 4 of a record is the number of sectors in the track, written as 8 by d88(). Lowering it
    // to 4 makes the shortened track consistent in itself.
    for (size_t r = 0; r < 4; ++r) d88_outside[0x2B0 + r * (16 + 1024) + 4] = 4;
    // A track that starts past the disk's end, after the last one inside.
    Blob d88_past_end = fixtures::d88(floppy, fixtures::floppy_2hd, false);
    // A 2HD disk has 77 x 2 = 154 tracks, so 153 is the last one.
    fixtures::put32(d88_past_end, 0x20 + 153 * 4, uint32_t(d88_past_end.size() + 5000));
    Blob nhd_geometry = fixtures::nhd(disk, hg);
    // 11Ch is the NHD header's sector size; 3000 is not a power of two.
    fixtures::put16(nhd_geometry, 0x11C, 3000);
    // 4096 bytes of disk behind a header that is then made to claim FFFFFFFFh cylinders.
    Blob nhd_huge = fixtures::nhd(Blob(disk.begin(), disk.begin() + 4096), hg);
    fixtures::put32(nhd_huge, 0x114, 0xFFFFFFFF);
    Blob nfd_short = fixtures::nfd_r0(floppy, fixtures::floppy_2hd);
    // The full NFD r0 header takes 68112 bytes, so the file ends inside the sector table.
    nfd_short.resize(4000);
    const Case cases[] = {
        {"partition outside the image", outside, "no FAT volume where the table puts it"},
        {"track offsets outside the file", d88_outside, "root folder: it is cut short by the end of the image"},
        {"a track past the disk's end", d88_past_end, "GIRL.KU"},
        {"absurd sector size", nhd_geometry, "geometry is not usable"},
        {"huge declared size", nhd_huge, "declares"},
        {"truncated sector table", nfd_short, "shorter than its sector table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Opened o = open_blob(c.image);
        std::string said = o.error + joined(o.c.problems);
        // content() adds its own error to said. A complete read adds "GIRL.KU read" instead, which
        // gives the case of the track past the disk's end its text to find.
        if (o.ok) said += std::string(content(o.c, "GIRL.KU", &said) == girl_ ? "GIRL.KU read" : "");
        EXPECT_NE(said.find(c.error), std::string::npos) << said;
    }
}

// Checks one folder tree in four archive types, both by single lookups and in one sequential pass.
TEST_F(ContainersTest, ArchivesWithFoldersAndCompressedTar) {
    NEEDS_TOOLS("zip", "tar", "genisoimage");
    write_file(dir_.file("GIRL.KU"), girl_);
    std::filesystem::create_directories(dir_.file("PICS"));
    write_file(dir_.file("PICS/CAT.KU"), cat_);
    // genisoimage puts the contents of a folder argument at the root of the disc, so PICS=PICS
    // with -graft-points is needed to keep the folder itself.
    ASSERT_TRUE(fixtures::shell("zip -q -r a.zip GIRL.KU PICS && tar czf a.tgz GIRL.KU PICS && "
                                "tar cJf a.txz GIRL.KU PICS && genisoimage -quiet -r -graft-points -o a.iso GIRL.KU PICS=PICS",
                                dir_.path(), &log_))
        << log_;
    for (const char* name : {"a.zip", "a.tgz", "a.txz", "a.iso"}) {
        SCOPED_TRACE(name);
        const Blob archive = read_file(dir_.file(name));
        EXPECT_EQ(containers::detect(bytes_of(archive)), containers::Kind::archive);
        const Opened o = open_blob(archive);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(content(o.c, "GIRL.KU"), girl_);
        EXPECT_EQ(content(o.c, "PICS/CAT.KU"), cat_);
        // One pass over the archive reads every file.
        std::vector<std::string> read;
        // Entries that come without bytes are not recorded, so the list compared below has to
        // consist of the two files with their full sizes.
        containers::read_all(o.c, [&](const containers::Entry& e, const containers::Bytes* b, const std::string&) {
            if (b) read.push_back(e.path + ":" + std::to_string(b->size));
            return true;
        });
        // Archivers store members in different orders, so the list is sorted before it is
        // compared.
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, (std::vector<std::string>{"GIRL.KU:3000", "PICS/CAT.KU:9000"}));
    }
}

// Covers three compression methods at three header levels, nine archives in all, and then one
// archive built by hand.
TEST_F(ContainersTest, LzhArchivesWithShiftJisNames) {
    NEEDS_TOOLS("jlha");
    // Text compresses, so the archiver uses the method asked for.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 37) + " of a picture's notes\n";
    const Blob notes(text.begin(), text.end());
    std::filesystem::create_directories(dir_.file("写真"));
    write_file(dir_.file("写真/漢字.KU"), girl_);
    write_file(dir_.file("NOTES.TXT"), notes);
    // Method 5 at level 1 runs as "jlha ay1o5" and writes a51.lzh.
    for (const char* method : {"5", "6", "7"})
        for (const char* level : {"0", "1", "2"}) {
            const std::string name = std::string("a") + method + level + ".lzh";
            SCOPED_TRACE(name);
            ASSERT_TRUE(fixtures::shell(std::string("jlha ay") + level + "o" + method + " " + name +
                                            " 写真/漢字.KU NOTES.TXT >/dev/null",
                                        dir_.path(), &log_))
                << log_;
            const Blob archive = read_file(dir_.file(name));
            // The method's signature must occur in the archive, or the case could pass on members
            // that were merely stored.
            const std::string lh = std::string("-lh") + method + "-";
            EXPECT_NE(std::search(archive.begin(), archive.end(), lh.begin(), lh.end()), archive.end());
            const Opened o = open_blob(archive);
            ASSERT_TRUE(o.ok) << o.error;
            EXPECT_EQ(content(o.c, "写真/漢字.KU"), girl_);
            EXPECT_EQ(content(o.c, "NOTES.TXT"), notes);
            const containers::Entry* e = containers::find(o.c, "写真/漢字.KU");
            ASSERT_NE(e, nullptr);
            // Folder and file name are separate elements even though the header keeps them
            // together, and both stay in Shift-JIS.
            EXPECT_EQ(e->stored, (std::vector<std::string>{"\x8E\xCA\x90\x5E", "\x8A\xBF\x8E\x9A.KU"}));
        }
    // Level 0 as DOS archivers wrote it: "\" between folders, and a name
    // whose second byte is 5Ch (表) that is no separator.
    const Blob archive = fixtures::lzh_level0({{"\x8E\xCA\x90\x5E\\\x95\x5C.KU", girl_}});
    const Opened o = open_blob(archive);
    ASSERT_TRUE(o.ok) << o.error;
    // The bytes are 5Ch, 95h, 5Ch. The first is the separator, while the last is the second half
    // of a two-byte character, so the splitter has to step over whole characters.
    EXPECT_EQ(content(o.c, "写真/表.KU"), girl_);
}

// Names that could lead outside the target folder or upset a terminal stay in the listing, but
// with a name_problem that says why. A good name has none.
TEST_F(ContainersTest, UnsafeArchiveNamesAreMarked) {
    NEEDS_TOOLS("python3");
    // tar members named as an attacker likes, written by Python's tarfile.
    write_file(dir_.file("make.py"), [] {
        // Escapes pass through two languages: four backslashes here are two in the Python source
        // and one in the archive. The latin-1 encoding makes tarfile write FFh and FEh as those
        // single bytes.
        const std::string s =
            "import io, tarfile\n"
            "t = tarfile.open('evil.tar', 'w', format=tarfile.GNU_FORMAT, encoding='latin-1')\n"
            "for n in ['../UP.KU', '/ABS.KU', 'A/../../UP2.KU', 'CTL\\x1b[2J.KU', 'BACK\\\\SLASH.KU', "
            "'\\xff\\xfe.KU', 'GOOD.KU']:\n"
            "    i = tarfile.TarInfo(n); i.size = 3; t.addfile(i, io.BytesIO(b'abc'))\n"
            "t.close()\n";
        return Blob(s.begin(), s.end());
    }());
    ASSERT_TRUE(fixtures::shell("python3 make.py", dir_.path(), &log_)) << log_;
    const Opened o = open_blob(read_file(dir_.file("evil.tar")));
    ASSERT_TRUE(o.ok) << o.error;
    std::map<std::string, std::string> problems;
    // Keyed by path, so that the checks do not depend on the order of the entries.
    for (const containers::Entry& e : o.c.entries) problems[e.path] = e.name_problem;
    EXPECT_NE(problems["../UP.KU"].find("\"..\""), std::string::npos);
    EXPECT_NE(problems["/ABS.KU"].find("absolute"), std::string::npos);
    EXPECT_NE(problems["A/../../UP2.KU"].find("\"..\""), std::string::npos);
    EXPECT_NE(problems["CTL\x1b[2J.KU"].find("control"), std::string::npos);
    EXPECT_NE(problems["BACK\\SLASH.KU"].find("backslash"), std::string::npos);
    EXPECT_EQ(problems["GOOD.KU"], "");
    bool invalid_seen = false;
    // The member with the bytes FFh FEh is found by its problem text, because the path it gets
    // after a failed decoding is not part of what is tested.
    for (const auto& [path, problem] : problems) invalid_seen |= problem.find("not Shift-JIS") != std::string::npos;
    EXPECT_TRUE(invalid_seen) << [&] {
        std::string all;
        for (const auto& [path, problem] : problems) all += path + ": " + problem + "\n";
        return all;
    }();
}

TEST_F(ContainersTest, MembersClaimingHugeSizesAreRefused) {
    NEEDS_TOOLS("python3");
    // A tar member that says it holds 8 GiB but the archive ends after 3 bytes.
    write_file(dir_.file("make.py"), [] {
        // The script patches a valid tar. The size is an octal field at byte 124. The checksum at
        // 148 is the sum of the header with that field counted as blanks, so blanks go in first
        // and the sum after. The last line keeps the header block and one data block.
        const std::string s =
            "import io, tarfile\n"
            "t = tarfile.open('big.tar', 'w', format=tarfile.GNU_FORMAT)\n"
            "i = tarfile.TarInfo('BIG.KU'); i.size = 3; t.addfile(i, io.BytesIO(b'abc'))\n"
            "t.close()\n"
            "b = bytearray(open('big.tar', 'rb').read())\n"
            "b[124:136] = b'%011o\\0' % 0o77777777777\n"
            "b[148:156] = b'        '\n"
            "b[148:155] = b'%06o\\0' % sum(b[:512])\n"
            "open('big.tar', 'wb').write(bytes(b[:1024]))\n";
        return Blob(s.begin(), s.end());
    }());
    ASSERT_TRUE(fixtures::shell("python3 make.py", dir_.path(), &log_)) << log_;
    const Opened o = open_blob(read_file(dir_.file("big.tar")));
    ASSERT_TRUE(o.ok) << o.error;
    const containers::Entry* e = containers::find(o.c, "BIG.KU");
    ASSERT_NE(e, nullptr);
    // The literal is octal like the field itself: 8589934591 bytes, one less than 8 GiB. Listing
    // an entry must show the claimed size without reading that much.
    EXPECT_EQ(e->size, 077777777777u);
    containers::Bytes out;
    std::string error;
    // The read must fail and give a reason.
    EXPECT_FALSE(containers::read(o.c, *e, &out, &error, 1 << 20));
    EXPECT_FALSE(error.empty());
}

// Checks that the walk reports the innermost files with the chain of containers that leads to
// them.
TEST_F(ContainersTest, WalkGoesIntoContainersInsideContainers) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd", "zip");
    // An LZH archive on a floppy, the floppy as an FDI inside a ZIP.
    const Blob lzh = fixtures::lzh_level0({{"IN\\LZH.KU", girl_}});
    const Blob raw = fixtures::floppy("2HD", {{"ARC/PICS.LZH", lzh}, {"TOP.KU", cat_}}, dir_.path(), &log_);
    ASSERT_FALSE(raw.empty()) << log_;
    write_file(dir_.file("DISK.FDI"), fixtures::fdi(raw, fixtures::floppy_2hd));
    ASSERT_TRUE(fixtures::shell("zip -q outer.zip DISK.FDI", dir_.path(), &log_)) << log_;
    // The name passed here becomes the first element of each chain.
    const Opened o = open_blob(read_file(dir_.file("outer.zip")), "outer.zip");
    ASSERT_TRUE(o.ok) << o.error;
    std::vector<std::string> found;
    containers::walk(
        o.c, nullptr,
        [&](const containers::Found& f) {
            std::string where;
            for (const std::string& c : f.chain) where += c + "//";
            // A file reported without content would show size 0 and fail the comparison below.
            found.push_back(where + f.entry->path + ":" + std::to_string(f.content ? f.content->size : 0));
        },
        [&](const std::vector<std::string>&, const std::string& problem) { ADD_FAILURE() << problem; });
    std::sort(found.begin(), found.end());
    // DISK.FDI and PICS.LZH are missing from the list on purpose: the walk enters them and does
    // not report them as files.
    EXPECT_EQ(found, (std::vector<std::string>{"outer.zip//DISK.FDI//ARC/PICS.LZH//IN/LZH.KU:3000",
                                               "outer.zip//DISK.FDI//TOP.KU:9000"}));
}

TEST_F(ContainersTest, WalkStopsAtItsNestingLimit) {
    // An LZH inside an LZH inside ... deeper than the walk goes.
    Blob inner = fixtures::lzh_level0({{"END.KU", girl_}});
    // Adds max_nesting + 2 archives around the one that holds END.KU, so the file lies beyond the
    // limit.
    for (int i = 0; i < containers::max_nesting + 2; ++i) inner = fixtures::lzh_level0({{"IN.LZH", inner}});
    const Opened o = open_blob(inner);
    ASSERT_TRUE(o.ok) << o.error;
    size_t files = 0;
    std::string problems;
    containers::walk(
        o.c, nullptr, [&](const containers::Found&) { ++files; },
        [&](const std::vector<std::string>&, const std::string& p) { problems += p; });
    // Each layer contains nothing but the next archive, so no file comes up before the limit, and
    // the archive at which the walk stops is not handed over as one.
    EXPECT_EQ(files, 0u);
    EXPECT_NE(problems.find("nested more than"), std::string::npos);
}

TEST(ContainerDetection, LooseFilesAreOther) {
    // The last sample is one byte short of 77 x 2 x 8 x 1024 = 1261568, the size of a raw 2HD
    // floppy, so a size test has to be exact.
    for (const Blob& b : {Blob{}, Blob{'K', 'u', 0x1A, 0}, noise(1000, 9), Blob(1261568 - 1, 0)}) {
        EXPECT_EQ(containers::detect(bytes_of(b)), containers::Kind::other);
        containers::Container c;
        std::string error;
        // Opening such a file anyway has to fail with a message.
        EXPECT_FALSE(containers::open(bytes_of(b), "x", &c, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace ku98::test
