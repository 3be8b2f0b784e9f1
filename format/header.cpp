// SPDX-License-Identifier: MIT
// The header's effects on the run: the comment printed as it is read, the
// form of the picture, its position record and its palette.
#include <cstring>

#include "codec/header.h"
#include "display/pc98.h"
#include "runtime/types.h"
#include "runtime/console.h"
#include "format/format.h"
#include "format/ku_format.h"
#include "palette/palette.h"

namespace ku98 {

namespace {

// The comment is the file's, not the program's: its control bytes other
// than line ends and TAB show as "?" (no bell, no escape sequence), and
// printing stops after more than any real comment holds, while the reading
// goes on to the comment's end.
constexpr uint32_t most_printed = 4096;

void print_comment_byte(void* user, uint8_t byte) {
    auto* run = static_cast<DecodeRun*>(user);
    if ((run->flags & print_comment) == 0 || run->state.comment_printed == most_printed) return;
    const bool shown = byte >= 0x20 || byte == '\r' || byte == '\n' || byte == '\t';
    put_console_char(shown ? byte : '?');
    ++run->state.comment_printed;
}

void end_comment(void* user, uint32_t size) {
    const auto* run = static_cast<const DecodeRun*>(user);
    if ((run->flags & print_comment) != 0 && size == 0 && run->state.file_name != nullptr)
        print_text(run->state.file_name);
    put_console_char('\r');
    put_console_char('\n');
}

}  // namespace

void read_header(const DecodeTarget& target, DecodeRun& run) {
    ImageHeader& image = target.lines.image;
    StoredHeader h;
    const CommentSink comment{print_comment_byte, end_comment, &run};
    run.state.comment_printed = 0;
    read_ku_header(run.bits, h, &comment);

    const ShownScale scale = shown_scale(h.aspect_x, h.aspect_y);
    image.scale_y = scale.y;
    image.scale_x = scale.x;
    if (image.scale_x == 2) run.flags |= force_bands;

    image.bits_per_pixel = h.bits_per_pixel;
    image.colour_count = static_cast<uint16_t>(1u << image.bits_per_pixel);

    // A position given on the command line wins over the file's.
    if (h.has_position && image.origin_x == 0 && image.origin_y == 0) {
        image.origin_x = h.origin_x;
        image.origin_y = h.origin_y;
    }

    image.width = h.width;
    if (image.limit_width == 0) image.limit_width = image.width;
    if (image.width % 8 != 0) run.flags |= force_bands;

    image.height = h.height;
    if (image.limit_height == 0) image.limit_height = image.height;

    if (image.limit_height > screen_height) {
        target.lines.memory.lines_beyond_page = static_cast<uint16_t>(image.limit_height - screen_height);
        image.origin_x = 0;
        image.origin_y = 0;
    } else {
        target.lines.memory.lines_beyond_page = 0;
    }

    // The program shows 256-colour pictures through its own fixed dither, so
    // their palette is read over and the default one programmed.
    if (h.no_palette || image.colour_count != 16) {
        set_default_palette(target.palette, image.colour_count);
    } else {
        std::memcpy(target.palette.entry, h.palette, palette_bytes_16);
    }
    write_resident_palette(target.palette);
}

}  // namespace ku98
