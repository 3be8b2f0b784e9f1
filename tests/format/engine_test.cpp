// SPDX-License-Identifier: MIT
// The decoding engines on crafted streams: every engine gives the same pixels.
#include <string>

#include "format/format.h"
#include "tests/format/format_fixture.h"
#include "tests/format/unit_decoders.h"
#include "tests/support/bit_writer.h"

namespace ku98::test {
namespace {

// Runs the whole-image and banded engines over streams built command by command or encoded from
// pictures, and compares the pixels that come out. An image test opens its stream, sizes memory
// with whole_setup or banded_setup, and calls run, which turns a DecodeAbort into a result code.
// Whole decodes are read back from work_base by whole_pixels, banded ones from the lines collected
// in the shared flush_log. Tests that decode several images in a loop replace program_ before each
// one, so no image size or memory setting carries over.
class EngineTest : public FormatTest {
protected:
    // Sets up a whole-image decode of w x h pixels with just enough memory.
    void whole_setup(uint32_t w, uint32_t h, uint32_t colours) {
        program_.image.colour_count = static_cast<uint16_t>(colours);
        program_.image.width = static_cast<uint16_t>(w);
        program_.image.height = static_cast<uint16_t>(h);
        // The buffer holds two seed lines ahead of the image, hence h + 2. For 640 x 400 in 16
        // colours that is 402 * 640 / 2 = 128,640 bytes, or 8,040 paragraphs of 16 bytes. The + 1
        // covers a remainder dropped by the division; here there is none, so one paragraph is
        // spare.
        uint64_t bytes = (uint64_t{h} + 2) * w / (colours == 16 ? 2 : 1);
        uint32_t paragraphs = static_cast<uint32_t>(bytes / 16 + 1);
        if (colours == 16) {
            engine_memory(paragraphs);
            init_colour_table16(program_.memory);
        } else {
            // The extra 4,096 paragraphs are 65,536 bytes, the size of 256 lists of 256 colours,
            // one byte each.
            engine_memory(paragraphs + 4096);
            init_colour_table256(program_.memory);
        }
    }
    // Unlike whole_setup, the amount of memory does not depend on w and h: 65,536 bytes, and as
    // much again for the lists at 256 colours. A picture of any size passes through the same
    // space.
    void banded_setup(uint32_t w, uint32_t h, uint32_t colours) {
        program_.image.colour_count = static_cast<uint16_t>(colours);
        program_.image.width = static_cast<uint16_t>(w);
        program_.image.height = static_cast<uint16_t>(h);
        engine_memory(4096 + (colours == 256 ? 4096 : 0));
        if (colours == 16) {
            init_colour_table16(program_.memory);
        } else {
            init_colour_table256(program_.memory);
        }
    }
    // The decoded image of the whole-image buffer, one pixel a byte.
    std::vector<uint8_t> whole_pixels(uint32_t colours) const {
        size_t n = size_t{program_.image.width} * program_.image.height;
        std::vector<uint8_t> out(n);
        const uint8_t* buf = program_.memory.work_base;
        for (size_t i = 0; i < n; ++i) {
            if (colours == 16) {
                // Two pixels share a byte with the left one in the high half, so the two seed
                // lines take width bytes together. In an image 8 wide, pixel 3 is the low half of
                // byte 8 + 1 = 9.
                uint8_t b = buf[program_.image.width + i / 2];
                out[i] = i % 2 ? b & 15 : b >> 4;
            } else {
                out[i] = buf[2 * size_t{program_.image.width} + i];
            }
        }
        return out;
    }
    // Takes a plain engine function or a lambda, so the same call serves engines that need extra
    // arguments. Only DecodeAbort becomes a code; another exception would still reach the test
    // framework.
    template <typename Engine>
    ResultCode run(Engine engine) {
        try {
            engine(program_, decode_run_);
        } catch (const DecodeAbort& abort) {
            return abort.code;
        }
        return result_ok;
    }
};

TEST_F(EngineTest, FirstUnitPicksFromListZeroAndSeedsBothLines) {
    BitWriter w;
    w.bits(0xB, 4);  // 1 0, 1 1: index 0 of list 0, then index 1 of list 0
    open_stream(w.bytes());
    engine_memory(16);
    init_colour_table16(program_.memory);
    // List 0 starts as 0, 15, 14, ..., 1. Index 0 gives the left pixel 0, which also selects list
    // 0 for the right pixel; index 1 there gives 15 and moves it to the front. The unit is
    // therefore 0Fh, and the list ends up as list0 below.
    EXPECT_EQ(decode_pair16(program_, decode_run_, 0), 0x0F);
    const uint8_t list0[16] = {15, 0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(program_.memory.colour_table, list0, 16));
    EXPECT_EQ(program_.memory.colour_table[16 * 5 + 6], 15) << "list 5 reads 5, 4, ..., 0, 15";

    // In the whole engine the same unit fills both seed lines with 0Fh.
    StreamBuilder s(8, 16);
    s.first_unit(0, 15);
    // Four units are 8 pixels, the whole 8 x 1 image. The first unit takes no room in the image:
    // it only fills the seed lines, which this code-1 copy reads as the line above.
    s.copy(1, 4);
    s.announce_run();
    s.unit(1, 2);
    s.more(false);
    whole_setup(8, 1, 16);
    open_stream(s.bits.bytes());
    ASSERT_EQ(run(whole16), result_ok);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(program_.memory.work_base[i], 0x0F) << i;
}

TEST_F(EngineTest, ColourCodes256) {
    // List 0 starts as 0, 255, 254, ..., 1, so index i above 0 holds 256 - i. After a leading 0, k
    // one bits and a closing 0 announce k + 1 payload bits on a base of 2 to the power k + 1:
    // 011110 has k = 4, so the base is 32 and the payload 00001 gives index 33. With six one bits,
    // the longest prefix here, there is no closing 0: 128 + 127 = 255.
    struct Case {
        std::string bits;
        uint8_t value;
    } cases[] = {
        {"11", 255},                      // index 1 of list 0
        {"0111111" "1111111", 1},         // index 255
        {"0110" "000", 248},              // index 8
        {"011110" "00001", 256 - 33},     // index 33
        {"010" "11", 256 - 7},            // index 7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        BitWriter w;
        for (char b : c.bits) w.bit(b == '1');
        open_stream(w.bytes());
        engine_memory(4096);
        init_colour_table256(program_.memory);
        EXPECT_EQ(decode_colour256(program_, decode_run_, 0), c.value);
        EXPECT_EQ(program_.memory.colour_table[0], c.value) << "moved to the front";
        EXPECT_EQ(program_.memory.colour_table[1], 0);
    }
}

TEST_F(EngineTest, FirstUnit256SeedsBothLinesWithItsTwoValues) {
    StreamBuilder s(8, 256);
    s.first_unit(7, 200);
    s.copy(1, 4);
    s.announce_run();
    s.unit(1, 2);
    s.more(false);
    whole_setup(8, 1, 256);
    open_stream(s.bits.bytes());
    ASSERT_EQ(run(whole256), result_ok);
    // At 256 colours a pixel fills a byte, so the two seed lines of 8 pixels span 16 bytes,
    // against 8 in the 16-colour test.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(program_.memory.work_base[i], i % 2 ? 200 : 7) << i;
}

// Streams from commands: the builder keeps its own pixel-by-pixel model of
// each copy; every engine must give the same pixels.
struct CommandCase {
    const char* name;
    uint32_t width, height;
    // Must add exactly width * height / 2 units, not counting the first unit, or the size check
    // against the builder's image fails.
    void (*build)(StreamBuilder&);
    std::vector<uint8_t> expect_start;  // the first pixels of the image, when given
};

// units_left is the number of two-pixel units still missing from the image. It must be at least 1,
// because the closing colour unit is written in every case: with 3 left, the copy takes 2 and the
// unit 6 6 the last one.
void finish(StreamBuilder& s, uint32_t units_left) {
    // Fills the rest with a code-1 copy and ends on one colour unit.
    if (units_left > 1) {
        // The filling copy must not carry the same code as the command before it, so code 2 stands
        // in when that was 1.
        if (s.last_code == 1) {
            s.copy(2, units_left - 1);
        } else {
            s.copy(1, units_left - 1);
        }
    }
    s.announce_run();
    s.unit(6, 6);
    s.more(false);
}

// Code 0 picks its distance from the two pixels before it: equal ones repeat, different ones make
// it copy from four back. The choice has to hold for the whole copy. In the long case the first
// piece ends on 1 1, so choosing again at the second piece would give a run of 1 instead of 1 1 1
// 2.
const CommandCase command_cases[] = {
    {"code 0 after equal pixels repeats one", 8, 2,
     [](StreamBuilder& s) {
         s.first_unit(3, 3);
         s.copy(1, 1);  // 3 3
         s.colour_run({1, 2, 3, 3});
         s.copy(0, 2);  // 3 3 3 3
         finish(s, 8 - 5);
     },
     {3, 3, 1, 2, 3, 3, 3, 3, 3, 3}},
    {"code 0 after four pixels repeats four", 8, 2,
     [](StreamBuilder& s) {
         s.first_unit(1, 2);
         s.copy(1, 1);  // 1 2
         s.colour_run({3, 4});
         s.copy(0, 3);  // 1 2 3 4 1 2
         finish(s, 8 - 5);
     },
     {1, 2, 3, 4, 1, 2, 3, 4, 1, 2}},
    {"code 0 keeps its source through a copy longer than a ring piece", 8, 2100,
     [](StreamBuilder& s) {
         s.first_unit(1, 1);
         s.copy(1, 1);  // 1 1
         s.colour_run({1, 2});
         // 1 1 1 2 over and over, four back; the ring writes it in a piece of
         // 2 bytes, then one of 16,384 after the equal pixels 1 1.
         s.copy(0, 8193);
         // The image has 8,400 units; the one-unit copy, the one-unit run and the long copy leave
         // 205 for finish.
         finish(s, 8 * 2100 / 2 - 2 - 8193);
     },
     {1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2}},
    {"codes 3 and 4 at the start of line 1", 8, 3,
     [](StreamBuilder& s) {
         s.first_unit(9, 9);
         s.copy(1, 1);
         s.colour_run({1, 2, 3, 4, 5, 6});
         s.copy(3, 1);  // line 0 pixels 1, 2
         s.copy(4, 1);  // one line up and one to the left: line 0 pixels 1, 2 again
         finish(s, 12 - 6);
     },
     {9, 9, 1, 2, 3, 4, 5, 6, 9, 1, 9, 1}},
    {"code 4 at the start of line 1 takes the seed's last pixel", 8, 2,
     [](StreamBuilder& s) {
         s.first_unit(4, 5);
         s.copy(2, 1);
         s.colour_run({1, 2, 3, 6, 7, 8});
         s.copy(4, 1);  // seed's last pixel 5, then line 0 pixel 0 (4)
         finish(s, 8 - 5);
     },
     {4, 5, 1, 2, 3, 6, 7, 8, 5, 4}},
};

TEST_F(EngineTest, CommandStreamsDecodeAlikeInEveryEngine) {
    for (const CommandCase& c : command_cases) {
        for (uint32_t colours : {16u, 256u}) {
            for (bool banded : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (colours == 16 ? " 16" : " 256") + (banded ? " banded" : " whole"));
                program_ = Program{};
                StreamBuilder s(c.width, colours);
                c.build(s);
                std::vector<uint8_t> expect = s.image();
                ASSERT_EQ(expect.size(), size_t{c.width} * c.height);
                // The expected image comes from the builder's own model, so these hand-written
                // pixels check the model before any engine is measured against it.
                for (size_t i = 0; i < c.expect_start.size(); ++i) EXPECT_EQ(expect[i], c.expect_start[i]) << i;
                s.end_stream();
                open_stream(s.bits.bytes());
                std::vector<uint8_t> got;
                if (banded) {
                    banded_setup(c.width, c.height, colours);
                    ASSERT_EQ(run([](Program& p, DecodeRun& r) { run_banded(p, r, p.image.colour_count); }), result_ok);
                    got = flush_log.lines;
                } else {
                    whole_setup(c.width, c.height, colours);
                    ASSERT_EQ(run(colours == 16 ? whole16 : whole256), result_ok);
                    got = whole_pixels(colours);
                }
                EXPECT_EQ(got, expect);
                EXPECT_TRUE(canaries_intact());
            }
        }
    }
}

// The lengths sit on 16-bit limits: 32,768 units are 65,536 pixels, and 65,536 units would
// themselves wrap to 0 in a 16-bit count. Codes 3 and 4 are also one pixel out of step with their
// source, which in 16 colours is half a byte, so the halves must be joined anew all along the
// copy.
TEST_F(EngineTest, LongShiftedCopiesWriteExactlyTheirLength) {
    // 640 x 400: line 0 in colours, then one code-3 or code-4 copy of 32,768
    // or 65,536 units, then a colour unit that must land right after it.
    for (uint32_t code : {3u, 4u}) {
        for (uint32_t units : {32768u, 65536u}) {
            for (uint32_t colours : {16u, 256u}) {
                SCOPED_TRACE(std::to_string(code) + " " + std::to_string(units) + " " + std::to_string(colours));
                program_ = Program{};
                const uint32_t w = 640, h = 400;
                StreamBuilder s(w, colours);
                s.first_unit(1, 2);
                s.copy(1, 1);
                s.announce_run();
                for (uint32_t x = 2; x < w; x += 2) {
                    // Both values stay below 16, so the same line is valid at either depth.
                    s.unit(static_cast<uint8_t>(x % 15), static_cast<uint8_t>((x / 3) % 16));
                    s.more(x + 2 < w);
                }
                s.copy(code, units);
                s.copy(1, 1);
                s.announce_run();
                s.unit(15, 14);
                s.more(false);
                uint32_t done = w + 2 * units + 2 + 2;
                s.copy(2, (w * h - done) / 2 - 1);
                s.announce_run();
                s.unit(0, 0);
                s.more(false);
                std::vector<uint8_t> expect = s.image();
                EXPECT_EQ(expect[w + 2 * units + 2], 15);
                s.end_stream();
                open_stream(s.bits.bytes());
                whole_setup(w, h, colours);
                ASSERT_EQ(run(colours == 16 ? whole16 : whole256), result_ok);
                EXPECT_EQ(whole_pixels(colours), expect);
            }
        }
    }
}

TEST_F(EngineTest, ColourRunEndingOnTheLastPixel) {
    // 8 x 2 ending exactly on its last unit with nothing after: the whole
    // engines stop there; the banded engine reads 12 more zero bits and
    // writes 4 pixels past the image.
    for (uint32_t colours : {16u, 256u}) {
        SCOPED_TRACE(colours);
        StreamBuilder s(8, colours);
        s.first_unit(2, 3);
        // Seven of the eight units of an 8 x 2 image; the colour unit 4 5 is the eighth.
        s.copy(1, 7);
        s.announce_run();
        s.unit(4, 5);
        s.more(false);
        std::vector<uint8_t> exact = s.bits.bytes();

        program_ = Program{};
        open_stream(exact);
        whole_setup(8, 2, colours);
        EXPECT_EQ(run(colours == 16 ? whole16 : whole256), result_ok);
        EXPECT_EQ(whole_pixels(colours), s.image());

        // The zeros go on a copy, so s.bits keeps the exact stream and its bit count for the check
        // in the loop.
        BitWriter twelve = s.bits;
        twelve.zeros(12);
        for (const auto& [stream, code] : {std::pair{exact, result_data_ends}, std::pair{twelve.bytes(), result_ok}}) {
            // The zero padding of the exact stream's last byte is not enough.
            if (code == result_data_ends && s.bits.bit_count() % 8 == 0) continue;
            program_ = Program{};
            open_stream(stream);
            banded_setup(8, 2, colours);
            EXPECT_EQ(run([](Program& p, DecodeRun& r) { run_banded(p, r, p.image.colour_count); }), code);
            if (code == result_ok) {
                EXPECT_EQ(flush_log.lines, s.image());
                // 4 pixels past: a one-unit code-0 copy from 4 back (the
                // copied line above's 2, 3), then one colour unit.
                EXPECT_EQ(program_.memory.work_base[16], 2);
                EXPECT_EQ(program_.memory.work_base[17], 3);
                EXPECT_NE(program_.memory.work_base[18], 0);
            }
        }
    }
}

TEST_F(EngineTest, BandSizes) {
    // In these rows a band is the largest even number of lines that fits in 16,384 bytes at one
    // byte a pixel, and the first threshold is two bands. For 640 x 400: 16,384 / 640 gives 25, so
    // 24 lines, and 2 * 24 * 640 = 30,720. 400 / 24 gives 16 bands with 16 lines over; these join
    // the last band instead of forming a short one, so 15 flushes of 24 lines are followed by one
    // of 40. A picture shorter than a band is flushed once, at its own height.
    struct Case {
        uint32_t width, height;
        uint16_t band_lines;
        uint32_t first_threshold;
        int16_t bands_left;
        size_t flushes;
        uint16_t last_band;
    } cases[] = {
        {640, 400, 24, 30720, 15, 16, 40},
        {512, 400, 32, 32768, 11, 12, 48},
        {100, 400, 162, 32400, 1, 2, 238},
        {640, 10, 24, 30720, 0, 1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        program_ = Program{};
        std::vector<uint8_t> picture = test_picture(c.width, c.height, 16);
        open_stream(encode_stream(picture, c.width, c.height, 16));
        banded_setup(c.width, c.height, 16);
        // This test calls banded directly instead of run_banded, so it sets the depth and the
        // recording flush itself and empties the shared log.
        decode_run_.state.depth = Depth::colours16;
        decode_run_.state.band_flush = recording_flush;
        flush_log = FlushLog{};
        // Record the first values before the engine changes them.
        ASSERT_EQ(run(banded), result_ok);
        EXPECT_EQ(flush_log.band_lines.front(), c.height < c.band_lines ? c.height : c.band_lines);
        ASSERT_EQ(flush_log.band_lines.size(), c.flushes);
        if (c.flushes > 1) {
            EXPECT_EQ(flush_log.thresholds.front(), c.first_threshold);
            EXPECT_EQ(flush_log.bands_left.front(), c.bands_left);
        }
        EXPECT_EQ(flush_log.band_lines.back(), c.last_band);
        // Only the last flush may report no bands left. Writing i + 1 < size avoids the unsigned
        // wrap that size - 1 would have on an empty log.
        for (size_t i = 0; i + 1 < flush_log.bands_left.size(); ++i) EXPECT_GT(flush_log.bands_left[i], 0);
        EXPECT_EQ(flush_log.lines, picture);
        // The position is kept in 16 bits: 640 * 400 = 256,000 leaves 59,392.
        EXPECT_EQ(decode_run_.state.end_position, (c.width * c.height) & 0xFFFF);
    }
}

TEST_F(EngineTest, PicturesRoundTripWholeAndBanded) {
    struct Case {
        uint32_t width, height, colours;
    } cases[] = {
        {640, 400, 16}, {640, 400, 256}, {64, 30, 16}, {64, 30, 256}, {8, 5, 16},
        {2000, 20, 16}, {2000, 20, 256},  // wider than the 2,048-byte seed covers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.colours));
        program_ = Program{};
        std::vector<uint8_t> picture = test_picture(c.width, c.height, c.colours, c.width);
        std::vector<uint8_t> stream = encode_stream(picture, c.width, c.height, c.colours);
        open_stream(stream);
        whole_setup(c.width, c.height, c.colours);
        ASSERT_EQ(run(c.colours == 16 ? whole16 : whole256), result_ok);
        EXPECT_EQ(whole_pixels(c.colours), picture);
        EXPECT_TRUE(canaries_intact());

        // The same stream is decoded again from a fresh program, so both engines are held to one
        // picture.
        program_ = Program{};
        open_stream(stream);
        banded_setup(c.width, c.height, c.colours);
        ASSERT_EQ(run([](Program& p, DecodeRun& r) { run_banded(p, r, p.image.colour_count); }), result_ok);
        EXPECT_EQ(flush_log.lines, picture);
        EXPECT_TRUE(canaries_intact());
    }
}

TEST_F(EngineTest, BandedWidthsNotAMultipleOfEight) {
    // Width 3 with 37 lines gives 111 pixels, so units straddle line ends and the last one reaches
    // a pixel past the image. At width 8,192 just two lines fill 16,384 bytes.
    for (uint32_t width : {3u, 644u, 1025u, 8192u}) {
        for (uint32_t colours : {16u, 256u}) {
            SCOPED_TRACE(std::to_string(width) + " " + std::to_string(colours));
            program_ = Program{};
            uint32_t height = width > 1000 ? 9 : 37;
            std::vector<uint8_t> picture = test_picture(width, height, colours, width + colours);
            std::vector<uint8_t> stream = encode_stream(picture, width, height, colours);
            open_stream(stream);
            banded_setup(width, height, colours);
            ASSERT_EQ(run([](Program& p, DecodeRun& r) { run_banded(p, r, p.image.colour_count); }), result_ok);
            EXPECT_EQ(flush_log.lines, picture);
        }
    }
}

// One long code-3 copy carries the decode far ahead of the screen; every
// line handed over must still be the line decoded.
TEST_F(EngineTest, RingHandsOverEveryLineOfOneLongCopy) {
    for (uint32_t colours : {16u, 256u}) {
        SCOPED_TRACE(colours);
        program_ = Program{};
        const uint32_t w = 640, h = 800;
        StreamBuilder s(w, colours);
        s.first_unit(1, 2);
        s.copy(1, 1);
        s.announce_run();
        for (uint32_t x = 2; x < w; x += 2) {
            s.unit(static_cast<uint8_t>((x * 7) % 16), static_cast<uint8_t>((x / 2 + 3) % 11));
            s.more(x + 2 < w);
        }
        // Leaves one unit for the closing colour run: (512,000 - 640) / 2 - 1 = 255,679 units in a
        // single copy. Code 3 reads one line up and one pixel to the right, so each line is the
        // one above moved left by a pixel; neighbouring lines differ, and a line handed over twice
        // or too late shows up.
        s.copy(3, (w * h - w) / 2 - 1);
        s.announce_run();
        s.unit(5, 5);
        s.more(false);
        std::vector<uint8_t> expect = s.image();
        s.end_stream();
        open_stream(s.bits.bytes());
        banded_setup(w, h, colours);
        ASSERT_EQ(run([](Program& p, DecodeRun& r) { run_banded(p, r, p.image.colour_count); }), result_ok);
        // The line-by-line comparison indexes both buffers, so a short log has to stop the test
        // here.
        ASSERT_EQ(flush_log.lines.size(), expect.size());
        for (uint32_t y = 0; y < h; ++y) {
            ASSERT_EQ(0, std::memcmp(&flush_log.lines[y * w], &expect[y * w], w)) << "line " << y;
        }
        for (size_t i = 0; i + 1 < flush_log.bands_left.size(); ++i) EXPECT_GT(flush_log.bands_left[i], 0);
    }
}

}  // namespace
}  // namespace ku98::test
