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
#include "runtime/console.h"
#include "runtime/files.h"
#include "runtime/memory.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

// The file being written stands beside the target under this longer name
// until it is complete.
constexpr char unfinished_suffix[] = "~ku98tmp";

// The unfinished file of the save in progress.
struct SaveFile {
    bool open;
    char unfinished_path[path_capacity + sizeof unfinished_suffix];
};
SaveFile save_file;

// The area must lie inside every page it is read from; the command line does
// not ensure this for every mix of /l and /s.
void check_area() {
    const uint32_t width = image.width;
    const uint32_t height = image.height;
    const uint32_t extra = settings.extra_lines;
    const bool fits = width >= 8 && width % 8 == 0 && image.origin_x / 8u + width / 8u <= plane_line_bytes &&
                      height >= 1 && image.origin_y + height <= screen_height &&
                      (extra == 0 || image.origin_y + extra <= screen_height);
    if (!fits) fatal_exit(text::msg_bad_size);
}

void print_report(const char* name) {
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

// path_buffer = name + ".Ku", and the unfinished file's name beside it.
void make_paths(const char* name) {
    const size_t length = std::strlen(name);
    if (length + sizeof ku_extension > path_capacity) fatal_exit(text::msg_name_too_long);
    std::memcpy(path_buffer, name, length);
    std::memcpy(path_buffer + length, ku_extension, sizeof ku_extension);
    std::memcpy(save_file.unfinished_path, path_buffer, length + sizeof ku_extension - 1);
    std::memcpy(save_file.unfinished_path + length + sizeof ku_extension - 1, unfinished_suffix,
                sizeof unfinished_suffix);
}

// Creates the unfinished file. A wildcard name, or a target that exists but
// cannot be written (read-only, a folder), cannot be made, as creating the
// target itself would fail.
void create_save_file() {
    if (std::strpbrk(path_buffer, "*?") != nullptr) fatal_exit(text::msg_cannot_create);
    pc98::DosHandle probe = 0;
    const uint16_t probe_error = pc98::dos_open(path_buffer, pc98::dos_write_only, &probe);
    if (probe_error == pc98::dos_ok) {
        // Nothing was written through the probe, so its close has nothing to lose.
        static_cast<void>(pc98::dos_close(probe));
    } else if (probe_error != pc98::dos_file_not_found) {
        fatal_exit(text::msg_cannot_create);
    }
    pc98::DosHandle handle = 0;
    if (pc98::dos_create(save_file.unfinished_path, &handle) != pc98::dos_ok) fatal_exit(text::msg_cannot_create);
    memory.output_handle = handle;
    save_file.open = true;
}

// The complete file takes the target's place.
void commit_save_file() {
    save_file.open = false;
    commit_unfinished_file(memory.output_handle, save_file.unfinished_path, path_buffer);
}

}  // namespace

void abandon_save(const char* message) {
    if (save_file.open) {
        save_file.open = false;
        discard_unfinished_file(memory.output_handle, save_file.unfinished_path);
    }
    fatal_exit(message);
}

void write_header() {
    // A 1Ah inside the comment would end it early and wreck the header that
    // follows, so such bytes are left out.
    std::string comment;
    for (const char* c = settings.comment_text; c != nullptr && *c != '\0'; ++c)
        if (static_cast<uint8_t>(*c) != comment_end) comment.push_back(*c);
    if (image.colour_count != 16) settings.no_palette = 0;
    HeaderFields fields{};
    fields.comment = reinterpret_cast<const uint8_t*>(comment.data());
    fields.comment_size = static_cast<uint32_t>(comment.size());
    fields.no_palette = settings.no_palette != 0;
    fields.aspect_y = static_cast<uint8_t>(image.scale_y);
    fields.aspect_x = static_cast<uint8_t>(image.scale_x);
    fields.bits_per_pixel = bits_per_pixel_16;
    fields.origin_x = image.origin_x;
    fields.origin_y = image.origin_y;
    fields.width = image.width;
    fields.height = settings.requested_height;
    fields.palette = &palette_table.entry[0][0];
    write_ku_header(bit_output, fields);
}

void save_image(const char* name) {
    check_area();
    save_file.open = false;

    const DosBlock block = alloc_block(capture_buffer_size);
    if (block.segment == 0) fatal_exit(text::msg_no_memory);
    memory.work_segment = block.segment;
    memory.work_block = block.address;
    memory.work_size = capture_buffer_size;

    show_banner();
    print_report(name);
    choose_save_palette(name);

    make_paths(name);
    create_save_file();
    reset_bit_output();
    graphics_display_off();
    try {
        init_colour_table16();
    } catch (const DecodeAbort&) {
        abandon_save(text::msg_no_memory);
    }

    write_header();
    encode_pages();
    finish_bits();

    release_colour_table16();
    commit_save_file();
    graphics_display_on();
    sound_bell();
}

}  // namespace ku98
