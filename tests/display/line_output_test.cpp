// SPDX-License-Identifier: MIT
// The line writers: packed and banded lines into the planes, checked against a reference.
#include <memory>
#include <vector>

#include "display/display.h"
#include "display/pc98.h"
#include "tests/display/planes.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

using LineOutputTest = MachineTest;

// A whole decoded 16-colour image: two context lines, then height lines of
// width / 2 bytes, the left pixel in the high nibble.
struct PackedImage {
    uint32_t width, height;
    std::vector<uint8_t> block;
    uint8_t pixel(uint32_t x, uint32_t y) const {
        // Skips the two context lines, then takes two pixels a byte. With width 8, pixel (3, 1) is
        // in byte 3 * 8 / 2 + 1 = 13, in the low nibble since x is odd. The width has to be even.
        uint8_t b = block[(y + 2) * width / 2 + x / 2];
        return static_cast<uint8_t>(x % 2 ? b & 15 : b >> 4);
    }
};

// Builds an image of random pixels and makes its block the program's work block. The size is
// rounded up to whole paragraphs with one more added: 8 by 3 needs 20 bytes and gets 48.
PackedImage make_packed(Program& program, uint32_t width, uint32_t height, uint32_t seed) {
    PackedImage img{width, height, random_bytes(((height + 2) * width / 2 + 31) / 16 * 16, seed)};
    // The pointer recorded here stays good after the return, since returning the image elides or
    // moves it and a moved vector keeps its buffer.
    use_work_block(program.memory, img.block);
    program.image.width = static_cast<uint16_t>(width);
    program.image.height = static_cast<uint16_t>(height);
    program.image.limit_width = static_cast<uint16_t>(width);
    return img;
}

TEST_F(LineOutputTest, PackedWritersMatchReferenceAndEachOther) {
    struct Case {
        uint32_t width, height, origin_x, origin_y;
    };
    const Case cases[] = {
        {8, 3, 0, 0}, {24, 4, 13, 5}, {640, 400, 0, 0}, {320, 7, 320, 100}, {16, 1, 624, 399}, {56, 9, 200, 30},
        {120, 5, 8, 11},  // runs of 64, 32, 16 and 8 pixels
    };
    for (LineWriter writer : {write_packed_line, write_packed_line_386}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " origin " << c.origin_x << ","
                                            << c.origin_y << (writer == write_packed_line ? " 3-pass" : " 1-pass"));
            // The seed depends on the case and not on the writer, so both writers get the same
            // picture and must produce the same planes.
            PackedImage img = make_packed(program_, c.width, c.height, c.width * 31 + c.origin_x);
            program_.image.origin_x = static_cast<uint16_t>(c.origin_x);
            program_.image.origin_y = static_cast<uint16_t>(c.origin_y);
            program_.line_output.line_writer = writer;
            auto expected = std::make_unique<Pages>();
            // Refilling the planes for each case keeps the output of the previous writer from
            // passing as this one's.
            fill_machine(*expected, canary);
            for (uint32_t y = 0; y < c.height; ++y)
                for (uint32_t x = 0; x < c.width; ++x)
                    expected->paint(0, c.origin_x / 8 * 8 + x, c.origin_y + y, img.pixel(x, y));
            write_image_lines(line_target(program_));
            EXPECT_TRUE(pages_equal(*expected));
            // The cursor counts the two context lines as well as the image: 24 by 4 ends at 6 * 12
            // = 72.
            EXPECT_EQ(program_.line_output.source_cursor, (c.height + 2) * c.width / 2);
        }
    }
}

// One-pixel-a-byte lines in a 65,536-byte ring, handed over by flush_band16.
struct Ring {
    std::vector<uint8_t> bytes = random_bytes(65536, 7);
    // Points the line output at this object's own buffer, so the ring must stay alive, and not be
    // replaced by a copy, while lines are written from it.
    explicit Ring(LineOutput& out) {
        out.source_base = bytes.data();
        out.ring_mask = 0xFFFF;
    }
    // Takes a position that was never wrapped, as the writers' cursors are, and reduces it to the
    // ring here.
    uint8_t at(uint32_t position) const { return bytes[position & 0xFFFF]; }
};

