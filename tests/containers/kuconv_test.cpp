// SPDX-License-Identifier: MIT
// kuconv on containers, end to end: the built program on disk images and
// archives made by the real tools, listing, converting and extracting the Ku
// pictures inside, single members by name, and hostile names and damage.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/containers/fixtures.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KUCONV_BIN)

using fixtures::Blob;

// The formula keeps pixels in 0 to 15, as 16 colours require, and the seed changes the pattern: at
// i = 9, seed 1 gives (1 + 4) % 16 = 5 and seed 2 gives (1 + 8) % 16 = 9.
Blob picture(uint32_t width, uint32_t height, uint32_t seed, const std::string& comment = "") {
    std::vector<uint8_t> pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i / 7 + seed * (i % 5)) % 16);
    return encode_file(pixels, width, height, 16, comment);
}

// A macro and not a function, so that KU98_CANNOT_RUN expands in the body of the test itself. It
// has to come before make_floppy(), or a tool that is not installed would show up as a failed
// assertion.
#define NEEDS_TOOLS(...)                                                   \
    do {                                                                   \
        std::string missing;                                               \
        if (!fixtures::have_tools({__VA_ARGS__}, &missing))                \
            KU98_CANNOT_RUN("needs " + missing + " to make the fixtures"); \
    } while (0)

// GoogleTest builds a new object of this class for each test, so no test sees files left by
// another. Those that need the floppy call make_floppy() first and then name disk.fdi relative to
// dir_.
class KuconvContainers : public ::testing::Test {
protected:
    TempDir dir_;
    std::string log_;
    // The comment is given as Shift-JIS bytes; the listing test expects the same two characters
    // back in UTF-8.
    const Blob girl_ = picture(64, 40, 1, "\x8F\xAD\x8F\x97"), cat_ = picture(32, 16, 2);
    // Runs inside dir_, so names in the output stay relative and the exact texts expected below do
    // not depend on where the folder lies.
    CommandRun kuconv(const std::string& args) {
        return run_command(std::string(KUCONV_BIN) + " " + args, dir_.path(), "/dev/null");
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // A 2HD floppy: two Ku pictures (one in a folder), a file that is not
    // one, and an LZH archive holding a third picture.
    bool make_floppy() {
        // The name is stored with a backslash, but the tests expect IN/LZH.KU: kuconv has to turn
        // the separator round.
        const Blob lzh = fixtures::lzh_level0({{"IN\\LZH.KU", cat_}});
        // The std::map sorts by path, whatever the order written here: ARC/P.LZH, GIRL.KU,
        // PICS/CAT.KU, README.TXT. The listing test expects its pictures in that order.
        const Blob raw = fixtures::floppy(
            "2HD", {{"GIRL.KU", girl_}, {"PICS/CAT.KU", cat_}, {"README.TXT", Blob(100, 'x')}, {"ARC/P.LZH", lzh}},
            dir_.path(), &log_);
        if (raw.empty()) return false;
        write_file(file("disk.fdi"), fixtures::fdi(raw, fixtures::floppy_2hd));
        return true;
    }
};

TEST_F(KuconvContainers, ListsThePicturesInsideAsTextAndJson) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    ASSERT_TRUE(make_floppy()) << log_;
    CommandRun r = kuconv("--list disk.fdi");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // In the order of the folders on the disk, as mcopy wrote them.
    EXPECT_EQ(r.out, "disk.fdi//ARC/P.LZH//IN/LZH.KU: " + std::to_string(cat_.size()) +
                         " bytes, 32 x 16, 16 colours, no comment\n"
                         "disk.fdi//GIRL.KU: " + std::to_string(girl_.size()) +
                         " bytes, 64 x 40, 16 colours, comment \"少女\"\n"
                         "disk.fdi//PICS/CAT.KU: " + std::to_string(cat_.size()) + " bytes, 32 x 16, 16 colours, no comment\n");
    r = kuconv("--list --json disk.fdi");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("{\"container\":\"disk.fdi//ARC/P.LZH\",\"member\":\"IN/LZH.KU\",\"stored\":\""
                         "494e2f4c5a482e4b55\",\"bytes\":" + std::to_string(cat_.size()) +
                         ",\"width\":32,\"height\":16,\"colours\":16,\"comment\":\"\"}"),
              std::string::npos)
        << r.out;
}

