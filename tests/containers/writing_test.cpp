// SPDX-License-Identifier: MIT
// kuconv writing to disk images: new floppies and files added to the FAT
// volumes of each image format, read back by mtools and checked by
// fsck.fat, and the refusals that leave an image as it was.
#include <filesystem>

#include "tests/containers/fixtures.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KUCONV_BIN)

using fixtures::Blob;

// The braces gather the arguments into one list for have_tools, which gets missing to fill for the
// message; do/while (0) makes the whole a single statement that ends with the caller's semicolon.
#define NEEDS_TOOLS(...)                                                   \
    do {                                                                   \
        std::string missing;                                               \
        if (!fixtures::have_tools({__VA_ARGS__}, &missing))                \
            KU98_CANNOT_RUN("needs " + missing + " to check the images");  \
    } while (0)

Blob picture(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> pixels(size_t(width) * height);
    // The remainder keeps each value in 0 to 15, as the 16 colours given to encode_file require.
    // The seed changes the pattern: at i = 10, seed 1 gives 3 + 3 = 6 and seed 2 gives 3 + 6 = 9.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i / 3 + seed * (i % 7)) % 16);
    return encode_file(pixels, width, height, 16);
}

// GoogleTest builds a new fixture for each test, so no image is carried from one test to the next.
// Commands run inside dir_ and can use bare file names, while C++ file access goes through file().
class KuconvWriting : public ::testing::Test {
protected:
    TempDir dir_;
    // Output of the last tool run through fixtures, streamed into the assertions that fail.
    std::string log_;
    // The two differ in size and pattern, so a file stored under the other's name fails the
    // comparison.
    const Blob girl_ = picture(80, 50, 1), cat_ = picture(40, 30, 2);
    // args goes into the command line unquoted, so a name with spaces needs its own quotes.
    CommandRun kuconv(const std::string& args) {
        return run_command(std::string(KUCONV_BIN) + " " + args, dir_.path(), "/dev/null");
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // The volume at offset of the image as a file of its own, for fsck.fat.
    bool fsck(const std::string& image, uint64_t offset, uint64_t size) {
        const Blob all = read_file(file(image));
        // An image too short for the volume fails the check here, before the iterators below could
        // run past its end.
        if (offset + size > all.size()) return false;
        // volume.img stays in the folder afterwards, and the floppy test runs mdir on it.
        write_file(file("volume.img"), Blob(all.begin() + long(offset), all.begin() + long(offset + size)));
        return fixtures::shell("fsck.fat -n volume.img", dir_.path(), &log_);
    }
    // mcopy's copy of NAME from the volume at offset.
    Blob mcopy(const std::string& image, uint64_t offset, const std::string& name) {
        // Without this, a copy from an earlier call could be taken for this one's.
        std::filesystem::remove(file("copied"));
        // mtools takes a byte offset as a suffix, such as disk.fdi@@4096.
        const std::string at = offset ? "@@" + std::to_string(offset) : "";
        // A failed copy gives an empty Blob, which cannot equal a picture, so the caller's
        // comparison fails and prints log_.
        if (!fixtures::shell("mcopy -n -i " + image + at + " ::" + name + " copied", dir_.path(), &log_)) return {};
        return read_file(file("copied"));
    }
};

TEST_F(KuconvWriting, NewFloppiesAreFormattedAsDosWouldHaveThem) {
    NEEDS_TOOLS("fsck.fat", "mdir");
    const struct {
        const char* format;
        // The volume's size without any image header. The boot sector, FATs and root directory
        // account for the difference from the free count: 1261568 - 1250304 = 11264 bytes for 2HD.
        uint64_t size;
        const char* bpb;  // what mdir counts free
    } cases[] = {{"2HD", 1261568, "1 250 304 bytes free"}, {"2DD", 655360, "649 216 bytes free"},
                 {"1.44M", 1474560, "1 457 664 bytes free"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        for (const std::string name : {"new.hdm", "new.fdi"}) {
            // The names recur for each format, and --new-disk refuses a file that exists.
            std::filesystem::remove(file(name));
            CommandRun r = kuconv(std::string("--new-disk ") + c.format + " " + name);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // An FDI has 4096 bytes before the volume, so a 2HD one is 4096 + 1261568 = 1265664
            // bytes long.
            const uint64_t header = name == "new.fdi" ? 4096 : 0;
            EXPECT_EQ(std::filesystem::file_size(file(name)), header + c.size);
            EXPECT_TRUE(fsck(name, header, c.size)) << log_;
            // This lists the volume that fsck has just cut out, so it has to come after that call.
            r = run_command("mdir -i volume.img ::", dir_.path(), "/dev/null");
            EXPECT_NE(r.out.find(c.bpb), std::string::npos) << r.out << r.err;
        }
        // An image that exists is never replaced by an empty one.
        EXPECT_EQ(kuconv(std::string("--new-disk ") + c.format + " new.fdi").exit_code, 1);
    }
}

TEST_F(KuconvWriting, FilesGoIntoEachImageFormatAndReadBackExactly) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd", "fsck.fat", "parted");
    write_file(file("girl.Ku"), girl_);
    write_file(file("cat.Ku"), cat_);
    ASSERT_EQ(kuconv("cat.Ku cat.png").exit_code, 0);
    // With the original gone, CAT.KU can only come from the PNG, and must still match cat_ byte
    // for byte.
    std::filesystem::remove(file("cat.Ku"));
    const Blob raw = fixtures::floppy("2HD", {{"OLD.KU", cat_}}, dir_.path(), &log_);
    const Blob disk = fixtures::hard_disk({{"OLD.KU", cat_}}, false, dir_.path(), &log_);
    ASSERT_FALSE(raw.empty() || disk.empty()) << log_;
    const fixtures::Geometry& hg = fixtures::hard_disk_geometry;
    const uint64_t partition = fixtures::first_partition, partition_size = 639 * 65536;
    const struct {
        const char* name;
        Blob image;
        uint64_t volume;       // where the FAT volume starts
        uint64_t volume_size;
        bool mtools;           // whether mtools reads the format (it reads no D88)
    } cases[] = {
        {"disk.hdm", raw, 0, raw.size(), true},
        {"disk.fdi", fixtures::fdi(raw, fixtures::floppy_2hd), 4096, raw.size(), true},
        {"disk.d88", fixtures::d88(raw, fixtures::floppy_2hd, true), 0, 0, false},
        {"disk.nhd", fixtures::nhd(disk, hg), 512 + partition, partition_size, true},
        {"disk.hdi", fixtures::hdi(disk, hg), 4096 + partition, partition_size, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file(c.name), c.image);
        const CommandRun r = kuconv(std::string("--into ") + c.name + " girl.Ku cat.png");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("added GIRL.KU, CAT.KU"), std::string::npos) << r.err;
        if (c.mtools) {
            EXPECT_EQ(mcopy(c.name, c.volume, "GIRL.KU"), girl_) << log_;
            EXPECT_EQ(mcopy(c.name, c.volume, "CAT.KU"), cat_) << log_;
            // The file that was there before must survive the additions.
            EXPECT_EQ(mcopy(c.name, c.volume, "OLD.KU"), cat_) << log_;
            EXPECT_TRUE(fsck(c.name, c.volume, c.volume_size)) << log_;
        }
        // Our own reader finds them too, whatever the format.
        std::filesystem::remove_all(file("ex"));
        ASSERT_EQ(kuconv(std::string("--extract -o ex ") + c.name).exit_code, 0);
        // Extraction puts the files in a folder named after the image, as in ex/disk.d88/GIRL.KU.
        EXPECT_EQ(read_file(file(std::string("ex/") + c.name + "/GIRL.KU")), girl_);
        EXPECT_EQ(read_file(file(std::string("ex/") + c.name + "/CAT.KU")), cat_);
    }
}

