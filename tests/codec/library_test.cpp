// SPDX-License-Identifier: MIT
// The library's reading side: ku_read_header on a table of headers, and
// ku_decode on crafted and generated streams, malformed ones included,
// tall pictures, widths that are no multiple of 8, and two decodes at once.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/ku.h"
#include "tests/support/ku_writer.h"
#include "tests/support/malformed.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

std::vector<uint8_t> palette48() {
    std::vector<uint8_t> p(48);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i % 16) << 4);
    return p;
}

KuHeader plain_header(uint16_t w = 16, uint16_t h = 2, uint8_t bits = 4) {
    KuHeader header;
    header.width = w;
    header.height = h;
    header.bits_per_pixel = bits;
    header.palette = bits == 4 ? palette48() : std::vector<uint8_t>(768, 0x5A);
    return header;
}

// offset: the byte at fault, which ku_decode_ex reports. The plain header
// has the mode at 4, the aspect bytes at 5 and 6, the depth at 7 and the
// width and height at 14 and 16; a comment, filler and extension move them.
struct HeaderCase {
    const char* name;
    void (*change)(KuHeader&);
    int error;
    size_t offset;
};

const HeaderCase header_cases[] = {
    {"valid", [](KuHeader&) {}, KU_OK, KU_NO_OFFSET},
    {"bad-mode", [](KuHeader& h) { h.mode = 0x01; }, KU_ERROR_MODE, 4},
    {"bad-mode-with-no-palette", [](KuHeader& h) { h.mode = 0xC0; }, KU_ERROR_MODE, 4},
    {"bad-aspect-x", [](KuHeader& h) { h.aspect_y = 1, h.aspect_x = 3; }, KU_ERROR_ASPECT, 6},
    {"bad-aspect-y", [](KuHeader& h) { h.aspect_y = 3, h.aspect_x = 1; }, KU_ERROR_ASPECT, 5},
    {"both-aspects-bad", [](KuHeader& h) { h.aspect_y = 4, h.aspect_x = 3; }, KU_ERROR_ASPECT, 5},
    {"aspect-3-beside-0-is-1-1", [](KuHeader& h) { h.aspect_y = 0, h.aspect_x = 3; }, KU_OK, KU_NO_OFFSET},
    {"bad-depth", [](KuHeader& h) { h.bits_per_pixel = 2; }, KU_ERROR_DEPTH, 7},
    {"bad-depth-after-comment-and-filler", [](KuHeader& h) { h.comment = "abc", h.filler = {1, 2}, h.bits_per_pixel = 9; },
     KU_ERROR_DEPTH, 12},
    {"width-0", [](KuHeader& h) { h.width = 0; }, KU_ERROR_EMPTY, 14},
    {"height-0", [](KuHeader& h) { h.height = 0; }, KU_ERROR_EMPTY, 16},
    {"both-0", [](KuHeader& h) { h.width = 0, h.height = 0; }, KU_ERROR_EMPTY, 14},
    {"height-0-after-a-position-record", [](KuHeader& h) { h.extension = position_record(3, 4), h.height = 0; },
     KU_ERROR_EMPTY, 21},
    {"filler-and-extension-skipped", [](KuHeader& h) { h.filler = {1, 2, 3}, h.extension = {9, 9, 9, 9, 9, 9}; },
     KU_OK, KU_NO_OFFSET},
};

