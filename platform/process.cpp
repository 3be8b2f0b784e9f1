// SPDX-License-Identifier: MIT
// A program run on the modelled machine, and the console it writes to.
//
// The console receives Shift-JIS bytes one at a time through INT 29h. They
// reach a person either as Shift-JIS (PC98_CONSOLE=sjis) or converted from
// CP932 to UTF-8 (PC98_CONSOLE=utf-8); without the variable the locale's
// character set decides, and a terminal whose locale cannot show Japanese
// gets UTF-8, which almost every terminal today shows. CP932 rather than
// strict Shift_JIS, for the NEC row-13 symbols. In both forms only text and
// the few controls the PC-98 console acts on reach the host terminal.
#include "platform/process.h"

#include <iconv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"
#include "platform/replace.h"

namespace pc98 {

namespace {

// ---------------------------------------------------------------------------
// Console

enum class ConsoleMode { undecided, bytes, utf8 };

constexpr size_t console_flush_size = 4096;
constexpr char replacement[] = "\xEF\xBF\xBD";   // U+FFFD
constexpr char clear_screen[] = "\x1b[H\x1b[2J";

ConsoleMode console_mode = ConsoleMode::undecided;
int console_fd = STDOUT_FILENO;
std::string console_buffer;
bool capturing = false;
std::string captured;
iconv_t converter = reinterpret_cast<iconv_t>(-1);
bool converter_tried = false;
int pending_lead = -1;        // first byte of a double-byte character, or -1
bool pending_escape = false;  // an ESC whose next byte decides what it means
bool exit_hook_installed = false;
// Whether the cursor stands at the start of a line, as far as the bytes sent
// tell: the command processor starts its prompt on a new line.
bool at_line_start = true;
bool after_escape = false;

bool sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool sjis_trail(uint8_t b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool is_utf8_name(const char* name) { return equal_ignoring_case(name, "UTF-8") || equal_ignoring_case(name, "utf8"); }

// The mode PC98_CONSOLE asks for: undecided when it is unset or empty (the
// locale decides), false when it names no mode.
bool console_setting(ConsoleMode* mode) {
    const char* setting = std::getenv("PC98_CONSOLE");
    *mode = ConsoleMode::undecided;
    if (setting == nullptr || setting[0] == '\0') return true;
    if (equal_ignoring_case(setting, "sjis")) *mode = ConsoleMode::bytes;
    else if (is_utf8_name(setting)) *mode = ConsoleMode::utf8;
    else return false;
    return true;
}

// The locale's character set as its name gives it: the part after the dot
// of the first of LC_ALL, LC_CTYPE and LANG that is set ("ja_JP.UTF-8",
// "C.utf8"), up to a modifier ("@euro"); empty for a name without one.
// Read from the variables rather than through setlocale, which opens and
// maps the locale's files at every start of the program.
std::string locale_codeset() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = std::getenv(variable);
        if (name && *name) break;
    }
    if (!name || !*name) return "";
    const char* dot = std::strchr(name, '.');
    if (!dot) return "";
    const char* at = std::strchr(dot, '@');
    return at ? std::string(dot + 1, at) : std::string(dot + 1);
}

bool is_shift_jis_name(const std::string& name) {
    for (const char* known : {"SJIS", "SHIFT_JIS", "SHIFT-JIS", "CP932", "WINDOWS-31J", "MS_KANJI"})
        if (equal_ignoring_case(name.c_str(), known)) return true;
    return false;
}

ConsoleMode decide_console_mode() {
    ConsoleMode asked = ConsoleMode::undecided;
    if (console_setting(&asked) && asked != ConsoleMode::undecided) return asked;
    const std::string codeset = locale_codeset();
    if (is_utf8_name(codeset.c_str())) return ConsoleMode::utf8;
    if (is_shift_jis_name(codeset)) return ConsoleMode::bytes;
    // A locale that cannot show Japanese: a person at a terminal reads UTF-8
    // better than raw Shift-JIS; a pipe or a file keeps the program's bytes.
    return isatty(console_fd) ? ConsoleMode::utf8 : ConsoleMode::bytes;
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // a console that is gone loses the text, as a screen that is off would
        data += put;
        size -= static_cast<size_t>(put);
    }
}

