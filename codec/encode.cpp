// SPDX-License-Identifier: MIT
// The encoding engine. The codes it writes are drawn in codec/format.h.
#include "codec/encode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/check.h"

#include "codec/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#include <immintrin.h>
#endif

namespace ku98 {

namespace {

// The staged bits live in the coder's locals; the top `used` bits of
// `pending` are the bits after the staged bytes.
//
// While the output buffer has room, the bytes are staged in it, from its
// current byte on, and passing them on only tells the bit output where
// they end: no copy. Near the buffer's end they are staged in the
// context's block and passed on through the bit output, which hands the
// full buffer to its flush hook. Either way the block is passed on when it
// is full, at the end of a page, and before the field that could complete
// the output buffer has passed: the buffer then reaches its flush hook at
// the same point between progress passes as field by field.
struct StageWriter {
    uint8_t* out;      // the next staged byte
    uint8_t* limit;    // pass on once out reaches it
    uint64_t pending;
    int used;          // 0..7 between fields
    bool in_place;     // staged in the output buffer itself
};

// The room kept after the limit of a block staged in the output buffer: a
// field moves out on by at most 7 bytes past the limit, and the word stored
// there takes 8 more, so that the buffer is never filled in place.
constexpr int32_t in_place_margin = 16;

// An empty block. The output buffer is complete after 8 * bytes_left bits
// less the up to 7 of its current byte; staging ends one byte before.
StageWriter restage(EncodeContext& ctx) {
    BitWriter& o = *ctx.out;
    const int32_t left = o.bytes_left;
    if (left > 2 * in_place_margin) {
        const int held = 8 - o.bits_left;
        return StageWriter{o.cursor, o.cursor + (left - in_place_margin),
                           static_cast<uint64_t>(o.current_byte) << 56, held, true};
    }
    const auto room = static_cast<uint32_t>(left > 1 ? left - 1 : 0);
    return StageWriter{ctx.staged, ctx.staged + std::min(staging_size, room), 0, 0, false};
}

// Everything staged to the bit output, the last partial byte included. The
// writer goes in and comes back by value, so that the coder's copy can stay
// in registers.
[[gnu::noinline]] StageWriter pass_on_staged(EncodeContext& ctx, StageWriter w) {
    BitWriter& o = *ctx.out;
    if (w.in_place) {
        // The whole bytes are in the buffer already; its current byte is the
        // partial one after them.
        o.bytes_left -= static_cast<int32_t>(w.out - o.cursor);
        o.cursor = w.out;
        o.current_byte = static_cast<uint8_t>(w.pending >> 56);
        o.bits_left = static_cast<int16_t>(8 - w.used);
        return restage(ctx);
    }
    put_bytes(o, ctx.staged, static_cast<uint32_t>(w.out - ctx.staged));
    if (w.used > 0) put_bits(o, w.used, static_cast<uint32_t>(w.pending >> (64 - w.used)));
    return restage(ctx);
}

// Appends the low n bits of value (n 1..56; value below 2^n).
inline void gather(EncodeContext& ctx, StageWriter& w, int n, uint64_t value) {
    w.pending |= value << (64 - w.used - n);
    w.used += n;
    uint64_t high_first = w.pending;
    if constexpr (std::endian::native == std::endian::little) high_first = __builtin_bswap64(high_first);
    std::memcpy(w.out, &high_first, 8);
    const int whole = w.used & ~7;
    w.out += whole / 8;
    // whole is at most 56: no shift by 64.
    w.pending <<= whole;
    w.used &= 7;
    if (w.out >= w.limit) [[unlikely]]
        w = pass_on_staged(ctx, w);
}

// The length code: k one bits and a zero bit, then the low k bits of the
// length, with k = floor(log2 length); 2k + 1 bits in all. encode_page_of
// sends it together with its position code as one field.
struct LengthCode {
    uint64_t bits;
    int length;
};

inline LengthCode length_code(uint32_t length) {
    const int k = static_cast<int>(std::bit_width(length)) - 1;
    return LengthCode{(((uint64_t{1} << (k + 1)) - 2) << k) | (length ^ (uint32_t{1} << k)), 2 * k + 1};
}

// Pair maps: for each source, one bit per unit of the page telling whether
// the unit's two pixels equal the source's two at that distance back. A run
// is then the count of set bits from the unit at P on. The bit of the page's
// last unit is clear in every map, and so are the bits after it, so that a
// count stops one unit short of the end as a run must; measured this way, a
// run is the same number as pixel by pixel.
//
// Distances back, by map: 2 and 4 (the two sources of code 0), width (code
// 1), 2 * width (code 2), width - 1 (code 3), width + 1 (code 4). The map
// `any` has the bits of the units at which some code would copy if a colour
// run were open there (code 0 offered, its source chosen at that unit).
constexpr int map_count = 6;

struct Maps {
    uint64_t* same[map_count];
    uint64_t* any;
};

Maps maps_of(const EncodeContext& ctx) {
    Maps m;
    for (int i = 0; i < map_count; ++i) m.same[i] = ctx.maps + size_t{ctx.map_words} * i;
    m.any = ctx.maps + size_t{ctx.map_words} * map_count;
    return m;
}

// Bits of a map from bit `unit` on; at least the lowest 57 are the map's.
inline uint64_t map_bits(const uint64_t* map, uint32_t unit) {
    if constexpr (std::endian::native == std::endian::little) {
        // The bytes of the words in memory are the map's bits in order.
        uint64_t bits;
        std::memcpy(&bits, reinterpret_cast<const uint8_t*>(map) + unit / 8, 8);
        return bits >> (unit % 8);
    } else {
        const uint32_t word = unit / 64;
        const uint32_t shift = unit % 64;
        // (x << 1) << (63 - shift) is x << (64 - shift), and 0 for shift 0.
        return (map[word] >> shift) | ((map[word + 1] << 1) << (63 - shift));
    }
}
constexpr uint32_t map_bits_sure = 57;

// The set bits of a map from bit `unit` on, up to the first clear one.
inline uint32_t map_run(const uint64_t* map, uint32_t unit) {
    uint32_t run = 0;
    for (;;) {
        const auto ones = static_cast<uint32_t>(std::countr_one(map_bits(map, unit + run)));
        if (ones < map_bits_sure) return run + ones;
        run += map_bits_sure;
    }
}

#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#define KU_WIDE_MAPS 1
// The bits of a whole word of units (64, pixels x on) in 32-unit rounds
// with 256-bit compares, where the processor has them.
struct WordBits {
    uint64_t same[map_count];
    uint64_t back_same;
};

#define KU_WIDE [[gnu::target("avx2")]]
KU_WIDE [[gnu::always_inline]] inline __m256i wide_load(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
// The units' compares in order: packing works within each 128-bit half,
// the quarters are put back in place after.
KU_WIDE [[gnu::always_inline]] inline uint64_t wide_bits(__m256i c0, __m256i c1) {
    return static_cast<uint64_t>(
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(c0, c1), 0xD8))));
}
KU_WIDE [[gnu::always_inline]] inline __m256i wide_swapped(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi16(v, 8), _mm256_srli_epi16(v, 8));
}

