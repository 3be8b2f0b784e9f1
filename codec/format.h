// SPDX-License-Identifier: MIT
// The Ku image file, defined once. Every multi-byte field is big-endian and
// the whole file is one bit sequence read most significant bit first.
//
//   Header (byte aligned, no gaps):
//   .----------------------------------------------------------------------.
//   | 'K' 'u' | comment... | 1Ah | filler... | 00h | mode | asp_y | asp_x  |
//   |---------+------------+-----+-----------+-----+------+-------+--------|
//   | bpp | "PC98" | ext_len:16 | ext[ext_len] | width:16 | height:16      |
//   |---------------------------------------------------------------------|
//   | palette: 0 (mode bit 7 set), 48 (16 colours) or 768 (256 colours)   |
//   |          bytes, entries of red, green, blue, level in the high nibble|
//   |---------------------------------------------------------------------|
//   | compressed stream, to the end of the file                           |
//   '----------------------------------------------------------------------'
//
//   mode:   .- 7 -.- 6 .. 0 -.
//           | no  |  must be |
//           | pal |     0    |
//           '-----'----------'
//   ext:    a position record when ext_len >= 5 and ext[0] == 1:
//           | 01h | x:16 | y:16 | rest skipped |
//
//   Stream:
//     first unit      two colour codes (context 0, then the first pixel);
//                     it fills both seed lines before the image
//     copy            position code, length code
//     after a copy    a position code: a different one opens the next copy,
//                     the same one announces a colour run
//     colour run      { colour code, colour code, more:1 } ... until more = 0
//     after a run     a copy (any position code)
//
//   Colour code: an index into the context colour's move-to-front list.
//     prefix      16 colours          256 colours
//     1           +1 bit  ->  0..1    +1 bit  ->   0..1
//     00          +1 bit  ->  2..3    +1 bit  ->   2..3
//     010         +2 bits ->  4..7    +2 bits ->   4..7
//     011         +3 bits ->  8..15   (longer prefixes below)
//     0110                            +3 bits ->   8..15
//     01110                           +4 bits ->  16..31
//     011110                          +5 bits ->  32..63
//     0111110                         +6 bits ->  64..127
//     0111111                         +7 bits -> 128..255
//
//   Position code: where a copy takes its pixels from, counted back from the
//   pixel being written (W = width in pixels).
//     00   code 0   4 back (2 back when the two pixels before the copy match)
//     01   code 1   W back        (one line up)
//     10   code 2   2W back       (two lines up)
//     110  code 3   W - 1 back    (one line up, one to the right)
//     111  code 4   W + 1 back    (one line up, one to the left)
//
//   Length code, in units of two pixels:
//     1..1 0 p..p    k one bits, a zero, k payload bits: L = 2^k + payload
//     0              L = 1
//     1 0 p          L = 2..3
//     1 1 0 pp       L = 4..7
//
//   Terms the engines use:
//     unit            two pixels, side by side in the pixel sequence; copies
//                     and colour runs always cover whole units
//     seed lines      two lines of width W before the picture, every unit of
//                     them the first unit; copies from above the first line
//                     read them
//     T               (height + 2) * W, the seed lines and the picture: the
//                     position just past the last pixel
//     context colour  the pixel before the one being coded (0 for the first
//                     unit); its move-to-front list codes the next pixel
//     ring            the banded engine's 64 KB of pixels, positions taken
//                     modulo its size, so that any height needs no more
//     band            the lines the banded engine passes on at once, as
//                     many as fit in 16 KB (an even number)
//
//   End of the stream: the writer codes the picture's last unit inside a
//   colour run and leaves out that run's closing bit; 32 zero bits follow,
//   then zero bits to the byte's end. The first zero closes the run. The
//   whole-image engines stop at the end of the first colour run that reaches
//   T (pos >= T). The banded engine stops only at a run that ends past the
//   picture's last pixel (pos > W * height): at the normal end it reads on
//   through the zero bits, which code a one-unit copy (00 0) and a one-unit
//   run (00, 000, 000, 0) written past the last line, where nothing is shown.
//
//   Quirks kept from the PC-98 program, each pinned by a test of its name:
//     BandedEndTestIsPastTheEnd         the banded engine's pos > end against
//                                       the whole engines' pos >= end, above
//     SixteenColourBandIsNeverDoubled   a 16-colour picture of aspect 2
//                                       across is shown one plane bit a pixel,
//                                       where a 256-colour one is doubled
#pragma once

