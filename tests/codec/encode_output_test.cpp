// SPDX-License-Identifier: MIT
// The save's parse driven directly: its bytes do not depend on the size of
// the output buffer (which it fills in place, or through the bit output
// near the buffer's end) nor on the build of the parse that runs (for any
// x86-64 processor, or with later instructions and 256-bit map compares),
// every full buffer reaches the flush hook whole, and a
// progress that asks for its next call at a later P is called after
// exactly the commands that reach it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/format.h"

namespace ku98 {
namespace {

// The bytes before the seed lines that the parse may read, as the library
// lays them: the seed lines' first two pixels again.
constexpr uint32_t margin = 4;

// A 16- or 256-colour page of flat stretches and noise, with its seed lines
// and the margin before them.
std::vector<uint8_t> page(uint32_t width, uint32_t lines, uint32_t colours) {
    std::mt19937 rng(width * 7 + lines + colours);
    std::vector<uint8_t> pixels(margin + size_t{width} * (lines + 2));
    uint8_t* const p = pixels.data() + margin;
    for (size_t i = 2 * size_t{width}; i < pixels.size() - margin; ++i) {
        const bool flat = (i / 97) % 3 == 0;
        p[i] = flat ? p[i - width] : static_cast<uint8_t>(rng() % (rng() % 2 ? 3 : colours));
    }
    for (uint32_t i = 0; i < 2 * width; ++i) p[i] = p[2 * width + i % 2];
    for (uint32_t i = 0; i < margin; ++i) pixels[i] = p[i % 2];
    return pixels;
}

struct Output {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> flushes;  // the size of each
    std::vector<uint32_t> passes;   // P of each call
    uint32_t due = 0;
    uint32_t step = 0;  // 0: no due
};

Output encode(const std::vector<uint8_t>& pixels, uint32_t width, Depth depth, uint32_t buffer_size, uint32_t step,
              bool generic_build = false) {
    Output out;
    out.step = step;
    std::vector<uint8_t> buffer(buffer_size);
    BitWriter bits;
    start_bits(bits, buffer.data(), buffer_size, [](void* sink, const uint8_t* data, uint32_t size) {
        auto& o = *static_cast<Output*>(sink);
        o.bytes.insert(o.bytes.end(), data, data + size);
        o.flushes.push_back(size);
    }, &out);
    // A header's worth of bits first, so that the page starts off a byte
    // boundary.
    put_bits(bits, 13, 0x1ABC);
    const uint32_t pixel_count = static_cast<uint32_t>(pixels.size()) - margin - 2 * width;
    std::vector<uint8_t> table(depth == Depth::colours16 ? colour_table16_size : colour_table256_size);
    if (depth == Depth::colours16) fill_colour_table16(table.data());
    else fill_colour_table256(table.data());
    const uint32_t map_words = pair_map_words(pixel_count / 2);
    std::vector<uint64_t> maps(size_t{pair_map_count} * map_words);
    EncodeContext ctx;
    ctx.out = &bits;
    ctx.depth = depth;
    ctx.colour_table = table.data();
    ctx.maps = maps.data();
    ctx.map_words = map_words;
    ctx.generic_build = generic_build;
    ctx.progress.context = &out;
    ctx.progress.pass = [](void* context, uint32_t p) {
        auto& o = *static_cast<Output*>(context);
        o.passes.push_back(p);
        o.due = p + o.step;
    };
    if (step != 0) ctx.progress.due = &out.due;
    encode_page(ctx, pixels.data() + margin, width, pixel_count, true);
    put_bits(bits, 32, 0);
    finish_bits(bits);
    return out;
}

TEST(SaveParseOutput, BytesAndFlushesDoNotDependOnTheBuffer) {
    for (const Depth depth : {Depth::colours16, Depth::colours256}) {
        const uint32_t colours = depth == Depth::colours16 ? 16 : 256;
        const std::vector<uint8_t> pixels = page(64, 40, colours);
        const Output whole = encode(pixels, 64, depth, 1u << 20, 0);
        ASSERT_GT(whole.bytes.size(), 200u);
        for (const uint32_t size : {1u, 7u, 32u, 33u, 34u, 48u, 61u, 100u, 4096u}) {
            SCOPED_TRACE(testing::Message() << colours << " colours, buffer " << size);
            const Output o = encode(pixels, 64, depth, size, 0);
            EXPECT_EQ(o.bytes, whole.bytes);
            EXPECT_EQ(o.passes, whole.passes);
            for (size_t i = 0; i + 1 < o.flushes.size(); ++i) ASSERT_EQ(o.flushes[i], size) << "flush " << i;
        }
    }
}

TEST(SaveParseOutput, EitherBuildGivesTheSameStream) {
    // Widths whose lines cut the words of units anywhere, and a page that
    // ends in a part of a word.
    for (const uint32_t width : {1u, 2u, 3u, 64u, 65u, 200u, 640u}) {
        for (const Depth depth : {Depth::colours16, Depth::colours256}) {
            const uint32_t colours = depth == Depth::colours16 ? 16 : 256;
            SCOPED_TRACE(testing::Message() << "width " << width << ", " << colours << " colours");
            const std::vector<uint8_t> pixels = page(width, width < 8 ? 602 : 38, colours);
            const Output generic = encode(pixels, width, depth, 4096, 0, true);
            EXPECT_EQ(encode(pixels, width, depth, 4096, 0).bytes, generic.bytes);
        }
    }
}

TEST(SaveParseOutput, ProgressIsCalledOnceItsDuePointIsReached) {
    const std::vector<uint8_t> pixels = page(64, 40, 16);
    const Output every = encode(pixels, 64, Depth::colours16, 4096, 0);
    ASSERT_GT(every.passes.size(), 50u);
    for (const uint32_t step : {1u, 37u, 64u, 1000u}) {
        SCOPED_TRACE(step);
        const Output o = encode(pixels, 64, Depth::colours16, 4096, step);
        EXPECT_EQ(o.bytes, every.bytes);
        // The calls expected: the first command's, then each command that
        // brings P to the due point the call before set.
        std::vector<uint32_t> expected;
        uint32_t due = 0;
        for (const uint32_t p : every.passes)
            if (p >= due) {
                expected.push_back(p);
                due = p + step;
            }
        EXPECT_EQ(o.passes, expected);
    }
}

}  // namespace
}  // namespace ku98
