// SPDX-License-Identifier: MIT
// Malformed files, each with its defined result: nothing is read or written
// outside a buffer, and the work done follows what is written.
#include <string>

#include "format/format.h"
#include "platform/machine.h"
#include "tests/format/format_fixture.h"
#include "tests/support/bit_writer.h"
#include "tests/support/malformed.h"

namespace ku98::test {
namespace {

// Decodes damaged streams and extreme picture sizes and checks how the decoders stop. The first
// test builds a complete file from a table row, sends it through decode_file and compares the
// result, the reason of a refusal, the canaries and the count of bytes written. The second skips
// the header, fills in the image by hand and runs the banded engine with the recording flush, so
// that the lines handed over can be counted.
class MalformedTest : public FormatTest {};

// Mode 80h goes without a palette, so the damaged stream starts right after the header fields. An
// aspect_x of 2 sends the picture through the bands.
KuHeader header_for(uint32_t w, uint32_t h, uint32_t colours, uint8_t aspect_x = 1) {
    KuHeader header;
    header.mode = 0x80;
    header.aspect_y = 1;
    header.aspect_x = aspect_x;
    header.bits_per_pixel = colours == 256 ? 8 : 4;
    header.width = static_cast<uint16_t>(w);
    header.height = static_cast<uint16_t>(h);
    return header;
}

struct MalformedCase {
    const char* name;
    uint32_t width, height, colours;
    uint8_t aspect_x;
    void (*stream)(BitWriter&);
    ResultCode code;
    Reason reason;
};

// Width 8,193 is one pixel over the banded limit. The rows with a zero or too wide size are
// refused for the size and not the stream: the same runaway copy gives result_ok at 64 x 16.
const MalformedCase cases[] = {
    {"runaway copy, whole 16", 64, 16, 16, 1, runaway_copy, result_ok, Reason::none},
    {"runaway copy, whole 256", 64, 16, 256, 1, runaway_copy, result_ok, Reason::none},
    {"runaway copy, banded 16", 644, 16, 16, 1, runaway_copy, result_ok, Reason::none},
    {"runaway copy, banded 256", 644, 16, 256, 1, runaway_copy, result_ok, Reason::none},
    {"runaway copies, tall banded 256", 640, 800, 256, 2, many_runaway_copies, result_ok, Reason::none},
    {"endless colour run, whole 16", 8, 1, 16, 1, endless_colour_run, result_ok, Reason::none},
    {"endless colour run, whole 256", 8, 1, 256, 1, endless_colour_run, result_ok, Reason::none},
    {"endless colour run, banded", 3, 1, 16, 1, endless_colour_run, result_ok, Reason::none},
    {"26 one bits in a length", 64, 16, 16, 1, long_ones, result_not_supported, Reason::length_code},
    {"26 one bits in a banded length", 644, 16, 256, 1, long_ones, result_not_supported, Reason::length_code},
    {"stream cut short", 64, 16, 16, 1, cut_short, result_data_ends, Reason::stream_ends},
    {"width 0", 0, 16, 16, 1, runaway_copy, result_not_supported, Reason::empty},
    {"height 0", 64, 0, 256, 1, runaway_copy, result_not_supported, Reason::empty},
    {"banded width over 8,192", 8193, 2, 16, 1, runaway_copy, result_not_supported, Reason::too_wide},
    {"banded width over 8,192 at 256 colours", 9000, 2, 256, 2, runaway_copy, result_not_supported,
     Reason::too_wide},
};

TEST_F(MalformedTest, EachCaseHasItsResultAndStaysInsideTheWorkBlock) {
    // 36,000 x 16 = 576,000 bytes, more than the 512,000 pixels of the largest accepted picture,
    // 640 x 800.
    constexpr uint32_t work_paragraphs = 36000;
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        program_ = Program{};
        pc98::power_on();
        BitWriter w;
        c.stream(w);
        // decode_run_ outlives a row, unlike program_, so the count is cleared to keep a row
        // refused early from showing the writes of the row before.
        decode_run_.state.bytes_written = 0;
        EXPECT_EQ(decode(ku_file(header_for(c.width, c.height, c.colours, c.aspect_x), w.bytes()), work_paragraphs),
                  c.code);
        if (c.code != result_ok) {
            EXPECT_EQ(last_decode_reason(decode_run_), c.reason);
        }
        EXPECT_TRUE(canaries_intact());
        // The work follows what is written: a clipped copy writes at most to
        // the area's end, or in the ring a little past the picture's end, so
        // never more than the work block holds; an unclipped one would write
        // gigabytes.
        EXPECT_LE(decode_run_.state.bytes_written, work_paragraphs * 16);
    }
}

TEST_F(MalformedTest, RunawayRingDecodeHandsOverHeightLinesAndNoMore) {
    for (uint32_t colours : {16u, 256u}) {
        SCOPED_TRACE(colours);
        program_ = Program{};
        BitWriter w;
        many_runaway_copies(w);
        open_stream(w.bytes());
        program_.image.width = 644;
        program_.image.height = 100;
        program_.image.colour_count = static_cast<uint16_t>(colours);
        engine_memory(8192);
        if (colours == 16) {
            init_colour_table16(program_.memory);
        } else {
            init_colour_table256(program_.memory);
        }
        run_banded(program_, decode_run_, colours);
        EXPECT_EQ(flush_log.lines.size(), size_t{644} * 100);
        // The log takes bands_left before the flush lowers it, so a zero marks a call with no band
        // left to hand over. The last call is exempt from the check, and writing i + 1 keeps the
        // bound from wrapping on an empty log.
        for (size_t i = 0; i + 1 < flush_log.bands_left.size(); ++i) EXPECT_GT(flush_log.bands_left[i], 0);
        EXPECT_TRUE(canaries_intact());
    }
}

}  // namespace
}  // namespace ku98::test
