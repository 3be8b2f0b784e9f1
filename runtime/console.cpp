// SPDX-License-Identifier: MIT
// Console output and the two ends of a run that are not the normal return:
// the fatal exit and the usage end.
#include "runtime/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/hardware.h"
#include "runtime/messages.h"

namespace ku98 {

namespace {

// The text of print_formatted goes to the console as it is formatted, whole
// whatever its length: a host name is longer than a DOS name.
struct FormatBuffer {
    size_t length;
};

void append(FormatBuffer& out, const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) pc98::dos_console_out(static_cast<uint8_t>(bytes[i]));
    out.length += count;
}

}  // namespace

void print_text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) pc98::dos_console_out(static_cast<uint8_t>(*p));
}

void put_console_char(uint8_t byte) { pc98::dos_console_out(byte); }

void sound_bell() { pc98::dos_console_out(0x07); }

int print_formatted(const char* format, ...) {
    FormatBuffer out{};
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            append(out, p, 1);
            continue;
        }
        char conversion = p[1];
        if (conversion == 'd') {
            // The console's integers are 16-bit signed: a value handed over
            // in a wider type shows as its low 16 bits.
            auto value = static_cast<int16_t>(va_arg(args, int));
            char digits[8];
            int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
            append(out, digits, static_cast<size_t>(n));
            ++p;
        } else if (conversion == 's') {
            const char* s = va_arg(args, const char*);
            if (s == nullptr) s = "";
            append(out, s, std::strlen(s));
            ++p;
        } else if (conversion == '%') {
            append(out, p, 1);
            ++p;
        } else {
            // Not a conversion this console knows: the sign stands as it is.
            append(out, p, 1);
        }
    }
    va_end(args);
    return static_cast<int>(out.length);
}

void show_banner() {
    print_text(text::banner_line_1);
    print_text(text::banner_line_2);
}

void show_usage() {
    show_banner();
    print_text(text::usage_text);
    // The usage end is an ordinary end with code 1: no bell, no key flush and
    // the cursor left as it is.
    pc98::dos_exit(1);
}

void fatal_exit(const char* message) {
    sound_bell();
    print_text(message);
    pc98::dos_flush_keyboard();
    // The BIOS call itself: the console helpers sit below display/pc98.h.
    pc98::int18_cursor(true);
    pc98::dos_exit(1);
}

}  // namespace ku98