KU_WIDE [[gnu::noinline]] void wide_word_bits(const uint8_t* x, const uint32_t* distance, WordBits& out) {
    out = WordBits{};
    for (uint32_t k = 0; k < 64; k += 32, x += 64) {
        const __m256i a0 = wide_load(x);
        const __m256i a1 = wide_load(x + 32);
        const __m256i b0 = wide_load(x - 2);
        const __m256i b1 = wide_load(x + 30);
        out.same[0] |= wide_bits(_mm256_cmpeq_epi16(a0, b0), _mm256_cmpeq_epi16(a1, b1)) << k;
        for (int m = 1; m < map_count; ++m) {
            const uint8_t* y = x - distance[m];
            out.same[m] |= wide_bits(_mm256_cmpeq_epi16(a0, wide_load(y)), _mm256_cmpeq_epi16(a1, wide_load(y + 32)))
                           << k;
        }
        out.back_same |=
            wide_bits(_mm256_cmpeq_epi16(b0, wide_swapped(b0)), _mm256_cmpeq_epi16(b1, wide_swapped(b1))) << k;
    }
}
#undef KU_WIDE

bool wide_maps() {
#if defined(KU98_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return __builtin_cpu_supports("avx2");
#endif
}
#endif

// The maps of one page, units from `start` to `end`.
void build_pair_maps(const Maps& maps, const uint8_t* pixels, uint32_t start, uint32_t end, uint32_t width,
                     bool narrow = false) {
    const uint32_t distance[map_count] = {2, 4, width, 2 * width, width - 1, width + 1};
    // A one-pixel-wide page has no pixel up and to the right: code 3 would
    // copy from the pixel being written, which the format cannot mean.
    const bool no_up_right = width == 1;
    const uint32_t units = (end - start) / 2;
    const uint32_t words = (units + 63) / 64;
#if !defined(KU_WIDE_MAPS)
    static_cast<void>(narrow);
#else
    const bool wide = !narrow && wide_maps();
#endif
    for (uint32_t w = 0; w < words; ++w) {
        uint64_t same[map_count] = {};
        uint64_t back_same = 0;  // the two pixels before the unit are equal
        const uint32_t first = w * 64;
        const uint32_t count = std::min<uint32_t>(64, units - first);
        uint32_t k = 0;
#if defined(KU_WIDE_MAPS)
        if (wide && count == 64) {
            WordBits b;
            wide_word_bits(pixels + start + 2 * first, distance, b);
            for (int m = 0; m < map_count; ++m) same[m] = b.same[m];
            back_same = b.back_same;
            k = 64;
        }
#endif
#if defined(__SSE2__)
        // 16 units (32 pixels) a round: pixel pairs compared as 16-bit lanes.
        const auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
        const auto pairs_same = [&load](__m128i a0, __m128i a1, const uint8_t* y) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_packs_epi16(_mm_cmpeq_epi16(a0, load(y)), _mm_cmpeq_epi16(a1, load(y + 16))))));
        };
        // A lane of the pixels two back holds the pair before the unit; it
        // equals itself with its bytes swapped when they are equal.
        const auto swapped = [](__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); };
        const uint32_t d2 = distance[2], d3 = distance[3], d4 = distance[4], d5 = distance[5];
        for (; k + 16 <= count; k += 16) {
            const uint8_t* x = pixels + start + 2 * (first + k);
            const __m128i a0 = load(x);
            const __m128i a1 = load(x + 16);
            const __m128i b0 = load(x - 2);
            const __m128i b1 = load(x + 14);
            same[0] |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(
                           _mm_packs_epi16(_mm_cmpeq_epi16(a0, b0), _mm_cmpeq_epi16(a1, b1)))))
                       << k;
            same[1] |= pairs_same(a0, a1, x - 4) << k;
            same[2] |= pairs_same(a0, a1, x - d2) << k;
            same[3] |= pairs_same(a0, a1, x - d3) << k;
            same[4] |= pairs_same(a0, a1, x - d4) << k;
            same[5] |= pairs_same(a0, a1, x - d5) << k;
            back_same |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(
                             _mm_packs_epi16(_mm_cmpeq_epi16(b0, swapped(b0)), _mm_cmpeq_epi16(b1, swapped(b1))))))
                         << k;
        }
#endif
        for (; k < count; ++k) {
            const uint8_t* x = pixels + start + 2 * (first + k);
            for (int m = 0; m < map_count; ++m) {
                const uint8_t* y = x - distance[m];
                if (x[0] == y[0] && x[1] == y[1]) same[m] |= uint64_t{1} << k;
            }
            if (x[-2] == x[-1]) back_same |= uint64_t{1} << k;
        }
        if (no_up_right) same[4] = 0;
        for (int m = 0; m < map_count; ++m) maps.same[m][w] = same[m];
        maps.any[w] = (back_same & same[0]) | (~back_same & same[1]) | same[2] | same[3] | same[4] | same[5];
    }
    // The last unit never joins a run; nothing after it is read as set.
    const uint32_t last = units - 1;
    for (int m = 0; m < map_count; ++m) {
        maps.same[m][last / 64] &= ~(uint64_t{1} << (last % 64));
        maps.same[m][words] = 0;
    }
    maps.any[last / 64] &= ~(uint64_t{1} << (last % 64));
    maps.any[words] = 0;
}

// The five runs at a unit (pixel P) from the maps: the longest run and its
// code, equal runs going to the lowest code; run 0 when every run is 0. Code
// 0 is not offered right after a code-0 copy. A run is counted from the
// maps, a word of units at a time, rather than pixel by pixel.
struct Choice {
    uint32_t run;
    int code;
};

