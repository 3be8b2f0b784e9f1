// SPDX-License-Identifier: MIT
// The bit writer taking fields of every size and blocks of bytes at every bit
// offset, against the plain bit-by-bit result, and the buffer going to the
// file the moment its last byte is complete.
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "platform/dos.h"
#include "runtime/types.h"
#include "tests/encode/pictures.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

class BitBlocksTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        path_ = dir_.file("out.bin");
        ASSERT_EQ(pc98::dos_create(path_.c_str(), &handle_), pc98::dos_ok);
        save_run_.file.handle = handle_;
        reset_bit_output(save_run_, program_.file_buffer, file_buffer_size);
    }
    void TearDown() override {
        if (handle_ != 0) static_cast<void>(pc98::dos_close(handle_));
        MachineTest::TearDown();
    }
    off_t size_on_disk() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }

    // The encode context the save functions under test run on.
    SaveRun save_run_{};
    TempDir dir_;
    std::string path_;
    pc98::DosHandle handle_ = 0;
};

TEST_F(BitBlocksTest, FieldsAndBlocksAtEveryOffsetGiveTheBitsInOrder) {
    std::mt19937 rng(16384);
    BitString expected;
    // Enough for several full buffers, so that the whole-byte stores and the
    // block copies meet the buffer's end at many bit offsets.
    while (expected.bits.size() < 8u * 5 * file_buffer_size) {
        if (rng() % 8 == 0) {
            std::vector<uint8_t> block(rng() % 3000);
            for (auto& b : block) b = static_cast<uint8_t>(rng());
            put_bytes(save_run_, block.data(), static_cast<uint32_t>(block.size()));
            for (uint8_t b : block) expected.add(8, b);
        } else {
            const int count = static_cast<int>(rng() % 33);
            const uint32_t value = static_cast<uint32_t>(rng());  // bits above count are ignored
            put_bits(save_run_, count, value);
            expected.add(count, count == 32 ? value : value & ((1u << count) - 1));
        }
        // Every complete buffer is in the file, and nothing more.
        const size_t complete = expected.bits.size() / 8;
        ASSERT_EQ(size_on_disk(), static_cast<off_t>(complete - complete % file_buffer_size));
    }
    finish_bits(save_run_);
    EXPECT_EQ(pc98::dos_close(handle_), pc98::dos_ok);
    handle_ = 0;
    EXPECT_EQ(read_file(path_), expected.bytes());
}

}  // namespace
}  // namespace ku98::test