#include <cstdint>

namespace ku98 {

inline constexpr uint8_t ku_magic[2] = {'K', 'u'};
inline constexpr uint8_t comment_end = 0x1A;
inline constexpr uint8_t filler_end = 0x00;
inline constexpr uint8_t mode_no_palette = 0x80;  // mode bit 7
inline constexpr uint8_t mode_reserved_bits = 0x7F;
inline constexpr uint16_t max_aspect = 2;          // aspect bytes 1 or 2 (0 means 1)
inline constexpr uint16_t bits_per_pixel_16 = 4;
inline constexpr uint16_t bits_per_pixel_256 = 8;
inline constexpr int machine_id_size = 4;          // "PC98"
inline constexpr uint8_t machine_id[machine_id_size] = {'P', 'C', '9', '8'};
inline constexpr uint8_t position_record_tag = 1;
inline constexpr uint16_t position_record_size = 5;  // tag, x:16, y:16
inline constexpr int palette_bytes_16 = 16 * 3;
inline constexpr int palette_bytes_256 = 256 * 3;

// The two depths, for the engines' dispatch.
enum class Depth : uint8_t { colours16, colours256 };

// Position codes.
inline constexpr uint16_t position_near = 0;       // 00: 4 (or 2) pixels back
inline constexpr uint16_t position_up = 1;         // 01: W back
inline constexpr uint16_t position_up2 = 2;        // 10: 2W back
inline constexpr uint16_t position_up_right = 3;   // 110: W - 1 back
inline constexpr uint16_t position_up_left = 4;    // 111: W + 1 back
inline constexpr int position_count = 5;
inline constexpr uint8_t position_code_bits[position_count] = {0b00, 0b01, 0b10, 0b110, 0b111};
inline constexpr int position_code_length[position_count] = {2, 2, 2, 3, 3};

// Length codes carry at most this many one bits; more cannot come from a
// picture of any size and is refused as an unsupported form.
inline constexpr int max_length_bits = 24;

// A colour code: its bits, most significant first, and how many there are.
struct ColourCode {
    uint16_t bits;
    uint8_t length;
};

// The colour code of list index i (below 16 for 16 colours, below 256 for
// 256), as the table above draws it.
constexpr ColourCode colour_code(uint32_t i, Depth depth) {
    if (i < 2) return ColourCode{static_cast<uint16_t>(0b10 | i), 2};
    if (i < 4) return ColourCode{static_cast<uint16_t>(i - 2), 3};
    if (i < 8) return ColourCode{static_cast<uint16_t>(0b010u << 2 | (i - 4)), 5};
    if (depth == Depth::colours16) return ColourCode{static_cast<uint16_t>(0b011u << 3 | (i - 8)), 6};
    // 011, then j more one bits and a zero (no zero after four), then j + 3
    // bits of the index within its range 2^(j+3) .. 2^(j+4) - 1.
    uint32_t j = 0;
    while (i >= (8u << (j + 1))) ++j;
    const uint32_t prefix = j < 4 ? (0b011u << (j + 1) | ((1u << j) - 1) << 1) : 0b0111111u;
    const uint32_t prefix_length = j < 4 ? 4 + j : 7;
    const uint32_t payload = i - (8u << j);
    return ColourCode{static_cast<uint16_t>(prefix << (j + 3) | payload),
                      static_cast<uint8_t>(prefix_length + j + 3)};
}

// The banded engine's ring and the seed it keeps just before position 0.
inline constexpr uint32_t ring_size = 65536;
inline constexpr uint32_t ring_mask = ring_size - 1;
inline constexpr uint32_t seed_size = 2048;
inline constexpr uint32_t band_budget = 16384;     // bytes a band may take
inline constexpr uint32_t copy_piece = 16384;      // bytes between flush checks in a long copy
inline constexpr uint32_t max_banded_width = band_budget / 2;  // a band holds at least two lines
// How far past the picture's end a runaway stream may write in the ring
// before the decode stops: far more than the four pixels a valid stream
// writes there, and small enough that the lines not yet shown stay intact.
inline constexpr uint32_t ring_overrun_limit = 32768;

// The move-to-front tables: 16 lists of 16 entries, 256 lists of 256.
inline constexpr uint32_t colour_table16_size = 256;
inline constexpr uint32_t colour_table256_size = 65536;

}  // namespace ku98
