// SPDX-License-Identifier: MIT
// The program's entry: the command line scan into the run settings, the
// checks after it, the split of the file name, the dispatch to the run mode
// and the end of the run.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/pc98.h"
#include "driver/driver.h"
#include "encode/encode.h"
#include "format/format.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "runtime/console.h"
#include "runtime/memory.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

constexpr uint16_t two_page_height = 2 * screen_height;
constexpr uint16_t half_height = 200;
// The longest extension a mode adds to the rebuilt name (".rgb", ".Ku").
constexpr size_t longest_extension = 4;

char fold_letter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// First byte of a Shift-JIS double-byte character: its second byte may be
// 5Ch, which must not count as a directory separator.
bool is_sjis_lead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool copy_part(char* field, size_t capacity, const char* from, size_t length) {
    if (length >= capacity) return false;
    std::memcpy(field, from, length);
    field[length] = '\0';
    return true;
}

// /s with characters after the letter: the area from up to four fields,
// x, y, x' and y', the last two being the inclusive right and bottom edges.
void read_save_area(ImageHeader& image, const char* fields) {
    image.width = screen_width - 1;
    image.height = screen_height - 1;
    const char* p = fields;
    p += parse_decimal_field(p, &image.origin_x);
    p += parse_decimal_field(p, &image.origin_y);
    p += parse_decimal_field(p, &image.width);
    parse_decimal_field(p, &image.height);
    image.origin_x = static_cast<uint16_t>(image.origin_x & ~7u);
    image.width = static_cast<uint16_t>((image.width - image.origin_x + 7) & ~7u);
    image.height = static_cast<uint16_t>(image.height - image.origin_y + 1);
    // An edge left of or above the corner has wrapped to a large size and
    // fails here with the rest.
    bool inside = image.origin_x < screen_width && image.origin_y < screen_height && image.width >= 1 &&
                  image.width <= screen_width && image.height >= 1 && image.height <= two_page_height;
    if (!inside) fatal_exit(text::msg_bad_size);
}

// Handles the letters of one option argument (after its sign); returns the
// letter that ended the argument, or 0 when the argument ran to its end.
char scan_option_argument(RunSettings& settings, ImageHeader& image, const char* letters) {
    for (const char* p = letters; *p != '\0'; ++p) {
        switch (fold_letter(*p)) {
        case 'L': {
            settings.run_mode = RunMode::load;
            const char* fields = p + 1;
            fields += parse_decimal_field(fields, &image.origin_x);
            parse_decimal_field(fields, &image.origin_y);
            return 'L';
        }
        case 'K':
            settings.wait_key = 1;
            break;
        case 'C':
            settings.comment_text = p + 1;
            return 'C';
        case 'B':
            settings.run_flags |= back_page;
            break;
        case 'R':
            settings.run_mode = RunMode::palette_export;
            break;
        case 'S':
            settings.run_mode = RunMode::save;
            if (p[1] != '\0') read_save_area(image, p + 1);
            return 'S';
        case 'A':
            settings.run_mode = RunMode::save;
            settings.digital_save = 0;
            image.colour_count = 16;
            break;
        case 'D':
            settings.run_mode = RunMode::save;
            settings.digital_save = 1;
            image.colour_count = 8;
            break;
        case '8':
            settings.run_mode = RunMode::save;
            settings.digital_save = 0;
            image.colour_count = 8;
            break;
        case '2':
            settings.run_mode = RunMode::save;
            settings.digital_save = 1;
            image.colour_count = 8;
            if (image.height == screen_height) image.height = half_height;
            image.scale_y = 2;
            image.scale_x = 1;
            break;
        case 'F':
            settings.run_flags |= force_bands;
            break;
        case '3':
            if (p[1] == '8' && p[2] == '6') settings.run_flags |= fast_writer;
            return '3';
        default:
            show_usage();
        }
    }
    return 0;
}

// The name without extension, with room left for the extension a mode adds;
// a name that does not fit the fields ends the run rather than being cut.
void rebuild_name(CommandLine& line, const char* typed) {
    PathParts& path_parts = line.path_parts;
    char* const file_name = line.file_name;
    if (!split_path(typed, &path_parts)) fatal_exit(text::msg_name_too_long);
    size_t drive = std::strlen(path_parts.drive);
    size_t directory = std::strlen(path_parts.directory);
    size_t name = std::strlen(path_parts.name);
    if (drive + directory + name + longest_extension >= sizeof line.file_name) fatal_exit(text::msg_name_too_long);
    std::memcpy(file_name, path_parts.drive, drive);
    std::memcpy(file_name + drive, path_parts.directory, directory);
    std::memcpy(file_name + drive + directory, path_parts.name, name);
    file_name[drive + directory + name] = '\0';
}

// A shell turns ~/pics/girl into /home/me/pics/girl, which DOS would read
// as options. An argument that begins with "/" is taken as a name when it
// holds another "/" and the folder before its last "/" exists, so that
// options, /c comments with a "/" in them and unknown letters keep their
// meaning.
bool is_host_path(const char* word) {
    if (word[0] != '/') return false;
    const char* last = std::strrchr(word + 1, '/');
    if (last == nullptr) return false;
    std::string folder(word, static_cast<size_t>(last - word));
    uint8_t attribute = 0;
    return pc98::dos_get_attributes(folder.c_str(), &attribute) == pc98::dos_ok &&
           (attribute & pc98::attr_directory) != 0;
}