void convert(const char* bytes, size_t count) {
    if (!converter_tried) {
        converter_tried = true;
        converter = iconv_open("UTF-8", "CP932");
    }
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        console_buffer += replacement;
        return;
    }
    char in_copy[2];
    std::memcpy(in_copy, bytes, count);
    char out[8];
    char* in = in_copy;
    size_t in_left = count;
    char* out_at = out;
    size_t out_left = sizeof out;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &in, &in_left, &out_at, &out_left) == static_cast<size_t>(-1) || in_left != 0)
        console_buffer += replacement;
    else
        console_buffer.append(out, static_cast<size_t>(out_at - out));
}

// What the console shows for a byte it does not pass on.
void substitute() { console_buffer += console_mode == ConsoleMode::utf8 ? replacement : "?"; }

// One character of Shift-JIS text: a single byte or a lead and trail pair.
void put_character(const char* bytes, size_t count) {
    if (console_mode == ConsoleMode::utf8) convert(bytes, count);
    else console_buffer.append(bytes, count);
}

// The console passes on only what the PC-98 console itself does with the
// program's text: characters, CR, LF, TAB, BS, the bell, and the clear
// (ESC *). Any other control byte, any other escape sequence and any byte
// that starts no character is shown as a substitute, so that text from a
// file (a comment, a file name) can never drive the host terminal.
void console_filtered(uint8_t byte) {
    if (pending_escape) {
        pending_escape = false;
        if (byte == '*') {
            console_buffer += console_mode == ConsoleMode::utf8 ? clear_screen : "\x1b*";
            return;
        }
        substitute();
    }
    if (pending_lead >= 0) {
        char pair[2] = {static_cast<char>(pending_lead), static_cast<char>(byte)};
        pending_lead = -1;
        if (sjis_trail(byte)) {
            put_character(pair, 2);
            return;
        }
        // Not a second byte: the lead byte alone is shown as unknown and
        // this byte starts afresh.
        substitute();
    }
    if (byte == 0x1B) {
        pending_escape = true;
    } else if (byte < 0x20 || byte == 0x7F) {
        if (byte == '\r' || byte == '\n' || byte == '\t' || byte == '\b' || byte == 0x07)
            console_buffer += static_cast<char>(byte);
        else
            substitute();
    } else if (byte < 0x80) {
        console_buffer += static_cast<char>(byte);
    } else if (sjis_lead(byte)) {
        pending_lead = byte;
    } else if (byte >= 0xA1 && byte <= 0xDF) {
        char single = static_cast<char>(byte);
        put_character(&single, 1);
    } else {
        substitute();
    }
}

// Ends what a byte left open (an ESC, a lead byte), at the end of a run.
void finish_console() {
    if (pending_escape || pending_lead >= 0) substitute();
    pending_escape = false;
    pending_lead = -1;
    flush_console();
}

void follow_cursor(uint8_t byte) {
    if (after_escape) {
        after_escape = false;
        if (byte == '*') {  // ESC "*" clears the screen and homes the cursor
            at_line_start = true;
            return;
        }
    }
    if (byte == 0x1B) after_escape = true;
    else if (byte == '\r' || byte == '\n') at_line_start = true;
    else if (byte != 0x07 && byte != 0x00) at_line_start = false;
}

// At the end of a program, a terminal gets the line end that COMMAND.COM
// would give before its prompt. A pipe or a file keeps the program's bytes.
void end_console_line() {
    if (!at_line_start && isatty(console_fd)) {
        console_buffer += "\r\n";
        at_line_start = true;
    }
}

void at_program_exit() {
    finish_console();
    restore_terminal();
}

void install_exit_hook() {
    if (exit_hook_installed) return;
    exit_hook_installed = true;
    std::atexit(at_program_exit);
}

// ---------------------------------------------------------------------------
// Program runs

bool running = false;

