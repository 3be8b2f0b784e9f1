// SPDX-License-Identifier: MIT
// The dither table and the plane writers' spread form of it.
#include <memory>
#include <vector>

#include "display/display.h"
#include "display/pc98.h"
#include "tests/display/planes.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

using DitherTest = MachineTest;

// The thresholds by cell position [y4][x4], as the dither is defined.
constexpr uint8_t red_threshold[4][4] = {{4, 5, 4, 5}, {6, 3, 7, 2}, {4, 5, 4, 5}, {7, 1, 6, 3}};
// The blue part of a value is 0 to 3 and these thresholds run from 1 to 3, so blue 0 never sets
// the bit and blue 3 sets it at each position.
constexpr uint8_t blue_threshold[4][4] = {{2, 2, 2, 2}, {3, 1, 3, 1}, {2, 2, 2, 2}, {3, 1, 3, 1}};
// Green picks one of four levels, so a position has three rising thresholds, and the number
// reached (0 to 3) becomes the level.
constexpr uint8_t green_a[3] = {2, 4, 6}, green_b[3] = {3, 5, 7}, green_c[3] = {1, 4, 6};
constexpr const uint8_t* green_threshold[4][4] = {{green_a, green_b, green_a, green_b},
                                                  {green_b, green_a, green_b, green_c},
                                                  {green_a, green_b, green_a, green_b},
                                                  {green_b, green_c, green_b, green_a}};

// Computes the colour straight from the thresholds, without the table, so it can check both the
// table and the writers. The value is split as green in bits 5-7, red in bits 2-4 and blue in bits
// 0-1. The position repeats every four pixels and every four lines.
uint8_t reference_colour(uint8_t v, uint32_t x, uint32_t y) {
    uint32_t x4 = x % 4, y4 = y % 4;
    int g = v >> 5, r = (v >> 2) & 7, b = v & 3;
    int level = 0;
    for (int i = 0; i < 3; ++i) level += g >= green_threshold[y4][x4][i];
    // The green level fills bits 2-3 of the colour number, red bit 1 and blue bit 0. For 0x92 at
    // (0, 0), g = 4, r = 4 and b = 2: green reaches 2 and 4 of {2, 4, 6}, red reaches 4 and blue
    // reaches 2, giving 8 + 2 + 1 = 11.
    return static_cast<uint8_t>(4 * level + 2 * (r >= red_threshold[y4][x4]) + (b >= blue_threshold[y4][x4]));
}

struct TableBlock {
    std::vector<uint8_t> block;
    // The memory record keeps a raw pointer into this vector, so the object has to outlive every
    // use of the table built in it.
    TableBlock(RunMemory& memory, uint32_t paragraphs) : block(16 * paragraphs) { use_work_block(memory, block); }
};

TEST_F(DitherTest, TableFollowsTheThresholdsAtEveryPosition) {
    TableBlock work(program_.memory, 300);
    build_dither_table(program_.memory);
    // The table is 16 positions of 256 bytes, 4096 bytes or 256 paragraphs. It is taken from the
    // upper end of the block, and the count left drops from 300 to 44, which is also the paragraph
    // where the table starts.
    EXPECT_EQ(program_.memory.work_paragraphs, 44u);
    ASSERT_EQ(program_.memory.dither_table, work.block.data() + 16 * 44);
    // A table index is q * 256 + v with q = 4 * y4 + x4, so q % 4 is the column and q / 4 the row
    // of the cell.
    for (uint32_t q = 0; q < 16; ++q)
        for (uint32_t v = 0; v < 256; ++v)
            ASSERT_EQ(program_.memory.dither_table[q * 256 + v], reference_colour(uint8_t(v), q % 4, q / 4))
                << "position " << q << " value " << v;
}

// The plane writers' spread form holds, for every line of the cell, the
// DitherTable's colour numbers with bit k at bit 8k + 7 and nothing else.
TEST_F(DitherTest, SpreadRowsHoldTheTablesColourNumbers) {
    TableBlock work(program_.memory, 300);
    build_dither_table(program_.memory);
    for (uint32_t line = 0; line < 8; ++line) {
        program_.line_output.lines_written = static_cast<uint16_t>(line);
        const uint32_t* row = dither_spread_row(program_.line_output);
        for (uint32_t i = 0; i < 4 * 256; ++i) {
            const uint32_t n = program_.memory.dither_table[(line % 4) * 4 * 256 + i];
            // Each of the four colour bits goes to the top of its own byte, one byte for each
            // plane. Colour 11 (binary 1011) becomes 0x80008080.
            const uint32_t expected = (n & 1) << 7 | (n >> 1 & 1) << 15 | (n >> 2 & 1) << 23 | (n >> 3 & 1) << 31;
            ASSERT_EQ(row[i], expected) << "line " << line << " entry " << i;
        }
    }
}

