// The save run mode: save driver and header writer, bit output, screen
// capture and encoding engine.
#pragma once

#include <cstdint>

namespace ku98 {

void save_image(const char* name);
void write_header();

// Bit output over bit_stream and file_buffer.
void put_bits(int count, uint32_t value);
void flush_file_buffer();
void finish_bits();

// Screen capture into the CaptureBuffer in the work block.
void capture_page();
void capture_second_page();
void read_planes();
void read_plane(int plane);
void clear_area_lines();

// Encoding engine
void encode_pages();
void encode_page(int page_code);
uint32_t measure_run(uint32_t p, uint32_t s, uint32_t r);
void write_length(uint32_t length);
void write_colour(uint8_t context, uint8_t colour);

}  // namespace ku98
