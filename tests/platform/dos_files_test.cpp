// SPDX-License-Identifier: MIT
// DOS files on the host: name resolution, error numbers, handles, and find
// first / find next.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "tests/support/support.h"

namespace {

using ku98::test::file_exists;
using ku98::test::read_file;
using ku98::test::write_file;

class DosFiles : public ku98::test::MachineTest {
protected:
    ku98::test::TempDir dir;
    std::string at(const std::string& name) const { return dir.path() + "/" + name; }
    // The same folder written the DOS way, with backslashes and a drive.
    std::string dos(const std::string& name) const {
        std::string s = "C:" + dir.path() + "\\" + name;
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }
    void make(const std::string& name, const std::string& content = "x") const {
        write_file(at(name), std::vector<uint8_t>(content.begin(), content.end()));
    }
    std::string read_through_dos(const std::string& path, uint16_t* error) const {
        pc98::DosHandle h = 0;
        *error = pc98::dos_open(path.c_str(), pc98::dos_read_only, &h);
        if (*error) return "";
        char buffer[64];
        uint16_t got = 0;
        *error = pc98::dos_read(h, buffer, sizeof buffer, &got);
        static_cast<void>(pc98::dos_close(h));
        return std::string(buffer, got);
    }
};

TEST_F(DosFiles, NamesThatDoNotExistAsWrittenAreMatchedIgnoringCase) {
    mkdir(at("PICS").c_str(), 0755);
    make("PICS/PIC.KU", "upper");
    struct Case {
        std::string path;
        std::string content;
    };
    const Case cases[] = {
        {at("PICS/PIC.KU"), "upper"},
        {at("pics/pic.ku"), "upper"},
        {dos("Pics\\Pic.Ku"), "upper"},
        {"a:" + at("pics//PIC.ku"), "upper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        uint16_t error = 0;
        EXPECT_EQ(read_through_dos(c.path, &error), c.content);
        EXPECT_EQ(error, pc98::dos_ok);
    }
    // The exact name wins over a case-insensitive one.
    make("PICS/pic.ku", "lower");
    uint16_t error = 0;
    EXPECT_EQ(read_through_dos(at("pics/pic.ku"), &error), "lower");
    EXPECT_EQ(read_through_dos(at("pics/PIC.KU"), &error), "upper");
}

// A component that is there as written is taken as it is, even when it is no
// folder or a link to nothing; only a component that is not there at all is
// looked for with its letters folded. The same for opens and searches, with
// the folders in front of the name and for the name itself.
TEST_F(DosFiles, AComponentThereAsWrittenIsTakenEvenWhenItIsNoFolder) {
    mkdir(at("Art").c_str(), 0755);
    mkdir(at("Art/Sub").c_str(), 0755);
    make("Art/Sub/PIC.KU", "deep");
    mkdir(at("DATA").c_str(), 0755);
    make("DATA/PIC.KU", "data");
    make("data", "a file");                              // data as written: no folder
    mkdir(at("LINKS").c_str(), 0755);
    make("LINKS/PIC.KU", "links");
    ASSERT_EQ(symlink("nowhere", at("links").c_str()), 0);  // links as written: a dangling link
    make("NAME.KU", "name");
    ASSERT_EQ(symlink("nowhere", at("name.ku").c_str()), 0);
    ASSERT_EQ(symlink("Art", at("ToArt").c_str()), 0);
    struct Case {
        std::string path;
        uint16_t error;
        const char* content;
    };
    const Case cases[] = {
        {dos("art\\sub\\pic.ku"), pc98::dos_ok, "deep"},
        {dos("Art\\sub\\PIC.KU"), pc98::dos_ok, "deep"},
        {dos("toart\\SUB\\pic.Ku"), pc98::dos_ok, "deep"},
        {dos("Art\\Sub\\..\\Sub\\PIC.KU"), pc98::dos_ok, "deep"},
        {dos("Art\\Sub\\PIC.KU\\x"), pc98::dos_path_not_found, ""},
        {dos("data\\pic.ku"), pc98::dos_path_not_found, ""},
        {dos("Data\\pic.ku"), pc98::dos_ok, "data"},
        {dos("links\\PIC.KU"), pc98::dos_path_not_found, ""},
        {dos("name.ku"), pc98::dos_file_not_found, ""},
        {dos("Name.ku"), pc98::dos_ok, "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        uint16_t error = 0;
        EXPECT_EQ(read_through_dos(c.path, &error), c.content);
        EXPECT_EQ(error, c.error);
        // A search finds what an open opens; a folder that is not one is
        // not searched.
        pc98::DosFindRecord record{};
        uint16_t found = pc98::dos_find_first(c.path.c_str(), pc98::attr_read_only, &record);
        if (c.error == pc98::dos_path_not_found) {
            EXPECT_EQ(found, pc98::dos_path_not_found);
        } else if (c.error == pc98::dos_ok) {
            EXPECT_EQ(found, pc98::dos_ok);
        }
    }
}

TEST_F(DosFiles, ShiftJisNamesAreNeitherFoldedNorSplitOnTheirSecondByte) {
    make("\x83\x41.KU", "katakana a");         // second byte 41h is "A"
    make("\x95\x5C\x8E\xA6.KU", "display");    // second byte 5Ch is the backslash
    uint16_t error = 0;
    EXPECT_EQ(read_through_dos(dos("\x83\x41.ku"), &error), "katakana a");
    // 83h 61h is another character: folding its second byte would open the file.
    read_through_dos(dos("\x83\x61.KU"), &error);
    EXPECT_EQ(error, pc98::dos_file_not_found);
    EXPECT_EQ(read_through_dos(dos("\x95\x5C\x8E\xA6.ku"), &error), "display");
    EXPECT_EQ(error, pc98::dos_ok);
}

TEST_F(DosFiles, ACreatedFileTakesItsNameAsWrittenOrReplacesTheOneDosWouldMean) {
    pc98::DosHandle h = 0;
    ASSERT_EQ(pc98::dos_create(dos("New.Ku").c_str(), &h), pc98::dos_ok);
    EXPECT_GE(h, 5);
    uint16_t written = 0;
    ASSERT_EQ(pc98::dos_write(h, "abc", 3, &written), pc98::dos_ok);
    EXPECT_EQ(written, 3);
    ASSERT_EQ(pc98::dos_close(h), pc98::dos_ok);
    EXPECT_EQ(read_file(at("New.Ku")).size(), 3u);

    ASSERT_EQ(pc98::dos_create(dos("NEW.KU").c_str(), &h), pc98::dos_ok);
    ASSERT_EQ(pc98::dos_close(h), pc98::dos_ok);
    EXPECT_FALSE(file_exists(at("NEW.KU")));
    EXPECT_EQ(read_file(at("New.Ku")).size(), 0u);  // truncated

    make("old.rgb", "old");
    make("tmp.rgb", "new");
    ASSERT_EQ(pc98::dos_rename(dos("TMP.RGB").c_str(), dos("OLD.RGB").c_str()), pc98::dos_ok);
    EXPECT_EQ(read_file(at("old.rgb")).size(), 3u);
    EXPECT_EQ(read_file(at("old.rgb"))[0], 'n');
    EXPECT_FALSE(file_exists(at("tmp.rgb")));
    ASSERT_EQ(pc98::dos_delete(dos("OLD.rgb").c_str()), pc98::dos_ok);
    EXPECT_FALSE(file_exists(at("old.rgb")));
}

// The mount table comes from the machine file: a slot with a letter that is
// no drive, a relative path or a path without its end is no mount, and its
// drive keeps naming the current folder.
TEST_F(DosFiles, DamagedMountSlotsAreNoMounts) {
    make("PIC.KU", "host");
    pc98::MachineState& m = pc98::machine();
    const struct {
        uint8_t letter;
        const char* image;
        bool filled;  // the path fills the slot with no end
    } cases[] = {{'C', "relative.hdm", false}, {0x01, "/disk.hdm", false}, {'C', "/", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        std::memset(m.mounts, 0, sizeof m.mounts);
        m.mounts[0].letter = c.letter;
        if (c.filled) std::memset(m.mounts[0].image, '/', sizeof m.mounts[0].image);
        else std::strcpy(m.mounts[0].image, c.image);
        EXPECT_TRUE(pc98::mounted_drives().empty());
        uint16_t error = 0;
        EXPECT_EQ(read_through_dos(dos("PIC.KU"), &error), "host");
        EXPECT_EQ(error, pc98::dos_ok);
    }
    // A mount of an image that is gone: the drive's names are not found.
    std::memset(m.mounts, 0, sizeof m.mounts);
    m.mounts[0].letter = 'C';
    std::strcpy(m.mounts[0].image, "/nonexistent/disk.hdm");
    ASSERT_EQ(pc98::mounted_drives().size(), 1u);
    uint16_t error = 0;
    read_through_dos(dos("PIC.KU"), &error);
    EXPECT_NE(error, pc98::dos_ok);
    std::memset(m.mounts, 0, sizeof m.mounts);
}

TEST_F(DosFiles, HostErrorsBecomeDosErrorNumbers) {
    mkdir(at("sub").c_str(), 0755);
    make("file");
    pc98::DosHandle h = 0;
    struct Case {
        const char* name;
        uint16_t result;
        uint16_t expected;
    };
    const Case cases[] = {
        {"open missing file", pc98::dos_open(at("missing").c_str(), 0, &h), pc98::dos_file_not_found},
        {"open in missing folder", pc98::dos_open(at("nodir/x").c_str(), 0, &h), pc98::dos_path_not_found},
        {"open through a file", pc98::dos_open(at("file/x").c_str(), 0, &h), pc98::dos_path_not_found},
        {"open a folder", pc98::dos_open(at("sub").c_str(), 0, &h), pc98::dos_access_denied},
        {"open a folder ending in \\", pc98::dos_open(dos("sub\\").c_str(), 0, &h), pc98::dos_file_not_found},
        {"unknown access mode", pc98::dos_open(at("file").c_str(), 3, &h), pc98::dos_invalid_access},
        {"create in missing folder", pc98::dos_create(at("nodir/x").c_str(), &h), pc98::dos_path_not_found},
        {"create over a folder", pc98::dos_create(at("sub").c_str(), &h), pc98::dos_access_denied},
        {"delete missing", pc98::dos_delete(at("missing").c_str()), pc98::dos_file_not_found},
        {"delete a folder", pc98::dos_delete(at("sub").c_str()), pc98::dos_access_denied},
        {"rename missing", pc98::dos_rename(at("missing").c_str(), at("y").c_str()), pc98::dos_file_not_found},
        {"name too long", pc98::dos_open((at("") + std::string(300, 'a')).c_str(), 0, &h), pc98::dos_path_not_found},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;

    char buffer[4];
    uint16_t count = 0;
    EXPECT_EQ(pc98::dos_read(7, buffer, 4, &count), pc98::dos_invalid_handle);
    EXPECT_EQ(pc98::dos_read(1, buffer, 4, &count), pc98::dos_invalid_handle);
    EXPECT_EQ(pc98::dos_write(19, buffer, 4, &count), pc98::dos_invalid_handle);
    EXPECT_EQ(pc98::dos_close(200), pc98::dos_invalid_handle);
}

TEST_F(DosFiles, AttributesTellFoldersFromFilesAndFindThemIgnoringCase) {
    mkdir(at("Pics").c_str(), 0755);
    make("Pics/girl.Ku");
    uint8_t attribute = 0;
    EXPECT_EQ(pc98::dos_get_attributes(at("pics").c_str(), &attribute), pc98::dos_ok);
    EXPECT_EQ(attribute & pc98::attr_directory, pc98::attr_directory);
    EXPECT_EQ(pc98::dos_get_attributes(dos("PICS\\GIRL.KU").c_str(), &attribute), pc98::dos_ok);
    EXPECT_EQ(attribute & (pc98::attr_directory | pc98::attr_archive), pc98::attr_archive);
    EXPECT_EQ(pc98::dos_get_attributes(at("missing").c_str(), &attribute), pc98::dos_file_not_found);
    EXPECT_EQ(pc98::dos_get_attributes(at("missing/x").c_str(), &attribute), pc98::dos_path_not_found);
}

TEST_F(DosFiles, HandlesRunOutAt20AndAreClosedWhenTheRunEnds) {
    make("f", "hello");
    std::vector<pc98::DosHandle> handles;
    uint16_t last = 0;
    pc98::run_process("test", [&] {
        pc98::DosHandle h = 0;
        while ((last = pc98::dos_open(at("f").c_str(), 0, &h)) == pc98::dos_ok) handles.push_back(h);
    });
    EXPECT_EQ(last, pc98::dos_too_many_open_files);
    ASSERT_EQ(handles.size(), 15u);
    EXPECT_EQ(handles.front(), 5);
    EXPECT_EQ(handles.back(), 19);
    char buffer[8];
    uint16_t count = 0;
    EXPECT_EQ(pc98::dos_read(handles.front(), buffer, 8, &count), pc98::dos_invalid_handle);
}

TEST_F(DosFiles, ReadsStopAtTheEndAndWritesNeedAWritingHandle) {
    make("f", "12345");
    pc98::DosHandle h = 0;
    ASSERT_EQ(pc98::dos_open(at("f").c_str(), pc98::dos_read_only, &h), pc98::dos_ok);
    char buffer[8];
    uint16_t count = 0;
    ASSERT_EQ(pc98::dos_read(h, buffer, 3, &count), pc98::dos_ok);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(pc98::dos_read(h, buffer, 8, &count), pc98::dos_ok);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(pc98::dos_read(h, buffer, 8, &count), pc98::dos_ok);
    EXPECT_EQ(count, 0);
    uint16_t written = 9;
    EXPECT_EQ(pc98::dos_write(h, "x", 1, &written), pc98::dos_access_denied);  // opened for reading
    // Bytes another program adds after the open are read, though the file
    // was at its end.
    FILE* more = std::fopen(at("f").c_str(), "a");
    ASSERT_NE(more, nullptr);
    std::fputs("67", more);
    std::fclose(more);
    ASSERT_EQ(pc98::dos_read(h, buffer, 8, &count), pc98::dos_ok);
    EXPECT_EQ(std::string(buffer, count), "67");
    EXPECT_EQ(pc98::dos_close(h), pc98::dos_ok);

    // On a handle for reading and writing, what was written past the end is
    // read back after the file is opened again, and reads go on from where
    // the writes stopped.
    ASSERT_EQ(pc98::dos_open(at("f").c_str(), pc98::dos_read_write, &h), pc98::dos_ok);
    ASSERT_EQ(pc98::dos_read(h, buffer, 5, &count), pc98::dos_ok);
    ASSERT_EQ(pc98::dos_write(h, "abcd", 4, &written), pc98::dos_ok);
    ASSERT_EQ(pc98::dos_read(h, buffer, 8, &count), pc98::dos_ok);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pc98::dos_close(h), pc98::dos_ok);
    ASSERT_EQ(pc98::dos_open(at("f").c_str(), pc98::dos_read_only, &h), pc98::dos_ok);
    ASSERT_EQ(pc98::dos_read(h, buffer, 8, &count), pc98::dos_ok);
    EXPECT_EQ(std::string(buffer, count), "12345abc");
    ASSERT_EQ(pc98::dos_read(h, buffer, 8, &count), pc98::dos_ok);
    EXPECT_EQ(std::string(buffer, count), "d");
    EXPECT_EQ(pc98::dos_close(h), pc98::dos_ok);

}

// A FIFO or a device is no file to a program: refused at once, never waited
// on (a FIFO without a writer would hold the open for ever).
TEST_F(DosFiles, OnlyRegularFilesOpen) {
    ASSERT_EQ(mkfifo(at("pipe.rgb").c_str(), 0644), 0);
    pc98::DosHandle h = 0;
    EXPECT_EQ(pc98::dos_open(at("pipe.rgb").c_str(), pc98::dos_read_only, &h), pc98::dos_access_denied);
    EXPECT_EQ(pc98::dos_open(at("pipe.rgb").c_str(), pc98::dos_write_only, &h), pc98::dos_access_denied);
    EXPECT_EQ(pc98::dos_create(at("pipe.rgb").c_str(), &h), pc98::dos_access_denied);
    EXPECT_EQ(pc98::dos_open("/dev/null", pc98::dos_read_only, &h), pc98::dos_access_denied);
}

class DosFind : public DosFiles {
protected:
    void SetUp() override {
        DosFiles::SetUp();
        for (const char* name : {"A.KU", "b.ku", "C.Ku", "README", "x.tar.gz", ".hidden.ku", "pic1.ku", "pic12.ku",
                                 "\x95\x5C.ku"})
            make(name, "12345");
        mkdir(at("SUB.KU").c_str(), 0755);
    }
    std::vector<std::string> find(const std::string& pattern, uint8_t attribute, uint16_t* first) {
        pc98::DosFindRecord record{};
        std::vector<std::string> names;
        *first = pc98::dos_find_first(pattern.c_str(), attribute, &record);
        if (*first != pc98::dos_ok) return names;
        do names.push_back(record.name);
        while (pc98::dos_find_next(&record) == pc98::dos_ok);
        EXPECT_EQ(pc98::dos_find_next(&record), pc98::dos_no_more_files);
        return names;
    }
};

TEST_F(DosFind, WildcardsMatchNameAndExtensionApartIgnoringCase) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* pattern;
        uint8_t attribute;
        Names expected;
    };
    const Case cases[] = {
        {"*.Ku", pc98::attr_read_only, {"A.KU", "C.Ku", "b.ku", "pic1.ku", "pic12.ku", "\x95\x5C.ku"}},
        {"*", 0, {"README"}},
        {"*.*", 0, {"A.KU", "C.Ku", "README", "b.ku", "pic1.ku", "pic12.ku", "x.tar.gz", "\x95\x5C.ku"}},
        {"pic?.ku", 0, {"pic1.ku"}},
        {"PIC??.KU", 0, {"pic1.ku", "pic12.ku"}},
        {"a*z.ku", 0, {"A.KU"}},  // as in DOS, a "*" ends the field's pattern
        {"*.gz", 0, {"x.tar.gz"}},
        {"readme.", 0, {"README"}},
        {"*.ku", pc98::attr_directory, {"A.KU", "C.Ku", "SUB.KU", "b.ku", "pic1.ku", "pic12.ku", "\x95\x5C.ku"}},
        {"*.ku", pc98::attr_hidden, {".hidden.ku", "A.KU", "C.Ku", "b.ku", "pic1.ku", "pic12.ku", "\x95\x5C.ku"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        uint16_t first = 0;
        EXPECT_EQ(find(dos(c.pattern), c.attribute, &first), c.expected);
        EXPECT_EQ(first, pc98::dos_ok);
    }
}

TEST_F(DosFind, NoMatchAMissingFolderAndTheEndHaveTheirOwnNumbers) {
    uint16_t first = 0;
    find(dos("nothing.*"), 0, &first);
    EXPECT_EQ(first, pc98::dos_file_not_found);
    find(dos("missing\\*.*"), 0, &first);
    EXPECT_EQ(first, pc98::dos_path_not_found);

    pc98::DosFindRecord record{};
    ASSERT_EQ(pc98::dos_find_first(dos("README").c_str(), 0, &record), pc98::dos_ok);
    EXPECT_EQ(record.size, 5u);
    EXPECT_EQ(record.attribute & pc98::attr_directory, 0);
    EXPECT_EQ(pc98::dos_find_next(&record), pc98::dos_no_more_files);
    EXPECT_EQ(pc98::dos_find_next(&record), pc98::dos_no_more_files);
    pc98::DosFindRecord never{};
    EXPECT_EQ(pc98::dos_find_next(&never), pc98::dos_no_more_files);
}

TEST_F(DosFind, ManySearchesAtOnceEachKeepTheirPlace) {
    std::vector<pc98::DosFindRecord> records(20);
    for (auto& r : records) ASSERT_EQ(pc98::dos_find_first(dos("*.ku").c_str(), 0, &r), pc98::dos_ok);
    // The newest searches go on; the oldest gave their slots up.
    EXPECT_EQ(pc98::dos_find_next(&records.back()), pc98::dos_ok);
    EXPECT_STREQ(records.back().name, "C.Ku");
    EXPECT_EQ(pc98::dos_find_next(&records.front()), pc98::dos_no_more_files);
}

}  // namespace
