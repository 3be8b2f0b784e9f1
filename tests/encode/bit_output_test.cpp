// SPDX-License-Identifier: MIT
// The bit writer: fields of 0 to 32 bits, most significant bit first, into
// the 16,384-byte buffer and on to the file.
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "encode/encode.h"
#include "platform/dos.h"
#include "runtime/types.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Each test starts with an empty file open and the writer reset to an empty buffer, so sizes on
// disk count only what the test itself has sent.
class BitOutputTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        path_ = dir_.file("out.bin");
        ASSERT_EQ(pc98::dos_create(path_.c_str(), &handle_), pc98::dos_ok);
        // Full buffers go out through this handle, so it has to be set before the first put_bits.
        save_run_.file.handle = handle_;
        reset_bit_output(save_run_, program_.file_buffer, file_buffer_size);
    }
    void TearDown() override {
        static_cast<void>(pc98::dos_close(handle_));
        MachineTest::TearDown();
    }
    // A failed stat gives -1, so a missing file is not mistaken for an empty one.
    off_t size_on_disk() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // finish_bits sends the partly filled buffer and so has to come before the close. After this
    // call the writer needs a new file and a reset.
    std::vector<uint8_t> finished() {
        finish_bits(save_run_);
        EXPECT_EQ(pc98::dos_close(handle_), pc98::dos_ok);
        handle_ = 0;
        return read_file(path_);
    }

    // The encode context the save functions under test run on.
    SaveRun save_run_{};
    TempDir dir_;
    std::string path_;
    pc98::DosHandle handle_ = 0;
};

// Each field is a bit count and a value, written in order; bytes is the whole file expected,
// padding included.
struct FieldCase {
    const char* name;
    std::vector<std::pair<int, uint32_t>> fields;
    std::vector<uint8_t> bytes;
};

TEST_F(BitOutputTest, FieldsLandMostSignificantBitFirst) {
    // In the case off a byte boundary, 3 + 32 = 35 bits make four bytes and three bits over: 101
    // and five ones give BFh, and the last 111 is padded to E0h. In the last case 10011 and 110
    // give 9Eh, then 0110 and 0001 give 61h.
    const FieldCase cases[] = {
        {"nothing", {}, {}},
        {"zero bits write nothing", {{0, 0xFFFFFFFF}, {0, 1}}, {}},
        {"eight bits on a fresh byte", {{8, 0xA5}}, {0xA5}},
        {"16-bit field high byte first", {{16, 0x0280}}, {0x02, 0x80}},
        {"32-bit field", {{32, 0xDEADBEEF}}, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"32 bits off a byte boundary", {{3, 0b101}, {32, 0xFFFFFFFF}}, {0xBF, 0xFF, 0xFF, 0xFF, 0xE0}},
        {"32 zero bits close a byte", {{1, 1}, {32, 0}}, {0x80, 0, 0, 0, 0}},
        {"last byte padded with zeros", {{3, 0b101}}, {0xA0}},
        {"bits above count ignored", {{4, 0xFFF5}, {4, 0x1A}}, {0x5A}},
        {"fields spanning bytes", {{5, 0b10011}, {7, 0b1100110}, {4, 0b0001}}, {0x9E, 0x61}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file per case.
        static_cast<void>(pc98::dos_close(handle_));
        ASSERT_EQ(pc98::dos_create(path_.c_str(), &handle_), pc98::dos_ok);
        save_run_.file.handle = handle_;
        // The reset takes the writer back to the start of the buffer, so no bits of the previous
        // case run into this one.
        reset_bit_output(save_run_, program_.file_buffer, file_buffer_size);
        for (const auto& [count, value] : c.fields) put_bits(save_run_, count, value);
        EXPECT_EQ(finished(), c.bytes);
    }
}

TEST_F(BitOutputTest, FullBufferGoesToTheFileBeforeTheNextBit) {
    // All but one byte of the buffer, and then seven bits: one bit short of full, so the file must
    // still be empty.
    for (int i = 0; i < file_buffer_size - 1; ++i) put_bits(save_run_, 8, static_cast<uint32_t>(i));
    put_bits(save_run_, 7, 0x7F);
    EXPECT_EQ(size_on_disk(), 0);
    // The byte that completes the buffer sends it at once.
    put_bits(save_run_, 1, 1);
    EXPECT_EQ(size_on_disk(), file_buffer_size);
    // The count of free bytes is back at the full size, so the next field starts at the front of
    // the buffer.
    EXPECT_EQ(save_run_.bits.bytes_left, file_buffer_size);
    put_bits(save_run_, 4, 0xC);
    const auto bytes = finished();
    ASSERT_EQ(bytes.size(), file_buffer_size + 1u);
    EXPECT_EQ(bytes[100], 100);
    // The seven ones and the single one written apart meet in this byte; the four bits 1100 after
    // them are padded to C0h.
    EXPECT_EQ(bytes[file_buffer_size - 1], 0xFF);
    EXPECT_EQ(bytes[file_buffer_size], 0xC0);
}

// When the last field fills the buffer exactly, everything is already on disk and finish_bits must
// not add a padding byte.
TEST_F(BitOutputTest, StreamEndingOnTheBufferEdgeAddsNoWrite) {
    for (int i = 0; i < file_buffer_size; ++i) put_bits(save_run_, 8, 0x11);
    EXPECT_EQ(size_on_disk(), file_buffer_size);
    // Adding 0u makes the constant unsigned, to match the type of size() in the comparison.
    EXPECT_EQ(finished().size(), file_buffer_size + 0u);
}

}  // namespace
}  // namespace ku98::test
