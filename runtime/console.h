// SPDX-License-Identifier: MIT
// Console output and the program's ends, used by every part of Ku98.
#pragma once

#include <cstdint>

namespace ku98 {

// Sends each byte of a NUL-terminated text to the fast console output, one
// byte per call; adds no line end.
void print_text(const char* text);
void put_console_char(uint8_t byte);
void sound_bell();
// printf-style (%d for 16-bit signed integers, %s for texts), printed whole
// as print_text prints; returns the number of characters formatted.
int print_formatted(const char* format, ...);
void show_banner();
// The banner and the usage, then the normal process exit with code 1.
[[noreturn]] void show_usage();
// Bell, the message (no line end), keyboard flush, text cursor on, exit code 1.
// The empty text gives the silent form (bell only).
[[noreturn]] void fatal_exit(const char* message);

}  // namespace ku98
