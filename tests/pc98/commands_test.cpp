// SPDX-License-Identifier: MIT
// The machine tool's other commands: keys, the resident palette driver,
// memory, the graphic charger, info, and the command line itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/printable.h"
#include "palette/palette.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"
#include "tests/support/support.h"
#include "tests/pc98/fixture.h"
#include "apps/pc98/machine_tool.h"
#include "apps/pc98/render.h"

namespace {

using ku98::test::run_command;
using ku98::test::TempDir;

// Runs the built pc98 program as a child process and checks its exit code, its output and error
// text and the files it writes. SetUp resets a machine file in a temporary folder; each command
// then starts from the state the one before it saved there, so the order of commands within a test
// matters. Some tests attach the same file themselves to prepare or inspect that state. A second
// fixture calls the tool's functions in the test process instead.
class ToolCommand : public ::testing::Test {
protected:
    TempDir dir;
    // Uses dir, so it must be declared after it: members are initialised in the order of their
    // declaration.
    std::string machine = dir.file("machine.pc98");

    // A fatal failure here keeps the test body from running on a machine that was never reset.
    void SetUp() override { ASSERT_EQ(pc98("reset").exit_code, 0); }

    // The arguments go into the command string as they stand, so a name with special characters
    // has to bring its own quotes.
    ku98::test::CommandRun pc98(const std::string& args) {
        return run_command(std::string(PC98_BIN) + " " + args, dir.path(), machine);
    }
};

// A screenshot at the largest scale takes long enough to be interrupted
// while its PNG is written: the interrupt must not leave the temporary
// behind, and a file at the name is only ever the whole picture.
TEST_F(ToolCommand, AnInterruptedScreenshotLeavesNoTemporary) {
    // A folder of its own, so that whatever is found in it afterwards came from the screenshot.
    const std::string shots = dir.file("shots");
    std::filesystem::create_directory(shots);
    const std::string out = shots + "/big.png";
    // Forked and executed directly, without a shell between, so that pid is the tool itself and
    // the interrupt reaches it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("PC98_MACHINE", machine.c_str(), 1);
        execl(PC98_BIN, "pc98", "screenshot", out.c_str(), "--scale", "8", static_cast<char*>(nullptr));
        // Reached only when execl fails. Unlike a return or exit, _exit runs no destructors or
        // exit handlers in the child, so the parent's temporary folder is not removed under it.
        _exit(127);
    }
    const ku98::test::Interrupted run = ku98::test::interrupt_while_writing(pid, shots);
    // If no temporary was ever seen, the interrupt came at the wrong moment and the checks below
    // would prove nothing.
    ASSERT_TRUE(run.temporary_seen);
    if (WIFSIGNALED(run.status)) {
        EXPECT_EQ(WTERMSIG(run.status), SIGINT);
    }
    // Two endings pass: killed by SIGINT with an empty folder, or finished normally with big.png
    // alone in it and status 0. A killed run that left something also comes in here, and fails on
    // its status.
    if (!WIFSIGNALED(run.status) || !run.left.empty()) {
        EXPECT_EQ(run.left, std::vector<std::string>{"big.png"});
        EXPECT_EQ(run.status, 0);
    }
}

TEST_F(ToolCommand, HelpVersionAndWrongCommandLines) {
    EXPECT_EQ(pc98("--version").out, "pc98 " KU98_VERSION ", the machine tool of Ku98\n");
    for (const char* args : {"--help", "--version"}) {
        const auto run = pc98(args);
        EXPECT_EQ(run.exit_code, 0) << args;
        EXPECT_FALSE(run.out.empty()) << args;
        EXPECT_TRUE(run.err.empty()) << args;
    }
    // Covers a missing command, an unknown one, bad and missing values, options that exclude each
    // other, and surplus words. The complaint belongs on the error stream alone, so that
    // redirected output stays empty.
    for (const char* args : {"", "frobnicate", "grcg maybe", "export", "screenshot s.png --scale 0",
                             "import x.png --page 2", "memory --free lots", "tsr other-driver",
                             "import x.png --dither=diffuse", "screenshot s.png --scale", "tsr palette-driver --remove --dump",
                             "reset --bogus", "info extra"}) {
        const auto run = pc98(args);
        EXPECT_NE(run.exit_code, 0) << args;
        EXPECT_FALSE(run.err.empty()) << args;
        EXPECT_TRUE(run.out.empty()) << args;
    }
}

