// SPDX-License-Identifier: MIT
// The encoding engine and the capture, driven directly: a picture on the
// planes, the settings of a save, and the stream and console it gives.
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"
#include "tests/encode/pictures.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

constexpr char mark = '\xDB';

// The stream the save writes for an area, worked out pixel by pixel in the
// plainest way, step by step as the save's algorithm reads: the oracle for
// the engine's word-wise run measuring and its loop.
std::string reference_stream(const Picture& area) {
    BitString out;
    uint8_t lists[16][16];
    for (int u = 0; u < 16; ++u)
        for (int k = 0; k < 16; ++k) lists[u][k] = static_cast<uint8_t>((u - k + 16) % 16);
    auto colour = [&](uint8_t u, uint8_t v) {
        int i = 0;
        while (lists[u][i] != v) ++i;
        for (int k = i; k > 0; --k) lists[u][k] = lists[u][k - 1];
        lists[u][0] = v;
        if (i < 2) out.add("1").add(1, static_cast<uint64_t>(i));
        else if (i < 4) out.add("00").add(1, static_cast<uint64_t>(i - 2));
        else if (i < 8) out.add("010").add(2, static_cast<uint64_t>(i - 4));
        else out.add("011").add(3, static_cast<uint64_t>(i - 8));
    };
    auto position = [&](int code) {
        static const char* const codes[5] = {"00", "01", "10", "110", "111"};
        out.add(codes[code]);
    };
    auto length = [&](uint32_t l) {
        int k = 0;
        while ((uint64_t{2} << k) <= l) ++k;
        out.add(std::string(static_cast<size_t>(k), '1')).add("0").add(k, l - (uint32_t{1} << k));
    };

    const uint32_t w = area.width;
    std::vector<uint8_t> buf(402 * size_t{w});
    int last = -1;
    bool open = false;
    const uint32_t total = area.height;
    for (uint32_t first_line = 0; first_line < total; first_line += 400) {
        const uint32_t lines = std::min<uint32_t>(400, total - first_line);
        if (first_line == 0) {
            for (uint32_t i = 0; i < 2 * w; ++i) buf[i] = area.pixels[i % 2];
        } else {
            std::memmove(buf.data(), buf.data() + 400 * size_t{w}, 2 * size_t{w});
        }
        for (uint32_t y = 0; y < lines; ++y)
            for (uint32_t x = 0; x < w; ++x) buf[(y + 2) * w + x] = area.at(x, first_line + y);
        const uint32_t e = (2 + lines) * w;
        uint32_t p = 2 * w;
        uint32_t runs[5] = {};
        auto run_at = [&](uint32_t s) {
            const uint32_t r = e - p;
            for (uint32_t j = 0; j < r / 2; ++j)
                if (buf[p + 2 * j] != buf[s + 2 * j] || buf[p + 2 * j + 1] != buf[s + 2 * j + 1]) return j;
            return r / 2 - 1;
        };
        auto measure = [&] {
            runs[0] = last == 0 ? 0 : run_at(buf[p - 2] == buf[p - 1] ? p - 2 : p - 4);
            runs[1] = run_at(p - w);
            runs[2] = run_at(p - 2 * w);
            runs[3] = run_at(p - w + 1);
            runs[4] = run_at(p - w - 1);
        };
        auto any = [&] { return runs[0] || runs[1] || runs[2] || runs[3] || runs[4]; };
        if (first_line == 0) {
            colour(0, buf[p]);
            colour(buf[p], buf[p + 1]);
            last = -1;
        }
        int step = open ? 7 : 3;
        open = false;
        while (step != 0) {
            switch (step) {
                case 3: measure(); step = 4; break;
                case 4:
                    if (any()) {
                        int code = 0;
                        for (int c = 1; c < 5; ++c)
                            if (runs[c] > runs[code]) code = c;
                        position(code);
                        length(runs[code]);
                        p += 2 * runs[code];
                        last = code;
                        step = 8;
                    } else {
                        step = 5;
                    }
                    break;
                case 5: position(last); last = -1; step = 6; break;
                case 6:
                    colour(buf[p - 1], buf[p]);
                    colour(buf[p], buf[p + 1]);
                    p += 2;
                    if (p == e) {
                        open = true;
                        step = 0;
                    } else {
                        step = 7;
                    }
                    break;
                case 7:
                    measure();
                    if (!any()) {
                        out.add("1");
                        step = 6;
                    } else {
                        out.add("0");
                        step = 8;
                    }
                    break;
                case 8: step = 3; break;
            }
        }
    }
    out.zeros(32);
    return out.bits;
}

