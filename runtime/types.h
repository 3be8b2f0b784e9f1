// The records that the whole of Ku98 shares during one run: the run settings
// taken from the command line, the image header of the picture being loaded or
// saved, the palette table, the shared buffers and the line output state.
// They are gathered in one Program record, which the program's entry owns and
// passes by reference to every function that reads or changes them; a fresh
// Program holds every record at its start value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/result.h"
#include "platform/screen.h"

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

// 16 entries of red, green, blue; each byte holds a level 0..15 in its high
// four bits.
struct PaletteTable {
    uint8_t entry[16][3];
};

// The settings of one run, as the command line leaves them.
struct RunSettings {
    RunMode run_mode = RunMode::load;
    RunFlags run_flags = start_run_flags;
    uint16_t wait_key = 0;
    const char* comment_text = "";  // NUL-terminated; points into the argument or at ""
    uint16_t no_palette = 0;
    uint16_t digital_save = 0;
    uint16_t requested_height = 0;
    uint16_t extra_lines = 0;
};

struct Program;
using LineWriter = void (*)(Program& program);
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
    // A line that crosses the ring's end is gathered here, in one piece:
    // the most a line that fits the screen reads, 80 plane bytes of eight
    // pixels each.
    uint8_t scratch[pc98::plane_line_bytes * 8];
};

// The memory of the run: the work block in the modelled conventional memory,
// the buffers shared by the drivers, and what the decoder carves from the
// work block.
struct RunMemory {
    uint16_t work_segment;      // 0 until a block is obtained
    uint8_t* work_block;        // host address of the block's first byte
    uint32_t work_size;         // load mode: size in bytes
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
// The program's records for one run

struct Program {
    RunSettings settings;
    ImageHeader image;
    PaletteTable palette_table{};
    LineOutput line_output{};
    RunMemory memory{};
    uint8_t file_buffer[file_buffer_size]{};
    char path_buffer[path_capacity]{};
};

}  // namespace ku98