// A program holds the machine (here this test, as ku98 /k does while it
// waits for a key): the commands that only look answer at once, from what
// the machine holds now; one that changes it waits for the program.
TEST_F(ToolCommand, LookingCommandsDoNotWaitForTheProgramThatHoldsTheMachine) {
    pc98::attach_machine(machine, pc98::LockMode::exclusive);
    // Changed after attaching, so finding 1 2 3 in the output of info shows that it reads the
    // present state and not the one reset saved.
    pc98::machine().palette[3][0] = 1;
    pc98::machine().palette[3][1] = 2;
    pc98::machine().palette[3][2] = 3;
    for (const char* args : {"info", "screenshot shot.png", "export page.png", "memory"}) {
        const auto run = pc98(std::string(args));
        EXPECT_EQ(run.exit_code, 0) << args << ": " << run.err;
        EXPECT_EQ(run.err.find("waiting"), std::string::npos) << args << ": " << run.err;
    }
    EXPECT_NE(pc98("info").out.find("  3:  1  2  3"), std::string::npos);
    EXPECT_TRUE(ku98::test::file_exists(dir.file("shot.png")));

    // pc98 grcg off waits; the lock is let go of half a second later.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pc98::detach_machine();
    });
    const auto waited = pc98("grcg off");
    // Joined before the next command, so that the detach is finished and the thread is not
    // destroyed while joinable, which would end the program.
    release.join();
    EXPECT_EQ(waited.exit_code, 0);
    EXPECT_NE(waited.err.find("waiting for the machine"), std::string::npos) << waited.err;
    // The change was made after the wait, not dropped because the machine was busy.
    EXPECT_NE(pc98("info").out.find("graphic charger: not fitted"), std::string::npos);
}

// A machine file that is a FIFO or a device is refused at once, by the
// commands that only look as by those that change the machine.
TEST_F(ToolCommand, AMachineThatIsNotARegularFileIsRefusedWithoutWaiting) {
    // Opening a FIFO for reading normally blocks until a writer comes, which makes it a good trap
    // for a tool that opens first and looks later.
    ASSERT_EQ(mkfifo(dir.file("fifo.pc98").c_str(), 0600), 0);
    for (const char* other : {"fifo.pc98", "/dev/null"}) {
        for (const char* args : {"info", "screenshot shot.png", "export page.png", "memory",
                                 "tsr palette-driver --dump", "grcg off", "keys a"}) {
            SCOPED_TRACE(std::string(other) + ": " + args);
            // timeout ends a command that hangs and returns 124, so a hang fails the check for
            // exit code 1 instead of stopping the tests.
            const auto run = run_command("timeout 10 " + std::string(PC98_BIN) + " " + args, dir.path(),
                                         other[0] == '/' ? other : dir.file(other));
            EXPECT_EQ(run.exit_code, 1) << run.err;
            EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
        }
    }
    // The machine is refused before any picture is written.
    EXPECT_FALSE(ku98::test::file_exists(dir.file("shot.png")));
}

// Terminal escapes in file names (a title change, a write to the clipboard)
// reach the terminal as text, never as escapes: in errors, notes and info.
TEST_F(ToolCommand, FileNamesReachTheTerminalWithoutTheirEscapes) {
    const std::string title = "\x1B]0;owned\x07";
    const std::string clipboard = "\x1B]52;c;ZWNobyBoaQ==\x07";
    const std::string odd_machine = dir.file("m" + title + ".pc98");
    // The escape is in the machine file's own name here, for the info case that prints the path of
    // a machine that exists.
    ASSERT_EQ(run_command(std::string(PC98_BIN) + " reset", dir.path(), odd_machine).exit_code, 0);
    struct Case {
        std::string args;
        std::string machine_file;
    };
    // The single quotes keep the shell from splitting the command at the semicolons within the
    // escapes.
    for (const Case& c : {Case{"import 'in" + title + ".png'", machine}, Case{"import 'in" + clipboard + ".png'", machine},
                          Case{"screenshot 'no" + clipboard + "/shot.png'", machine},
                          Case{"export 'no" + title + "/page.png'", machine}, Case{"info", odd_machine},
                          Case{"info", dir.file("gone" + title + "/m.pc98")}}) {
        // The trace is printed too, so the escapes are made visible in it as well.
        SCOPED_TRACE(host::printable(c.args));
        const auto run = run_command(std::string(PC98_BIN) + " " + c.args, dir.path(), c.machine_file);
        for (const std::string& said : {run.out, run.err}) {
            EXPECT_EQ(said.find('\x1B'), std::string::npos) << said;
            EXPECT_EQ(said.find('\x07'), std::string::npos) << said;
        }
        // The name must still appear, in its visible form: a tool that left it out altogether
        // would pass the two checks above.
        EXPECT_NE((run.out + run.err).find("\\x1B]"), std::string::npos) << run.out << run.err;
    }
}