[[gnu::always_inline]] inline Choice measure_by_maps(const Maps& maps, const uint8_t* here, uint32_t unit,
                                                     bool offer_zero) {
    // Both maps of code 0 are read and the one of its source chosen after:
    // the next unit's bits then do not wait for the load of the pixels.
    const bool back_same = here[-2] == here[-1];
    const uint64_t zero_bits = back_same ? map_bits(maps.same[0], unit) : map_bits(maps.same[1], unit);
    const uint64_t* const code_maps[position_count] = {back_same ? maps.same[0] : maps.same[1], maps.same[2],
                                                       maps.same[3], maps.same[4], maps.same[5]};
    // Each run as the mask of its trailing ones: the longest run is the width
    // of all masks together, and its code the lowest whose mask is that one.
    const auto trailing = [](uint64_t x) { return x & ~(x + 1); };
    const uint64_t ones[position_count] = {trailing(zero_bits & (offer_zero ? ~uint64_t{0} : 0)),
                                           trailing(map_bits(code_maps[1], unit)),
                                           trailing(map_bits(code_maps[2], unit)),
                                           trailing(map_bits(code_maps[3], unit)),
                                           trailing(map_bits(code_maps[4], unit))};
    const uint64_t longest = (ones[0] | ones[1]) | (ones[2] | ones[3]) | ones[4];
    if (longest >> (map_bits_sure - 1) == 0) [[likely]] {
        const int code = ones[0] == longest ? 0 : ones[1] == longest ? 1 : ones[2] == longest ? 2
                       : ones[3] == longest ? 3 : 4;
        return Choice{static_cast<uint32_t>(std::bit_width(longest)), code};
    }
    // Runs that may go past the bits at hand: counted on over the maps.
    Choice best{0, 0};
    for (int code = 0; code < position_count; ++code) {
        uint32_t run = static_cast<uint32_t>(std::bit_width(ones[code]));
        if (run >= map_bits_sure) run = map_run(code_maps[code], unit);
        if (run > best.run) best = Choice{run, code};
    }
    return best;
}

// Whether a colour run open at the unit goes on: no code copies there.
inline bool no_copy_at(const Maps& maps, uint32_t unit) { return (maps.any[unit / 64] >> (unit % 64) & 1) == 0; }

// The colour code of each list index, from the table in codec/format.h.
template <uint32_t n>
struct ColourCodeTable {
    uint16_t bits[n];
    uint8_t length[n];
};

template <uint32_t n>
constexpr ColourCodeTable<n> make_colour_codes(Depth depth) {
    ColourCodeTable<n> t{};
    for (uint32_t i = 0; i < n; ++i) {
        const ColourCode code = colour_code(i, depth);
        t.bits[i] = code.bits;
        t.length[i] = code.length;
    }
    return t;
}

constexpr ColourCodeTable<16> colour_codes16 = make_colour_codes<16>(Depth::colours16);
constexpr ColourCodeTable<256> colour_codes256 = make_colour_codes<256>(Depth::colours256);

#if defined(__SSE2__)
// Byte masks of the list update, by colour or by the index found; only the
// vector form of the update reads them.
struct ListMasks {
    alignas(16) uint8_t every_byte[16][16];  // every byte the colour
    alignas(16) uint8_t front[16][16];       // byte 0 the colour, the rest 0
    alignas(16) uint8_t moved[16][16];       // FFh in bytes 1..index
    alignas(16) uint8_t kept[16][16];        // FFh in the bytes after index
};

constexpr ListMasks make_list_masks() {
    ListMasks m{};
    for (int v = 0; v < 16; ++v)
        for (int k = 0; k < 16; ++k) {
            m.every_byte[v][k] = static_cast<uint8_t>(v);
            m.front[v][k] = k == 0 ? static_cast<uint8_t>(v) : 0;
            m.moved[v][k] = k >= 1 && k <= v ? 0xFF : 0;
            m.kept[v][k] = k > v ? 0xFF : 0;
        }
    return m;
}

constexpr ListMasks list_masks = make_list_masks();
#endif

// Finds the colour in a 16-entry move-to-front list, moves it to the front
// (the entries before it each one place back) and returns its old index. A
// list always holds every colour; should the colour be missing, the last
// entry gives way.
inline uint32_t move_to_front16(uint8_t* list, uint8_t colour) {
#if defined(__SSE2__)
    const __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list));
    const __m128i wanted = _mm_load_si128(reinterpret_cast<const __m128i*>(list_masks.every_byte[colour & 0x0F]));
    const auto found = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(entries, wanted)));
    const uint32_t index = found != 0 ? static_cast<uint32_t>(std::countr_zero(found)) : 15;
    // Places 1..index take the entry before them, the places after index
    // keep theirs, place 0 takes the colour.
    const __m128i moved = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(list_masks.moved[index])),
                                        _mm_slli_si128(entries, 1));
    const __m128i kept =
        _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(list_masks.kept[index])), entries);
    const __m128i front = _mm_load_si128(reinterpret_cast<const __m128i*>(list_masks.front[colour & 0x0F]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(list), _mm_or_si128(_mm_or_si128(moved, kept), front));
    return index;
#else
    uint32_t index = 0;
    while (index < 15 && list[index] != colour) ++index;
    std::memmove(list + 1, list, index);
    list[0] = colour;
    return index;
#endif
}

// The same for a 256-entry list, which always holds every colour.
inline uint32_t move_to_front256(uint8_t* list, uint8_t colour) {
    uint32_t index = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(colour));
    for (;; index += 16) {
        const __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + index));
        const auto found = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(entries, wanted)));
        if (found != 0) {
            index += static_cast<uint32_t>(std::countr_zero(found));
            break;
        }
        if (index == 240) {
            index = 255;
            break;
        }
    }
#else
    while (index < 255 && list[index] != colour) ++index;
#endif
    std::memmove(list + 1, list, index);
    list[0] = colour;
    return index;
}

// A colour's index in its context's list, the list updated; its code goes
// out together with the rest of its unit's field.
template <Depth depth>
struct DepthCodes;

template <>
struct DepthCodes<Depth::colours16> {
    static constexpr int list_shift = 4;
    static constexpr const ColourCodeTable<16>& codes = colour_codes16;
    static uint32_t index(uint8_t* table, uint8_t context, uint8_t v) {
        return move_to_front16(table + (static_cast<uint32_t>(context & 0x0F) << list_shift), v);
    }
};

template <>
struct DepthCodes<Depth::colours256> {
    static constexpr int list_shift = 8;
    static constexpr const ColourCodeTable<256>& codes = colour_codes256;
    static uint32_t index(uint8_t* table, uint8_t context, uint8_t v) {
        return move_to_front256(table + (static_cast<uint32_t>(context) << list_shift), v);
    }
};

// A page the coders take: whole units, and at least two (the first opens
// with a copy of the seed lines, the last is coded as colours), and maps
// with room for them.
inline void check_page(const EncodeContext& ctx, uint32_t width, uint32_t pixel_count) {
    KU_CHECK(pixel_count % 2 == 0 && pixel_count >= 4 && width >= 1);
    KU_CHECK(pixel_count / 2 + 64 <= size_t{ctx.map_words} * 64);
}

// The first page's first unit as colours, which tells the decoder what the
// seed lines hold; the commands after it code the unit once more.
template <Depth depth>
[[gnu::always_inline]] inline void gather_seed_unit(EncodeContext& ctx, StageWriter& w, const uint8_t* pixels,
                                                    uint32_t start) {
    using Codes = DepthCodes<depth>;
    constexpr const auto& codes = Codes::codes;
    uint8_t* const table = ctx.colour_table;
    const uint32_t first = Codes::index(table, 0, pixels[start]);
    const uint32_t second = Codes::index(table, pixels[start], pixels[start + 1]);
    gather(ctx, w, codes.length[first], codes.bits[first]);
    gather(ctx, w, codes.length[second], codes.bits[second]);
}

