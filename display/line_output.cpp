// SPDX-License-Identifier: MIT
// Line output: decoded lines into the four planes of the drawing page.
//
// Source forms:
//   packed        two pixels a byte, high nibble the left one (whole 16-colour image)
//   pixel a byte  low four bits the colour number (256-colour image, both rings)
// Plane k takes bit k of each pixel's colour number; the leftmost of a plane
// byte's eight pixels is bit 7.
//
// Every writer checks once per line, before touching a plane, that the line
// fits the page and that its source is readable; the inner loops then run
// unchecked over whole groups of pixels.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "codec/cpu_features.h"
#if defined(KU98_CPU_FEATURES)
#include <immintrin.h>
#endif

#include "display/display.h"
#include "display/pc98.h"

namespace ku98 {

namespace {

// The most source bytes a line that fits the screen can read: 80 plane bytes
// of eight pixels each.
constexpr uint32_t max_line_source = plane_line_bytes * 8;

uint32_t origin_plane_cursor(const ImageHeader& image) {
    return plane_line_bytes * image.origin_y + image.origin_x / 8u;
}

// True when a line of `bytes` plane bytes from plane_cursor stays within the
// 400 lines of the page and within the 80 bytes of its screen line.
bool line_fits_page(const LineOutput& out, uint32_t bytes) {
    uint32_t at = out.plane_cursor;
    return at < plane_shown_bytes && bytes <= plane_shown_bytes - at &&
           at % plane_line_bytes + bytes <= plane_line_bytes;
}

// The count source bytes of the line at source_cursor as one contiguous run:
// in place, or gathered into the line output's scratch line when the line
// crosses the ring's end. Null when the line lies outside the decoded area.
// count <= max_line_source.
const uint8_t* source_line(LineOutput& out, const RunMemory& memory, uint32_t count) {
    if (out.ring_mask == unwrapped_positions) {
        return source_in_bounds(out, memory, count) ? out.source_base + out.source_cursor : nullptr;
    }
    static_assert(sizeof out.scratch >= max_line_source);
    uint64_t ring_size = uint64_t{out.ring_mask} + 1;
    uint32_t at = out.source_cursor & out.ring_mask;
    if (at + uint64_t{count} <= ring_size) return out.source_base + at;
    for (uint32_t i = 0; i < count; ++i) out.scratch[i] = out.source_base[(out.source_cursor + i) & out.ring_mask];
    return out.scratch;
}

uint64_t load_le64(const uint8_t* p) {
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
           uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 | uint64_t{p[7]} << 56;
}

uint32_t load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) { return uint64_t{load_be32(p)} << 32 | load_be32(p + 4); }

// Bit k of eight pixel bytes (little-endian in v, the first pixel in the low
// byte) as one plane byte, the first pixel at bit 7. The multiply moves bit 0
// of byte i to bit 63 - i; every other partial product lands on a bit of its
// own below 56 or beyond 63, so nothing carries into the result.
uint8_t gather_pixel_bits(uint64_t v, int k) {
    return static_cast<uint8_t>((((v >> k) & 0x0101010101010101u) * 0x8040201008040201u) >> 56);
}

// Bit k of four pixel bytes as one plane byte, each bit doubled: the first
// pixel in bits 7 and 6.
uint8_t gather_pixel_bits_wide(uint32_t v, int k) {
    uint32_t n = ((((v >> k) & 0x01010101u) * 0x08040201u) >> 24) & 0x0F;  // first pixel at bit 3
    n = (n | n << 2) & 0x33;
    n = (n | n << 1) & 0x55;
    return static_cast<uint8_t>(n | n << 1);
}

// The single-pass packed writer transposes sixteen packed pixels at once.
// In the big-endian word of eight source bytes, bit k of pixel j sits at bit
// 4a + k with a = 15 - j; the planes want it at bit 16k + a, so that plane
// k's two bytes are bits 16k + 15 .. 16k. That is a rotation of the six bits
// of the bit index (a3 a2 a1 a0 k1 k0 -> k1 k0 a3 a2 a1 a0), made of four
// exchanges of two index bits each.
constexpr uint64_t index_swap_mask(int p, int q) {
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) {
        if ((i >> q & 1) && !(i >> p & 1)) m |= uint64_t{1} << i;
    }
    return m;
}

