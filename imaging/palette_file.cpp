// SPDX-License-Identifier: MIT
// The palette file kinds, each checked line by line: a number out of range,
// a missing entry or a file that is too long is refused, not guessed at.
#include "imaging/palette_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "imaging/png.h"

namespace imaging {

namespace {

// Palette files are small; anything much larger is not one.
constexpr size_t max_palette_file = 1 << 20;

// The analog default of the PC-98 as 4-bit levels: bit 0 of the colour
// number is blue, bit 1 red, bit 2 green, bit 3 the full level 15 (entry 8
// is black).
constexpr uint8_t default_levels[16][3] = {{0, 0, 0},  {0, 0, 7},  {7, 0, 0},   {7, 0, 7},   {0, 7, 0},  {0, 7, 7},
                                           {7, 7, 0},  {7, 7, 7},  {0, 0, 0},   {0, 0, 15},  {15, 0, 0}, {15, 0, 15},
                                           {0, 15, 0}, {0, 15, 15}, {15, 15, 0}, {15, 15, 15}};

// The lines are views into text, not copies, so the bytes must outlive them. Empty lines are kept,
// so that index + 1 is the line number in the error messages: "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Files with CR LF line ends give the same lines as those with LF alone.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Steps over the newline. After an unterminated last line this is one past the size, which
        // ends the loop; a final newline adds no empty line.
        at = end + 1;
    }
    return lines;
}

// Strips only spaces and tabs; the result still views the caller's bytes.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Up to `count` whole numbers from 0 to 255 at the start of the line,
// separated by blanks; false when fewer are found or one is out of range.
bool numbers(std::string_view line, int count, int* out, std::string_view* rest) {
    for (int i = 0; i < count; ++i) {
        line = trimmed(line);
        size_t n = 0;
        int v = 0;
        while (n < line.size() && line[n] >= '0' && line[n] <= '9' && n < 4) v = v * 10 + (line[n++] - '0');
        // The digit loop stops after four, so v stays below 10000 and cannot overflow. "256" fails
        // by value, "0255" by its four digits, "-1" for having no digit first, and "12a" because a
        // number must end at a blank or the line's end.
        if (n == 0 || n >= 4 || v > 255 || (n < line.size() && line[n] != ' ' && line[n] != '\t')) return false;
        out[i] = v;
        line.remove_prefix(n);
    }
    // Hands back what follows the last number, so that a caller can refuse it; a null rest means
    // the caller does not care.
    if (rest) *rest = trimmed(line);
    return true;
}

// The constant false lets a parser set its message and fail in one return statement.
bool refuse(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// Appends at p->size, so the palette must come in empty, as parse_palette leaves it.
bool parse_gpl(const std::vector<std::string_view>& lines, FixedPalette* p, std::string* error) {
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = trimmed(lines[i]);
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.empty() || line[0] == '#' || line.rfind("Name:", 0) == 0 || line.rfind("Columns:", 0) == 0)
            continue;
        int rgb[3];
        // Passing no rest lets a colour name follow the levels: "255 0 0 Red" is read as 255, 0,
        // 0.
        if (!numbers(line, 3, rgb, nullptr))
            return refuse(error, "line " + std::to_string(i + 1) + " is not three levels from 0 to 255");
        // Tested before the write, as index 256 would lie past the end of colour.
        if (p->size == 256) return refuse(error, "more than 256 entries");
        for (int c = 0; c < 3; ++c) p->colour[p->size][c] = static_cast<uint8_t>(rgb[c]);
        ++p->size;
    }
    if (p->size == 0) return refuse(error, "a GIMP palette with no entries");
    return true;
}

// Works by position: the signature, the version, the count, then the entries from index 3 on. A
// blank line among the entries is therefore an error here, while parse_gpl skips it.
bool parse_jasc(const std::vector<std::string_view>& lines, FixedPalette* p, std::string* error) {
    int count = 0;
    std::string_view rest;
    if (lines.size() < 3 || trimmed(lines[1]) != "0100" || !numbers(lines[2], 1, &count, &rest) || !rest.empty())
        return refuse(error, "a JASC palette without its version 0100 and entry count");
    if (count < 1 || count > 256) return refuse(error, "a JASC palette of " + std::to_string(count) + " entries");
    for (int i = 0; i < count; ++i) {
        int rgb[3];
        const size_t n = 3 + static_cast<size_t>(i);
        if (n >= lines.size() || !numbers(lines[n], 3, rgb, &rest) || !rest.empty())
            return refuse(error, "line " + std::to_string(n + 1) + " is not three levels from 0 to 255");
        for (int c = 0; c < 3; ++c) p->colour[i][c] = static_cast<uint8_t>(rgb[c]);
    }
    // Blank lines after the last entry are allowed; anything else there contradicts the count.
    for (size_t n = 3 + static_cast<size_t>(count); n < lines.size(); ++n)
        if (!trimmed(lines[n]).empty()) return refuse(error, "more lines than the " + std::to_string(count) + " entries");
    // Set only once everything has passed, so a refused file leaves size at 0 even if some colours
    // were stored.
    p->size = count;
    return true;
}

}  // namespace

