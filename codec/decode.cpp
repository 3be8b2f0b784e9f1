// SPDX-License-Identifier: MIT
// The decoding engines: the move-to-front lists and unit decoders of both
// depths, the whole-image engines and the banded engine over the 64 KB ring
// that both depths share.
//
// The ring engine masks every position; it clips copies so that the decode
// never runs further past the picture's end than ring_overrun_limit, which
// keeps every line not yet handed over intact, and it hands over as many
// bands per check as the decode has run ahead.
#include "codec/decode.h"

#include <array>
#include <bit>
#include <cstring>

#include "codec/check.h"
#include "codec/cpu_features.h"

// The engines' parts passed as lambdas are inlined into each build of the
// engines, so that every build runs its inner loops in its own instructions.
#define KU_INLINE_LAMBDA __attribute__((always_inline))

namespace ku98 {

// Positions are 32-bit: T of the largest picture, (65,535 + 2) x 65,535,
// is 2^32 - 1; the ring's positions reach past the widest banded picture's
// end by no more than the overrun limit.
static_assert(uint64_t{65535 + 2} * 65535 <= UINT32_MAX);
static_assert(uint64_t{max_banded_width} * 65535 + ring_overrun_limit + 2 * copy_piece <= UINT32_MAX);
// The ring is masked, and holds the two bands the decode runs ahead and
// the overrun past the picture's end.
static_assert((ring_size & ring_mask) == 0);
static_assert(2 * band_budget + ring_overrun_limit <= ring_size);

// ---------------------------------------------------------------------------
// Colour tables and colour codes

void fill_colour_table16(uint8_t* table) {
    for (uint32_t v = 0; v < 16; ++v) {
        for (uint32_t k = 0; k < 16; ++k) table[16 * v + k] = static_cast<uint8_t>((v - k) & 15);
    }
}

void fill_colour_table256(uint8_t* table) {
    // Every list is a stretch of one descending run: list v, entry k, is
    // (v - k) mod 256 = falling[255 - v + k].
    static constexpr auto falling = [] {
        std::array<uint8_t, 512> run{};
        for (uint32_t m = 0; m < run.size(); ++m) run[m] = static_cast<uint8_t>((511 - m) & 255);
        return run;
    }();
    for (uint32_t v = 0; v < 256; ++v) std::memcpy(table + 256 * v, falling.data() + 255 - v, 256);
}

// The bytes list[0 .. n - 1] move to list[1 .. n], n from 16 to 255: in
// pieces of 16 bytes, or of 32 above 32 bytes in the build for x86-64-v3,
// which overlap so that one size class of n takes a fixed number of pieces,
// all loaded before any is stored. The loops are unrolled so that the
// pieces stay in registers: rolled, the compiler kept them in arrays on the
// stack and the move cost more instructions than the library's memmove.
// Only the build with 32-byte registers takes 32-byte pieces: the others
// moved each such piece through the stack.
typedef uint8_t Piece16 __attribute__((vector_size(16)));
typedef uint8_t Piece32 __attribute__((vector_size(32)));

template <typename Piece, int count>
[[gnu::always_inline]] static inline void shift_pieces(uint8_t* list, uint32_t n) {
    constexpr uint32_t size = sizeof(Piece);
    Piece low[count / 2], high[count / 2];
#pragma GCC unroll 8
    for (int k = 0; k < count / 2; ++k) {
        std::memcpy(&low[k], list + k * size, size);
        std::memcpy(&high[k], list + n - (count / 2 - k) * size, size);
    }
#pragma GCC unroll 8
    for (int k = 0; k < count / 2; ++k) {
        std::memcpy(list + 1 + k * size, &low[k], size);
        std::memcpy(list + 1 + n - (count / 2 - k) * size, &high[k], size);
    }
}

template <typename Piece>
[[gnu::always_inline]] static inline void shift_back_one(uint8_t* list, uint32_t n) {
    constexpr int per64 = 64 / sizeof(Piece);
    if (n <= 32) {
        shift_pieces<Piece16, 2>(list, n);
    } else if (n <= 64) {
        shift_pieces<Piece, per64>(list, n);
    } else if (n <= 128) {
        shift_pieces<Piece, 2 * per64>(list, n);
    } else {
        shift_pieces<Piece, 4 * per64>(list, n);
    }
}

// The first sixteen entries of a list as one 16-byte word, so that every
// index below 16 moves to the front with the same instructions and no
// branch: under a mask of the entries 0 .. i, or where the processor
// shuffles bytes by a vector of indices (x86-64-v2 on, WebAssembly with its
// vector instructions), by one shuffle that takes entry i to the front and
// entries 0 .. i - 1 one place back.
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif
#if defined(__x86_64__)
constexpr auto bytes_through = [] {
    std::array<std::array<uint8_t, 16>, 16> t{};
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t k = 0; k <= i; ++k) t[i][k] = 0xFF;
    return t;
}();
#endif

#if defined(__x86_64__) || defined(__wasm_simd128__)
alignas(16) constexpr auto front_shuffles = [] {
    std::array<std::array<uint8_t, 16>, 16> t{};
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t k = 0; k < 16; ++k) t[i][k] = static_cast<uint8_t>(k == 0 ? i : k <= i ? k - 1 : k);
    return t;
}();
#endif

// How a build moves list entries: the piece the entries from 16 on move in,
// and whether the first sixteen move by a shuffle, in the older or the
// three-operand encoding (which the x86-64-v3 build uses throughout, so
// that no older encoding sits among its wide instructions).
enum class Shuffle { none, sse, vex };
struct GenericMoves {
    using Piece = Piece16;
    static constexpr Shuffle shuffle = Shuffle::none;
};
struct ShuffleMoves {
    using Piece = Piece16;
    static constexpr Shuffle shuffle = Shuffle::sse;
};
struct WideMoves {
    using Piece = Piece32;
    static constexpr Shuffle shuffle = Shuffle::vex;
};

