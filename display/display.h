// SPDX-License-Identifier: MIT
// Display output: line output to the graphics planes, the 256-colour ordered
// dither, display control and the viewing loop; and display's records: the
// run flags, the image header and the line output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/screen.h"
#include "runtime/memory.h"
#include "runtime/types.h"

namespace ku98 {

// The run flags: which steps the showing of a picture takes, and how the
// format side decodes it.
// RunFlags: a 32-bit word of which only the low 16 bits carry meaning.
using RunFlags = uint32_t;
inline constexpr RunFlags apply_palette = 0x0001;  // palette registers loaded before output
inline constexpr RunFlags show_image = 0x0002;     // decoded lines go to the planes
inline constexpr RunFlags print_comment = 0x0004;  // the header reader prints the comment
inline constexpr RunFlags unused_flag_8 = 0x0008;  // set at start, read by nothing
inline constexpr RunFlags init_graphics = 0x0010;  // graphics mode, page and display set up
inline constexpr RunFlags clear_first = 0x0020;    // drawing page cleared before output
inline constexpr RunFlags force_bands = 0x0040;    // decode in bands whatever the memory
inline constexpr RunFlags fast_writer = 0x0400;    // single-pass packed line writer
inline constexpr RunFlags back_page = 0x0800;      // draw on and show page 1
inline constexpr RunFlags start_run_flags = 0x001F;


// The geometry and form of the image being loaded or saved.
// At the start of a run it describes the full screen in 16 colours.
struct ImageHeader {
    uint16_t width = pc98::screen_width;
    uint16_t height = pc98::screen_height;
    uint16_t origin_x = 0;
    uint16_t origin_y = 0;
    uint16_t limit_width = 0;
    uint16_t limit_height = 0;
    uint16_t scale_x = 0;
    uint16_t scale_y = 0;
    uint16_t bits_per_pixel = 4;
    uint16_t colour_count = 16;
};

struct LineOutput;
using LineWriter = void (*)(LineOutput& out, const ImageHeader& image, const RunMemory& memory);
// The 256-colour band writers: plain (write_pixel_line) or, for a picture
// of aspect 2 across, wide (write_pixel_line_wide, each pixel twice).
enum class BandWriter : uint8_t { plain, wide };

// The state of the line output of the image being shown. Positions are
// 32-bit offsets from source_base: in the whole-image buffer plain offsets,
// in the ring positions that are taken modulo the ring size.
struct LineOutput {
    uint8_t* source_base;       // the decoded area (whole image) or the ring
    uint32_t source_cursor;     // first byte of the next decoded line to write
    uint32_t plane_cursor;      // plane byte for the next line's first output byte
    uint16_t lines_written;
    LineWriter line_writer;     // write_packed_line or write_packed_line_386; write_pixel_line
    bool pixel_bytes;           // the whole 16-colour image holds a pixel a byte, not two
    BandWriter band_writer;     // how a 256-colour band's lines go to the planes
    uint16_t band_lines;
    uint32_t band_bytes;
    uint32_t flush_threshold;   // position at which the banded engine flushes a band
    uint32_t ring_mask;         // ring size - 1 (the ring is a power of two in size)
    int16_t bands_left;         // band flushes still to come before the end test
    // A line that crosses the ring's end is gathered here, in one piece:
    // the most a line that fits the screen reads, 80 plane bytes of eight
    // pixels each.
    uint8_t scratch[pc98::plane_line_bytes * 8];
};

// The records the line output works on, as the run's record holds them: the
// picture's header, the output's own state, and the run's memory that holds
// the decoded lines.
struct LineTarget {
    ImageHeader& image;
    LineOutput& out;
    RunMemory& memory;
};

// The functions here work on the line target: the image header, the line
// output and the run's memory.
//
// Source positions. In the ring a byte's position is (source_cursor + i) &
// ring_mask. The whole-image drivers set ring_mask to unwrapped_positions: the
// positions are then plain offsets into the decoded area, which ends at
// memory.work_base + 16 * memory.work_paragraphs.
inline constexpr uint32_t unwrapped_positions = 0xFFFFFFFF;

// True when count source bytes from source_cursor can be read: always in the
// ring, which wraps; in a whole decoded image when they end inside the
// decoded area.
bool source_in_bounds(const LineOutput& out, const RunMemory& memory, uint32_t count);

// Line writers: one line from line_output.source_base + source_cursor to the
// planes of the drawing page at plane_cursor. They leave both cursors as they
// found them. A line that would not fit the page (past byte 32,000 of a plane
// or past byte 80 of its screen line), or whose source lies outside the
// decoded area, is not written.
void write_packed_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory);
void write_packed_line_386(LineOutput& out, const ImageHeader& image, const RunMemory& memory);
void write_pixel_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory);
void write_pixel_line_wide(LineOutput& out, const ImageHeader& image, const RunMemory& memory);

// Drivers and band flushes. The flags are the decoder's run flags for the
// picture: a page that output moves on to is cleared under clear_first.
using BandFlush = void (*)(const LineTarget& target, RunFlags flags);
// The whole 16-colour image's lines: two pixels a byte (line_writer the
// packed writer), or under pixel_bytes one pixel a byte (write_pixel_line).
void write_image_lines(const LineTarget& target);
void write_more_lines(const LineTarget& target);
void write_tall_image(const LineTarget& target, RunFlags flags);
void flush_band16(const LineTarget& target, RunFlags flags);

// 256-colour ordered dither
// Takes 256 paragraphs off the top of the work block; -8 through abort_decode.
void build_dither_table(RunMemory& memory);
// The row of the line at lines_written of the DitherTable in the plane
// writers' form: 4 cell positions x 256 values, each colour number's bit k
// at bit 8k + 7. A constant table: the DitherTable never changes.
const uint32_t* dither_spread_row(const LineOutput& out);
// The same dither as thresholds, for the line at lines_written, laid out
// for the vector writers: sixteen lanes for sixteen pixels from a multiple
// of four, in reverse order (lane i holds pixel 15 - i, of cell column
// 3 - i % 4). A pixel's blue bit is set when its blue level (bits 1-0) is
// at least blue[i], its red bit when its red level (bits 4-2) is at least
// red[i], and its green level (bits 3-2 of the colour number) counts the
// green[0..2][i] that its green level (bits 7-5) reaches.
struct DitherThresholds {
    alignas(16) uint8_t blue[16];
    alignas(16) uint8_t red[16];
    alignas(16) uint8_t green[3][16];
};
const DitherThresholds& dither_thresholds(const LineOutput& out);
// The line's dither (a line converted through the DitherTable) and the
// writer in one pass over the line; the source keeps its pixel values.
void write_dithered_pixel_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory);
void write_dithered_pixel_line_wide(LineOutput& out, const ImageHeader& image, const RunMemory& memory);
void write_image_lines256(const LineTarget& target, RunFlags flags);
void flush_band256(const LineTarget& target, RunFlags flags);

// Display control and the viewing loop. Each step is taken only under its
// flag of the decoder's run flags: init_graphics, apply_palette, clear_first.
void init_display(const ImageHeader& image, const RunMemory& memory, RunFlags flags);
void clear_drawing_page(const RunMemory& memory, RunFlags flags);
void clear_plane(uint16_t segment);
uint16_t view_tall_image(uint16_t lines_beyond_page);
void gdc_scroll(int16_t s);
void swap_band(int16_t first_line);
void swap_rows(uint16_t segment, uint16_t offset);
void flush_keyboard();

}  // namespace ku98
