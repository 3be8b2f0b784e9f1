// The header reader and writer.
#include "codec/header.h"

namespace ku98 {

namespace {

uint8_t read_byte(BitReader& b) { return static_cast<uint8_t>(take_byte(b)); }

uint16_t read_word(BitReader& b) {
    uint16_t high = read_byte(b);
    return static_cast<uint16_t>((high << 8) | read_byte(b));
}

void skip_bytes(BitReader& b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) read_byte(b);
}

void read_fields(BitReader& b, StoredHeader& h, const CommentSink* comment) {
    // Both magic bytes are read before either is looked at.
    const uint8_t first = read_byte(b);
    const uint8_t second = read_byte(b);
    if (first != ku_magic[0] || second != ku_magic[1]) abort_decode(result_not_ku, Reason::not_ku);
    h.comment_size = 0;
    for (uint8_t byte = read_byte(b); byte != comment_end; byte = read_byte(b)) {
        if (comment != nullptr) comment->byte(comment->context, byte);
        ++h.comment_size;
    }
    if (comment != nullptr) comment->end(comment->context, h.comment_size);

    while (read_byte(b) != filler_end) {
    }

    h.no_palette = take_bit(b) != 0;
    if (take_bits(b, 7) != 0) abort_decode(result_not_supported, Reason::mode_bits);

    h.aspect_y = read_byte(b);
    h.aspect_x = read_byte(b);
    if (h.aspect_y != 0 && h.aspect_x != 0 && (h.aspect_y > max_aspect || h.aspect_x > max_aspect))
        abort_decode(result_not_supported, Reason::aspect);

    h.bits_per_pixel = read_byte(b);
    if (h.bits_per_pixel != bits_per_pixel_16 && h.bits_per_pixel != bits_per_pixel_256)
        abort_decode(result_not_supported, Reason::depth);

    skip_bytes(b, machine_id_size);

    const uint16_t extension = read_word(b);
    h.has_position = false;
    h.origin_x = 0;
    h.origin_y = 0;
    if (extension >= position_record_size) {
        if (read_byte(b) == position_record_tag) {
            h.has_position = true;
            h.origin_x = read_word(b);
            h.origin_y = read_word(b);
            skip_bytes(b, extension - position_record_size);
        } else {
            skip_bytes(b, extension - 1u);
        }
    } else {
        skip_bytes(b, extension);
    }

    h.width = read_word(b);
    h.height = read_word(b);
    const uint32_t n = palette_bytes(h);
    for (uint32_t i = 0; i < n; ++i) h.palette[i] = read_byte(b);
}

void put_byte(BitWriter& w, uint8_t byte) { put_bits(w, 8, byte); }
void put_word(BitWriter& w, uint16_t word) { put_bits(w, 16, word); }

}  // namespace

void read_ku_header(BitReader& b, StoredHeader& header, const CommentSink* comment) {
    try {
        read_fields(b, header, comment);
    } catch (DecodeAbort& abort) {
        if (abort.code == result_data_ends) abort.reason = Reason::header_ends;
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
    if (f.origin_x == 0 && f.origin_y == 0) {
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
