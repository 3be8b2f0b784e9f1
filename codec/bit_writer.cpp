// SPDX-License-Identifier: MIT
// The bit output. Its fields as the writer uses them are described in
// bit_writer.h; the buffer goes to the hook as soon as its last byte is
// complete, before any further bit is taken.
#include "codec/bit_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ku98 {

void start_bits(BitWriter& w, uint8_t* buffer, uint32_t size, Flush flush, void* sink) {
    w = BitWriter{buffer, static_cast<int32_t>(size), 8, 0, buffer, size, flush, sink};
}

// The current byte is complete: store it and step on; a full buffer goes to
// the hook before any further bit is taken.
static void complete_byte(BitWriter& w) {
    *w.cursor = w.current_byte;
    ++w.cursor;
    --w.bytes_left;
    w.current_byte = 0;
    w.bits_left = 8;
    if (w.bytes_left == 0) flush_bits(w);
}

// Bit by bit in effect, through the buffer-full point; the general path.
static void put_bits_bytewise(BitWriter& w, int count, uint64_t work) {
    int n = count;
    while (n >= w.bits_left) {
        const int take = w.bits_left;
        n -= take;
        const auto bits = static_cast<uint8_t>((work >> n) & ((1u << take) - 1));
        w.current_byte = static_cast<uint8_t>(w.current_byte | bits);
        complete_byte(w);
    }
    if (n > 0) {
        const int free_after = w.bits_left - n;
        const auto bits = static_cast<uint8_t>((work & ((1u << n) - 1)) << free_after);
        w.current_byte = static_cast<uint8_t>(w.current_byte | bits);
        w.bits_left = static_cast<int16_t>(free_after);
    }
}

void put_bits(BitWriter& w, int count, uint32_t value) {
    if (count <= 0) return;
    if (count > 32) count = 32;
    if (count < w.bits_left) {
        // The whole field fits in the current byte with room to spare.
        const int free_after = w.bits_left - count;
        const auto bits = static_cast<uint8_t>((value & ((1u << count) - 1)) << free_after);
        w.current_byte = static_cast<uint8_t>(w.current_byte | bits);
        w.bits_left = static_cast<int16_t>(free_after);
        return;
    }
    // A 64-bit work value, so that a 32-bit field needs no shift by 32.
    const uint64_t work = static_cast<uint64_t>(value) & ((uint64_t{1} << count) - 1);
    // The bits of the current byte so far, then the field: at most 39 bits,
    // of which the whole bytes are stored at once, high byte first, as long
    // as they do not fill the buffer (its last byte goes the general way, so
    // that the buffer is written before any further bit is taken).
    const int held = 8 - w.bits_left;
    const int total = held + count;
    const int whole = total / 8;
    if (whole >= w.bytes_left) {
        put_bits_bytewise(w, count, work);
        return;
    }
    const int rest = total % 8;
    const uint64_t pending = (static_cast<uint64_t>(w.current_byte >> w.bits_left) << count) | work;
    const uint64_t bytes = pending >> rest;
    if (w.bytes_left >= 8) {
        // One 8-byte store, high byte first; the bytes after the whole ones
        // are not yet part of the stream and are stored again when complete.
        uint64_t high_first = bytes << (64 - 8 * whole);
        if constexpr (std::endian::native == std::endian::little) high_first = __builtin_bswap64(high_first);
        std::memcpy(w.cursor, &high_first, 8);
    } else {
        for (int i = 0; i < whole; ++i)
            w.cursor[i] = static_cast<uint8_t>(bytes >> (8 * (whole - 1 - i)));
    }
    w.cursor += whole;
    w.bytes_left -= whole;
    w.current_byte = static_cast<uint8_t>((pending & ((1u << rest) - 1)) << (8 - rest));
    w.bits_left = static_cast<int16_t>(8 - rest);
}

void put_bytes(BitWriter& w, const uint8_t* bytes, uint32_t count) {
    if (w.bits_left != 8) {
        // Off a byte boundary: as 32-bit fields, then single bytes.
        uint32_t i = 0;
        for (; i + 4 <= count; i += 4)
            put_bits(w, 32, (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) |
                             bytes[i + 3]);
        for (; i < count; ++i) put_bits(w, 8, bytes[i]);
        return;
    }
    // On a byte boundary the bytes are copied as they are, the buffer going
    // to the hook as soon as its last byte is in.
    while (count > 0) {
        const uint32_t n = std::min(count, static_cast<uint32_t>(w.bytes_left));
        std::memcpy(w.cursor, bytes, n);
        w.cursor += n;
        w.bytes_left -= static_cast<int32_t>(n);
        bytes += n;
        count -= n;
        if (w.bytes_left == 0) flush_bits(w);
    }
}

void flush_bits(BitWriter& w) {
    w.flush(w.sink, w.buffer, w.size);
    w.cursor = w.buffer;
    w.bytes_left = static_cast<int32_t>(w.size);
}

void finish_bits(BitWriter& w) {
    if (w.bits_left < 8) complete_byte(w);
    const auto held = static_cast<uint32_t>(static_cast<int32_t>(w.size) - w.bytes_left);
    if (held != 0) w.flush(w.sink, w.buffer, held);
    w.cursor = w.buffer;
    w.bytes_left = static_cast<int32_t>(w.size);
}

}  // namespace ku98
