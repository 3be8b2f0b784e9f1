/*
 * Checks that a write either replaces its target whole or leaves it as it was, with no temporary
 * left in the folder. The cases are a file given up halfway, a full replacement, a link at the
 * target and two targets that cannot be written. Counting the names in the test's folder, hidden
 * ones too, is what shows a leftover.
 */
#include "tools/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/support.h"

namespace ku98::test {
namespace {

using pc98tool::OutputFile;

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
        // Leaving this block without a commit runs the destructor, which drops the half-written
        // file.
        OutputFile file(target);
        ASSERT_TRUE(file.open(&error)) << error;
        std::fputs("half", file.stream());
        EXPECT_EQ(read_file(target), (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(read_file(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(entries_in(dir.path()), 1u);

    ASSERT_TRUE(pc98tool::replace_file(target, {9, 8}, &error)) << error;
    EXPECT_EQ(read_file(target), (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(OutputFile, LinkAtTheTargetIsReplacedNotWrittenThrough) {
    TempDir dir;
    write_file(dir.file("elsewhere"), {7});
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("out.bin"));
    std::string error;
    ASSERT_TRUE(pc98tool::replace_file(dir.file("out.bin"), {1}, &error)) << error;
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("out.bin")));
    EXPECT_EQ(read_file(dir.file("out.bin")), std::vector<uint8_t>{1});
    EXPECT_EQ(read_file(dir.file("elsewhere")), std::vector<uint8_t>{7});
}

TEST(OutputFile, FolderThatCannotBeWrittenIsAnError) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(pc98tool::replace_file(dir.file("missing/out.bin"), {1}, &error));
    EXPECT_NE(error, "");
    // A folder at the target: the temporary is removed again.
    std::filesystem::create_directory(dir.file("taken"));
    std::filesystem::create_directory(dir.file("taken/x"));
    // The temporary can be made here, but the rename fails, as a file cannot take a folder's
    // place. The one entry counted below is the folder itself.
    EXPECT_FALSE(pc98tool::replace_file(dir.file("taken"), {1}, &error));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace ku98::test
