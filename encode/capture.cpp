// SPDX-License-Identifier: MIT
// Screen capture: the save area of the drawing page read back from the planes
// into the CaptureBuffer, one byte per pixel, with the two seed lines above
// the area that the encoding engine looks back into.
//
// CaptureBuffer (in work_block, 402 lines of up to 640 bytes):
//   buffer lines 0, 1        the seed lines
//   buffer line y + 2        area line y, pixel x at byte x
#include <bit>
#include <cstring>

#include "display/pc98.h"
#include "encode/encode.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

// A plane byte spread over 8 pixel bytes: pixel byte k (leftmost first) is
// bit 7 - k of the plane byte, as 0 or 1. Held as the 8 bytes in memory order.
struct SpreadTable {
    uint64_t lane[256];
};

constexpr SpreadTable make_spread_table() {
    SpreadTable t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint64_t v = 0;
        for (unsigned k = 0; k < 8; ++k) {
            const uint64_t bit = (b >> (7 - k)) & 1u;
            // memory byte k of the 64-bit value
            const unsigned shift = std::endian::native == std::endian::little ? 8 * k : 8 * (7 - k);
            v |= bit << shift;
        }
        t.lane[b] = v;
    }
    return t;
}

constexpr SpreadTable spread = make_spread_table();

}  // namespace

void read_planes(const ImageHeader& image, const RunMemory& memory) {
    set_drawing_mode(drawing_mode_clear);
    // All planes in one pass, each pixel byte written once: the same column's
    // byte of every plane spread over its 8 pixels and combined, the first
    // plane read (plane 3 in 16 colours, else plane 2) in the highest bit.
    // This gives the bytes that clearing the area lines and then merging
    // plane by plane would: the clear and the one-plane merge live here.
    const bool sixteen = image.colour_count == 16;
    const uint8_t* plane3 = sixteen ? drawing_plane(3) : nullptr;
    const uint8_t* plane2 = drawing_plane(2);
    const uint8_t* plane1 = drawing_plane(1);
    const uint8_t* plane0 = drawing_plane(0);
    // The settings in locals: the pixel stores could otherwise be taken to
    // change them.
    const uint32_t width = image.width;
    const uint32_t height = image.height;
    const uint32_t origin_y = image.origin_y;
    const uint32_t first_byte = image.origin_x / 8u;
    const uint32_t bytes_per_line = width / 8u;
    uint8_t* line = capture_buffer(memory) + 2u * width;
    for (uint32_t y = 0; y < height; ++y, line += width) {
        const uint32_t offset = (origin_y + y) * plane_line_bytes + first_byte;
        const uint8_t* b2 = plane2 + offset;
        const uint8_t* b1 = plane1 + offset;
        const uint8_t* b0 = plane0 + offset;
        uint8_t* pixel = line;
        if (sixteen) {
            const uint8_t* b3 = plane3 + offset;
            for (uint32_t i = 0; i < bytes_per_line; ++i, pixel += 8) {
                const uint64_t eight = (spread.lane[b3[i]] << 3) | (spread.lane[b2[i]] << 2) |
                                       (spread.lane[b1[i]] << 1) | spread.lane[b0[i]];
                std::memcpy(pixel, &eight, 8);
            }
        } else {
            for (uint32_t i = 0; i < bytes_per_line; ++i, pixel += 8) {
                const uint64_t eight =
                    (spread.lane[b2[i]] << 2) | (spread.lane[b1[i]] << 1) | spread.lane[b0[i]];
                std::memcpy(pixel, &eight, 8);
            }
        }
        // Pixels after the last whole plane byte, had the width no multiple
        // of 8, are cleared as the area lines are before the planes merge in.
        std::memset(pixel, 0, width - 8u * bytes_per_line);
    }
}

void capture_page(const ImageHeader& image, const RunMemory& memory) {
    read_planes(image, memory);
    uint8_t* buffer = capture_buffer(memory);
    const uint32_t width = image.width;
    const uint8_t p0 = buffer[2 * width];
    const uint8_t p1 = buffer[2 * width + 1];
    for (uint32_t i = 0; i < 2 * width; i += 2) {
        buffer[i] = p0;
        buffer[i + 1] = p1;
    }
}

void capture_second_page(const ImageHeader& image, const RunMemory& memory) {
    // The first page of a two-page area always has a full page of lines: its
    // last two lines become the seed lines of the second.
    uint8_t* buffer = capture_buffer(memory);
    const uint32_t width = image.width;
    std::memmove(buffer, buffer + screen_height * width, 2 * width);
    read_planes(image, memory);
}

}  // namespace ku98
