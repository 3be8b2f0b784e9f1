// SPDX-License-Identifier: MIT
// How a decode ends: the result code the PC-98 program reports (five coarse
// numbers, or an MS-DOS error number) and the reason behind it, which tests,
// the fuzz logs and the library's messages read.
#pragma once

#include <cstdint>

namespace ku98 {

// 0 success, negative the decoder's own codes, 1 and up an MS-DOS error
// number (a failed read of the file).
using ResultCode = int16_t;
inline constexpr ResultCode result_ok = 0;
inline constexpr ResultCode result_no_memory = -8;
inline constexpr ResultCode result_not_ku = -31;
inline constexpr ResultCode result_not_supported = -32;
inline constexpr ResultCode result_data_ends = -128;

// What exactly went wrong. Several reasons share one result code.
enum class Reason : uint8_t {
    none,
    open_failed,       // the file could not be opened (the code is the DOS error)
    read_failed,       // the file could not be read (the code is the DOS error)
    header_ends,       // the data ends inside the header
    stream_ends,       // the data ends before the picture is complete
    not_ku,            // the data does not begin with "Ku"
    mode_bits,         // reserved mode bits are set
    aspect,            // an aspect byte of 3 or more
    depth,             // bits per pixel neither 4 nor 8
    empty,             // width or height is 0
    length_code,       // a copy length code with more one bits than allowed
    no_memory,         // the work memory is too small
    too_wide,          // too wide for the banded engine
};

// The offset of a fault that has no place in the data (memory, the file's
// opening), or whose place is not known where it is found.
inline constexpr uint64_t unknown_offset = ~uint64_t{0};

// The decoder's non-local exit: thrown below a decoder entry and caught by
// that entry, which returns the code. It never crosses the C interface.
// offset is the byte of the data at which the fault was found; for data that
// ends too soon, the data's size (the byte that was missing).
//
// A fault the bit reader finds in the stream is placed within the reader's
// chunk instead, since only the bit source knows where its chunks lie in the
// data: chunk_rest counts the chunk's bytes from the byte at fault to the
// chunk's end, that byte included (0: not placed so). The entry that owns
// the source turns it into the offset. For a copy length code with more one
// bits than allowed, the byte at fault is the one that holds the first one
// bit past the most allowed: the bit at which the code became too long.
struct DecodeAbort {
    ResultCode code;
    Reason reason = Reason::none;
    uint64_t offset = unknown_offset;
    uint32_t chunk_rest = 0;
};

[[noreturn]] inline void abort_decode(ResultCode code, Reason reason = Reason::none) {
    throw DecodeAbort{code, reason};
}

[[noreturn]] inline void abort_decode_at(ResultCode code, Reason reason, uint64_t offset) {
    throw DecodeAbort{code, reason, offset};
}

// A fault in the stream, rest bytes before the end of the reader's chunk.
[[noreturn]] inline void abort_decode_in_chunk(ResultCode code, Reason reason, uint32_t rest) {
    throw DecodeAbort{code, reason, unknown_offset, rest};
}

}  // namespace ku98
