// The save run mode: save driver and header writer, bit output, screen
// capture and encoding engine.
#pragma once

#include <cstdint>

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

// Bit output over bit_stream and file_buffer to memory.output_handle.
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
void read_plane(int plane);
void clear_area_lines();

// Encoding engine. Its state belongs to one save and carries over from the
// first page to the second.
struct EncoderState {
    // The runs by code; 0 at the end of a page (while it codes, the engine
    // keeps them where it uses them).
    uint32_t run_lengths[5];
    int last_position_code;       // code of the latest copy; -1 none or in a colour run
    bool colour_run_open;         // the page ended inside a colour run the next continues
};
extern EncoderState encoder;

void encode_pages();
void encode_page(int page_code);  // 0 the only page, 2 the first of two, 1 the second
uint32_t measure_run(uint32_t p, uint32_t s, uint32_t r);
void write_length(uint32_t length);
// The colour's code in the context colour's list, most significant bit
// first, with the colour moved to the front of that list.
struct ColourCode {
    uint8_t bits;
    uint8_t length;
};
ColourCode code_colour(uint8_t context, uint8_t colour);
// code_colour, then the code through put_bits.
void write_colour(uint8_t context, uint8_t colour);

}  // namespace ku98
