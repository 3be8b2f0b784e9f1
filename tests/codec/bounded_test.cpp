// SPDX-License-Identifier: MIT
// Decoding bounded by the caller's buffers: the pixel buffer's size and the
// work memory's, against the header the data holds at the time of the call.
#include <cstring>
#include <vector>

#include "codec/ku.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

struct Picture {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> file;
};

Picture make_picture(uint32_t width, uint32_t height, uint32_t colours) {
    Picture p;
    p.pixels.resize(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            p.pixels[size_t{y} * width + x] = static_cast<uint8_t>((x / 3 + y * 7 + (x * y) % 5) % colours);
    ku_header h{};
    h.width = width;
    h.height = height;
    h.colours = colours;
    uint8_t* out = nullptr;
    size_t out_size = 0;
    EXPECT_EQ(ku_encode(p.pixels.data(), width, &h, &out, &out_size), KU_OK);
    p.file.assign(out, out + out_size);
    ku_free(out);
    return p;
}

ku_info new_info() {
    ku_info info{};
    info.size = sizeof info;
    return info;
}

struct Shape {
    uint32_t width, height, colours;
};
// The ring (widths that are no multiple of 8) and the whole-image area, at
// both depths.
const Shape shapes[] = {{37, 21, 16}, {64, 50, 16}, {37, 9, 256}, {640, 40, 256}};

TEST(BoundedDecode, FitsExactlyAndRefusesOneRowOrOneByteLess) {
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << "x" << s.colours);
        const Picture p = make_picture(s.width, s.height, s.colours);
        ku_info info = new_info();
        ASSERT_EQ(ku_read_info(p.file.data(), p.file.size(), &info, nullptr), KU_OK);
        const size_t work_size = ku_decode_work_size(&info.header);
        ASSERT_GT(work_size, 0u);

        // Rows 3 bytes wider than the picture; the buffer ends right after
        // the last row's pixels, with guard bytes past it.
        const size_t stride = s.width + 3;
        const size_t exact = (s.height - 1) * stride + s.width;
        std::vector<uint8_t> buffer(exact + 16, 0xEE);
        std::vector<uint8_t> work(work_size + 1, 0xEE);

        // Work memory one byte short and a buffer one byte or one row short
        // are refused before a pixel is written.
        EXPECT_EQ(ku_decode_into(p.file.data(), p.file.size(), &info, buffer.data(), stride, exact, work.data(),
                                 work_size - 1, nullptr),
                  KU_ERROR_BUFFER_SIZE);
        EXPECT_EQ(ku_decode_into(p.file.data(), p.file.size(), &info, buffer.data(), stride, exact - 1, nullptr, 0,
                                 nullptr),
                  KU_ERROR_BUFFER_SIZE);
        EXPECT_EQ(ku_decode_into(p.file.data(), p.file.size(), &info, buffer.data(), stride, exact - stride,
                                 work.data(), work_size, nullptr),
                  KU_ERROR_BUFFER_SIZE);
        for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE);

        // The exact sizes, with the caller's work memory (dirty, as a
        // reused block is) and with the call's own.
        for (bool own : {false, true}) {
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            size_t offset = 0;
            ASSERT_EQ(ku_decode_into(p.file.data(), p.file.size(), &info, buffer.data(), stride, exact,
                                     own ? nullptr : work.data(), own ? 0 : work_size, &offset),
                      KU_OK);
            EXPECT_EQ(offset, KU_NO_OFFSET);
            for (uint32_t y = 0; y < s.height; ++y) {
                ASSERT_EQ(std::memcmp(buffer.data() + y * stride, p.pixels.data() + size_t{y} * s.width, s.width), 0)
                    << "row " << y;
                if (y + 1 < s.height) {
                    for (size_t x = s.width; x < stride; ++x) ASSERT_EQ(buffer[y * stride + x], 0xEE);
                }
            }
            for (size_t i = exact; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
        }
        EXPECT_EQ(work[work_size], 0xEE);  // the work memory's own bound
    }
}