TEST_F(ToolCommand, MachineOptionChoosesTheFileAnywhereOnTheLine) {
    const std::string other = dir.file("other.pc98");
    // The option stands after the command here and before it further down. The default machine has
    // to stay fitted, which shows that only the named file was changed.
    ASSERT_EQ(pc98("grcg off --machine " + other).exit_code, 0);
    EXPECT_NE(pc98("info").out.find("graphic charger: fitted"), std::string::npos);
    EXPECT_NE(pc98("--machine " + other + " info").out.find("graphic charger: not fitted"), std::string::npos);
}

TEST_F(ToolCommand, KeysAreQueuedInOrderAndShownByInfo) {
    // Ten words but nine keys: esc-held sets the state of the key and puts nothing in the queue.
    ASSERT_EQ(pc98("keys up down kp8 kp2 ins del esc return a esc-held").exit_code, 0);
    const auto info = pc98("info");
    EXPECT_NE(info.out.find("keys waiting: 9 (up, down, kp8, kp2, ins, del, esc, return, 'a')"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("ESC held: yes"), std::string::npos) << info.out;

    pc98::attach_machine(machine);
    const uint16_t expected[] = {pc98::key_up,     pc98::key_down,   pc98::key_keypad_8,
                                 pc98::key_keypad_2, pc98::key_insert, pc98::key_delete,
                                 pc98::key_escape, pc98::key_return, 0x0061};
    // All nine keys are still there after info, so looking at the queue does not use it up. A
    // character arrives as its code, 0x61 for a.
    for (uint16_t key : expected) EXPECT_EQ(pc98::int18_read_key(), key);
    // Bit 0 of key group 0 is ESC.
    EXPECT_EQ(pc98::int18_key_group_state(0) & 1, 1);
    pc98::detach_machine();
}

TEST_F(ToolCommand, UnknownKeyNamesAreRefusedAndNothingIsQueued) {
    // "up" is valid and comes first, yet it must not be queued: the names are checked before the
    // first key goes in.
    const auto run = pc98("keys up left");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("pc98: \"left\": unknown key; the keys are ")) << run.err;
    EXPECT_NE(run.err.find("kp8"), std::string::npos) << "the accepted names are listed: " << run.err;
    EXPECT_NE(pc98("info").out.find("keys waiting: 0"), std::string::npos);
}

