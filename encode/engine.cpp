// The encoding engine: the pixels of one page of the save area, as the
// CaptureBuffer holds them, become copy commands and colour runs.
//
// The CaptureBuffer is one linear sequence of pixels; area pixel (x, y) has
// the index (y + 2) * width + x, so one line up is width pixels back and the
// sources reach into the seed lines without a special case. P, the next pixel
// to code, is always the first pixel of a unit (two pixels); E is the index
// just past the page's last pixel.
//
// Position codes, most significant bit first:
//   00   code 0  P - 2 when pixels P - 2 and P - 1 are equal, else P - 4
//   01   code 1  P - width          (one line up)
//   10   code 2  P - 2 * width      (two lines up)
//   110  code 3  P - width + 1      (one line up, one to the right)
//   111  code 4  P - width - 1      (one line up, one to the left)
//
// Length code of L >= 1 units: k one bits, a zero bit, then the low k bits of
// L, with k = floor(log2 L).
//
// Colour code of index i in the context colour's move-to-front list:
//   1 + 1 bit     i = 0..1
//   00 + 1 bit    i = 2..3
//   010 + 2 bits  i = 4..7
//   011 + 3 bits  i = 8..15
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "display/pc98.h"
#include "encode/encode.h"
#include "runtime/console.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

EncoderState encoder;

namespace {

constexpr int position_count = 5;
constexpr uint8_t position_code_bits[position_count] = {0b00, 0b01, 0b10, 0b110, 0b111};
constexpr int position_code_length[position_count] = {2, 2, 2, 3, 3};

constexpr uint8_t progress_dot = '.';
constexpr uint8_t progress_mark = 0xDB;  // half-width katakana ro on the PC-98
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t line_feed = 0x0A;
constexpr uint32_t lines_per_mark = 5;
constexpr uint8_t esc_key_bit = 0x01;  // key group 0

// The engine's bits are staged in a block of whole bytes and handed on to
// put_bits, in order, so that a field goes in without a test whether a word
// is complete. The writer lives in the page coder's locals; the top `used`
// bits of `pending` are the bits after the staged bytes.
//
// The block is handed on when it is full, at the end of a page, and before
// the field that could complete file_buffer has passed: the buffer then goes
// to the file at the same point between ESC checks as field by field.
constexpr uint32_t staging_size = 4096;
uint8_t staged[staging_size + 8];  // 8 more for the store of a last word

struct StageWriter {
    uint8_t* out;      // the next staged byte
    uint8_t* limit;    // hand on once out reaches it
    uint64_t pending;
    int used;          // 0..7 between fields
};

// An empty block. The file buffer is complete after 8 * bytes_left bits less
// the up to 7 of its current byte; staging ends one byte before.
StageWriter restage() {
    const auto room = static_cast<uint32_t>(bit_stream.bytes_left > 1 ? bit_stream.bytes_left - 1 : 0);
    return StageWriter{staged, staged + std::min(staging_size, room), 0, 0};
}

// Everything staged to put_bits, the last partial byte included. The writer
// goes in and comes back by value, so that the coder's copy can stay in
// registers.
[[gnu::noinline]] StageWriter hand_on_gathered(StageWriter w) {
    put_bytes(staged, static_cast<uint32_t>(w.out - staged));
    if (w.used > 0) put_bits(w.used, static_cast<uint32_t>(w.pending >> (64 - w.used)));
    return restage();
}

// Appends the low n bits of value (n 1..56; value below 2^n).
inline void gather(StageWriter& w, int n, uint64_t value) {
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
        w = hand_on_gathered(w);
}

// The length code: k one bits and a zero bit, then the low k bits of the
// length, with k = floor(log2 length); 2k + 1 bits in all.
struct LengthCode {
    uint64_t bits;
    int length;
};

inline LengthCode length_code(uint32_t length) {
    const int k = static_cast<int>(std::bit_width(length)) - 1;
    return LengthCode{(((uint64_t{1} << (k + 1)) - 2) << k) | (length ^ (uint32_t{1} << k)), 2 * k + 1};
}

// The place of the first differing pixel among eight compared as one word.
inline uint32_t first_difference(uint64_t diff) {
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
    return static_cast<uint32_t>(bit) / 8;
}

// The run from pixel i on, pixels 0..i - 1 of run and source being known to
// be equal: the pairs before the first differing pixel, but never the last
// unit of the page (r pixels from run on).
uint32_t run_from(const uint8_t* run, const uint8_t* source, uint32_t r, uint32_t i) {
#if defined(__SSE2__)
    const auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const auto equal = [&](uint32_t k) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(run + k), load(source + k))));
    };
    // 64 pixels a round while they all match, then the 16 that hold the
    // first difference.
    while (i + 64 <= r) {
        const __m128i same = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(load(run + i), load(source + i)),
                          _mm_cmpeq_epi8(load(run + i + 16), load(source + i + 16))),
            _mm_and_si128(_mm_cmpeq_epi8(load(run + i + 32), load(source + i + 32)),
                          _mm_cmpeq_epi8(load(run + i + 48), load(source + i + 48))));
        if (_mm_movemask_epi8(same) != 0xFFFF) break;
        i += 64;
    }
    while (i + 16 <= r) {
        const uint32_t same = equal(i);
        if (same != 0xFFFF) return (i + static_cast<uint32_t>(std::countr_one(same))) / 2;
        i += 16;
    }