// Rows that follow the work memory in one block are decoded in place with
// the lists and two lines of work memory; one byte less, or rows elsewhere,
// want the whole work memory as before.
TEST(BoundedDecode, RowsRightAfterTheWorkMemoryTakeTheDecodeInPlace) {
    for (const Shape& s : {Shape{64, 50, 16}, Shape{640, 40, 256}}) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << "x" << s.colours);
        const Picture p = make_picture(s.width, s.height, s.colours);
        ku_info info = new_info();
        ASSERT_EQ(ku_read_info(p.file.data(), p.file.size(), &info, nullptr), KU_OK);
        const size_t rows = size_t{s.width} * s.height;
        const size_t small = ku_decode_work_size(&info.header) - rows;
        for (size_t work_size : {small, small - 1}) {
            std::vector<uint8_t> block(work_size + rows + 16, 0xEE);
            uint8_t* const pixels = block.data() + work_size;
            const int code = ku_decode_into(p.file.data(), p.file.size(), &info, pixels, s.width, rows, block.data(),
                                            work_size, nullptr);
            for (size_t i = work_size + rows; i < block.size(); ++i) ASSERT_EQ(block[i], 0xEE);
            if (work_size == small) {
                ASSERT_EQ(code, KU_OK);
                EXPECT_EQ(std::memcmp(pixels, p.pixels.data(), rows), 0);
            } else {
                ASSERT_EQ(code, KU_ERROR_BUFFER_SIZE);
                for (size_t i = work_size; i < work_size + rows; ++i) ASSERT_EQ(block[i], 0xEE);
            }
        }
        // The same small work memory apart from the rows is not enough.
        std::vector<uint8_t> work(small), apart(rows);
        EXPECT_EQ(ku_decode_into(p.file.data(), p.file.size(), &info, apart.data(), s.width, rows, work.data(),
                                 work.size(), nullptr),
                  KU_ERROR_BUFFER_SIZE);
    }
}

TEST(BoundedDecode, TheHeaderReadByTheCallDecidesTheBounds) {
    // The caller sized its buffers from one file's header; by the time of
    // the decode the data holds a larger picture (a file rewritten under a
    // mapping).
    const Picture small = make_picture(16, 4, 16);
    const Picture large = make_picture(64, 50, 16);
    ku_info info = new_info();
    ASSERT_EQ(ku_read_info(small.file.data(), small.file.size(), &info, nullptr), KU_OK);
    std::vector<uint8_t> pixels(16 * 4 + 8, 0xEE);
    std::vector<uint8_t> work(ku_decode_work_size(&info.header));
    std::vector<uint8_t> data = large.file;
    EXPECT_EQ(ku_decode_into(data.data(), data.size(), &info, pixels.data(), 16, 16 * 4, work.data(), work.size(),
                             nullptr),
              KU_ERROR_BUFFER_SIZE);
    for (uint8_t b : pixels) ASSERT_EQ(b, 0xEE);
    // The record now describes what the data holds.
    EXPECT_EQ(info.header.width, 64u);
    EXPECT_EQ(info.header.height, 50u);

    // A buffer that holds the new picture but work memory sized for the old
    // one: refused too.
    std::vector<uint8_t> room(64 * 50);
    EXPECT_EQ(ku_decode_into(data.data(), data.size(), &info, room.data(), 64, room.size(), work.data(), work.size(),
                             nullptr),
              KU_ERROR_BUFFER_SIZE);
}

TEST(BoundedDecode, RefusesBadArgumentsAndPlacesStreamFaults) {
    const Picture p = make_picture(37, 21, 16);
    ku_info info = new_info();
    std::vector<uint8_t> pixels(37 * 21);
    const uint8_t* d = p.file.data();
    const size_t n = p.file.size();
    EXPECT_EQ(ku_decode_into(nullptr, n, &info, pixels.data(), 37, pixels.size(), nullptr, 0, nullptr), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_decode_into(d, n, nullptr, pixels.data(), 37, pixels.size(), nullptr, 0, nullptr), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_decode_into(d, n, &info, nullptr, 37, pixels.size(), nullptr, 0, nullptr), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_decode_into(d, n, &info, pixels.data(), 36, pixels.size(), nullptr, 0, nullptr), KU_ERROR_BUFFER_SIZE);
    EXPECT_EQ(ku_decode_into(d, n, &info, pixels.data(), 37, pixels.size(), nullptr, 5, nullptr), KU_ERROR_ARGUMENT);
    ku_info unsized{};
    EXPECT_EQ(ku_decode_into(d, n, &unsized, pixels.data(), 37, pixels.size(), nullptr, 0, nullptr), KU_ERROR_ARGUMENT);
    // A stride so large that the rows' size does not fit in memory.
    EXPECT_EQ(ku_decode_into(d, n, &info, pixels.data(), SIZE_MAX / 4, SIZE_MAX, nullptr, 0, nullptr),
              KU_ERROR_BUFFER_SIZE);

    // A file cut short: the error and place ku_decode_ex gives.
    size_t offset = 0, offset_ex = 0;
    ku_header h{};
    const int ex = ku_decode_ex(d, n / 2, &h, pixels.data(), 37, &offset_ex);
    EXPECT_EQ(ku_decode_into(d, n / 2, &info, pixels.data(), 37, pixels.size(), nullptr, 0, &offset), ex);
    EXPECT_EQ(ex, KU_ERROR_STREAM_TRUNCATED);
    EXPECT_EQ(offset, offset_ex);

    ku_header none{};
    EXPECT_EQ(ku_decode_work_size(&none), 0u);
    EXPECT_EQ(ku_decode_work_size(nullptr), 0u);
}

}  // namespace
}  // namespace ku98::test