TEST_F(ToolCommand, KeyNamesAreTakenInAnyCaseButCharactersAreNot) {
    // Enter is another name for return, and the case of a name is ignored. A and a stay two
    // different characters. Nine words give eight keys, since ESC-HELD is not queued.
    ASSERT_EQ(pc98("keys Return ENTER enter Esc KP8 Del A a ESC-HELD").exit_code, 0);
    const auto info = pc98("info");
    EXPECT_NE(info.out.find("keys waiting: 8 (return, return, return, esc, kp8, del, 'A', 'a')"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("ESC held: yes"), std::string::npos) << info.out;
}

TEST_F(ToolCommand, KeysCarryOverUntilClearedAndTheHelpSaysSo) {
    ASSERT_EQ(pc98("keys down esc-held").exit_code, 0);
    // Clearing comes before queuing, so "up" survives its own --clear. The held ESC is cleared
    // along with the waiting keys.
    ASSERT_EQ(pc98("keys --clear up").exit_code, 0);
    auto info = pc98("info");
    EXPECT_NE(info.out.find("keys waiting: 1 (up)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("ESC held: no"), std::string::npos) << info.out;
    ASSERT_EQ(pc98("keys --clear").exit_code, 0);
    EXPECT_NE(pc98("info").out.find("keys waiting: 0"), std::string::npos);

    const auto help = pc98("keys --help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("carry over to the"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--clear"), std::string::npos) << help.out;
    // No keys and no option is a wrong command line, with exit code 2; an unknown key name gives
    // 1.
    EXPECT_EQ(pc98("keys").exit_code, 2);
}

// Works on the machine in this process, so a test can call the tool and then the BIOS or palette
// functions on the same memory without a command in between.
class ToolInProcess : public ku98::test::MachineTest {};

TEST_F(ToolInProcess, AFullKeyBufferRefusesTheWholeRequest) {
    std::string error;
    // One key more than an empty buffer holds, so the request fails by its size alone.
    const std::vector<std::string> too_many(pc98::key_buffer_capacity + 1, "a");
    EXPECT_FALSE(pc98tool::queue_keys(too_many, &error));
    uint16_t key = 0;
    EXPECT_FALSE(pc98::int18_peek_key(&key)) << "a refused request queues nothing";

    // Queues single keys until the first refusal. Reaching exactly the capacity shows that the
    // refused request above took no room.
    int queued = 0;
    while (pc98tool::queue_keys({"b"}, &error)) ++queued;
    EXPECT_EQ(queued, pc98::key_buffer_capacity);
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    for (int i = 0; i < queued; ++i) EXPECT_EQ(pc98::int18_read_key(), 'b');
}

TEST_F(ToolCommand, PaletteDriverLoadsDumpsAndGoes) {
    auto run = pc98("tsr palette-driver");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Loading twice is refused, so there is never a second block for a search to choose between.
    run = pc98("tsr palette-driver");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("already loaded"), std::string::npos) << run.err;

    // Signature, 64h at byte 10, then the 16-colour default as green, red, blue.
    std::vector<uint8_t> data = {'p', 'a', 'l', '9', '8', ' ', 'g', 'r', 'b', 0, 0x64, 0, 0, 0, 0, 0};
    // The default table is red, green, blue, so the first two components change places: an entry
    // 1, 2, 3 is dumped as 02 01 03.
    for (const auto& entry : ku98::default_palette_16)
        data.insert(data.end(), {entry[1], entry[0], entry[2]});
    std::string expected;
    for (size_t i = 0; i < data.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", data[i]);
        expected += hex;
        // Sixteen bytes a line. The data is 16 + 16 * 3 = 64 bytes, so the dump has four full
        // lines and ends with a newline.
        expected += i % 16 == 15 ? "\n" : " ";
    }
    run = pc98("tsr palette-driver --dump");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    // The first line written out by hand, as a check that does not depend on the loop above.
    // Sixteen bytes at three characters each make 48.
    EXPECT_EQ(run.out.substr(0, 48), "70 61 6C 39 38 20 67 72 62 00 64 00 00 00 00 00\n");
    EXPECT_NE(pc98("info").out.find("resident palette driver: loaded"), std::string::npos);

    EXPECT_EQ(pc98("tsr palette-driver --remove").exit_code, 0);
    // Both need a loaded driver, so after the removal they fail with the same message.
    for (const char* args : {"tsr palette-driver --dump", "tsr palette-driver --remove"}) {
        run = pc98(args);
        EXPECT_EQ(run.exit_code, 1) << args;
        EXPECT_NE(run.err.find("no palette driver"), std::string::npos) << run.err;
    }
    EXPECT_NE(pc98("info").out.find("resident palette driver: none"), std::string::npos);
}

TEST_F(ToolInProcess, TheSystemFindsTheDriverBlockAndItOutlivesARun) {
    std::string error;
    ASSERT_TRUE(pc98tool::load_palette_driver(&error)) << error;
    // An empty run between loading and searching. DOS frees the blocks a program owns when it
    // ends, and the driver's block must not be among them.
    pc98::run_process("test", [] {});
    const uint16_t block = pc98tool::find_palette_driver();
    ASSERT_NE(block, 0);
    EXPECT_EQ(ku98::find_resident_block(), block);
    ku98::PaletteTable palette{};
    ASSERT_EQ(ku98::read_resident_palette(palette), 1);
    // The driver's 4-bit levels arrive in the high half of each component, so 15 is read as 240.
    for (int n = 0; n < 16; ++n)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(palette.entry[n][c], ku98::default_palette_16[n][c] * 16) << "entry " << n;
}

TEST_F(ToolCommand, FreeMemoryLimitIsWhatARunFinds) {
    auto run = pc98("memory");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("free memory limit: none"), std::string::npos) << run.out;

    ASSERT_EQ(pc98("memory --free 100000").exit_code, 0);
    ASSERT_EQ(pc98("tsr palette-driver").exit_code, 0);
    // Taken after both changes, so that the comparison below covers only the commands that look.
    const std::vector<uint8_t> before = ku98::test::read_file(machine);
    run = pc98("memory");
    // The driver was loaded after the limit was set and does not reduce the figure. 100,000 bytes
    // are exactly 6,250 paragraphs, so nothing is rounded here.
    EXPECT_NE(run.out.find("largest free block a run finds: 100,000 bytes"), std::string::npos) << run.out;
    EXPECT_NE(pc98("info").out.find("free memory: 100,000 bytes for a run"), std::string::npos);
    EXPECT_TRUE(ku98::test::read_file(machine) == before) << "looking at the memory changed the machine";
    // Fewer bytes than a paragraph still limit (0 would mean no limit).
    ASSERT_EQ(pc98("memory --free 8").exit_code, 0);
    EXPECT_NE(pc98("memory").out.find("largest free block a run finds: 16 bytes"), std::string::npos);
    ASSERT_EQ(pc98("memory --free all").exit_code, 0);
    EXPECT_NE(pc98("memory").out.find("free memory limit: none"), std::string::npos);
    // More than the 640 KB (655,360 bytes) of conventional memory, so it is refused.
    EXPECT_NE(pc98("memory --free 700000").exit_code, 0);
}

