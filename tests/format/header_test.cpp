// SPDX-License-Identifier: MIT
// The header read: fields, comment and palette, and headers refused or cut short.
#include <functional>
#include <string>

#include "format/format.h"
#include "palette/palette.h"
#include "platform/process.h"
#include "tests/format/format_fixture.h"

namespace ku98::test {
namespace {

// Feeds headers built from a KuHeader to read_header and checks the result code, the console text
// and the fields left in program_ and decode_run_. The fixture opens the bytes on the bit input,
// clears the decoder state and turns a thrown DecodeAbort into a plain result code. The main test
// is a table whose rows alter a good header, run the read and inspect the outcome. The other two
// tests spoil the magic and cut the header short.
class HeaderTest : public FormatTest {
protected:
    // Reads the header of bytes as decode_file would, with the given flags,
    // origin and file name; returns the code and the console bytes.
    ResultCode read(const std::vector<uint8_t>& bytes, RunFlags flags, std::string* console,
                    const char* name = "A:\\PIC.KU") {
        open_stream(bytes);
        decode_run_.state = DecoderState{};
        decode_run_.state.file_name = name;
        decode_run_.flags = flags;
        pc98::begin_console_capture();
        // Stays result_ok unless read_header throws. Catching the abort here also lets the capture
        // be ended after a failure, so text printed before a refusal is still handed back.
        ResultCode code = result_ok;
        try {
            read_header(decode_target(program_), decode_run_);
        } catch (const DecodeAbort& abort) {
            code = abort.code;
        }
        *console = pc98::end_console_capture();
        return code;
    }
};

// Three bytes for each of 16 colours, holding the low four bits of the byte's index in the high
// half. The cast drops what passes eight bits: byte 3 is 30h, while byte 47 is 2F0h cut to F0h.
std::vector<uint8_t> palette48() {
    std::vector<uint8_t> p(48);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i << 4);
    return p;
}

// A 640 x 400 picture with its own palette, accepted as it stands, so a row's different outcome
// comes from what the row changed.
KuHeader base() {
    KuHeader h;
    h.comment = "abc";
    h.mode = 0;
    h.aspect_y = 1;
    h.aspect_x = 1;
    h.width = 640;
    h.height = 400;
    h.palette = palette48();
    return h;
}

TEST_F(HeaderTest, FieldsCommentAndPalette) {
    struct Case {
        const char* name;
        std::function<void(KuHeader&)> change;
        RunFlags flags;
        uint16_t origin_x, origin_y;
        ResultCode code;
        std::string console;
        std::function<void()> check;
    };
    const std::string crlf = "\r\n";
    // Refused rows still expect CR LF, because the comment line is ended before mode, aspect and
    // depth are judged. A zero in either place of the aspect gives the same scales as 1,1,
    // whatever the other number is; a 3 in either place is refused.
    const Case cases[] = {
        {"comment printed", [](KuHeader&) {}, print_comment, 0, 0, 0, "abc" + crlf,
         [&] {
             EXPECT_EQ(program_.image.width, 640);
             EXPECT_EQ(program_.image.limit_width, 640);
             EXPECT_EQ(program_.image.limit_height, 400);
             EXPECT_EQ(program_.image.colour_count, 16);
             EXPECT_EQ(program_.memory.lines_beyond_page, 0);
             EXPECT_EQ(decode_run_.flags & force_bands, 0u);
             EXPECT_EQ(program_.palette_table.entry[1][0], 0x30);
             EXPECT_EQ(program_.palette_table.entry[15][2], 0x2F << 4 & 0xFF);
             EXPECT_EQ(bits_left_in_byte(decode_run_.bits), 0u);
             EXPECT_EQ(read_byte(decode_run_), 0xEE) << "the stream starts after the palette";
         }},
        {"empty comment prints the file name", [](KuHeader& h) { h.comment = ""; }, print_comment, 0, 0, 0,
         "A:\\PIC.KU" + crlf, nullptr},
        {"without print_comment only CR LF", [](KuHeader&) {}, 0, 0, 0, 0, crlf, nullptr},
        {"Shift-JIS comment byte for byte", [](KuHeader& h) { h.comment = "\x82\xa0\x82\xa2"; }, print_comment, 0, 0, 0,
         "\x82\xa0\x82\xa2" + crlf, nullptr},
        {"filler with 1Ah skipped",
         [](KuHeader& h) {
             h.filler = {0x1A, 0x41, 0x1A};
         },
         0, 0, 0, 0, crlf, [&] { EXPECT_EQ(program_.image.width, 640); }},
        {"mode 80h: default palette", [](KuHeader& h) { h.mode = 0x80, h.palette.clear(); }, 0, 0, 0, 0, crlf,
         [&] {
             // The defaults are shifted left by four because the table keeps a colour level in the
             // high half of the byte. No palette bytes are taken from the file here, so EEh comes
             // next.
             EXPECT_EQ(program_.palette_table.entry[1][2], default_palette_16[1][2] << 4);
             EXPECT_EQ(read_byte(decode_run_), 0xEE);
         }},
        {"mode 01h", [](KuHeader& h) { h.mode = 0x01; }, 0, 0, 0, result_not_supported, crlf, nullptr},
        {"aspect 0,0", [](KuHeader& h) { h.aspect_y = 0, h.aspect_x = 0; }, 0, 0, 0, 0, crlf,
         [&] { EXPECT_EQ(program_.image.scale_x + program_.image.scale_y, 2); }},
        {"aspect 0,7", [](KuHeader& h) { h.aspect_y = 0, h.aspect_x = 7; }, 0, 0, 0, 0, crlf,
         [&] { EXPECT_EQ(program_.image.scale_x + program_.image.scale_y, 2); }},
        {"aspect 5,0", [](KuHeader& h) { h.aspect_y = 5, h.aspect_x = 0; }, 0, 0, 0, 0, crlf,
         [&] { EXPECT_EQ(program_.image.scale_x + program_.image.scale_y, 2); }},
        {"aspect 2,1", [](KuHeader& h) { h.aspect_y = 2, h.aspect_x = 1; }, 0, 0, 0, 0, crlf,
         [&] {
             EXPECT_EQ(program_.image.scale_y, 2);
             EXPECT_EQ(program_.image.scale_x, 1);
             EXPECT_EQ(decode_run_.flags & force_bands, 0u);
         }},
        {"aspect 1,2 forces bands", [](KuHeader& h) { h.aspect_y = 1, h.aspect_x = 2; }, 0, 0, 0, 0, crlf,
         [&] { EXPECT_NE(decode_run_.flags & force_bands, 0u); }},
        {"aspect 3,1", [](KuHeader& h) { h.aspect_y = 3, h.aspect_x = 1; }, 0, 0, 0, result_not_supported, crlf,
         nullptr},
        {"aspect 1,3", [](KuHeader& h) { h.aspect_y = 1, h.aspect_x = 3; }, 0, 0, 0, result_not_supported, crlf,
         nullptr},
        {"bpp 1", [](KuHeader& h) { h.bits_per_pixel = 1; }, 0, 0, 0, result_not_supported, crlf, nullptr},
        {"bpp 16", [](KuHeader& h) { h.bits_per_pixel = 16; }, 0, 0, 0, result_not_supported, crlf, nullptr},
        {"extension of 3 skipped",
         [](KuHeader& h) {
             h.extension = {1, 0, 9};
         },
         0, 0, 0, 0, crlf,
         [&] {
             EXPECT_EQ(program_.image.width, 640);
             EXPECT_EQ(program_.image.origin_x, 0);
         }},
        {"position record of 9 used", [](KuHeader& h) { h.extension = position_record(24, 16, 9); }, 0, 0, 0, 0, crlf,
         [&] {
             EXPECT_EQ(program_.image.origin_x, 24);
             EXPECT_EQ(program_.image.origin_y, 16);
             EXPECT_EQ(program_.image.width, 640);
         }},
        {"extension of 9 beginning with 2 skipped",
         [](KuHeader& h) {
             h.extension = position_record(24, 16, 9);
             // The record is the same as in the row above but for this first byte, so that byte
             // alone decides whether the position is used.
             h.extension[0] = 2;
         },
         0, 0, 0, 0, crlf,
         [&] {
             EXPECT_EQ(program_.image.origin_x, 0);
             EXPECT_EQ(program_.image.width, 640);
         }},
        {"position record ignored when a position was asked",
         [](KuHeader& h) { h.extension = position_record(24, 16); }, 0, 8, 0, 0, crlf,
         [&] {
             // One coordinate other than zero is enough to count as a position asked for, so 8, 0
             // keeps out the file's 24, 16.
             EXPECT_EQ(program_.image.origin_x, 8);
             EXPECT_EQ(program_.image.origin_y, 0);
             EXPECT_EQ(program_.image.width, 640);
         }},
        {"position record ignored for a tall picture",
         [](KuHeader& h) {
             h.extension = position_record(24, 16);
             h.height = 480;
         },
         0, 0, 0, 0, crlf,
         [&] {
             // 480 lines do not fit a page of 400, so the file's position is dropped and 480 - 400
             // = 80 lines are counted beyond the page.
             EXPECT_EQ(program_.image.origin_x, 0);
             EXPECT_EQ(program_.image.origin_y, 0);
             EXPECT_EQ(program_.image.limit_height, 480);
             EXPECT_EQ(program_.memory.lines_beyond_page, 80);
         }},
        {"width 644 forces bands", [](KuHeader& h) { h.width = 644; }, 0, 0, 0, 0, crlf,
         [&] { EXPECT_NE(decode_run_.flags & force_bands, 0u); }},
        {"256 colours with a palette: 768 bytes, default palette",
         [](KuHeader& h) {
             h.bits_per_pixel = 8;
             // 256 colours of three bytes are read past and not used: the 16 table entries must
             // still hold the defaults.
             h.palette.assign(768, 0x70);
         },
         0, 0, 0, 0, crlf,
         [&] {
             EXPECT_EQ(program_.image.colour_count, 256);
             for (int v = 0; v < 16; ++v) {
                 for (int c = 0; c < 3; ++c)
                     EXPECT_EQ(program_.palette_table.entry[v][c], default_palette_256[v][c] << 4);
             }
             EXPECT_EQ(read_byte(decode_run_), 0xEE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Program drops the origin, scales and palette of the row before; read() renews the
        // decoder state and the flags.
        program_ = Program{};
        KuHeader h = base();
        c.change(h);
        std::vector<uint8_t> bytes = header_bytes(h);
        // Plays the first byte of the pixel stream. Rows that read it back prove that the header
        // took neither a byte too many nor one too few.
        bytes.push_back(0xEE);
        program_.image.origin_x = c.origin_x;
        program_.image.origin_y = c.origin_y;
        std::string console;
        EXPECT_EQ(read(bytes, c.flags, &console), c.code);
        EXPECT_EQ(console, c.console);
        if (c.check) c.check();
    }
}

// One pair changes the second letter and the other the case of the first, so both bytes count.
// Printing is switched on, which makes the empty console evidence that the magic is judged before
// the comment.
TEST_F(HeaderTest, BadMagicFailsBeforePrinting) {
    for (auto magic : {std::vector<uint8_t>{'K', 'v'}, std::vector<uint8_t>{'k', 'u'}}) {
        std::vector<uint8_t> bytes = header_bytes(base());
        bytes[0] = magic[0];
        bytes[1] = magic[1];
        std::string console;
        EXPECT_EQ(read(bytes, print_comment, &console), result_not_ku);
        EXPECT_EQ(console, "");
    }
}

TEST_F(HeaderTest, HeaderCutShortIsDataEnds) {
    std::vector<uint8_t> bytes = header_bytes(base());
    // A single byte splits the two-byte magic, and that must count as data ending, not as a wrong
    // magic. The last cut lacks just the final palette byte.
    for (size_t cut : {size_t{1}, size_t{6}, size_t{12}, bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        std::string console;
        EXPECT_EQ(read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)), 0, &console),
                  result_data_ends);
    }
}

}  // namespace
}  // namespace ku98::test
