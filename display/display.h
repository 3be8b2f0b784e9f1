// Display output: line output to the graphics planes, the 256-colour ordered
// dither, display control and the viewing loop.
#pragma once

#include <cstdint>

#include "runtime/types.h"

namespace ku98 {

// Every function here works on the program's records (runtime/types.h): the
// image header, the line output and the run's memory.
//
// Source positions. In the ring a byte's position is (source_cursor + i) &
// ring_mask. The whole-image drivers set ring_mask to unwrapped_positions: the
// positions are then plain offsets into the decoded area, which ends at
// memory.work_base + 16 * memory.work_paragraphs.
inline constexpr uint32_t unwrapped_positions = 0xFFFFFFFF;

// True when count source bytes from source_cursor can be read: always in the
// ring, which wraps; in a whole decoded image when they end inside the
// decoded area.
bool source_in_bounds(const Program& program, uint32_t count);

// Line writers: one line from line_output.source_base + source_cursor to the
// planes of the drawing page at plane_cursor. They leave both cursors as they
// found them. A line that would not fit the page (past byte 32,000 of a plane
// or past byte 80 of its screen line), or whose source lies outside the
// decoded area, is not written.
void write_packed_line(Program& program);
void write_packed_line_386(Program& program);
void write_pixel_line(Program& program);
void write_pixel_line_wide(Program& program);

// Drivers and band flushes. The flags are the decoder's run flags for the
// picture: a page that output moves on to is cleared under clear_first.
using BandFlush = void (*)(Program& program, RunFlags flags);
void write_image_lines(Program& program);
void write_more_lines(Program& program);
void write_tall_image(Program& program, RunFlags flags);
void flush_band16(Program& program, RunFlags flags);

// 256-colour ordered dither
// Takes 256 paragraphs off the top of the work block; -8 through abort_decode.
void build_dither_table(RunMemory& memory);
// The row of the line at lines_written of the DitherTable in the plane
// writers' form: 4 cell positions x 256 values, each colour number's bit k
// at bit 8k + 7. A constant table: the DitherTable never changes.
const uint32_t* dither_spread_row(const LineOutput& out);
// The line's dither (a line converted through the DitherTable) and the
// writer in one pass over the line; the source keeps its pixel values.
void write_dithered_pixel_line(Program& program);
void write_dithered_pixel_line_wide(Program& program);
void write_image_lines256(Program& program, RunFlags flags);
void flush_band256(Program& program, RunFlags flags);

// Display control and the viewing loop. Each step is taken only under its
// flag of the decoder's run flags: init_graphics, apply_palette, clear_first.
void init_display(const Program& program, RunFlags flags);
void program_palette(const PaletteTable& palette, RunFlags flags);
void clear_drawing_page(const RunMemory& memory, RunFlags flags);
void clear_plane(uint16_t segment);
uint16_t view_tall_image(uint16_t lines_beyond_page);
void gdc_scroll(int16_t s);
void swap_band(int16_t first_line);
void swap_rows(uint16_t segment, uint16_t offset);
void flush_keyboard();

}  // namespace ku98
