// SPDX-License-Identifier: MIT
// libFuzzer target for the web page's glue, built natively: arbitrary bytes
// through web_decode_rgba, into a buffer just large enough (the colour
// numbers lie in its last quarter and are widened in place) and into one a
// pixel too small, and through a web decoder fed in pieces. Each must give
// ku_decode_ex's result and fault place, and the RGBA of its pixels through
// the palette. Pictures of more than 1 M pixels are read for their header
// only, to keep each run short.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ku.h"

extern "C" {
int web_decode_rgba(const uint8_t* data, size_t size, uint8_t* rgba, size_t rgba_size, size_t* offset);
struct WebDecoder;
WebDecoder* web_decoder_new(uint8_t* rgba, size_t rgba_size);
int web_decoder_feed(WebDecoder* d, const uint8_t* data, size_t size, size_t* offset);
int web_decoder_finish(WebDecoder* d, size_t* offset);
uint32_t web_decoder_rows(const WebDecoder* d);
void web_decoder_free(WebDecoder* d);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The page always passes a real pointer, also for an empty file.
    static const uint8_t nothing = 0;
    if (size == 0) data = &nothing;
    ku_header header;
    size_t header_offset = KU_NO_OFFSET;
    const int header_error = ku_read_header_ex(data, size, &header, &header_offset);
    if (header_error != KU_OK) {
        uint8_t rgba[4];
        size_t offset = 0;
        if (web_decode_rgba(data, size, rgba, sizeof rgba, &offset) != header_error || offset != header_offset)
            std::abort();
        return 0;
    }
    const size_t count = size_t{header.width} * header.height;
    if (count > (size_t{1} << 20)) return 0;

    // The reference: the library's decode, through the palette.
    std::vector<uint8_t> pixels(count);
    size_t expected_offset = KU_NO_OFFSET;
    const int expected = ku_decode_ex(data, size, &header, pixels.data(), header.width, &expected_offset);
    std::vector<uint8_t> expected_rgba(count * 4);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* colour = header.palette[pixels[i]];
        std::memcpy(&expected_rgba[4 * i], colour, 3);
        expected_rgba[4 * i + 3] = 255;
    }

    // Whole, in a buffer of exactly the picture's size, so that the
    // sanitizers see any write or read past it.
    std::vector<uint8_t> rgba(count * 4);
    size_t offset = 0;
    int error = web_decode_rgba(data, size, rgba.data(), rgba.size(), &offset);
    if (error != expected || offset != expected_offset) std::abort();
    if (error == KU_OK && rgba != expected_rgba) std::abort();
    std::vector<uint8_t> small(count * 4 - 1);
    if (web_decode_rgba(data, size, small.data(), small.size(), &offset) != KU_ERROR_BUFFER_SIZE ||
        offset != KU_NO_OFFSET)
        std::abort();

    // In pieces the input's length picks.
    std::vector<uint8_t> rows(count * 4);
    WebDecoder* decoder = web_decoder_new(rows.data(), rows.size());
    if (decoder == nullptr) std::abort();
    const size_t piece = 1 + size % 89;
    error = KU_OK;
    for (size_t at = 0; at < size && error == KU_OK; at += piece)
        error = web_decoder_feed(decoder, data + at, size - at < piece ? size - at : piece, &offset);
    if (error == KU_OK) error = web_decoder_finish(decoder, &offset);
    if (error != expected || offset != expected_offset) std::abort();
    const size_t done = size_t{web_decoder_rows(decoder)} * header.width * 4;
    if (std::memcmp(rows.data(), expected_rgba.data(), error == KU_OK ? rows.size() : 0) != 0) std::abort();
    if (done > rows.size() || (error == KU_OK && done != rows.size())) std::abort();
    web_decoder_free(decoder);
    return 0;
}