void release_work_block(RunMemory& memory) {
    if (memory.work_segment == 0) return;
    free_block(memory.work_segment);
    memory.work_segment = 0;
    memory.work_block = nullptr;
}

// Each name is loaded as if it were given alone: with the settings of the
// line, and with its own work memory.
void load_every_name(Ku98Run& run) {
    Program& program = run.program;
    const RunSettings line_settings = program.settings;
    const ImageHeader line_image = program.image;
    const std::vector<const char*>& names = run.line.typed_names;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            program.settings = line_settings;
            program.image = line_image;
            rebuild_name(run.line, names[i]);
        }
        load_files(run, run.line.file_name);
        release_work_block(program.memory);
    }
}

}  // namespace

int parse_decimal_field(const char* text, uint16_t* target) {
    int p = 1;
    for (const char* c = text;; ++c, ++p) {
        if (*c == '\0') return p == 1 ? 0 : p - 1;
        if (*c == ',') return p;
        if (*c < '0' || *c > '9') fatal_exit(text::msg_bad_size);
        if (p == 1) *target = 0;
        // 16-bit arithmetic that wraps without a test, as the field has always been read.
        *target = static_cast<uint16_t>(*target * 10 + (*c - '0'));
    }
}

// The host's form of the DOS name split. The fields are sized for the host
// (see PathParts); the whole argument is read, not only its first 80
// characters. The drive prefix "X:" stays in the drive field (the DOS
// services take it as the current drive). Both "\" and "/" separate
// directories. The extension is the part of the last name component from its
// last dot on, so "pic.v2.xyz" has the name "pic.v2".
bool split_path(const char* path, PathParts* parts) {
    parts->drive[0] = parts->directory[0] = parts->name[0] = parts->extension[0] = '\0';
    const char* p = path;
    while (*p == ' ' || *p == '\t') ++p;
    char first = fold_letter(p[0]);
    if (first >= 'A' && first <= 'Z' && p[1] == ':') {
        parts->drive[0] = p[0];
        parts->drive[1] = ':';
        parts->drive[2] = '\0';
        p += 2;
    }
    const char* component = p;
    const char* dot = nullptr;
    for (const char* c = p; *c != '\0'; ++c) {
        auto byte = static_cast<uint8_t>(*c);
        if (is_sjis_lead(byte) && c[1] != '\0') {
            ++c;
            continue;
        }
        if (is_separator(*c)) {
            component = c + 1;
            dot = nullptr;
        } else if (*c == '.') {
            dot = c;
        }
    }
    const char* end = component + std::strlen(component);
    const char* name_end = dot != nullptr ? dot : end;
    return copy_part(parts->directory, sizeof parts->directory, p, static_cast<size_t>(component - p)) &&
           copy_part(parts->name, sizeof parts->name, component, static_cast<size_t>(name_end - component)) &&
           copy_part(parts->extension, sizeof parts->extension, name_end, static_cast<size_t>(end - name_end));
}

void scan_command_line(Ku98Run& run, int argc, char** argv) {
    RunSettings& settings = run.program.settings;
    ImageHeader& image = run.program.image;
    std::vector<const char*>& typed_names = run.line.typed_names;
    typed_names.clear();
    char end_letter = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // The DOS start-up code splits the command tail at blanks and never
        // makes an empty word; an empty host argument is no word either.
        if (word[0] == '\0') continue;
        if ((word[0] == '/' || word[0] == '-') && !is_host_path(word))
            end_letter = scan_option_argument(run.program.settings, run.program.image, word + 1);
        else typed_names.push_back(word);
    }

    settings.requested_height = image.height;
    if (image.height > screen_height) {
        settings.extra_lines = static_cast<uint16_t>(image.height - screen_height);
        image.height = screen_height;
    } else {
        settings.extra_lines = 0;
    }
    // Several names only load; a save and a palette export take one.
    if (typed_names.empty() || (typed_names.size() > 1 && settings.run_mode != RunMode::load)) show_usage();
    if (settings.run_mode == RunMode::save && image.scale_y == 2 && image.origin_y + image.height > half_height)
        show_usage();
    if (settings.run_mode == RunMode::load && end_letter == 'C') settings.run_flags |= clear_first;
    rebuild_name(run.line, typed_names.front());
}

int run_program(int argc, char** argv) {
    int code = 0;
    if (answer_host_option(argc, argv, &code)) return code;
    // The run's records live as long as the run; the encoder's maps make
    // them too large for the stack. Default-initialised (see Ku98Run), so
    // the maps are not cleared at every start.
    auto run = std::make_unique_for_overwrite<Ku98Run>();
    return pc98::run_process("ku98", [&] {
        scan_command_line(*run, argc, argv);
        switch (run->program.settings.run_mode) {
        case RunMode::load: load_every_name(*run); break;
        case RunMode::save: save_image(save_target(run->program), run->save, run->line.file_name); break;
        case RunMode::palette_export: export_palette_file(*run, run->line.file_name); break;
        }
        release_work_block(run->program.memory);
        cursor_on();
    });
}

}  // namespace ku98
