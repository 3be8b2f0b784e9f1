// SPDX-License-Identifier: MIT
// The bit input: a Ku file read front to back, most significant bit first,
// as whole bytes (the header), single bits, groups of up to 8 bits and copy
// lengths. The bytes come in chunks from a refill hook: the PC-98 program's
// hook reads the next 16 KB of the file, the library's hands over its memory
// span. The hook is called only when a chunk is used up, never in the hot
// path, and ends the decode through abort_decode when no byte is left.
#pragma once

#include <array>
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

// The position is a byte and a bit offset in it: next is the byte that
// holds the next bit, offset (0..7) counts its bits already taken from the
// top, and end is one past the chunk's last byte. next == end means the
// chunk is used up (the offset is then 0). A look at the next bits is one
// load, and taking bits is an add and two shifts.
struct BitReader {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    uint32_t offset = 0;
    Refill refill = nullptr;
    void* source = nullptr;    // what refill reads from
};

// Bits of the current byte not yet taken (0 at a byte's start), and the
// chunk's bytes after it: how far the reader is, for tests and checks.
inline uint32_t bits_left_in_byte(const BitReader& b) { return b.offset == 0 ? 0 : 8 - b.offset; }
inline uint32_t chunk_bytes_left(const BitReader& b) {
    return static_cast<uint32_t>(b.end - b.next) - (b.offset == 0 ? 0 : 1);
}

// A chunk used up is replaced when its next bit is needed, not before.
[[gnu::always_inline]] inline void need_byte(BitReader& b) {
    if (b.next == b.end) [[unlikely]] {
        const Chunk chunk = b.refill(b.source);
        b.next = chunk.data;
        b.end = chunk.data + chunk.size;
    }
}

[[gnu::always_inline]] inline void advance(BitReader& b, uint32_t n) {
    b.offset += n;
    b.next += b.offset >> 3;
    b.offset &= 7;
}

[[gnu::always_inline]] inline uint32_t take_bit(BitReader& b) {
    need_byte(b);
    const uint32_t bit = (uint32_t{*b.next} >> (7 - b.offset)) & 1;
    advance(b, 1);
    return bit;
}

// n from 1 to 8, the first bit taken the most significant.
[[gnu::always_inline]] inline uint32_t take_bits(BitReader& b, int n) {
    need_byte(b);
    const uint32_t count = static_cast<uint32_t>(n);
    const uint32_t in_byte = 8 - b.offset;
    const uint32_t here = uint32_t{*b.next} & ((1u << in_byte) - 1);
    if (count <= in_byte) {
        advance(b, count);
        return here >> (in_byte - count);
    }
    const uint32_t from_next = count - in_byte;
    ++b.next;
    b.offset = 0;
    need_byte(b);
    const uint32_t value = here << from_next | uint32_t{*b.next} >> (8 - from_next);
    b.offset = from_next;
    return value;
}

// The next whole byte of the file, for the header, which is read at byte
// boundaries; bits not yet taken of a byte begun are passed over.
[[gnu::always_inline]] inline uint32_t take_byte(BitReader& b) {
    if (b.offset != 0) {
        ++b.next;
        b.offset = 0;
    }
    need_byte(b);
    return *b.next++;
}

// Ends the decode at a length code whose one bit just taken is one too
// many, placed at the byte that holds that bit: the byte before next when
// the bit was a byte's last. Out of line, so that the readers of lengths
// carry only the call.
[[noreturn, gnu::cold, gnu::noinline]] inline void refuse_length_code(const BitReader& b) {
    const uint8_t* at = b.offset == 0 ? b.next - 1 : b.next;
    abort_decode_in_chunk(result_not_supported, Reason::length_code, static_cast<uint32_t>(b.end - at));
}

