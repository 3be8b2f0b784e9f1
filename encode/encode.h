// The save run mode: save driver and header writer, bit output, screen
// capture and encoding engine.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "runtime/types.h"

namespace ku98 {

// The CaptureBuffer in work_block: two seed lines and up to 400 area lines of
// up to 640 pixels, one byte a pixel.
inline constexpr uint32_t capture_buffer_size = 402u * 640u;  // 257,280 bytes

// Save driver. save_image writes name + ".Ku" (name without extension); it
// returns when the file is complete and ends the program through fatal_exit
// on any failure. The new file is written beside the target under a
// temporary name and put in its place only when complete, so a failed save
// leaves an older file of that name untouched.
void save_image(const char* name);
void write_header();
// Ends a save that cannot be completed: closes and removes the unfinished
// file, if one is open, then fatal_exit with the message.
[[noreturn]] void abandon_save(const char* message);

// Bit output over file_buffer to memory.output_handle.
extern BitWriter bit_output;
void reset_bit_output();  // the empty state, before the first field
void put_bits(int count, uint32_t value);  // count 0..32
// The bytes as 8-bit fields, one after the other, as put_bits would take them.
void put_bytes(const uint8_t* bytes, uint32_t count);
void flush_file_buffer();
void finish_bits();

// Screen capture into the CaptureBuffer in the work block, from the drawing
// page, for the area in image (origin, width, height) and its colour_count.
inline uint8_t* capture_buffer() { return memory.work_block; }
void capture_page();
void capture_second_page();
void read_planes();

// Encoding engine. Its state belongs to one save and carries over from the
// first page to the second.
void encode_pages();
void encode_page(int page_code);  // 0 the only page, 2 the first of two, 1 the second

}  // namespace ku98
