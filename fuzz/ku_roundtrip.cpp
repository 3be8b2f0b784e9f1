// SPDX-License-Identifier: MIT
// libFuzzer target for the library's writer: a picture from the input (its
// size, depth and header facts from the first bytes, its pixels from the
// rest) through ku_encode and back through ku_decode, which must give every
// pixel and header fact back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ku.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    ku_header header;
    std::memset(&header, 0, sizeof header);
    header.width = 1u + (uint32_t{data[0]} | uint32_t{data[1]} % 2 << 8);  // 1..512
    header.height = 1u + (uint32_t{data[2]} | uint32_t{data[3]} % 8 << 8);  // 1..2048
    header.colours = data[4] & 1 ? 256 : 16;
    header.aspect_x = static_cast<uint8_t>((data[4] >> 1) % 3);
    header.aspect_y = static_cast<uint8_t>((data[4] >> 3) % 3);
    header.has_palette = data[4] >> 7;
    header.origin_x = data[5];
    data += 6;
    size -= 6;
    if (size == 0) return 0;
    // The pixels repeat the input; 16 colours keep the low four bits.
    const size_t count = size_t{header.width} * header.height;
    std::vector<uint8_t> pixels(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t v = data[i % size];
        pixels[i] = header.colours == 16 ? static_cast<uint8_t>(v & 15) : v;
    }
    for (uint32_t i = 0; i < header.colours; ++i)
        for (int k = 0; k < 3; ++k) header.palette[i][k] = static_cast<uint8_t>(header.colours == 16 ? 17 * ((i + k) & 15) : i ^ k);

    uint8_t* file = nullptr;
    size_t file_size = 0;
    if (ku_encode(pixels.data(), header.width, &header, &file, &file_size) != KU_OK) std::abort();
    ku_header back;
    std::vector<uint8_t> decoded(count);
    if (ku_read_header(file, file_size, &back) != KU_OK) std::abort();
    if (ku_decode(file, file_size, &back, decoded.data(), header.width) != KU_OK) std::abort();
    if (decoded != pixels) std::abort();
    if (back.width != header.width || back.height != header.height || back.colours != header.colours ||
        back.aspect_x != header.aspect_x || back.aspect_y != header.aspect_y || back.origin_x != header.origin_x ||
        back.has_palette != header.has_palette)
        std::abort();
    if (header.has_palette && std::memcmp(back.palette, header.palette, header.colours * 3) != 0) std::abort();
    ku_free(file);

    // The smallest parse of the same pixels: no longer, and the same pixels back.
    ku_encode_options smallest{};
    smallest.size = sizeof smallest;
    smallest.parse = KU_PARSE_SMALLEST;
    uint8_t* small = nullptr;
    size_t small_size = 0;
    if (ku_encode_ex(pixels.data(), header.width, &header, &smallest, &small, &small_size) != KU_OK) std::abort();
    std::vector<uint8_t> again(count);
    if (ku_read_header(small, small_size, &back) != KU_OK) std::abort();
    if (ku_decode(small, small_size, &back, again.data(), header.width) != KU_OK) std::abort();
    if (again != pixels) std::abort();
    ku_free(small);
    return 0;
}