// A copy length: k one bits, a zero bit, k payload bits; 2^k + payload.
inline uint32_t take_length(BitReader& b) {
    if (take_bit(b) == 0) return 1;
    int k = 1;
    while (take_bit(b) != 0) {
        if (++k > max_length_bits) refuse_length_code(b);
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

[[gnu::always_inline]] inline uint64_t load_be64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// The fast path of the inner loops: while the chunk holds the next eight
// bytes, the next 32 bits can be looked at without taking them, decoded
// from the look, and then taken in one step. Near the chunk's end the
// engines take bits one by one instead, so the end of the file is met
// exactly where the bit-by-bit steps meet it.
[[gnu::always_inline]] inline bool can_peek32(const BitReader& b) { return b.end - b.next >= 8; }

[[gnu::always_inline]] inline uint32_t peek32(const BitReader& b) {
    return static_cast<uint32_t>((load_be64(b.next) << b.offset) >> 32);
}

// A longer look for the colour runs, which decode several units from one:
// the next 64 bits, while the chunk holds the next nine bytes.
[[gnu::always_inline]] inline bool can_peek64(const BitReader& b) { return b.end - b.next >= 9; }

[[gnu::always_inline]] inline uint64_t peek64(const BitReader& b) {
    return load_be64(b.next) << b.offset | uint64_t{b.next[8]} >> (8 - b.offset);
}

// Takes n bits (1..64) that peek32 or peek64 has shown.
[[gnu::always_inline]] inline void skip_bits(BitReader& b, uint32_t n) { advance(b, n); }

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

// Commands decoded from the next twelve bits at once: bits 0-2 the position
// code, bit 3 set when that code takes three bits, bits 4-7 the bits of the
// position code and the length code together, bits 8-12 the length; length
// 0 when the length code goes on past the twelve bits.
inline constexpr uint32_t command_look_bits = 12;
inline constexpr auto command_shapes = [] {
    std::array<uint16_t, 1u << command_look_bits> t{};
    for (uint32_t v = 0; v < t.size(); ++v) {
        uint32_t code = v >> 10;
        uint32_t used = 2;
        if (code == 3) {
            code += (v >> 9) & 1;
            used = 3;
        }
        uint32_t entry = code | (used == 3 ? 8u : 0u);
        // k one bits, a zero, k payload bits, all within the look.
        uint32_t k = 0;
        while (used + k < command_look_bits && (v >> (command_look_bits - 1 - used - k) & 1)) ++k;
        const uint32_t total = used + 2 * k + 1;
        if (total <= command_look_bits) {
            const uint32_t payload = (v >> (command_look_bits - total)) & ((1u << k) - 1);
            entry |= total << 4 | ((1u << k) + payload) << 8;
        }
        t[v] = static_cast<uint16_t>(entry);
    }
    return t;
}();

// A length too long for the look, read out of line on a copy of the
// reader: the engines' own reader never has its address taken, so that it
// stays in registers through their loops.
[[gnu::always_inline]] inline uint32_t take_length_apart(BitReader& b) {
    BitReader apart = b;
    const uint32_t length = take_length(apart);
    b = apart;
    return length;
}

[[gnu::always_inline]] inline Command take_command(BitReader& b, uint32_t last) {
    if (can_peek32(b)) {
        const uint32_t look = peek32(b);
        const uint32_t shape = command_shapes[look >> (32 - command_look_bits)];
        const uint32_t code = shape & 7;
        const uint32_t used = 2 + (shape >> 3 & 1);
        if (code == last) {
            skip_bits(b, used);
            return Command{code, 0};
        }
        if (shape >> 8 != 0) [[likely]] {
            skip_bits(b, shape >> 4 & 15);
            return Command{code, shape >> 8};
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
        return Command{code, take_length_apart(b)};
    }
    uint32_t code = take_position(b);
    if (code == last) return Command{code, 0};
    return Command{code, take_length_apart(b)};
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

// Where in a span of size bytes read through source a fault lies: the
// offset the fault carries, or the one its place in the reader's chunk
// gives (the chunks follow each other, and the last ends where the source
// stands).
inline uint64_t memory_fault_offset(const DecodeAbort& abort, const MemorySource& source, size_t size) {
    if (abort.chunk_rest == 0) return abort.offset;
    return uint64_t{size - source.left} - abort.chunk_rest;
}

inline BitReader memory_reader(MemorySource& source) {
    BitReader b;
    b.refill = refill_from_memory;
    b.source = &source;
    return b;
}

}  // namespace ku98