struct Encoded {
    std::vector<uint8_t> stream;
    std::string console;
};

class EngineTest : public MachineTest {
protected:
    // Sets up a save of the area as the command line would, runs the page
    // driver and the end of the bit output, and returns the file's bytes.
    Encoded encode(uint32_t origin_x, uint32_t origin_y, uint32_t width, uint32_t total_height,
                   uint16_t colours = 16) {
        program_.image.origin_x = static_cast<uint16_t>(origin_x);
        program_.image.origin_y = static_cast<uint16_t>(origin_y);
        program_.image.width = static_cast<uint16_t>(width);
        program_.image.colour_count = colours;
        program_.image.bits_per_pixel = 4;
        program_.settings.requested_height = static_cast<uint16_t>(total_height);
        program_.settings.extra_lines = static_cast<uint16_t>(total_height > 400 ? total_height - 400 : 0);
        program_.image.height = static_cast<uint16_t>(total_height > 400 ? 400 : total_height);

        capture_.assign(capture_buffer_size, 0xEE);
        program_.memory.work_block = capture_.data();
        for (int u = 0; u < 16; ++u)
            for (int k = 0; k < 16; ++k) table_[u * 16 + k] = static_cast<uint8_t>((u - k + 16) % 16);
        program_.memory.colour_table = table_.data();

        const std::string path = dir_.file("stream.bin");
        pc98::DosHandle handle = 0;
        EXPECT_EQ(pc98::dos_create(path.c_str(), &handle), pc98::dos_ok);
        save_run_.file.handle = handle;
        reset_bit_output(save_run_, program_.file_buffer, file_buffer_size);
        pc98::begin_console_capture();
        encode_pages(program_.image, program_.memory, program_.settings, save_run_);
        finish_bits(save_run_);
        Encoded result;
        result.console = pc98::end_console_capture();
        EXPECT_EQ(pc98::dos_close(handle), pc98::dos_ok);
        result.stream = read_file(path);
        return result;
    }

    Encoded encode_picture(const Picture& picture, uint32_t origin_x = 0, uint32_t origin_y = 0,
                           uint16_t colours = 16) {
        put_picture(picture, origin_x, origin_y);
        return encode(origin_x, origin_y, picture.width, picture.height, colours);
    }

    // The encode context the save functions under test run on.
    SaveRun save_run_{};
    TempDir dir_;
    std::vector<uint8_t> capture_;
    std::array<uint8_t, 256> table_{};
};

