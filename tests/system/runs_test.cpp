// SPDX-License-Identifier: MIT
// Runs that end in other ways than their own: signals, a terminal left to
// put back, a machine file on a full disk or cut short by another program;
// and what a picture's comment may do to the terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "runtime/messages.h"
#include "tests/driver/ku_fixture.h"
#include "tests/system/system.h"

namespace ku98::test {
namespace {

namespace fs = std::filesystem;

class Runs : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        write_file(dir.file("P.Ku"), tiny_ku("a picture"));
        const CommandRun memory = pc98("memory");
        ASSERT_EQ(memory.exit_code, 0);
        memory_before = memory.out;
    }
    std::string memory_now() { return pc98("memory").out; }
    std::string memory_before;
};

// The names in a folder other than the picture, the machine and the save's
// target: what a save left behind.
std::vector<std::string> left_behind(const std::vector<std::string>& names) {
    std::vector<std::string> left;
    for (const auto& n : names)
        if (n != "P.Ku" && n != "S.Ku") left.push_back(n);
    return left;
}

TEST_F(Runs, ASignalDuringASaveLeavesNoTemporaryAndGivesTheMemoryBack) {
    noise(machine(), 3);
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        // The signal must come while the temporary exists: wait for the
        // save to write it, and try again when the save was too quick.
        bool caught = false;
        for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
            const pid_t pid = start_program({KU98_BIN, "/s", "S"}, dir.path(), machine());
            for (int i = 0; i < 5000 && !caught; ++i) {
                if (!left_behind(entries()).empty() || writes_temporary(pid, dir.path())) {
                    kill(pid, signal_number);
                    caught = true;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            const int code = wait_program(pid);
            if (caught && code != 128 + signal_number) caught = false;  // it finished first
        }
        ASSERT_TRUE(caught) << "no save was caught in progress";
        EXPECT_EQ(left_behind(entries()), std::vector<std::string>{});
        // A killed run cannot give its blocks back (a later run finds as
        // much free as before), but its temporary had no name to leave.
        if (signal_number != SIGKILL) {
            EXPECT_EQ(memory_now(), memory_before);
        }
    }
}

