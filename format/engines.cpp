// SPDX-License-Identifier: MIT
// The program's decode context: the engines of codec/ on the work block, the
// colour tables the program keeps in DOS memory, and the band flushes of the
// line output.
#include "codec/check.h"
#include "codec/decode.h"
#include "runtime/types.h"
#include "display/display.h"
#include "display/pc98.h"
#include "runtime/memory.h"
#include "format/format.h"
#include "format/ku_format.h"

namespace ku98 {

// ---------------------------------------------------------------------------
// Colour tables

void init_colour_table16(RunMemory& memory) {
    DosBlock block = alloc_block(colour_table16_size);
    // Either a zero segment or a null address counts as failure, and the check comes before memory
    // is written, so a failed allocation leaves the old segment and pointer as they were.
    if (block.segment == 0 || block.address == nullptr) abort_decode(result_no_memory, Reason::no_memory);
    memory.colour_table_segment = block.segment;
    memory.colour_table = block.address;
    fill_colour_table16(memory.colour_table);
}

// Clearing the segment makes a second call free nothing. A table set up by init_colour_table256
// has no segment of its own: here only its pointer is cleared, and work_paragraphs does not grow
// back.
void release_colour_table16(RunMemory& memory) {
    if (memory.colour_table_segment != 0) free_block(memory.colour_table_segment);
    memory.colour_table_segment = 0;
    memory.colour_table = nullptr;
}

// Carves the table off the top of the free paragraphs by lowering work_paragraphs, so the decode
// area that program_context computes afterwards ends where the table starts. With 36000
// paragraphs, 31904 stay free and the table begins at byte 510464. Each call takes another 4096
// paragraphs.
void init_colour_table256(RunMemory& memory) {
    // Tested before the subtraction, which would otherwise wrap round. Exactly 4096 paragraphs
    // pass and leave an empty decode area.
    if (memory.work_paragraphs < colour_table256_paragraphs) abort_decode(result_no_memory, Reason::no_memory);
    memory.work_paragraphs -= colour_table256_paragraphs;
    memory.colour_table = memory.work_base + memory.work_paragraphs * paragraph;
    fill_colour_table256(memory.colour_table);
}

namespace {

// The decode area: the work block's free paragraphs from its start.
uint32_t decode_area_bytes(const RunMemory& memory) {
    // Widened first, since a 32-bit product would wrap from 268,435,456 paragraphs on; larger
    // areas are capped instead.
    uint64_t bytes = uint64_t{memory.work_paragraphs} * paragraph;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}


// The engine reads through the context's copy of the bit input, so without this the run would
// still stand at the position before the picture.
void finish(DecodeRun& run, const DecodeContext& ctx) {
    run.bits = ctx.bits;
    run.state.last_position_code = static_cast<uint16_t>(ctx.last_position_code);
    run.state.bytes_written = ctx.written;
}

// Where the engine's bands go: the program's line output, through the
// depth's band flush.
struct BandTarget {
    const LineTarget& lines;
    const DecodeRun& run;
};

// The counts go into the line output before the call, because band_flush receives only the line
// target and the flags.
void flush_to_line_output(void* user, int32_t bands_left, uint32_t band_lines) {
    const auto* target = static_cast<const BandTarget*>(user);
    LineOutput& out = target->lines.out;
    out.bands_left = static_cast<int16_t>(bands_left);
    out.band_lines = static_cast<uint16_t>(band_lines);
    target->run.state.band_flush(target->lines, target->run.flags);
}

}  // namespace

DecodeContext program_context(const ImageHeader& image, const RunMemory& memory, const DecodeRun& run) {
    DecodeContext ctx;
    ctx.bits = run.bits;
    ctx.width = image.width;
    ctx.height = image.height;
    ctx.area = memory.work_base;
    ctx.area_size = decode_area_bytes(memory);
    ctx.colour_table = memory.colour_table;
    return ctx;
}

// ---------------------------------------------------------------------------
// Engines

// The program takes the whole-image engines only for widths that are a
// multiple of 8 (a plane byte); other widths go through the bands.
void decode_whole16(const ImageHeader& image, const RunMemory& memory, DecodeRun& run) {
    KU_ASSUME(image.width % 8 == 0);
    DecodeContext ctx = program_context(image, memory, run);
    decode_packed16(ctx);
    finish(run, ctx);
}

void decode_whole16_pixels(const ImageHeader& image, const RunMemory& memory, DecodeRun& run) {
    KU_ASSUME(image.width % 8 == 0);
    DecodeContext ctx = program_context(image, memory, run);
    decode_pixels(ctx, Depth::colours16);
    finish(run, ctx);
}

void decode_whole256(const ImageHeader& image, const RunMemory& memory, DecodeRun& run) {
    KU_ASSUME(image.width % 8 == 0);
    DecodeContext ctx = program_context(image, memory, run);
    decode_pixels(ctx, Depth::colours256);
    finish(run, ctx);
}

void decode_banded(const LineTarget& lines, DecodeRun& run) {
    DecodeContext ctx = program_context(lines.image, lines.memory, run);
    const ImageHeader& image = lines.image;
    const BandLayout layout = band_layout(image.width, image.height);
    LineOutput& out = lines.out;
    out.source_base = ctx.area;
    out.source_cursor = 0;
    out.ring_mask = ring_mask;
    // A plane byte covers eight pixels, so the low three bits of origin_x are dropped: x 120 and x
    // 123 both start 15 bytes into the line.
    out.plane_cursor = plane_line_bytes * image.origin_y + image.origin_x / 8u;
    out.lines_written = 0;
    out.band_lines = static_cast<uint16_t>(layout.band_lines);
    out.band_bytes = layout.band_bytes;
    out.flush_threshold = 2 * layout.band_bytes;
    out.bands_left = static_cast<int16_t>(layout.bands_total);
    // The pixel count wrapped to the 64 KB ring: 640 x 400 is 256000, which ends at 59392.
    run.state.end_position = (uint32_t{image.width} * image.height) & ring_mask;
    // Lives on this stack frame and holds references, so the sink is valid only during
    // decode_bands.
    BandTarget target{lines, run};
    decode_bands(ctx, run.state.depth, BandSink{flush_to_line_output, &target});
    finish(run, ctx);
}

void decode_banded16(const LineTarget& lines, DecodeRun& run) {
    // The state is set first because decode_banded takes the depth from it and the flush callback
    // takes band_flush.
    run.state.banded = true;
    run.state.depth = Depth::colours16;
    run.state.band_flush = flush_band16;
    decode_banded(lines, run);
}

void decode_banded256(const LineTarget& lines, DecodeRun& run) {
    run.state.banded = true;
    run.state.depth = Depth::colours256;
    run.state.band_flush = flush_band256;
    lines.out.band_writer = lines.image.scale_x == 2 ? BandWriter::wide : BandWriter::plain;
    decode_banded(lines, run);
}

}  // namespace ku98
