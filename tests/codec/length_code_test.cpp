// SPDX-License-Identifier: MIT
// A copy length code with more one bits than allowed ends every engine at
// the byte that holds its first one bit too many, wherever the bit source's
// chunks begin and end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/decode.h"
#include "codec/format.h"
#include "codec/result.h"
#include "tests/support/bit_writer.h"
#include "tests/support/malformed.h"

namespace ku98::test {
namespace {

// The stream in chunks of at most `piece` bytes, as a file read piece by
// piece hands it over; handed counts the bytes given so far.
struct Pieces {
    const uint8_t* next;
    size_t left;
    size_t piece;
    size_t handed = 0;
};

Chunk refill_pieces(void* source) {
    auto* p = static_cast<Pieces*>(source);
    if (p->left == 0) abort_decode(result_data_ends, Reason::stream_ends);
    const size_t n = p->left < p->piece ? p->left : p->piece;
    const Chunk chunk{p->next, static_cast<uint32_t>(n)};
    p->next += n;
    p->left -= n;
    p->handed += n;
    return chunk;
}

enum class Engine { packed16, whole16, whole256, banded16, banded256 };

void ignore_band(void*, int32_t, uint32_t) {}

// Runs the engine on the stream and returns the fault's offset in it.
uint64_t fault_offset(Engine engine, const std::vector<uint8_t>& stream, size_t piece) {
    const bool banded = engine == Engine::banded16 || engine == Engine::banded256;
    const bool deep = engine == Engine::whole256 || engine == Engine::banded256;
    const uint32_t w = banded ? 644 : 64, h = 16;
    std::vector<uint8_t> table(deep ? colour_table256_size : colour_table16_size);
    if (deep) {
        fill_colour_table256(table.data());
    } else {
        fill_colour_table16(table.data());
    }
    std::vector<uint8_t> area(banded ? ring_size : size_t{h + 2} * w);
    Pieces source{stream.data(), stream.size(), piece};
    DecodeContext ctx;
    ctx.bits.refill = refill_pieces;
    ctx.bits.source = &source;
    ctx.width = w;
    ctx.height = h;
    ctx.area = area.data();
    ctx.area_size = static_cast<uint32_t>(area.size());
    ctx.colour_table = table.data();
    const Depth depth = deep ? Depth::colours256 : Depth::colours16;
    try {
        switch (engine) {
        case Engine::packed16: decode_packed16(ctx); break;
        case Engine::whole16:
        case Engine::whole256: decode_pixels(ctx, depth); break;
        case Engine::banded16:
        case Engine::banded256: decode_bands(ctx, depth, BandSink{ignore_band, nullptr}); break;
        }
    } catch (const DecodeAbort& abort) {
        EXPECT_EQ(abort.code, result_not_supported);
        EXPECT_EQ(abort.reason, Reason::length_code);
        EXPECT_NE(abort.chunk_rest, 0u) << "placed in its chunk";
        return source.handed - abort.chunk_rest;
    }
    ADD_FAILURE() << "the decode ended without a fault";
    return unknown_offset;
}

TEST(LengthCode, TooManyOneBitsArePlacedAtTheByteOfTheFirstOneTooMany) {
    const struct {
        void (*stream)(BitWriter&);
        uint64_t at;  // (30 + 3 * copies) / 8
    } streams[] = {
        {long_ones_after<0, 32>, 3},   // bit 6 of byte 3; the code begins in byte 0
        {long_ones_after<3, 32>, 4},   // a byte's last bit
        {long_ones_after<6, 32>, 6},   // a byte's first bit
        {long_ones_after<6, 0>, 6},    // near the data's end
        {long_ones_after<13, 64>, 8},  // past the first eight bytes
    };
    const Engine engines[] = {Engine::packed16, Engine::whole16, Engine::whole256, Engine::banded16,
                              Engine::banded256};
    for (const auto& s : streams) {
        BitWriter w;
        s.stream(w);
        const std::vector<uint8_t> stream = w.bytes();
        for (Engine engine : engines)
            for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, stream.size()}) {
                SCOPED_TRACE("byte " + std::to_string(s.at) + ", engine " + std::to_string(static_cast<int>(engine)) +
                             ", chunks of " + std::to_string(piece));
                EXPECT_EQ(fault_offset(engine, stream, piece), s.at);
            }
    }
}

}  // namespace
}  // namespace ku98::test