TEST_F(KuconvWriting, RefusalsLeaveTheImageAsItWas) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    // A 2HD floppy that holds one large file, leaving less than 200 KB free.
    const Blob raw = fixtures::floppy("2HD", {{"BIG.DAT", Blob(1060000, 7)}}, dir_.path(), &log_);
    ASSERT_FALSE(raw.empty()) << log_;
    write_file(file("disk.hdm"), raw);
    write_file(file("girl.Ku"), girl_);
    write_file(file("big.Ku"), [&] {
        Blob b = girl_;
        // At most 1261568 - 1060000 = 201568 bytes are left on the floppy, so 300000 cannot fit.
        b.resize(300000, 0);  // a Ku file with a long tail: too big for the space left
        return b;
    }());
    write_file(file("a long name.Ku"), girl_);
    write_file(file("toolongname.Ku"), girl_);
    write_file(file("ext.kuku"), girl_);
    // In Shift-JIS this character is 95h 5Ch, and 5Ch alone is the backslash that separates DOS
    // paths, so handling the name byte by byte could split it.
    write_file(file("表.Ku"), girl_);
    write_file(file("notes.txt"), Blob(10, 'x'));
    const struct {
        std::string args;
        const char* said;
    } cases[] = {
        {"girl.Ku big.Ku", "the volume has"},
        {"girl.Ku \"a long name.Ku\"", "cannot be a DOS name: DOS names cannot hold \" \""},
        {"toolongname.Ku", "its name is longer than 8 bytes"},
        {"ext.kuku", "its extension is longer than 3 bytes"},
        {"notes.txt", "neither a Ku file nor a picture"},
        {"girl.Ku girl.Ku", "has the same DOS name as another file given"},
        {"missing.Ku", "missing.Ku: No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandRun r = kuconv("--into disk.hdm " + c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The cases share one image, so a change made by one would also fail those after it.
        EXPECT_EQ(read_file(file("disk.hdm")), raw);
    }
    // A Shift-JIS name whose second byte is 5Ch is a name like any other.
    CommandRun r = kuconv("--into disk.hdm 表.Ku");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = kuconv("--into disk.hdm 表.Ku");
    EXPECT_NE(r.err.find("\"表.KU\" is on the disk already"), std::string::npos) << r.err;
    r = kuconv("--list disk.hdm");
    EXPECT_NE(r.out.find("disk.hdm//表.KU: "), std::string::npos) << r.out;
    write_file(file("junk.img"), Blob(5000, 1));
    // girl.Ku is a valid input, which leaves the image as the reason for the refusal.
    r = kuconv("--into junk.img girl.Ku");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not a disk image"), std::string::npos) << r.err;
}

#endif

}  // namespace
}  // namespace ku98::test
