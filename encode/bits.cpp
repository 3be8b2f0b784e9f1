// Bit output of a save: every field of the Ku file, header and stream alike,
// goes through put_bits into file_buffer, most significant bit first, and on
// to the file 16,384 bytes at a time.
//
// bit_stream as the writer uses it:
//   cursor        the byte of file_buffer that receives the next bits
//   bytes_left    bytes from cursor to the end of file_buffer, cursor included
//   bits_left     free bit places in the current byte, 1..8 (8: none written)
//   current_byte  the bits of the current byte gathered so far, in its top
//                 places; it is stored at cursor once its eighth bit arrives
#include <algorithm>
#include <bit>
#include <cstring>

#include "encode/encode.h"
#include "platform/dos.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

void reset_bit_output() {
    bit_stream.cursor = file_buffer;
    bit_stream.bytes_left = file_buffer_size;
    bit_stream.bits_left = 8;
    bit_stream.current_byte = 0;
}

// The current byte is complete: store it and step on; the buffer goes to the
// file as soon as its last byte is complete, before any further bit is taken.
static void complete_byte() {
    *bit_stream.cursor = bit_stream.current_byte;
    ++bit_stream.cursor;
    --bit_stream.bytes_left;
    bit_stream.current_byte = 0;
    bit_stream.bits_left = 8;
    if (bit_stream.bytes_left == 0) flush_file_buffer();
}

// Bit by bit in effect, through the buffer-full point; the general path.
static void put_bits_bytewise(int count, uint64_t work) {
    int n = count;
    while (n >= bit_stream.bits_left) {
        const int take = bit_stream.bits_left;
        n -= take;
        const auto bits = static_cast<uint8_t>((work >> n) & ((1u << take) - 1));
        bit_stream.current_byte = static_cast<uint8_t>(bit_stream.current_byte | bits);
        complete_byte();
    }
    if (n > 0) {
        const int free_after = bit_stream.bits_left - n;
        const auto bits = static_cast<uint8_t>((work & ((1u << n) - 1)) << free_after);
        bit_stream.current_byte = static_cast<uint8_t>(bit_stream.current_byte | bits);
        bit_stream.bits_left = static_cast<int16_t>(free_after);
    }
}

void put_bits(int count, uint32_t value) {
    if (count <= 0) return;
    if (count > 32) count = 32;
    if (count < bit_stream.bits_left) {
        // The whole field fits in the current byte with room to spare.
        const int free_after = bit_stream.bits_left - count;
        const auto bits = static_cast<uint8_t>((value & ((1u << count) - 1)) << free_after);
        bit_stream.current_byte = static_cast<uint8_t>(bit_stream.current_byte | bits);
        bit_stream.bits_left = static_cast<int16_t>(free_after);
        return;
    }
    // A 64-bit work value, so that a 32-bit field needs no shift by 32.
    const uint64_t work = static_cast<uint64_t>(value) & ((uint64_t{1} << count) - 1);
    // The bits of the current byte so far, then the field: at most 39 bits,
    // of which the whole bytes are stored at once, high byte first, as long
    // as they do not fill the buffer (its last byte goes the general way, so
    // that the buffer is written before any further bit is taken).
    const int held = 8 - bit_stream.bits_left;
    const int total = held + count;
    const int whole = total / 8;
    if (whole >= bit_stream.bytes_left) {
        put_bits_bytewise(count, work);
        return;
    }
    const int rest = total % 8;
    const uint64_t pending = (static_cast<uint64_t>(bit_stream.current_byte >> bit_stream.bits_left) << count) | work;
    const uint64_t bytes = pending >> rest;
    if (bit_stream.bytes_left >= 8) {
        // One 8-byte store, high byte first; the bytes after the whole ones
        // are not yet part of the stream and are stored again when complete.
        uint64_t high_first = bytes << (64 - 8 * whole);
        if constexpr (std::endian::native == std::endian::little) high_first = __builtin_bswap64(high_first);
        std::memcpy(bit_stream.cursor, &high_first, 8);
    } else {
        for (int i = 0; i < whole; ++i)
            bit_stream.cursor[i] = static_cast<uint8_t>(bytes >> (8 * (whole - 1 - i)));
    }
    bit_stream.cursor += whole;
    bit_stream.bytes_left -= whole;
    bit_stream.current_byte = static_cast<uint8_t>((pending & ((1u << rest) - 1)) << (8 - rest));
    bit_stream.bits_left = static_cast<int16_t>(8 - rest);
}

void put_bytes(const uint8_t* bytes, uint32_t count) {
    if (bit_stream.bits_left != 8) {
        // Off a byte boundary: as 32-bit fields, then single bytes.
        uint32_t i = 0;
        for (; i + 4 <= count; i += 4)
            put_bits(32, (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) |
                             bytes[i + 3]);
        for (; i < count; ++i) put_bits(8, bytes[i]);
        return;
    }
    // On a byte boundary the bytes are copied as they are, the buffer going
    // to the file as soon as its last byte is in.
    while (count > 0) {
        const uint32_t n = std::min(count, static_cast<uint32_t>(bit_stream.bytes_left));
        std::memcpy(bit_stream.cursor, bytes, n);
        bit_stream.cursor += n;
        bit_stream.bytes_left -= static_cast<int32_t>(n);
        bytes += n;
        count -= n;
        if (bit_stream.bytes_left == 0) flush_file_buffer();
    }
}

// One DOS write of count bytes from file_buffer; anything short of count is a
// failed save.
static void write_out(uint16_t count) {
    uint16_t written = 0;
    const uint16_t error = pc98::dos_write(memory.output_handle, file_buffer, count, &written);
    if (error != pc98::dos_ok || written != count) abandon_save(text::msg_cannot_write);
}

void flush_file_buffer() {
    write_out(file_buffer_size);
    bit_stream.cursor = file_buffer;
    bit_stream.bytes_left = file_buffer_size;
}

void finish_bits() {
    if (bit_stream.bits_left < 8) complete_byte();
    const auto held = static_cast<uint16_t>(file_buffer_size - bit_stream.bytes_left);
    if (held != 0) write_out(held);
    bit_stream.cursor = file_buffer;
    bit_stream.bytes_left = file_buffer_size;
}

}  // namespace ku98
