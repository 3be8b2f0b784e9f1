// SPDX-License-Identifier: MIT
// The save's use of the encoding engine: each page of the save area, as the
// CaptureBuffer holds it, goes through the engine of codec/ with the
// program's own encode context, while the console shows the progress and
// the ESC key, held down, ends the save.
#include <algorithm>

#include "codec/encode.h"
#include "runtime/messages.h"
#include "runtime/types.h"
#include "display/pc98.h"
#include "runtime/console.h"
#include "encode/encode.h"

namespace ku98 {

namespace {

constexpr uint8_t progress_dot = '.';
constexpr uint8_t progress_mark = 0xDB;  // half-width katakana ro on the PC-98
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t line_feed = 0x0A;
constexpr uint32_t lines_per_mark = 5;
constexpr uint8_t esc_key_bit = 0x01;  // key group 0

// One progress mark, printed when P has reached the next fifth line.
[[gnu::noinline, gnu::cold]] void progress_mark_due(Marks& marks) {
    put_console_char(progress_mark);
    ++marks.count;
    marks.next_mark += lines_per_mark * marks.width;
}

// One progress mark when P has reached the next fifth line, at most one a
// pass; then the ESC key, held down, ends the save. The encoder calls again
// once P reaches the next mark, or one line further on if that comes first:
// a mark still due after this one is printed after the next command.
void progress_and_escape(void* user, uint32_t p) {
    auto& run = *static_cast<SaveRun*>(user);
    Marks& marks = run.marks;
    if (p >= marks.next_mark) [[unlikely]]
        progress_mark_due(marks);
    marks.next_pass = std::min(marks.next_mark, p + marks.width);
    if (key_group_state(0) & esc_key_bit) [[unlikely]]
        abandon_save(run, text::msg_esc_abort);
}

void page_marks_end(void* user) {
    Marks& marks = static_cast<SaveRun*>(user)->marks;
    for (; marks.count < marks.due; ++marks.count) put_console_char(progress_mark);
    put_console_char(carriage_return);
    put_console_char(line_feed);
}

}  // namespace

void encode_page(const ImageHeader& image, const RunMemory& memory, SaveRun& run, int page_code) {
    const uint32_t width = image.width;
    run.marks = Marks{2 * width, 0, image.height / lines_per_mark, width, 0};
    EncodeContext& encoder = run.encoder;
    encoder.out = &run.bits;
    encoder.depth = Depth::colours16;
    encoder.colour_table = memory.colour_table;
    encoder.maps = run.maps;
    encoder.map_words = save_map_words;
    encoder.progress = EncodeProgress{progress_and_escape, page_marks_end, &run, &run.marks.next_pass};
    encode_page(encoder, capture_buffer(memory), width, width * image.height, page_code != 1);
}

void encode_pages(ImageHeader& image, const RunMemory& memory, const SaveSettings& settings, SaveRun& run) {
    run.encoder.colour_run_open = false;
    const bool two_pages = settings.extra_lines > 0;
    if (two_pages) {
        set_display_page(0);
        set_drawing_page(0);
    }
    const int page_codes[2] = {two_pages ? 2 : 0, 1};
    const int pages = two_pages ? 2 : 1;
    for (int i = 0; i < pages; ++i) {
        const int page_code = page_codes[i];
        if (page_code == 1) {
            set_drawing_page(1);
            image.height = settings.extra_lines;
            capture_second_page(image, memory);
        } else {
            capture_page(image, memory);
        }
        for (uint32_t dot = 0; dot < image.height / lines_per_mark; ++dot) put_console_char(progress_dot);
        put_console_char(carriage_return);
        encode_page(image, memory, run, page_code);
    }
    if (two_pages) set_drawing_page(0);
    put_bits(run, 32, 0);
}

}  // namespace ku98
