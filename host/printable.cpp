// SPDX-License-Identifier: MIT
#include "host/printable.h"

#include <cstdint>
#include <cstdio>

namespace host {

// Leaves *code untouched when it returns 0, so callers check the length first.
size_t utf8_sequence(const std::string& text, size_t i, uint32_t* code) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
        *code = b;
        return 1;
    }
    size_t n = 0;
    uint32_t c = 0, least = 0;
    // The lead byte sets the length, its payload bits and the smallest code point that needs that
    // length.
    if ((b & 0xE0) == 0xC0) n = 2, c = b & 0x1Fu, least = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, c = b & 0x0Fu, least = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, c = b & 0x07u, least = 0x10000;
    else return 0;
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto next = static_cast<uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (next & 0x3Fu);
    }
    // C0 80 decodes to 0, below its least of 0x80, so it is refused as overlong.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return n;
}

std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(text, i, &code);
        // C1 controls are valid two-byte sequences: C2 9B comes out as \xC2\x9B.
        if (n == 0 || code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<uint8_t>(text[i + k]));
                out += hex;
            }
            // After an invalid byte only that byte is skipped, so a valid sequence right behind it
            // still passes.
            i += n == 0 ? 1 : n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace host
