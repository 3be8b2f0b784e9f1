// SPDX-License-Identifier: MIT
// The save run mode: save driver and header writer, bit output, screen
// capture and encoding engine; and the save's records. The save reads the
// save settings and the save area in the image header, the palette table,
// the work block that holds the CaptureBuffer, and the run's buffers.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "codec/encode.h"
#include "display/display.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "runtime/memory.h"
#include "runtime/types.h"

namespace ku98 {

// What the command line asks of a save.
struct SaveSettings {
    const char* comment_text = "";  // NUL-terminated; points into the argument or at ""
    uint16_t no_palette = 0;
    uint16_t digital_save = 0;
    uint16_t requested_height = 0;
    uint16_t extra_lines = 0;
};

// The records a save reads and fills, as the run's record holds them.
struct SaveTarget {
    ImageHeader& image;
    PaletteTable& palette;
    RunMemory& memory;
    SaveSettings& settings;
    uint8_t* file_buffer;  // file_buffer_size bytes
    char* path_buffer;     // path_capacity bytes
};

// The CaptureBuffer in work_block: two seed lines and up to 400 area lines of
// up to 640 pixels, one byte a pixel.
inline constexpr uint32_t capture_buffer_size = 402u * 640u;  // 257,280 bytes

// The pair maps for the largest page the CaptureBuffer holds.
inline constexpr uint32_t save_map_words = pair_map_words(capture_buffer_size / 2);

// The save in progress: the new file, and whether the save has turned the
// graphics display off.
struct SaveFile {
    bool open = false;
    bool display_off = false;
    pc98::DosHandle handle = 0;
};

// The progress marks of the page being coded.
struct Marks {
    uint32_t next_mark = 0;  // the first pixel of area line 5 * count
    uint32_t count = 0;
    uint32_t due = 0;
    uint32_t width = 0;
    // The P after which the encoder next calls the progress: the next mark,
    // or one line on, whichever comes first, so that ESC is looked at once
    // a line or more often.
    uint32_t next_pass = 0;
};

// The program's encode context: everything one save keeps, from the bit
// output to the encoder's match maps (about 100 KB). The caller owns it and
// passes it to every save function; the bit output and the progress reach
// it back through their callbacks, so it must not move during a save.
struct SaveRun {
    BitWriter bits;  // over the program's file_buffer to file.handle
    SaveFile file;
    EncodeContext encoder;  // carries over from the first page to the second
    Marks marks;
    // Not cleared when the record is made: each page fills the maps it
    // reads before it reads them.
    uint64_t maps[pair_map_count * save_map_words];
};

// Save driver. save_image writes name + ".Ku" (name without extension); it
// returns when the file is complete and ends the program through fatal_exit
// on any failure. The new file is written beside the target under a
// temporary name and put in its place only when complete, so a failed save
// leaves an older file of that name untouched.
void save_image(const SaveTarget& target, SaveRun& run, const char* name);
void write_header(const SaveTarget& target, SaveRun& run);
// Ends a save that cannot be completed: closes and removes the unfinished
// file, if one is open, then fatal_exit with the message.
[[noreturn]] void abandon_save(SaveRun& run, const char* message);

// Bit output over a buffer to the save file's handle.
void reset_bit_output(SaveRun& run, uint8_t* buffer, uint32_t size);  // the empty state, before the first field
void put_bits(SaveRun& run, int count, uint32_t value);  // count 0..32
// The bytes as 8-bit fields, one after the other, as put_bits would take them.
void put_bytes(SaveRun& run, const uint8_t* bytes, uint32_t count);
void flush_file_buffer(SaveRun& run);
void finish_bits(SaveRun& run);

// Screen capture into the CaptureBuffer in the work block, from the drawing
// page, for the area in image (origin, width, height) and its colour_count.
inline uint8_t* capture_buffer(const RunMemory& memory) { return memory.work_block; }
void capture_page(const ImageHeader& image, const RunMemory& memory);
void capture_second_page(const ImageHeader& image, const RunMemory& memory);
void read_planes(const ImageHeader& image, const RunMemory& memory);

// Encoding engine. Its state belongs to one save and carries over from the
// first page to the second.
void encode_pages(ImageHeader& image, const RunMemory& memory, const SaveSettings& settings, SaveRun& run);
// page_code: 0 the only page, 2 the first of two, 1 the second.
void encode_page(const ImageHeader& image, const RunMemory& memory, SaveRun& run, int page_code);

}  // namespace ku98
