// SPDX-License-Identifier: MIT
// Saves and palette exports on a real filesystem: what stands at or beside
// the name (links, FIFOs, other users' files, a full disk), two saves at
// once, and the file the user named being the one that changes, whole.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/messages.h"
#include "tests/driver/ku_fixture.h"
#include "tests/system/system.h"

namespace ku98::test {
namespace {

namespace fs = std::filesystem;

std::string ends_with_message(const std::string& out, const char* message) {
    const std::string end = std::string("\x07") + message;
    return out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0 ? "" : out;
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class Files : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        noise(machine(), 1);
        // What a save of this screen writes, and the palette file of it.
        ASSERT_EQ(ku98("/s R").exit_code, 0);
        saved = read_file(dir.file("R.Ku"));
        ASSERT_EQ(ku98("/r R").exit_code, 0);
        palette = read_file(dir.file("R.rgb"));
        fs::remove(dir.file("R.Ku"));
        fs::remove(dir.file("R.rgb"));
    }
    std::vector<uint8_t> saved, palette;
};

// The two kinds of file written: the save (ku98 /s NAME writes NAME.Ku) and
// the palette export (ku98 /r NAME writes NAME.rgb from NAME.Ku).
struct Writer {
    const char* name;
    const char* words;      // the command without the name
    const char* extension;  // of the file written
};
const Writer writers[] = {{"save", "/s", ".Ku"}, {"export", "/r", ".rgb"}};

TEST_F(Files, WhatStandsAtTheOldTemporaryNamesIsNeverWrittenThrough) {
    // The temporaries were once "NAME.Ku~ku98tmp" and "NAME.rgb~tmp".
    for (const Writer& w : writers) {
        for (const char* trap : {"link", "fifo"}) {
            SCOPED_TRACE(std::string(w.name) + " with a " + trap);
            TempDir folder;
            const std::string target = folder.file(std::string("A") + w.extension);
            const std::string old_temporary = target + (w.extension == std::string(".Ku") ? "~ku98tmp" : "~tmp");
            write_file(folder.file("A.Ku"), saved);
            write_file(folder.file("victim"), bytes("someone's file"));
            if (trap == std::string("link")) fs::create_symlink("victim", old_temporary);
            else ASSERT_EQ(mkfifo(old_temporary.c_str(), 0644), 0);
            const CommandRun run = ku98(std::string(w.words) + " A", folder.path());
            EXPECT_EQ(run.exit_code, 0);
            ASSERT_TRUE(fs::is_regular_file(target));
            EXPECT_EQ(read_file(target), w.extension == std::string(".Ku") ? saved : palette);
            EXPECT_EQ(read_file(folder.file("victim")), bytes("someone's file"));
        }
    }
}

TEST_F(Files, OfTwoSavesAtOnceOneWholeFileWins) {
    const std::string other = dir.file("other.pc98");
    noise(other, 2);
    ASSERT_EQ(run_command(std::string(KU98_BIN) + " /s R", dir.path(), other).exit_code, 0);
    const auto other_saved = read_file(dir.file("R.Ku"));
    ASSERT_NE(other_saved, saved);
    for (int round = 0; round < 12; ++round) {
        const pid_t first = start_program({KU98_BIN, "/s", "P"}, dir.path(), machine());
        const pid_t second = start_program({KU98_BIN, "/s", "P"}, dir.path(), other);
        ASSERT_EQ(wait_program(first), 0);
        ASSERT_EQ(wait_program(second), 0);
        const auto file = read_file(dir.file("P.Ku"));
        ASSERT_TRUE(file == saved || file == other_saved) << "round " << round << ": a mixed file";
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"P.Ku", "R.Ku", "other.pc98"}));
}

TEST_F(Files, NamesUpToTheHostsLimitCanBeSaved) {
    for (size_t length : {245u, 252u}) {
        const std::string name(length, 'n');
        EXPECT_EQ(ku98("/s " + name).exit_code, 0) << length;
        EXPECT_EQ(read_file(dir.file(name + ".Ku")), saved) << length;
    }
}

