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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// 16 bytes of each plane, the same 16 columns, into their 128 pixel bytes.
// The planes' bits are merged in place, pairs first: P1 with P0 and P3 with
// P2 give the 2-bit values of the even and the odd pixels of each column,
// and these merged give each byte two 4-bit values, those of pixels k and
// k + 4. The halves of those bytes, interleaved column by column, are the
// pixels in order. The 16-bit shifts move bits across bytes only where the
// masks then clear them.
inline void merge(__m128i& high, __m128i& low, int shift, __m128i mask) {
    const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(low, shift), high), mask);
    high = _mm_xor_si128(high, t);
    low = _mm_xor_si128(low, _mm_slli_epi16(t, shift));
}

inline void spread_16_columns(const uint8_t* b3, const uint8_t* b2, const uint8_t* b1, const uint8_t* b0,
                              uint8_t* pixel) {
    const auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    __m128i p3 = b3 != nullptr ? load(b3) : _mm_setzero_si128();
    __m128i p2 = load(b2);
    __m128i p1 = load(b1);
    __m128i p0 = load(b0);
    const __m128i m1 = _mm_set1_epi8(0x55);
    const __m128i m2 = _mm_set1_epi8(0x33);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    merge(p1, p0, 1, m1);  // p1: pixels 0, 2, 4, 6 as P1 P0; p0: pixels 1, 3, 5, 7
    merge(p3, p2, 1, m1);  // the same of P3 P2
    merge(p3, p1, 2, m2);  // p3: pixels 0 and 4; p1: pixels 2 and 6
    merge(p2, p0, 2, m2);  // p2: pixels 1 and 5; p0: pixels 3 and 7
    const __m128i h0 = _mm_and_si128(_mm_srli_epi16(p3, 4), m4), l0 = _mm_and_si128(p3, m4);
    const __m128i h1 = _mm_and_si128(_mm_srli_epi16(p2, 4), m4), l1 = _mm_and_si128(p2, m4);
    const __m128i h2 = _mm_and_si128(_mm_srli_epi16(p1, 4), m4), l2 = _mm_and_si128(p1, m4);
    const __m128i h3 = _mm_and_si128(_mm_srli_epi16(p0, 4), m4), l3 = _mm_and_si128(p0, m4);
    const auto store = [pixel](int at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel + at), v); };
    // Columns 0-7, then 8-15: pixels 0-3 of a column from h0..h3, 4-7 from
    // l0..l3.
    const __m128i a[2] = {_mm_unpacklo_epi8(h0, h1), _mm_unpackhi_epi8(h0, h1)};
    const __m128i b[2] = {_mm_unpacklo_epi8(h2, h3), _mm_unpackhi_epi8(h2, h3)};
    const __m128i c[2] = {_mm_unpacklo_epi8(l0, l1), _mm_unpackhi_epi8(l0, l1)};
    const __m128i d[2] = {_mm_unpacklo_epi8(l2, l3), _mm_unpackhi_epi8(l2, l3)};
    for (int half = 0; half < 2; ++half) {
        const __m128i e0 = _mm_unpacklo_epi16(a[half], b[half]), e1 = _mm_unpackhi_epi16(a[half], b[half]);
        const __m128i f0 = _mm_unpacklo_epi16(c[half], d[half]), f1 = _mm_unpackhi_epi16(c[half], d[half]);
        const int at = 64 * half;
        store(at, _mm_unpacklo_epi32(e0, f0));
        store(at + 16, _mm_unpackhi_epi32(e0, f0));
        store(at + 32, _mm_unpacklo_epi32(e1, f1));
        store(at + 48, _mm_unpackhi_epi32(e1, f1));
    }
}
#endif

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
        uint32_t first = 0;
#if defined(__SSE2__)
        for (; first + 16 <= bytes_per_line; first += 16, pixel += 128)
            spread_16_columns(sixteen ? plane3 + offset + first : nullptr, b2 + first, b1 + first, b0 + first, pixel);
#endif
        if (sixteen) {
            const uint8_t* b3 = plane3 + offset;
            for (uint32_t i = first; i < bytes_per_line; ++i, pixel += 8) {
                const uint64_t eight = (spread.lane[b3[i]] << 3) | (spread.lane[b2[i]] << 2) |
                                       (spread.lane[b1[i]] << 1) | spread.lane[b0[i]];
                std::memcpy(pixel, &eight, 8);
            }
        } else {
            for (uint32_t i = first; i < bytes_per_line; ++i, pixel += 8) {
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
