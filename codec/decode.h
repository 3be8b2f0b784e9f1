// SPDX-License-Identifier: MIT
// The decoding engines of both depths. The caller owns every buffer and the
// state, which it passes in a DecodeContext: the bit input, the picture's
// size, the area the engine writes to and the move-to-front lists. The
// engines reach nothing else.
//
// Whole-image engines write the picture with its two seed lines in front
// into one linear area: T = (height + 2) lines of the area's form. They
// write only inside area_size bytes: a copy is clipped to the area's end
// before anything is written, and once the write position reaches that end
// the picture is taken as complete (a valid stream stops at T, which the
// area must reach). Every copy source lies at or after the area's start,
// since the write position starts two lines in and only grows.
//
// The banded engine decodes into a ring of ring_size bytes and hands each
// band of lines to a sink as soon as the decode has run two bands ahead.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/format.h"

namespace ku98 {

// One unit: two pixels, the first first.
struct PixelPair {
    uint8_t first;
    uint8_t second;
};

// The builds of the engines: the generic one, and on x86-64 two built for
// later processors (x86-64-v2: SSE4.2 and POPCNT; x86-64-v3: AVX2, BMI1,
// BMI2 and FMA). best is the highest that the processor runs; asking for a
// build the processor or the program lacks runs the best one below it.
enum class EngineVariant : uint8_t { best, generic, x86_64_v2, x86_64_v3 };
EngineVariant best_engine_variant();

struct DecodeContext {
    BitReader bits;
    EngineVariant variant = EngineVariant::best;
    uint32_t width = 0;
    uint32_t height = 0;
    // Whole-image engines: the area and its size in bytes. Banded engine: the
    // ring, ring_size bytes.
    uint8_t* area = nullptr;
    uint32_t area_size = 0;
    // The move-to-front lists, list v's entry k at list_size * v + k: 16
    // lists of 16 bytes (colour_table16_size), or 256 of 256
    // (colour_table256_size). Each colour is a list's context colour.
    uint8_t* colour_table = nullptr;
    uint32_t last_position_code = 0;  // code of the last copy, 0..4
    uint32_t end_position = 0;        // banded: ring position after the picture's last pixel
    // The write position at the end: the bytes the engine wrote, the seed
    // lines of the whole-image engines included; in the ring, counted on
    // past its wrap. It bounds the work a stream can cause.
    uint32_t written = 0;
};

// The lists at their start: list v reads v, v - 1, ..., wrapping round.
void fill_colour_table16(uint8_t* table);
void fill_colour_table256(uint8_t* table);

// One unit from the bit input, the lists updated: the first pixel in the
// context colour's list, the second in the first pixel's.
PixelPair decode_pair(DecodeContext& ctx, Depth depth, uint32_t context);
// One 256-colour code in the context colour's list.
uint8_t decode_colour(DecodeContext& ctx, uint32_t context);

// 16 colours, two pixels a byte (the first in the high nibble), rows of
// width / 2 bytes; the width is even.
void decode_packed16(DecodeContext& ctx);
// One pixel a byte, rows of width bytes, any width.
void decode_pixels(DecodeContext& ctx, Depth depth);

// The banded engine's bands: band_lines lines (an even number) of band_bytes
// bytes each, bands_total of them handed over before the end test, then the
// lines that are left in one last flush.
struct BandLayout {
    uint32_t band_lines;
    uint32_t band_bytes;
    int32_t bands_total;
};
// width from 1 to max_banded_width.
BandLayout band_layout(uint32_t width, uint32_t height);

// Called for each band: bands_left counts this band and those still to come
// before the end test; 0 for the last flush, which takes band_lines lines.
struct BandSink {
    void (*flush)(void* context, int32_t bands_left, uint32_t band_lines);
    void* context;
};

// One pixel a byte in the ring (area, ring_size bytes; width from 1 to
// max_banded_width).
void decode_bands(DecodeContext& ctx, Depth depth, const BandSink& sink);

}  // namespace ku98
