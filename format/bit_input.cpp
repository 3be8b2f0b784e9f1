// The bit input over bit_stream: whole bytes for the header, single bits,
// groups of up to 8 bits and copy lengths, read front to back through the
// caller's buffer, one DOS read per buffer.
#include "format/bit_reader.h"
#include "format/format.h"
#include "platform/dos.h"
#include "runtime/types.h"

namespace ku98 {

void refill_buffer() {
    uint16_t got = 0;
    uint16_t error = pc98::dos_read(bit_stream.input_handle, bit_stream.input_buffer, bit_stream.input_size, &got);
    if (error != pc98::dos_ok) abort_decode(static_cast<ResultCode>(error));
    if (got == 0) abort_decode(result_data_ends);
    bit_stream.cursor = bit_stream.input_buffer;
    bit_stream.bytes_left = static_cast<int32_t>(got) - 1;
}

uint32_t read_bit() {
    BitCursor b = load_bits();
    uint32_t bit = take_bit(b);
    store_bits(b);
    return bit;
}

uint32_t read_bits(int n) {
    BitCursor b = load_bits();
    uint32_t value = take_bits(b, n);
    store_bits(b);
    return value;
}

uint8_t read_byte() {
    BitCursor b = load_bits();
    uint32_t byte = take_byte(b);
    store_bits(b);
    return static_cast<uint8_t>(byte);
}

uint32_t read_length() {
    BitCursor b = load_bits();
    uint32_t length = take_length(b);
    store_bits(b);
    return length;
}

void reset_bit_input(uint8_t* buffer, uint16_t size, uint16_t handle) {
    bit_stream = BitStream{};
    bit_stream.input_buffer = buffer;
    bit_stream.input_size = size;
    bit_stream.input_handle = handle;
}

}  // namespace ku98
