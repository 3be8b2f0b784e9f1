// SPDX-License-Identifier: MIT
// The keyboard: the machine's key ring, the window's keys during a wait,
// the terminal in raw mode (restored on every way out), and a wait with no
// key source at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/dos.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"
#include "platform/process.h"
#include "tests/platform/helpers.h"
#include "tests/support/support.h"

namespace {

class Keyboard : public ku98::test::MachineTest {
protected:
    void SetUp() override {
        ku98::test::MachineTest::SetUp();
        null_fd = open("/dev/null", O_RDONLY);
        pc98::set_keyboard_fd(null_fd);  // no terminal unless a test gives one
    }
    void TearDown() override {
        pc98::set_keyboard_fd(STDIN_FILENO);
        close(null_fd);
        ku98::test::MachineTest::TearDown();
    }
    int null_fd = -1;
};

TEST_F(Keyboard, QueuedKeysComeBackInOrderAndPeekLeavesThem) {
    uint16_t key = 0;
    EXPECT_FALSE(pc98::int18_peek_key(&key));
    ASSERT_TRUE(pc98::queue_key(pc98::key_down));
    ASSERT_TRUE(pc98::queue_key(pc98::key_return));
    EXPECT_TRUE(pc98::int18_peek_key(&key));
    EXPECT_EQ(key, pc98::key_down);
    EXPECT_TRUE(pc98::int18_peek_key(&key));
    EXPECT_EQ(key, pc98::key_down);
    EXPECT_EQ(pc98::int18_read_key(), pc98::key_down);
    EXPECT_EQ(pc98::int18_read_key(), pc98::key_return);
    EXPECT_FALSE(pc98::int18_peek_key(&key));

    for (int i = 0; i < pc98::key_buffer_capacity; ++i) ASSERT_TRUE(pc98::queue_key(static_cast<uint16_t>(i)));
    EXPECT_FALSE(pc98::queue_key(0x1234));  // full
    EXPECT_EQ(pc98::int18_read_key(), 0);
    EXPECT_TRUE(pc98::queue_key(0x1234));  // room again, across the ring's end
    pc98::dos_flush_keyboard();
    EXPECT_FALSE(pc98::int18_peek_key(&key));
}

TEST_F(Keyboard, DamagedRingCountersCountAsEmpty) {
    pc98::machine().key_head = 5;
    pc98::machine().key_tail = 5000;
    uint16_t key = 0;
    EXPECT_FALSE(pc98::int18_peek_key(&key));
    EXPECT_TRUE(pc98::queue_key(pc98::key_up));
    EXPECT_EQ(pc98::int18_read_key(), pc98::key_up);
}

TEST_F(Keyboard, AWaitWithNoKeySourceEndsTheRunWithCode1AndSaysWhy) {
    int code = 0;
    bool returned = false;
    std::string err = pc98::test::capture_stderr([&] {
        code = pc98::run_process("ku98", [&] {
            pc98::int18_read_key();
            returned = true;
        });
    });
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(returned);
    EXPECT_EQ(err,
              "pc98: a key is wanted but there is no keyboard (queue keys with `pc98 keys`, attach `pc98 monitor`, "
              "or run in a terminal)\n");
}

TEST_F(Keyboard, AWaitWatchesTheRingWhileAWindowIsAttached) {
    std::atomic<bool> stop{false};
    pc98::MachineState* m = &pc98::machine();
    std::thread window([&] {
        for (int i = 0; !stop; ++i) {
            std::atomic_ref<uint64_t>(m->monitor_heartbeat).store(pc98::monotonic_ms());
            if (i == 10) pc98::queue_key(pc98::key_insert);
            usleep(5000);
        }
    });
    while (!pc98::monitor_attached()) usleep(1000);
    EXPECT_EQ(pc98::int18_read_key(), pc98::key_insert);
    stop = true;
    window.join();
    m->monitor_heartbeat = pc98::monotonic_ms() - 1500;  // a window that went away
    EXPECT_FALSE(pc98::monitor_attached());
}

TEST_F(Keyboard, EscHeldComesFromTheMachineAndAHeldUntilRunEndIsReleased) {
    EXPECT_EQ(pc98::int18_key_group_state(0) & 1, 0);
    pc98::machine().esc_held = 1;
    EXPECT_EQ(pc98::int18_key_group_state(0) & 1, 1);
    EXPECT_EQ(pc98::int18_key_group_state(3), 0);
    pc98::run_process("test", [] {});
    EXPECT_EQ(pc98::machine().esc_held, 1);  // held by the window: stays
    pc98::machine().esc_held_until_run_end = 1;
    pc98::run_process("test", [] {});
    EXPECT_EQ(pc98::int18_key_group_state(0) & 1, 0);
}

TEST(TerminalKeys, SequencesMapToPc98KeyData) {
    struct Case {
        std::string bytes;
        bool more;
        size_t used;
        uint16_t key;
    };
    const Case cases[] = {
        {"\x1b[A", true, 3, pc98::key_up},
        {"\x1b[B", true, 3, pc98::key_down},
        {"\x1bOA", true, 3, pc98::key_up},
        {"\x1bOB", true, 3, pc98::key_down},
        {"\x1b[2~", true, 4, pc98::key_insert},
        {"\x1b[3~", true, 4, pc98::key_delete},
        {"\r", true, 1, pc98::key_return},
        {"\n", true, 1, pc98::key_return},
        {"q", true, 1, 0x0071},
        {"\x1b", true, 0, 0},                     // wait: a sequence may follow
        {"\x1b", false, 1, pc98::key_escape},     // nothing followed: a lone ESC
        {"\x1b[", true, 0, 0},
        {"\x1bx", true, 1, pc98::key_escape},     // then x on its own
        {"\x1b[15~", true, 5, 0},                 // a function key Ku98 does not know
        {"\x1b[1;5A", true, 6, 0},
    };
    for (const auto& c : cases) {
        uint16_t key = 0xFFFF;
        size_t used = pc98::parse_terminal_key(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                               c.more, &key);
        EXPECT_EQ(used, c.used) << testing::PrintToString(c.bytes);
        EXPECT_EQ(key, c.key) << testing::PrintToString(c.bytes);
    }
}

// A pseudo terminal standing for the person's terminal.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    void type(const std::string& s) const {
        if (write(master, s.data(), s.size()) != static_cast<ssize_t>(s.size())) ADD_FAILURE() << "pty write";
    }
    tcflag_t local_flags() const {
        termios t{};
        tcgetattr(slave, &t);
        return t.c_lflag;
    }
};