TEST_F(EngineTest, SmallAreasGiveTheirExactStreams) {
    struct Case {
        const char* name;
        std::vector<uint8_t> line;
        const char* bits;
    };
    const Case cases[] = {
        {"all colour 0", {0, 0, 0, 0, 0, 0, 0, 0}, "10 10  00 101  00  10 10"},
        {"all colour 7", {7, 7, 7, 7, 7, 7, 7, 7}, "011001 10  00 101  00  10 10"},
        {"3 7 alternating", {3, 7, 3, 7, 3, 7, 3, 7}, "011101 011100  00 101  00  01000 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture picture(8, 1);
        picture.pixels = c.line;
        const auto expected = BitString().add(c.bits).zeros(32).bytes();
        EXPECT_EQ(encode_picture(picture).stream, expected);
    }
    // The first of them as the bytes of the file.
    Picture zero(8, 1);
    EXPECT_EQ(encode_picture(zero).stream, (std::vector<uint8_t>{0xA2, 0x94, 0, 0, 0, 0}));
}

TEST_F(EngineTest, SingleColourScreenIsOneCopyShortOfTheLastUnit) {
    const auto encoded = encode_picture(Picture(640, 400, 0));
    const uint32_t units = 640 * 400 / 2;
    EXPECT_EQ(units - 1, 127999u);
    BitString expected;
    expected.add("10 10  00").add(std::string(16, '1')).add("0").add(16, 127999 - 65536);
    expected.add("00  10 10").zeros(32);
    EXPECT_EQ(encoded.stream, expected.bytes());
}

TEST_F(EngineTest, StreamsMatchTheStepByStepEncoding) {
    std::mt19937 rng(98);
    const unsigned colour_choices[] = {2, 3, 4, 16};
    for (int i = 0; i < 400; ++i) {
        const auto width = static_cast<uint32_t>(8 * (1 + rng() % 10));
        const auto height = static_cast<uint32_t>(1 + rng() % 14);
        const unsigned colours = colour_choices[rng() % 4];
        const Picture picture =
            i % 4 == 0 ? noise_picture(width, height, colours, rng) : structured_picture(width, height, colours, rng);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(width) + " x " + std::to_string(height));
        const auto encoded = encode_picture(picture);
        ASSERT_EQ(encoded.stream, BitString().add(reference_stream(picture)).bytes());
    }
}

TEST_F(EngineTest, LongRunsMatchTheStepByStepEncoding) {
    // Runs far longer than a word compare, ending at every offset within one.
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        Picture picture(320, 6, static_cast<uint8_t>(rng() % 16));
        const uint32_t breaks = rng() % 4;
        for (uint32_t b = 0; b < breaks; ++b)
            picture.pixels[rng() % picture.pixels.size()] = static_cast<uint8_t>(rng() % 16);
        SCOPED_TRACE("case " + std::to_string(i));
        ASSERT_EQ(encode_picture(picture).stream, BitString().add(reference_stream(picture)).bytes());
    }
}

TEST_F(EngineTest, EqualRunsGoToTheLowestCode) {
    // A flat area under flat seed lines: all five codes reach the last unit
    // but one, and code 0 is written.
    BitString expected;
    expected.add("011011 10").add("00").add("11110 1111").add("00 10 10").zeros(32);
    EXPECT_EQ(encode_picture(Picture(16, 4, 5)).stream, expected.bytes());
    // Every line the same, unlike the seed lines: from line 1 on the line
    // above gives the copy to the end.
    Picture picture(16, 4);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 16; ++x) picture.at(x, y) = static_cast<uint8_t>(x % 5);
    const std::string bits = reference_stream(picture);
    EXPECT_EQ(encode_picture(picture).stream, BitString().add(bits).bytes());
    // 24 units remain from line 1 on: code 1, length 23 (11110 0111).
    EXPECT_NE(bits.find("01" "11110" "0111"), std::string::npos);
}

TEST_F(EngineTest, CaptureReadsThePlanesOfTheArea) {
    // Bits 1, 0, 1, 1 in planes 3..0: colour 11 with 16 colours, 3 with 8.
    Picture picture(16, 2, 11);
    picture.at(0, 0) = 3;
    picture.at(1, 0) = 7;
    put_picture(Picture(640, 400, 15), 0, 0);
    put_picture(picture, 8, 10);
    for (uint16_t colours : {uint16_t{16}, uint16_t{8}}) {
        SCOPED_TRACE(colours);
        encode(8, 10, 16, 2, colours);
        const uint8_t* buffer = capture_.data();
        const uint8_t other = colours == 16 ? 11 : 3;
        for (uint32_t x = 0; x < 16; ++x) {
            // Seed lines: the first two pixels over both lines.
            EXPECT_EQ(buffer[x], x % 2 ? 7 : 3);
            EXPECT_EQ(buffer[16 + x], x % 2 ? 7 : 3);
            EXPECT_EQ(buffer[32 + x], x == 0 ? 3 : x == 1 ? 7 : other);
            EXPECT_EQ(buffer[48 + x], other);
        }
        // Nothing beyond the area's lines is touched.
        EXPECT_EQ(buffer[64], 0xEE);
    }
}