TEST_F(KuconvContainers, ConvertsAndExtractsEveryPictureUnderItsContainersName) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    ASSERT_TRUE(make_floppy()) << log_;
    // -o makes the folder it is given.
    CommandRun r = kuconv("-o out/new disk.fdi");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // README.TXT is the one file skipped. P.LZH is in neither count, since it is opened as a
    // container and its picture counted instead.
    EXPECT_NE(r.err.find("disk.fdi: 3 Ku pictures converted, 1 file that is not a Ku picture skipped"),
              std::string::npos)
        << r.err;
    for (const auto& [png, original] : std::vector<std::pair<std::string, Blob>>{
             {"out/new/disk.fdi/GIRL.png", girl_},
             {"out/new/disk.fdi/PICS/CAT.png", cat_},
             {"out/new/disk.fdi/ARC/P.LZH/IN/LZH.png", cat_}}) {
        SCOPED_TRACE(png);
        // The PNG converts back to the very Ku file.
        r = kuconv(png + " back.Ku");
        // back.Ku is written anew each round, and the last two rounds expect the same bytes, so a
        // failed last round would show only in this exit code.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(file("back.Ku")), original);
    }
    r = kuconv("--extract -o ex disk.fdi");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(file("ex/disk.fdi/GIRL.KU")), girl_);
    EXPECT_EQ(read_file(file("ex/disk.fdi/ARC/P.LZH/IN/LZH.KU")), cat_);
    EXPECT_FALSE(file_exists(file("ex/disk.fdi/README.TXT")));
}

TEST_F(KuconvContainers, ManifestRecordsWhereEachPictureCameFromAndRunsAreTheSame) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd", "sha256sum");
    ASSERT_TRUE(make_floppy()) << log_;
    CommandRun r = kuconv("-o out --manifest m1.jsonl --verify disk.fdi");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Read before the second run, which writes to the same path.
    const Blob first = read_file(file("out/disk.fdi/GIRL.png"));
    r = kuconv("-o out --manifest m2.jsonl --verify disk.fdi");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The same bytes on every run: no time or path of the run in them.
    EXPECT_EQ(read_file(file("out/disk.fdi/GIRL.png")), first);
    EXPECT_EQ(read_file(file("m1.jsonl")), read_file(file("m2.jsonl")));
    const Blob m = read_file(file("m1.jsonl"));
    const std::string manifest(m.begin(), m.end());
    // Written out so that sha256sum, independent of kuconv, can hash the member's bytes as well as
    // the PNG.
    write_file(file("girl.Ku"), girl_);
    const std::string sums = run_command("sha256sum girl.Ku out/disk.fdi/GIRL.png", dir_.path(), "/dev/null").out;
    // The first line takes 64 + 2 + 7 + 1 = 74 characters, so more than 140 means the second line
    // is there with its full hash, at 74 to 137.
    ASSERT_GT(sums.size(), 140u);
    const std::string member_sha = sums.substr(0, 64), output_sha = sums.substr(sums.find('\n') + 1, 64);
    EXPECT_NE(manifest.find("{\"container\":\"disk.fdi\",\"member\":\"GIRL.KU\",\"stored\":\"4749524c2e4b55\","
                            "\"member_sha256\":\"" + member_sha + "\",\"output\":\"out/disk.fdi/GIRL.png\","
                            "\"output_sha256\":\"" + output_sha + "\",\"pixels_sha256\":\""),
              std::string::npos)
        << manifest << sums;
    // The search stops before the version, so a new release does not break it.
    EXPECT_NE(manifest.find("\"verified\":true,\"tool\":\"kuconv "), std::string::npos) << manifest;
    size_t lines = 0;
    for (char c : manifest) lines += c == '\n';
    EXPECT_EQ(lines, 3u);
    // The PNG names its source in an iTXt chunk.
    const std::string png(first.begin(), first.end());
    // The length is passed because the text holds NUL bytes, at the first of which a plain C
    // string would end.
    EXPECT_NE(png.find(std::string("iTXtProvenance\0\0\0\0\0disk.fdi//GIRL.KU", 33)), std::string::npos);
}

TEST_F(KuconvContainers, OneMemberByNameWhereverAFileIsTaken) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd", "zip");
    ASSERT_TRUE(make_floppy()) << log_;
    ASSERT_TRUE(fixtures::shell("zip -q disks.zip disk.fdi", dir_.path(), &log_)) << log_;
    // The disk holds PICS/CAT.KU; the lower-case name must find it too.
    CommandRun r = kuconv("disk.fdi//pics/cat.ku cat.png");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = kuconv("cat.png cat.Ku");
    EXPECT_EQ(read_file(file("cat.Ku")), cat_);
    r = kuconv("--info disks.zip//disk.fdi//ARC/P.LZH//IN/LZH.KU");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // rfind from position 0 can match only at the start, so this tests the beginning of the output
    // and leaves the rest open.
    EXPECT_EQ(r.out.rfind("disks.zip//disk.fdi//ARC/P.LZH//IN/LZH.KU: 32 x 16, 16 colours", 0), 0u) << r.out;
    // The missing member comes first, to show that the next argument is still handled although the
    // exit code is 1.
    r = kuconv("--info disk.fdi//NOPE.KU disk.fdi//GIRL.KU");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("disk.fdi//NOPE.KU: disk.fdi: no member \"NOPE.KU\""), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("disk.fdi//GIRL.KU: 64 x 40"), std::string::npos) << r.out;
}