TEST_F(Files, TheFileTheUserNamedChangesAndKeepsItsLinksModeAndOwner) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        TempDir folder;
        const std::string ext = w.extension;
        const auto expected = ext == ".Ku" ? saved : palette;
        // The pictures an export reads, then the files written, all old.
        for (const char* name : {"A", "B", "C"}) write_file(folder.file(std::string(name) + ".Ku"), saved);
        fs::create_directory(folder.file("real"));
        write_file(folder.file("real/a" + ext), bytes("old"));
        fs::remove(folder.file("A" + ext));
        fs::create_symlink("real/a" + ext, folder.file("A" + ext));
        write_file(folder.file("B" + ext), bytes("old"));
        fs::create_hard_link(folder.file("B" + ext), folder.file("linked"));
        write_file(folder.file("C" + ext), bytes("old"));

        // A symbolic link (relative, into a folder): its file changes, the link stays.
        ASSERT_EQ(ku98(std::string(w.words) + " A", folder.path()).exit_code, 0);
        EXPECT_TRUE(fs::is_symlink(folder.file("A" + ext)));
        EXPECT_EQ(read_file(folder.file("real/a" + ext)), expected);

        // A hard link: both names stay one file.
        ASSERT_EQ(ku98(std::string(w.words) + " B", folder.path()).exit_code, 0);
        EXPECT_EQ(fs::hard_link_count(folder.file("B" + ext)), 2u);
        EXPECT_EQ(read_file(folder.file("linked")), expected);

        // Mode and owner.
        ASSERT_EQ(chmod(folder.file("C" + ext).c_str(), 0640), 0);
        ASSERT_EQ(chown(folder.file("C" + ext).c_str(), 65534, 65534), 0);
        ASSERT_EQ(ku98(std::string(w.words) + " C", folder.path()).exit_code, 0);
        struct stat st {};
        ASSERT_EQ(stat(folder.file("C" + ext).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(read_file(folder.file("C" + ext)), expected);
        fs::remove_all(folder.file("real"));
        for (const auto& e : fs::directory_iterator(folder.path()))
            EXPECT_EQ(e.path().filename().string().rfind(".ku98", 0), std::string::npos) << "left behind";
    }
}

// A write-protected file (no write bits: read-only to DOS) is refused and
// kept, for another user than root and for root alike, as DOS refuses it.
TEST_F(Files, AWriteProtectedFileIsRefusedAndKept) {
    ASSERT_EQ(chown(machine().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    write_file(dir.file("A.Ku"), saved);
    for (const char* user : {as_nobody, ""}) {
        for (const Writer& w : writers) {
            SCOPED_TRACE(std::string(w.name) + (user[0] ? " as nobody" : " as root"));
            const std::string target = dir.file(std::string("A") + w.extension);
            if (w.extension == std::string(".rgb")) write_file(target, bytes("old"));
            const auto before = read_file(target);
            const auto names_before = entries();
            ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(target.c_str(), 0444), 0);
            const CommandRun run = ku98(std::string(w.words) + " A", "", user);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(ends_with_message(run.out, text::msg_cannot_create), "");
            EXPECT_EQ(read_file(target), before);
            EXPECT_EQ(entries(), names_before);
            ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        }
    }
}

// In a folder with the sticky bit, as the system's shared temporary folder,
// a file of another user that the user may write cannot be renamed over: it
// is written in place, and keeps its owner.
TEST_F(Files, AnotherUsersFileInAStickyFolderIsWrittenInPlaceAndKeepsItsOwner) {
    ASSERT_EQ(chown(machine().c_str(), 65534, 65534), 0);
    const std::string folder = dir.file("shared");
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    write_file(folder + "/B.Ku", saved);
    for (const char* name : {"A.Ku", "B.rgb"}) {
        write_file(folder + "/" + name, bytes("old"));
        ASSERT_EQ(chown((folder + "/" + name).c_str(), 1234, 1234), 0);
        ASSERT_EQ(chmod((folder + "/" + name).c_str(), 0666), 0);
    }
    CommandRun run = ku98("/s A", folder, as_nobody);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(read_file(folder + "/A.Ku"), saved);
    run = ku98("/r B", folder, as_nobody);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(read_file(folder + "/B.rgb"), palette);
    for (const char* name : {"A.Ku", "B.rgb"}) {
        struct stat st {};
        ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u) << name;
        EXPECT_EQ(st.st_mode & 07777, 0666u) << name;
    }
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"A.Ku", "B.Ku", "B.rgb"}));
}

// A folder the user cannot write, holding files the user can: the files are
// written in place, and only once complete.
TEST_F(Files, InAFolderTheUserCannotWriteTheFileIsWrittenInPlace) {
    ASSERT_EQ(chown(machine().c_str(), 65534, 65534), 0);
    const std::string folder = dir.file("shared");
    fs::create_directory(folder);
    for (const char* name : {"A.Ku", "B.rgb", "E.Ku"}) {
        write_file(folder + "/" + name, bytes("old"));
        ASSERT_EQ(chown((folder + "/" + name).c_str(), 65534, 65534), 0);
    }
    write_file(folder + "/B.Ku", saved);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // root's, not nobody's to write

    CommandRun run = ku98("/s A", folder, as_nobody);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(read_file(folder + "/A.Ku"), saved);
    run = ku98("/r B", folder, as_nobody);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(read_file(folder + "/B.rgb"), palette);
    run = ku98("/r A", folder, as_nobody);
    EXPECT_EQ(run.exit_code, 1);  // A.rgb does not exist and cannot be made there
    EXPECT_EQ(ends_with_message(run.out, text::msg_cannot_create), "");

    // ESC held down stops the save before the end: the file stays as it was.
    ASSERT_EQ(pc98("keys esc-held").exit_code, 0);
    run = ku98("/s E", folder, as_nobody);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(ends_with_message(run.out, text::msg_esc_abort), "");
    EXPECT_EQ(read_file(folder + "/E.Ku"), bytes("old"));
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"A.Ku", "B.Ku", "B.rgb", "E.Ku"}));
}

