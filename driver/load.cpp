// SPDX-License-Identifier: MIT
// The load run mode: the work memory for the decoder, the search for the
// files that the name matches, the decode of each, and the keys between
// files.
#include <cstring>

#include "display/display.h"
#include "display/pc98.h"
#include "driver/driver.h"
#include "format/format.h"
#include "format/ku_format.h"
#include "platform/dos.h"
#include "runtime/console.h"
#include "runtime/memory.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

// The decoder cannot work in less.
constexpr uint32_t least_work_size = 256;
constexpr char clear_text_screen[] = "\x1B*";

// The position asked for on the command line. The decoder rewrites the
// header's position for each file (position record, clipping), so every
// file of a wildcard run is handed this one, not what the previous file left.
struct AskedOrigin {
    uint16_t x;
    uint16_t y;
};

// path_buffer = drive + directory + name + ".Ku"; a name too long for the
// buffer ends the run rather than being cut.
void build_image_path(char* path_buffer, const PathParts& path_parts, const char* name) {
    size_t drive = std::strlen(path_parts.drive);
    size_t directory = std::strlen(path_parts.directory);
    size_t length = std::strlen(name);
    if (drive + directory + length + sizeof ku_extension > path_capacity) fatal_exit(text::msg_name_too_long);
    char* out = path_buffer;
    std::memcpy(out, path_parts.drive, drive);
    out += drive;
    std::memcpy(out, path_parts.directory, directory);
    out += directory;
    std::memcpy(out, name, length);
    out += length;
    std::memcpy(out, ku_extension, sizeof ku_extension);
}

// A match's name without its extension (from its last dot on).
void take_match_name(PathParts& path_parts, const char* match) {
    const char* dot = std::strrchr(match, '.');
    size_t length = dot != nullptr ? static_cast<size_t>(dot - match) : std::strlen(match);
    if (length >= sizeof path_parts.name || std::strlen(match + length) >= sizeof path_parts.extension)
        fatal_exit(text::msg_name_too_long);
    std::memcpy(path_parts.name, match, length);
    path_parts.name[length] = '\0';
    std::strcpy(path_parts.extension, match + length);
}

// The name looked for as DOS would cut it (see ku98::cut_to_dos_length), with
// ".Ku"; false when the name is not longer.
bool cut_path_to_dos_length(char* path_buffer, PathParts& path_parts) {
    if (!ku98::cut_to_dos_length(path_parts.name)) return false;
    build_image_path(path_buffer, path_parts, path_parts.name);
    return true;
}

void handle_keys_after_file(const RunSettings& settings, const RunMemory& memory) {
    if (settings.wait_key != 0) {
        text_display_off();
        const uint16_t beyond = memory.lines_beyond_page;
        uint16_t key = beyond != 0 ? view_tall_image(beyond) : read_key();
        text_display_on();
        if (key == key_escape) fatal_exit("");
        return;
    }
    // Only a waiting ESC ends the run; any other key stays in the buffer, and
    // an ESC behind it is not seen.
    uint16_t key = 0;
    if (peek_key(&key) && key == key_escape) fatal_exit("");
}

void load_one_file(Ku98Run& run, const char* full_name, AskedOrigin origin) {
    Program& program = run.program;
    print_text(clear_text_screen);
    cursor_off();
    ResultCode code =
        decode_file(decode_target(program), run.decode,
                    DecodeRequest{full_name, program.file_buffer, file_buffer_size, program.memory.work_block,
                                  program.memory.work_size, origin.x, origin.y, 0, 0, program.settings.run_flags});
    const char* message = failure_message(code, RunStep::load);
    if (message != nullptr) fatal_exit(message);
}

}  // namespace

bool cut_to_dos_length(char* name) {
    constexpr size_t dos_name_length = 8;
    if (std::strlen(name) <= dos_name_length) return false;
    size_t end = 0;
    while (end < dos_name_length) {
        const auto byte = static_cast<uint8_t>(name[end]);
        const size_t width = (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC) ? 2 : 1;
        if (end + width > dos_name_length) break;
        end += width;
    }
    name[end] = '\0';
    return true;
}

void load_files(Ku98Run& run, const char* name) {
    Program& program = run.program;
    RunMemory& memory = program.memory;
    PathParts& path_parts = run.line.path_parts;
    char* const path_buffer = program.path_buffer;
    const AskedOrigin origin{program.image.origin_x, program.image.origin_y};

    DosBlock block = alloc_largest_block(&memory.work_size);
    memory.work_segment = block.segment;
    memory.work_block = block.address;
    if (block.address == nullptr || memory.work_size < least_work_size) fatal_exit(text::msg_no_memory);

    if (!split_path(name, &path_parts)) fatal_exit(text::msg_name_too_long);
    // A name that ends in a directory separator names every file in it.
    build_image_path(path_buffer, path_parts, path_parts.name[0] != '\0' ? path_parts.name : "*");

    pc98::DosFindRecord found{};
    if (pc98::dos_find_first(path_buffer, pc98::attr_read_only, &found) != pc98::dos_ok &&
        (!cut_path_to_dos_length(path_buffer, path_parts) ||
         pc98::dos_find_first(path_buffer, pc98::attr_read_only, &found) != pc98::dos_ok))
        fatal_exit(text::msg_file_not_found);
    for (;;) {
        take_match_name(path_parts, found.name);
        build_image_path(path_buffer, path_parts, path_parts.name);
        load_one_file(run, path_buffer, origin);
        handle_keys_after_file(program.settings, program.memory);
        if (pc98::dos_find_next(&found) != pc98::dos_ok) return;
    }
}

}  // namespace ku98