TEST_F(LineOutputTest, BandFlushWritesRingLinesWithPartialLastByte) {
    struct Case {
        uint32_t width, limit_width, origin_x, origin_y, cursor, lines;
    };
    // In the case that starts 200 bytes before the ring's end, the first line takes 200 pixels
    // from there and the other 440 from the ring's start.
    const Case cases[] = {
        {1, 1, 0, 0, 0, 3},
        {5, 5, 13, 7, 0, 3},        // narrower than a byte, at pixel column 8
        {7, 7, 0, 0, 100, 2},
        {9, 9, 0, 0, 0, 4},
        {13, 13, 13, 0, 0, 3},
        {637, 637, 0, 10, 0, 5},
        {640, 640, 0, 0, 65536 - 200, 2},          // the first line crosses the ring's end
        {640, 640, 0, 0, 3 * 65536 - 1000, 3},     // an unwrapped cursor is taken modulo the ring
        {700, 640, 0, 0, 0, 3},                    // wider than the screen: the source moves by 700
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " cursor " << c.cursor);
        Ring ring(program_.line_output);
        program_.image.width = static_cast<uint16_t>(c.width);
        program_.image.limit_width = static_cast<uint16_t>(c.limit_width);
        program_.image.origin_x = static_cast<uint16_t>(c.origin_x);
        program_.image.origin_y = static_cast<uint16_t>(c.origin_y);
        uint32_t start_plane = 80 * c.origin_y + c.origin_x / 8;
        program_.line_output.source_cursor = c.cursor;
        program_.line_output.plane_cursor = start_plane;
        // The counters start from values other than zero, so the checks below can tell a flush
        // that adds to them from one that overwrites them.
        program_.line_output.lines_written = 10;
        program_.line_output.band_lines = static_cast<uint16_t>(c.lines);
        program_.line_output.band_bytes = c.lines * c.width;
        program_.line_output.flush_threshold = 5000;
        program_.line_output.bands_left = 2;
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        uint32_t padded = (c.limit_width + 7) / 8 * 8;
        for (uint32_t y = 0; y < c.lines; ++y)
            for (uint32_t x = 0; x < padded; ++x) {
                // The ring holds full random bytes, so this also checks that the high four bits
                // are ignored. Lines are width bytes apart in the source even where limit_width
                // draws fewer, and pixels past limit_width in the last byte come out as colour 0.
                uint8_t colour = x < c.limit_width ? ring.at(c.cursor + y * c.width + x) & 15 : 0;
                expected->paint(0, c.origin_x / 8 * 8 + x, c.origin_y + y, colour);
            }
        flush_band16(line_target(program_), 0);
        EXPECT_TRUE(pages_equal(*expected));
        // The cursor moves on without wrapping: from 65536 - 200, two lines of 640 bring it to
        // 66616.
        EXPECT_EQ(program_.line_output.source_cursor, c.cursor + c.lines * c.width);
        EXPECT_EQ(program_.line_output.plane_cursor, start_plane + 80 * c.lines);
        EXPECT_EQ(program_.line_output.lines_written, 10 + c.lines);
        // The threshold rises by the bytes consumed, width times lines. For the 700-pixel case
        // that is 2100, from 5000 to 7100.
        EXPECT_EQ(program_.line_output.flush_threshold, 5000 + c.lines * c.width);
        EXPECT_EQ(program_.line_output.bands_left, 1);
    }
}

TEST_F(LineOutputTest, WideWriterDoublesEachPixel) {
    // The widths around four test a partly filled last byte, which holds four doubled pixels. 312
    // pixels take 78 bytes and, starting at byte 2, end at the right edge of the line.
    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 161u, 312u}) {  // 312: to byte 80
        SCOPED_TRACE(testing::Message() << "width " << width);
        Ring ring(program_.line_output);
        program_.image.width = static_cast<uint16_t>(width);
        program_.image.limit_width = static_cast<uint16_t>(width);
        // Pixels from x = 3 on come from the start of the ring.
        program_.line_output.source_cursor = 65536 - 3;  // crosses the ring's end too
        program_.line_output.plane_cursor = 80 * 17 + 2;
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        // Five source pixels are padded to eight, which is 16 screen pixels or two bytes.
        uint32_t padded = (width + 3) / 4 * 4;
        for (uint32_t x = 0; x < padded; ++x) {
            uint8_t colour = x < width ? ring.at(65536 - 3 + x) & 15 : 0;
            expected->paint(0, 16 + 2 * x, 17, colour);
            expected->paint(0, 16 + 2 * x + 1, 17, colour);
        }
        write_pixel_line_wide(program_.line_output, program_.image, program_.memory);
        EXPECT_TRUE(pages_equal(*expected));
        // The line writer leaves both cursors where they were; moving them on is left to the
        // flush.
        EXPECT_EQ(program_.line_output.source_cursor, 65536u - 3);
        EXPECT_EQ(program_.line_output.plane_cursor, 80u * 17 + 2);
    }
}

TEST_F(LineOutputTest, TallImageGoesOnTwoPages) {
    // 600 lines put 200 on page 1 and leave the rest of it cleared; 1000 lines fill both pages and
    // drop the last 200.
    for (uint32_t height : {600u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "height " << height);
        PackedImage img = make_packed(program_, 16, height, height);
        program_.memory.lines_beyond_page = static_cast<uint16_t>(height - 400);
        program_.memory.grcg_present = 1;
        const RunFlags flags = clear_first;
        program_.line_output.line_writer = write_packed_line_386;
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        // The clear has to come before the painting, as it would otherwise wipe the expected lines
        // of page 1.
        expected->clear_shown(1);
        for (uint32_t y = 0; y < std::min(height, 800u); ++y)
            for (uint32_t x = 0; x < 16; ++x) expected->paint(y < 400 ? 0 : 1, x, y % 400, img.pixel(x, y));
        write_tall_image(line_target(program_), flags);
        EXPECT_TRUE(pages_equal(*expected));
        // Page 0 is both shown and drawn on at the end, unlike the 256-colour writers, which end
        // on page 1.
        EXPECT_EQ(pc98::machine().display_page, 0);
        EXPECT_EQ(pc98::machine().drawing_page, 0);
        // Although the image goes out in two parts, its recorded height must be the full one
        // afterwards.
        EXPECT_EQ(program_.image.height, height);
    }
}