TEST_F(Files, AFullDiskLeavesTheOldFilesWholeAndNothingElse) {
    const std::string disk = small_disk("disk", "64k");
    write_file(disk + "/A.Ku", bytes("old picture"));
    write_file(disk + "/R.Ku", tiny_ku(""));
    write_file(disk + "/R.rgb", bytes("old palette"));
    write_file(disk + "/fill", std::vector<uint8_t>(64 * 1024, 0));  // as much as fits
    CommandRun run = ku98("/s A", disk);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(disk + "/A.Ku"), bytes("old picture"));
    run = ku98("/r R", disk);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(disk + "/R.rgb"), bytes("old palette"));
    EXPECT_EQ(entries(disk), (std::vector<std::string>{"A.Ku", "R.Ku", "R.rgb", "fill"}));
}

// kuconv writing a PNG to a full disk names the reason as it does for a Ku
// file, and keeps the old file.
TEST_F(Files, AFullDiskIsNamedWhenAPngIsWritten) {
    const std::string disk = small_disk("disk", "64k");
    write_file(dir.file("A.Ku"), saved);
    write_file(disk + "/A.png", bytes("old picture"));
    write_file(disk + "/fill", std::vector<uint8_t>(64 * 1024, 0));
    const CommandRun run = run_command(std::string(KUCONV_BIN) + " -o '" + disk + "' A.Ku", dir.path(), machine());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(disk + "/A.png"), bytes("old picture"));
    EXPECT_EQ(entries(disk), (std::vector<std::string>{"A.png", "fill"}));
}

TEST_F(Files, AFifoIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo(dir.file("F.Ku").c_str(), 0644), 0);
    CommandRun run = ku98("/s F");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(ends_with_message(run.out, text::msg_cannot_create), "");

    // The palette file beside a save: not a file to read, so the save takes
    // the default palette, as when there is none.
    ASSERT_EQ(mkfifo(dir.file("P.rgb").c_str(), 0644), 0);
    run = ku98("/s P");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find(text::palette_analog_default), std::string::npos);

    // The export's target.
    write_file(dir.file("P.Ku"), saved);
    run = ku98("/r P");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(ends_with_message(run.out, text::msg_cannot_create), "");

    // The picture that pc98 import reads.
    ASSERT_EQ(mkfifo(dir.file("in.png").c_str(), 0644), 0);
    run = pc98("import in.png");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
}

TEST_F(Files, ASaveNeedsAFileNamePart) {
    fs::create_directory(dir.file("sub"));
    const CommandRun run = ku98("'/s' 'sub\\'");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(ends_with_message(run.out, text::msg_cannot_create), "");
    EXPECT_TRUE(fs::is_empty(dir.file("sub")));
}

TEST_F(Files, ANameLongerThanDosTakesIsFoundAsDosWouldCutIt) {
    write_file(dir.file("abcdefgh.Ku"), tiny_ku(""));
    // Eight bytes, a double-byte character kept whole: 7 + the 2 of it would be 9.
    write_file(dir.file("abcdefg.Ku"), tiny_ku(""));
    EXPECT_EQ(ku98("abcdefghij").exit_code, 0);
    EXPECT_EQ(ku98("abcdefg\x95\x5C" "xyz").exit_code, 0);
    EXPECT_EQ(ku98("abcdefgz").exit_code, 1);  // not longer: not found

    // The palette export finds the picture the same way and writes its
    // palette file under the name found, as DOS would create it.
    EXPECT_EQ(ku98("/r abcdefghij").exit_code, 0);
    EXPECT_TRUE(fs::exists(dir.file("abcdefgh.rgb")));
    EXPECT_FALSE(fs::exists(dir.file("abcdefghij.rgb")));
    EXPECT_EQ(ku98("/r abcdefg\x95\x5C" "xyz").exit_code, 0);
    EXPECT_TRUE(fs::exists(dir.file("abcdefg.rgb")));
    // A name found as written is not cut.
    write_file(dir.file("abcdefghij.Ku"), tiny_ku(""));
    EXPECT_EQ(ku98("/r abcdefghij").exit_code, 0);
    EXPECT_TRUE(fs::exists(dir.file("abcdefghij.rgb")));
    EXPECT_EQ(ku98("/r abcdefgz").exit_code, 1);
}

}  // namespace
}  // namespace ku98::test