TEST(LibraryHeader, EachCaseHasItsResult) {
    for (const HeaderCase& c : header_cases) {
        SCOPED_TRACE(c.name);
        KuHeader h = plain_header();
        c.change(h);
        const std::vector<uint8_t> bytes = header_bytes(h);
        ku_header out;
        EXPECT_EQ(ku_read_header(bytes.data(), bytes.size(), &out), c.error);
        size_t offset = 0;
        EXPECT_EQ(ku_read_header_ex(bytes.data(), bytes.size(), &out, &offset), c.error);
        EXPECT_EQ(offset, c.offset);
        if (c.error == KU_OK) continue;
        // The decode refuses the header too, and says where.
        offset = 0;
        EXPECT_EQ(ku_decode_ex(bytes.data(), bytes.size(), &out, nullptr, 0, &offset), c.error);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST(LibraryHeader, TheMagicIsRefusedAtItsFirstWrongByte) {
    const struct {
        const char* bytes;
        size_t offset;
    } cases[] = {{"xu\x1A", 0}, {"Kx\x1A", 1}, {"ku\x1A", 0}, {"KU\x1A", 1}, {"xx\x1A", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ku_header out;
        size_t offset = 0;
        EXPECT_EQ(ku_decode_ex(reinterpret_cast<const uint8_t*>(c.bytes), 3, &out, nullptr, 0, &offset),
                  KU_ERROR_NOT_KU);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST(LibraryHeader, FieldsAsStoredAndPaletteExpanded) {
    KuHeader h = plain_header(640, 400);
    h.comment = "\x93\xfa\x96\x7b";  // Shift-JIS text
    h.aspect_y = 2;
    h.aspect_x = 1;
    h.extension = position_record(120, 34, 9);
    const std::vector<uint8_t> bytes = header_bytes(h);
    ku_header out;
    ASSERT_EQ(ku_read_header(bytes.data(), bytes.size(), &out), KU_OK);
    EXPECT_EQ(out.width, 640u);
    EXPECT_EQ(out.height, 400u);
    EXPECT_EQ(out.colours, 16u);
    EXPECT_EQ(out.aspect_y, 2);
    EXPECT_EQ(out.aspect_x, 1);
    EXPECT_EQ(out.origin_x, 120u);
    EXPECT_EQ(out.origin_y, 34u);
    EXPECT_EQ(out.has_palette, 1);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(out.palette[i / 3][i % 3], (i % 16) * 17) << i;
    EXPECT_EQ(out.palette[16][0], 0) << "entries past the colours are 0";
    ASSERT_EQ(out.comment_size, 4u);
    EXPECT_EQ(out.comment, bytes.data() + 2) << "the comment points into the data";

    // An extension that is not a position record gives 0, 0.
    h.extension = {2, 0, 9, 0, 9};
    const std::vector<uint8_t> other = header_bytes(h);
    ASSERT_EQ(ku_read_header(other.data(), other.size(), &out), KU_OK);
    EXPECT_EQ(out.origin_x, 0u);
    EXPECT_EQ(out.origin_y, 0u);
}

TEST(LibraryHeader, DefaultPalettesAndTheStored256ColourOne) {
    KuHeader h = plain_header();
    h.mode = 0x80;
    h.palette.clear();
    std::vector<uint8_t> bytes = header_bytes(h);
    ku_header out;
    ASSERT_EQ(ku_read_header(bytes.data(), bytes.size(), &out), KU_OK);
    EXPECT_EQ(out.has_palette, 0);
    EXPECT_EQ(out.comment, nullptr);
    EXPECT_EQ(out.comment_size, 0u);
    // Every entry, as levels 0-15 (shown as level x 17): bit 0 blue, bit 1
    // red, bit 2 green, bit 3 level 15 instead of 7; colour 8 is black.
    const uint8_t levels[16][3] = {{0, 0, 0},  {0, 0, 7},  {7, 0, 0},  {7, 0, 7},   {0, 7, 0},  {0, 7, 7},
                                   {7, 7, 0},  {7, 7, 7},  {0, 0, 0},  {0, 0, 15},  {15, 0, 0}, {15, 0, 15},
                                   {0, 15, 0}, {0, 15, 15}, {15, 15, 0}, {15, 15, 15}};
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out.palette[i][c], levels[i][c] * 17) << "colour " << i << ", " << c;

    h.bits_per_pixel = 8;
    bytes = header_bytes(h);
    ASSERT_EQ(ku_read_header(bytes.data(), bytes.size(), &out), KU_OK);
    EXPECT_EQ(out.colours, 256u);
    const uint8_t green_red_blue[3] = {255, 255, 255}, pure_green[3] = {0, 255, 0};
    EXPECT_EQ(0, std::memcmp(out.palette[255], green_red_blue, 3));
    EXPECT_EQ(0, std::memcmp(out.palette[0xE0], pure_green, 3));

    h = plain_header(16, 2, 8);
    bytes = header_bytes(h);
    ASSERT_EQ(ku_read_header(bytes.data(), bytes.size(), &out), KU_OK);
    EXPECT_EQ(out.palette[200][1], 0x5A) << "a 256-colour palette as stored";
}

TEST(LibraryHeader, EveryCutOfTheHeaderIsTruncatedAndNotRead) {
    KuHeader h = plain_header();
    h.comment = "cut";
    h.extension = position_record(8, 8);
    const std::vector<uint8_t> bytes = header_bytes(h);
    for (size_t n = 0; n < bytes.size(); ++n) {
        // A copy of exactly n bytes, so that a read past it is seen.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        ku_header out;
        const uint8_t* data = n == 0 ? bytes.data() : cut.data();
        EXPECT_EQ(ku_read_header(data, n, &out), KU_ERROR_HEADER_TRUNCATED) << n;
        size_t offset = 0;
        EXPECT_EQ(ku_decode_ex(data, n, &out, nullptr, 0, &offset), KU_ERROR_HEADER_TRUNCATED) << n;
        EXPECT_EQ(offset, n) << "the missing byte is the first past the data";
    }
    const std::vector<uint8_t> wrong = {'K', 'U', 0x1A, 0};
    ku_header out;
    EXPECT_EQ(ku_read_header(wrong.data(), wrong.size(), &out), KU_ERROR_NOT_KU);
    EXPECT_EQ(ku_read_header(nullptr, 4, &out), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_read_header(wrong.data(), wrong.size(), nullptr), KU_ERROR_ARGUMENT);
}

// Decodes a whole file; the pixels, or an empty vector and the error.
struct Decoded {
    int error;
    ku_header header;
    std::vector<uint8_t> pixels;
};

Decoded decode(const std::vector<uint8_t>& file, size_t extra_stride = 0) {
    Decoded d{};
    d.error = ku_read_header(file.data(), file.size(), &d.header);
    if (d.error != KU_OK) return d;
    const size_t stride = d.header.width + extra_stride;
    std::vector<uint8_t> rows(stride * d.header.height, 0xEE);
    d.error = ku_decode(file.data(), file.size(), &d.header, rows.data(), stride);
    for (uint32_t y = 0; y < d.header.height; ++y) {
        d.pixels.insert(d.pixels.end(), rows.begin() + static_cast<long>(y * stride),
                        rows.begin() + static_cast<long>(y * stride + d.header.width));
        for (size_t x = d.header.width; x < stride; ++x)
            EXPECT_EQ(rows[y * stride + x], 0xEE) << "the bytes between rows stay";
    }
    return d;
}

std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t colours, uint32_t seed) {
    std::vector<uint8_t> p(size_t{w} * h);
    uint32_t state = seed;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            state = state * 1103515245u + 12345;
            const uint32_t kind = (x / 11 + y / 5) % 4;
            uint32_t v = kind == 0 ? 3 : kind == 1 ? (x / 2) % colours : kind == 2 ? (x + y) : (state >> 16);
            p[size_t{y} * w + x] = static_cast<uint8_t>(v % colours);
        }
    return p;
}

TEST(LibraryDecode, CraftedStreamGivesTheBuiltPixels) {
    for (uint32_t colours : {16u, 256u}) {
        SCOPED_TRACE(colours);
        StreamBuilder s(8, colours);
        s.first_unit(3, 5);
        s.copy(1, 4);  // the seed line above
        s.colour_run({1, 2, 7, 7, 0, 9, 4, 4});
        s.copy(3, 2);
        s.copy(0, 3);
        s.colour_run({6, 6, 2, 2});
        s.copy(4, 3);
        s.colour_run({15, 1});
        s.end_stream();
        KuHeader h = plain_header(8, 4, colours == 16 ? 4 : 8);
        h.mode = 0x80;
        h.palette.clear();
        const Decoded d = decode(ku_file(h, s.bits.bytes()), 5);
        ASSERT_EQ(d.error, KU_OK) << ku_strerror(d.error);
        const std::vector<uint8_t> built = s.image();
        EXPECT_EQ(d.pixels, std::vector<uint8_t>(built.begin(), built.begin() + 32)) << "past the picture is cut";
    }
}

TEST(LibraryDecode, ALongNearCopyKeepsItsSourceAcrossThePiecesOfTheRing) {
    // 1 1 2 3, then one code-0 copy of the rest: the two pixels before it
    // differ, so it repeats the four pixels before. The ring engine writes
    // the copy in pieces; its first piece ends after two equal pixels, where
    // a second look at the pixels before would turn the rest into one colour.
    const uint32_t w = 65, h = 302;  // a width the ring decodes
    const uint32_t units = (w * h - 4) / 2;
    ASSERT_EQ(units % 8192 % 2, 1u) << "the first piece ends after the pattern's two equal pixels";
    for (uint32_t colours : {16u, 256u}) {
        SCOPED_TRACE(colours);
        StreamBuilder s(w, colours);
        s.first_unit(1, 1);
        s.copy(1, 1);
        s.colour_run({2, 3});
        s.copy(0, units);
        s.end_stream();
        KuHeader header = plain_header(w, h, colours == 16 ? 4 : 8);
        header.mode = 0x80;
        header.palette.clear();
        const Decoded d = decode(ku_file(header, s.bits.bytes()));
        ASSERT_EQ(d.error, KU_OK) << ku_strerror(d.error);
        std::vector<uint8_t> expected(size_t{w} * h);
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>("\1\1\2\3"[i % 4]);
        EXPECT_EQ(d.pixels, expected);
    }
}

TEST(LibraryDecode, GeneratedPicturesOfEveryWidthAndTall) {
    struct Size {
        uint32_t w, h;
    };
    // Multiples of 8 take the whole-image engine; other widths the ring, up
    // to 8,192; wider ones the whole-image engine again.
    const Size sizes[] = {{2, 3}, {3, 5}, {8, 1}, {13, 40}, {640, 400}, {639, 401}, {64, 1000}, {100, 1000},
                          {8200, 3}, {8193, 2}};
    for (uint32_t colours : {16u, 256u})
        for (const Size& s : sizes) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + std::to_string(colours));
            const std::vector<uint8_t> pixels = picture(s.w, s.h, colours, s.w * 31 + s.h);
            const Decoded d = decode(encode_file(pixels, s.w, s.h, colours), 3);
            ASSERT_EQ(d.error, KU_OK) << ku_strerror(d.error);
            EXPECT_EQ(d.pixels, pixels);
        }
}

