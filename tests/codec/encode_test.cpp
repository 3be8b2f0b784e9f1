// SPDX-License-Identifier: MIT
// The library's writing side: a 16-colour ku_encode gives the bytes that
// `ku98 /s` writes for the same screen area, and 256-colour files come back
// through ku_decode and through the program's own 256-colour load.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "platform/hardware.h"
#include "tests/encode/pictures.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Checks ku_encode from three sides: against the bytes the program saves, by decoding its files
// with the library, and by letting the program load them. The helpers encode and decode_pixels
// wrap the library calls and hand back vectors, so library buffers are freed in one place. Tests
// on the fixture draw pictures from its generator, and those that run the program compare files or
// the screen planes. The last test spoils one input at a time and expects the matching error.
struct Encoded {
    int error;
    std::vector<uint8_t> file;
};

Encoded encode(const std::vector<uint8_t>& pixels, size_t stride, const ku_header& header) {
    uint8_t* out = nullptr;
    size_t size = 0;
    Encoded e{ku_encode(pixels.data(), stride, &header, &out, &size), {}};
    // On an error the pointer stays null and the file stays empty.
    if (out != nullptr) e.file.assign(out, out + size);
    ku_free(out);
    return e;
}

// Fills the caller's header, which need not be set beforehand. Any failure gives an empty vector,
// which cannot equal a picture's pixels.
std::vector<uint8_t> decode_pixels(const std::vector<uint8_t>& file, ku_header& header) {
    if (ku_read_header(file.data(), file.size(), &header) != KU_OK) return {};
    std::vector<uint8_t> pixels(size_t{header.width} * header.height);
    if (ku_decode(file.data(), file.size(), &header, pixels.data(), header.width) != KU_OK) return {};
    return pixels;
}

// Copies the planes page after page, so the result outlives the next clear_planes.
std::vector<uint8_t> planes_of_both_pages() {
    std::vector<uint8_t> out;
    for (int page = 0; page < pc98::page_count; ++page)
        for (int k = 0; k < pc98::plane_count; ++k)
            out.insert(out.end(), pc98::page_plane(page, k), pc98::page_plane(page, k) + pc98::plane_size);
    return out;
}

class EncodeTest : public FolderMachineTest {
protected:
    // The seed is fixed and each test gets a new fixture, so a test's pictures do not depend on
    // which others ran.
    std::mt19937 rng_{98};
};

TEST_F(EncodeTest, SixteenColoursAreTheSavesBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        uint32_t x, y, width, height;
    };
    const Case cases[] = {
        {"full screen", {"/s"}, 0, 0, 640, 400},
        {"area with a comment", {"/s8,16,263,215", "/cHello"}, 8, 16, 256, 200},
        {"narrow area", {"/s600,5,607,9"}, 600, 5, 8, 5},
        {"two pages", {"/s0,0,639,799"}, 0, 0, 640, 800},
    };
    for (const Case& c : cases) {
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE(std::string(c.name) + (kind == 0 ? " noise" : " structured"));
            // Removes the picture of the round before, which could otherwise surround a smaller
            // area.
            clear_planes();
            const Picture picture = kind == 0 ? noise_picture(c.width, c.height, 16, rng_)
                                              : structured_picture(c.width, c.height, 16, rng_);
            put_picture(picture, c.x, c.y);
            std::vector<std::string> args = c.options;
            args.push_back("A");
            ASSERT_EQ(run_ku98(args).exit_code, 0);
            const std::vector<uint8_t> saved = read_file(dir_.file("A.Ku"));

            ku_header header;
            const std::vector<uint8_t> pixels = decode_pixels(saved, header);
            ASSERT_EQ(pixels, picture.pixels) << "the library reads the save";
            // Uses the header read from the save, so its palette, origin and comment go into the
            // new file. Byte equality depends on these as well as on the pixels.
            const Encoded mine = encode(pixels, header.width, header);
            ASSERT_EQ(mine.error, KU_OK) << ku_strerror(mine.error);
            EXPECT_EQ(mine.file, saved);
        }
    }
}

