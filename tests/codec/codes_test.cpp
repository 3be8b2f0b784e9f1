// SPDX-License-Identifier: MIT
// The colour codes as the encoder writes them (codec/format.h, written once)
// read back by the decoder, index by index at both depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/decode.h"
#include "codec/format.h"
#include "tests/support/bit_writer.h"

namespace ku98::test {
namespace {

TEST(ColourCodes, EveryIndexReadsBackAtBothDepths) {
    for (uint32_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        // 256 colours: list 0 starts 0, 255, 254, ..., so index i is (256 - i) mod 256.
        const ColourCode code = colour_code(i, Depth::colours256);
        BitWriter w;
        w.bits(code.bits, code.length);
        w.zeros(16);
        const std::vector<uint8_t> bytes = w.bytes();
        std::vector<uint8_t> table(colour_table256_size);
        fill_colour_table256(table.data());
        MemorySource source{bytes.data(), bytes.size()};
        DecodeContext ctx;
        ctx.bits = memory_reader(source);
        ctx.colour_table = table.data();
        EXPECT_EQ(decode_colour(ctx, 0), (256 - i) & 255);
        EXPECT_EQ((ctx.bits.next - bytes.data()) * 8 + ctx.bits.offset, code.length) << "the code's length";
        if (i >= 16) continue;
        // 16 colours: the unit of index i, then index 15 - i in the first
        // pixel's list.
        const ColourCode first = colour_code(i, Depth::colours16), second = colour_code(15 - i, Depth::colours16);
        BitWriter w16;
        w16.bits(first.bits, first.length);
        w16.bits(second.bits, second.length);
        w16.zeros(16);
        const std::vector<uint8_t> bytes16 = w16.bytes();
        std::vector<uint8_t> table16(colour_table16_size);
        fill_colour_table16(table16.data());
        MemorySource source16{bytes16.data(), bytes16.size()};
        ctx.bits = memory_reader(source16);
        ctx.colour_table = table16.data();
        const PixelPair pair = decode_pair(ctx, Depth::colours16, 0);
        EXPECT_EQ(pair.first, (16 - i) & 15);
        EXPECT_EQ(pair.second, (pair.first - (15 - i)) & 15);
    }
}

// A 256-colour list after each of a series of moves to the front matches a
// plain list model, and no other list of the table changes. The indices
// cover each side of the word and piece edges (8, 16, 17, 32, 33) and the
// list's end, for the table's first, a middle and the last list.
TEST(ColourCodes, MovesToFrontKeep256ColourListsWhole) {
    const uint32_t indices[] = {16, 17, 255, 15, 8, 7, 0, 1, 31, 32, 33, 254, 48, 49, 47, 128, 200,
                                16, 16, 255, 255, 100, 9, 240, 241, 63, 64, 65, 3, 129};
    for (uint32_t context : {0u, 77u, 255u}) {
        SCOPED_TRACE(context);
        std::vector<uint8_t> table(colour_table256_size);
        fill_colour_table256(table.data());
        std::vector<uint8_t> expected = table;
        BitWriter w;
        for (uint32_t i : indices) {
            const ColourCode code = colour_code(i, Depth::colours256);
            w.bits(code.bits, code.length);
        }
        w.zeros(16);
        const std::vector<uint8_t> bytes = w.bytes();
        MemorySource source{bytes.data(), bytes.size()};
        DecodeContext ctx;
        ctx.bits = memory_reader(source);
        ctx.colour_table = table.data();
        for (uint32_t i : indices) {
            SCOPED_TRACE(i);
            uint8_t* list = expected.data() + 256 * context;
            const uint8_t value = list[i];
            std::vector<uint8_t> before(list, list + i);
            list[0] = value;
            std::copy(before.begin(), before.end(), list + 1);
            ASSERT_EQ(decode_colour(ctx, context), value);
            ASSERT_EQ(table, expected);
        }
    }
}

}  // namespace
}  // namespace ku98::test