// A fake window: its heartbeat makes /k wait for a key rather than end.
class Window {
public:
    explicit Window(const std::string& machine) : thread_([this, machine] {
        pc98::attach_machine(machine, pc98::LockMode::shared_unlocked);
        while (!stop_) {
            pc98::machine().monitor_heartbeat = pc98::monotonic_ms();
            started_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pc98::machine().monitor_heartbeat = 0;
        pc98::detach_machine();
    }) {
        // A program started before the first heartbeat finds no key source
        // and ends at once.
        while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Window() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<bool> started_ = false;
    std::thread thread_;
};

TEST_F(Runs, ASignalDuringAKeyWaitGivesTheMemoryBack) {
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        pid_t pid;
        {
            Window window(machine());
            pid = start_program({KU98_BIN, "/k", "P"}, dir.path(), machine());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kill(pid, signal_number);
            EXPECT_EQ(wait_program(pid), 128 + signal_number);
        }
        EXPECT_EQ(memory_now(), memory_before);
    }
}

TEST_F(Runs, EverySignalThatEndsAKeyWaitPutsTheTerminalBack) {
    for (int signal_number : {SIGQUIT, SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        TerminalRun run = start_on_terminal({KU98_BIN, "/k", "P"}, dir.path(), machine());
        ASSERT_TRUE(run.wait_for_raw_mode());
        kill(run.pid, signal_number);
        std::string output;
        EXPECT_EQ(run.finish(&output), 128 + signal_number);
        EXPECT_FALSE(run.in_raw_mode());
        EXPECT_EQ(memory_now(), memory_before);
    }
}

TEST_F(Runs, AMachineFileCutShortDuringARunEndsItWithAMessage) {
    TerminalRun run = start_on_terminal({KU98_BIN, "/k", "P"}, dir.path(), machine());
    ASSERT_TRUE(run.wait_for_raw_mode());
    ASSERT_EQ(truncate(machine().c_str(), 4096), 0);
    std::string output;
    EXPECT_EQ(run.finish(&output), 2);
    EXPECT_NE(output.find("cut short"), std::string::npos) << output;
    EXPECT_FALSE(run.in_raw_mode());
}

TEST_F(Runs, AKeyWaitWithoutAKeyboardPutsTheTextScreenAndCursorBack) {
    EXPECT_EQ(ku98("/k P").exit_code, 1);
    pc98::attach_machine(machine());
    EXPECT_EQ(pc98::machine().text_display_on, 1);
    EXPECT_EQ(pc98::machine().cursor_on, 1);
    pc98::detach_machine();
}

TEST_F(Runs, AMachineFileOnAFullDiskIsRefusedWithAMessage) {
    // Too small for a machine file to be made.
    const std::string small = small_disk("small", "512k");
    CommandRun run = run_command(std::string(PC98_BIN) + " info", dir.path(), small + "/m.pc98");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(small + "/m.pc98"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bytes are free"), std::string::npos) << run.err;

    // A machine file with holes (copied sparse) on a disk that filled up
    // since: a run would write into the holes.
    const std::string full = small_disk("full", "1200k");
    ASSERT_EQ(std::system(("cp --sparse=always '" + machine() + "' '" + full + "/m.pc98' && "
                           "dd if=/dev/zero of='" + full + "/fill' bs=4k 2>/dev/null; true").c_str()),
              0);
    run = run_command(std::string(KU98_BIN) + " /s A", full, full + "/m.pc98");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("no room"), std::string::npos) << run.err;
}

TEST_F(Runs, MachineFileMessagesSayWhatIsWrongAndHowToMend) {
    // A dangling link.
    fs::create_symlink("nowhere.pc98", dir.file("link.pc98"));
    CommandRun run = run_command(std::string(PC98_BIN) + " info", dir.path(), dir.file("link.pc98"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("nowhere.pc98, which does not exist"), std::string::npos) << run.err;

    // A damaged header: named, and made afresh with --force.
    const std::string damaged = dir.file("damaged.pc98");
    fs::copy_file(machine(), damaged);
    {
        std::FILE* f = std::fopen(damaged.c_str(), "r+b");
        std::fseek(f, 16, SEEK_SET);
        std::fputc(0x7F, f);  // the total size
        std::fclose(f);
    }
    run = run_command(std::string(PC98_BIN) + " reset", dir.path(), damaged);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("pc98 reset --force"), std::string::npos) << run.err;
    EXPECT_EQ(run_command(std::string(PC98_BIN) + " reset --force", dir.path(), damaged).exit_code, 0);
    EXPECT_EQ(run_command(std::string(PC98_BIN) + " info", dir.path(), damaged).exit_code, 0);

    // A machine file the user may not write can still be shown.
    ASSERT_EQ(chmod(machine().c_str(), 0644), 0);
    for (const char* command : {"info", "screenshot /tmp/ku98-system-shot.png", "export /tmp/ku98-system-page.png"}) {
        run = pc98(std::string(command), as_nobody);
        EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    }
    fs::remove("/tmp/ku98-system-shot.png");
    fs::remove("/tmp/ku98-system-page.png");
}

// What reaches the terminal from a comment in both console forms: no escape
// sequence, no bell, no C1 control, only the program's own clear and line ends.
TEST_F(Runs, APicturesCommentCannotDriveTheTerminal) {
    const std::string comment =
        "\x1b]0;title\x07" "\x1b]52;c;ZWNobyBwd25lZA==\x07" "\x1b[2J\x1b[31m" "\x9b" "31m\x9d" "0;t\x07" "\x08\x7f";
    write_file(dir.file("C.Ku"), tiny_ku(comment));
    for (const char* form : {"sjis", "utf-8"}) {
        SCOPED_TRACE(form);
        const CommandRun run =
            run_command("PC98_CONSOLE=" + std::string(form) + " " + KU98_BIN + " C", dir.path(), machine());
        EXPECT_EQ(run.exit_code, 0);
        std::string out = run.out;
        const std::string clear = form == std::string("sjis") ? "\x1b*" : "\x1b[H\x1b[2J";
        ASSERT_EQ(out.rfind(clear, 0), 0u) << out;
        out.erase(0, clear.size());
        for (unsigned char c : out)
            EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n') << "control byte " << int(c) << " in " << out;
        // The C1 introducers, raw or as UTF-8.
        for (const char* c1 : {"\x9b", "\x9d", "\xc2\x9b", "\xc2\x9d"}) EXPECT_EQ(out.find(c1), std::string::npos);
        EXPECT_NE(out.find("]0;title"), std::string::npos) << "the text stays visible";
    }
}

TEST_F(Runs, AGiganticCommentIsNotPrintedToTheEnd) {
    // "Ku", then 64 MB of zero bytes with no comment end.
    const std::string huge = dir.file("H.Ku");
    write_file(huge, {'K', 'u'});
    ASSERT_EQ(truncate(huge.c_str(), 64 << 20), 0);
    const CommandRun run = ku98("H");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_LT(run.out.size(), 8192u);
    const std::string end = std::string("\x07") + text::msg_data_cut_short;
    ASSERT_GE(run.out.size(), end.size());
    EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
}

TEST_F(Runs, TheSaveReportNamesALongHostNameWhole) {
    const std::string folder(200, 'd');
    fs::create_directory(dir.file(folder));
    const std::string name = folder + "/" + std::string(200, 'n');
    const CommandRun run = ku98("/s " + name);
    EXPECT_EQ(run.exit_code, 0);
    std::string line = text::report_file_format;
    line.replace(line.find("%s"), 2, name);
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
}

}  // namespace
}  // namespace ku98::test
