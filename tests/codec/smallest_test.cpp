// SPDX-License-Identifier: MIT
// The smallest parse: on pictures of every kind the stream is never longer
// than the save's, and every reader of the tree (the whole and the banded
// decode, the decoder that takes the file in pieces, and ku98 itself)
// gives back the same pixels.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "imaging/quantize.h"
#include "tests/encode/pictures.h"
#include "tests/imaging/pictures.h"
#include "tests/support/support.h"

namespace {

// Pixels are palette indices, one byte each, in rows packed without padding, so the width also
// serves as the stride and pixels.size() is width x height.
struct Case {
    std::string name;
    uint32_t width, height, colours;
    std::vector<uint8_t> pixels;
};

// Runs ku_encode_ex and returns the stream as a vector. aspect_x goes into both aspect fields, and
// the test passes 2 to send the decode down another path. A failed encode is recorded with the
// case's name, but the function still returns, so the comparisons after it run as well.
std::vector<uint8_t> encoded(const Case& c, int parse, uint8_t aspect_x = 0) {
    ku_header h{};
    h.width = c.width;
    h.height = c.height;
    h.colours = c.colours;
    h.aspect_x = aspect_x;
    h.aspect_y = aspect_x;
    h.has_palette = 1;
    // The three components climb at different rates and wrap at 256: entry 100 becomes 100, 200,
    // 44.
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 3; ++k) h.palette[i][k] = static_cast<uint8_t>(i * (k + 1));
    ku_encode_options options{};
    options.size = sizeof options;
    options.parse = parse;
    uint8_t* out = nullptr;
    size_t size = 0;
    EXPECT_EQ(ku_encode_ex(c.pixels.data(), c.width, &h, &options, &out, &size), KU_OK) << c.name;
    // The bytes are copied before ku_free gives the encoder's buffer back.
    std::vector<uint8_t> file(out, out + size);
    ku_free(out);
    return file;
}

// A failed header read or decode returns an empty vector. No case has an empty picture, so a
// failure cannot compare equal.
std::vector<uint8_t> decoded(const std::vector<uint8_t>& file) {
    ku_header h{};
    if (ku_read_header(file.data(), file.size(), &h) != KU_OK) return {};
    // The fill of EEh makes pixels that the decoder leaves unwritten stand out: 238 is no index of
    // a 16-colour picture.
    std::vector<uint8_t> pixels(size_t{h.width} * h.height, 0xEE);
    if (ku_decode(file.data(), file.size(), &h, pixels.data(), h.width) != KU_OK) return {};
    return pixels;
}

// State shared by the decoder's two callbacks: header_ready stores the width, and row_ready needs
// it to know how many bytes of a row to append.
struct Rows {
    uint32_t width = 0;
    std::vector<uint8_t> pixels;
};

// Feeds the stream in pieces of 777 bytes, which fall without regard to its structure. A file of
// 2000 bytes arrives as 777, 777 and 446. The callbacks reach rows through the user pointer, so it
// must outlive the decoder.
std::vector<uint8_t> decoded_in_pieces(const std::vector<uint8_t>& file) {
    Rows rows;
    ku_decoder_options options{};
    options.size = sizeof options;
    options.user = &rows;
    options.header_ready = [](void* user, const ku_info* info) {
        static_cast<Rows*>(user)->width = info->header.width;
        return 0;
    };
    options.row_ready = [](void* user, uint32_t, const uint8_t* row) {
        auto* r = static_cast<Rows*>(user);
        r->pixels.insert(r->pixels.end(), row, row + r->width);
        return 0;
    };
    ku_decoder* d = ku_decoder_new(&options);
    for (size_t at = 0; at < file.size(); at += 777)
        EXPECT_EQ(ku_decoder_feed(d, file.data() + at, std::min<size_t>(777, file.size() - at), nullptr), KU_OK);
    EXPECT_EQ(ku_decoder_finish(d, nullptr), KU_OK);
    ku_decoder_free(d);
    return rows.pixels;
}