TEST_F(EngineTest, ProgressShowsDotsThenMarks) {
    struct Case {
        uint32_t height;
        std::string console;
    };
    const Case cases[] = {
        {400, std::string(80, '.') + "\r" + std::string(80, mark) + "\r\n"},
        {12, "..\r" + std::string(2, mark) + "\r\n"},
        {4, "\r" + std::string(1, mark) + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(encode_picture(Picture(64, c.height, 2)).console, c.console);
    }
    // A busy picture of 12 lines passes lines 0, 5 and 10: one mark beyond
    // the two dots.
    std::mt19937 rng(12);
    EXPECT_EQ(encode_picture(noise_picture(64, 12, 2, rng)).console, "..\r" + std::string(3, mark) + "\r\n");
}

TEST_F(EngineTest, TallAreaRunsOnAcrossThePageBoundary) {
    // Flat 640 x 800: each page is one copy short of its last unit; the second
    // page opens with the bit 0 closing the first page's run and a copy.
    const auto flat = encode_picture(Picture(640, 800, 0));
    BitString expected;
    const std::string run = std::string(16, '1') + "0";
    expected.add("10 10  00").add(run).add(16, 127999 - 65536).add("00  10 10");
    expected.add("0  00").add(run).add(16, 127999 - 65536).add("00  10 10").zeros(32);
    EXPECT_EQ(flat.stream, expected.bytes());
    const std::string progress = std::string(80, '.') + "\r" + std::string(80, mark) + "\r\n";
    EXPECT_EQ(flat.console, progress + progress);
    EXPECT_EQ(pc98::machine().drawing_page, 0);
    EXPECT_EQ(pc98::machine().display_page, 0);

    // A second page whose first unit no source gives: it goes on with the
    // bit 1 and the unit as colours, no position code before it.
    clear_planes();
    Picture lit(8, 401, 0);
    for (uint32_t x = 0; x < 8; ++x) lit.at(x, 400) = 5;
    BitString second;
    second.add("10 10  00").add(std::string(10, '1')).add("0").add(10, 1599 - 1024).add("00  10 10");
    second.add("1  011011 10  0  00 100  00  10 10").zeros(32);
    EXPECT_EQ(encode_picture(lit).stream, second.bytes());

    // Busy tall areas against the step-by-step encoding, with the second page
    // of any length.
    std::mt19937 rng(800);
    for (uint32_t height : {401u, 450u, 800u}) {
        SCOPED_TRACE(height);
        clear_planes();
        const Picture picture = structured_picture(16, height, 4, rng);
        ASSERT_EQ(encode_picture(picture).stream, BitString().add(reference_stream(picture)).bytes());
    }
}

TEST_F(EngineTest, OnePageLeavesThePageSelectionAlone) {
    pc98::machine().drawing_page = 1;
    pc98::machine().display_page = 1;
    Picture picture(8, 400, 3);
    put_picture(picture, 0, 0, 1);
    const auto encoded = encode(0, 0, 8, 400);
    EXPECT_EQ(pc98::machine().drawing_page, 1);
    EXPECT_EQ(pc98::machine().display_page, 1);
    EXPECT_EQ(encoded.stream, BitString().add(reference_stream(picture)).bytes());
}

}  // namespace
}  // namespace ku98::test
