// The Ku image file, its header reader, the bit input, the 16- and 256-colour
// decoding engines and the decoder entries.
#pragma once

#include <cstdint>

#include "common/types.h"

namespace ku98 {

// Decoder entries. Both arm abort_decode: any failure below them returns its
// code from here.
ResultCode decode_file(const char* path, uint8_t* buffer, uint16_t buffer_size, uint8_t* work_block,
                       uint32_t work_size, uint16_t origin_x, uint16_t origin_y, uint16_t limit_width,
                       uint16_t limit_height, uint16_t reserved, RunFlags flags);
ResultCode read_header_only(const char* path, uint8_t* buffer, uint16_t buffer_size);

// Header reader: reads and checks the header at the bit input's position.
void read_header();

// Bit input over bit_stream.
uint32_t read_bit();
uint32_t read_bits(int n);  // 1..8
uint8_t read_byte();
uint32_t read_length();
void refill_buffer();

// The 16-colour ColourTable in a DOS block of its own (also used by the save).
void init_colour_table16();
void release_colour_table16();

}  // namespace ku98
