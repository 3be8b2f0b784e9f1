// SPDX-License-Identifier: MIT
// pc98 mount end to end: a 2HD floppy image made a DOS drive of a fresh
// machine, read by ku98 A:NAME and A:*, written by ku98 /s A:NEW and /r,
// the image read back by mtools and checked by fsck.fat; the refusals that
// leave the image as it was.
#include <filesystem>

#include "runtime/messages.h"
#include "tests/containers/fixtures.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KUCONV_BIN) && defined(KU98_BIN) && defined(PC98_BIN)

using fixtures::Blob;

class Mount : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        if (!fixtures::have_tools({"mcopy", "fsck.fat"}, &missing)) KU98_CANNOT_RUN("needs " + missing);
        std::vector<uint8_t> pixels(size_t(640) * 400);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i / 7 + i / 640) % 16);
        girl_ = encode_file(pixels, 640, 400, 16);
        write_file(file("GIRL.KU"), girl_);
        ASSERT_EQ(run(KUCONV_BIN, "--new-disk 2HD disk.hdm").exit_code, 0);
        ASSERT_TRUE(fixtures::shell("mcopy -i disk.hdm GIRL.KU ::", dir_.path(), &log_)) << log_;
    }
    CommandRun run(const char* program, const std::string& args) {
        return run_command(std::string(program) + " " + args, dir_.path(), file("machine.pc98"));
    }
    CommandRun pc98(const std::string& args) { return run(PC98_BIN, args); }
    CommandRun ku98(const std::string& args) { return run(KU98_BIN, args); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    Blob mcopy(const std::string& name) {
        std::filesystem::remove(file("copied"));
        if (!fixtures::shell("mcopy -n -i disk.hdm ::" + name + " copied", dir_.path(), &log_)) return {};
        return read_file(file("copied"));
    }
    bool fsck() { return fixtures::shell("fsck.fat -n disk.hdm", dir_.path(), &log_); }
    Blob page() {
        EXPECT_EQ(pc98("export page.png").exit_code, 0);
        return read_file(file("page.png"));
    }

    TempDir dir_;
    std::string log_;
    Blob girl_;
};

TEST_F(Mount, ADriveReadsAndWritesTheImageAsDosWould) {
    // The picture loaded from a host file is what the drive must show.
    ASSERT_EQ(ku98("GIRL").exit_code, 0);
    const Blob shown = page();
    ASSERT_EQ(ku98("/s HOST").exit_code, 0);
    const Blob saved = read_file(file("HOST.Ku"));
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(ku98("/r GIRL").exit_code, 0);
    const Blob palette = read_file(file("GIRL.rgb"));
    std::filesystem::remove(file("GIRL.KU"));
    std::filesystem::remove(file("GIRL.rgb"));

    CommandRun r = pc98("mount A: disk.hdm");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = pc98("mount");
    EXPECT_EQ(r.out, "A: " + std::filesystem::canonical(file("disk.hdm")).string() + "\n");
    EXPECT_NE(pc98("info").out.find("mounts:\nA: "), std::string::npos);

    for (const char* name : {"A:GIRL", "a:girl.ku", "'A:*'", "'A:\\G*.K?'", "'A:/./girl'"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(pc98("reset").exit_code, 0);
        r = ku98(name);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(page(), shown);
    }
    r = ku98("/s A:NEW");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(mcopy("NEW.KU"), saved) << log_;
    r = ku98("/r A:GIRL");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(mcopy("GIRL.RGB"), palette) << log_;
    EXPECT_EQ(mcopy("GIRL.KU"), girl_) << log_;
    EXPECT_TRUE(fsck()) << log_;
    EXPECT_FALSE(file_exists(file("NEW.Ku")));

    // Refusals leave the image whole: a name already there, one that cannot
    // be 8.3, a subfolder that does not exist, a file not there.
    const Blob before = read_file(file("disk.hdm"));
    const struct {
        const char* args;
        const char* message;
    } refused[] = {{"/s A:NEW", text::msg_cannot_create},
                   {"/s A:TOOLONGNAME", text::msg_cannot_create},
                   {"/s 'A:\\NONE\\X'", text::msg_cannot_create},
                   {"A:NONE", text::msg_file_not_found}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args);
        r = ku98(c.args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(read_file(file("disk.hdm")), before);
    }

    ASSERT_EQ(pc98("unmount A:").exit_code, 0);
    EXPECT_EQ(pc98("mount").out, "");
    EXPECT_NE(pc98("info").out.find("mounts: none\n"), std::string::npos);
    EXPECT_EQ(pc98("unmount A:").exit_code, 1);
    // Unmounted, the drive prefix names the current folder again.
    r = ku98("/s A:LOCAL");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(file_exists(file("LOCAL.Ku")));
}

TEST_F(Mount, AFullVolumeRefusesTheSaveAndKeepsTheImage) {
    // Fill the volume with one large file, leaving one cluster: less than a
    // picture.
    const size_t girl_clusters = (girl_.size() + 1023) / 1024;
    const std::string big = std::to_string(1250304 - (girl_clusters + 1) * 1024);
    ASSERT_TRUE(fixtures::shell("head -c " + big + " /dev/zero > BIG && mcopy -i disk.hdm BIG ::", dir_.path(), &log_))
        << log_;
    ASSERT_EQ(ku98("A:GIRL").exit_code, 0);  // unmounted: GIRL.KU of the folder
    ASSERT_EQ(pc98("mount A: disk.hdm").exit_code, 0);
    const Blob before = read_file(file("disk.hdm"));
    CommandRun r = ku98("/s A:NEW");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.out.find(text::msg_cannot_write), std::string::npos) << r.out;
    EXPECT_EQ(read_file(file("disk.hdm")), before);
}

TEST_F(Mount, MissingOrDamagedImagesAndBadDrivesAreClearErrors) {
    write_file(file("junk.hdm"), Blob(5000, 0x5A));
    const struct {
        const char* args;
        int code;
        const char* says;
    } cases[] = {{"mount A: none.hdm", 1, "cannot mount none.hdm: No such file"},
                 {"mount A: junk.hdm", 1, "junk.hdm: not a disk image"},
                 {"mount 1: disk.hdm", 2, "\"1:\" is no drive"},
                 {"mount A:", 2, "mount takes a drive and an image"},
                 {"unmount B:", 1, "drive B: is not mounted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CommandRun r = pc98(c.args);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(pc98("mount").out, "");
    // An image gone after the mount: the file is not found, nothing is made.
    ASSERT_EQ(pc98("mount B: disk.hdm").exit_code, 0);
    std::filesystem::rename(file("disk.hdm"), file("gone.hdm"));
    CommandRun r = ku98("B:GIRL");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.out.find(text::msg_file_not_found), std::string::npos) << r.out;
    EXPECT_NE(ku98("/s B:NEW").exit_code, 0);
    EXPECT_FALSE(file_exists(file("disk.hdm")));
}

#endif

}  // namespace
}  // namespace ku98::test