template <Shuffle shuffle>
[[gnu::always_inline]] static inline void move_front16(uint8_t* list, uint32_t i, uint8_t value) {
#if defined(__wasm_simd128__)
    // The same shuffle as WebAssembly's swizzle.
    (void)value;
    wasm_v128_store(list, wasm_i8x16_swizzle(wasm_v128_load(list), wasm_v128_load(front_shuffles[i].data())));
#elif defined(__x86_64__)
    Piece16 w;
    std::memcpy(&w, list, 16);
    if constexpr (shuffle != Shuffle::none) {
        // The shuffle instruction written out: the compiler's own form
        // masks the indices first, and its builtin exists only where the
        // whole file is built for the instruction.
        Piece16 order;
        std::memcpy(&order, front_shuffles[i].data(), 16);
        if constexpr (shuffle == Shuffle::vex) {
            asm("vpshufb %1, %0, %0" : "+x"(w) : "x"(order));
        } else {
            asm("pshufb %1, %0" : "+x"(w) : "x"(order));
        }
        std::memcpy(list, &w, 16);
        return;
    }
    Piece16 through;
    std::memcpy(&through, bytes_through[i].data(), 16);
    // Each entry one place back, the front empty for the value.
    const Piece16 back = __builtin_shufflevector(w, Piece16{}, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    const Piece16 front = {value};
    w = (w & ~through) | (back & through) | front;
    std::memcpy(list, &w, 16);
#else
    if constexpr (std::endian::native != std::endian::little) {
        std::memmove(list + 1, list, i);
        list[0] = value;
        return;
    }
    // Two 64-bit words, entry k of a word in its byte k.
    uint64_t low, high;
    std::memcpy(&low, list, 8);
    std::memcpy(&high, list + 8, 8);
    if (i < 8) {
        const uint64_t before = (uint64_t{1} << (8 * i)) - 1;
        const uint64_t through = before << 8 | 0xFF;
        low = (low & ~through) | (low & before) << 8 | value;
    } else {
        const uint64_t before = (uint64_t{1} << (8 * (i - 8))) - 1;
        const uint64_t through = before << 8 | 0xFF;
        high = (high & ~through) | (high & before) << 8 | low >> 56;
        low = low << 8 | value;
        std::memcpy(list + 8, &high, 8);
    }
    std::memcpy(list, &low, 8);
#endif
}

// Entry i of a 256-colour list moves to the front; the entries before it
// move back. Indices below 16 move within the list's first sixteen bytes
// (move_front16); from 16 on the entries before it move in overlapping
// pieces, of 16 bytes or (Piece) wider.
template <typename Moves = GenericMoves>
[[gnu::always_inline]] static inline uint8_t move_to_front(uint8_t* list, uint32_t i) {
    uint8_t value = list[i];
    if (i < 16) {
        move_front16<Moves::shuffle>(list, i, value);
        return value;
    }
    shift_back_one<typename Moves::Piece>(list, i);
    list[0] = value;
    return value;
}

[[gnu::always_inline]] static inline uint32_t take_index16(BitReader& b) {
    if (take_bit(b)) return take_bit(b);           // 1x
    if (!take_bit(b)) return 2 + take_bit(b);      // 00x
    if (!take_bit(b)) return 4 + take_bits(b, 2);  // 010xx
    return 8 + take_bits(b, 3);                    // 011xxx
}

[[gnu::always_inline]] static inline uint32_t take_index256(BitReader& b) {
    if (take_bit(b)) return take_bit(b);
    if (!take_bit(b)) return 2 + take_bit(b);
    if (!take_bit(b)) return 4 + take_bits(b, 2);
    // 011 then up to four more one bits; a zero ends the prefix, and after
    // four ones (0111111) no zero follows.
    int j = 0;
    while (j < 4 && take_bit(b)) ++j;
    return (1u << (j + 3)) + take_bits(b, j + 3);
}

// The 16-colour lists as the engines keep them while they run: each list
// packed into one 64-bit word, entry k in bits 4k to 4k + 3, so that a move
// to the front is a few shifts instead of a byte loop. They are loaded from
// the colour table when an engine starts and stored back when it ends.
struct Lists16 {
    uint64_t list[16];
    // Entry i of the context's list moves to the front; gives its colour.
    uint8_t take(uint32_t context, uint32_t i);
};

static Lists16 load_lists16(const uint8_t* table) {
    Lists16 l{};
    for (uint32_t v = 0; v < 16; ++v) {
        for (uint32_t k = 0; k < 16; ++k) l.list[v] |= uint64_t{table[16 * v + k] & 15u} << (4 * k);
    }
    return l;
}

static void store_lists16(const Lists16& l, uint8_t* table) {
    for (uint32_t v = 0; v < 16; ++v) {
        for (uint32_t k = 0; k < 16; ++k) table[16 * v + k] = static_cast<uint8_t>(l.list[v] >> (4 * k) & 15);
    }
}

// Entry i's mask: the entries 0 .. i.
constexpr auto entries_through = [] {
    std::array<uint64_t, 16> t{};
    for (uint32_t i = 0; i < 16; ++i) t[i] = i == 15 ? ~uint64_t{0} : (uint64_t{1} << (4 * i + 4)) - 1;
    return t;
}();

[[gnu::always_inline]] static inline uint8_t move_to_front_packed(uint64_t& list, uint32_t i) {
    const uint64_t w = list;
    const uint64_t value = w >> (4 * i) & 15;
    const uint64_t through = entries_through[i];
    list = (w & ~through) | ((w << 4) & through) | value;
    return static_cast<uint8_t>(value);
}

[[gnu::always_inline]] inline uint8_t Lists16::take(uint32_t context, uint32_t i) {
    return move_to_front_packed(list[context], i);
}

// The 16-colour lists kept in the colour table itself, sixteen bytes a
// list, each move one byte shuffle (the builds for x86-64-v2 and later).
template <Shuffle shuffle>
struct ByteLists16 {
    uint8_t* table;
    [[gnu::always_inline]] uint8_t take(uint32_t context, uint32_t i) {
        uint8_t* const list = table + 16 * context;
        const uint8_t value = list[i];
        move_front16<shuffle>(list, i, value);
        return value;
    }
};

template <typename Lists>
[[gnu::always_inline]] static inline PixelPair take_pair16(BitReader& b, Lists& lists, const uint32_t context) {
    uint8_t first = lists.take(context & 15, take_index16(b));
    uint8_t second = lists.take(first, take_index16(b));
    return PixelPair{first, second};
}

template <typename Moves = GenericMoves>
[[gnu::always_inline]] static inline uint8_t take_colour256(BitReader& b, uint8_t* table, const uint32_t context) {
    return move_to_front<Moves>(table + 256 * (context & 255), take_index256(b));
}

template <typename Moves = GenericMoves>
[[gnu::always_inline]] static inline PixelPair take_pair256(BitReader& b, uint8_t* table, const uint32_t context) {
    uint8_t first = take_colour256<Moves>(b, table, context);
    return PixelPair{first, take_colour256<Moves>(b, table, first)};
}

// Colour codes decoded from a look at the next bits. CodeShape: the index
// (16 colours) or the first index of the range (256 colours), the prefix
// length and the number of bits after it.
struct CodeShape {
    uint8_t base;
    uint8_t prefix;
    uint8_t payload;
};

// 16 colours, by the code's first six bits (no code is longer).
constexpr std::array<CodeShape, 64> shapes16 = [] {
    std::array<CodeShape, 64> t{};
    for (uint32_t v = 0; v < 64; ++v) {
        if (v & 0x20) {
            t[v] = CodeShape{0, 1, 1};
        } else if ((v & 0x10) == 0) {
            t[v] = CodeShape{2, 2, 1};
        } else if ((v & 0x08) == 0) {
            t[v] = CodeShape{4, 3, 2};
        } else {
            t[v] = CodeShape{8, 3, 3};
        }
    }
    return t;
}();

// 256 colours, by the first seven bits (the longest prefix).
constexpr std::array<CodeShape, 128> shapes256 = [] {
    std::array<CodeShape, 128> t{};
    for (uint32_t v = 0; v < 128; ++v) {
        if (v & 0x40) {
            t[v] = CodeShape{0, 1, 1};
        } else if ((v & 0x20) == 0) {
            t[v] = CodeShape{2, 2, 1};
        } else if ((v & 0x10) == 0) {
            t[v] = CodeShape{4, 3, 2};
        } else {
            uint32_t j = 0;  // further one bits after 011, at most 4
            while (j < 4 && (v >> (3 - j) & 1)) ++j;
            uint32_t prefix = j < 4 ? 4 + j : 7;
            t[v] = CodeShape{static_cast<uint8_t>(1u << (j + 3)), static_cast<uint8_t>(prefix),
                             static_cast<uint8_t>(j + 3)};
        }
    }
    return t;
}();

// One code from the top of a look; shifts the look past it and counts its bits.
template <int look_bits>
[[gnu::always_inline]] static inline uint32_t index_from_look(const std::array<CodeShape, (1u << look_bits)>& shapes,
                                                              uint32_t& look, uint32_t& used) {
    const CodeShape shape = shapes[look >> (32 - look_bits)];
    uint32_t index = shape.base + ((look << shape.prefix) >> (32 - shape.payload));
    uint32_t length = uint32_t{shape.prefix} + shape.payload;
    look <<= length;
    used += length;
    return index;
}

// A colour-run unit and the continuation bit after it. With four bytes in
// the buffer the two codes and the bit (at most 29 bits) come from one look.
template <typename Lists>
[[gnu::always_inline]] static inline PixelPair take_unit16(BitReader& b, Lists& lists, uint32_t context,
                                                         uint32_t& more) {
    if (!can_peek32(b)) [[unlikely]] {
        PixelPair pair = take_pair16(b, lists, context);
        more = take_bit(b);
        return pair;
    }
    uint32_t look = peek32(b);
    uint32_t used = 0;
    uint8_t first = lists.take(context & 15, index_from_look<6>(shapes16, look, used));
    uint8_t second = lists.take(first, index_from_look<6>(shapes16, look, used));
    more = look >> 31;
    skip_bits(b, used + 1);
    return PixelPair{first, second};
}

template <typename Moves>
[[gnu::always_inline]] static inline PixelPair take_unit256(BitReader& b, uint8_t* const table, uint32_t context,
                                                          uint32_t& more) {
    if (!can_peek32(b)) [[unlikely]] {
        PixelPair pair = take_pair256<Moves>(b, table, context);
        more = take_bit(b);
        return pair;
    }
    uint32_t look = peek32(b);
    uint32_t used = 0;
    uint8_t first = move_to_front<Moves>(table + 256 * (context & 255), index_from_look<7>(shapes256, look, used));
    uint8_t second = move_to_front<Moves>(table + 256 * first, index_from_look<7>(shapes256, look, used));
    more = look >> 31;
    skip_bits(b, used + 1);
    return PixelPair{first, second};
}

// Shape of a code at the top of `bits` valid bits of v: its index and length,
// or length 0 when the code does not end within them.
struct CodeAt {
    uint32_t index;
    uint32_t length;
};

template <int look_bits, size_t n>
constexpr CodeAt code_at(const std::array<CodeShape, n>& shapes, uint32_t v, uint32_t bits) {
    // The shape is read from the top look_bits bits; bits past `bits` are
    // zero, and a shape that reaches them is refused below.
    uint32_t top = bits >= look_bits ? v >> (bits - look_bits) : v << (look_bits - bits);
    const CodeShape shape = shapes[top & ((1u << look_bits) - 1)];
    uint32_t length = uint32_t{shape.prefix} + shape.payload;
    if (length > bits) return CodeAt{0, 0};
    // The prefix must lie within the known bits too: a prefix of ones cut
    // short by the zeros past `bits` would read as another shape.
    uint32_t payload = (v >> (bits - length)) & ((1u << shape.payload) - 1);
    return CodeAt{shape.base + payload, length};
}

// Both colour codes of a unit decoded from the next twelve bits at once, by
// the tables below.
constexpr uint32_t pair_look_bits = 12;

// 16 colours: the bits of both codes and the continuation bit after them in
// bits 0-4, the first index in bits 8-11, the second in bits 12-15. No code
// is longer than six bits, so every entry is whole.
constexpr auto pairs16 = [] {
    std::array<uint16_t, 1u << pair_look_bits> t{};
    for (uint32_t v = 0; v < t.size(); ++v) {
        CodeAt a = code_at<6>(shapes16, v, pair_look_bits);
        CodeAt b = code_at<6>(shapes16, v & ((1u << (pair_look_bits - a.length)) - 1), pair_look_bits - a.length);
        t[v] = static_cast<uint16_t>((a.length + b.length + 1) | a.index << 8 | b.index << 12);
    }
    return t;
}();

// 256 colours: as for 16 colours, the first index in bits 8-15 and the
// second in bits 16-23; 0 when the two codes take more than twelve bits.
constexpr auto pairs256 = [] {
    std::array<uint32_t, 1u << pair_look_bits> t{};
    for (uint32_t v = 0; v < t.size(); ++v) {
        CodeAt a = code_at<7>(shapes256, v, pair_look_bits);
        if (a.length == 0 || a.length == pair_look_bits) continue;
        uint32_t rest = pair_look_bits - a.length;
        CodeAt b = code_at<7>(shapes256, v & ((1u << rest) - 1), rest);
        if (b.length == 0) continue;
        t[v] = (a.length + b.length + 1) | a.index << 8 | b.index << 16;
    }
    return t;
}();

// 16 colours, a whole unit from the next thirteen bits: as pairs16, and
// the continuation bit after the two codes in bit 5. No unit is longer than
// thirteen bits, so every entry is whole and its bit 5 is known.
constexpr uint32_t unit_look_bits = 13;
constexpr auto units16 = [] {
    std::array<uint16_t, 1u << unit_look_bits> t{};
    for (uint32_t v = 0; v < t.size(); ++v) {
        const uint32_t e = pairs16[v >> (unit_look_bits - pair_look_bits)];
        const uint32_t n = e & 31;
        t[v] = static_cast<uint16_t>(e | (v >> (unit_look_bits - n) & 1) << 5);
    }
    return t;
}();

// One code from the top of a 64-bit look; shifts the look past it.
[[gnu::always_inline]] static inline uint32_t index_from_look64(const std::array<CodeShape, 128>& shapes,
                                                                uint64_t& look, uint32_t& used) {
    const CodeShape shape = shapes[look >> 57];
    const uint32_t length = uint32_t{shape.prefix} + shape.payload;
    const uint32_t index = shape.base + static_cast<uint32_t>((look << shape.prefix) >> (64 - shape.payload));
    look <<= length;
    used += length;
    return index;
}

// After a run that leaves the picture incomplete (done() false), the copy
// that follows, read from what is left of the run's look when it lies whole
// there, which saves the step back to memory; next.length is 0 when it was
// not read.
template <typename Done>
[[gnu::always_inline]] static inline void copy_after_run(BitReader& b, uint64_t look, uint32_t used, Done done,
                                                         Command& next) {
    next = Command{no_position, 0};
    if (used > 64 - command_look_bits || done()) return;
    const uint32_t shape = command_shapes[look >> (64 - command_look_bits)];
    if (shape >> 8 == 0) return;
    skip_bits(b, shape >> 4 & 15);
    next = Command{shape & 7, shape >> 8};
}

// A colour run: units until the one whose continuation bit is 0. room() is
// asked before each unit and put(first, second) takes it; the run returns
// false when room() refuses a unit (the picture is complete), leaving the
// bits of that unit untaken. With eight bytes in the buffer the units come
// from one 64-bit look, as many as it holds whole; the context of each unit
// is the second pixel of the one before, kept in a register.
template <typename Lists, typename Room, typename Put, typename Done>
[[gnu::always_inline]] static inline bool run16(BitReader& b, Lists& lists, uint32_t context, Room room, Put put,
                                                Done done, Command& next) {
    next = Command{no_position, 0};
    context &= 15;
    for (;;) {
        if (can_peek64(b)) {
            uint64_t look = peek64(b);
            uint32_t used = 0;
            for (;;) {
                if (!room()) {
                    skip_bits(b, used);
                    return false;
                }
                // The look moves on by the table's count alone, which keeps
                // the step from one unit's bits to the next short.
                const uint32_t e = pairs16[look >> (64 - pair_look_bits)];
                const uint32_t n = e & 31;
                const uint32_t more = static_cast<uint32_t>(look >> (64 - n)) & 1;
                look <<= n;
                used += n;
                const uint8_t first = lists.take(context, e >> 8 & 15);
                const uint8_t second = lists.take(first, e >> 12);
                put(first, second);
                context = second;
                if (!more) {
                    skip_bits(b, used);
                    copy_after_run(b, look, used, done, next);
                    return true;
                }
                if (used > 64 - 13) break;  // the next unit may not lie whole in the look
            }
            skip_bits(b, used);
            continue;
        }
        if (!room()) return false;
        uint32_t more;
        PixelPair pair = take_unit16(b, lists, context, more);
        put(pair.first, pair.second);
        context = pair.second;
        if (!more) return true;
    }
}

template <typename Moves, typename Room, typename Put, typename Done>
[[gnu::always_inline]] static inline bool run256(BitReader& b, uint8_t* const table, uint32_t context, Room room,
                                                 Put put, Done done, Command& next) {
    next = Command{no_position, 0};
    context &= 255;
    for (;;) {
        if (can_peek64(b)) {
            uint64_t look = peek64(b);
            uint32_t used = 0;
            for (;;) {
                if (!room()) {
                    skip_bits(b, used);
                    return false;
                }
                const uint32_t e = pairs256[look >> (64 - pair_look_bits)];
                uint32_t i1, i2, more;
                if (e != 0) [[likely]] {
                    const uint32_t n = e & 31;
                    i1 = e >> 8 & 255;
                    i2 = e >> 16 & 255;
                    more = static_cast<uint32_t>(look >> (64 - n)) & 1;
                    look <<= n;
                    used += n;
                } else {
                    i1 = index_from_look64(shapes256, look, used);
                    i2 = index_from_look64(shapes256, look, used);
                    more = static_cast<uint32_t>(look >> 63);
                    look <<= 1;
                    ++used;
                }
                const uint8_t first = move_to_front<Moves>(table + 256 * context, i1);
                const uint8_t second = move_to_front<Moves>(table + 256 * first, i2);
                put(first, second);
                context = second;
                if (!more) {
                    skip_bits(b, used);
                    copy_after_run(b, look, used, done, next);
                    return true;
                }
                if (used > 64 - 29) break;  // the next unit may not lie whole in the look
            }
            skip_bits(b, used);
            continue;
        }
        if (!room()) return false;
        uint32_t more;
        PixelPair pair = take_unit256<Moves>(b, table, context, more);
        put(pair.first, pair.second);
        context = pair.second;
        if (!more) return true;
    }
}

PixelPair decode_pair(DecodeContext& ctx, Depth depth, uint32_t context) {
    BitReader b = ctx.bits;
    PixelPair pair;
    switch (depth) {
    case Depth::colours16: {
        Lists16 lists = load_lists16(ctx.colour_table);
        pair = take_pair16(b, lists, context);
        store_lists16(lists, ctx.colour_table);
        break;
    }
    case Depth::colours256: pair = take_pair256(b, ctx.colour_table, context); break;
    }
    ctx.bits = b;
    return pair;
}

uint8_t decode_colour(DecodeContext& ctx, uint32_t context) {
    BitReader b = ctx.bits;
    uint8_t colour = take_colour256(b, ctx.colour_table, context);
    ctx.bits = b;
    return colour;
}

// ---------------------------------------------------------------------------
// Copies in a linear buffer

// n bytes at dst, each the byte dist before it, as a byte-by-byte forward
// copy gives: the bytes from dst - dist on repeat with period dist. Each
// memcpy copies from the pattern's start no more than lies between it and
// the write position, so no memcpy overlaps; the span doubles each time.
static inline void repeat_forward(uint8_t* dst, uint32_t dist, uint32_t n) {
    KU_ASSUME(dist != 0);  // a copy from the pixel being written
    const uint8_t* src = dst - dist;
    if (n <= 16) {
        // Short copies, the most frequent, byte by byte without a call.
        for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
        return;
    }
    uint32_t span = dist;
    while (n > 0) {
        uint32_t c = n < span ? n : span;
        std::memcpy(dst, src, c);
        dst += c;
        n -= c;
        span += c;
    }
}

// 16 colours, packed: each byte written takes the low pixel of one source
// byte and the high pixel of the next, so the copy shifts by one pixel. The
// second source byte lies lead bytes before the written one; chunks of at
// most lead bytes read only bytes written before the chunk.
static inline void store_be64(uint8_t* p, uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}

// Eight bytes of a shifted copy from the nine source bytes at s.
static inline void shift8(uint8_t* d, const uint8_t* s) { store_be64(d, load_be64(s) << 4 | s[8] >> 4); }

static inline void shift_copy16(uint8_t* dst, uint32_t back, uint32_t lead, uint32_t n) {
    while (n > 0) {
        uint32_t c = n < lead ? n : lead;
        const uint8_t* __restrict s = dst - back;
        uint8_t* __restrict d = dst;
        uint32_t i = 0;
        for (; i + 8 <= c; i += 8) shift8(d + i, s + i);
        for (; i < c; ++i) d[i] = static_cast<uint8_t>(s[i] << 4 | s[i + 1] >> 4);
        dst += c;
        n -= c;
    }
}

// A copy of n bytes at pos of the packed 16-colour buffer; row = W / 2.
static inline void copy16(uint8_t* buf, uint32_t pos, uint32_t code, uint32_t n, uint32_t row) {
    uint8_t* dst = buf + pos;
    switch (code) {
    case position_near: {
        uint8_t b1 = dst[-1];
        if ((b1 >> 4) == (b1 & 15)) {
            std::memset(dst, b1, n);
        } else {
            repeat_forward(dst, 2, n);
        }
        break;
    }
    case position_up: repeat_forward(dst, row, n); break;
    case position_up2: repeat_forward(dst, 2 * row, n); break;
    case position_up_right: shift_copy16(dst, row, row - 1, n); break;
    default: shift_copy16(dst, row + 1, row, n); break;
    }
}

// A copy of at most 16 bytes with at least 16 bytes of room at pos, in rows
// of at least 17 bytes, as whole words: the bytes past the copy's end are
// written too, with bytes that the decode overwrites before anything reads
// them. Every source byte lies before pos.
// back and shift: where the copies of the codes 1 to 4 read, and by how
// many bits (0 or one pixel) each source word moves, so that these copies
// take one path without a branch on the code.
struct ShortCopies16 {
    uint32_t back[position_count];
    uint32_t shift[position_count];
};

static inline void short_copy16(uint8_t* buf, uint32_t pos, uint32_t code, const ShortCopies16& copies) {
    uint8_t* dst = buf + pos;
    if (code == position_near) {
        const uint8_t b1 = dst[-1];
        uint64_t word;
        if ((b1 >> 4) == (b1 & 15)) {
            word = b1 * 0x0101010101010101u;
        } else {
            uint16_t two;
            std::memcpy(&two, dst - 2, 2);
            word = two * 0x0001000100010001u;
        }
        std::memcpy(dst, &word, 8);
        std::memcpy(dst + 8, &word, 8);
        return;
    }
    const uint8_t* s = dst - copies.back[code];
    const uint32_t shift = copies.shift[code];
    store_be64(dst, load_be64(s) << shift | uint64_t{s[8]} >> (8 - shift));
    store_be64(dst + 8, load_be64(s + 8) << shift | uint64_t{s[16]} >> (8 - shift));
}

// A copy of at most 32 bytes at dst of the packed 16-colour buffer, with at
// least 40 bytes of room, in rows of at least 17 bytes, without a branch on
// the position code: four 8-byte words, each shifted by the code's shift
// and read from bytes written before it. The one or two bytes that code 0
// repeats are written over the copy's place first (8 is a multiple of both
// periods) and code 0 reads them there (back 0, shift 0). The bytes past
// the copy's end are written with bytes that the decode overwrites before
// anything reads them.
typedef uint32_t Words4 __attribute__((vector_size(16)));

[[gnu::always_inline]] static inline void packed_piece_copy(uint8_t* dst, uint32_t code, const ShortCopies16& copies) {
    const uint32_t b1 = dst[-1];
    uint16_t two;
    std::memcpy(&two, dst - 2, 2);
    const uint32_t one = b1 * 0x01010101u;
    const uint32_t pair = two * 0x00010001u;
    const uint32_t same = 0u - static_cast<uint32_t>((b1 >> 4) == (b1 & 15));
    const uint32_t pattern = pair ^ ((pair ^ one) & same);
    const Words4 repeated = Words4{} + pattern;
    std::memcpy(dst, &repeated, 16);
    std::memcpy(dst + 16, &repeated, 16);
    const uint8_t* const s = dst - copies.back[code];
    const uint32_t shift = copies.shift[code];
    for (int k = 0; k < 32; k += 8) store_be64(dst + k, load_be64(s + k) << shift | uint64_t{s[k + 8]} >> (8 - shift));
}

// A copy of n bytes at pos of a one-pixel-a-byte buffer of width w.
static inline void copy256(uint8_t* buf, uint32_t pos, uint32_t code, uint32_t n, uint32_t w) {
    uint8_t* dst = buf + pos;
    switch (code) {
    case position_near:
        if (dst[-2] == dst[-1]) {
            std::memset(dst, dst[-1], n);
        } else {
            repeat_forward(dst, 4, n);
        }
        break;
    case position_up: repeat_forward(dst, w, n); break;
    case position_up2: repeat_forward(dst, 2 * w, n); break;
    case position_up_right: repeat_forward(dst, w - 1, n); break;
    default: repeat_forward(dst, w + 1, n); break;
    }
}

// A copy of at most 16 bytes with at least 16 bytes of room at pos, in
// whole words and without a branch on the position code: the bytes past the
// copy's end are written too, with bytes that the decode overwrites before
// anything reads them (every read lies behind the write position). far holds
// the distances of the codes 1 to 4. Other copies take copy256.
static inline void short_copy256(uint8_t* buf, uint32_t pos, uint32_t code, uint32_t n, uint32_t w,
                                 const uint32_t (&far)[5]) {
    uint8_t* dst = buf + pos;
    if (code == position_near) {
        // Two equal bytes before repeat as one, period 2; otherwise the
        // four bytes before repeat.
        uint32_t pattern;
        if (dst[-2] == dst[-1]) {
            pattern = uint32_t{dst[-1]} * 0x01010101u;
        } else {
            std::memcpy(&pattern, dst - 4, 4);
        }
        const uint64_t word = uint64_t{pattern} << 32 | pattern;
        std::memcpy(dst, &word, 8);
        std::memcpy(dst + 8, &word, 8);
        return;
    }
    const uint32_t dist = far[code];
    if (dist >= 16) {
        std::memcpy(dst, dst - dist, 16);
        return;
    }
    copy256(buf, pos, code, n, w);
}

// A copy of n bytes (at most 64) with at least 64 bytes of room at dst, in
// a picture whose codes 1 to 4 all reach 16 bytes back or more, without a
// branch on the position code: 16-byte pieces, each read after the one
// before it is written, so that a source 16 to 31 bytes back reads as a
// forward copy reads it. The one or four pixels that code 0 repeats are
// written over the copy's place first (16 is a multiple of both periods),
// and code 0 reads them there: far[0] is 0. Two pieces are always written,
// four when n is over 32; the bytes past the copy's end are written with
// bytes that the decode overwrites before anything reads them. far holds
// the distances of the codes.
[[gnu::always_inline]] static inline void piece_copy(uint8_t* dst, uint32_t code, uint32_t n, const uint32_t (&far)[5]) {
    uint32_t four;
    std::memcpy(&four, dst - 4, 4);
    const uint32_t one = uint32_t{dst[-1]} * 0x01010101u;
    // By a mask: each choice falls about as often as the other, and a
    // branch on it would be mispredicted as often.
    const uint32_t same = 0u - static_cast<uint32_t>(dst[-2] == dst[-1]);
    const uint32_t pattern = four ^ ((four ^ one) & same);
    const Words4 repeated = Words4{} + pattern;
    std::memcpy(dst, &repeated, 16);
    std::memcpy(dst + 16, &repeated, 16);
    const uint8_t* const src = dst - far[code];
    uint8_t piece[16];
    std::memcpy(piece, src, 16);
    std::memcpy(dst, piece, 16);
    std::memcpy(piece, src + 16, 16);
    std::memcpy(dst + 16, piece, 16);
    if (n > 32) {
        std::memcpy(dst + 32, &repeated, 16);
        std::memcpy(dst + 48, &repeated, 16);
        std::memcpy(piece, src + 32, 16);
        std::memcpy(dst + 32, piece, 16);
        std::memcpy(piece, src + 48, 16);
        std::memcpy(dst + 48, piece, 16);
    }
}

// ---------------------------------------------------------------------------
// Whole-image engines


// One pixel a byte, either depth: take_pair(b, context) decodes a unit,
// take_run(b, context, room, put, done, next) a colour run and, when done() is
// false at its end, perhaps the copy after it (run16, run256).
template <typename Pair, typename Run>
[[gnu::always_inline]] static inline void whole_pixels_engine(DecodeContext& ctx, Pair take_pair, Run take_run) {
    // From width 2 on, the copies of codes 0 and 3 read inside the seed
    // lines and never the pixel being written.
    KU_CHECK(ctx.width >= 2);
    KU_CHECK(uint64_t{ctx.height + 2u} * ctx.width <= ctx.area_size);
    BitReader b = ctx.bits;
    uint8_t* const buf = ctx.area;
    const uint32_t w = ctx.width;
    const uint32_t end = (ctx.height + 2u) * w;  // T
    const uint32_t area = ctx.area_size;

    PixelPair seed = take_pair(b, 0);
    for (uint32_t i = 0; i < 2 * w; i += 2) {
        buf[i] = seed.first;
        buf[i + 1] = seed.second;
    }
    uint32_t pos = 2 * w;
    const uint32_t far[5] = {0, w, 2 * w, w - 1, w + 1};
    Command command = take_command(b, no_position);
    uint32_t last = command.code;
    for (;;) {
        last = command.code;
        uint32_t bytes = 2 * command.length;
        uint32_t n = bytes < area - pos ? bytes : area - pos;
        if (n <= 16 && area - pos >= 16) {
            short_copy256(buf, pos, last, n, w, far);
        } else {
            copy256(buf, pos, last, n, w);
        }
        pos += n;
        if (pos >= area) break;

        command = take_command(b, last);
        if (command.length != 0) continue;
        Command next;
        if (!take_run(
                b, buf[pos - 1], [&] { return area - pos >= 2; },
                [&](uint8_t first, uint8_t second) {
                    buf[pos] = first;
                    buf[pos + 1] = second;
                    pos += 2;
                },
                [&] { return pos >= end; }, next))
            break;
        if (pos >= end) break;
        command = next.length != 0 ? next : take_command(b, no_position);
    }
    ctx.last_position_code = last;
    ctx.written = pos;
    ctx.bits = b;
}

// The 16-colour engines' inner loop takes the bits from a 64-bit look held
// in a register across commands and colour runs, and goes back to memory
// only when the look is mostly used; it copies without a branch on the
// position code (piece_copy, packed_piece_copy). It runs while the chunk
// holds the look's next nine bytes, the area has room for its widest
// writes and the codes 1 to 4 reach far enough back; otherwise, and for a
// length code longer than the command table reads, the engine takes one
// step as the other engines do and tries the loop again.
enum class FastStop { command, run };

// Room the loop keeps at the area's end: a unit and the widest copy.
constexpr uint32_t fast16_room = 2 + 64;

// The two layouts of the 16-colour area: one pixel a byte, or two (the
// first in the high nibble), where a unit is one byte and a copy's length
// counts bytes.
struct OnePixelAByte {
    const uint32_t (&far)[5];
    static constexpr uint32_t unit_bytes = 2;
    static uint32_t bytes(uint32_t length) { return 2 * length; }
    static uint32_t context(const uint8_t* at) { return at[-1]; }
    static void put(uint8_t* at, uint32_t first, uint32_t second) {
        const uint16_t pair = static_cast<uint16_t>(first | second << 8);
        std::memcpy(at, &pair, 2);
    }
    void copy(uint8_t* at, uint32_t code, uint32_t n) const { piece_copy(at, code, n, far); }
};

struct TwoPixelsAByte {
    const ShortCopies16& copies;
    static constexpr uint32_t unit_bytes = 1;
    static uint32_t bytes(uint32_t length) { return length; }
    static uint32_t context(const uint8_t* at) { return at[-1] & 15u; }
    static void put(uint8_t* at, uint32_t first, uint32_t second) { *at = static_cast<uint8_t>(first << 4 | second); }
    void copy(uint8_t* at, uint32_t code, uint32_t) const { packed_piece_copy(at, code, copies); }
};

// State on entry: the next bits are a command, and `last` the code whose
// repeat opens a colour run (no_position after a run). On a stop at
// FastStop::run the next bits are a unit of a run begun. The loop stops
// short of end, the sooner of T (where a run ends the picture) and the
// area's end.
template <typename Layout, typename Lists>
[[gnu::always_inline]] static inline FastStop fast16(BitReader& b, Lists& lists, uint8_t* const buf, uint32_t& pos,
                                                     uint32_t& last, uint32_t& copied, const uint32_t end,
                                                     const Layout& layout) {
    // The write position as a pointer, which spares the loop a register.
    uint8_t* at = buf + pos;
    const uint8_t* const limit = buf + (end - fast16_room);
    const uint8_t* q = b.next;
    uint32_t off = b.offset;
    uint64_t look = load_be64(q) << off | uint64_t{q[8]} >> (8 - off);
    uint32_t used = 0;
    FastStop stop = FastStop::command;
    // Moves the look on past the bits used, while the chunk holds its bytes.
    auto reload = [&]() KU_INLINE_LAMBDA {
        off += used;
        q += off >> 3;
        off &= 7;
        used = 0;
        if (b.end - q < 9) return false;
        look = load_be64(q) << off | uint64_t{q[8]} >> (8 - off);
        return true;
    };
    for (;;) {
        // At most 16 bits are left to take here: a command of the table,
        // or a position code and a unit.
        if (at > limit) break;
        const uint32_t shape = command_shapes[look >> (64 - command_look_bits)];
        const uint32_t code = shape & 7;
        if (code != last) {
            const uint32_t length = shape >> 8;
            if (length == 0) [[unlikely]] break;  // longer than the table reads
            const uint32_t taken = shape >> 4 & 15;
            look <<= taken;
            used += taken;
            const uint32_t n = Layout::bytes(length);
            layout.copy(at, code, n);
            at += n;
            last = code;
            copied = code;
        } else {
            const uint32_t taken = 2 + (shape >> 3 & 1);
            look <<= taken;
            used += taken;
            uint32_t context = Layout::context(at);
            for (;;) {
                const uint32_t e = units16[look >> (64 - unit_look_bits)];
                const uint32_t n = e & 31;
                const uint32_t more = e & 32;
                look <<= n;
                used += n;
                const uint8_t first = lists.take(context, e >> 8 & 15);
                const uint8_t second = lists.take(first, e >> 12);
                Layout::put(at, first, second);
                at += Layout::unit_bytes;
                context = second;
                if (!more) break;
                if ((used > 64 - 13 && !reload()) || at > limit) {
                    stop = FastStop::run;
                    goto out;
                }
            }
            last = no_position;
        }
        if (used > 64 - 16 && !reload()) break;
    }
out:
    pos = static_cast<uint32_t>(at - buf);
    off += used;
    b.next = q + (off >> 3);
    b.offset = off & 7;
    return stop;
}

template <typename Lists>
[[gnu::always_inline]] static inline void pixels16_engine(DecodeContext& ctx, Lists& lists) {
    // From width 2 on, the copies of codes 0 and 3 read inside the seed
    // lines and never the pixel being written.
    KU_CHECK(ctx.width >= 2);
    KU_CHECK(uint64_t{ctx.height + 2u} * ctx.width <= ctx.area_size);
    BitReader b = ctx.bits;
    uint8_t* const buf = ctx.area;
    const uint32_t w = ctx.width;
    const uint32_t end = (ctx.height + 2u) * w;  // T
    const uint32_t area = ctx.area_size;

    PixelPair seed = take_pair16(b, lists, 0);
    for (uint32_t i = 0; i < 2 * w; i += 2) {
        buf[i] = seed.first;
        buf[i + 1] = seed.second;
    }
    uint32_t pos = 2 * w;
    const uint32_t far[5] = {0, w, 2 * w, w - 1, w + 1};
    const bool fast = w >= 17;  // every far code reaches 16 bytes back
    uint32_t last = no_position;  // the code whose repeat opens a run
    uint32_t copied = 0;          // the last copy's code
    // A copy at pos, clipped to the area; false when it completes the picture.
    auto copy = [&](const Command& command) KU_INLINE_LAMBDA {
        const uint32_t bytes = 2 * command.length;
        const uint32_t n = bytes < area - pos ? bytes : area - pos;
        if (n <= 16 && area - pos >= 16) {
            short_copy256(buf, pos, command.code, n, w, far);
        } else {
            copy256(buf, pos, command.code, n, w);
        }
        pos += n;
        last = command.code;
        copied = command.code;
        return pos < area;
    };
    // The fast loop does not test for the picture's end: it stops short of
    // T as well as of the area's end, and the loop below ends the picture.
    const uint32_t fast_end = end < area ? end : area;
    for (;;) {
        FastStop stop = FastStop::command;
        if (fast && fast_end - pos > fast16_room && pos < fast_end && can_peek64(b)) {
            stop = fast16(b, lists, buf, pos, last, copied, fast_end, OnePixelAByte{far});
        }
        if (stop == FastStop::command) {
            const Command command = take_command(b, last);
            if (command.length != 0) {
                if (!copy(command)) break;
                continue;
            }
        }
        Command next;
        if (!run16(
                b, lists, buf[pos - 1], [&] { return area - pos >= 2; },
                [&](uint8_t first, uint8_t second) {
                    buf[pos] = first;
                    buf[pos + 1] = second;
                    pos += 2;
                },
                [&] { return pos >= end; }, next))
            break;
        if (pos >= end) break;
        last = no_position;
        if (next.length != 0 && !copy(next)) break;
    }
    ctx.last_position_code = copied;
    ctx.written = pos;
    ctx.bits = b;
}

template <typename Lists>
[[gnu::always_inline]] static inline void packed16_lists_engine(DecodeContext& ctx, Lists& lists) {
    // Two pixels a byte, and code 3's shifted copy needs a row of at least
    // two bytes.
    KU_CHECK(ctx.width % 2 == 0 && ctx.width >= 4);
    KU_CHECK(uint64_t{ctx.height + 2u} * (ctx.width / 2u) <= ctx.area_size);
    BitReader b = ctx.bits;
    uint8_t* const buf = ctx.area;
    const uint32_t row = ctx.width / 2u;
    const uint32_t end = (ctx.height + 2u) * row;  // T
    const uint32_t area = ctx.area_size;
    const ShortCopies16 short_copies{{0, row, 2 * row, row, row + 1}, {0, 0, 0, 4, 4}};
    const bool fast = row >= 17;  // the short copies' reach

    PixelPair seed = take_pair16(b, lists, 0);
    std::memset(buf, seed.first << 4 | seed.second, 2 * row);
    uint32_t pos = 2 * row;
    uint32_t last = no_position;  // the code whose repeat opens a run
    uint32_t copied = 0;          // the last copy's code
    // A copy at pos, clipped to the area; false when it completes the picture.
    auto copy = [&](const Command& command) KU_INLINE_LAMBDA {
        const uint32_t n = command.length < area - pos ? command.length : area - pos;
        if (n <= 16 && area - pos >= 16 && fast) {
            short_copy16(buf, pos, command.code, short_copies);
        } else {
            copy16(buf, pos, command.code, n, row);
        }
        pos += n;
        last = command.code;
        copied = command.code;
        return pos < area;
    };
    // As in the engine of one pixel a byte, the fast loop stops short of T
    // as well as of the area's end.
    const uint32_t fast_end = end < area ? end : area;
    for (;;) {
        FastStop stop = FastStop::command;
        if (fast && fast_end - pos > fast16_room && pos < fast_end && can_peek64(b)) {
            stop = fast16(b, lists, buf, pos, last, copied, fast_end, TwoPixelsAByte{short_copies});
        }
        if (stop == FastStop::command) {
            const Command command = take_command(b, last);
            if (command.length != 0) {
                if (!copy(command)) break;  // a runaway copy: the picture is complete
                continue;
            }
        }
        Command next;
        if (!run16(
                b, lists, buf[pos - 1], [&] { return pos < area; },
                [&](uint8_t first, uint8_t second) { buf[pos++] = static_cast<uint8_t>(first << 4 | second); },
                [&] { return pos >= end; }, next))
            break;
        if (pos >= end) break;
        last = no_position;
        if (next.length != 0 && !copy(next)) break;
    }
    ctx.last_position_code = copied;
    ctx.written = pos;
    ctx.bits = b;
}

template <typename Moves = GenericMoves>
[[gnu::always_inline]] static inline void packed16_engine(DecodeContext& ctx) {
    if constexpr (Moves::shuffle != Shuffle::none) {
        ByteLists16<Moves::shuffle> lists{ctx.colour_table};
        packed16_lists_engine(ctx, lists);
    } else {
        Lists16 lists = load_lists16(ctx.colour_table);
        packed16_lists_engine(ctx, lists);
        store_lists16(lists, ctx.colour_table);
    }
}

template <typename Moves = GenericMoves>
[[gnu::always_inline]] static inline void pixels_engine(DecodeContext& ctx, Depth depth) {
    switch (depth) {
    case Depth::colours16:
        if constexpr (Moves::shuffle != Shuffle::none) {
            ByteLists16<Moves::shuffle> lists{ctx.colour_table};
            pixels16_engine(ctx, lists);
        } else {
            Lists16 lists = load_lists16(ctx.colour_table);
            pixels16_engine(ctx, lists);
            store_lists16(lists, ctx.colour_table);
        }
        break;
    case Depth::colours256: {
        uint8_t* const table = ctx.colour_table;
        whole_pixels_engine(
            ctx, [table](BitReader& b, uint32_t context) KU_INLINE_LAMBDA { return take_pair256<Moves>(b, table, context); },
            [table](BitReader& b, uint32_t context, auto room, auto put, auto done, Command& next) KU_INLINE_LAMBDA {
                return run256<Moves>(b, table, context, room, put, done, next);
            });
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// The banded engine

// n bytes at ring position pos, each the byte dist positions before it, in
// pieces that cross neither the ring's end nor the source's wrap.
static inline void ring_repeat(uint8_t* ring, uint32_t pos, uint32_t dist, uint32_t n) {
    if (dist == 0) return;  // each byte is itself (a one-pixel-wide picture's code 3)
    while (n > 0) {
        uint32_t d = pos & ring_mask;
        uint32_t s = (pos - dist) & ring_mask;
        uint32_t c = n;
        if (c > ring_size - d) c = ring_size - d;
        if (c > ring_size - s) c = ring_size - s;
        if (s < d) {
            repeat_forward(ring + d, dist, c);
        } else {
            // The source lies at the ring's end, the target at its start:
            // they are apart, and the source bytes were all written before.
            std::memcpy(ring + d, ring + s, c);
        }
        pos += c;
        n -= c;
    }
}

// near_pair: for code 0, whether the two pixels before the whole copy were
// equal (the copy then repeats one pixel, else four), chosen once for the
// copy and not again for each of its pieces.
static inline void ring_copy(uint8_t* ring, uint32_t pos, uint32_t code, bool near_pair, uint32_t n, uint32_t w) {
    switch (code) {
    case position_near: {
        const uint8_t b1 = ring[(pos - 1) & ring_mask];
        if (near_pair) {
            while (n > 0) {
                uint32_t d = pos & ring_mask;
                uint32_t c = n < ring_size - d ? n : ring_size - d;
                std::memset(ring + d, b1, c);
                pos += c;
                n -= c;
            }
        } else {
            ring_repeat(ring, pos, 4, n);
        }
        break;
    }
    case position_up: ring_repeat(ring, pos, w, n); break;
    case position_up2: ring_repeat(ring, pos, 2 * w, n); break;
    case position_up_right: ring_repeat(ring, pos, w - 1, n); break;
    default: ring_repeat(ring, pos, w + 1, n); break;
    }
}


BandLayout band_layout(uint32_t width, uint32_t height) {
    const uint32_t band_lines = (band_budget / width) & ~1u;
    const int32_t bands_total = band_lines <= height ? static_cast<int32_t>(height / band_lines) - 1 : 0;
    return BandLayout{band_lines, band_lines * width, bands_total};
}

// Positions are absolute 32-bit byte counts from the picture's first pixel
// (a picture of up to 8,192 x 65,535 pixels and the overrun limit fit); the
// ring index is the position masked. The engine keeps its own count of the
// bands, so that the number of flushes and of lines handed over follows
// from the picture alone.
template <typename Pair, typename Run>
[[gnu::always_inline]] static inline void banded_engine(DecodeContext& ctx, const BandSink& sink, Pair take_pair, Run take_run) {
    KU_CHECK(ctx.width >= 1 && ctx.width <= max_banded_width);
    BitReader b = ctx.bits;
    uint8_t* const ring = ctx.area;
    const uint32_t w = ctx.width;
    const uint32_t h = ctx.height;

    std::memset(ring, 0, ring_size);
    PixelPair seed = take_pair(b, 0);
    // Both seed lines in full (at least the 2,048 bytes before position 0),
    // so that wide pictures see the first unit above their first line too.
    const uint32_t seed_bytes = 2 * w > seed_size ? 2 * w : seed_size;
    for (uint32_t i = ring_size - seed_bytes; i < ring_size; i += 2) {
        ring[i] = seed.first;
        ring[i + 1] = seed.second;
    }

    const BandLayout layout = band_layout(w, h);
    const uint32_t band_lines = layout.band_lines;
    const uint32_t band_bytes = layout.band_bytes;
    const int32_t bands_total = layout.bands_total;
    const uint32_t image_end = w * h;
    const uint32_t stop_limit = image_end + ring_overrun_limit;
    ctx.end_position = image_end & ring_mask;

    int32_t bands = bands_total;
    uint32_t threshold = 2 * band_bytes;
    // Hands over every band the decode has passed: a long copy can run more
    // than one band ahead between two checks.
    auto check = [&](uint32_t at) {
        while (at >= threshold && bands > 0) {
            sink.flush(sink.context, bands, band_lines);
            --bands;
            threshold += band_bytes;
        }
    };

    uint32_t pos = 0;
    Command command = take_command(b, no_position);
    uint32_t last = command.code;
    for (;;) {
        last = command.code;
        uint32_t bytes = 2 * command.length;
        if (bytes > stop_limit - pos) bytes = stop_limit - pos;
        uint32_t piece = bytes % copy_piece;
        if (piece == 0 && bytes > 0) piece = copy_piece;
        const bool near_pair = ring[(pos - 1) & ring_mask] == ring[(pos - 2) & ring_mask];
        while (bytes > 0) {
            ring_copy(ring, pos, last, near_pair, piece, w);
            pos += piece;
            bytes -= piece;
            check(pos);
            piece = copy_piece;
        }
        if (pos >= stop_limit) break;  // a runaway stream: the picture is complete

        command = take_command(b, last);
        if (command.length != 0) continue;
        if (!take_run(
                b, ring[(pos - 1) & ring_mask], [&] { return stop_limit - pos >= 2; },
                [&](uint8_t first, uint8_t second) {
                    ring[pos & ring_mask] = first;
                    ring[(pos + 1) & ring_mask] = second;
                    pos += 2;
                    check(pos);
                }))
            break;
        if (bands == 0 && pos > image_end) break;
        command = take_command(b, no_position);
    }
    ctx.bits = b;
    ctx.last_position_code = last;
    ctx.written = pos;
    sink.flush(sink.context, 0, h - static_cast<uint32_t>(bands_total - bands) * band_lines);
}

template <typename Moves = GenericMoves>
[[gnu::always_inline]] static inline void bands_engine(DecodeContext& ctx, Depth depth, const BandSink& sink) {
    switch (depth) {
    case Depth::colours16: {
        Lists16 lists = load_lists16(ctx.colour_table);
        banded_engine(
            ctx, sink, [&lists](BitReader& b, uint32_t context) KU_INLINE_LAMBDA { return take_pair16(b, lists, context); },
            [&lists](BitReader& b, uint32_t context, auto room, auto put) KU_INLINE_LAMBDA {
                Command unused;
                return run16(b, lists, context, room, put, [] { return true; }, unused);
            });
        store_lists16(lists, ctx.colour_table);
        break;
    }
    case Depth::colours256: {
        uint8_t* const table = ctx.colour_table;
        banded_engine(
            ctx, sink, [table](BitReader& b, uint32_t context) KU_INLINE_LAMBDA { return take_pair256<Moves>(b, table, context); },
            [table](BitReader& b, uint32_t context, auto room, auto put) KU_INLINE_LAMBDA {
                Command unused;
                return run256<Moves>(b, table, context, room, put, [] { return true; }, unused);
            });
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// The engines' builds and the choice between them

namespace {

struct Engines {
    void (*packed16)(DecodeContext&);
    void (*pixels)(DecodeContext&, Depth);
    void (*bands)(DecodeContext&, Depth, const BandSink&);
};

void packed16_generic(DecodeContext& ctx) { packed16_engine(ctx); }
// Each depth of the one-pixel-a-byte engine is a function of its own, so
// that the compiler chooses the registers of either's loops without the
// other's in the same function.
[[gnu::noinline]] void pixels256_generic(DecodeContext& ctx) { pixels_engine(ctx, Depth::colours256); }
void pixels_generic(DecodeContext& ctx, Depth depth) {
    if (depth == Depth::colours256) return pixels256_generic(ctx);
    pixels_engine(ctx, Depth::colours16);
}
void bands_generic(DecodeContext& ctx, Depth depth, const BandSink& sink) { bands_engine(ctx, depth, sink); }

// The later builds name their instruction sets one by one rather than by
// the level's processor name, so that the helpers built for any processor
// are still inlined into them.
#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#define KU_ENGINE_VARIANTS 1
#define KU_TARGET_V2 [[gnu::target("popcnt,sse3,ssse3,sse4.1,sse4.2")]]
#define KU_TARGET_V3 [[gnu::target("popcnt,sse3,ssse3,sse4.1,sse4.2,avx,avx2,bmi,bmi2,fma")]]

KU_TARGET_V2 void packed16_v2(DecodeContext& ctx) { packed16_engine<ShuffleMoves>(ctx); }
KU_TARGET_V2 [[gnu::noinline]] void pixels256_v2(DecodeContext& ctx) {
    pixels_engine<ShuffleMoves>(ctx, Depth::colours256);
}
KU_TARGET_V2 void pixels_v2(DecodeContext& ctx, Depth depth) {
    if (depth == Depth::colours256) return pixels256_v2(ctx);
    pixels_engine<ShuffleMoves>(ctx, Depth::colours16);
}
KU_TARGET_V2 void bands_v2(DecodeContext& ctx, Depth depth, const BandSink& sink) {
    bands_engine<ShuffleMoves>(ctx, depth, sink);
}
KU_TARGET_V3 void packed16_v3(DecodeContext& ctx) { packed16_engine<WideMoves>(ctx); }
KU_TARGET_V3 [[gnu::noinline]] void pixels256_v3(DecodeContext& ctx) {
    pixels_engine<WideMoves>(ctx, Depth::colours256);
}
KU_TARGET_V3 void pixels_v3(DecodeContext& ctx, Depth depth) {
    if (depth == Depth::colours256) return pixels256_v3(ctx);
    pixels_engine<WideMoves>(ctx, Depth::colours16);
}
KU_TARGET_V3 void bands_v3(DecodeContext& ctx, Depth depth, const BandSink& sink) {
    bands_engine<WideMoves>(ctx, depth, sink);
}

#if defined(KU98_CPU_FEATURES)
#define KU_FEATURE(glibc_name, compiler_name) CPU_FEATURE_ACTIVE(glibc_name)
#else
#define KU_FEATURE(glibc_name, compiler_name) __builtin_cpu_supports(compiler_name)
#endif

EngineVariant find_best_variant() {
#if !defined(KU98_CPU_FEATURES)
    __builtin_cpu_init();
#endif
    const bool v2 = KU_FEATURE(POPCNT, "popcnt") && KU_FEATURE(SSSE3, "ssse3") && KU_FEATURE(SSE4_1, "sse4.1") &&
                    KU_FEATURE(SSE4_2, "sse4.2");
    const bool v3 = v2 && KU_FEATURE(AVX, "avx") && KU_FEATURE(AVX2, "avx2") && KU_FEATURE(BMI1, "bmi") &&
                    KU_FEATURE(BMI2, "bmi2") && KU_FEATURE(FMA, "fma");
    return v3 ? EngineVariant::x86_64_v3 : v2 ? EngineVariant::x86_64_v2 : EngineVariant::generic;
}
#undef KU_FEATURE
#else
EngineVariant find_best_variant() { return EngineVariant::generic; }
#endif

const Engines& engines(EngineVariant asked) {
    static constexpr Engines generic{packed16_generic, pixels_generic, bands_generic};
#ifdef KU_ENGINE_VARIANTS
    static constexpr Engines v2{packed16_v2, pixels_v2, bands_v2};
    static constexpr Engines v3{packed16_v3, pixels_v3, bands_v3};
    const EngineVariant best = best_engine_variant();
    const EngineVariant v = asked == EngineVariant::best || asked > best ? best : asked;
    if (v == EngineVariant::x86_64_v3) return v3;
    if (v == EngineVariant::x86_64_v2) return v2;
#else
    static_cast<void>(asked);
#endif
    return generic;
}

}  // namespace

// Asked afresh at each decode: the processor's features are read from the
// record the C library (or the compiler's run-time support) fills once at
// start, which costs a few loads, and the engines keep nothing of their own.
EngineVariant best_engine_variant() { return find_best_variant(); }

void decode_packed16(DecodeContext& ctx) { engines(ctx.variant).packed16(ctx); }
void decode_pixels(DecodeContext& ctx, Depth depth) { engines(ctx.variant).pixels(ctx, depth); }
void decode_bands(DecodeContext& ctx, Depth depth, const BandSink& sink) { engines(ctx.variant).bands(ctx, depth, sink); }

}  // namespace ku98
