// SPDX-License-Identifier: MIT
// The encoding engine: the pixels of a page become copy commands and colour
// runs on a bit output. The caller owns the state, which it passes in an
// EncodeContext: the bit output, the move-to-front lists, the pair maps and
// what carries over from one page to the next.
//
// A page is one linear sequence of pixels, one byte each, with two seed
// lines in front: pixel (x, y) of the page has the index (y + 2) * width + x,
// so one line up is width pixels back and the sources reach into the seed
// lines without a special case. P, the next pixel to code, is always the
// first pixel of a unit (two pixels); the page's pixel count is even.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "codec/format.h"

namespace ku98 {

// The engine's bits are staged in a block of whole bytes and passed on to
// the bit output in order; see encode.cpp.
inline constexpr uint32_t staging_size = 4096;

// Pair maps: six of them (the sources of the position codes) and one of the
// units at which any code copies, each a bit per unit of the page.
inline constexpr uint32_t pair_map_count = 7;
// The 64-bit words each map needs for a page of `units` units.
constexpr uint32_t pair_map_words(uint32_t units) { return units / 64 + 2; }

struct EncodeProgress {
    // After each command, with P the next pixel to code. It may end the
    // encode by throwing.
    void (*pass)(void* context, uint32_t p);
    // When the page is coded.
    void (*page_end)(void* context);
    void* context;
    // When not null, the save's parse calls pass only after the commands
    // that bring P to *due or past it; pass sets *due for its next call
    // (*due at or below P: after the next command). It is read after each
    // call of pass, and is taken as 0 when the page begins.
    const uint32_t* due = nullptr;
};

struct EncodeContext {
    BitWriter* out = nullptr;
    Depth depth = Depth::colours16;
    // The move-to-front lists, list v at list_size * v: 16 lists of 16 bytes
    // (colour_table16_size) or 256 of 256 (colour_table256_size).
    uint8_t* colour_table = nullptr;
    // pair_map_count maps of map_words words each, one after the other.
    uint64_t* maps = nullptr;
    uint32_t map_words = 0;
    EncodeProgress progress{};
    // The parse: false for the PC-98 program's (at each place the longest
    // copy), true for the smallest stream, a shortest path over the coded
    // lengths of every way to code the page.
    bool smallest = false;
    // Carried from one page to the next: the code of the latest copy (-1
    // none or in a colour run), and whether the page ended inside a colour
    // run that the next one continues.
    int last_position_code = -1;
    bool colour_run_open = false;
    // The save's parse in its build for any x86-64 processor (128-bit map
    // compares, no later instructions) even where the processor has more:
    // for the tests, which compare the two builds.
    bool generic_build = false;
    uint8_t staged[staging_size + 8];  // 8 more for the store of a last word
};

// Codes one page: `pixels` holds its seed lines and its lines of `width`
// pixels, height lines in all after the seed lines. The first page begins
// with the unit that tells the decoder the seed lines' colours; a later page
// continues the stream where the page before it ended. pixel_count is even
// and at least 4 (two units).
void encode_page(EncodeContext& ctx, const uint8_t* pixels, uint32_t width, uint32_t pixel_count, bool first_page);

}  // namespace ku98
