// The program's bit input: the file read front to back through the caller's
// buffer, one DOS read per buffer.
#include "runtime/types.h"
#include "format/format.h"
#include "platform/dos.h"

namespace ku98 {

BitReader bit_input;
FileInput file_input;

namespace {

Chunk refill_from_file(void* source) {
    const auto* file = static_cast<const FileInput*>(source);
    uint16_t got = 0;
    uint16_t error = pc98::dos_read(file->handle, file->buffer, file->size, &got);
    if (error != pc98::dos_ok) abort_decode(static_cast<ResultCode>(error), Reason::read_failed);
    if (got == 0) abort_decode(result_data_ends, Reason::stream_ends);
    return Chunk{file->buffer, got};
}

}  // namespace

uint32_t read_bit() { return take_bit(bit_input); }

uint32_t read_bits(int n) { return take_bits(bit_input, n); }

uint8_t read_byte() { return static_cast<uint8_t>(take_byte(bit_input)); }

uint32_t read_length() { return take_length(bit_input); }

void reset_bit_input(uint8_t* buffer, uint16_t size, uint16_t handle) {
    file_input = FileInput{buffer, size, handle};
    bit_input = BitReader{};
    bit_input.refill = refill_from_file;
    bit_input.source = &file_input;
}

}  // namespace ku98
