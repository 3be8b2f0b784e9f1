// The records that the whole of Ku98 shares during one run: the run settings
// taken from the command line, the image header of the picture being loaded or
// saved, the palette table, the shared buffers and the line output state.
// There is one instance of each (runtime/state.cpp); reset_run_state() puts
// every one of them back to its start value, so that a test can run the
// program more than once in one process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/result.h"

namespace ku98 {

// ---------------------------------------------------------------------------
// Run modes, flags and result codes

enum class RunMode : uint16_t { load = 0, save = 1, palette_export = 2 };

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

// ---------------------------------------------------------------------------
// Sizes

inline constexpr uint16_t file_buffer_size = 16384;
// The host's path limit: a full name (directory, name and extension) of up to
// 4,095 bytes fits, with its terminator. Longer names are refused by the name
// split with a message rather than cut.
inline constexpr size_t path_capacity = 4096;
inline constexpr size_t name_capacity = 256;  // one host file name component

// ---------------------------------------------------------------------------
// Shared records

// The geometry and form of the image being loaded or saved.
struct ImageHeader {
    uint16_t width;
    uint16_t height;
    uint16_t origin_x;
    uint16_t origin_y;
    uint16_t limit_width;
    uint16_t limit_height;
    uint16_t scale_x;
    uint16_t scale_y;
    uint16_t bits_per_pixel;
    uint16_t colour_count;
};

// 16 entries of red, green, blue; each byte holds a level 0..15 in its high
// four bits.
struct PaletteTable {
    uint8_t entry[16][3];
};

// The settings of one run, as the command line leaves them.
struct RunSettings {
    RunMode run_mode;
    RunFlags run_flags;
    uint16_t wait_key;
    const char* comment_text;  // NUL-terminated; points into the argument or at ""
    uint16_t no_palette;
    uint16_t digital_save;
    uint16_t requested_height;
    uint16_t extra_lines;
};

struct LineOutput;
using LineWriter = void (*)();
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
    LineWriter line_writer;     // write_packed_line or write_packed_line_386
    BandWriter band_writer;     // how a 256-colour band's lines go to the planes
    uint16_t band_lines;
    uint32_t band_bytes;
    uint32_t flush_threshold;   // position at which the banded engine flushes a band
    uint32_t ring_mask;         // ring size - 1 (the ring is a power of two in size)
    int16_t bands_left;         // band flushes still to come before the end test
};

// The memory of the run: the work block in the modelled conventional memory,
// the buffers shared by the drivers, and what the decoder carves from the
// work block.
struct RunMemory {
    uint16_t work_segment;      // 0 until a block is obtained
    uint8_t* work_block;        // host address of the block's first byte
    uint32_t work_size;         // load mode: size in bytes
    uint16_t output_handle;
    // decoder entry
    uint8_t* work_base;         // first paragraph of the work block
    uint32_t work_paragraphs;   // paragraphs still free from work_base on
    uint16_t colour_table_segment;  // the 16-colour table's own DOS block, 0 when none
    uint8_t* colour_table;      // the ColourTable in use
    uint8_t* dither_table;      // the DitherTable, 4,096 bytes, or null
    uint16_t grcg_present;
    uint16_t lines_beyond_page;
};

// ---------------------------------------------------------------------------
// The one instance of each record

extern RunSettings settings;
extern ImageHeader image;
extern PaletteTable palette_table;
extern LineOutput line_output;
extern RunMemory memory;
extern uint8_t file_buffer[file_buffer_size];
extern char path_buffer[path_capacity];

// Puts every shared record back to its start value.
void reset_run_state();

}  // namespace ku98