// Both tests call this and get the same pictures, because the generator starts from a fixed seed.
// The random cases draw from one sequence, so a new one put between them changes those after it.
std::vector<Case> cases() {
    std::vector<Case> all;
    std::mt19937 rng(98);
    const auto reduced = [](const std::vector<uint8_t>& rgb, int w, int h, imaging::Dither d, int colours) {
        imaging::ReduceSettings s;
        s.dither = d;
        s.colours = colours;
        s.grid_4bit = colours <= 16;
        return imaging::reduce_picture(rgb.data(), w, h, s).index;
    };
    const auto photo = ku98::test::make_photo(640, 400);
    const auto drawing = ku98::test::make_drawing(640, 400);
    all.push_back({"photo diffused", 640, 400, 16, reduced(photo, 640, 400, imaging::Dither::error_diffusion, 16)});
    all.push_back({"photo plain", 640, 400, 16, reduced(photo, 640, 400, imaging::Dither::none, 16)});
    all.push_back({"drawing ordered", 640, 400, 16, reduced(drawing, 640, 400, imaging::Dither::ordered, 16)});
    all.push_back({"photo 256", 640, 400, 256, reduced(photo, 640, 400, imaging::Dither::error_diffusion, 256)});
    const auto tall = ku98::test::make_photo(640, 800);
    all.push_back({"tall, two pages", 640, 800, 16, reduced(tall, 640, 800, imaging::Dither::compact, 16)});
    Case noise{"noise", 64, 40, 16, {}};
    for (uint32_t i = 0; i < 64 * 40; ++i) noise.pixels.push_back(static_cast<uint8_t>(rng() % 16));
    all.push_back(noise);
    Case flat{"one colour", 640, 400, 16, std::vector<uint8_t>(640 * 400, 9)};
    all.push_back(flat);
    Case narrow{"one pixel wide", 1, 30, 256, {}};
    // Runs of three equal rows in steps of 40; the cast wraps the later ones, so row 21 gives 7 x
    // 40 = 280, stored as 24.
    for (uint32_t i = 0; i < 30; ++i) narrow.pixels.push_back(static_cast<uint8_t>(i / 3 * 40));
    all.push_back(narrow);
    Case odd{"odd width, 256", 37, 21, 256, {}};
    // Columns make bands 0 to 7 and the random term adds 0, 60 or 120, so runs are short and
    // indices reach 127.
    for (uint32_t i = 0; i < 37 * 21; ++i) odd.pixels.push_back(static_cast<uint8_t>((i % 37) / 5 + (rng() % 3) * 60));
    all.push_back(odd);
    // 16 colours in the same narrow and odd shapes, and a page too large for
    // the search that keeps two paths per state, which takes the estimates.
    Case narrow16{"one pixel wide, 16", 1, 30, 16, {}};
    for (uint32_t i = 0; i < 30; ++i) narrow16.pixels.push_back(static_cast<uint8_t>(i / 3 % 16));
    all.push_back(narrow16);
    Case odd16{"odd width, 16", 37, 21, 16, {}};
    for (uint32_t i = 0; i < 37 * 21; ++i) odd16.pixels.push_back(static_cast<uint8_t>(((i % 37) / 5 + rng() % 3 * 5) % 16));
    all.push_back(odd16);
    Case wide{"wide page, 16", 1400, 400, 16, {}};
    for (uint32_t y = 0; y < 400; ++y)
        for (uint32_t x = 0; x < 1400; ++x) wide.pixels.push_back(static_cast<uint8_t>((x / 9 + y / 7 + (rng() % 8 == 0)) % 16));
    all.push_back(wide);
    return all;
}

TEST(SmallestParse, NeverLongerAndEveryReaderDecodesTheSame) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> save = encoded(c, KU_PARSE_SAVE);
        const std::vector<uint8_t> small = encoded(c, KU_PARSE_SMALLEST);
        EXPECT_LE(small.size(), save.size());
        std::printf("  %-16s save %7zu  smallest %7zu  (%.2f%% smaller)\n", c.name.c_str(), save.size(), small.size(),
                    100.0 * (1.0 - static_cast<double>(small.size()) / static_cast<double>(save.size())));
        EXPECT_EQ(decoded(small), c.pixels);
        EXPECT_EQ(decoded_in_pieces(small), c.pixels);
        // Aspect 2 across: the banded engine.
        EXPECT_EQ(decoded(encoded(c, KU_PARSE_SMALLEST, 2)), c.pixels);
    }
}

class SmallestOnTheMachine : public ku98::test::FolderMachineTest {};

TEST_F(SmallestOnTheMachine, Ku98LoadsItToTheSamePlanes) {
    for (const Case& c : cases()) {
        // Four cases pass this filter: the two 16-colour photos, the ordered drawing and the
        // single colour.
        if (c.colours != 16 || c.width != 640 || c.height > 400) continue;
        SCOPED_TRACE(c.name);
        ku98::test::write_file(dir_.file("s.Ku"), encoded(c, KU_PARSE_SMALLEST));
        // Planes left by the previous case could otherwise make a load that drew nothing look
        // right.
        ku98::test::clear_planes();
        const ku98::test::ProgramRun run = ku98::test::run_ku98({"s"});
        ASSERT_EQ(run.exit_code, 0) << run.console;
        EXPECT_EQ(ku98::test::read_picture(0, 0, c.width, c.height).pixels, c.pixels);
    }
}

}  // namespace
