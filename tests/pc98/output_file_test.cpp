// SPDX-License-Identifier: MIT
// Output files: the old content stays until the new one is complete.
#include "host/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/support.h"

namespace ku98::test {
namespace {

using host::OutputFile;

// Checks that host::OutputFile and host::replace_file keep the old content until the new is
// complete, and that the target stays the kind of file it was. Each entry of target_cases prepares
// a target and checks it afterwards; TargetsKeepWhatTheyAre runs replace_file between the two, in
// a new folder for each case. Names in the folder are counted before and after, so a temporary
// left behind shows as one too many.
size_t entries_in(const std::string& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST(OutputFile, OldContentStaysUntilCommitAndNothingIsLeftWithout) {
    TempDir dir;
    const std::string target = dir.file("out.bin");
    write_file(target, {1, 2, 3});
    std::string error;
    {
        // Leaves its scope without a commit, so its destruction has to discard the half-written
        // data and remove the temporary.
        OutputFile file(target);
        ASSERT_TRUE(file.open(&error)) << error;
        std::fputs("half", file.stream());
        EXPECT_EQ(read_file(target), (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(read_file(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(entries_in(dir.path()), 1u);

    ASSERT_TRUE(host::replace_file(target, {9, 8}, &error)) << error;
    EXPECT_EQ(read_file(target), (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// What is at the name before the write, and what must hold after it.
struct TargetCase {
    const char* name;
    void (*make)(const TempDir& dir);  // puts something at dir.file("out.bin")
    bool written;                      // the write succeeds
    void (*check)(const TempDir& dir);
};

const TargetCase target_cases[] = {
    {"symlink: the file it points to changes, the link stays",
     [](const TempDir& dir) {
         // The link's text is relative and is resolved from the folder the link is in.
         write_file(dir.file("elsewhere"), {7});
         std::filesystem::create_symlink("elsewhere", dir.file("out.bin"));
     },
     true,
     [](const TempDir& dir) {
         EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out.bin")));
         // With an error code, read_symlink returns an empty path instead of throwing when the
         // link has been replaced by a file, so the check fails normally.
         std::error_code not_a_link;
         EXPECT_EQ(std::filesystem::read_symlink(dir.file("out.bin"), not_a_link), "elsewhere");
         EXPECT_EQ(read_file(dir.file("elsewhere")), (std::vector<uint8_t>{1, 2}));
     }},
    {"hard link: both names keep sharing the new content",
     [](const TempDir& dir) {
         // Three bytes, one more than the new content, so an old byte left at the end would show.
         write_file(dir.file("out.bin"), {7, 7, 7});
         std::filesystem::create_hard_link(dir.file("out.bin"), dir.file("twin"));
     },
     true,
     [](const TempDir& dir) {
         // Renaming a new file over the name would break the pair: the count would fall to 1 and
         // "twin" would keep 7, 7, 7.
         EXPECT_EQ(std::filesystem::hard_link_count(dir.file("out.bin")), 2u);
         EXPECT_TRUE(std::filesystem::equivalent(dir.file("out.bin"), dir.file("twin")));
         EXPECT_EQ(read_file(dir.file("twin")), (std::vector<uint8_t>{1, 2}));
     }},
    {"mode 0640 is kept",
     [](const TempDir& dir) {
         write_file(dir.file("out.bin"), {7});
         // Set explicitly, because the mode of a new file depends on the umask.
         chmod(dir.file("out.bin").c_str(), 0640);
     },
     true,
     [](const TempDir& dir) {
         struct stat st {};
         ASSERT_EQ(stat(dir.file("out.bin").c_str(), &st), 0);
         // The mask drops the file type and keeps the permission bits.
         EXPECT_EQ(st.st_mode & 07777, 0640u);
     }},
    {"FIFO: refused at once, left as it is",
     [](const TempDir& dir) { ASSERT_EQ(mkfifo(dir.file("out.bin").c_str(), 0644), 0); },
     false,
     [](const TempDir& dir) {
         struct stat st {};
         ASSERT_EQ(lstat(dir.file("out.bin").c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
     }},
};

TEST(OutputFile, TargetsKeepWhatTheyAre) {
    for (const TargetCase& c : target_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        // Counted after make, as the cases begin with one or two names.
        const size_t before = entries_in(dir.path());
        std::string error;
        // A FIFO without a reader would block an open that waits; the
        // alarm ends the test instead of hanging it.
        alarm(10);
        const bool written = host::replace_file(dir.file("out.bin"), {1, 2}, &error);
        // Cancels the alarm, which would otherwise still go off during later tests.
        alarm(0);
        EXPECT_EQ(written, c.written) << error;
        if (!c.written) {
            EXPECT_NE(error, "");
        }
        c.check(dir);
        // No temporary is left beside it.
        EXPECT_EQ(entries_in(dir.path()), before);
    }
}

TEST(OutputFile, FolderThatCannotBeWrittenIsAnError) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(host::replace_file(dir.file("missing/out.bin"), {1}, &error));
    EXPECT_NE(error, "");
    // A folder at the target: the temporary is removed again.
    std::filesystem::create_directory(dir.file("taken"));
    // The entry inside keeps the folder from being empty, so it cannot simply be removed to make
    // room.
    std::filesystem::create_directory(dir.file("taken/x"));
    EXPECT_FALSE(host::replace_file(dir.file("taken"), {1}, &error));
    // Only "taken" is left: the first attempt did not create "missing" either.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace ku98::test
