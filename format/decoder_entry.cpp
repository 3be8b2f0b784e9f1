// SPDX-License-Identifier: MIT
// The decoder entries: open the file, read its header, clip the picture to
// the screen, choose the engine from the picture and the memory at hand,
// prepare the display and show the picture.
#include "display/display.h"
#include "display/pc98.h"
#include "format/format.h"
#include "format/ku_format.h"
#include "platform/dos.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

// The open file and the 16-colour table are given back on every return, so
// that a failed decode leaves nothing held when the caller goes on.
struct OpenFile {
    RunMemory& memory;
    uint16_t handle = 0;
    bool open = false;
    bool holds_table = false;
    ~OpenFile() {
        // The file was only read: a failed close loses nothing.
        if (open) static_cast<void>(pc98::dos_close(handle));
        if (holds_table) release_colour_table16(memory);
    }
};

void clip_to_screen(ImageHeader& image) {
    uint32_t shown_width = uint32_t{image.limit_width} * image.scale_x;
    if (shown_width > screen_width) {
        image.limit_width = static_cast<uint16_t>(screen_width / image.scale_x);
        shown_width = screen_width;
    }
    if (uint32_t{image.origin_x} * image.scale_x + shown_width > screen_width) image.origin_x = 0;
    uint32_t shown_height = uint32_t{image.limit_height} * image.scale_y;
    if (shown_height > screen_height) {
        image.limit_height = static_cast<uint16_t>(screen_height / image.scale_y);
        shown_height = screen_height;
    }
    if (uint32_t{image.origin_y} * image.scale_y + shown_height > screen_height) image.origin_y = 0;
}

void prepare_display(const DecodeTarget& target, RunFlags flags) {
    init_display(target.lines.image, target.lines.memory, flags);
    program_palette(target.palette, flags);
    clear_drawing_page(target.lines.memory, flags);
}

// A 256-colour picture of more than 400 lines runs on to page 1; page 0 is
// shown and drawn afterwards, as after the two-page 16-colour output.
void back_to_page0(const RunMemory& memory) {
    if (memory.lines_beyond_page != 0) {
        set_display_page(0);
        set_drawing_page(0);
    }
}

// Paragraphs a whole-image buffer of the given bytes needs: the bytes / 16,
// rounded down, plus one.
uint64_t whole_paragraphs(uint64_t bytes) { return bytes / paragraph + 1; }

void decode16(const DecodeTarget& target, DecodeRun& run) {
    const ImageHeader& image = target.lines.image;
    RunMemory& memory = target.lines.memory;
    init_colour_table16(memory);
    if (memory.work_paragraphs < min_decode_paragraphs) abort_decode(result_no_memory, Reason::no_memory);
    const uint64_t bytes = (uint64_t{image.height} + 2) * image.width / 2;
    if ((run.flags & force_bands) == 0 && memory.work_paragraphs >= whole_paragraphs(bytes)) {
        // A pixel a byte where the work block holds it: the engine of one
        // pixel a byte is the faster one, and the planes come out the same.
        if (memory.work_paragraphs >= whole_paragraphs(2 * bytes)) {
            decode_whole16_pixels(image, memory, run);
            target.lines.out.pixel_bytes = true;
            target.lines.out.line_writer = write_pixel_line;
        } else {
            decode_whole16(image, memory, run);
        }
        prepare_display(target, run.flags);
        if ((run.flags & show_image) != 0) {
            if (memory.lines_beyond_page == 0) {
                write_image_lines(target.lines);
            } else {
                write_tall_image(target.lines, run.flags);
            }
        }
        return;
    }
    if ((run.flags & show_image) == 0) abort_decode(result_no_memory, Reason::no_memory);
    if (memory.lines_beyond_page != 0) abort_decode(result_no_memory, Reason::no_memory);
    if (image.width > max_banded_width) abort_decode(result_not_supported, Reason::too_wide);
    prepare_display(target, run.flags);
    decode_banded16(target.lines, run);
}

