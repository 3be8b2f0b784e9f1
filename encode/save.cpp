// SPDX-License-Identifier: MIT
// The save driver and the header writer. The file's layout is defined in
// format/ku_format.h; the header writer puts in: the /c comment, an empty
// filler, the mode bit for "no palette", the aspect bytes (0, 0, or 2, 1 for
// 200 lines), 4 bits per pixel also for 8 colours, a position record only
// when the area's corner is not 0,0, the width and the full height, and the
// 48 palette bytes unless the palette is a built-in default.
#include <cstring>
#include <string>

#include "codec/header.h"

#include "display/pc98.h"
#include "encode/encode.h"
#include "format/format.h"
#include "format/ku_format.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/replace.h"
#include "runtime/console.h"
#include "runtime/files.h"
#include "runtime/memory.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

// The area must lie inside every page it is read from; the command line does
// not ensure this for every mix of /l and /s.
void check_area(const ImageHeader& image, const SaveSettings& settings) {
    const uint32_t width = image.width;
    const uint32_t height = image.height;
    const uint32_t extra = settings.extra_lines;
    const bool fits = width >= 8 && width % 8 == 0 && image.origin_x / 8u + width / 8u <= plane_line_bytes &&
                      height >= 1 && image.origin_y + height <= screen_height &&
                      (extra == 0 || image.origin_y + extra <= screen_height);
    if (!fits) fatal_exit(text::msg_bad_size);
}

void print_report(const ImageHeader& image, const SaveSettings& settings, const char* name) {
    print_text(text::report_save_mode);
    print_text(image.scale_y != 0 || image.scale_x != 0 ? text::report_200 : text::report_400);
    print_text(text::report_lines);
    print_text(settings.digital_save == 1 ? text::report_digital : text::report_analog);
    print_text(image.colour_count == 16 ? text::report_16_colours : text::report_8_colours);
    print_formatted(text::report_origin_format, static_cast<int>(image.origin_x), static_cast<int>(image.origin_y));
    print_formatted(text::report_size_format, static_cast<int>(image.width),
                    static_cast<int>(settings.requested_height));
    print_formatted(text::report_file_format, name);
}

// False for a name without a file name part: empty, a drive alone, or a
// separator last (outside a double-byte character, whose second byte may be
// 5Ch).
bool names_a_file(const char* name) {
    bool file = false;
    for (const char* c = name; *c != '\0'; ++c) {
        const auto byte = static_cast<uint8_t>(*c);
        if (((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) && c[1] != '\0') {
            ++c;
            file = true;
            continue;
        }
        file = !(*c == '\\' || *c == '/' || (*c == ':' && c == name + 1));
    }
    return file;
}

// path_buffer = name + ".Ku". A name without a file name part (a folder
// alone) would make a hidden ".Ku" in it.
void make_paths(char* path_buffer, const char* name) {
    const size_t length = std::strlen(name);
    if (length + sizeof ku_extension > path_capacity) fatal_exit(text::msg_name_too_long);
    if (!names_a_file(name)) fatal_exit(text::msg_cannot_create);
    std::memcpy(path_buffer, name, length);
    std::memcpy(path_buffer + length, ku_extension, sizeof ku_extension);
}

// Opens the new file. A wildcard name, or a target that exists but cannot
// be written (read-only, a folder, a FIFO), cannot be made.
void create_save_file(SaveFile& save_file, const char* path) {
    if (std::strpbrk(path, "*?") != nullptr) fatal_exit(text::msg_cannot_create);
    if (pc98::replace_begin(path, &save_file.handle) != pc98::dos_ok) fatal_exit(text::msg_cannot_create);
    save_file.open = true;
}

// The complete file takes the target's place.
void commit_save_file(SaveRun& run) {
    run.file.open = false;
    if (const char* message = commit_replacement(run.file.handle)) abandon_save(run, message);
}

}  // namespace

void abandon_save(SaveRun& run, const char* message) {
    SaveFile& save_file = run.file;
    if (save_file.open) {
        save_file.open = false;
        pc98::replace_abandon(save_file.handle);
    }
    // The picture is intact in the planes: it stays on view.
    if (save_file.display_off) {
        save_file.display_off = false;
        graphics_display_on();
    }
    fatal_exit(message);
}

void write_header(const SaveTarget& target, SaveRun& run) {
    SaveSettings& settings = target.settings;
    const ImageHeader& image = target.image;
    // The comment's bytes go in as given.
    const char* comment = settings.comment_text != nullptr ? settings.comment_text : "";
    if (image.colour_count != 16) settings.no_palette = 0;
    HeaderFields fields{};
    fields.comment = reinterpret_cast<const uint8_t*>(comment);
    fields.comment_size = static_cast<uint32_t>(std::strlen(comment));
    fields.no_palette = settings.no_palette != 0;
    fields.aspect_y = static_cast<uint8_t>(image.scale_y);
    fields.aspect_x = static_cast<uint8_t>(image.scale_x);
    fields.bits_per_pixel = bits_per_pixel_16;
    fields.origin_x = image.origin_x;
    fields.origin_y = image.origin_y;
    fields.width = image.width;
    fields.height = settings.requested_height;
    fields.palette = &target.palette.entry[0][0];
    write_ku_header(run.bits, fields);
}

void save_image(const SaveTarget& target, SaveRun& run, const char* name) {
    RunMemory& memory = target.memory;
    check_area(target.image, target.settings);
    run.file = SaveFile{};

    const DosBlock block = alloc_block(capture_buffer_size);
    if (block.segment == 0) fatal_exit(text::msg_no_memory);
    memory.work_segment = block.segment;
    memory.work_block = block.address;
    memory.work_size = capture_buffer_size;

    show_banner();
    print_report(target.image, target.settings, name);
    target.settings.no_palette = choose_save_palette(target.palette, target.image.colour_count,
                                                     target.settings.digital_save != 0, target.path_buffer, name);

    make_paths(target.path_buffer, name);
    create_save_file(run.file, target.path_buffer);
    reset_bit_output(run, target.file_buffer, file_buffer_size);
    graphics_display_off();
    run.file.display_off = true;
    try {
        init_colour_table16(memory);
    } catch (const DecodeAbort&) {
        abandon_save(run, text::msg_no_memory);
    }

    write_header(target, run);
    encode_pages(target.image, memory, target.settings, run);
    finish_bits(run);

    release_colour_table16(memory);
    commit_save_file(run);
    run.file.display_off = false;
    graphics_display_on();
    sound_bell();
}

}  // namespace ku98
