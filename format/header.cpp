// The header reader: checks the magic, prints the comment, reads the form of
// the picture, its position record and its palette.
#include "format/format.h"
#include "format/ku_format.h"
#include "palette/palette.h"
#include "runtime/console.h"
#include "runtime/types.h"

namespace ku98 {

static uint16_t read_word() {
    uint16_t high = read_byte();
    return static_cast<uint16_t>((high << 8) | read_byte());
}

static void skip_bytes(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) read_byte();
}

void read_header() {
    uint8_t first = read_byte();
    uint8_t second = read_byte();
    if (first != ku_magic[0] || second != ku_magic[1]) abort_decode(result_not_ku);

    // The comment is the file's, not the program's: its control bytes other
    // than line ends and TAB show as "?" (no bell, no escape sequence), and
    // printing stops after more than any real comment holds, while the
    // reading goes on to the comment's end.
    constexpr uint32_t most_printed = 4096;
    const bool printing = (decoder_flags & print_comment) != 0;
    uint32_t printed = 0;
    for (uint8_t byte = read_byte(); byte != comment_end; byte = read_byte()) {
        if (printed == most_printed) continue;
        const bool shown = byte >= 0x20 || byte == '\r' || byte == '\n' || byte == '\t';
        if (printing) put_console_char(shown ? byte : '?');
        ++printed;
    }
    if (printing && printed == 0 && decoder.file_name != nullptr) print_text(decoder.file_name);
    put_console_char('\r');
    put_console_char('\n');

    while (read_byte() != filler_end) {
    }

    const bool no_palette = read_bit() != 0;
    if (read_bits(7) != 0) abort_decode(result_not_supported);

    image.scale_y = read_byte();
    image.scale_x = read_byte();
    if (image.scale_y == 0 || image.scale_x == 0) {
        image.scale_y = 1;
        image.scale_x = 1;
    } else if (image.scale_y > max_aspect || image.scale_x > max_aspect) {
        abort_decode(result_not_supported);
    }
    if (image.scale_x == 2) decoder_flags |= force_bands;

    image.bits_per_pixel = read_byte();
    if (image.bits_per_pixel != bits_per_pixel_16 && image.bits_per_pixel != bits_per_pixel_256) {
        abort_decode(result_not_supported);
    }
    image.colour_count = static_cast<uint16_t>(1u << image.bits_per_pixel);

    skip_bytes(machine_id_size);

    uint16_t extension = read_word();
    if (extension >= position_record_size) {
        uint8_t tag = read_byte();
        if (tag == position_record_tag && image.origin_x == 0 && image.origin_y == 0) {
            image.origin_x = read_word();
            image.origin_y = read_word();
            skip_bytes(extension - position_record_size);
        } else {
            skip_bytes(extension - 1u);
        }
    } else {
        skip_bytes(extension);
    }

    image.width = read_word();
    if (image.limit_width == 0) image.limit_width = image.width;
    if (image.width % 8 != 0) decoder_flags |= force_bands;

    image.height = read_word();
    if (image.limit_height == 0) image.limit_height = image.height;

    if (image.limit_height > screen_height) {
        memory.lines_beyond_page = static_cast<uint16_t>(image.limit_height - screen_height);
        image.origin_x = 0;
        image.origin_y = 0;
    } else {
        memory.lines_beyond_page = 0;
    }

    if (no_palette) {
        set_default_palette();
    } else if (image.colour_count == 16) {
        for (auto& entry : palette_table.entry) {
            for (auto& level : entry) level = read_byte();
        }
    } else {
        skip_bytes(palette_bytes_256);
        set_default_palette();
    }
    write_resident_palette();
}

}  // namespace ku98