#endif
    while (i + 8 <= r) {
        uint64_t a, b;
        std::memcpy(&a, run + i, 8);
        std::memcpy(&b, source + i, 8);
        if (a != b) return (i + first_difference(a ^ b)) / 2;
        i += 8;
    }
    for (; i < r; ++i)
        if (run[i] != source[i]) return i / 2;
    return r / 2 - 1;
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
constexpr uint32_t max_units = capture_buffer_size / 2;
constexpr uint32_t map_words = max_units / 64 + 2;  // one word more for reads past the last bit
uint64_t map_same[map_count][map_words];
uint64_t map_any[map_words];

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

// The maps of one page, units from `start` to `end`.
void build_pair_maps(const uint8_t* pixels, uint32_t start, uint32_t end, uint32_t width) {
    const uint32_t distance[map_count] = {2, 4, width, 2 * width, width - 1, width + 1};
    const uint32_t units = (end - start) / 2;
    const uint32_t words = (units + 63) / 64;
    for (uint32_t w = 0; w < words; ++w) {
        uint64_t same[map_count] = {};
        uint64_t back_same = 0;  // the two pixels before the unit are equal
        const uint32_t first = w * 64;
        const uint32_t count = std::min<uint32_t>(64, units - first);
        uint32_t k = 0;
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
        for (int m = 0; m < map_count; ++m) map_same[m][w] = same[m];
        map_any[w] = (back_same & same[0]) | (~back_same & same[1]) | same[2] | same[3] | same[4] | same[5];
    }
    // The last unit never joins a run; nothing after it is read as set.
    const uint32_t last = units - 1;
    for (int m = 0; m < map_count; ++m) {
        map_same[m][last / 64] &= ~(uint64_t{1} << (last % 64));
        map_same[m][words] = 0;
    }
    map_any[last / 64] &= ~(uint64_t{1} << (last % 64));
    map_any[words] = 0;
}

// The five runs at a unit (pixel P) from the maps: the longest run and its
// code, equal runs going to the lowest code; run 0 when every run is 0. Code
// 0 is not offered right after a code-0 copy. The runs are not kept in
// run_lengths one by one: nothing reads them while a page is coded, and at
// its end they are 0.
struct Choice {
    uint32_t run;
    int code;
};

