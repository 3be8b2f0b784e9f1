// SPDX-License-Identifier: MIT
// The bit output: fields of 0 to 32 bits, most significant bit first, into
// a buffer the caller owns, which goes to the caller's flush hook each time
// it is full and once more at the end. The PC-98 program's hook writes the
// buffer to the file; the library's appends it to the file in memory.
#pragma once

#include <cstdint>

namespace ku98 {

// Takes size bytes of a full (or, at the end, the last) buffer. It may end
// the write by throwing; nothing after that is written.
using Flush = void (*)(void* sink, const uint8_t* data, uint32_t size);

struct BitWriter {
    uint8_t* cursor = nullptr;  // the byte that receives the next bits
    int32_t bytes_left = 0;     // bytes from cursor to the buffer's end, cursor included
    int16_t bits_left = 8;      // free bit places in the current byte, 1..8 (8: none written)
    uint8_t current_byte = 0;   // the bits of the current byte so far, in its top places
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    Flush flush = nullptr;
    void* sink = nullptr;
};

// The empty state over a buffer, before the first field.
void start_bits(BitWriter& w, uint8_t* buffer, uint32_t size, Flush flush, void* sink);
void put_bits(BitWriter& w, int count, uint32_t value);  // count 0..32
// The bytes as 8-bit fields, one after the other, as put_bits would take them.
void put_bytes(BitWriter& w, const uint8_t* bytes, uint32_t count);
// The full buffer to the hook; the writer starts the buffer again.
void flush_bits(BitWriter& w);
// The last byte padded with zero bits, and what the buffer holds to the hook.
void finish_bits(BitWriter& w);

}  // namespace ku98
