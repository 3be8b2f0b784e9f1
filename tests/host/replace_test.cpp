// SPDX-License-Identifier: MIT
#include "host/replace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/output_file.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts a replacement in folder and drops it: what a later run does first.
void touch_folder(const std::string& folder) {
    host::Replacement replacement;
    int fd = -1;
    ASSERT_EQ(replacement.begin(folder + "/other", &fd), 0);
    replacement.abandon(fd);
}

// A file with a second hard link is written in place. Whatever ends the
// writer in the middle, the file is afterwards (once the next replacement in
// its folder has looked) the old content or the whole new one, never a mix,
// and both names still share it.
TEST(Replacement, AnInPlaceWriteEndedInTheMiddleLeavesTheOldOrTheNewContent) {
    const std::vector<uint8_t> old_content(24 << 20, 'o');
    const std::vector<uint8_t> new_content(32 << 20, 'n');
    for (int signal_number : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        const std::string target = dir.file("picture.png");
        write_file(target, old_content);
        ASSERT_EQ(link(target.c_str(), dir.file("second").c_str()), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string error;
            _exit(host::replace_file(target, new_content, &error) ? 0 : 1);
        }
        // Signalled as soon as the first new byte is there.
        const int fd = open(target.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int status = 0;
        char first = 'o';
        while (first == 'o' && waitpid(pid, &status, WNOHANG) == 0) ASSERT_EQ(pread(fd, &first, 1, 0), 1);
        close(fd);
        kill(pid, signal_number);
        waitpid(pid, &status, 0);

        touch_folder(dir.path());
        const std::vector<uint8_t> now = read_file(target);
        EXPECT_TRUE(now == old_content || now == new_content)
            << now.size() << " bytes, of them " << std::count(now.begin(), now.end(), 'n') << " new";
        // A signal that can be caught waits until the write is done.
        if (signal_number != SIGKILL) {
            EXPECT_TRUE(now == new_content) << "a signal that can be caught ended the write";
        }
        struct stat a {}, b {};
        ASSERT_EQ(stat(target.c_str(), &a), 0);
        ASSERT_EQ(stat(dir.file("second").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"picture.png", "second"}));
    }
}

// A recovery copy is used only for the file it was made for, when that file
// is still what an unfinished write leaves; a file changed since is kept.
TEST(Replacement, ARecoveryCopyIsUsedOnlyForTheUnfinishedWriteItWasMadeFor) {
    TempDir dir;
    const std::string target = dir.file("a.Ku");
    const std::vector<uint8_t> old_content(4 << 20, 'o');
    write_file(target, old_content);
    ASSERT_EQ(link(target.c_str(), dir.file("b.Ku").c_str()), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string error;
        _exit(host::replace_file(target, std::vector<uint8_t>(8 << 20, 'n'), &error) ? 0 : 1);
    }
    // Stopped before it ends, then killed: the copy stays.
    const int fd = open(target.c_str(), O_RDONLY);
    char first = 'o';
    int status = 0;
    while (first == 'o' && waitpid(pid, &status, WNOHANG) == 0) ASSERT_EQ(pread(fd, &first, 1, 0), 1);
    close(fd);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // Changed since by someone else: left as it is, and its copy with it.
    write_file(target, std::vector<uint8_t>{'x'});
    touch_folder(dir.path());
    EXPECT_EQ(read_file(target), std::vector<uint8_t>{'x'});
    size_t copies = 0;
    for (const std::string& name : names_in(dir.path())) copies += name.size() > 4 && name.substr(name.size() - 4) == ".old";
    EXPECT_LE(copies, 1u);
}

// Temporaries that replacements killed outright left are removed by the next
// replacement in their folder, but only the user's own that no live process
// holds.
TEST(Replacement, StaleTemporariesGoButHeldOrForeignOnesStay) {
    TempDir dir;
    const std::vector<std::string> stale = {".ku98-AbCdEf.tmp", ".ku98-012345.tmp"};
    const std::vector<std::string> kept = {".ku98-HeLd00.tmp", ".ku98-n0b0dy.tmp", ".ku98-toolong1.tmp",
                                           "ku98-AbCdEf.tmp", ".ku98-AbCdEf.png"};
    for (const auto& name : stale) write_file(dir.file(name), {1});
    for (const auto& name : kept) write_file(dir.file(name), {2});
    ASSERT_EQ(chown(dir.file(".ku98-n0b0dy.tmp").c_str(), 65534, 65534), 0);
    const int held = open(dir.file(".ku98-HeLd00.tmp").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // A link that matches the pattern is not followed.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file(".ku98-L1nk00.tmp").c_str()), 0);
    write_file(dir.file("elsewhere"), {3});

    std::string error;
    ASSERT_TRUE(host::replace_file(dir.file("out.png"), {4}, &error)) << error;
    close(held);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".ku98-L1nk00.tmp", "elsewhere", "out.png"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(read_file(dir.file("elsewhere")), std::vector<uint8_t>{3});
}

}  // namespace
}  // namespace ku98::test