TEST_F(EncodeTest, HeaderFieldsComeBack) {
    const Picture picture = structured_picture(40, 30, 16, rng_);
    ku_header header{};
    header.width = 40;
    header.height = 30;
    header.colours = 16;
    header.aspect_x = 2;
    header.aspect_y = 1;
    header.origin_x = 320;
    header.origin_y = 17;
    header.has_palette = 1;
    // Levels round to the nearest 4-bit level (shown as level x 17): values
    // on both sides of each half-way point, and the ends.
    const uint8_t given[16] = {0, 8, 9, 17, 25, 26, 60, 127, 128, 136, 200, 212, 246, 247, 254, 255};
    // For example, 25 / 17 is 1.47 and becomes level 1, shown as 17, while 26 / 17 is 1.53 and
    // becomes level 2, shown as 34.
    const uint8_t stored[16] = {0, 0, 17, 17, 17, 34, 68, 119, 136, 136, 204, 204, 238, 255, 255, 255};
    for (int i = 0; i < 16; ++i) {
        header.palette[i][0] = given[i];
        header.palette[i][1] = given[15 - i];
        // Since 7 and 16 share no factor, this reorders the 16 values without repeating one. The
        // three channels thus differ, and a swap of channels would show.
        header.palette[i][2] = given[(i * 7) % 16];
    }
    // Raw bytes with the top bit set in some; they must come back unchanged, so they are compared
    // as bytes.
    const std::string comment = "\x83\x65\x83\x58\x83\x67";
    header.comment = reinterpret_cast<const uint8_t*>(comment.data());
    header.comment_size = comment.size();
    const Encoded e = encode(picture.pixels, 40, header);
    ASSERT_EQ(e.error, KU_OK);
    ku_header back;
    EXPECT_EQ(decode_pixels(e.file, back), picture.pixels);
    EXPECT_EQ(back.aspect_x, 2);
    EXPECT_EQ(back.aspect_y, 1);
    EXPECT_EQ(back.origin_x, 320u);
    EXPECT_EQ(back.origin_y, 17u);
    EXPECT_EQ(back.has_palette, 1);
    for (int i = 0; i < 16; ++i) {
        // Adding 0 turns the byte into an int, so a failure prints a number and not a character.
        EXPECT_EQ(back.palette[i][0], stored[i]) << given[i] + 0;
        EXPECT_EQ(back.palette[i][1], stored[15 - i]) << given[15 - i] + 0;
        EXPECT_EQ(back.palette[i][2], stored[(i * 7) % 16]) << given[(i * 7) % 16] + 0;
    }
    // Stops the test on a wrong size, so the memcmp reads no further than the comment.
    ASSERT_EQ(back.comment_size, comment.size());
    EXPECT_EQ(0, std::memcmp(back.comment, comment.data(), comment.size()));
}

TEST_F(EncodeTest, BothDepthsComeBackThroughTheLibraryAtAnySize) {
    struct Size {
        uint32_t w, h;
    };
    // Covers single pixels, one-pixel columns, odd widths, sizes just beside the full screen, and
    // lines far wider than it.
    const Size sizes[] = {{1, 1}, {1, 7}, {2, 1}, {3, 3}, {13, 9}, {640, 400}, {639, 401}, {100, 1000}, {9000, 2}};
    for (uint32_t colours : {16u, 256u})
        for (const Size& s : sizes) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + std::to_string(colours));
            const Picture picture = structured_picture(s.w, s.h, colours, rng_);
            ku_header header{};
            header.width = s.w;
            header.height = s.h;
            header.colours = colours;
            header.has_palette = 1;
            // The 16-colour levels are multiples of 17 and survive the rounding. With 256 colours
            // whole bytes must survive, so any value will do: i = 40, k = 2 gives 282, stored as
            // 26.
            for (uint32_t i = 0; i < colours; ++i)
                for (int k = 0; k < 3; ++k) header.palette[i][k] = static_cast<uint8_t>(colours == 16 ? 17 * ((i + k) % 16) : i * 7 + k);
            // Rows two bytes apart more than the width.
            std::vector<uint8_t> rows(size_t{s.w + 2} * s.h, 0x77);
            // The two spare bytes of each row keep 0x77, which is 119 and no valid 16-colour
            // pixel. An encoder that ignored the stride would fail or give a wrong picture.
            for (uint32_t y = 0; y < s.h; ++y)
                std::memcpy(rows.data() + size_t{y} * (s.w + 2), picture.pixels.data() + size_t{y} * s.w, s.w);
            const Encoded e = encode(rows, s.w + 2, header);
            ASSERT_EQ(e.error, KU_OK) << ku_strerror(e.error);
            ku_header back;
            EXPECT_EQ(decode_pixels(e.file, back), picture.pixels);
            EXPECT_EQ(0, std::memcmp(back.palette, header.palette, colours * 3));
        }
}

