// SPDX-License-Identifier: MIT
// The decoder entry: files, memory, and the choice between whole and banded decodes.
#include <string>

#include "format/format.h"
#include "palette/palette.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "tests/format/format_fixture.h"

namespace ku98::test {
namespace {

// Runs complete KU files through the decoder entry and checks what is left behind: the result
// code, the screen planes and pages, the console text and the settings in program_. picture_file
// makes a header and stream from a generated picture, decode runs it with a given amount of
// memory, and plane_pixel or all_planes reads the screen back. decoded_in_bands looks at the state
// left in decode_run_, so it speaks for the latest decode only. Cases that must not see an earlier
// picture switch the machine on afresh as well as replacing program_.
class EntryTest : public FormatTest {
protected:
    bool decoded_in_bands() const { return decode_run_.state.banded; }
};

// The picture's seed is computed from its size and depth, so equal arguments give equal files.
// Mode 80h goes with a header that carries no palette. The raw pixels are handed out through
// pixels when it is not null, for comparison with the screen.
std::vector<uint8_t> picture_file(uint32_t w, uint32_t h, uint32_t colours, std::vector<uint8_t>* pixels = nullptr,
                                  uint8_t aspect_x = 1, std::vector<uint8_t> extension = {}) {
    std::vector<uint8_t> p = test_picture(w, h, colours, w * 31 + h + colours);
    KuHeader header;
    header.comment = "pic";
    header.mode = 0x80;
    header.aspect_y = 1;
    header.aspect_x = aspect_x;
    header.bits_per_pixel = colours == 256 ? 8 : 4;
    header.width = static_cast<uint16_t>(w);
    header.height = static_cast<uint16_t>(h);
    header.extension = std::move(extension);
    if (pixels) *pixels = p;
    return ku_file(header, encode_stream(p, w, h, colours));
}

TEST_F(EntryTest, MissingFileReturnsItsDosErrorAndLeavesTheScreen) {
    std::vector<uint8_t> before = all_planes();
    // Page 1 is chosen beforehand so that a decoder that reset the page before opening the file
    // would be noticed.
    pc98::machine().display_page = 1;
    pc98::begin_console_capture();
    uint8_t* block = make_work(8192);
    std::string missing = dir_.file("none.ku");
    EXPECT_EQ(decode_file(decode_target(program_), decode_run_,
                          DecodeRequest{missing.c_str(), program_.file_buffer, file_buffer_size, block, 8192 * 16, 0,
                                        0, 0, 0, start_run_flags}),
              2);
    EXPECT_EQ(pc98::end_console_capture(), "");
    EXPECT_EQ(all_planes(), before);
    EXPECT_EQ(pc98::machine().display_page, 1);
}

TEST_F(EntryTest, NotAKuFilePrintsNothing) {
    std::vector<uint8_t> file = picture_file(64, 8, 16);
    // Spoils the second byte of the signature. The header still holds the comment "pic", so the
    // empty console shows that the file is refused before its comment is printed.
    file[1] = 'U';
    pc98::begin_console_capture();
    EXPECT_EQ(decode(file, 8192), result_not_ku);
    EXPECT_EQ(pc98::end_console_capture(), "");
}

TEST_F(EntryTest, MemoryDecidesBetweenWholeAndBands) {
    // Paragraphs on either side of each limit. A whole 640 x 400 decode needs the image and two
    // seed lines: 402 * 640 / 2 / 16 + 1 = 8,041 in 16 colours, so 8,040 falls back to bands. At
    // 256 colours the same sum is 16,081, on top of 4,352. In 16 colours, bands need at least
    // 4,096.
    struct Case {
        uint32_t colours;
        uint32_t paragraphs;
        ResultCode code;
        bool banded;
    } cases[] = {
        {16, 4095, result_no_memory, false},
        {16, 4096, result_ok, true},
        {16, 8040, result_ok, true},
        {16, 8041, result_ok, false},
        {256, 4352, result_no_memory, false},
        {256, 4352 + 4096, result_ok, true},
        {256, 4352 + 16080, result_ok, true},
        {256, 4352 + 16081, result_ok, false},
    };
    std::vector<uint8_t> pixels16, pixels256;
    const std::vector<uint8_t> file16 = picture_file(640, 400, 16, &pixels16);
    const std::vector<uint8_t> file256 = picture_file(640, 400, 256, &pixels256);
    std::vector<uint8_t> planes[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + " " + std::to_string(c.paragraphs));
        program_ = Program{};
        pc98::power_on();
        EXPECT_EQ(decode(c.colours == 16 ? file16 : file256, c.paragraphs), c.code);
        if (c.code != result_ok) continue;
        EXPECT_EQ(decoded_in_bands(), c.banded);
        EXPECT_TRUE(canaries_intact());
        // Whole and banded decodes show the same planes.
        std::vector<uint8_t>& seen = planes[c.colours == 16 ? 0 : 1];
        if (seen.empty()) {
            // The first successful decode of each depth, a banded one, becomes the reference for
            // the later rows.
            seen = all_planes();
        } else {
            EXPECT_EQ(all_planes(), seen);
        }
        if (c.colours == 16) {
            for (uint32_t y = 0; y < 400; y += 57) {
                for (uint32_t x = 0; x < 640; ++x) ASSERT_EQ(plane_pixel(0, x, y), pixels16[y * 640 + x]) << x << "," << y;
            }
        }
    }
}

TEST_F(EntryTest, TallSixteenColourPictureGoesOverBothPagesOrNeedsMemory) {
    std::vector<uint8_t> pixels;
    const std::vector<uint8_t> file = picture_file(640, 480, 16, &pixels);
    EXPECT_EQ(decode(file, 20000), result_ok);
    EXPECT_FALSE(decoded_in_bands());
    EXPECT_EQ(program_.memory.lines_beyond_page, 80);
    for (uint32_t y = 0; y < 480; y += 7) {
        for (uint32_t x = 0; x < 640; x += 3) {
            ASSERT_EQ(plane_pixel(y < 400 ? 0 : 1, x, y % 400), pixels[y * 640 + x]) << x << "," << y;
        }
    }
    EXPECT_EQ(pc98::machine().display_page, 0);
    EXPECT_EQ(pc98::machine().drawing_page, 0);

    program_ = Program{};
    // A whole decode takes 482 * 640 / 2 / 16 + 1 = 9,641 paragraphs. A 16-colour picture taller
    // than a page is not decoded in bands, so 9,000 is refused although it would be plenty for
    // bands.
    EXPECT_EQ(decode(file, 9000), result_no_memory);  // would need bands
}

TEST_F(EntryTest, TallTwoHundredFiftySixColourPictureGoesOverBothPages) {
    const std::vector<uint8_t> file = picture_file(640, 800, 256);
    std::vector<uint8_t> first;
    // 40,000 paragraphs are enough for a whole decode, so only the flag brings on bands, and the
    // two results can be compared plane by plane.
    for (RunFlags extra : {RunFlags{0}, force_bands}) {
        SCOPED_TRACE(extra);
        program_ = Program{};
        pc98::power_on();
        ASSERT_EQ(decode(file, 40000, (start_run_flags & ~print_comment) | extra), result_ok);
        EXPECT_EQ(decoded_in_bands(), extra != 0);
        EXPECT_EQ(pc98::machine().display_page, 0);
        EXPECT_EQ(pc98::machine().drawing_page, 0);
        if (first.empty()) {
            first = all_planes();
        } else {
            EXPECT_EQ(all_planes(), first);
        }
    }
}

TEST_F(EntryTest, WideOrDoubledPicturesDecodeInBands) {
    // Memory would allow a whole decode in every row; it is the shape that calls for bands: wider
    // than 640, aspect_x of 2, or a width that is no multiple of 8.
    struct Case {
        uint32_t width, colours;
        uint8_t aspect_x;
    } cases[] = {{644, 16, 1}, {644, 256, 1}, {320, 16, 2}, {320, 256, 2}, {100, 16, 1}, {203, 256, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.colours) + " " + std::to_string(c.aspect_x));
        program_ = Program{};
        pc98::power_on();
        std::vector<uint8_t> pixels;
        ASSERT_EQ(decode(picture_file(c.width, 50, c.colours, &pixels, c.aspect_x), 40000), result_ok);
        EXPECT_TRUE(decoded_in_bands());
        // Only 16-colour values can be compared directly with the planes. With aspect_x 2 such a
        // picture is still drawn undoubled, pixel x at column x.
        if (c.colours != 16) continue;
        uint32_t shown = c.width > 640 ? 640 : c.width;
        for (uint32_t y = 0; y < 50; ++y) {
            for (uint32_t x = 0; x < shown; ++x) ASSERT_EQ(plane_pixel(0, x, y), pixels[y * c.width + x]) << x << "," << y;
            // The rest of a partial last byte is colour 0.
            for (uint32_t x = shown; x % 8 != 0; ++x) ASSERT_EQ(plane_pixel(0, x, y), 0);
        }
    }
}

