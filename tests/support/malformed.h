// SPDX-License-Identifier: MIT
// Malformed streams shared by the decoder's tests and the library's: each
// is the stream after a header, named for its fault.
#pragma once

#include "tests/support/bit_writer.h"

namespace ku98::test {

// The first unit as two index-0 codes at either depth: bits 1 0 1 0.
inline void first_unit(BitWriter& w) { w.bits(0xA, 4); }

inline void runaway_copy(BitWriter& w) {
    first_unit(w);
    w.position(1);
    w.length(33554431);  // 2^25 - 1 units
    w.position(2);
    w.length(33554431);
    w.zeros(64);
}

inline void many_runaway_copies(BitWriter& w) {
    first_unit(w);
    for (int i = 0; i < 200; ++i) {
        w.position(i % 2 ? 1u : 2u);
        w.length(33554431);
    }
    w.zeros(64);
}

inline void endless_colour_run(BitWriter& w) {
    first_unit(w);
    w.position(1);
    w.length(1);
    w.position(1);
    for (int i = 0; i < 40000; ++i) w.bits(0x15, 5);  // 1 0, 1 0, more 1
    w.zeros(16);
}

inline void long_ones(BitWriter& w) {
    first_unit(w);
    w.position(1);
    w.bits(0x3FFFFFF, 26);
    w.zeros(32);
}

// 26 one bits in a length code after `copies` one-unit copies, then `tail`
// zero bits: the 25th one bit, the first past the most allowed, is stream
// bit 30 + 3 * copies. With no tail the engines read it near the data's
// end, bit by bit.
template <int copies, int tail>
inline void long_ones_after(BitWriter& w) {
    first_unit(w);
    for (int i = 0; i < copies; ++i) {
        w.position(1 + i % 2);
        w.length(1);
    }
    w.position(copies % 2 == 0 ? 1 : 2);  // not the last copy's code: a copy
    w.bits(0x3FFFFFF, 26);
    w.zeros(tail);
}

inline void cut_short(BitWriter& w) {
    first_unit(w);
    w.position(1);
    w.length(5);
}

}  // namespace ku98::test