// Widths that are no multiple of 8 decode in the ring, where a long copy
// is written in pieces. Code 0 picks its source (2 or 4 pixels back) once
// for the whole copy; a piece that starts after two equal pixels must not
// pick again. A pattern of period 4 with two equal pixels in it is one
// code-0 copy over nearly a whole page (400 lines), more than a piece from
// width 41 on; whether a piece then starts after the two equal pixels
// depends on width x height modulo 4, which the sizes vary. A random
// picture gives short commands across the bands.
TEST(LibraryDecode, OddWidthsTallerThanABandComeBackThroughTheLibrary) {
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{257, 64}, {257, 66}, {257, 63}, {255, 129}, {511, 304}, {511, 302},
                          {639, 401}, {1025, 40}, {1025, 41}, {8191, 9}, {8191, 10}, {13, 2000}};
    struct Pattern {
        const char* name;
        uint8_t (*pixel)(size_t i, uint32_t colours, uint32_t random);
    };
    const Pattern patterns[] = {
        {"0,0,0,10", [](size_t i, uint32_t, uint32_t) -> uint8_t { return i % 4 == 3 ? 10 : 0; }},
        {"top,7,7,7", [](size_t i, uint32_t colours, uint32_t) -> uint8_t {
             return static_cast<uint8_t>(i % 4 == 0 ? colours - 1 : 7);
         }},
        {"random", [](size_t, uint32_t colours, uint32_t random) -> uint8_t {
             return static_cast<uint8_t>((random >> 16) % colours);
         }},
    };
    for (uint32_t colours : {16u, 256u})
        for (const Size& s : sizes)
            for (const Pattern& p : patterns) {
                SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + std::to_string(colours) + " " +
                             p.name);
                std::vector<uint8_t> pixels(size_t{s.w} * s.h);
                uint32_t state = s.w * 7 + s.h;
                for (size_t i = 0; i < pixels.size(); ++i) {
                    state = state * 1103515245u + 12345;
                    pixels[i] = p.pixel(i, colours, state);
                }
                ku_header header{};
                header.width = s.w;
                header.height = s.h;
                header.colours = colours;
                uint8_t* out = nullptr;
                size_t size = 0;
                ASSERT_EQ(ku_encode(pixels.data(), s.w, &header, &out, &size), KU_OK);
                const std::vector<uint8_t> file(out, out + size);
                ku_free(out);
                const Decoded d = decode(file, 1);
                ASSERT_EQ(d.error, KU_OK) << ku_strerror(d.error);
                ASSERT_EQ(d.pixels.size(), pixels.size());
                const auto diff = std::mismatch(d.pixels.begin(), d.pixels.end(), pixels.begin());
                EXPECT_EQ(diff.first, d.pixels.end()) << "first wrong pixel " << diff.first - d.pixels.begin();
            }
}

