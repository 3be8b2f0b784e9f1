// SPDX-License-Identifier: MIT
// The save's bit output: every field of the Ku file, header and stream
// alike, goes into the program's file buffer and on to the file 16,384 bytes
// at a time.
#include "codec/bit_writer.h"
#include "runtime/messages.h"
#include "runtime/types.h"
#include "encode/encode.h"
#include "platform/dos.h"

namespace ku98 {

namespace {

// One DOS write of the buffer's bytes; anything short of them is a failed
// save.
void write_to_file(void* user, const uint8_t* data, uint32_t size) {
    auto& run = *static_cast<SaveRun*>(user);
    uint16_t written = 0;
    const auto count = static_cast<uint16_t>(size);
    const uint16_t error = pc98::dos_write(run.file.handle, data, count, &written);
    if (error != pc98::dos_ok || written != count) abandon_save(run, text::msg_cannot_write);
}

}  // namespace

void reset_bit_output(SaveRun& run, uint8_t* buffer, uint32_t size) {
    start_bits(run.bits, buffer, size, write_to_file, &run);
}

void put_bits(SaveRun& run, int count, uint32_t value) { put_bits(run.bits, count, value); }

void put_bytes(SaveRun& run, const uint8_t* bytes, uint32_t count) { put_bytes(run.bits, bytes, count); }

void flush_file_buffer(SaveRun& run) { flush_bits(run.bits); }

void finish_bits(SaveRun& run) { finish_bits(run.bits); }

}  // namespace ku98