[[gnu::always_inline]] inline Choice measure_by_maps(const uint8_t* here, uint32_t unit, bool offer_zero) {
    // Both maps of code 0 are read and the one of its source chosen after:
    // the next unit's bits then do not wait for the load of the pixels.
    const bool back_same = here[-2] == here[-1];
    const uint64_t zero_bits =
        back_same ? map_bits(map_same[0], unit) : map_bits(map_same[1], unit);
    const uint64_t* const code_maps[position_count] = {back_same ? map_same[0] : map_same[1], map_same[2],
                                                       map_same[3], map_same[4], map_same[5]};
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
inline bool no_copy_at(uint32_t unit) { return (map_any[unit / 64] >> (unit % 64) & 1) == 0; }


// One progress mark, printed when P has reached the next fifth line.
[[gnu::noinline, gnu::cold]] void progress_mark_due(uint32_t* next_mark, uint32_t width, uint32_t* marks) {
    put_console_char(progress_mark);
    ++*marks;
    *next_mark += lines_per_mark * width;
}

// One progress mark when P has reached the next fifth line, at most one a
// pass; then the ESC key, held down, ends the save.
inline void progress_and_escape(uint32_t p, uint32_t* next_mark, uint32_t width, uint32_t* marks) {
    if (p >= *next_mark) [[unlikely]]
        progress_mark_due(next_mark, width, marks);
    if (key_group_state(0) & esc_key_bit) [[unlikely]]
        abandon_save(text::msg_esc_abort);
}

// The colour code of each list index: the range's prefix and the index
// within the range.
struct ColourCodeTable {
    uint8_t bits[16];
    uint8_t length[16];
};

constexpr ColourCodeTable make_colour_codes() {
    ColourCodeTable t{};
    for (uint32_t i = 0; i < 16; ++i) {
        if (i < 2) {
            t.bits[i] = static_cast<uint8_t>(0b10 | i);
            t.length[i] = 2;
        } else if (i < 4) {
            t.bits[i] = static_cast<uint8_t>(i - 2);
            t.length[i] = 3;
        } else if (i < 8) {
            t.bits[i] = static_cast<uint8_t>((0b010u << 2) | (i - 4));
            t.length[i] = 5;
        } else {
            t.bits[i] = static_cast<uint8_t>((0b011u << 3) | (i - 8));
            t.length[i] = 6;
        }
    }
    return t;
}

constexpr ColourCodeTable colour_codes = make_colour_codes();

// Byte masks of the list update, by colour or by the index found.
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

// Finds the colour in a 16-entry move-to-front list, moves it to the front
// (the entries before it each one place back) and returns its old index. A
// list always holds every colour; should the colour be missing, the last
// entry gives way.
inline uint32_t move_to_front(uint8_t* list, uint8_t colour) {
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

}  // namespace

ColourCode code_colour(uint8_t context, uint8_t colour) {
    uint8_t* list = memory.colour_table + (static_cast<uint32_t>(context & 0x0F) << image.bits_per_pixel);
    const uint32_t index = move_to_front(list, colour);
    return ColourCode{colour_codes.bits[index], colour_codes.length[index]};
}

uint32_t measure_run(uint32_t p, uint32_t s, uint32_t r) {
    const uint8_t* pixels = capture_buffer();
    return run_from(pixels + p, pixels + s, r, 0);
}

void write_length(uint32_t length) {
    const LengthCode code = length_code(length);
    // The ones and the zero, then the low bits: two fields of at most 32.
    const int k = code.length / 2;
    put_bits(k + 1, static_cast<uint32_t>(code.bits >> k));
    if (k > 0) put_bits(k, static_cast<uint32_t>(code.bits & ((uint64_t{1} << k) - 1)));
}

void write_colour(uint8_t context, uint8_t colour) {
    const ColourCode code = code_colour(context, colour);
    put_bits(code.length, code.bits);
}

void encode_page(int page_code) {
    const uint8_t* pixels = capture_buffer();
    uint8_t* table = memory.colour_table;
    const int list_shift = image.bits_per_pixel;
    const uint32_t width = image.width;
    const uint32_t height = image.height;
    const uint32_t start = 2 * width;
    const uint32_t end = start + width * height;
    const uint32_t marks_due = height / lines_per_mark;
    uint32_t marks = 0;
    uint32_t next_mark = start;  // the first pixel of area line 5 * marks
    uint32_t p = start;
    uint32_t unit = 0;  // (p - start) / 2, carried along: the next measure waits for it
    int last = encoder.last_position_code;
    StageWriter w = restage();
    build_pair_maps(pixels, start, end, width);

    // A colour's code in its context's list; the list is updated.
    const auto colour = [&](uint8_t context, uint8_t v) {
        uint8_t* list = table + (static_cast<uint32_t>(context & 0x0F) << list_shift);
        return move_to_front(list, v);
    };

    if (page_code != 1) {
        // The first unit as colours tells the decoder what the seed lines hold;
        // the commands below code it once more.
        const uint32_t first = colour(0, pixels[start]);
        const uint32_t second = colour(pixels[start], pixels[start + 1]);
        gather(w, colour_codes.length[first], colour_codes.bits[first]);
        gather(w, colour_codes.length[second], colour_codes.bits[second]);
        last = -1;
    }

    // A second page continues the colour run that the first page left open,
    // from the test whether it goes on; no position code stands before it.
    bool resume_run = encoder.colour_run_open;
    encoder.colour_run_open = false;
    // The measurement at p; after a closed run it is the one that closed it.
    Choice choice{0, 0};
    bool measured = false;

    for (;;) {
        if (!resume_run) {
            if (!measured) choice = measure_by_maps(pixels + p, unit, last != 0);
            measured = false;
            if (choice.run > 0) {
                // The position code and the length code as one field.
                const int code = choice.code;
                const uint32_t run = choice.run;
                const LengthCode length = length_code(run);
                gather(w, position_code_length[code] + length.length,
                       (uint64_t{position_code_bits[code]} << length.length) | length.bits);
                p += 2 * run;
                unit += run;
                last = code;
                progress_and_escape(p, &next_mark, width, &marks);
                continue;
            }
            // No source gives a copy: the repeated position code opens a run.
            gather(w, position_code_length[last], position_code_bits[last]);
            last = -1;
        }
        // The colour run: each unit but the page's last is followed by 1 when
        // another unit follows, 0 when a copy does.
        bool write_unit = !resume_run;
        resume_run = false;
        // A unit's two colour codes and the bit after it go out as one field.
        uint32_t field = 0;
        int field_length = 0;
        for (;;) {
            if (write_unit) {
                const uint32_t first = colour(pixels[p - 1], pixels[p]);
                const uint32_t second = colour(pixels[p], pixels[p + 1]);
                field = (uint32_t{colour_codes.bits[first]} << colour_codes.length[second]) |
                        colour_codes.bits[second];
                field_length = colour_codes.length[first] + colour_codes.length[second];
                p += 2;
                ++unit;
                if (p == end) {
                    // The page ends inside the run; the next page or the
                    // stream's end bits close it.
                    gather(w, field_length, field);
                    w = hand_on_gathered(w);
                    encoder.last_position_code = last;
                    encoder.colour_run_open = true;
                    // The last measure, at the last unit, finds no run.
                    for (uint32_t& run : encoder.run_lengths) run = 0;
                    for (; marks < marks_due; ++marks) put_console_char(progress_mark);
                    put_console_char(carriage_return);
                    put_console_char(line_feed);
                    return;
                }
            }
            write_unit = true;
            // Within a colour run code 0 is always offered; where the map
            // shows that no code copies, all five runs are 0.
            const bool run_ends = !no_copy_at(unit);
            if (run_ends) choice = measure_by_maps(pixels + p, unit, true);
            gather(w, field_length + 1, (field << 1) | (run_ends ? 0u : 1u));
            field = 0;
            field_length = 0;
            if (run_ends) break;
        }
        progress_and_escape(p, &next_mark, width, &marks);
        measured = true;
    }
}

void encode_pages() {
    encoder.colour_run_open = false;
    const bool two_pages = settings.extra_lines > 0;
    if (two_pages) {
        set_display_page(0);
        set_drawing_page(0);
    }
    const int page_codes[2] = {two_pages ? 2 : 0, 1};
    const int pages = two_pages ? 2 : 1;
    for (int i = 0; i < pages; ++i) {
        const int page_code = page_codes[i];
        if (page_code == 1) {
            set_drawing_page(1);
            image.height = settings.extra_lines;
            capture_second_page();
        } else {
            capture_page();
        }
        for (uint32_t dot = 0; dot < image.height / lines_per_mark; ++dot) put_console_char(progress_dot);
        put_console_char(carriage_return);
        encode_page(page_code);
    }
    if (two_pages) set_drawing_page(0);
    put_bits(32, 0);
}

}  // namespace ku98