TEST(LibraryDecode, TwoDecodesAtOnceOnTwoThreads) {
    const std::vector<uint8_t> a = picture(640, 400, 16, 1), b = picture(320, 300, 256, 2);
    const std::vector<uint8_t> fa = encode_file(a, 640, 400, 16), fb = encode_file(b, 320, 300, 256);
    bool same_a = true, same_b = true;
    std::thread ta([&] {
        for (int i = 0; i < 20; ++i) same_a = same_a && decode(fa).pixels == a;
    });
    std::thread tb([&] {
        for (int i = 0; i < 20; ++i) same_b = same_b && decode(fb).pixels == b;
    });
    ta.join();
    tb.join();
    EXPECT_TRUE(same_a);
    EXPECT_TRUE(same_b);
}

// at_end: the error's offset is the file's size (the data ends too soon).
// at: the stream byte of a fault found inside the data (the offset is the
// header's size more); other errors have no offset. A length code with too
// many one bits is placed at the byte of its first one bit too many: 3
// copies before it put that bit at a byte's last bit, 6 at a byte's first.
struct StreamCase {
    const char* name;
    uint32_t width, height, colours;
    void (*stream)(BitWriter&);
    int error;
    bool at_end = false;
    size_t at = KU_NO_OFFSET;
};

const StreamCase stream_cases[] = {
    {"runaway-copy-whole-16", 64, 16, 16, runaway_copy, KU_OK},
    {"runaway-copy-ring-256", 644, 16, 256, runaway_copy, KU_OK},
    {"runaway-copies-wide", 9000, 4, 256, many_runaway_copies, KU_OK},
    {"endless-colour-run-whole", 8, 1, 16, endless_colour_run, KU_OK},
    {"endless-colour-run-ring", 3, 1, 256, endless_colour_run, KU_OK},
    {"long-length-code", 64, 16, 16, long_ones, KU_ERROR_LENGTH_CODE, false, 3},
    {"long-length-code-ring", 644, 16, 256, long_ones, KU_ERROR_LENGTH_CODE, false, 3},
    {"long-length-code-at-a-byte-end-whole-256", 64, 16, 256, long_ones_after<3, 32>, KU_ERROR_LENGTH_CODE, false,
     4},
    {"long-length-code-at-a-byte-start-ring-16", 644, 16, 16, long_ones_after<6, 32>, KU_ERROR_LENGTH_CODE, false,
     6},
    {"long-length-code-at-the-data-end-whole-16", 64, 16, 16, long_ones_after<3, 0>, KU_ERROR_LENGTH_CODE, false,
     4},
    {"long-length-code-at-the-data-end-ring-256", 644, 16, 256, long_ones_after<6, 0>, KU_ERROR_LENGTH_CODE, false,
     6},
    {"stream-cut-short", 64, 16, 16, cut_short, KU_ERROR_STREAM_TRUNCATED, true},
    {"stream-cut-short-ring", 5, 16, 256, cut_short, KU_ERROR_STREAM_TRUNCATED, true},
    {"one-pixel-wide", 1, 7, 16, runaway_copy, KU_OK},
};

