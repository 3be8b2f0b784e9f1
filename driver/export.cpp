// SPDX-License-Identifier: MIT
// The palette export run mode (/r): the palette of a Ku file, as its header
// gives it, written as a 48-byte ".rgb" palette file beside it.
#include <cstring>

#include "driver/driver.h"
#include "format/format.h"
#include "format/ku_format.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/replace.h"
#include "runtime/console.h"
#include "runtime/files.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

// dst = name + ending; a name that does not fit ends the run rather than being cut.
void join_name(char* dst, const char* name, const char* ending) {
    size_t length = std::strlen(name);
    size_t tail = std::strlen(ending);
    if (length + tail >= path_capacity) fatal_exit(text::msg_name_too_long);
    std::memcpy(dst, name, length);
    std::memcpy(dst + length, ending, tail + 1);
}

}  // namespace

void export_palette_file(Ku98Run& run, const char* name) {
    Program& program = run.program;
    char* const path_buffer = program.path_buffer;
    join_name(path_buffer, name, ku_extension);
    ResultCode code =
        read_header_only(decode_target(program), run.decode, path_buffer, program.file_buffer, file_buffer_size);
    // Not found as written: looked for as DOS would cut the name, and the
    // palette file then takes the name of the picture found.
    char cut_name[path_capacity];
    PathParts& parts = run.line.path_parts;
    if (code == pc98::dos_file_not_found && split_path(name, &parts) && cut_to_dos_length(parts.name)) {
        if (std::strlen(parts.drive) + std::strlen(parts.directory) + std::strlen(parts.name) >= path_capacity)
            fatal_exit(text::msg_name_too_long);
        std::strcpy(cut_name, parts.drive);
        std::strcat(cut_name, parts.directory);
        std::strcat(cut_name, parts.name);
        name = cut_name;
        join_name(path_buffer, name, ku_extension);
        code = read_header_only(decode_target(program), run.decode, path_buffer, program.file_buffer, file_buffer_size);
    }
    const char* message = failure_message(code, RunStep::palette_export);
    if (message != nullptr) fatal_exit(message);

    join_name(path_buffer, name, palette_extension);
    pc98::DosHandle output = 0;
    if (pc98::replace_begin(path_buffer, &output) != pc98::dos_ok) fatal_exit(text::msg_cannot_create);

    uint8_t levels[16 * 3];
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) levels[i * 3 + c] = static_cast<uint8_t>(program.palette_table.entry[i][c] >> 4);
    uint16_t written = 0;
    if (pc98::dos_write(output, levels, sizeof levels, &written) != pc98::dos_ok || written != sizeof levels) {
        pc98::replace_abandon(output);
        fatal_exit(text::msg_cannot_write);
    }
    if (const char* failure = commit_replacement(output)) fatal_exit(failure);
}

}  // namespace ku98