// A copy: the position code and the length code as one field.
[[gnu::always_inline]] inline void gather_copy(EncodeContext& ctx, StageWriter& w, int code, uint32_t run) {
    const LengthCode length = length_code(run);
    gather(ctx, w, position_code_length[code] + length.length,
           (uint64_t{position_code_bits[code]} << length.length) | length.bits);
}

// The field of a unit's two colour codes at p and its length; the lists
// are updated.
template <Depth depth>
[[gnu::always_inline]] inline int gather_unit_colours(uint8_t* table, const uint8_t* pixels, uint32_t p,
                                                      uint32_t& field) {
    using Codes = DepthCodes<depth>;
    constexpr const auto& codes = Codes::codes;
    const uint32_t first = Codes::index(table, pixels[p - 1], pixels[p]);
    const uint32_t second = Codes::index(table, pixels[p], pixels[p + 1]);
    field = (uint32_t{codes.bits[first]} << codes.length[second]) | codes.bits[second];
    return codes.length[first] + codes.length[second];
}

// The page ends inside a colour run; the next page or the stream's end
// bits close it.
[[gnu::always_inline]] inline void end_page_in_run(EncodeContext& ctx, StageWriter& w, int last,
                                                   const EncodeProgress& progress) {
    w = pass_on_staged(ctx, w);
    ctx.last_position_code = last;
    ctx.colour_run_open = true;
    if (progress.page_end != nullptr) progress.page_end(progress.context);
}

template <Depth depth>
[[gnu::always_inline]] inline void encode_page_of(EncodeContext& ctx, const uint8_t* pixels, uint32_t width,
                                                  uint32_t pixel_count, bool first_page) {
    check_page(ctx, width, pixel_count);
    uint8_t* const table = ctx.colour_table;
    const uint32_t start = 2 * width;
    const uint32_t end = start + pixel_count;
    const EncodeProgress progress = ctx.progress;
    uint32_t p = start;
    uint32_t unit = 0;  // (p - start) / 2, carried along: the next measure waits for it
    int last = ctx.last_position_code;
    const Maps maps = maps_of(ctx);
    StageWriter w = restage(ctx);
    build_pair_maps(maps, pixels, start, end, width, ctx.generic_build);
    // The P from which on pass wants its next call; a pass that comes
    // earlier would only find nothing due.
    uint32_t due = progress.pass != nullptr ? 0 : ~uint32_t{0};
    const auto pass = [&progress, &due](uint32_t at) {
        if (at >= due) [[unlikely]] {
            progress.pass(progress.context, at);
            if (progress.due != nullptr) due = *progress.due;
        }
    };

    if (first_page) {
        gather_seed_unit<depth>(ctx, w, pixels, start);
        last = -1;
    }

    // A later page continues the colour run that the page before left open,
    // from the test whether it goes on; no position code stands before it.
    bool resume_run = ctx.colour_run_open;
    ctx.colour_run_open = false;
    // The measurement at p; after a closed run it is the one that closed it.
    Choice choice{0, 0};
    bool measured = false;

    for (;;) {
        if (!resume_run) {
            if (!measured) choice = measure_by_maps(maps, pixels + p, unit, last != 0);
            measured = false;
            if (choice.run > 0) {
                gather_copy(ctx, w, choice.code, choice.run);
                p += 2 * choice.run;
                unit += choice.run;
                last = choice.code;
                pass(p);
                continue;
            }
            // No source gives a copy: the repeated position code opens a run.
            gather(ctx, w, position_code_length[last], position_code_bits[last]);
            last = -1;
        }
        // The colour run: each unit but the page's last is followed by 1 when
        // another unit follows, 0 when a copy does.
        bool write_unit = !resume_run;
        resume_run = false;
        // A unit's two colour codes and the bit after it go out as one field
        // (at most 29 bits).
        uint32_t field = 0;
        int field_length = 0;
        for (;;) {
            if (write_unit) {
                field_length = gather_unit_colours<depth>(table, pixels, p, field);
                p += 2;
                ++unit;
                if (p == end) {
                    gather(ctx, w, field_length, field);
                    end_page_in_run(ctx, w, last, progress);
                    return;
                }
            }
            write_unit = true;
            // Within a colour run code 0 is always offered; where the map
            // shows that no code copies, all five runs are 0.
            const bool run_ends = !no_copy_at(maps, unit);
            if (run_ends) choice = measure_by_maps(maps, pixels + p, unit, true);
            gather(ctx, w, field_length + 1, (uint64_t{field} << 1) | (run_ends ? 0u : 1u));
            field = 0;
            field_length = 0;
            if (run_ends) break;
        }
        pass(p);
        measured = true;
    }
}