void end_run() {
    end_all_searches();
    end_replacement();
    close_all_files();
    if (machine_attached()) {
        MachineState& m = machine();
        end_process_memory();
        std::atomic_ref<uint8_t> until_end(m.esc_held_until_run_end);
        if (until_end.load(std::memory_order_acquire)) {
            std::atomic_ref<uint8_t>(m.esc_held).store(0, std::memory_order_release);
            until_end.store(0, std::memory_order_release);
        }
    }
    restore_terminal();
    release_ending_signals();
    reset_terminal_keys();
    finish_console();
    end_console_line();
    flush_console();
}

// Outside text for a message: bytes that are not printable ASCII as \xHH,
// so that nothing in it acts on the terminal.
std::string printable(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            out += code;
        }
    }
    return out;
}

void report(const char* program_name, const char* text) {
    flush_console();
    std::fprintf(stderr, "%s: %s\n", program_name, text);
    std::fflush(stderr);
}

}  // namespace

void dos_console_out(uint8_t byte) {
    if (capturing) {
        captured += static_cast<char>(byte);
        return;
    }
    install_exit_hook();
    follow_cursor(byte);
    if (console_mode == ConsoleMode::undecided) console_mode = decide_console_mode();
    console_filtered(byte);
    if (console_buffer.size() >= console_flush_size) flush_console();
}

void flush_console() {
    if (console_buffer.empty()) return;
    write_all(console_fd, console_buffer.data(), console_buffer.size());
    console_buffer.clear();
}

void set_console_fd(int fd) {
    flush_console();
    console_fd = fd;
}

void reset_console() {
    console_buffer.clear();
    console_mode = ConsoleMode::undecided;
    pending_lead = -1;
    pending_escape = false;
    at_line_start = true;
    after_escape = false;
}

void begin_console_capture() {
    finish_console();
    capturing = true;
    captured.clear();
}

std::string end_console_capture() {
    capturing = false;
    std::string out;
    out.swap(captured);
    return out;
}

bool process_running() { return running; }

void clean_up_after_signal() {
    remove_unfinished_replacement();
    // The blocks of a program that ends here would stay in the machine as
    // used by nobody until the next run.
    if (running && machine_attached()) end_process_memory();
}

int run_process(const char* program_name, const std::function<void()>& body) {
    if (running) {
        // A run inside a run (a test driving a program from a body) shares
        // the outer run's memory and files.
        try {
            body();
        } catch (const ProcessExit& e) {
            return e.code;
        }
        return 0;
    }
    install_exit_hook();
    ConsoleMode asked = ConsoleMode::undecided;
    if (!console_setting(&asked)) {
        report(program_name, ("PC98_CONSOLE is \"" + printable(std::getenv("PC98_CONSOLE")) +
                              "\"; it takes sjis or utf-8")
                                 .c_str());
        return 2;
    }
    bool attached_here = false;
    if (!machine_attached()) {
        try {
            attach_machine(default_machine_path());
        } catch (const MachineError& e) {
            report(program_name, e.what());
            return 2;
        }
        attached_here = true;
    }
    auto leave = [&] {
        if (attached_here) detach_machine();
    };
    hold_ending_signals();
    uint16_t started = begin_process_memory();
    if (started != dos_ok) {
        // As DOS, which cannot load a program then either.
        std::string which = attached_machine_path().empty() ? "the machine" : "the machine " + attached_machine_path();
        std::string text = started == dos_mcb_destroyed
                               ? "the memory control blocks of " + which +
                                     " are destroyed (`pc98 reset` powers it on afresh)"
                               : "not enough conventional memory in " + which + " to start the program";
        report(program_name, text.c_str());
        end_run();
        leave();
        return 2;
    }
    running = true;
    reset_terminal_keys();
    int code = 0;
    std::exception_ptr failure;
    try {
        body();
    } catch (const ProcessExit& e) {
        code = e.code;
    } catch (const MachineError& e) {
        report(program_name, e.what());
        code = 2;
    } catch (...) {
        failure = std::current_exception();
    }
    running = false;
    end_run();
    leave();
    if (failure) std::rethrow_exception(failure);
    return code;
}

void dos_exit(uint8_t code) {
    if (running) throw ProcessExit{code};
    finish_console();
    restore_terminal();
    std::exit(code);
}

}  // namespace pc98