TEST_F(DitherTest, KnownColours) {
    // Exactly the table's size: the build must succeed and leave no paragraphs over.
    TableBlock work(program_.memory, 256);
    build_dither_table(program_.memory);
    EXPECT_EQ(program_.memory.work_paragraphs, 0u);
    const uint8_t* t = program_.memory.dither_table;
    for (uint32_t q = 0; q < 16; ++q) {
        // No threshold is below 1, so value 0 reaches none and gives colour 0; 0xFF has the
        // highest value of each component and reaches them all, giving 15.
        EXPECT_EQ(t[q * 256 + 0x00], 0);
        EXPECT_EQ(t[q * 256 + 0xFF], 15);
    }
    // Written out by hand rather than taken from reference_colour. At row 1, column 0, value 0x92
    // has g = 4, which reaches only the 3 of {3, 5, 7}, while red 4 misses 6 and blue 2 misses 3,
    // so the colour is 4.
    const uint8_t even_rows[4] = {11, 5, 11, 5}, odd_rows[4] = {4, 11, 4, 11};
    for (uint32_t y4 = 0; y4 < 4; ++y4)
        for (uint32_t x4 = 0; x4 < 4; ++x4)
            EXPECT_EQ(t[(y4 * 4 + x4) * 256 + 0x92], (y4 % 2 ? odd_rows : even_rows)[x4]) << y4 << "," << x4;
}

TEST_F(DitherTest, TooLittleMemoryEndsTheDecodeWithMinus8) {
    // One paragraph less than the table needs.
    TableBlock work(program_.memory, 255);
    try {
        build_dither_table(program_.memory);
        FAIL() << "no abort";
    } catch (const DecodeAbort& abort) {
        EXPECT_EQ(abort.code, result_no_memory);
    }
    // The failed build must leave the paragraph count as it was and set no table pointer.
    EXPECT_EQ(program_.memory.work_paragraphs, 255u);
    EXPECT_EQ(program_.memory.dither_table, nullptr);
}

// A whole decoded 256-colour image: two context lines, then the lines, with
// the dither table above it in the same work block.
struct Image256 {
    uint32_t width, height;
    std::vector<uint8_t> block;
    std::vector<uint8_t> values;  // the pixel values, kept since the output dithers in place

    Image256(Program& program, uint32_t w, uint32_t h, uint32_t seed)
        : width(w), height(h), values(random_bytes(w * h, seed)) {
        // The two context lines and the image are rounded up to whole paragraphs, then 256 more
        // are added for the table. For 20 by 9 that is 11 * 20 = 220 bytes, so 14 paragraphs. The
        // resize has to come before use_work_block, because it may move the buffer.
        uint32_t area = ((h + 2) * w + 15) / 16;
        block.resize(16 * (area + 256));
        use_work_block(program.memory, block);
        build_dither_table(program.memory);
        program.image.width = static_cast<uint16_t>(w);
        program.image.height = static_cast<uint16_t>(h);
        program.image.limit_width = static_cast<uint16_t>(std::min(w, 640u));
        refill();
    }
    // Puts the undithered values back behind the two context lines. Without it a second write
    // would dither the colour numbers left by the first.
    void refill() { std::copy(values.begin(), values.end(), block.begin() + 2 * width); }
    uint8_t value(uint32_t x, uint32_t y) const { return values[y * width + x]; }
};

TEST_F(DitherTest, PatternFollowsTheImageNotTheScreen) {
    Image256 img(program_, 20, 9, 5);
    for (uint32_t origin_x : {0u, 8u, 13u}) {
        SCOPED_TRACE(testing::Message() << "origin_x " << origin_x);
        img.refill();
        program_.image.origin_x = static_cast<uint16_t>(origin_x);
        program_.image.origin_y = 3;
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        for (uint32_t y = 0; y < img.height; ++y)
            for (uint32_t x = 0; x < 24; ++x)
                expected->paint(0, origin_x / 8 * 8 + x, 3 + y, x < 20 ? reference_colour(img.value(x, y), x, y) : 0);
        write_image_lines256(line_target(program_), 0);
        EXPECT_TRUE(pages_equal(*expected));
        EXPECT_EQ(program_.line_output.lines_written, img.height);
    }
}

// Every width from whole runs of sixteen pixels to a run, a lone group of
// eight and a part group behind it, on every row of the pattern.
TEST_F(DitherTest, WholeLinesOfEveryShapeMatchTheThresholds) {
    // 16 is one run, 40 is two runs and a group of eight, 45 adds a part group of five, and 640 is
    // forty runs. For 45 the last byte is filled up with colour 0 to column 48.
    for (uint32_t width : {16u, 40u, 45u, 640u}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        Image256 img(program_, width, 6, width);
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        const uint32_t padded = (width + 7) / 8 * 8;
        for (uint32_t y = 0; y < img.height; ++y)
            for (uint32_t x = 0; x < padded; ++x)
                expected->paint(0, x, y, x < width ? reference_colour(img.value(x, y), x, y) : 0);
        write_image_lines256(line_target(program_), 0);
        EXPECT_TRUE(pages_equal(*expected));
    }
}

