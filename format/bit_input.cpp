// SPDX-License-Identifier: MIT
// The program's bit input: the file read front to back through the caller's
// buffer, one DOS read per buffer.
#include "runtime/types.h"
#include "format/format.h"
#include "platform/dos.h"

namespace ku98 {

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

uint32_t read_bit(DecodeRun& run) { return take_bit(run.bits); }

uint32_t read_bits(DecodeRun& run, int n) { return take_bits(run.bits, n); }

uint8_t read_byte(DecodeRun& run) { return static_cast<uint8_t>(take_byte(run.bits)); }

uint32_t read_length(DecodeRun& run) { return take_length(run.bits); }

void reset_bit_input(DecodeRun& run, uint8_t* buffer, uint16_t size, uint16_t handle) {
    run.file = FileInput{buffer, size, handle};
    run.bits = BitReader{};
    run.bits.refill = refill_from_file;
    run.bits.source = &run.file;
}

}  // namespace ku98