// The smallest parse: the page as a shortest path over the units, each
// step a copy (any length up to the run at its source) or a unit coded as
// colours, its cost the bits it takes. The states at a unit are the code of
// the copy just made (the next copy must take another code, and that code
// again opens a colour run) or "in a colour run" (any code may follow). A
// colour's cost depends on the move-to-front lists, which depend on the
// path. For 16 colours the search keeps, at each state, the two cheapest
// paths whose lists differ, each with its lists, and prices a unit's
// colours on the lists of the path that codes them (the beam below). For
// 256 colours, and pages too large for the beam, the costs are taken from
// the lists as the path found before leaves them (first the path of colours
// everywhere), and the search is made twice. The stream is then written
// with the lists as they really go, so that it is valid whatever the
// search assumed.
namespace smallest {

constexpr int states = position_count + 1;  // after a copy of code 0..4, or in a colour run
constexpr int in_run = position_count;
constexpr uint32_t unreachable = 0xFFFFFFFF;

struct Step {
    uint32_t from;    // the unit the step starts at
    int8_t state;     // the state it starts from
};

// The lengths tried for a copy of `run` units from unit u: the whole run,
// and the shorter ones that end where a copy of another code reaches
// further than this one would (a stop anywhere else only makes way for a
// copy that ends within its reach, which costs more bits than going on, or
// for colours, which cost more than the copy): every such length up to 16,
// then the longest of each length code size, whose lengths all cost the
// same. `stops` is the code's list of such units: at each unit the last one
// at or before it (0 for none).
template <typename F>
inline void each_length(const uint32_t* stops, uint32_t u, uint32_t run, F&& f) {
    if (run > 1) {
        for (uint32_t t = stops[u + std::min<uint32_t>(run - 1, 16)]; t > u; t = stops[t - 1]) f(t - u);
        for (uint32_t first = 17, last = 31; first < run; first = last + 1, last = last * 2 + 1) {
            const uint32_t t = stops[u + std::min(last, run - 1)];
            if (t >= u + first) f(t - u);
        }
    }
    f(run);
}

inline uint32_t length_bits(uint32_t l) { return 2 * (static_cast<uint32_t>(std::bit_width(l)) - 1) + 1; }

// What the search of one page works on and finds.
struct Parse {
    const uint8_t* pixels;
    uint32_t start;                           // the pixel of unit 0
    uint32_t units;
    bool first_page;
    int first_state;                          // the state the path starts in
    std::vector<uint32_t> runs;               // the run of each code at each unit
    std::vector<uint32_t> stops;              // per code, where its copies may stop short (each_length)
    std::vector<uint8_t> lists;               // the lists as the page begins
    std::vector<uint32_t> colour_cost;        // a unit's cost as colours, estimated
    std::vector<uint8_t> as_colours;          // whether the path found codes the unit as colours
    std::vector<uint32_t> cost;               // the cheapest cost of each unit and state
    std::vector<Step> step;                   // the step that reaches it
    std::vector<std::pair<uint32_t, int>> path;  // (unit the step ends at, state it ends in)
};

inline size_t at(uint32_t u, int s) { return size_t{u} * states + static_cast<size_t>(s); }

// The runs of each code at each unit (code 0's source chosen there),
// counted from the page's end back: a run at a unit is one more than the run
// of the same source at the next unit when the unit matches, else 0.
[[gnu::always_inline]] inline void measure_runs(Parse& parse, const Maps& maps) {
    parse.runs.assign(size_t{parse.units} * position_count, 0);
    uint32_t* const runs = parse.runs.data();
    const uint8_t* const pixels = parse.pixels;
    const uint32_t start = parse.start;
    uint32_t run[map_count] = {};  // of each map, from the unit after u
    for (uint32_t u = parse.units; u-- > 0;) {
        for (int m = 0; m < map_count; ++m) run[m] = (maps.same[m][u / 64] >> (u % 64) & 1) != 0 ? run[m] + 1 : 0;
        const uint8_t* here = pixels + start + 2 * u;
        uint32_t* const at_u = runs + size_t{u} * position_count;
        at_u[0] = here[-2] == here[-1] ? run[0] : run[1];
        for (int c = 1; c < position_count; ++c) at_u[c] = run[c + 1];
    }
}

// The units where a copy may stop short, for each_length: those where
// another code reaches further than the copy of this code that runs through
// them.
[[gnu::always_inline]] inline void find_stops(Parse& parse) {
    const uint32_t units = parse.units;
    const uint32_t* const runs = parse.runs.data();
    parse.stops.assign(size_t{units} * position_count, 0);
    uint32_t* const stops = parse.stops.data();
    uint32_t last[position_count] = {};
    for (uint32_t u = 0; u < units; ++u) {
        const uint32_t* const at_u = runs + size_t{u} * position_count;
        uint32_t end = u, next_end = u;  // the two furthest ends of any code
        int furthest = -1;
        for (int c = 0; c < position_count; ++c) {
            const uint32_t e = u + at_u[c];
            if (e > end) {
                next_end = end;
                end = e;
                furthest = c;
            } else if (e > next_end) {
                next_end = e;
            }
        }
        for (int c = 0; c < position_count; ++c) {
            const uint32_t other = c == furthest ? next_end : end;
            if (at_u[c] > 0 && other > u + at_u[c]) last[c] = u;
            stops[static_cast<size_t>(c) * units + u] = last[c];
        }
    }
}

// What a unit costs as colours, from a copy of the lists carried along
// a path: every unit coded as colours, then the path found.
template <Depth depth>
[[gnu::always_inline]] inline void estimate_colour_costs(Parse& parse) {
    constexpr const auto& codes = DepthCodes<depth>::codes;
    constexpr uint32_t list_size = depth == Depth::colours16 ? 16 : 256;
    const uint8_t* const pixels = parse.pixels;
    const uint32_t start = parse.start;
    const uint32_t units = parse.units;
    const uint8_t* const as_colours = parse.as_colours.data();
    uint32_t* const colour_cost = parse.colour_cost.data();
    std::vector<uint8_t> t = parse.lists;
    for (uint32_t u = 0; u < units; ++u) {
        const uint32_t p = start + 2 * u;
        uint8_t* l1 = t.data() + static_cast<uint32_t>(pixels[p - 1] & (list_size - 1)) * list_size;
        uint8_t* l2 = t.data() + static_cast<uint32_t>(pixels[p] & (list_size - 1)) * list_size;
        if (as_colours[u]) {
            const uint32_t a = depth == Depth::colours16 ? move_to_front16(l1, pixels[p]) : move_to_front256(l1, pixels[p]);
            const uint32_t b = depth == Depth::colours16 ? move_to_front16(l2, pixels[p + 1])
                                                         : move_to_front256(l2, pixels[p + 1]);
            colour_cost[u] = codes.length[a] + codes.length[b];
        } else {
            // Not coded as colours on that path: its cost as the lists stand.
            uint32_t a = 0, b = 0;
            while (a + 1 < list_size && l1[a] != pixels[p]) ++a;
            while (b + 1 < list_size && l2[b] != pixels[p + 1]) ++b;
            if (l1 == l2) {
                // One list for both: the first colour moves to its front first.
                if (pixels[p + 1] == pixels[p])
                    b = 0;
                else if (b < a)
                    ++b;
            }
            colour_cost[u] = codes.length[a] + codes.length[b];
        }
    }
}

// The cheapest way to stand at unit u before a copy of each code, and the
// state it is from.
[[gnu::always_inline]] inline void cheapest_before_copy(const uint32_t* cost, bool first_page, uint32_t u,
                                                        uint32_t* base, int8_t* base_state) {
    for (int c = 0; c < position_count; ++c) {
        base[c] = unreachable;
        base_state[c] = -1;
        if (u == 0 && first_page) {
            base[c] = 0;
            continue;
        }
        for (int s = 0; s < states; ++s) {
            if (s == c) continue;  // the same code again would open a run
            const uint32_t v = cost[at(u, s)];
            if (v < base[c]) {
                base[c] = v;
                base_state[c] = static_cast<int8_t>(s);
            }
        }
    }
}

// Every copy from unit u, of each code and of the lengths tried.
[[gnu::always_inline]] inline void relax_copies(uint32_t* cost, Step* step, const uint32_t* runs, const uint32_t* stops,
                                                uint32_t units, uint32_t u, const uint32_t* base,
                                                const int8_t* base_state) {
    for (int c = 0; c < position_count; ++c) {
        if (base[c] == unreachable) continue;
        const uint32_t run = runs[size_t{u} * position_count + c];
        if (run == 0) continue;
        const uint32_t code_cost = static_cast<uint32_t>(position_code_length[c]);
        each_length(stops + static_cast<size_t>(c) * units, u, run, [&](uint32_t l) {
            const uint32_t v = base[c] + code_cost + length_bits(l);
            const size_t to = at(u + l, c);
            if (v < cost[to]) {
                cost[to] = v;
                step[to] = Step{u, base_state[c]};
            }
        });
    }
}

// Unit u as colours, and the bit after it: in a run, or opening one with
// the code of the copy before.
[[gnu::always_inline]] inline void relax_colour_unit(uint32_t* cost, Step* step, uint32_t colour_cost, uint32_t u) {
    const size_t to = at(u + 1, in_run);
    const uint32_t unit_cost = colour_cost + 1;
    if (cost[at(u, in_run)] != unreachable && cost[at(u, in_run)] + unit_cost < cost[to]) {
        cost[to] = cost[at(u, in_run)] + unit_cost;
        step[to] = Step{u, in_run};
    }
    for (int c = 0; c < position_count; ++c) {
        const uint32_t from = cost[at(u, c)];
        if (from == unreachable) continue;
        const uint32_t v = from + static_cast<uint32_t>(position_code_length[c]) + unit_cost;
        if (v < cost[to]) {
            cost[to] = v;
            step[to] = Step{u, static_cast<int8_t>(c)};
        }
    }
}

// The cheapest cost of every unit and state, with the colour costs as
// estimated; out of line, as the page coder calls it twice.
[[gnu::noinline]] void search(Parse& parse) {
    uint32_t* const cost = parse.cost.data();
    Step* const step = parse.step.data();
    const uint32_t* const runs = parse.runs.data();
    const uint32_t* const stops = parse.stops.data();
    const uint32_t* const colour_cost = parse.colour_cost.data();
    const uint32_t units = parse.units;
    const bool first_page = parse.first_page;
    std::fill(parse.cost.begin(), parse.cost.end(), unreachable);
    // The first page begins after the unit that seeds the lines: a copy
    // must come first, of any code. A later page resumes its run.
    if (first_page) {
        // State -1 is kept as "after a copy of no code": no run may open.
    } else {
        cost[at(0, in_run)] = 0;
    }
    for (uint32_t u = 0; u < units; ++u) {
        uint32_t base[position_count];
        int8_t base_state[position_count];
        cheapest_before_copy(cost, first_page, u, base, base_state);
        relax_copies(cost, step, runs, stops, units, u, base, base_state);
        relax_colour_unit(cost, step, colour_cost[u], u);
    }
}

// The path back from the end, which is always inside a colour run.
[[gnu::always_inline]] inline void trace(Parse& parse) {
    parse.path.clear();
    std::fill(parse.as_colours.begin(), parse.as_colours.end(), 0);
    uint32_t u = parse.units;
    int s = in_run;
    while (u > 0) {
        parse.path.emplace_back(u, s);
        const Step back = parse.step[at(u, s)];
        if (s == in_run) parse.as_colours[u - 1] = 1;
        u = back.from;
        s = back.state;
        if (u == 0) break;
    }
    KU_CHECK(u == 0 && s == parse.first_state);
    std::reverse(parse.path.begin(), parse.path.end());
}

// The beam, for 16 colours: each state at each unit keeps the two cheapest
// paths to it whose lists differ, each with its own lists, so that a unit's
// colours are priced exactly on the lists of the path that codes them. A
// list of 16 colours is 16 nibbles of a word, the front in the lowest; the
// 16 lists of a path are a table, shared by every path that reaches a state
// by copies from it and freed once no path holds it. Paths are told apart
// by a hash of their lists: two tables alike by chance only cost the search
// a path, never the stream its validity, as the stream is written with the
// real lists.
namespace beam {

constexpr uint32_t width = 2;                     // paths kept per state
constexpr uint32_t per_unit = states * width;
constexpr uint32_t no_entry = 0xFFFFFFFF;
// The beam keeps about 190 bytes a unit (24 MB for 640 x 400) and the
// tables in use; a larger page is searched over estimated colour costs.
constexpr uint32_t most_pixels = 1u << 19;

constexpr uint64_t nibble_ones = 0x1111111111111111ull;

// The place of a colour in a list that holds it.
inline uint32_t find(uint64_t list, uint32_t colour) {
    const uint64_t x = list ^ (colour * nibble_ones);
    // The lowest zero nibble of x is flagged exactly (a borrow only runs up).
    const uint64_t zero = (x - nibble_ones) & ~x & (nibble_ones << 3);
    return static_cast<uint32_t>(std::countr_zero(zero)) >> 2;
}

// The list with the colour at place i moved to the front.
inline uint64_t to_front(uint64_t list, uint32_t colour, uint32_t i) {
    const uint64_t before = (uint64_t{1} << (4 * i)) - 1;
    const uint64_t through = (before << 4) | 0xF;
    return (list & ~through) | ((list & before) << 4) | colour;
}

inline uint64_t list_hash(uint64_t list, uint32_t context) {
    uint64_t h = (list + (uint64_t{context} + 1) * 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

struct Table {
    uint64_t list[16];
};

// The tables, each with its hash and the count of entries that hold it.
class Tables {
public:
    explicit Tables(uint32_t reserve) {
        tables_.reserve(reserve);
        hash_.reserve(reserve);
        holders_.reserve(reserve);
    }
    uint32_t make(const Table& t, uint64_t hash) {
        uint32_t id;
        if (!free_.empty()) {
            id = free_.back();
            free_.pop_back();
            tables_[id] = t;
            hash_[id] = hash;
            holders_[id] = 0;
        } else {
            id = static_cast<uint32_t>(tables_.size());
            tables_.push_back(t);
            hash_.push_back(hash);
            holders_.push_back(0);
        }
        return id;
    }
    void hold(uint32_t id) { ++holders_[id]; }
    void release(uint32_t id) {
        if (--holders_[id] == 0) free_.push_back(id);
    }
    const Table& operator[](uint32_t id) const { return tables_[id]; }
    uint64_t hash(uint32_t id) const { return hash_[id]; }
    size_t most_held() const { return tables_.size(); }

private:
    std::vector<Table> tables_;
    std::vector<uint64_t> hash_;
    std::vector<uint32_t> holders_;
    std::vector<uint32_t> free_;
};

// The entries: per unit, state and rank (cheapest first) a path's cost, its
// table and the entry it comes from.
struct Entry {
    uint32_t cost = unreachable;
    uint32_t table = 0;
    uint32_t from = no_entry;
};

// A path offered to the two entries of a state at `at`: kept when among the
// two cheapest of distinct lists.
inline void offer(Entry* entries, Tables& tables, size_t at, uint32_t cost, uint32_t table, uint64_t hash,
                  uint32_t from) {
    Entry* const slot = entries + at;
    if (cost >= slot[1].cost) return;  // not below the second (which may be empty)
    const Entry fresh{cost, table, from};
    if (slot[0].cost == unreachable) {
        slot[0] = fresh;
        tables.hold(table);
        return;
    }
    if (tables.hash(slot[0].table) == hash) {
        if (cost < slot[0].cost) {
            tables.hold(table);
            tables.release(slot[0].table);
            slot[0] = fresh;
        }
        return;
    }
    tables.hold(table);
    if (slot[1].cost != unreachable) tables.release(slot[1].table);
    if (cost < slot[0].cost) {
        slot[1] = slot[0];
        slot[0] = fresh;
    } else {
        slot[1] = fresh;
    }
}

// A path standing at the unit being searched.
struct Here {
    uint32_t cost;
    uint32_t table;
    uint32_t entry;  // no_entry for the start of the first page
    int state;
    uint64_t hash;
};

// A unit as colours on one path's lists.
struct Coded {
    uint32_t cost;
    uint32_t from;  // the index in `here`
};

// The search; the path into parse.path.
[[gnu::noinline]] void search(Parse& parse) {
    constexpr const auto& codes = DepthCodes<Depth::colours16>::codes;
    const uint32_t units = parse.units;
    const uint8_t* const pixels = parse.pixels;
    const uint32_t start = parse.start;
    const uint32_t* const runs = parse.runs.data();
    const uint32_t* const stops = parse.stops.data();
    const size_t entry_count = size_t{units + 1} * per_unit;
    std::vector<Entry> entry_store(entry_count);
    Entry* const e = entry_store.data();
    Tables tables(4096);

    // The lists as the page begins, after the seed unit on the first page.
    Table first{};
    uint64_t first_hash = 0;
    for (uint32_t c = 0; c < 16; ++c) {
        uint64_t list = 0;
        for (uint32_t k = 0; k < 16; ++k) list |= uint64_t{parse.lists[size_t{c} * 16 + k] & 0x0Fu} << (4 * k);
        first.list[c] = list;
    }
    if (parse.first_page) {
        const uint32_t a = pixels[start], b = pixels[start + 1];
        first.list[0] = to_front(first.list[0], a, find(first.list[0], a));
        first.list[a] = to_front(first.list[a], b, find(first.list[a], b));
    }
    for (uint32_t c = 0; c < 16; ++c) first_hash ^= list_hash(first.list[c], c);
    const uint32_t first_table = tables.make(first, first_hash);
    tables.hold(first_table);
    if (!parse.first_page) {
        // A later page starts inside the colour run the page before left.
        const size_t at = size_t{in_run} * width;
        e[at].cost = 0;
        e[at].table = first_table;
    }

    for (uint32_t u = 0; u < units; ++u) {
        // The paths at u, cheapest first.
        Here here[per_unit];
        uint32_t n = 0;
        const bool opening = u == 0 && parse.first_page;
        if (opening) {
            here[n++] = Here{0, first_table, no_entry, -1, first_hash};
        } else {
            for (uint32_t k = 0; k < per_unit; ++k) {
                const size_t at = size_t{u} * per_unit + k;
                const uint32_t cost = e[at].cost;
                if (cost == unreachable) continue;
                const uint32_t table = e[at].table;
                Here h{cost, table, static_cast<uint32_t>(at), static_cast<int>(k / width), tables.hash(table)};
                uint32_t i = n++;
                while (i > 0 && here[i - 1].cost > h.cost) {
                    here[i] = here[i - 1];
                    --i;
                }
                here[i] = h;
            }
        }

        // Copies from u, from the two cheapest paths of distinct lists in
        // the states that may stand before each code.
        for (int c = 0; c < position_count; ++c) {
            const uint32_t run = runs[size_t{u} * position_count + c];
            if (run == 0) continue;
            const uint32_t code_cost = static_cast<uint32_t>(position_code_length[c]);
            uint32_t bases = 0;
            uint64_t first_base_hash = 0;
            for (uint32_t i = 0; i < n && bases < width; ++i) {
                const Here& b = here[i];
                if (b.state == c) continue;
                if (bases == 1 && b.hash == first_base_hash) continue;
                first_base_hash = b.hash;
                ++bases;
                if (bases == 2) {
                    offer(e, tables, size_t{u + run} * per_unit + static_cast<size_t>(c) * width,
                          b.cost + code_cost + length_bits(run), b.table, b.hash, b.entry);
                    continue;
                }
                each_length(stops + static_cast<size_t>(c) * units, u, run, [&](uint32_t l) {
                    const uint32_t to = u + l;
                    offer(e, tables, size_t{to} * per_unit + static_cast<size_t>(c) * width,
                          b.cost + code_cost + length_bits(l), b.table, b.hash, b.entry);
                });
            }
        }

        // Unit u as colours on each path's own lists (the first page opens
        // with a copy).
        if (!opening) {
            const uint32_t p = start + 2 * u;
            const uint32_t c1 = pixels[p - 1], a = pixels[p], b = pixels[p + 1];
            Coded coded[per_unit];
            for (uint32_t k = 0; k < n; ++k) {
                const Table& t = tables[here[k].table];
                const uint32_t i = find(t.list[c1], a);
                uint32_t j = find(t.list[a], b);
                // One list for both: the first colour is at its front by then.
                if (c1 == a) j = b == a ? 0 : j < i ? j + 1 : j;
                const uint32_t announce = here[k].state == in_run ? 0u
                                                                  : static_cast<uint32_t>(position_code_length[here[k].state]);
                Coded x{here[k].cost + announce + codes.length[i] + codes.length[j] + 1, k};
                uint32_t r = k;
                while (r > 0 && coded[r - 1].cost > x.cost) {
                    coded[r] = coded[r - 1];
                    --r;
                }
                coded[r] = x;
            }
            // The two cheapest whose lists after the unit differ.
            const size_t to = size_t{u + 1} * per_unit + size_t{in_run} * width;
            uint32_t kept = 0;
            uint64_t kept_hash = 0;
            uint64_t kept_parent = 0;
            for (uint32_t k = 0; k < n && kept < width; ++k) {
                const Here& from = here[coded[k].from];
                if (kept == 1 && from.hash == kept_parent) continue;
                Table t = tables[from.table];
                uint64_t hash = from.hash ^ list_hash(t.list[c1], c1);
                t.list[c1] = to_front(t.list[c1], a, find(t.list[c1], a));
                if (a != c1) {
                    hash ^= list_hash(t.list[c1], c1) ^ list_hash(t.list[a], a);
                }
                t.list[a] = to_front(t.list[a], b, find(t.list[a], b));
                hash ^= list_hash(t.list[a], a);
                if (kept == 1 && hash == kept_hash) continue;
                const uint32_t id = tables.make(t, hash);
                tables.hold(id);
                e[to + kept] = Entry{coded[k].cost, id, from.entry};
                kept_hash = hash;
                kept_parent = from.hash;
                ++kept;
            }
        }

        // The paths at u are done with.
        for (uint32_t k = 0; k < n; ++k) tables.release(here[k].table);
    }

    // The path back from the cheapest entry at the end, inside a colour run;
    // it ends at the first page's start or at the later page's first entry.
    const uint32_t end = units * per_unit + in_run * width;
    KU_CHECK(e[end].cost != unreachable);
    parse.path.clear();
    for (uint32_t at = end; at != no_entry; at = e[at].from) {
        const uint32_t u = at / per_unit;
        if (u == 0) break;
        parse.path.emplace_back(u, static_cast<int>(at % per_unit / width));
    }
    std::reverse(parse.path.begin(), parse.path.end());
}

}  // namespace beam

// The stream along the path, with the lists as they really go.
template <Depth depth>
[[gnu::always_inline]] inline void write_path(EncodeContext& ctx, const Parse& parse) {
    using Codes = DepthCodes<depth>;
    constexpr const auto& codes = Codes::codes;
    uint8_t* const table = ctx.colour_table;
    const uint8_t* const pixels = parse.pixels;
    const uint32_t start = parse.start;
    const EncodeProgress progress = ctx.progress;
    StageWriter w = restage(ctx);
    const auto colour = [table](uint8_t context, uint8_t v) { return Codes::index(table, context, v); };
    if (parse.first_page) gather_seed_unit<depth>(ctx, w, pixels, start);
    ctx.colour_run_open = false;
    int state = parse.first_state;
    uint32_t u = 0;
    for (const auto& [to, next] : parse.path) {
        if (next == in_run) {
            // A unit as colours: the bit that ends the unit before it (1, the
            // run goes on) or the code that opens the run.
            if (state == in_run) {
                if (u > 0 || !parse.first_page) gather(ctx, w, 1, 1);
            } else {
                gather(ctx, w, position_code_length[state], position_code_bits[state]);
            }
            const uint32_t p = start + 2 * u;
            const uint32_t a = colour(pixels[p - 1], pixels[p]);
            const uint32_t b = colour(pixels[p], pixels[p + 1]);
            gather(ctx, w, codes.length[a] + codes.length[b],
                   (uint64_t{codes.bits[a]} << codes.length[b]) | codes.bits[b]);
        } else {
            // A copy: after a run, the 0 that closes it first.
            if (state == in_run && (u > 0 || !parse.first_page)) gather(ctx, w, 1, 0);
            const uint32_t length = to - u;
            KU_CHECK(next != state && length >= 1 && length <= parse.runs[size_t{u} * position_count + next]);
            gather_copy(ctx, w, next, length);
            if (progress.pass != nullptr) progress.pass(progress.context, start + 2 * to);
        }
        state = next;
        u = to;
    }
    w = pass_on_staged(ctx, w);
    ctx.last_position_code = -1;
    ctx.colour_run_open = true;
    if (progress.page_end != nullptr) progress.page_end(progress.context);
}

}  // namespace smallest

template <Depth depth>
void encode_page_smallest_of(EncodeContext& ctx, const uint8_t* pixels, uint32_t width, uint32_t pixel_count,
                             bool first_page) {
    using namespace smallest;
    check_page(ctx, width, pixel_count);
    constexpr uint32_t list_size = depth == Depth::colours16 ? 16 : 256;
    constexpr uint32_t table_size = list_size * list_size;
    Parse parse;
    parse.pixels = pixels;
    parse.start = 2 * width;
    parse.units = pixel_count / 2;
    parse.first_page = first_page;
    parse.first_state = first_page ? -1 : in_run;
    const Maps maps = maps_of(ctx);
    build_pair_maps(maps, pixels, parse.start, parse.start + pixel_count, width);
    measure_runs(parse, maps);
    find_stops(parse);

    parse.lists.assign(ctx.colour_table, ctx.colour_table + table_size);
    if (depth == Depth::colours16 && pixel_count <= beam::most_pixels) {
        beam::search(parse);
        write_path<depth>(ctx, parse);
        return;
    }
    parse.colour_cost.assign(parse.units, 0);
    parse.as_colours.assign(parse.units, 1);
    parse.cost.assign(size_t{parse.units + 1} * states, 0);
    parse.step.assign(size_t{parse.units + 1} * states, Step{});
    // The costs from the lists along a path of colours everywhere, then
    // along the path found.
    estimate_colour_costs<depth>(parse);
    search(parse);
    KU_CHECK(parse.cost[at(parse.units, in_run)] != unreachable);
    trace(parse);
    estimate_colour_costs<depth>(parse);
    search(parse);
    trace(parse);
    write_path<depth>(ctx, parse);
}

}  // namespace

// The save's parse, built for any x86-64 processor and, where the
// processor has them, with its later instructions (bit field shifts and
// counts without the shift register, three-operand vector code).
[[gnu::noinline]] void save_parse(EncodeContext& ctx, const uint8_t* pixels, uint32_t width, uint32_t pixel_count,
                                  bool first_page) {
    switch (ctx.depth) {
    case Depth::colours16: encode_page_of<Depth::colours16>(ctx, pixels, width, pixel_count, first_page); break;
    case Depth::colours256: encode_page_of<Depth::colours256>(ctx, pixels, width, pixel_count, first_page); break;
    }
}

#if defined(KU_WIDE_MAPS)
[[gnu::target("popcnt,avx,avx2,bmi,bmi2,lzcnt")]] [[gnu::noinline]] void save_parse_later(
    EncodeContext& ctx, const uint8_t* pixels, uint32_t width, uint32_t pixel_count, bool first_page) {
    switch (ctx.depth) {
    case Depth::colours16: encode_page_of<Depth::colours16>(ctx, pixels, width, pixel_count, first_page); break;
    case Depth::colours256: encode_page_of<Depth::colours256>(ctx, pixels, width, pixel_count, first_page); break;
    }
}

bool later_build() {
#if defined(KU98_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) &&
           CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(LZCNT);
#else
    return __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt");
#endif
}
#endif

void encode_page(EncodeContext& ctx, const uint8_t* pixels, uint32_t width, uint32_t pixel_count, bool first_page) {
    // The search keeps about 120 bytes a unit; a page larger than this is
    // coded as the PC-98 program codes it.
    constexpr uint32_t smallest_most_pixels = 1u << 23;
    if (ctx.smallest && pixel_count <= smallest_most_pixels) {
        switch (ctx.depth) {
        case Depth::colours16: encode_page_smallest_of<Depth::colours16>(ctx, pixels, width, pixel_count, first_page); break;
        case Depth::colours256: encode_page_smallest_of<Depth::colours256>(ctx, pixels, width, pixel_count, first_page); break;
        }
        return;
    }
#if defined(KU_WIDE_MAPS)
    if (!ctx.generic_build && later_build()) {
        save_parse_later(ctx, pixels, width, pixel_count, first_page);
        return;
    }
#endif
    save_parse(ctx, pixels, width, pixel_count, first_page);
}

}  // namespace ku98
