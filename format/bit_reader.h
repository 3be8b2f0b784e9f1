// The bit input's steps written out for the engines' inner loops: a copy of
// the bit stream's state held in locals, taken bit by bit and byte by byte
// exactly as read_bit, read_bits and read_length do on bit_stream. The
// out-of-line operations of format.h are built from these same steps.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "format/format.h"
#include "format/ku_format.h"
#include "runtime/types.h"

namespace ku98 {

struct BitCursor {
    uint32_t byte;        // current_byte; its next bit is bit 7
    int32_t bits;         // bits of byte not yet taken, 0..7
    const uint8_t* cursor;
    int32_t bytes_left;
};

inline BitCursor load_bits() {
    return BitCursor{bit_stream.current_byte, bit_stream.bits_left, bit_stream.cursor, bit_stream.bytes_left};
}

inline void store_bits(const BitCursor& b) {
    bit_stream.current_byte = static_cast<uint8_t>(b.byte);
    bit_stream.bits_left = static_cast<int16_t>(b.bits);
    bit_stream.cursor = const_cast<uint8_t*>(b.cursor);
    bit_stream.bytes_left = b.bytes_left;
}

// The next byte of the file: one step on in the buffer, a refill when the
// buffer is used up (which leaves the cursor at the buffer's first byte).
[[gnu::always_inline]] inline uint32_t take_byte(BitCursor& b) {
    if (--b.bytes_left < 0) [[unlikely]] {
        refill_buffer();
        b.cursor = bit_stream.cursor;
        b.bytes_left = bit_stream.bytes_left;
    } else {
        ++b.cursor;
    }
    return *b.cursor;
}

[[gnu::always_inline]] inline uint32_t take_bit(BitCursor& b) {
    if (b.bits == 0) {
        b.byte = take_byte(b);
        b.bits = 8;
    }
    uint32_t bit = (b.byte >> 7) & 1;
    b.byte = (b.byte << 1) & 0xFF;
    --b.bits;
    return bit;
}

// n from 1 to 8, the first bit taken the most significant.
[[gnu::always_inline]] inline uint32_t take_bits(BitCursor& b, int n) {
    if (b.bits >= n) {
        uint32_t value = b.byte >> (8 - n);
        b.byte = (b.byte << n) & 0xFF;
        b.bits -= n;
        return value;
    }
    int from_next = n - b.bits;
    uint32_t value = (b.byte >> (8 - b.bits)) << from_next;
    b.byte = take_byte(b);
    value |= b.byte >> (8 - from_next);
    b.byte = (b.byte << from_next) & 0xFF;
    b.bits = 8 - from_next;
    return value;
}

// A copy length: k one bits, a zero bit, k payload bits; 2^k + payload.
inline uint32_t take_length(BitCursor& b) {
    if (take_bit(b) == 0) return 1;
    int k = 1;
    while (take_bit(b) != 0) {
        if (++k > max_length_bits) abort_decode(result_not_supported);
    }
    uint32_t payload = 0;
    int left = k;
    while (left > 0) {
        int piece = left > 8 ? 8 : left;
        payload = (payload << piece) | take_bits(b, piece);
        left -= piece;
    }
    return (uint32_t{1} << k) + payload;
}

// The fast path of the inner loops: while at least four bytes remain in the
// buffer, the next 32 bits can be looked at without taking them, decoded
// from the look, and then taken in one step. Near the buffer's end the
// engines take bits one by one instead, so the end of the file is met
// exactly where the bit-by-bit steps meet it.
[[gnu::always_inline]] inline bool can_peek32(const BitCursor& b) { return b.bytes_left >= 4; }

[[gnu::always_inline]] inline uint32_t peek32(const BitCursor& b) {
    const uint8_t* next = b.cursor + 1;
    uint32_t following = uint32_t{next[0]} << 24 | uint32_t{next[1]} << 16 | uint32_t{next[2]} << 8 | next[3];
    return (b.byte << 24) | (following >> b.bits);
}

// A longer look for the colour runs, which decode several units from one:
// the next 64 bits, while at least eight bytes remain in the buffer.
[[gnu::always_inline]] inline bool can_peek64(const BitCursor& b) { return b.bytes_left >= 8; }

[[gnu::always_inline]] inline uint64_t peek64(const BitCursor& b) {
    uint64_t following;
    std::memcpy(&following, b.cursor + 1, 8);
    if constexpr (std::endian::native == std::endian::little) following = __builtin_bswap64(following);
    return (uint64_t{b.byte} << 56) | (following >> b.bits);
}

// Takes n bits (1..64) that peek32 or peek64 has shown.
[[gnu::always_inline]] inline void skip_bits(BitCursor& b, uint32_t n) {
    if (n <= static_cast<uint32_t>(b.bits)) {
        b.byte = (b.byte << n) & 0xFF;
        b.bits -= static_cast<int32_t>(n);
        return;
    }
    n -= static_cast<uint32_t>(b.bits);
    uint32_t taken = (n + 7) / 8;  // bytes reached, the last one perhaps in part
    b.cursor += taken;
    b.bytes_left -= static_cast<int32_t>(taken);
    uint32_t used = n - (taken - 1) * 8;  // bits used of the last byte, 1..8
    b.byte = (uint32_t{*b.cursor} << used) & 0xFF;
    b.bits = static_cast<int32_t>(8 - used);
}

// Position code: 00, 01, 10 give 0..2; 110 gives 3, 111 gives 4.
[[gnu::always_inline]] inline uint32_t take_position(BitCursor& b) {
    uint32_t code = take_bits(b, 2);
    if (code == 3) code += take_bit(b);
    return code;
}

}  // namespace ku98

namespace ku98 {

// A position code and, when it opens a copy, the copy's length; length 0
// when the code repeats the copy before it and so announces a colour run.
struct Command {
    uint32_t code;
    uint32_t length;
};
inline constexpr uint32_t no_position = 5;  // no copy before: every code opens a copy

[[gnu::always_inline]] inline Command take_command(BitCursor& b, uint32_t last) {
    if (can_peek32(b)) {
        uint32_t look = peek32(b);
        uint32_t code = look >> 30;
        uint32_t used = 2;
        if (code == 3) {
            code += (look >> 29) & 1;
            used = 3;
        }
        if (code == last) {
            skip_bits(b, used);
            return Command{code, 0};
        }
        // The length code within the same look: k one bits, a zero, k bits.
        uint32_t rest = look << used;
        uint32_t k = static_cast<uint32_t>(std::countl_one(rest));
        if (used + 2 * k + 1 <= 32) {
            uint32_t payload = k == 0 ? 0 : (rest << (k + 1)) >> (32 - k);
            skip_bits(b, used + 2 * k + 1);
            return Command{code, (uint32_t{1} << k) + payload};
        }
        skip_bits(b, used);
        return Command{code, take_length(b)};
    }
    uint32_t code = take_position(b);
    if (code == last) return Command{code, 0};
    return Command{code, take_length(b)};
}

}  // namespace ku98
