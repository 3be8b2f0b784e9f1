// SPDX-License-Identifier: MIT
// The PC-98 program's decoder: the decoder entries, the header's effects on
// the run, and the engines of codec/ run on the program's own decode
// context (the bit input over its file buffer, the work block, the tables).
// Functions that read or set the image header, the palette, the line output
// or the run's memory take them as the decode target.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/decode.h"
#include "display/display.h"
#include "palette/palette.h"
#include "runtime/types.h"

namespace ku98 {

// The program's bit input: a buffer refilled by DOS reads of an open file.
struct FileInput {
    uint8_t* buffer;
    uint16_t size;
    uint16_t handle;
};

// The decoder's own state for the file being decoded.
struct DecoderState {
    const char* file_name;        // printed for an empty comment; null for none
    uint16_t last_position_code;  // code of the copy just made, 0..4
    uint32_t end_position;        // ring position after the picture's last pixel
    uint32_t bytes_written;       // what the engine wrote (DecodeContext::written)
    bool banded;                  // the picture goes through the banded engine
    Depth depth;                  // the banded engine's depth
    BandFlush band_flush;         // flush_band16 or flush_band256
    Reason reason;                // why the last entry failed
    uint32_t comment_printed;     // comment bytes printed so far
};

// The program's decode context: everything the decoder keeps for the file
// being decoded. The caller owns it and passes it to every decoder function;
// the bit input refills through file, so the record must not move while a
// file is open on it.
struct DecodeRun {
    BitReader bits;
    FileInput file;
    DecoderState state;
    // The low 16 bits of the run flags for the file being decoded; the
    // header reader may add force_bands, display control reads them.
    RunFlags flags;
};

// The records a decode reads and fills, as the run's record holds them: the
// line output's (the image header, the line output, the run's memory) and
// the palette table.
struct DecodeTarget {
    LineTarget lines;
    PaletteTable& palette;
};

// What a decode of a file is asked to do: the file, the buffer its bits are
// read through, the work block it decodes into, where the picture goes on
// the screen and how much of it (0: all), and the run flags.
struct DecodeRequest {
    const char* path;
    uint8_t* buffer;
    uint16_t buffer_size;
    uint8_t* work_block;
    uint32_t work_size;
    uint16_t origin_x = 0;
    uint16_t origin_y = 0;
    uint16_t limit_width = 0;
    uint16_t limit_height = 0;
    RunFlags flags = 0;
};

// Decoder entries. Both arm abort_decode: any failure below them returns its
// code from here. Both close the file and give the 16-colour table back on
// every return.
ResultCode decode_file(const DecodeTarget& target, DecodeRun& run, const DecodeRequest& request);
ResultCode read_header_only(const DecodeTarget& target, DecodeRun& run, const char* path, uint8_t* buffer,
                            uint16_t buffer_size);
// The reason behind the last code a decoder entry returned.
Reason last_decode_reason(const DecodeRun& run);

// Header reader: reads and checks the header at the bit input's position,
// prints the comment and sets the image, the palette and the run's flags.
void read_header(const DecodeTarget& target, DecodeRun& run);

uint32_t read_bit(DecodeRun& run);
uint32_t read_bits(DecodeRun& run, int n);  // 1..8
uint8_t read_byte(DecodeRun& run);
uint32_t read_length(DecodeRun& run);  // more than 24 one bits: abort_decode(result_not_supported)
// Points the bit input at a buffer and an open file, with no bits pending.
void reset_bit_input(DecodeRun& run, uint8_t* buffer, uint16_t size, uint16_t handle);

// The 16-colour ColourTable in a DOS block of its own (also used by the save).
void init_colour_table16(RunMemory& memory);
void release_colour_table16(RunMemory& memory);

// The engines: the whole-image ones decode the picture the image header
// describes into the decode area of the run's memory; the banded ones
// decode into the 64 KB ring at the work block's start and pass bands on to
// run.state.band_flush, the depth's band flush.
void decode_whole16(const ImageHeader& image, const RunMemory& memory, DecodeRun& run);
// The same picture one pixel a byte, (height + 2) * width bytes: the faster
// engine, taken when the work block holds it.
void decode_whole16_pixels(const ImageHeader& image, const RunMemory& memory, DecodeRun& run);
void decode_banded16(const LineTarget& target, DecodeRun& run);
void decode_banded(const LineTarget& target, DecodeRun& run);
void init_colour_table256(RunMemory& memory);  // the top 4,096 free paragraphs of the work block
void decode_whole256(const ImageHeader& image, const RunMemory& memory, DecodeRun& run);
void decode_banded256(const LineTarget& target, DecodeRun& run);

// The context the engines run on for the picture and the memory at hand.
DecodeContext program_context(const ImageHeader& image, const RunMemory& memory, const DecodeRun& run);

}  // namespace ku98
