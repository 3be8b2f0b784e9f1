// SPDX-License-Identifier: MIT
// The texts of kuconv: comments between CP932 and UTF-8, names made printable, JSON strings.
#include "apps/kuconv/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace kuconv {

using host::utf8_sequence;

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Runs iconv over the whole input; at a byte it cannot convert, calls
// on_bad (which appends a stand-in) and goes on after that byte.
template <typename OnBad>
std::string convert(const char* to, const char* from, const char* in, size_t size, OnBad on_bad) {
    std::string out;
    iconv_t cd = iconv_open(to, from);
    // Without a converter every byte goes to on_bad, so the caller still gets a text and its count
    // of losses.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (size_t i = 0; i < size; ++i) on_bad(out, static_cast<uint8_t>(in[i]));
        return out;
    }
    char* src = const_cast<char*>(in);
    size_t left = size;
    char buffer[1024];
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        // A full buffer (E2BIG) is no error: the next round goes on with an empty one. On any
        // other failure, a character cut off at the end included, one byte is skipped, so the loop
        // moves ahead.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            on_bad(out, static_cast<uint8_t>(*src));
            ++src;
            --left;
            // Puts the converter back into its initial state before it goes on after the bad byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // A call without input makes iconv write out whatever it still holds.
    char* dst = buffer;
    size_t room = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    iconv_close(cd);
    return out;
}

}  // namespace

std::string cp932_to_utf8(const uint8_t* bytes, size_t size, bool* exact) {
    bool all = true;
    std::string out = convert("UTF-8", "CP932", reinterpret_cast<const char*>(bytes), size,
                              [&all](std::string& o, uint8_t) {
                                  o += replacement;
                                  all = false;
                              });
    if (exact) *exact = all;
    return out;
}

std::vector<uint8_t> utf8_to_cp932(const std::string& text, size_t* lost) {
    size_t bad = 0;
    // Invalid UTF-8 would make iconv stop at each of its bytes; the byte-wise
    // fallback below counts every one as a lost character.
    std::string out = convert("CP932", "UTF-8", text.data(), text.size(), [&bad](std::string& o, uint8_t b) {
        // A four-byte character that CP932 lacks is refused at its first byte and then at each of
        // the other three; only the first adds a "?" and counts, so lost is 1.
        if ((b & 0xC0) == 0x80) return;  // the rest of a character already counted
        o += '?';
        ++bad;
    });
    std::vector<uint8_t> bytes;
    for (char c : out) {
        // The second byte of a CP932 character is 40h or more, so a 1Ah here is a character of its
        // own and not half of another.
        if (c == '\x1A') {
            bytes.push_back('?');
            ++bad;
        } else {
            bytes.push_back(static_cast<uint8_t>(c));
        }
    }
    *lost = bad;
    return bytes;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(text, i, &code);
        if (n == 0) {
            out += replacement;
            ++i;
            continue;
        }
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            out += "\\r";
        } else if (is_control(code)) {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out + "\"";
}

bool is_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(text, i, &code);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string hex_bytes(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Through uint8_t, since a plain char may be negative and would index before the digits.
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

}  // namespace kuconv