TEST(LibraryDecode, MalformedStreamsHaveTheirResultAndStayInTheData) {
    for (const StreamCase& c : stream_cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        c.stream(w);
        KuHeader h = plain_header(static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height),
                                  c.colours == 16 ? 4 : 8);
        const std::vector<uint8_t> file = ku_file(h, w.bytes());
        const Decoded d = decode(file);
        EXPECT_EQ(d.error, c.error) << ku_strerror(d.error);
        std::vector<uint8_t> rows(size_t{c.width} * c.height);
        ku_header out;
        size_t offset = 0;
        EXPECT_EQ(ku_decode_ex(file.data(), file.size(), &out, rows.data(), c.width, &offset), c.error);
        const size_t at = c.at == KU_NO_OFFSET ? KU_NO_OFFSET : file.size() - w.bytes().size() + c.at;
        EXPECT_EQ(offset, c.at_end ? file.size() : at) << ku_strerror(c.error);
    }
}

TEST(LibraryDecode, EveryCutOfAFileIsAnErrorOrThePicture) {
    const std::vector<uint8_t> pixels = picture(24, 10, 16, 7);
    const std::vector<uint8_t> file = encode_file(pixels, 24, 10, 16);
    for (size_t n = 1; n < file.size(); ++n) {
        const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(n));
        const Decoded d = decode(cut);
        // The 32 zero bits at the end are more than the last run needs.
        if (d.error == KU_OK) {
            EXPECT_EQ(d.pixels, pixels) << n;
        } else {
            EXPECT_TRUE(d.error == KU_ERROR_HEADER_TRUNCATED || d.error == KU_ERROR_STREAM_TRUNCATED) << n;
        }
    }
}

