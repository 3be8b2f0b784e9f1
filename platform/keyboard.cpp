// SPDX-License-Identifier: MIT
// The keyboard of the modelled machine: the key ring in the machine (filled
// by the window or by `pc98 keys`), the terminal as a second keyboard, and
// the INT 18h key functions on top of them.
//
// The key ring: key_head and key_tail count entries read and written, without
// wrapping to the ring's size; an entry lives at keys[counter % capacity]. The
// ring is empty when they are equal and full when they are capacity apart.
// One producer (the window, or `pc98 keys` before a run) writes an entry and
// then publishes key_tail; the running program reads it and then publishes
// key_head. Both use atomic access, since they are separate processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "platform/dos.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"

namespace pc98 {

namespace {

constexpr uint32_t ring_capacity = key_buffer_capacity;
constexpr int lone_escape_ms = 50;
constexpr int window_poll_ms = 5;

std::atomic_ref<uint32_t> ring_head(MachineState& m) { return std::atomic_ref<uint32_t>(m.key_head); }
std::atomic_ref<uint32_t> ring_tail(MachineState& m) { return std::atomic_ref<uint32_t>(m.key_tail); }

// The number of keys waiting; a damaged pair of counters counts as empty.
uint32_t ring_count(MachineState& m, uint32_t* head) {
    *head = ring_head(m).load(std::memory_order_acquire);
    uint32_t tail = ring_tail(m).load(std::memory_order_acquire);
    uint32_t count = tail - *head;
    if (count > ring_capacity) {
        ring_head(m).store(tail, std::memory_order_release);
        *head = tail;
        return 0;
    }
    return count;
}

bool ring_peek(MachineState& m, uint16_t* key) {
    uint32_t head;
    if (ring_count(m, &head) == 0) return false;
    *key = std::atomic_ref<uint16_t>(m.keys[head % ring_capacity]).load(std::memory_order_relaxed);
    return true;
}

bool ring_take(MachineState& m, uint16_t* key) {
    uint32_t head;
    if (ring_count(m, &head) == 0) return false;
    *key = std::atomic_ref<uint16_t>(m.keys[head % ring_capacity]).load(std::memory_order_relaxed);
    ring_head(m).store(head + 1, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// The terminal

int keyboard_fd = STDIN_FILENO;
volatile std::sig_atomic_t raw_active = 0;
termios saved_termios{};
termios raw_termios{};
// Signals that end the program, caught while a run or raw mode lasts, and
// the stop (Ctrl-Z), caught while raw mode lasts.
constexpr int ending_signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_ending_actions[4];
struct sigaction saved_stop_action;
int ending_signal_holders = 0;

std::deque<uint16_t> terminal_keys;   // keys read from the terminal, not yet taken
std::deque<uint8_t> terminal_bytes;   // bytes read that do not make a whole key yet
bool terminal_escape_held = false;    // an ESC came from the terminal during this run
bool terminal_gone = false;           // the terminal hung up: it gives no more keys

// A signal that ends the program puts the terminal back and clears up what
// the run left unfinished first, then ends the program as the signal would
// have. A stop (Ctrl-Z) puts the terminal back and takes raw mode up again
// when the program is continued.
void on_signal(int signal_number) {
    int saved_errno = errno;
    bool was_raw = raw_active != 0;
    restore_terminal_after_signal();
    if (signal_number != SIGTSTP) clean_up_after_signal();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    struct sigaction mine {};
    sigaction(signal_number, &plain, &mine);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal_number);
    // Only a stop comes back here, once the program is continued.
    sigaction(signal_number, &mine, nullptr);
    if (was_raw) {
        tcsetattr(keyboard_fd, TCSANOW, &raw_termios);
        raw_active = 1;
    }
    errno = saved_errno;
}

// A signal the program was started to ignore stays ignored.
void catch_signal(int signal_number, struct sigaction* saved) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, nullptr, saved);
    if (saved->sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
}

int terminal_known = -1;              // isatty of the keyboard, asked once a run

bool terminal_keyboard() {
    if (terminal_known < 0) terminal_known = isatty(keyboard_fd) == 1 ? 1 : 0;
    return !terminal_gone && terminal_known == 1;
}

// Raw input, so that keys arrive one by one without echo; output keeps its
// line-end processing and signals stay on, so that Ctrl-C still ends the run
// (the handler puts the terminal back first).
void enter_raw_mode() {
    if (raw_active) return;
    static bool exit_hook = false;
    if (!exit_hook) {
        exit_hook = true;
        std::atexit(restore_terminal);  // also when a caller outside a run leaves by exit()
    }
    if (tcgetattr(keyboard_fd, &saved_termios) != 0) return;
    termios raw = saved_termios;
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_termios = raw;
    hold_ending_signals();
    catch_signal(SIGTSTP, &saved_stop_action);
    raw_active = 1;
    if (tcsetattr(keyboard_fd, TCSANOW, &raw) != 0) restore_terminal();
}

// Reads what the terminal has, waiting up to timeout_ms for the first byte.
bool read_terminal_bytes(int timeout_ms) {
    pollfd p{keyboard_fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready <= 0 || !(p.revents & (POLLIN | POLLHUP))) return false;
    uint8_t buffer[64];
    ssize_t got = read(keyboard_fd, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) terminal_gone = true;
    if (got <= 0) return false;
    terminal_bytes.insert(terminal_bytes.end(), buffer, buffer + got);
    return true;
}

void note_key(uint16_t key) {
    if (key == key_escape) terminal_escape_held = true;
    terminal_keys.push_back(key);
}

// Turns the bytes read into keys. A lone ESC is told from the start of a
// sequence by the short pause after it.
void parse_pending(bool wait_for_sequences) {
    for (;;) {
        if (terminal_bytes.empty()) return;
        uint8_t bytes[32];
        size_t n = 0;
        for (auto b : terminal_bytes) {
            if (n == sizeof bytes) break;
            bytes[n++] = b;
        }
        uint16_t key = 0;
        // A sequence longer than any key's is not waited on further.
        size_t used = parse_terminal_key(bytes, n, n < sizeof bytes, &key);
        if (used == 0) {
            if (wait_for_sequences && read_terminal_bytes(lone_escape_ms)) continue;
            used = parse_terminal_key(bytes, n, false, &key);
        }
        for (size_t i = 0; i < used; ++i) terminal_bytes.pop_front();
        if (key != 0) note_key(key);
    }
}

// Looks at the terminal without waiting.
void poll_terminal() {
    if (!terminal_keyboard()) return;
    enter_raw_mode();
    while (read_terminal_bytes(0)) {
    }
    parse_pending(true);
}

[[noreturn]] void no_keyboard() {
    flush_console();
    std::fprintf(stderr,
                 "pc98: a key is wanted but there is no keyboard (queue keys with `pc98 keys`, "
                 "attach `pc98 monitor`, or run in a terminal)\n");
    std::fflush(stderr);
    // The program may have turned the text screen off for the picture: the
    // run does not end with it and the cursor still off.
    int18_text_display(true);
    int18_cursor(true);
    dos_exit(1);
}

}  // namespace

size_t parse_terminal_key(const uint8_t* bytes, size_t count, bool more_may_follow, uint16_t* key) {
    *key = 0;
    if (count == 0) return 0;
    uint8_t b = bytes[0];
    if (b != 0x1B) {
        switch (b) {
        case '\r':
        case '\n': *key = key_return; break;
        case 0x7F:
        case 0x08: *key = 0x0E08; break;  // BS key
        case '\t': *key = 0x0F09; break;  // TAB key
        default: *key = b; break;         // key code 0 and the character
        }
        return 1;
    }
    if (count == 1) {
        if (more_may_follow) return 0;
        *key = key_escape;
        return 1;
    }
    if (bytes[1] != '[' && bytes[1] != 'O') {
        *key = key_escape;  // ESC then an ordinary key: the ESC alone first
        return 1;
    }
    // A control sequence: parameters 0x30-0x3F, intermediates 0x20-0x2F,
    // then the final byte 0x40-0x7E.
    size_t i = 2;
    while (i < count && bytes[i] >= 0x20 && bytes[i] <= 0x3F) ++i;
    if (i == count) {
        if (more_may_follow) return 0;
        *key = key_escape;
        return 1;
    }
    uint8_t final_byte = bytes[i];
    size_t length = i + 1;
    if (final_byte < 0x40 || final_byte > 0x7E) {
        *key = key_escape;
        return 1;
    }
    bool no_parameters = i == 2;
    if (final_byte == 'A' && no_parameters) *key = key_up;
    else if (final_byte == 'B' && no_parameters) *key = key_down;
    else if (final_byte == '~' && bytes[1] == '[' && i == 3 && bytes[2] == '2') *key = key_insert;
    else if (final_byte == '~' && bytes[1] == '[' && i == 3 && bytes[2] == '3') *key = key_delete;
    return length;  // other sequences (function keys, mouse) make no key
}

void restore_terminal() {
    if (!raw_active) return;
    raw_active = 0;
    tcsetattr(keyboard_fd, TCSANOW, &saved_termios);
    sigaction(SIGTSTP, &saved_stop_action, nullptr);
    release_ending_signals();
}

void restore_terminal_after_signal() {
    if (raw_active) tcsetattr(keyboard_fd, TCSANOW, &saved_termios);
    raw_active = 0;
}

void hold_ending_signals() {
    if (ending_signal_holders++ > 0) return;
    for (int i = 0; i < 4; ++i) catch_signal(ending_signals[i], &saved_ending_actions[i]);
}

void release_ending_signals() {
    if (ending_signal_holders == 0 || --ending_signal_holders > 0) return;
    for (int i = 0; i < 4; ++i) sigaction(ending_signals[i], &saved_ending_actions[i], nullptr);
}

void reset_terminal_keys() {
    terminal_keys.clear();
    terminal_bytes.clear();
    terminal_escape_held = false;
    terminal_gone = false;
    terminal_known = -1;
}

void set_keyboard_fd(int fd) {
    restore_terminal();
    reset_terminal_keys();
    keyboard_fd = fd;
}

bool queue_key(uint16_t key) {
    MachineState& m = machine();
    uint32_t head;
    uint32_t count = ring_count(m, &head);
    if (count >= ring_capacity) return false;
    uint32_t tail = head + count;
    std::atomic_ref<uint16_t>(m.keys[tail % ring_capacity]).store(key, std::memory_order_relaxed);
    ring_tail(m).store(tail + 1, std::memory_order_release);
    return true;
}

uint16_t int18_read_key() {
    MachineState& m = machine();
    flush_console();
    for (;;) {
        uint16_t key;
        if (ring_take(m, &key)) return key;
        if (!terminal_keys.empty()) {
            key = terminal_keys.front();
            terminal_keys.pop_front();
            return key;
        }
        bool terminal = terminal_keyboard();
        bool window = monitor_attached();
        if (!terminal && !window) no_keyboard();
        if (terminal) {
            enter_raw_mode();
            // With a window attached as well, its keys are looked for between
            // short waits on the terminal.
            read_terminal_bytes(window ? window_poll_ms : 200);
            parse_pending(true);
        } else {
            usleep(window_poll_ms * 1000);
        }
    }
}

bool int18_peek_key(uint16_t* key) {
    MachineState& m = machine();
    if (ring_peek(m, key)) return true;
    poll_terminal();
    if (terminal_keys.empty()) return false;
    *key = terminal_keys.front();
    return true;
}

uint8_t int18_key_group_state(uint8_t group) {
    MachineState& m = machine();
    if (group != 0) return 0;
    std::atomic_ref<uint8_t> esc_held(m.esc_held);
    // Without a terminal as keyboard (known once isatty has been asked) only
    // the machine's ESC flag counts: a terminal ESC is noted only while a
    // terminal is the keyboard.
    if (terminal_known == 0) [[likely]]
        return esc_held.load(std::memory_order_acquire) != 0 ? 0x01 : 0x00;
    // A terminal reports no key releases: an ESC typed during the run counts
    // as held from then on. The save asks once per copy, tens of thousands
    // of times a picture, so the clock is read only every 64th call and the
    // terminal looked at no more than once a millisecond. Kept out of line,
    // so that the common path above sets up no frame for it.
    const auto with_terminal = [&]() __attribute__((noinline, cold)) -> uint8_t {
        if (terminal_keyboard()) {
            static uint32_t calls = 0;
            static uint64_t last_look = 0;
            if ((calls++ & 63) == 0) {
                uint64_t now = monotonic_ms();
                if (now != last_look) {
                    last_look = now;
                    poll_terminal();
                }
            }
        }
        bool held = esc_held.load(std::memory_order_acquire) != 0 || terminal_escape_held;
        return held ? 0x01 : 0x00;
    };
    return with_terminal();
}

void dos_flush_keyboard() {
    MachineState& m = machine();
    uint32_t tail = ring_tail(m).load(std::memory_order_acquire);
    ring_head(m).store(tail, std::memory_order_release);
    if (terminal_keyboard()) {
        tcflush(keyboard_fd, TCIFLUSH);
        terminal_bytes.clear();
    }
    terminal_keys.clear();
}

}  // namespace pc98