template <int p, int q>
uint64_t swap_index_bits(uint64_t x) {
    constexpr int d = (1 << p) - (1 << q);
    constexpr uint64_t m = index_swap_mask(p, q);
    uint64_t t = (x ^ (x >> d)) & m;
    return x ^ t ^ (t << d);
}

uint64_t transpose_packed16(uint64_t v) {
    v = swap_index_bits<4, 0>(v);
    v = swap_index_bits<2, 0>(v);
    v = swap_index_bits<5, 1>(v);
    return swap_index_bits<3, 1>(v);
}

#if defined(__SSE2__)
// The same exchanges on two words at once, one in each half of a vector.
template <int p, int q>
__m128i swap_index_bits2(__m128i x) {
    constexpr int d = (1 << p) - (1 << q);
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(index_swap_mask(p, q)));
    __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, d)), m);
    return _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, d));
}

__m128i swap_bytes16(__m128i x) { return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)); }

// Thirty-two packed pixels (16 source bytes) to four bytes of each plane.
void write_packed32(const uint8_t* src, uint8_t* const* plane, uint32_t b) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Each half as a big-endian word, as transpose_packed16 takes it.
    v = swap_bytes16(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B));
    v = swap_index_bits2<4, 0>(v);
    v = swap_index_bits2<2, 0>(v);
    v = swap_index_bits2<5, 1>(v);
    v = swap_index_bits2<3, 1>(v);
    // 16-bit field k of each half holds plane k's two bytes, the first in
    // its high byte: put each field's bytes in plane order, then the two
    // halves' fields k side by side.
    v = swap_bytes16(v);
    v = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
    for (int k = 0; k < 4; ++k) {
        uint32_t four = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(plane[k] + b, &four, 4);
        v = _mm_srli_si128(v, 4);
    }
}
#endif

struct PlaneRow {
    uint8_t* plane[4];
};

#if defined(KU98_CPU_FEATURES)
#define KU98_PLANES_GFNI 1
// Sixty-four pixels to eight bytes of each plane, on processors with AVX2
// and the Galois-field instructions. With the pixels a byte each, an affine
// step with the pixels as the matrix turns each run of eight pixels around,
// so that byte k of its word holds bit k of the eight pixels, the first at
// bit 7, which is plane k's byte for them. The steps below take the eight
// runs' words as t0 (runs 0, 1 | 4, 5) and t1 (runs 2, 3 | 6, 7), whose
// bytes 4-7 are 0 since the colour numbers have four bits.
[[gnu::target("avx2,gfni")]] inline __m256i turn_groups(__m256i pixels) {
    return _mm256_gf2p8affine_epi64_epi8(_mm256_set1_epi64x(0x8040201008040201), pixels, 0);
}