TEST_F(EntryTest, DoubledTwoHundredFiftySixColourLinesAreTwiceAsWide) {
    ASSERT_EQ(decode(picture_file(320, 20, 256, nullptr, 2), 40000), result_ok);
    for (uint32_t y = 0; y < 20; ++y) {
        // Each source pixel must fill an even column and the odd one after it, so 320 pixels cover
        // all 640 columns.
        for (uint32_t x = 0; x < 640; x += 2) ASSERT_EQ(plane_pixel(0, x, y), plane_pixel(0, x + 1, y));
    }
}

TEST_F(EntryTest, PositionAndSizeAreClippedToTheScreen) {
    // A position that does not fit goes to 0 instead of moving to the nearest edge: 200 + 504 =
    // 704 passes 640, so x becomes 0, while 136 + 504 = 640 just fits and stays. Likewise 300 +
    // 200 lines pass 400, but 300 + 100 do not. A width limit of 0 means the picture's own width,
    // and with aspect_x 2 the limit is at most 320, half the screen.
    struct Case {
        uint32_t width, height;
        uint8_t aspect_x;
        uint16_t origin_x, origin_y, limit_width;
        uint16_t want_x, want_y, want_limit;
    } cases[] = {
        {640, 8, 2, 100, 0, 400, 0, 0, 320},
        {640, 8, 2, 0, 0, 400, 0, 0, 320},
        {504, 8, 1, 200, 0, 0, 0, 0, 504},
        {504, 8, 1, 136, 0, 0, 136, 0, 504},
        {64, 200, 1, 0, 300, 0, 0, 0, 64},
        {64, 100, 1, 0, 300, 0, 0, 300, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.origin_x) + "," + std::to_string(c.origin_y));
        program_ = Program{};
        ASSERT_EQ(decode(picture_file(c.width, c.height, 16, nullptr, c.aspect_x), 40000, start_run_flags & ~print_comment,
                         c.origin_x, c.origin_y, c.limit_width),
                  result_ok);
        EXPECT_EQ(program_.image.origin_x, c.want_x);
        EXPECT_EQ(program_.image.origin_y, c.want_y);
        EXPECT_EQ(program_.image.limit_width, c.want_limit);
    }
}

