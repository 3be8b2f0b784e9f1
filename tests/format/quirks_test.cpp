// SPDX-License-Identifier: MIT
// The PC-98 program's quirks that the format's description names, one test
// each, named after the quirk.
#include <vector>

#include "format/format.h"
#include "tests/format/format_fixture.h"

namespace ku98::test {
namespace {

class QuirksTest : public FormatTest {};

KuHeader sixteen_colours(uint16_t w, uint16_t h, uint8_t aspect_x = 0) {
    KuHeader header;
    header.mode = 0x80;
    header.aspect_y = aspect_x != 0 ? 1 : 0;
    header.aspect_x = aspect_x;
    header.width = w;
    header.height = h;
    return header;
}

// A picture of two lines of 8 whose last run ends exactly at T, with only
// its closing bit and the byte's padding after it: none of the 32 zero bits
// a save appends.
std::vector<uint8_t> closing_bit_only(bool with_end_bits) {
    StreamBuilder s(8, 16);
    s.first_unit(1, 2);
    s.copy(1, 7);
    s.colour_run({3, 4});
    if (with_end_bits) s.end_stream();
    return s.bits.bytes();
}

TEST_F(QuirksTest, BandedEndTestIsPastTheEnd) {
    const RunFlags whole = start_run_flags & ~print_comment;
    const RunFlags banded = whole | force_bands;
    const std::vector<uint8_t> bare = ku_file(sixteen_colours(8, 2), closing_bit_only(false));
    EXPECT_EQ(decode(bare, 36000, whole), result_ok) << "the whole engine stops at pos >= T";
    EXPECT_EQ(decode(bare, 36000, banded), result_data_ends) << "the banded engine reads on past the last pixel";

    // With the 32 zero bits both end, and show the same.
    const std::vector<uint8_t> saved = ku_file(sixteen_colours(8, 2), closing_bit_only(true));
    ASSERT_EQ(decode(saved, 36000, whole), result_ok);
    const std::vector<uint8_t> planes = all_planes();
    ASSERT_EQ(decode(saved, 36000, banded), result_ok);
    EXPECT_EQ(all_planes(), planes);
}

TEST_F(QuirksTest, SixteenColourBandIsNeverDoubled) {
    // Aspect 2 across sends the picture through the bands; the 16-colour
    // band writes one plane bit a pixel, so the picture keeps its width.
    StreamBuilder s(8, 16);
    s.first_unit(1, 2);
    s.copy(1, 1);
    s.colour_run({3, 4, 5, 6, 7, 8});
    s.copy(1, 3);
    s.colour_run({9, 10});
    s.end_stream();
    ASSERT_EQ(decode(ku_file(sixteen_colours(8, 2, 2), s.bits.bytes()), 36000), result_ok);
    EXPECT_TRUE(decode_run_.state.banded);
    const std::vector<uint8_t> line = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(plane_pixel(0, x, 0), x < 8 ? line[x] : 0) << x;
}

}  // namespace
}  // namespace ku98::test