[[gnu::target("avx2,gfni")]] void store_plane_groups(__m256i t0, __m256i t1, uint8_t* const* plane, uint32_t b) {
    // Word w: run w's plane bytes, then run w + 2's.
    const __m256i both = _mm256_or_si256(t0, _mm256_slli_epi64(t1, 32));
    // Within each lane, plane k's bytes of its four runs in order.
    const __m256i by_plane = _mm256_shuffle_epi8(
        both, _mm256_setr_epi8(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15, 0, 8, 4, 12, 1, 9, 5, 13, 2,
                               10, 6, 14, 3, 11, 7, 15));
    // Plane k's eight bytes side by side: the lanes' dword k together.
    const __m256i planes = _mm256_permutevar8x32_epi32(by_plane, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    const __m128i p01 = _mm256_castsi256_si128(planes);
    const __m128i p23 = _mm256_extracti128_si256(planes, 1);
    const uint64_t bytes[4] = {static_cast<uint64_t>(_mm_cvtsi128_si64(p01)),
                               static_cast<uint64_t>(_mm_extract_epi64(p01, 1)),
                               static_cast<uint64_t>(_mm_cvtsi128_si64(p23)),
                               static_cast<uint64_t>(_mm_extract_epi64(p23, 1))};
    for (int k = 0; k < 4; ++k) std::memcpy(plane[k] + b, &bytes[k], 8);
}

// Packed pixels: 32 source bytes, spread to a pixel a byte first.
[[gnu::target("avx2,gfni")]] void write_packed64_gfni(const uint8_t* src, uint8_t* const* plane, uint32_t b) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    // Each lane: eight source bytes as sixteen pixels, the first the high nibble.
    store_plane_groups(turn_groups(_mm256_unpacklo_epi8(high, low)), turn_groups(_mm256_unpackhi_epi8(high, low)),
                       plane, b);
}

// A pixel a byte: 64 source bytes, of which bits 3-0 are the colour number.
[[gnu::target("avx2,gfni")]] void write_pixels64_gfni(const uint8_t* src, uint8_t* const* plane, uint32_t b) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), nibble);
    const __m256i c = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32)), nibble);
    store_plane_groups(turn_groups(_mm256_permute2x128_si256(a, c, 0x20)),
                       turn_groups(_mm256_permute2x128_si256(a, c, 0x31)), plane, b);
}

// Read at each line from the C library's record of the processor's
// features, a few loads that ask the processor nothing.
bool has_gfni() { return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(GFNI); }
bool has_avx2() { return CPU_FEATURE_ACTIVE(AVX2); }

// The dither of the 16-byte writer below on thirty-two pixels at once: the
// whole runs of 32 pixels of a line of full plane bytes, from byte 0;
// returns the plane bytes written.
[[gnu::target("avx2")]] inline __m256i lanes32(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

[[gnu::target("avx2")]] inline __m256i at_least32(__m256i level, __m256i threshold) {
    return _mm256_cmpeq_epi8(_mm256_max_epu8(level, threshold), level);
}

// Pixels of a byte each (bits 3-0 the colour number) to the planes, 32 at a
// time by byte masks: the whole runs of 32 pixels of a line of full plane
// bytes, from byte 0; returns the plane bytes written.
[[gnu::target("avx2")]] uint32_t write_pixels_avx2(const uint8_t* src, uint8_t* const* plane, uint32_t full) {
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12,
                                             11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    uint32_t b = 0;
    for (; b + 4 <= full; b += 4) {
        __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * b));
        n = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(n, reverse), 0x4E);
        const uint32_t m[4] = {static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 7))),
                               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 6))),
                               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 5))),
                               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 4)))};
        for (int k = 0; k < 4; ++k) {
            const uint32_t be = __builtin_bswap32(m[k]);
            std::memcpy(plane[k] + b, &be, 4);
        }
    }
    return b;
}

