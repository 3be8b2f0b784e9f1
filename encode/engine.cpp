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

#include "common/messages.h"
#include "common/types.h"
#include "display/pc98.h"
#include "driver/console.h"
#include "encode/encode.h"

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

// The engine's bits are gathered into fields of 32 for put_bits; a page
// hands on what is left before it returns.
struct BitGather {
    uint64_t bits;  // the low count bits are pending, oldest highest
    int count;      // below 32 between calls
};
BitGather gathered;

// Appends the low n bits of value (n at most 32; value below 2^n).
inline void gather(int n, uint32_t value) {
    gathered.bits = (gathered.bits << n) | value;
    gathered.count += n;
    if (gathered.count >= 32) {
        gathered.count -= 32;
        put_bits(32, static_cast<uint32_t>(gathered.bits >> gathered.count));
        gathered.bits &= (uint64_t{1} << gathered.count) - 1;
    }
}

void hand_on_gathered() {
    put_bits(gathered.count, static_cast<uint32_t>(gathered.bits));
    gathered = BitGather{};
}

void write_position_code(int code) { gather(position_code_length[code], position_code_bits[code]); }

// The length code as its two fields: k one bits and a zero bit, then the
// low k bits of the length (none for k = 0).
template <typename Output>
void length_code(uint32_t length, Output output) {
    const int k = std::bit_width(length) - 1;
    output(k + 1, static_cast<uint32_t>((uint64_t{1} << (k + 1)) - 2));
    if (k > 0) output(k, length - (uint32_t{1} << k));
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

// The five runs at P into run_lengths, and the copy they choose: the longest
// run, equal runs going to the lowest code; -1 when every run is 0. Code 0 is
// not offered right after a code-0 copy.
[[gnu::always_inline]] inline int measure_at(uint32_t p, uint32_t end) {
    const uint8_t* pixels = capture_buffer();
    const uint32_t width = image.width;
    const uint32_t remaining = end - p;
    const uint8_t* here = pixels + p;
    const bool offer_zero = encoder.last_position_code != 0;
    const uint32_t back = here[-2] == here[-1] ? 2 : 4;
    const uint8_t* sources[position_count] = {here - back, here - width, here - 2 * width, here - width + 1,
                                              here - width - 1};
    // The highest key is the longest run, and of equal runs the lowest code.
    const auto key = [](uint32_t run, int code) { return (run << 3) | static_cast<uint32_t>(7 - code); };
    // Stored one by one and read back one by one: a store of the five runs
    // as one vector, read back as words, would wait for the store.
    uint32_t* runs = encoder.run_lengths;
    uint32_t best = 0;
#if defined(__SSE2__)
    if (remaining >= 16) {
        // Most runs end within the first 16 pixels: those of all five sources
        // are compared at once, and only when one matches in all of them are
        // the sources that do measured further.
        const __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(here));
        for (int code = 0; code < position_count; ++code) {
            auto same = static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(ahead, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[code])))));
            if (code == 0) same &= offer_zero ? 0xFFFFu : 0u;
            runs[code] = static_cast<uint32_t>(std::countr_one(same)) / 2;
            best = std::max(best, key(runs[code], code));
        }
        if (best >> 3 == 8) [[unlikely]] {
            best = 0;
            for (int code = 0; code < position_count; ++code) {
                if (runs[code] == 8) runs[code] = run_from(here, sources[code], remaining, 16);
                best = std::max(best, key(runs[code], code));
            }
        }
    } else
#endif
    {
        for (int code = 0; code < position_count; ++code) {
            runs[code] = code == 0 && !offer_zero ? 0 : run_from(here, sources[code], remaining, 0);
            best = std::max(best, key(runs[code], code));
        }
    }
    return best >> 3 != 0 ? 7 - static_cast<int>(best & 7) : -1;
}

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

void write_length(uint32_t length) { length_code(length, put_bits); }

void write_colour(uint8_t context, uint8_t colour) {
    const ColourCode code = code_colour(context, colour);
    put_bits(code.length, code.bits);
}

void encode_page(int page_code) {
    const uint8_t* pixels = capture_buffer();
    const uint32_t width = image.width;
    const uint32_t height = image.height;
    const uint32_t start = 2 * width;
    const uint32_t end = start + width * height;
    const uint32_t marks_due = height / lines_per_mark;
    uint32_t marks = 0;
    uint32_t next_mark = start;  // the first pixel of area line 5 * marks
    uint32_t p = start;

    if (page_code != 1) {
        // The first unit as colours tells the decoder what the seed lines hold;
        // the commands below code it once more.
        const ColourCode first = code_colour(0, pixels[start]);
        const ColourCode second = code_colour(pixels[start], pixels[start + 1]);
        gather(first.length, first.bits);
        gather(second.length, second.bits);
        encoder.last_position_code = -1;
    }

    // A second page continues the colour run that the first page left open,
    // from the test whether it goes on; no position code stands before it.
    bool resume_run = encoder.colour_run_open;
    encoder.colour_run_open = false;
    // The copy chosen at p; after a closed run it comes from the measurement
    // that closed it.
    int code = -1;
    bool measured = false;

    for (;;) {
        if (!resume_run) {
            if (!measured) code = measure_at(p, end);
            measured = false;
            if (code >= 0) {
                write_position_code(code);
                length_code(encoder.run_lengths[code], gather);
                p += 2 * encoder.run_lengths[code];
                encoder.last_position_code = code;
                progress_and_escape(p, &next_mark, width, &marks);
                continue;
            }
            // No source gives a copy: the repeated position code opens a run.
            write_position_code(encoder.last_position_code);
            encoder.last_position_code = -1;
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
                const ColourCode first = code_colour(pixels[p - 1], pixels[p]);
                const ColourCode second = code_colour(pixels[p], pixels[p + 1]);
                field = (uint32_t{first.bits} << second.length) | second.bits;
                field_length = first.length + second.length;
                p += 2;
                if (p == end) {
                    // The page ends inside the run; the next page or the
                    // stream's end bits close it.
                    gather(field_length, field);
                    hand_on_gathered();
                    encoder.colour_run_open = true;
                    for (; marks < marks_due; ++marks) put_console_char(progress_mark);
                    put_console_char(carriage_return);
                    put_console_char(line_feed);
                    return;
                }
            }
            write_unit = true;
            code = measure_at(p, end);
            const bool run_ends = code >= 0;
            gather(field_length + 1, (field << 1) | (run_ends ? 0u : 1u));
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
    // Nothing is pending from a save that ended early.
    gathered = BitGather{};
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