TEST_F(LineOutputTest, NothingToWriteLeavesPlanesAlone) {
    auto expected = std::make_unique<Pages>();
    fill_machine(*expected, canary);
    make_packed(program_, 640, 0, 1);
    program_.line_output.line_writer = write_packed_line;
    write_image_lines(line_target(program_));
    Ring ring(program_.line_output);
    program_.image.width = 640;
    // A band of zero lines must draw nothing and move neither cursor, even with a full-width image
    // set.
    program_.line_output.band_lines = 0;
    program_.line_output.source_cursor = 0;
    program_.line_output.plane_cursor = 0;
    flush_band16(line_target(program_), 0);
    EXPECT_TRUE(pages_equal(*expected));
    EXPECT_EQ(program_.line_output.source_cursor, 0u);
    EXPECT_EQ(program_.line_output.plane_cursor, 0u);
}

// However far a stream runs past its image, a flush writes no line beyond
// line 399 and no byte beyond the 80th of a line; the cursors still move on.
TEST_F(LineOutputTest, BandFlushNeverLeavesThePage) {
    struct Case {
        uint32_t plane_cursor, limit_width, lines, lines_on_page;
    };
    // The third case checks that a line too long for its row is left out whole, not clipped: 75 +
    // 10 is 85 bytes. In the fourth, 70 + 10 just fits, and the second line falls off the page.
    const Case cases[] = {
        {80 * 390, 640, 30, 10},        // the last 10 lines of the page, then nothing
        {80 * 1000, 640, 24, 0},        // far past the page
        {80 * 5 + 75, 80, 3, 0},        // 10 bytes from column 75 would pass byte 80
        {80 * 399 + 70, 80, 2, 1},      // exactly to byte 80 of line 399
    };
    for (BandFlush flush : {flush_band16, flush_band256}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "cursor " << c.plane_cursor << (flush == flush_band16 ? " 16" : " 256"));
            Ring ring(program_.line_output);
            // 8192 bytes are 512 paragraphs, enough for the 256 of the dither table that
            // flush_band256 needs.
            std::vector<uint8_t> block(8192);
            use_work_block(program_.memory, block);
            build_dither_table(program_.memory);
            // The 16-colour flush takes the low nibble, 15, and the dither turns 0xFF into 15 at
            // each position, so one expected picture serves both flushes.
            for (auto& b : ring.bytes) b = 0xFF;  // colour 15 in both depths
            program_.image.width = 640;
            program_.image.limit_width = static_cast<uint16_t>(c.limit_width);
            program_.line_output.band_writer = BandWriter::plain;
            program_.line_output.source_cursor = 0;
            program_.line_output.lines_written = 0;
            program_.line_output.plane_cursor = c.plane_cursor;
            program_.line_output.band_lines = static_cast<uint16_t>(c.lines);
            auto expected = std::make_unique<Pages>();
            fill_machine(*expected, canary);
            for (uint32_t y = 0; y < c.lines_on_page; ++y)
                for (uint32_t x = 0; x < c.limit_width; ++x)
                    expected->paint(0, c.plane_cursor % 80 * 8 + x, c.plane_cursor / 80 + y, 15);
            flush(line_target(program_), 0);
            EXPECT_TRUE(pages_equal(*expected));
            // The source moves by the image width of 640 for each line, not by limit_width, and
            // does so even for lines that were not drawn.
            EXPECT_EQ(program_.line_output.source_cursor, 640 * c.lines);
            EXPECT_EQ(program_.line_output.plane_cursor, c.plane_cursor + 80 * c.lines);
        }
    }
}

// A whole-image output whose height claims more lines than the decoded area
// holds writes only the lines inside it.
TEST_F(LineOutputTest, WholeImageOutputStaysInsideTheDecodedArea) {
    PackedImage img = make_packed(program_, 64, 2, 3);  // room for the context lines and 2 lines
    // Cuts the block to exactly four lines of 32 bytes, 128 bytes or 8 paragraphs, removing the
    // spare room that make_packed adds. The assignment replaces the buffer, so the work block has
    // to be set again.
    img.block = std::vector<uint8_t>(img.block.begin(), img.block.begin() + (2 + 2) * 32);
    use_work_block(program_.memory, img.block);
    program_.image.height = 50;
    program_.line_output.line_writer = write_packed_line_386;
    auto expected = std::make_unique<Pages>();
    fill_machine(*expected, canary);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 64; ++x) expected->paint(0, x, y, img.pixel(x, y));
    write_image_lines(line_target(program_));
    EXPECT_TRUE(pages_equal(*expected));
}

}  // namespace
}  // namespace ku98::test