[[gnu::target("avx2")]] uint32_t write_dithered_avx2(const uint8_t* src, uint8_t* const* plane, uint32_t full,
                                                     const DitherThresholds& t) {
    const __m256i blue_at = lanes32(t.blue), red_at = lanes32(t.red);
    const __m256i green0 = lanes32(t.green[0]), green1 = lanes32(t.green[1]), green2 = lanes32(t.green[2]);
    const __m256i three = _mm256_set1_epi8(3), seven = _mm256_set1_epi8(7);
    const __m256i one = _mm256_set1_epi8(1), two = _mm256_set1_epi8(2);
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12,
                                             11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    uint32_t b = 0;
    for (; b + 4 <= full; b += 4) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * b));
        v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, reverse), 0x4E);
        const __m256i blue = _mm256_and_si256(v, three);
        const __m256i red = _mm256_and_si256(_mm256_srli_epi16(v, 2), seven);
        const __m256i green = _mm256_and_si256(_mm256_srli_epi16(v, 5), seven);
        const __m256i minus_level = _mm256_add_epi8(
            _mm256_add_epi8(at_least32(green, green0), at_least32(green, green1)), at_least32(green, green2));
        const __m256i level = _mm256_sub_epi8(_mm256_setzero_si256(), minus_level);
        const __m256i n = _mm256_or_si256(
            _mm256_slli_epi16(level, 2), _mm256_or_si256(_mm256_and_si256(at_least32(red, red_at), two),
                                                         _mm256_and_si256(at_least32(blue, blue_at), one)));
        const uint32_t m[4] = {static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 7))),
                               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 6))),
                               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 5))),
                               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(n, 4)))};
        for (int k = 0; k < 4; ++k) {
            const uint32_t be = __builtin_bswap32(m[k]);
            std::memcpy(plane[k] + b, &be, 4);
        }
    }
    return b;
}
#endif

#if defined(__SSE2__)
// The 256-colour dither on sixteen pixels at once, by comparing each level
// with its cell's threshold. The pixels are taken in reverse order, so that
// a byte mask of the vector reads as two plane bytes with the first pixel at
// bit 15; the thresholds are laid out in that order.
__m128i reverse_bytes(__m128i v) {
    v = _mm_shuffle_epi32(v, 0x1B);                                    // dwords reversed
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);       // words within each dword
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));  // bytes within each word
}

__m128i load16(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// All ones in each byte whose level reaches its threshold.
__m128i at_least(__m128i level, __m128i threshold) {
    return _mm_cmpeq_epi8(_mm_max_epu8(level, threshold), level);
}

void store_be16(uint8_t* p, uint32_t v) {
    const auto be = static_cast<uint16_t>(v << 8 | (v >> 8 & 0xFF));
    std::memcpy(p, &be, 2);
}

// Sixteen pixels of a byte each (bits 3-0 the colour number) to two bytes
// of each plane, from byte b.
void write_pixels16(const uint8_t* src, uint8_t* const* plane, uint32_t b) {
    const __m128i n = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    store_be16(plane[0] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 7))));
    store_be16(plane[1] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 6))));
    store_be16(plane[2] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 5))));
    store_be16(plane[3] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 4))));
}

// Sixteen pixel values dithered to two bytes of each plane, from byte b.
void write_dithered16(const uint8_t* src, uint8_t* const* plane, uint32_t b, const DitherThresholds& t) {
    const __m128i v = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    const __m128i seven = _mm_set1_epi8(7);
    const __m128i blue = _mm_and_si128(v, _mm_set1_epi8(3));
    const __m128i red = _mm_and_si128(_mm_srli_epi16(v, 2), seven);
    const __m128i green = _mm_and_si128(_mm_srli_epi16(v, 5), seven);
    // Each reached green threshold adds -1: the negated sum is the level.
    const __m128i minus_level =
        _mm_add_epi8(_mm_add_epi8(at_least(green, load16(t.green[0])), at_least(green, load16(t.green[1]))),
                     at_least(green, load16(t.green[2])));
    const __m128i level = _mm_sub_epi8(_mm_setzero_si128(), minus_level);
    const __m128i n =
        _mm_or_si128(_mm_slli_epi16(level, 2), _mm_or_si128(_mm_and_si128(at_least(red, load16(t.red)), _mm_set1_epi8(2)),
                                                            _mm_and_si128(at_least(blue, load16(t.blue)), _mm_set1_epi8(1))));
    // Bit k of every colour number to the top of its byte; the bits a 16-bit
    // shift carries over from the lower byte stay below the top.
    store_be16(plane[0] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 7))));
    store_be16(plane[1] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 6))));
    store_be16(plane[2] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 5))));
    store_be16(plane[3] + b, static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(n, 4))));
}
#endif

PlaneRow plane_row(const LineOutput& out) {
    PlaneRow row;
    for (int k = 0; k < 4; ++k) row.plane[k] = drawing_plane(k) + out.plane_cursor;
    return row;
}

