// SPDX-License-Identifier: MIT
// The Ku header as stored, read from a bit input and written to a bit
// output. The reader checks what every decoder refuses (magic, mode bits,
// aspect, depth); what a program makes of the fields is its own affair.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/format.h"

namespace ku98 {

struct StoredHeader {
    uint32_t comment_size;   // bytes before the comment's end byte
    bool no_palette;         // mode bit 7
    uint8_t aspect_y;        // as stored; 0 in either means 1, 1
    uint8_t aspect_x;
    uint8_t bits_per_pixel;  // 4 or 8
    bool has_position;       // the extension begins with a position record
    uint16_t origin_x;       // from the position record, else 0
    uint16_t origin_y;
    uint16_t width;
    uint16_t height;
    uint64_t width_at;       // the width's offset in the data (the height follows)
    // Palette bytes as stored: 48 (16 colours) or 768 (256 colours), none
    // when no_palette.
    uint8_t palette[palette_bytes_256];
};

// The whole-number repeats a picture is shown with: the aspect bytes, where
// a stored 0 in either makes both 1.
struct ShownScale {
    uint8_t x;
    uint8_t y;
};
inline ShownScale shown_scale(uint8_t aspect_x, uint8_t aspect_y) {
    if (aspect_x == 0 || aspect_y == 0) return ShownScale{1, 1};
    return ShownScale{aspect_x, aspect_y};
}

inline uint32_t palette_bytes(const StoredHeader& h) {
    if (h.no_palette) return 0;
    return h.bits_per_pixel == bits_per_pixel_16 ? palette_bytes_16 : palette_bytes_256;
}

// What the reader tells its caller while it reads: each comment byte as it
// is read, then the comment's end. The PC-98 program prints them.
struct CommentSink {
    void (*byte)(void* context, uint8_t byte);
    void (*end)(void* context, uint32_t size);
    void* context;
};

// Reads the header from the reader, which must stand at the file's first
// byte with no bits pending. It ends through abort_decode: result_not_ku,
// result_not_supported (mode bits, aspect, depth) or result_data_ends with
// Reason::header_ends.
void read_ku_header(BitReader& b, StoredHeader& header, const CommentSink* comment);

// What the writer puts in front of the stream.
struct HeaderFields {
    const uint8_t* comment;   // no byte 1Ah in it
    uint32_t comment_size;
    bool no_palette;
    uint8_t aspect_y;
    uint8_t aspect_x;
    uint8_t bits_per_pixel;
    uint16_t origin_x;        // a position record only when not 0, 0
    uint16_t origin_y;
    bool position_record = false;  // or when this is set
    uint16_t width;
    uint16_t height;
    const uint8_t* palette;   // 48 or 768 bytes, unless no_palette
};

void write_ku_header(BitWriter& w, const HeaderFields& fields);

}  // namespace ku98
