// SPDX-License-Identifier: MIT
// The engines' unit decoders one at a time, for the tests: a colour or a
// pair of pixels decoded at the bit input's position, with the bit input
// moved past it.
#pragma once

#include <cstdint>

#include "codec/decode.h"
#include "driver/driver.h"
#include "format/format.h"

namespace ku98::test {

inline PixelPair pair_of(const Program& program, DecodeRun& run, Depth depth, uint32_t context) {
    DecodeContext ctx = program_context(program.image, program.memory, run);
    PixelPair pair = decode_pair(ctx, depth, context);
    run.bits = ctx.bits;
    return pair;
}

// 16 colours: the two pixels, one a byte, and packed (the first in the high nibble).
inline PixelPair unpack_pair16(const Program& program, DecodeRun& run, uint32_t context) {
    return pair_of(program, run, Depth::colours16, context);
}
inline uint8_t decode_pair16(const Program& program, DecodeRun& run, uint32_t context) {
    PixelPair pair = unpack_pair16(program, run, context);
    return static_cast<uint8_t>(pair.first << 4 | pair.second);
}

// 256 colours: a pair, and one colour alone.
inline PixelPair decode_pair256(const Program& program, DecodeRun& run, uint32_t context) {
    return pair_of(program, run, Depth::colours256, context);
}
inline uint8_t decode_colour256(const Program& program, DecodeRun& run, uint32_t context) {
    DecodeContext ctx = program_context(program.image, program.memory, run);
    uint8_t colour = decode_colour(ctx, context);
    run.bits = ctx.bits;
    return colour;
}

}  // namespace ku98::test