// The packed line's plane bytes and source, or false when it is not written.
bool packed_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory, uint32_t* bytes,
                 const uint8_t** source) {
    *bytes = image.limit_width / 8u;
    if (*bytes == 0 || !line_fits_page(out, *bytes)) return false;
    *source = source_line(out, memory, *bytes * 4);
    return *source != nullptr;
}

// Writes one line of one-pixel-a-byte source with the given group gatherer;
// pixels_per_byte is 8 for the plain writer, 4 for the wide one.
template <uint32_t pixels_per_byte, typename Gather>
void write_pixel_bytes(LineOutput& out, const ImageHeader& image, const RunMemory& memory, Gather gather) {
    uint32_t width = image.limit_width;
    uint32_t full = width / pixels_per_byte;
    uint32_t rest = width % pixels_per_byte;
    uint32_t bytes = full + (rest != 0 ? 1 : 0);
    if (bytes == 0 || !line_fits_page(out, bytes)) return;
    const uint8_t* src = source_line(out, memory, width);
    if (!src) return;
    PlaneRow row = plane_row(out);
    uint32_t b = 0;
    if constexpr (pixels_per_byte == 8) {
#if defined(KU98_PLANES_GFNI)
        if (has_gfni()) {
            for (; b + 8 <= full; b += 8) write_pixels64_gfni(src + 8 * b, row.plane, b);
        } else if (has_avx2()) {
            b = write_pixels_avx2(src, row.plane, full);
        }
#endif
#if defined(__SSE2__)
        for (; b + 2 <= full; b += 2) write_pixels16(src + 8 * b, row.plane, b);
#endif
    }
    for (; b < full; ++b) {
        const uint8_t* group = src + b * pixels_per_byte;
        for (int k = 0; k < 4; ++k) row.plane[k][b] = gather(group, k);
    }
    if (rest != 0) {
        // The pixels right of the image's edge read as 0: colour 0 in every plane.
        uint8_t group[8] = {};
        std::memcpy(group, src + full * pixels_per_byte, rest);
        for (int k = 0; k < 4; ++k) row.plane[k][full] = gather(group, k);
    }
}

// Dithers and writes one line of one-pixel-a-byte source in one pass (the
// line's dither_line lives here now, without converting the source): each
// pixel's spread colour number, shifted to its place in the group, is ORed
// into a word that ends up holding the group's four plane bytes. Groups start
// at multiples of four pixels, so pixel j of a group has cell column j % 4.
// Pixels right of the image's edge in the last byte are colour 0.
template <uint32_t pixels_per_byte>
void write_dithered_bytes(LineOutput& out, const ImageHeader& image, const RunMemory& memory) {
    const uint32_t width = image.limit_width;
    const uint32_t full = width / pixels_per_byte;
    const uint32_t rest = width % pixels_per_byte;
    const uint32_t bytes = full + (rest != 0 ? 1 : 0);
    if (bytes == 0 || !line_fits_page(out, bytes)) return;
    const uint8_t* src = source_line(out, memory, width);
    if (!src) return;
    const uint32_t* const row = dither_spread_row(out);
    constexpr uint32_t step = 8 / pixels_per_byte;  // plane bits per pixel
    auto spread = [row](const uint8_t* group, uint32_t j) {
        uint32_t e = row[(j & 3u) * 256 + group[j]];
        if constexpr (step == 2) e |= e >> 1;
        return e >> (step * j);
    };
    PlaneRow planes = plane_row(out);
    auto store = [&planes](uint32_t b, uint32_t acc) {
        planes.plane[0][b] = static_cast<uint8_t>(acc);
        planes.plane[1][b] = static_cast<uint8_t>(acc >> 8);
        planes.plane[2][b] = static_cast<uint8_t>(acc >> 16);
        planes.plane[3][b] = static_cast<uint8_t>(acc >> 24);
    };
    uint32_t b = 0;
#if defined(__SSE2__)
    if constexpr (pixels_per_byte == 8) {
        const DitherThresholds& t = dither_thresholds(out);
#if defined(KU98_PLANES_GFNI)
        if (has_avx2()) b = write_dithered_avx2(src, planes.plane, full, t);
#endif
        for (; b + 2 <= full; b += 2) write_dithered16(src + b * 8, planes.plane, b, t);
    }
#endif
    for (; b < full; ++b) {
        const uint8_t* group = src + b * pixels_per_byte;
        uint32_t acc = 0;
        for (uint32_t j = 0; j < pixels_per_byte; ++j) acc |= spread(group, j);
        store(b, acc);
    }
    if (rest != 0) {
        const uint8_t* group = src + full * pixels_per_byte;
        uint32_t acc = 0;
        for (uint32_t j = 0; j < rest; ++j) acc |= spread(group, j);
        store(full, acc);
    }
}

}  // namespace

