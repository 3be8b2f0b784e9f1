// SPDX-License-Identifier: MIT
// The machine file: made at power-on state, kept between attachments,
// refused when foreign or damaged, locked while a program runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/dos.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"
#include "platform/process.h"
#include "tests/platform/helpers.h"
#include "tests/support/support.h"

namespace {

using ku98::test::read_file;
using ku98::test::TempDir;
using ku98::test::write_file;

// Attaches machine files in temporary folders and checks the file bytes, the error text and the
// state behind machine(). An attachment belongs to the whole process, so a test that attaches also
// detaches before it ends; environment variables and the lock wait are global too and are put
// back. The lock tests fork a child to hold the file while the parent tries to attach. file_size
// is the header plus the state, the exact length of a good file.
constexpr size_t file_size = sizeof(pc98::MachineFileHeader) + sizeof(pc98::MachineState);

// Restores an environment variable at the end of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        // The old value is copied before setenv, which may invalidate the pointer getenv gave.
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was unset is unset again rather than left empty.
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Held as a pointer, not a copy, so the name must outlive the object; the literals used here
    // do.
    const char* name_;
    bool had_;
    std::string old_;
};

std::string attach_error(const std::string& path) {
    try {
        pc98::attach_machine(path);
    } catch (const pc98::MachineError& e) {
        return e.what();
    }
    // A successful attach is undone, so an empty result also means nothing stays attached.
    pc98::detach_machine();
    return "";
}

TEST(MachineFile, IsCreatedAtPowerOnAndKeepsItsStateBetweenAttachments) {
    TempDir dir;
    std::string path = dir.file("machine.pc98");
    pc98::attach_machine(path);
    EXPECT_EQ(pc98::attached_machine_path(), path);
    pc98::MachineState& m = pc98::machine();
    EXPECT_EQ(m.grcg_fitted, 1);
    EXPECT_EQ(pc98::bios_data_byte(0x054C) & 0x02, 0x02);
    EXPECT_EQ(m.palette[15][0], 15);
    pc98::io_out(pc98::port_palette_index, 3);
    pc98::io_out(pc98::port_palette_red, 9);
    // At 80 bytes a line, 31999 is the last byte of 400 lines (80 * 400 - 1), so the far end of
    // the picture must be kept too.
    pc98::page_plane(1, 2)[31999] = 0x5A;
    pc98::detach_machine();

    EXPECT_EQ(read_file(path).size(), file_size);
    pc98::attach_machine(path);
    EXPECT_EQ(pc98::machine().palette[3][0], 9);
    EXPECT_EQ(pc98::page_plane(1, 2)[31999], 0x5A);
    pc98::detach_machine();
}