void decode256(const DecodeTarget& target, DecodeRun& run) {
    const ImageHeader& image = target.lines.image;
    RunMemory& memory = target.lines.memory;
    build_dither_table(memory);
    init_colour_table256(memory);
    if (memory.work_paragraphs < min_decode_paragraphs) abort_decode(result_no_memory, Reason::no_memory);
    const uint64_t bytes = (uint64_t{image.height} + 2) * image.width;
    if ((run.flags & force_bands) == 0 && memory.work_paragraphs >= whole_paragraphs(bytes)) {
        decode_whole256(image, memory, run);
        prepare_display(target, run.flags);
        if ((run.flags & show_image) != 0) {
            write_image_lines256(target.lines, run.flags);
            back_to_page0(memory);
        }
        return;
    }
    if ((run.flags & show_image) == 0) abort_decode(result_no_memory, Reason::no_memory);
    if (image.width > max_banded_width) abort_decode(result_not_supported, Reason::too_wide);
    prepare_display(target, run.flags);
    decode_banded256(target.lines, run);
    back_to_page0(memory);
}

}  // namespace

Reason last_decode_reason(const DecodeRun& run) { return run.state.reason; }

ResultCode decode_file(const DecodeTarget& target, DecodeRun& run, const DecodeRequest& request) {
    ImageHeader& image = target.lines.image;
    RunMemory& memory = target.lines.memory;
    OpenFile file{memory};
    file.holds_table = true;
    try {
        // The host's work blocks begin on a paragraph: the block's address
        // is its first paragraph.
        memory.work_base = request.work_block;
        memory.work_paragraphs = request.work_size / paragraph;
        memory.dither_table = nullptr;
        image.origin_x = request.origin_x;
        image.origin_y = request.origin_y;
        image.limit_width = request.limit_width;
        image.limit_height = request.limit_height;
        run.state = DecoderState{};
        run.state.file_name = request.path;
        run.flags = request.flags & 0xFFFF;

        uint16_t error = pc98::dos_open(request.path, pc98::dos_read_only, &file.handle);
        if (error != pc98::dos_ok) {
            run.state.reason = Reason::open_failed;
            return static_cast<ResultCode>(error);
        }
        file.open = true;
        if (grcg_present_bit()) memory.grcg_present = 1;

        reset_bit_input(run, request.buffer, request.buffer_size, file.handle);
        read_header(target, run);
        // A picture without pixels has nothing to show; it is refused as a
        // form the decoder does not support.
        if (image.width == 0 || image.height == 0) abort_decode(result_not_supported, Reason::empty);

        clip_to_screen(image);
        target.lines.out = LineOutput{};
        target.lines.out.line_writer = (run.flags & fast_writer) != 0 ? write_packed_line_386 : write_packed_line;

        if (image.bits_per_pixel == bits_per_pixel_16) {
            decode16(target, run);
        } else {
            decode256(target, run);
        }
    } catch (const DecodeAbort& abort) {
        run.state.reason = abort.reason;
        return abort.code;
    }
    return result_ok;
}

ResultCode read_header_only(const DecodeTarget& target, DecodeRun& run, const char* path, uint8_t* buffer,
                            uint16_t buffer_size) {
    OpenFile file{target.lines.memory};
    try {
        run.state = DecoderState{};
        run.flags = print_comment;
        uint16_t error = pc98::dos_open(path, pc98::dos_read_only, &file.handle);
        if (error != pc98::dos_ok) {
            run.state.reason = Reason::open_failed;
            return static_cast<ResultCode>(error);
        }
        file.open = true;
        reset_bit_input(run, buffer, buffer_size, file.handle);
        read_header(target, run);
    } catch (const DecodeAbort& abort) {
        run.state.reason = abort.reason;
        return abort.code;
    }
    return result_ok;
}

}  // namespace ku98