bool source_in_bounds(const LineOutput& out, const RunMemory& memory, uint32_t count) {
    if (out.ring_mask != unwrapped_positions) return true;
    uint64_t area = uint64_t{memory.work_paragraphs} * 16;
    return uint64_t{out.source_cursor} + count <= area;
}

// The three-pass writer of the 286 leaves the same planes as the single-pass
// one, which is the faster on the host: the default writer is that one.
void write_packed_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory) {
    write_packed_line_386(out, image, memory);
}

void write_packed_line_386(LineOutput& out, const ImageHeader& image, const RunMemory& memory) {
    uint32_t bytes;
    const uint8_t* src;
    if (!packed_line(out, image, memory, &bytes, &src)) return;
    PlaneRow row = plane_row(out);
    uint32_t b = 0;
#if defined(KU98_PLANES_GFNI)
    if (has_gfni())
        for (; b + 8 <= bytes; b += 8) write_packed64_gfni(src + 4 * b, row.plane, b);
#endif
#if defined(__SSE2__)
    for (; b + 4 <= bytes; b += 4) write_packed32(src + 4 * b, row.plane, b);
#endif
    for (; b + 2 <= bytes; b += 2) {
        uint64_t t = transpose_packed16(load_be64(src + 4 * b));
        for (int k = 0; k < 4; ++k) {
            row.plane[k][b] = static_cast<uint8_t>(t >> (16 * k + 8));
            row.plane[k][b + 1] = static_cast<uint8_t>(t >> (16 * k));
        }
    }
    if (b < bytes) {
        uint64_t t = transpose_packed16(uint64_t{load_be32(src + 4 * b)} << 32);
        for (int k = 0; k < 4; ++k) row.plane[k][b] = static_cast<uint8_t>(t >> (16 * k + 8));
    }
}

void write_pixel_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory) {
    write_pixel_bytes<8>(out, image, memory,
                         [](const uint8_t* group, int k) { return gather_pixel_bits(load_le64(group), k); });
}

void write_pixel_line_wide(LineOutput& out, const ImageHeader& image, const RunMemory& memory) {
    write_pixel_bytes<4>(out, image, memory,
                         [](const uint8_t* group, int k) { return gather_pixel_bits_wide(load_le32(group), k); });
}

void write_dithered_pixel_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory) {
    write_dithered_bytes<8>(out, image, memory);
}

void write_dithered_pixel_line_wide(LineOutput& out, const ImageHeader& image, const RunMemory& memory) {
    write_dithered_bytes<4>(out, image, memory);
}

void write_image_lines(const LineTarget& target) {
    LineOutput& out = target.out;
    out.source_base = target.memory.work_base;
    out.ring_mask = unwrapped_positions;
    // past the two context lines
    out.source_cursor = out.pixel_bytes ? 2u * target.image.width : target.image.width;
    write_more_lines(target);
}

