// SPDX-License-Identifier: MIT
// The header reader and writer.
#include "codec/header.h"

namespace ku98 {

namespace {

// The header's bytes, counted as they are taken, so that a fault names the
// byte it is found at. The header begins at the data's first byte.
struct HeaderInput {
    BitReader& b;
    // Also the offset of the next byte to read, since the header starts at offset 0.
    uint64_t taken = 0;
};

// The count goes up only after the byte has arrived, so when the data ends here `taken` is still
// the offset of the missing byte, which read_ku_header reports.
uint8_t read_byte(HeaderInput& in) {
    const auto byte = static_cast<uint8_t>(take_byte(in.b));
    ++in.taken;
    return byte;
}

// The high byte is read in its own statement because C++ leaves the order of the two operands of |
// open.
uint16_t read_word(HeaderInput& in) {
    uint16_t high = read_byte(in);
    return static_cast<uint16_t>((high << 8) | read_byte(in));
}

void skip_bytes(HeaderInput& in, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) read_byte(in);
}

// Ends the read with a fault in the byte `back` bytes before the next one.
[[noreturn]] void refuse(const HeaderInput& in, ResultCode code, Reason reason, uint64_t back = 1) {
    abort_decode_at(code, reason, in.taken - back);
}

void read_fields(HeaderInput& in, StoredHeader& h, const CommentSink* comment) {
    // Both magic bytes are read before either is looked at.
    const uint8_t first = read_byte(in);
    const uint8_t second = read_byte(in);
    // Two bytes are taken by now, so going back 2 names offset 0 and going back 1 names offset 1.
    if (first != ku_magic[0] || second != ku_magic[1])
        refuse(in, result_not_ku, Reason::not_ku, first != ku_magic[0] ? 2 : 1);
    h.comment_size = 0;
    // The length has no limit: only 1Ah or the end of the data stops the loop. A 1Ah right after
    // the magic gives size 0, and the sink's end is still called.
    for (uint8_t byte = read_byte(in); byte != comment_end; byte = read_byte(in)) {
        if (comment != nullptr) comment->byte(comment->context, byte);
        ++h.comment_size;
    }
    if (comment != nullptr) comment->end(comment->context, h.comment_size);

    while (read_byte(in) != filler_end) {
    }

    // The mode byte: its top bit, then seven reserved bits.
    h.no_palette = take_bit(in.b) != 0;
    // These bits bypass read_byte, so the count is raised by hand, before refuse uses it.
    const uint32_t reserved = take_bits(in.b, 7);
    ++in.taken;
    if (reserved != 0) refuse(in, result_not_supported, Reason::mode_bits);

    h.aspect_y = read_byte(in);
    h.aspect_x = read_byte(in);
    // A 0 in either byte lets the other hold anything: 0 and 7 pass, while 3 and 1 are refused at
    // the first of the two.
    if (h.aspect_y != 0 && h.aspect_x != 0 && (h.aspect_y > max_aspect || h.aspect_x > max_aspect))
        refuse(in, result_not_supported, Reason::aspect, h.aspect_y > max_aspect ? 2 : 1);

    h.bits_per_pixel = read_byte(in);
    if (h.bits_per_pixel != bits_per_pixel_16 && h.bits_per_pixel != bits_per_pixel_256)
        refuse(in, result_not_supported, Reason::depth);

    // The machine id is passed over without being compared.
    skip_bytes(in, machine_id_size);

    const uint16_t extension = read_word(in);
    h.has_position = false;
    h.origin_x = 0;
    h.origin_y = 0;
    // With a length of 7 and tag 1, the record takes 5 bytes and 2 are skipped; with another tag,
    // 1 is gone and 6 are skipped. Either way the reader lands on the width.
    if (extension >= position_record_size) {
        if (read_byte(in) == position_record_tag) {
            h.has_position = true;
            h.origin_x = read_word(in);
            h.origin_y = read_word(in);
            skip_bytes(in, extension - position_record_size);
        } else {
            skip_bytes(in, extension - 1u);
        }
    } else {
        skip_bytes(in, extension);
    }

    h.width_at = in.taken;
    h.width = read_word(in);
    h.height = read_word(in);
    // Needs no_palette and bits_per_pixel, both set above. Bytes of h.palette past n stay
    // unwritten.
    const uint32_t n = palette_bytes(h);
    for (uint32_t i = 0; i < n; ++i) h.palette[i] = read_byte(in);
}

void put_byte(BitWriter& w, uint8_t byte) { put_bits(w, 8, byte); }
void put_word(BitWriter& w, uint16_t word) { put_bits(w, 16, word); }

}  // namespace

void read_ku_header(BitReader& b, StoredHeader& header, const CommentSink* comment) {
    HeaderInput in{b};
    try {
        read_fields(in, header, comment);
    } catch (DecodeAbort& abort) {
        // Other faults keep the offset refuse gave them. The catch is by reference, so the rethrow
        // carries these changes.
        if (abort.code == result_data_ends) {
            abort.reason = Reason::header_ends;
            abort.offset = in.taken;
        }
        throw;
    }
}

void write_ku_header(BitWriter& w, const HeaderFields& f) {
    for (const uint8_t b : ku_magic) put_byte(w, b);
    for (uint32_t i = 0; i < f.comment_size; ++i) put_byte(w, f.comment[i]);
    put_byte(w, comment_end);
    put_byte(w, filler_end);
    put_byte(w, f.no_palette ? mode_no_palette : 0);
    put_byte(w, f.aspect_y);
    put_byte(w, f.aspect_x);
    put_byte(w, f.bits_per_pixel);
    for (const uint8_t b : machine_id) put_byte(w, b);
    // An origin of 0, 0 reads back the same without a record, as read_fields defaults to it.
    if (f.origin_x == 0 && f.origin_y == 0 && !f.position_record) {
        put_word(w, 0);
    } else {
        put_word(w, position_record_size);
        put_byte(w, position_record_tag);
        put_word(w, f.origin_x);
        put_word(w, f.origin_y);
    }
    put_word(w, f.width);
    put_word(w, f.height);
    if (!f.no_palette) {
        const uint32_t n = f.bits_per_pixel == bits_per_pixel_16 ? palette_bytes_16 : palette_bytes_256;
        put_bytes(w, f.palette, n);
    }
}

}  // namespace ku98