TEST(MachineFile, LeavesNoTemporaryFileBesideIt) {
    TempDir dir;
    pc98::attach_machine(dir.file("m.pc98"));
    pc98::detach_machine();
    int entries = 0;
    // Everything in the folder is counted, so a leftover fails whatever its name.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(MachineFile, ForeignShortOrDamagedFilesAreRefusedByNameAndLeftAlone) {
    TempDir dir;
    std::string good = dir.file("good.pc98");
    pc98::attach_machine(good);
    pc98::detach_machine();
    std::vector<uint8_t> image = read_file(good);

    auto with = [&](auto change) {
        std::vector<uint8_t> bytes = image;
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;
    };
    // The foreign file has exactly the right length, so its contents alone must give it away. The
    // 24-byte and one-byte-short files begin correctly and count as damaged instead. Bytes 8, 12
    // and 16 lie in the version, header size and total size; flipping a bit in the last guarantees
    // a different value.
    std::vector<Case> cases = {
        {"empty", {}, "not a machine file"},
        {"foreign", std::vector<uint8_t>(file_size, 'x'), "not a machine file"},
        {"header-only", std::vector<uint8_t>(image.begin(), image.begin() + 24), "damaged"},
        {"truncated", std::vector<uint8_t>(image.begin(), image.end() - 1), "damaged"},
        {"longer", with([](auto& b) { b.push_back(0); }), "damaged"},
        {"other-version", with([](auto& b) { b[8] = 1; }), "layout version 1"},
        {"bad-header-size", with([](auto& b) { b[12] = 99; }), "damaged"},
        {"bad-total-size", with([](auto& b) { b[16] ^= 0x10; }), "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".pc98");
        write_file(path, c.bytes);
        std::string error = attach_error(path);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(read_file(path), c.bytes);
        EXPECT_FALSE(pc98::machine_attached());
    }

    std::string folder = dir.file("folder.pc98");
    mkdir(folder.c_str(), 0700);
    EXPECT_NE(attach_error(folder).find(folder), std::string::npos);
}

TEST(MachineFile, APathThatCannotBeCreatedGivesAnErrorNamingIt) {
    std::string path = "/nonexistent-folder-for-pc98/m.pc98";
    std::string error = attach_error(path);
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST(MachineFile, DefaultPathFollowsTheEnvironment) {
    TempDir dir;
    {
        ScopedEnv machine("PC98_MACHINE", "/some/where.pc98");
        EXPECT_EQ(pc98::default_machine_path(), "/some/where.pc98");
    }
    // PC98_MACHINE outranks the other variables, so it stays unset to the end of the test.
    ScopedEnv machine("PC98_MACHINE", nullptr);
    {
        // The temporary string may die at the end of the statement: setenv copies the value, and
        // ScopedEnv keeps only the old one.
        ScopedEnv state("XDG_STATE_HOME", dir.file("state").c_str());
        EXPECT_EQ(pc98::default_machine_path(), dir.file("state") + "/ku98/machine.pc98");
        EXPECT_TRUE(std::filesystem::is_directory(dir.file("state") + "/ku98"));
    }
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(pc98::default_machine_path(), dir.path() + "/.local/state/ku98/machine.pc98");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/.local/state/ku98"));
}

TEST(MachineFile, AProgramRunOnAnUnusableMachineSaysSoAndGives2) {
    TempDir dir;
    std::string path = dir.file("foreign.pc98");
    write_file(path, std::vector<uint8_t>(100, 'x'));
    ScopedEnv machine("PC98_MACHINE", path.c_str());
    bool ran = false;
    int code = 0;
    // run_process finds the file through PC98_MACHINE and must give up before it calls the body.
    std::string err = pc98::test::capture_stderr([&] { code = pc98::run_process("ku98", [&] { ran = true; }); });
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(ran);
    EXPECT_EQ(err.rfind("ku98: ", 0), 0u) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_FALSE(pc98::machine_attached());
}

// A child process that holds the machine for hold_ms, then ends.
pid_t hold_machine(const std::string& path, int hold_ms) {
    int ready[2];
    // A failed pipe or fork gives -1, which the callers' ASSERT_GT catches.
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        pc98::attach_machine(path);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        usleep(static_cast<useconds_t>(hold_ms) * 1000);
        // _exit skips the test runner's own cleanup in the child; the lock goes when the process
        // ends.
        _exit(0);
    }
    // The parent drops its write end so that a child that dies early ends the read instead of
    // hanging it.
    close(ready[1]);
    char byte = 0;
    // Blocks until the child has attached, so the caller meets a lock that is already held.
    if (read(ready[0], &byte, 1) != 1) byte = 0;
    close(ready[0]);
    return child;
}

TEST(MachineFile, ASecondProgramWaitsForTheLockAndSaysSoOnce) {
    TempDir dir;
    std::string path = dir.file("m.pc98");
    // The hold must be shorter than the default lock wait, or the attach below would fail.
    pid_t child = hold_machine(path, 1000);
    ASSERT_GT(child, 0);
    std::string err = pc98::test::capture_stderr([&] { pc98::attach_machine(path); });
    EXPECT_TRUE(pc98::machine_attached());
    pc98::detach_machine();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(err, "pc98: waiting for the machine " + path + " (in use by another program)\n");
}

TEST(MachineFile, ABusyMachineEndsTheWaitWithAnError) {
    TempDir dir;
    std::string path = dir.file("m.pc98");
    // Five seconds outlasts the 150 ms wait set below, so the child still holds the lock during
    // the shared_unlocked attach.
    pid_t child = hold_machine(path, 5000);
    ASSERT_GT(child, 0);
    int saved_wait = pc98::machine_lock_wait_ms;
    pc98::machine_lock_wait_ms = 150;
    std::string error;
    pc98::test::capture_stderr([&] { error = attach_error(path); });
    pc98::machine_lock_wait_ms = saved_wait;
    EXPECT_EQ(error, "machine " + path + " is busy");

    // The window maps the machine without the lock, while the program runs.
    pc98::attach_machine(path, pc98::LockMode::shared_unlocked);
    EXPECT_TRUE(pc98::machine_attached());
    pc98::detach_machine();
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST(MachineFile, PowerOnPutsAChangedMachineBack) {
    pc98::attach_fresh_machine();
    uint16_t segment = 0;
    ASSERT_EQ(pc98::dos_allocate(100, &segment, nullptr), pc98::dos_ok);
    pc98::machine().vram[0][0][0] = 0xFF;
    pc98::machine().grcg_fitted = 0;
    pc98::power_on();
    EXPECT_EQ(pc98::machine().vram[0][0][0], 0);
    EXPECT_EQ(pc98::machine().grcg_fitted, 1);
    uint16_t largest = 0;
    // This request is too big to succeed; it is made for the largest free size it reports, which
    // shows that the 100 paragraphs taken above came back.
    EXPECT_EQ(pc98::dos_allocate(0xFFFF, &segment, &largest), pc98::dos_insufficient_memory);
    EXPECT_EQ(largest, pc98::conventional_top_segment - 0x0A01);
    pc98::detach_machine();
}

}  // namespace