// The palette is reset before the name is looked at, so an unknown name also discards what it held
// and leaves size at 0.
bool builtin_palette(const std::string& name, FixedPalette* palette) {
    *palette = FixedPalette{};
    palette->levels_4bit = true;
    if (name == "default") {
        palette->size = 16;
        // Times 17 spreads 4-bit levels evenly over 0 to 255: 7 becomes 119 and 15 becomes 255.
        for (int i = 0; i < 16; ++i)
            for (int c = 0; c < 3; ++c) palette->colour[i][c] = static_cast<uint8_t>(default_levels[i][c] * 17);
        return true;
    }
    if (name == "digital8") {
        palette->size = 8;
        // Bit 0 of the number is blue, bit 1 red and bit 2 green, so 3 is red with blue, or
        // magenta.
        for (int i = 0; i < 8; ++i) {
            palette->colour[i][0] = (i & 2) ? 255 : 0;
            palette->colour[i][1] = (i & 4) ? 255 : 0;
            palette->colour[i][2] = (i & 1) ? 255 : 0;
        }
        return true;
    }
    return false;
}

bool parse_palette(const uint8_t* data, size_t size, FixedPalette* palette, std::string* error) {
    *palette = FixedPalette{};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The signatures are tried before the size, so a text palette that happens to be 48 bytes long
    // is still read as text.
    if (text.rfind("GIMP Palette", 0) == 0) return parse_gpl(lines_of(text), palette, error);
    if (text.rfind("JASC-PAL", 0) == 0) return parse_jasc(lines_of(text), palette, error);
    if (size == 48) {
        // This program's own .rgb: 16 entries of 4-bit levels, one a byte;
        // the low four bits count, as the DOS program reads them.
        palette->size = 16;
        palette->levels_4bit = true;
        // A byte of 0x3A counts as 10 and is stored as 170.
        for (int i = 0; i < 16; ++i)
            for (int c = 0; c < 3; ++c) palette->colour[i][c] = static_cast<uint8_t>((data[i * 3 + c] & 0x0F) * 17);
        return true;
    }
    return refuse(error, "not a palette file (a 48-byte .rgb, a GIMP .gpl, a JASC .pal or an indexed PNG)");
}

bool read_palette_file(const std::string& path, FixedPalette* palette, std::string* error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return refuse(error, std::strerror(errno));
    struct stat about {};
    // Asks the open descriptor rather than the path, so the type and size belong to the file that
    // read uses below.
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
        close(fd);
        return refuse(error, "not a regular file");
    }
    // Checked before the buffer is allocated, so the file's size cannot demand more than 1 MiB.
    if (static_cast<uint64_t>(about.st_size) > max_palette_file) {
        close(fd);
        return refuse(error, "too large for a palette file");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(about.st_size));
    size_t got = 0;
    // read may return fewer bytes than asked for, and a signal may interrupt it; only an error or
    // an early end leaves the loop with got short.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != bytes.size()) return refuse(error, "cannot read it whole");
    static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Caught before parse_palette, which knows no PNG; the bytes read so far serve only to
    // recognise it, and read_png opens the path itself.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0) {
        PngPicture png;
        // The false asks for the picture as indexed, so a true-colour PNG fails here; read_png
        // gets the caller's error for its message.
        if (read_png(path, 65535, 65535, false, &png, error, 1u << 26) != PngStatus::ok) return false;
        if (png.palette_size == 0) return refuse(error, "an indexed PNG without a palette");
        *palette = FixedPalette{};
        // levels_4bit stays false after the reset, as a PNG palette has 8-bit levels.
        palette->size = png.palette_size;
        for (int i = 0; i < png.palette_size; ++i)
            for (int c = 0; c < 3; ++c) palette->colour[i][c] = png.palette[i][c];
        return true;
    }
    return parse_palette(bytes.data(), bytes.size(), palette, error);
}

}  // namespace imaging
