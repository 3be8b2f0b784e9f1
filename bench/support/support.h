// SPDX-License-Identifier: MIT
// What the benchmark programs share: the generated pictures, the PNG
// contenders (libpng and libspng reading from memory, libpng writing), the
// pictures on ku98's planes and saved from them, and a scratch folder in
// /dev/shm that is removed when the program ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "runtime/types.h"

namespace ku98::bench {

inline constexpr uint32_t width = 640;
inline constexpr uint32_t height = 400;

// A picture of colour numbers, one byte per pixel, width x height.
struct Picture {
    uint32_t width = bench::width;
    uint32_t height = bench::height;
    uint32_t colours = 16;
    std::vector<uint8_t> pixels;
};

// The generated pictures of the decode benchmark: "flat", "dithered",
// "noisy" and "drawing", of 16 or 256 colours.
Picture decode_picture(const std::string& kind, uint32_t colours);
// The generated 16-colour pictures of the save benchmark.
extern const char* const save_kinds[5];  // flat, dithered, noisy, shapes, strokes
Picture save_picture(const std::string& kind);

// The indexed PNG at path (4 or 8 bits a pixel); exits with a message when
// it cannot be read.
Picture read_picture(const std::string& path);

// An indexed PNG of the picture in memory: 4 bits a pixel for 16 colours,
// 8 for 256, at zlib level 6 (libpng's default).
std::vector<uint8_t> png_file(const Picture& picture);
// Decodes a PNG from memory into packed rows as the file stores them (two
// 16-colour pixels a byte), or with widen set one byte per pixel (libpng
// only). rows must hold the picture.
void libpng_read(const std::vector<uint8_t>& file, uint8_t* rows, bool widen = false);
void libspng_read(const std::vector<uint8_t>& file, uint8_t* rows, size_t rows_size);
// Writes a 4-bit indexed PNG of packed rows to path at zlib level 6; false
// when libpng fails.
bool libpng_write(const std::string& path, const std::vector<uint8_t>& packed_rows, uint32_t picture_height);
// The 16-colour picture as packed rows, the high nibble first.
std::vector<uint8_t> packed_rows(const Picture& picture);

// A 16-colour picture onto the four planes of page 0 of the attached
// machine, from the top left (at most 640 x 400 of it).
void put_on_planes(const Picture& picture);
// Prepares the save of the whole 640 x 400 screen as ku98 /s does it, with
// the program's records at their start values, and returns those records;
// the work block (capture, of ku98::capture_buffer_size bytes) stays the
// caller's.
ku98::Program& prepare_save(uint8_t* capture);
// One save of the screen to path, as prepared. The save and the decode write
// to the console: the benchmarks capture it (pc98::begin_console_capture).
void save_screen(const std::string& path);

// The Ku file of a picture: 16 colours through ku98's own save from the
// planes (a fresh machine is attached for it if none is), 256 colours
// through the tests' greedy encoder.
std::vector<uint8_t> ku_file(const Picture& picture);

// The scratch folder: /dev/shm/ku98-bench-XXXXXX, made on first use, removed
// with everything in it when the program ends.
std::string scratch_path(const std::string& name);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
long file_size(const std::string& path);

}  // namespace ku98::bench
