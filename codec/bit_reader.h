// The bit input: a Ku file read front to back, most significant bit first,
// as whole bytes (the header), single bits, groups of up to 8 bits and copy
// lengths. The bytes come in chunks from a refill hook: the PC-98 program's
// hook reads the next 16 KB of the file, the library's hands over its memory
// span. The hook is called only when a chunk is used up, never in the hot
// path, and ends the decode through abort_decode when no byte is left.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/format.h"
#include "codec/result.h"

namespace ku98 {

// The next chunk of bytes: at least one, or the hook does not return.
struct Chunk {
    const uint8_t* data;
    uint32_t size;
};
using Refill = Chunk (*)(void* source);

struct BitReader {
    uint32_t byte = 0;         // the current byte; its next bit is bit 7
    int32_t bits = 0;          // bits of byte not yet taken, 0..7
    const uint8_t* cursor = nullptr;  // the last byte taken
    int32_t bytes_left = 0;    // bytes after cursor in the chunk, not yet taken
    Refill refill = nullptr;
    void* source = nullptr;    // what refill reads from
};

// The next byte of the file: one step on in the chunk, a refill when the
// chunk is used up (which leaves the cursor at the new chunk's first byte).
[[gnu::always_inline]] inline uint32_t take_byte(BitReader& b) {
    if (--b.bytes_left < 0) [[unlikely]] {
        const Chunk chunk = b.refill(b.source);
        b.cursor = chunk.data;
        b.bytes_left = static_cast<int32_t>(chunk.size) - 1;
    } else {
        ++b.cursor;
    }
    return *b.cursor;
}

[[gnu::always_inline]] inline uint32_t take_bit(BitReader& b) {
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
[[gnu::always_inline]] inline uint32_t take_bits(BitReader& b, int n) {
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
inline uint32_t take_length(BitReader& b) {
    if (take_bit(b) == 0) return 1;
    int k = 1;
    while (take_bit(b) != 0) {
        if (++k > max_length_bits) abort_decode(result_not_supported, Reason::length_code);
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
// chunk, the next 32 bits can be looked at without taking them, decoded
// from the look, and then taken in one step. Near the chunk's end the
// engines take bits one by one instead, so the end of the file is met
// exactly where the bit-by-bit steps meet it.
[[gnu::always_inline]] inline bool can_peek32(const BitReader& b) { return b.bytes_left >= 4; }

[[gnu::always_inline]] inline uint32_t peek32(const BitReader& b) {
    const uint8_t* next = b.cursor + 1;
    uint32_t following = uint32_t{next[0]} << 24 | uint32_t{next[1]} << 16 | uint32_t{next[2]} << 8 | next[3];
    return (b.byte << 24) | (following >> b.bits);
}

// A longer look for the colour runs, which decode several units from one:
// the next 64 bits, while at least eight bytes remain in the chunk.
[[gnu::always_inline]] inline bool can_peek64(const BitReader& b) { return b.bytes_left >= 8; }

[[gnu::always_inline]] inline uint64_t peek64(const BitReader& b) {
    uint64_t following;
    std::memcpy(&following, b.cursor + 1, 8);
    if constexpr (std::endian::native == std::endian::little) following = __builtin_bswap64(following);
    return (uint64_t{b.byte} << 56) | (following >> b.bits);
}

// Takes n bits (1..64) that peek32 or peek64 has shown.
[[gnu::always_inline]] inline void skip_bits(BitReader& b, uint32_t n) {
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
[[gnu::always_inline]] inline uint32_t take_position(BitReader& b) {
    uint32_t code = take_bits(b, 2);
    if (code == 3) code += take_bit(b);
    return code;
}

// A position code and, when it opens a copy, the copy's length; length 0
// when the code repeats the copy before it and so announces a colour run.
struct Command {
    uint32_t code;
    uint32_t length;
};
inline constexpr uint32_t no_position = 5;  // no copy before: every code opens a copy

[[gnu::always_inline]] inline Command take_command(BitReader& b, uint32_t last) {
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

// The library's source: one span of memory, handed over in chunks of at
// most 1 GiB so that a chunk's size fits the reader's counters.
struct MemorySource {
    const uint8_t* next;
    size_t left;
};

inline Chunk refill_from_memory(void* source) {
    auto* m = static_cast<MemorySource*>(source);
    if (m->left == 0) abort_decode(result_data_ends, Reason::stream_ends);
    constexpr size_t most = size_t{1} << 30;
    const size_t n = m->left < most ? m->left : most;
    const Chunk chunk{m->next, static_cast<uint32_t>(n)};
    m->next += n;
    m->left -= n;
    return chunk;
}

inline BitReader memory_reader(MemorySource& source) {
    BitReader b;
    b.refill = refill_from_memory;
    b.source = &source;
    return b;
}

}  // namespace ku98
