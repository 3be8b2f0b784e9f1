// SPDX-License-Identifier: MIT
// The bit input: length codes, bit groups across bytes, and refusals.
#include <functional>
#include <string>

#include "format/format.h"
#include "tests/format/format_fixture.h"
#include "tests/support/bit_writer.h"

namespace ku98::test {
namespace {

class BitInputTest : public FormatTest {};

// A stream from a text of '0' and '1', padded with zero bits.
std::vector<uint8_t> from_bits(const std::string& text) {
    BitWriter w;
    for (char c : text) w.bit(c == '1');
    return w.bytes();
}

ResultCode code_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const DecodeAbort& abort) {
        return abort.code;
    }
    return result_ok;
}

TEST_F(BitInputTest, LengthCodesGiveTheirValues) {
    struct Case {
        std::string bits;
        uint32_t length;
    } cases[] = {
        {"0", 1},
        {"101", 3},
        {"110" "11", 7},
        {std::string(9, '1') + "0" + "000000001", 513},
        {std::string(16, '1') + "0" + "0000000000000001", 65537},
        {std::string(24, '1') + "0" + std::string(24, '1'), 33554431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        open_stream(from_bits(c.bits + "1"));
        EXPECT_EQ(read_length(decode_run_), c.length);
        EXPECT_EQ(read_bit(decode_run_), 1u) << "the length code takes exactly its own bits";
    }
}

TEST_F(BitInputTest, MoreThan24OneBitsAreRefusedWithoutReadingOn) {
    // 25 one bits are the last bits of the file: reading a payload would run
    // into the end of the file (-128) instead.
    BitWriter w;
    w.bits(0x1FFFFFF, 25);
    w.bits(0x7F, 7);  // pads to whole bytes with one bits
    open_stream(w.bytes());
    EXPECT_EQ(code_of([this] { read_length(decode_run_); }), result_not_supported);
}

TEST_F(BitInputTest, BitGroupsRunAcrossBytes) {
    open_stream({0xB5, 0x3C, 0xFF, 0x81});
    EXPECT_EQ(read_bits(decode_run_, 8), 0xB5u);                   // bits_left 0: the next whole byte
    EXPECT_EQ(read_bits(decode_run_, 5), 0x3Cu >> 3);              // 00111
    EXPECT_EQ(read_bits(decode_run_, 8), (0x4u << 5) | (0xFF >> 3));  // 100 then 11111
    EXPECT_EQ(bits_left_in_byte(decode_run_.bits), 3u);
    // read_byte ignores the pending bits of the current byte.
    EXPECT_EQ(read_byte(decode_run_), 0x81);
}

TEST_F(BitInputTest, ReadByteAfterBitsOfOneByteTakesTheNext) {
    open_stream({0x80, 0x42});
    EXPECT_EQ(read_bit(decode_run_), 1u);
    EXPECT_EQ(read_bits(decode_run_, 7), 0u);
    EXPECT_EQ(read_byte(decode_run_), 0x42);
}

TEST_F(BitInputTest, FileIsReadInBuffersAndEndsWithDataEnds) {
    std::vector<uint8_t> bytes(20000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    open_stream(bytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(read_byte(decode_run_), bytes[i]) << i;
        if (i == 16383) {
            EXPECT_EQ(chunk_bytes_left(decode_run_.bits), 0u) << "first block of 16,384 bytes";
        }
        if (i == 16384) {
            EXPECT_EQ(chunk_bytes_left(decode_run_.bits), 3615u) << "second block of 3,616 bytes";
        }
    }
    EXPECT_EQ(code_of([this] { read_byte(decode_run_); }), result_data_ends);
}

TEST_F(BitInputTest, ReadErrorIsTheDosErrorNumber) {
    reset_bit_input(decode_run_, program_.file_buffer, file_buffer_size, 250);  // no such handle
    ResultCode code = code_of([this] { read_bit(decode_run_); });
    EXPECT_GT(code, 0);
}

}  // namespace
}  // namespace ku98::test
