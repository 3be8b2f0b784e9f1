// SPDX-License-Identifier: MIT
// Colour runs decoded from looks of several bytes at once: the same pixels
// and colour lists whatever the file buffer's size, so that refills falling
// inside a look, a unit or a code change nothing; and a stream cut short in a
// run ends with the end-of-data result, nothing written outside the work
// block.
#include <cstring>
#include <string>

#include "format/format.h"
#include "tests/format/format_fixture.h"

namespace ku98::test {
namespace {

class RunDecodeTest : public FormatTest {
protected:
    // Decodes the stream whole (or banded) with a file buffer of buffer_size
    // bytes; gives the pixels, one a byte, or the result code on failure.
    ResultCode decode_runs(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, uint32_t colours, bool banded,
                      uint16_t buffer_size, std::vector<uint8_t>* pixels) {
        program_ = Program{};
        open_stream(stream, buffer_size);
        program_.image.colour_count = static_cast<uint16_t>(colours);
        program_.image.width = static_cast<uint16_t>(w);
        program_.image.height = static_cast<uint16_t>(h);
        uint64_t bytes = (uint64_t{h} + 2) * w / (colours == 16 ? 2 : 1);
        uint32_t area = banded ? 4096 : static_cast<uint32_t>(bytes / 16 + 1);
        engine_memory(area + (colours == 256 ? 4096 : 0));
        try {
            if (colours == 16) {
                init_colour_table16(program_.memory);
            } else {
                init_colour_table256(program_.memory);
            }
            if (banded) {
                run_banded(program_, decode_run_, colours);
            } else if (colours == 16) {
                whole16(program_, decode_run_);
            } else {
                whole256(program_, decode_run_);
            }
        } catch (const DecodeAbort& abort) {
            if (colours == 16) release_colour_table16(program_.memory);
            return abort.code;
        }
        pixels->clear();
        if (banded) {
            *pixels = flush_log.lines;
        } else {
            const uint8_t* buf = program_.memory.work_base;
            for (size_t i = 0; i < size_t{w} * h; ++i) {
                if (colours == 16) {
                    uint8_t b = buf[w + i / 2];
                    pixels->push_back(i % 2 ? b & 15 : b >> 4);
                } else {
                    pixels->push_back(buf[2 * size_t{w} + i]);
                }
            }
        }
        // The lists as the decode leaves them, after the pixels.
        const uint32_t table_bytes = colours == 16 ? 256 : 65536;
        pixels->insert(pixels->end(), program_.memory.colour_table, program_.memory.colour_table + table_bytes);
        if (colours == 16) release_colour_table16(program_.memory);
        return result_ok;
    }
};

// Noise of every index (long codes, units that fill a look) and runs of
// small indices (many units to a look).
std::vector<uint8_t> run_picture(uint32_t w, uint32_t h, uint32_t colours, bool noise) {
    std::vector<uint8_t> p(size_t{w} * h);
    uint32_t state = 977;
    for (size_t i = 0; i < p.size(); ++i) {
        state = state * 1103515245u + 12345;
        uint32_t r = state >> 16;
        p[i] = static_cast<uint8_t>(noise ? r % colours : (i / 3 + (r & 1)) % colours);
    }
    return p;
}

TEST_F(RunDecodeTest, EveryBufferSizeGivesThePixelsAndListsOfTheWholeBuffer) {
    constexpr uint32_t w = 64, h = 24;
    for (uint32_t colours : {16u, 256u}) {
        for (bool noise : {true, false}) {
            std::vector<uint8_t> picture = run_picture(w, h, colours, noise);
            std::vector<uint8_t> stream = encode_stream(picture, w, h, colours);
            for (bool banded : {false, true}) {
                SCOPED_TRACE(std::to_string(colours) + (noise ? " noise" : " small steps") +
                             (banded ? " banded" : " whole"));
                std::vector<uint8_t> reference;
                ASSERT_EQ(decode_runs(stream, w, h, colours, banded, file_buffer_size, &reference), result_ok);
                ASSERT_TRUE(std::equal(picture.begin(), picture.end(), reference.begin()));
                for (uint16_t size : {uint16_t{1}, uint16_t{3}, uint16_t{7}, uint16_t{8}, uint16_t{9}, uint16_t{13}, uint16_t{31}, uint16_t{64}}) {
                    SCOPED_TRACE("buffer " + std::to_string(size));
                    std::vector<uint8_t> pixels;
                    ASSERT_EQ(decode_runs(stream, w, h, colours, banded, size, &pixels), result_ok);
                    EXPECT_EQ(pixels, reference);
                    EXPECT_TRUE(canaries_intact());
                }
            }
        }
    }
}

TEST_F(RunDecodeTest, StreamCutShortInARunEndsTheData) {
    constexpr uint32_t w = 64, h = 24;
    for (uint32_t colours : {16u, 256u}) {
        std::vector<uint8_t> picture = run_picture(w, h, colours, true);
        std::vector<uint8_t> stream = encode_stream(picture, w, h, colours);
        for (size_t keep : {size_t{5}, stream.size() / 3, stream.size() * 2 / 3, stream.size() - 9}) {
            for (bool banded : {false, true}) {
                SCOPED_TRACE(std::to_string(colours) + " keep " + std::to_string(keep) + (banded ? " banded" : ""));
                std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<long>(keep));
                std::vector<uint8_t> pixels;
                EXPECT_EQ(decode_runs(cut, w, h, colours, banded, 13, &pixels), result_data_ends);
                EXPECT_TRUE(canaries_intact());
            }
        }
    }
}

}  // namespace
}  // namespace ku98::test