TEST_F(EncodeTest, TheProgramLoadsWhatTheLibraryWrites) {
    struct Case {
        uint32_t w, h, colours;
    };
    // 256 colours go through the program's dither (a tall one onto both
    // pages); 16 colours at a width that is no multiple of 8 through its
    // ring. The same pixels written by the tests' own encoder show the same.
    const Case cases[] = {{320, 200, 256}, {64, 700, 256}, {13, 7, 16}, {100, 30, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.colours));
        const Picture picture = structured_picture(c.w, c.h, c.colours, rng_);
        ku_header header{};
        header.width = c.w;
        header.height = c.h;
        header.colours = c.colours;
        const Encoded e = encode(picture.pixels, c.w, header);
        ASSERT_EQ(e.error, KU_OK);
        write_file(dir_.file("L.Ku"), e.file);
        // The reference file: same pixels, but written without ku_encode.
        write_file(dir_.file("T.Ku"), encode_file(picture.pixels, c.w, c.h, c.colours));
        clear_planes();
        ASSERT_EQ(run_ku98({"L"}).exit_code, 0);
        // Taken before the planes are cleared for the second load.
        const std::vector<uint8_t> mine = planes_of_both_pages();
        clear_planes();
        ASSERT_EQ(run_ku98({"T"}).exit_code, 0);
        EXPECT_EQ(mine, planes_of_both_pages());
        // Dithering changes 256-colour pixels on the screen, so only 16-colour pictures can be
        // read back and compared directly.
        if (c.colours == 16) {
            EXPECT_EQ(read_picture(0, 0, c.w, c.h).pixels, picture.pixels);
        }
    }
}

TEST(LibraryEncode, BadInputIsRefused) {
    // An 8 by 8 picture of colour 1, valid as it stands, so each case fails only through its own
    // change.
    std::vector<uint8_t> pixels(64, 1);
    ku_header base{};
    base.width = 8;
    base.height = 8;
    base.colours = 16;
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*change)(ku_header&, std::vector<uint8_t>&, size_t&);
        int error;
    };
    const Case cases[] = {
        {"pixel-16", [](ku_header&, std::vector<uint8_t>& p, size_t&) { p[63] = 16; }, KU_ERROR_PIXEL},
        {"comment-1Ah", [](ku_header& h, std::vector<uint8_t>&, size_t&) {
             h.comment = reinterpret_cast<const uint8_t*>("a\x1A");
             h.comment_size = 2;
         }, KU_ERROR_COMMENT},
        {"comment-null", [](ku_header& h, std::vector<uint8_t>&, size_t&) { h.comment_size = 2; }, KU_ERROR_ARGUMENT},
        {"colours-17", [](ku_header& h, std::vector<uint8_t>&, size_t&) { h.colours = 17; }, KU_ERROR_COLOURS},
        {"width-0", [](ku_header& h, std::vector<uint8_t>&, size_t&) { h.width = 0; }, KU_ERROR_EMPTY},
        {"height-65536", [](ku_header& h, std::vector<uint8_t>&, size_t&) { h.height = 65536; }, KU_ERROR_ARGUMENT},
        {"origin-65536", [](ku_header& h, std::vector<uint8_t>&, size_t&) { h.origin_x = 65536; }, KU_ERROR_ARGUMENT},
        {"stride-below-width", [](ku_header&, std::vector<uint8_t>&, size_t& s) { s = 7; }, KU_ERROR_ARGUMENT},
        {"aspect-3", [](ku_header& h, std::vector<uint8_t>&, size_t&) { h.aspect_x = 3, h.aspect_y = 1; },
         KU_ERROR_ASPECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, so one change does not carry over into the next.
        ku_header h = base;
        std::vector<uint8_t> p = pixels;
        size_t stride = 8;
        c.change(h, p, stride);
        // Starts as a non-null pointer that is never followed, with a size of 1. The checks below
        // then show that a refused call resets both outputs.
        uint8_t* out = reinterpret_cast<uint8_t*>(&h);
        size_t size = 1;
        EXPECT_EQ(ku_encode(p.data(), stride, &h, &out, &size), c.error);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
    }
    uint8_t* out = nullptr;
    // The header and pixels are valid here, so the missing size pointer alone causes the refusal.
    EXPECT_EQ(ku_encode(pixels.data(), 8, &base, &out, nullptr), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_encode(nullptr, 8, &base, &out, nullptr), KU_ERROR_ARGUMENT);
}

}  // namespace
}  // namespace ku98::test