void write_more_lines(const LineTarget& target) {
    LineOutput& out = target.out;
    const ImageHeader& image = target.image;
    const RunMemory& memory = target.memory;
    const uint32_t line_bytes = out.pixel_bytes ? image.width : image.width / 2u;
    out.plane_cursor = origin_plane_cursor(image);
    for (uint32_t i = 0; i < image.height; ++i) {
        out.line_writer(out, image, memory);
        out.plane_cursor += plane_line_bytes;
        out.source_cursor += line_bytes;
    }
}

void write_tall_image(const LineTarget& target, RunFlags flags) {
    ImageHeader& image = target.image;
    uint16_t full_height = image.height;
    image.height = screen_height;
    write_image_lines(target);
    image.height = std::min<uint16_t>(target.memory.lines_beyond_page, screen_height);
    set_display_page(1);
    set_drawing_page(1);
    clear_drawing_page(target.memory, flags);
    write_more_lines(target);
    set_display_page(0);
    set_drawing_page(0);
    // The header keeps describing the whole image for the viewing loop.
    image.height = full_height;
}

void flush_band16(const LineTarget& target, RunFlags) {
    LineOutput& out = target.out;
    const ImageHeader& image = target.image;
    const RunMemory& memory = target.memory;
    --out.bands_left;
    out.lines_written = static_cast<uint16_t>(out.lines_written + out.band_lines);
    for (uint32_t i = 0; i < out.band_lines; ++i) {
        write_pixel_line(out, image, memory);
        out.source_cursor += image.width;
        out.plane_cursor += plane_line_bytes;
    }
    out.flush_threshold += out.band_bytes;
}

// 256-colour output. An image taller than 400 lines is placed as a tall
// 16-colour image is: lines 0 to 399 on page 0, up to 400 more on page 1.

namespace {

// Dithers and writes the line at source_cursor as image line lines_written,
// moving to page 1 when a tall image reaches its line 400. Lines that no page
// holds are passed over.
void write_dithered_line(LineOutput& out, const ImageHeader& image, const RunMemory& memory, BandWriter writer,
                         RunFlags flags) {
    uint32_t y = out.lines_written;
    uint32_t beyond = std::min<uint32_t>(memory.lines_beyond_page, screen_height);
    if (y >= screen_height + beyond) return;
    if (beyond > 0 && y == screen_height) {
        set_display_page(1);
        set_drawing_page(1);
        clear_drawing_page(memory, flags);
        out.plane_cursor = origin_plane_cursor(image);
    }
    if (!source_in_bounds(out, memory, image.width)) return;
    switch (writer) {
    case BandWriter::plain: write_dithered_pixel_line(out, image, memory); break;
    case BandWriter::wide: write_dithered_pixel_line_wide(out, image, memory); break;
    }
}

}  // namespace

void write_image_lines256(const LineTarget& target, RunFlags flags) {
    LineOutput& out = target.out;
    const ImageHeader& image = target.image;
    const RunMemory& memory = target.memory;
    out.lines_written = 0;
    out.source_base = target.memory.work_base;
    out.ring_mask = unwrapped_positions;
    out.source_cursor = 2u * image.width;  // past the two context lines
    out.plane_cursor = origin_plane_cursor(image);
    for (uint32_t i = 0; i < image.height; ++i) {
        write_dithered_line(out, image, memory, BandWriter::plain, flags);
        out.plane_cursor += plane_line_bytes;
        out.source_cursor += image.width;
        ++out.lines_written;
    }
}

void flush_band256(const LineTarget& target, RunFlags flags) {
    LineOutput& out = target.out;
    const ImageHeader& image = target.image;
    const RunMemory& memory = target.memory;
    --out.bands_left;
    for (uint32_t i = 0; i < out.band_lines; ++i) {
        write_dithered_line(out, image, memory, out.band_writer, flags);
        out.source_cursor += image.width;
        out.plane_cursor += plane_line_bytes;
        ++out.lines_written;
    }
    out.flush_threshold += out.band_bytes;
}

}  // namespace ku98