TEST_F(ToolCommand, GrcgIsFittedAndRemoved) {
    ASSERT_EQ(pc98("grcg off").exit_code, 0);
    // The fitted flag and bit 1 of the BIOS byte at 0x054C must agree, since a program may learn
    // of the charger from either. The machine is detached again so that the next command finds it
    // free.
    pc98::attach_machine(machine);
    EXPECT_EQ(pc98::machine().grcg_fitted, 0);
    EXPECT_EQ(pc98::bios_data_byte(0x054C) & 0x02, 0);
    pc98::detach_machine();
    ASSERT_EQ(pc98("grcg on").exit_code, 0);
    pc98::attach_machine(machine);
    EXPECT_EQ(pc98::machine().grcg_fitted, 1);
    EXPECT_EQ(pc98::bios_data_byte(0x054C) & 0x02, 0x02);
    pc98::detach_machine();
}

TEST_F(ToolCommand, ScreenshotWritesWhatTheMonitorShows) {
    ASSERT_TRUE(pc98tool::test::write_png_fixture(dir.file("p.png"), pc98tool::test::random_indexed(640, 400, 16, 16, 9)));
    ASSERT_EQ(pc98("import p.png").exit_code, 0);
    ASSERT_EQ(pc98("screenshot s.png").exit_code, 0);
    // Scale 2 makes 640 into 1280. The 4:3 shape then gives a height of 1280 * 3 / 4 = 960, where
    // plain doubling of 400 would give 800.
    ASSERT_EQ(pc98("screenshot big.png --scale 2 --4:3 --scan-lines").exit_code, 0);
    const pc98tool::test::RgbPicture shot = pc98tool::test::read_rgb_png(dir.file("s.png"));
    pc98::attach_machine(machine);
    // Rendered here from the same saved machine, so the file must match it byte for byte, colours
    // included.
    const imaging::RgbImage screen = pc98tool::render_screen(pc98::machine());
    pc98::detach_machine();
    EXPECT_EQ(shot.width, 640);
    EXPECT_EQ(shot.height, 400);
    EXPECT_TRUE(shot.rgb == screen.rgb);
    const pc98tool::test::RgbPicture big = pc98tool::test::read_rgb_png(dir.file("big.png"));
    EXPECT_EQ(big.width, 1280);
    EXPECT_EQ(big.height, 960);
    // The error has to name the path, so that the user can see which folder is missing.
    const auto run = pc98("screenshot " + dir.file("no-such-folder/s.png"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("no-such-folder/s.png"), std::string::npos) << run.err;
}

}  // namespace