TEST(LibraryDecode, ArgumentsAreChecked) {
    const std::vector<uint8_t> file = encode_file(picture(16, 2, 16, 1), 16, 2, 16);
    ku_header h;
    std::vector<uint8_t> rows(64);
    EXPECT_EQ(ku_decode(file.data(), file.size(), &h, nullptr, 16), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_decode(file.data(), file.size(), &h, rows.data(), 15), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_decode(nullptr, file.size(), &h, rows.data(), 16), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_decode(file.data(), file.size(), nullptr, rows.data(), 16), KU_ERROR_ARGUMENT);
    size_t offset = 0;
    EXPECT_EQ(ku_decode_ex(nullptr, file.size(), &h, rows.data(), 16, &offset), KU_ERROR_ARGUMENT);
    EXPECT_EQ(offset, KU_NO_OFFSET);
    offset = 0;
    EXPECT_EQ(ku_decode_ex(file.data(), file.size(), &h, rows.data(), 16, &offset), KU_OK);
    EXPECT_EQ(offset, KU_NO_OFFSET) << "a decode that succeeds names no place";
    EXPECT_EQ(ku_decode_ex(file.data(), file.size(), &h, rows.data(), 16, nullptr), KU_OK);
}

TEST(LibraryErrors, EveryCodeHasItsOwnSentence) {
    std::vector<std::string> seen;
    for (int code = KU_OK; code >= KU_ERROR_COLOURS; --code) {
        const std::string text = ku_strerror(code);
        EXPECT_GT(text.size(), 5u) << code;
        for (const auto& other : seen) EXPECT_NE(text, other) << code;
        seen.push_back(text);
    }
    EXPECT_STREQ(ku_strerror(-999), "Unknown error code.");
    EXPECT_STREQ(ku_version(), "1.1.0");
}

}  // namespace
}  // namespace ku98::test
