// SPDX-License-Identifier: MIT
// A small Ku file writer for tests, benchmarks and fuzz seeds: a header with
// chosen fields, a stream crafted from a list of commands, and a simple
// greedy encoder of whole pictures at both depths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bit_writer.h"

namespace ku98::test {

struct KuHeader {
    std::string comment;
    std::vector<uint8_t> filler;          // bytes between the 1Ah and the 00h
    uint8_t mode = 0;                     // 80h: no palette
    uint8_t aspect_y = 0;
    uint8_t aspect_x = 0;
    uint8_t bits_per_pixel = 4;
    std::vector<uint8_t> extension;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint8_t> palette;         // written as given (48 or 768 bytes, or none)
};

std::vector<uint8_t> header_bytes(const KuHeader& header);
// A position record of n bytes (n >= 5): 1, x, y, then n - 5 zero bytes.
std::vector<uint8_t> position_record(uint16_t x, uint16_t y, size_t n = 5);

// Builds a stream from commands, keeping the pixel sequence (seed lines
// included) and the move-to-front tables as a decoder does, so that colour
// runs are given as pixel values.
class StreamBuilder {
public:
    StreamBuilder(uint32_t width, uint32_t colour_count);
    void first_unit(uint8_t a, uint8_t b);
    void copy(uint32_t code, uint32_t length);   // position code and length code
    void announce_run();                         // the last copy's code again
    void unit(uint8_t a, uint8_t b);             // two colour codes
    void more(bool another) { bits.bit(another ? 1 : 0); }
    // A whole colour run after a copy: its announcement, the units and
    // their continuation bits.
    void colour_run(const std::vector<uint8_t>& pixels) {
        announce_run();
        for (size_t i = 0; i + 1 < pixels.size(); i += 2) {
            unit(pixels[i], pixels[i + 1]);
            more(i + 2 < pixels.size() - 1);
        }
    }
    void end_stream() { bits.zeros(32); }
    // The pixels of the image decoded so far (the seed lines left out).
    std::vector<uint8_t> image() const;

    BitWriter bits;
    uint32_t last_code = 0;

private:
    uint32_t index_of(uint8_t context, uint8_t colour);
    uint32_t width_;
    uint32_t colours_;
    std::vector<uint8_t> table_;
    std::vector<uint8_t> seq_;  // seed lines then the image
};

// The greedy encoder: pixels (width x height, one byte each, values below
// the colour count) as a stream that ends as the save's does.
std::vector<uint8_t> encode_stream(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                   uint32_t colour_count);

// A whole file: header (16 colours: the given palette or none) and stream.
std::vector<uint8_t> ku_file(const KuHeader& header, const std::vector<uint8_t>& stream);
std::vector<uint8_t> encode_file(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                 uint32_t colour_count, const std::string& comment = "");

}  // namespace ku98::test
