// SPDX-License-Identifier: MIT
// Names of entries: CP932 (as DOS media and most Japanese archives store
// them) to UTF-8, and the checks that keep a name from leaving the folder
// it is written under.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "containers/internal.h"

namespace containers {
namespace {

// Owns one iconv descriptor that run() resets on entry, so a single object serves many strings. A
// failed open leaves iconv_t(-1) in cd_, which run() reports as false with empty output and the
// destructor must not close.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    // A copy would close the same descriptor twice.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts in; an input byte that cannot be converted is replaced (when
    // replacement is not null) and *exact turns false, or fails the whole.
    bool run(const std::string& in, std::string* out, const char* replacement) {
        out->clear();
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
        // Drops any shift state or half-read character the previous run left behind.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t left = in.size();
        bool exact = true;
        char buffer[256];
        while (left > 0) {
            char* dst = buffer;
            size_t room = sizeof buffer;
            const size_t r = iconv(cd_, &src, &left, &dst, &room);
            out->append(buffer, size_t(dst - buffer));
            if (r != size_t(-1)) continue;
            // The buffer is full but its bytes are already appended and src and left have
            // advanced, so the loop resumes with an empty buffer.
            if (errno == E2BIG) continue;
            if (!replacement) return false;
            exact = false;
            out->append(replacement);
            // Skips one byte only, so the second byte of a bad pair is tried again as the start of
            // a character. This also ends the loop when the input stops in mid-character.
            ++src;
            --left;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        char* dst = buffer;
        size_t room = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &dst, &room);
        out->append(buffer, size_t(dst - buffer));
        return exact;
    }

private:
    iconv_t cd_;
};

// Strict check: n is the number of continuation bytes and cp gathers the code point. For E3 81 82,
// cp goes 0x3, 0xC1, 0x3042.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) n = 0, cp = c;
        else if (c >= 0xC2 && c < 0xE0) n = 1, cp = c & 0x1Fu;
        else if (c >= 0xE0 && c < 0xF0) n = 2, cp = c & 0x0Fu;
        else if (c >= 0xF0 && c < 0xF5) n = 3, cp = c & 0x07u;
        else return false;
        if (i + n >= s.size() && n) return false;
        for (size_t k = 1; k <= n; ++k) {
            const uint8_t t = uint8_t(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3Fu);
        }
        // Rejects overlong forms, surrogates and values past U+10FFFF. E0 80 AF, for example,
        // would otherwise pass as 0x2F, a slash. Two-byte forms need no test, since leads C0 and
        // C1 are already refused.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

// What makes a UTF-8 part unusable as a file name under a folder.
std::string part_problem(const std::string& part) {
    if (part.empty()) return "an empty name";
    if (part == "..") return "a \"..\" part";
    for (size_t i = 0; i < part.size(); ++i) {
        const uint8_t c = uint8_t(part[i]);
        if (c < 0x20 || c == 0x7F) return "a control character";
        // U+0080 to U+009F are control characters too, stored in UTF-8 as C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < part.size() && uint8_t(part[i + 1]) >= 0x80 && uint8_t(part[i + 1]) < 0xA0)
            return "a control character";
        if (c == '\\') return "a backslash";
    }
    return "";
}

}  // namespace

std::string cp932_to_utf8(const std::string& bytes, bool* exact) {
    // A descriptor carries conversion state, so each thread opens its own once and keeps it.
    thread_local Converter converter("UTF-8", "CP932");
    std::string out;
    const bool all = converter.run(bytes, &out, "\xEF\xBF\xBD");
    if (exact) *exact = all;
    return out;
}

bool utf8_to_cp932(const std::string& text, std::string* out) {
    thread_local Converter converter("CP932", "UTF-8");
    // With no replacement the first unconvertible character fails the call, and out may then hold
    // the text converted before it.
    return converter.run(text, out, nullptr);
}

namespace detail {

void name_entry(const std::vector<std::string>& stored, NameCharset charset, Entry* entry) {
    entry->path.clear();
    entry->name_problem.clear();
    for (size_t i = 0; i < stored.size(); ++i) {
        bool exact = true;
        std::string part;
        // UTF-8 is tried first because its check is strict; CP932 bytes that happen to form valid
        // UTF-8 are kept as they are.
        if (charset == NameCharset::utf8_or_cp932 && valid_utf8(stored[i])) part = stored[i];
        else part = cp932_to_utf8(stored[i], &exact);
        if (i) entry->path += "/";
        entry->path += part;
        // The first problem is the one kept, while the path is still built to its end.
        if (!entry->name_problem.empty()) continue;
        if (!exact) entry->name_problem = "bytes that are not Shift-JIS";
        else if (part.empty() && i == 0 && stored.size() > 1) entry->name_problem = "an absolute path";
        else entry->name_problem = part_problem(part);
        if (!entry->name_problem.empty()) entry->name_problem = "its name holds " + entry->name_problem;
    }
    if (stored.empty()) entry->name_problem = "it has no name";
}

}  // namespace detail
}  // namespace containers