// Banded output: lines in a ring, flushed in bands of band_lines lines with
// the row pattern running on from band to band.
struct Ring256 {
    Program& program;
    std::vector<uint8_t> ring;
    std::vector<uint8_t> values;
    std::vector<uint8_t> work = std::vector<uint8_t>(16 * 256);
    uint32_t width;

    Ring256(Program& p, uint32_t w, uint32_t h, uint32_t seed)
        : program(p), ring(65536), values(random_bytes(w * h, seed)), width(w) {
        use_work_block(program.memory, work);
        build_dither_table(program.memory);
        // The whole image is stored before the first flush, so it must fit in the ring's 65,536
        // bytes, or later lines would overwrite earlier ones.
        for (uint32_t i = 0; i < values.size(); ++i) ring[i & 0xFFFF] = values[i];
        program.line_output.source_base = ring.data();
        program.line_output.ring_mask = 0xFFFF;
        program.line_output.source_cursor = 0;
        program.line_output.lines_written = 0;
        program.image.width = static_cast<uint16_t>(w);
        program.image.height = static_cast<uint16_t>(h);
        program.image.limit_width = static_cast<uint16_t>(w);
    }
    uint8_t value(uint32_t x, uint32_t y) const { return values[y * width + x]; }
    // Sends the image in bands, the last one cut to what remains: 11 lines in bands of 3 go out as
    // 3, 3, 3 and 2.
    void flush_all(uint32_t band, uint32_t height, RunFlags flags = 0) {
        program.line_output.bands_left = static_cast<int16_t>(height / band);
        for (uint32_t done = 0; done < height; done += band) {
            program.line_output.band_lines = static_cast<uint16_t>(std::min(band, height - done));
            program.line_output.band_bytes = band * width;
            flush_band256(line_target(program), flags);
        }
    }
};

TEST_F(DitherTest, BandsContinueTheRowPattern) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "plain");
        Ring256 r(program_, 9, 11, 8);
        program_.line_output.plane_cursor = 80 * 2 + 1;
        program_.line_output.band_writer = wide ? BandWriter::wide : BandWriter::plain;
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        // Padding is counted in source pixels. A plane byte holds eight plain or four doubled
        // pixels, so nine pixels fill up to 16 or to 12.
        uint32_t scale = wide ? 2 : 1, padded = wide ? 12 : 16;
        for (uint32_t y = 0; y < 11; ++y)
            for (uint32_t x = 0; x < padded; ++x)
                for (uint32_t d = 0; d < scale; ++d)
                    expected->paint(0, 8 + x * scale + d, 2 + y, x < 9 ? reference_colour(r.value(x, y), x, y) : 0);
        r.flush_all(3, 11);
        EXPECT_TRUE(pages_equal(*expected));
        EXPECT_EQ(program_.line_output.lines_written, 11);
        EXPECT_EQ(program_.line_output.source_cursor, 99u);
    }
}

// A 256-colour image taller than the screen: lines 0-399 on page 0, the next
// up to 400 on page 1 (cleared first), nothing of lines 800 and beyond.
TEST_F(DitherTest, TallImageUsesBothPages) {
    struct Case {
        uint32_t height;
        bool banded;
    };
    for (Case c : {Case{900, false}, Case{900, true}, Case{430, true}, Case{401, false}}) {
        SCOPED_TRACE(testing::Message() << "height " << c.height << (c.banded ? " banded" : " whole"));
        program_.memory.lines_beyond_page = static_cast<uint16_t>(c.height - 400);
        program_.memory.grcg_present = 1;
        const RunFlags flags = clear_first;
        // An earlier case ends with page 1 both shown and drawn on, so both are set back here.
        set_display_page(0);
        set_drawing_page(0);
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        expected->clear_shown(1);
        std::unique_ptr<Image256> whole;
        std::unique_ptr<Ring256> ring;
        // Captures the two pointers by reference, as they are still null here; it may be called
        // only after the branch below has filled the one for this case.
        auto value = [&](uint32_t x, uint32_t y) { return c.banded ? ring->value(x, y) : whole->value(x, y); };
        if (c.banded) {
            ring = std::make_unique<Ring256>(program_, 8, c.height, c.height);
            program_.line_output.plane_cursor = 0;
            program_.line_output.band_writer = BandWriter::plain;
            ring->flush_all(24, c.height, flags);
        } else {
            whole = std::make_unique<Image256>(program_, 8, c.height, c.height);
            write_image_lines256(line_target(program_), flags);
        }
        for (uint32_t y = 0; y < std::min(c.height, 800u); ++y)
            for (uint32_t x = 0; x < 8; ++x) expected->paint(y < 400 ? 0 : 1, x, y % 400, reference_colour(value(x, y), x, y));
        EXPECT_TRUE(pages_equal(*expected));
        // The count runs to the full height, including lines past 800 that are not drawn.
        EXPECT_EQ(program_.line_output.lines_written, c.height);
        EXPECT_EQ(pc98::machine().display_page, 1);
        EXPECT_EQ(pc98::machine().drawing_page, 1);
    }
}

}  // namespace
}  // namespace ku98::test
