// SPDX-License-Identifier: MIT
// Text from outside (file names, bytes of a file) made safe to show on a
// terminal: valid UTF-8 passes, and every control character (C0, DEL, C1)
// and every byte that is not part of valid UTF-8 is shown as \xNN, so that
// nothing reaches the terminal as an escape sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

std::string printable(const std::string& text);

// The length of the valid UTF-8 sequence at text[i] and its code point in
// *code, or 0 (a stray, cut, overlong or surrogate sequence, or one beyond
// U+10FFFF).
size_t utf8_sequence(const std::string& text, size_t i, uint32_t* code);

}  // namespace host