TEST_F(KuconvContainers, HostileNamesAndLinksWriteNothingOutsideTheFolder) {
    NEEDS_TOOLS("python3");
    // Each picture entry holds the same valid Ku file, so a refusal can only be due to its name.
    // The doubled backslashes leave the escapes for Python to turn into control bytes.
    const std::string make =
        "import io, tarfile, sys\n"
        "k = open('girl.Ku', 'rb').read()\n"
        "t = tarfile.open('evil.tar', 'w', format=tarfile.GNU_FORMAT)\n"
        "for n in ['../UP.KU', '/tmp/ABS.KU', 'A/../../UP2.KU', 'CTL\\x1b]0;x\\x07.KU', 'LINKED/L.KU', 'GOOD.KU']:\n"
        "    i = tarfile.TarInfo(n); i.size = len(k); t.addfile(i, io.BytesIO(k))\n"
        "inner = io.BytesIO()\n"
        "with tarfile.open(fileobj=inner, mode='w') as u:\n"
        "    i = tarfile.TarInfo('DEEP.KU'); i.size = len(k); u.addfile(i, io.BytesIO(k))\n"
        "i = tarfile.TarInfo('../../../NESTED.TAR'); i.size = len(inner.getvalue())\n"
        "t.addfile(i, io.BytesIO(inner.getvalue()))\n"
        "t.close()\n";
    write_file(file("make.py"), Blob(make.begin(), make.end()));
    write_file(file("girl.Ku"), girl_);
    ASSERT_TRUE(fixtures::shell("python3 make.py", dir_.path(), &log_)) << log_;
    // A link planted in the output folder points outside it.
    std::filesystem::create_directories(file("out/evil.tar"));
    std::filesystem::create_directories(file("elsewhere"));
    ASSERT_EQ(symlink(file("elsewhere").c_str(), file("out/evil.tar/LINKED").c_str()), 0);
    const CommandRun r = kuconv("-o out evil.tar");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(file_exists(file("out/evil.tar/GOOD.png"))) << r.err;
    // From out/evil.tar, "../UP" would land in out, and "A/../../UP2" there too; taken from out,
    // "../UP" would land in dir_ itself.
    EXPECT_FALSE(file_exists(file("UP.png")));
    EXPECT_FALSE(file_exists(file("out/UP.png")));
    EXPECT_FALSE(file_exists(file("out/UP2.png")));
    EXPECT_FALSE(file_exists("/tmp/ABS.png"));
    EXPECT_TRUE(std::filesystem::is_empty(file("elsewhere")));
    // A container inside whose name leaves the folder is not opened.
    EXPECT_NE(r.err.find("evil.tar//../../../NESTED.TAR: its name holds a \"..\" part; a container not opened"),
              std::string::npos)
        << r.err;
    // Three steps up from out/evil.tar is the parent of dir_.
    EXPECT_FALSE(file_exists(file("../NESTED.TAR")));
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
        EXPECT_NE(e.path().filename(), "DEEP.png") << e.path();
    EXPECT_NE(r.err.find("evil.tar//../UP.KU: its name holds a \"..\" part; not written"), std::string::npos) << r.err;
    // The third slash is the first character of the member's own name.
    EXPECT_NE(r.err.find("evil.tar///tmp/ABS.KU: its name holds an absolute path"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out/evil.tar/LINKED: exists and is not a folder (or is a link); not followed"),
              std::string::npos)
        << r.err;
    // Nothing from a name reaches the terminal as a control sequence.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_NE(r.err.find("CTL\\x1B]0;x\\x07.KU"), std::string::npos) << r.err;
}

TEST_F(KuconvContainers, ABatchGoesOnAfterADamagedContainer) {
    NEEDS_TOOLS("mkfs.fat", "mcopy", "mmd");
    ASSERT_TRUE(make_floppy()) << log_;
    Blob broken = read_file(file("disk.fdi"));
    // Enough is left for GIRL.KU to be found by name, so the error expected below comes from its
    // clusters.
    broken.resize(4096 + 12 * 1024);  // the header and the first twelve sectors
    write_file(file("broken.img"), broken);
    write_file(file("junk.bin"), Blob(5000, 0x42));
    // The whole disk comes last, so its pictures appear only if the run outlives both failures.
    const CommandRun r = kuconv("-o out broken.img junk.bin disk.fdi");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("broken.img//GIRL.KU: cluster"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("junk.bin: "), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(file("out/disk.fdi/PICS/CAT.png")));
}

#endif

}  // namespace
}  // namespace ku98::test