TEST_F(EntryTest, PositionRecordIsUsedAndClipped) {
    std::vector<uint8_t> pixels;
    ASSERT_EQ(decode(picture_file(64, 16, 16, &pixels, 1, position_record(80, 40)), 8192), result_ok);
    EXPECT_EQ(program_.image.origin_x, 80);
    EXPECT_EQ(program_.image.origin_y, 40);
    for (uint32_t x = 0; x < 64; ++x) EXPECT_EQ(plane_pixel(0, 80 + x, 40 + 3), pixels[3 * 64 + x]);

    // 600 + 64 passes 640 and 390 + 16 passes 400, so both coordinates fall back to 0.
    program_ = Program{};
    ASSERT_EQ(decode(picture_file(64, 16, 16, nullptr, 1, position_record(600, 390)), 8192), result_ok);
    EXPECT_EQ(program_.image.origin_x, 0);
    EXPECT_EQ(program_.image.origin_y, 0);
}

TEST_F(EntryTest, ReadHeaderOnlyFillsThePalette) {
    KuHeader header;
    header.comment = "hi";
    header.width = 8;
    header.height = 8;
    header.bits_per_pixel = 4;
    // Three bytes a colour for 16 colours. Entry 5 starts at byte 15 and holds F0h, 00h, 10h,
    // which the checks below rely on.
    for (int i = 0; i < 48; ++i) header.palette.push_back(static_cast<uint8_t>((i % 16) << 4));
    std::string with = put(header_bytes(header), "with.ku");
    header.mode = 0x80;
    header.palette.clear();
    std::string without = put(header_bytes(header), "without.ku");

    pc98::begin_console_capture();
    EXPECT_EQ(read_header_only(decode_target(program_), decode_run_, with.c_str(), program_.file_buffer, file_buffer_size), result_ok);
    EXPECT_EQ(pc98::end_console_capture(), "hi\r\n");
    EXPECT_EQ(program_.palette_table.entry[5][1], 0x00);
    EXPECT_EQ(program_.palette_table.entry[5][2], 0x10);

    // program_ still holds the palette of the first file, so this read has to replace it with the
    // default one, whose 4-bit values go to the high half of each byte.
    EXPECT_EQ(read_header_only(decode_target(program_), decode_run_, without.c_str(), program_.file_buffer, file_buffer_size),
              result_ok);
    for (int v = 0; v < 16; ++v) EXPECT_EQ(program_.palette_table.entry[v][0], default_palette_16[v][0] << 4);

    std::string missing = dir_.file("missing.ku");
    EXPECT_EQ(read_header_only(decode_target(program_), decode_run_, missing.c_str(), program_.file_buffer, file_buffer_size), 2);
}

TEST_F(EntryTest, FailedDecodesGiveTheirTableAndFileBack) {
    // A cut stream fails with -128; many such runs in one process must not
    // use up DOS memory or handles.
    std::vector<uint8_t> file = picture_file(64, 16, 16);
    // Cuts into the stream and leaves the header whole, so each run gets as far as decoding before
    // it fails. program_ is not replaced between runs, so whatever one run kept would add up over
    // the 300.
    file.resize(file.size() - 6);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(decode(file, 8192), result_data_ends) << i;
    EXPECT_EQ(program_.memory.colour_table_segment, 0);
}

}  // namespace
}  // namespace ku98::test