TEST_F(Keyboard, TheTerminalGivesKeysInRawModeAndIsRestoredAfterTheRun) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    pc98::set_keyboard_fd(pty.slave);
    tcflag_t before = pty.local_flags();
    ASSERT_TRUE(before & ICANON);
    std::vector<uint16_t> keys;
    bool raw_seen = false;
    uint8_t held = 0;
    int code = pc98::run_process("test", [&] {
        uint16_t none = 0;
        EXPECT_FALSE(pc98::int18_peek_key(&none));  // the first look puts the terminal in raw mode
        pty.type("\x1b[Bq\r");
        for (int i = 0; i < 3; ++i) keys.push_back(pc98::int18_read_key());
        raw_seen = !(pty.local_flags() & (ICANON | ECHO));
        pty.type("\x1b");  // a lone ESC during a save counts as held
        usleep(100000);
        held = pc98::int18_key_group_state(0);
        pc98::dos_exit(1);
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(keys, (std::vector<uint16_t>{pc98::key_down, 'q', pc98::key_return}));
    EXPECT_TRUE(raw_seen);
    EXPECT_EQ(held & 1, 1);
    EXPECT_EQ(pty.local_flags(), before);
    EXPECT_EQ(pc98::int18_key_group_state(0) & 1, 0);  // not held into the next run
}

TEST_F(Keyboard, ASignalDuringAWaitRestoresTheTerminalFirst) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    tcflag_t before = pty.local_flags();
    pid_t child = fork();
    if (child == 0) {
        pc98::set_keyboard_fd(pty.slave);
        pc98::run_process("test", [] { pc98::int18_read_key(); });
        _exit(3);  // not reached: the signal ends the wait
    }
    // Wait for the child's raw mode, then end it as a person's Ctrl-C would.
    for (int i = 0; i < 200 && (pty.local_flags() & ICANON); ++i) usleep(10000);
    EXPECT_FALSE(pty.local_flags() & ICANON);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    EXPECT_EQ(pty.local_flags(), before);
}

// Waits for the child to stop or end, at most ten seconds; false on timeout.
bool wait_for_child(pid_t child, int* status, int options) {
    for (int i = 0; i < 1000; ++i) {
        pid_t got = waitpid(child, status, options | WNOHANG);
        if (got == child) return true;
        if (got < 0) return false;
        usleep(10000);
    }
    return false;
}

TEST_F(Keyboard, AStopGivesTheTerminalBackAndAContinueTakesRawModeUpAgain) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    tcflag_t before = pty.local_flags();
    pid_t child = fork();
    if (child == 0) {
        // A group of its own whose parent is in another group of the same
        // session: the kernel ignores stop signals sent to an orphaned
        // group, as the test's own group may be under a CI runner.
        setpgid(0, 0);
        pc98::set_keyboard_fd(pty.slave);
        int code = pc98::run_process("test", [] { pc98::dos_exit(pc98::int18_read_key() == 'x' ? 5 : 6); });
        _exit(code);
    }
    for (int i = 0; i < 200 && (pty.local_flags() & ICANON); ++i) usleep(10000);
    kill(child, SIGTSTP);
    int status = 0;
    if (!wait_for_child(child, &status, WUNTRACED)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the program did not stop";
    }
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(pty.local_flags(), before);
    kill(child, SIGCONT);
    for (int i = 0; i < 200 && (pty.local_flags() & ICANON); ++i) usleep(10000);
    EXPECT_FALSE(pty.local_flags() & ICANON);
    pty.type("x");
    if (!wait_for_child(child, &status, 0)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the program did not end";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(pty.local_flags(), before);
}

TEST_F(Keyboard, FlushEmptiesTheTerminalToo) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    pc98::set_keyboard_fd(pty.slave);
    pc98::run_process("test", [&] {
        uint16_t key = 0;
        EXPECT_FALSE(pc98::int18_peek_key(&key));
        pty.type("z");
        usleep(50000);
        EXPECT_TRUE(pc98::int18_peek_key(&key));
        EXPECT_EQ(key, 'z');
        pc98::dos_flush_keyboard();
        EXPECT_FALSE(pc98::int18_peek_key(&key));
    });
}

}  // namespace
