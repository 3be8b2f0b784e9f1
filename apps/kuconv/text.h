// SPDX-License-Identifier: MIT
// Text for kuconv: comments between Shift-JIS (CP932, as Ku files store
// them) and UTF-8 (as PNG and the terminal want them), and names and
// comments made safe to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/printable.h"

namespace kuconv {

// CP932 bytes as UTF-8. A byte that does not begin a CP932 character becomes
// U+FFFD. *exact (when given) tells whether every byte converted.
std::string cp932_to_utf8(const uint8_t* bytes, size_t size, bool* exact = nullptr);

// UTF-8 as CP932 bytes. A character CP932 lacks, an invalid UTF-8 byte and
// the byte 1Ah (which would end a Ku comment) become "?"; *lost counts them.
std::vector<uint8_t> utf8_to_cp932(const std::string& text, size_t* lost);

// Text for the terminal, as every program of the tree shows outside text
// (host/printable.h).
using host::printable;

// A JSON string literal, quotes included. Control characters are escaped;
// bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string& text);

// Whether text is all valid UTF-8.
bool is_utf8(const std::string& text);

// The bytes of text as lower-case hexadecimal digits, two a byte.
std::string hex_bytes(const std::string& text);

}  // namespace kuconv
