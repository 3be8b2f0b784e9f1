// SPDX-License-Identifier: MIT
// Console output, the fatal exit and the DOS memory helpers.
#include <string>

#include "platform/dos.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/console.h"
#include "runtime/memory.h"
#include "runtime/messages.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Checks console output, the fatal exit and block allocation against exact bytes and paragraph
// counts. Code that prints goes through a helper which captures the console around one process run
// and returns the exit code with the text. The memory tests allocate inside such a run as well and
// read the paragraph before a block, where DOS records its size, so that the size really granted
// is compared and not just the one reported.
class Console : public MachineTest {};

struct Captured {
    int exit_code;
    std::string console;
};

template <typename Body>
Captured capture(Body body) {
    pc98::begin_console_capture();
    int code = pc98::run_process("ku98", body);
    return Captured{code, pc98::end_console_capture()};
}

TEST_F(Console, FatalExitSendsBellAndMessageFlushesKeysTurnsCursorOnAndEndsWithOne) {
    for (const char* message : {text::msg_disk_error, ""}) {
        // Cursor off and a key waiting are the opposite of what the fatal exit must leave, so both
        // effects can be seen; the empty message still gives the bell.
        pc98::int18_cursor(false);
        ASSERT_TRUE(pc98::queue_key(pc98::key_return));
        Captured run = capture([&] { fatal_exit(message); });
        EXPECT_EQ(run.exit_code, 1);
        std::string expected(1, '\x07');
        expected += message;
        EXPECT_EQ(run.console, expected);
        EXPECT_EQ(pc98::machine().cursor_on, 1);
        uint16_t key = 0;
        EXPECT_FALSE(pc98::int18_peek_key(&key));
    }
}

TEST_F(Console, PrintFormattedShowsSixteenBitIntegersAndTexts) {
    int count = 0;
    // %d shows its argument as a signed 16-bit number: 40000 - 65536 = -25536.
    Captured run = capture([&] { count = print_formatted("x%dy%d %s%%|%d", 639, -5, "ab", 40000); });
    EXPECT_EQ(run.console, "x639y-5 ab%|-25536");
    EXPECT_EQ(count, static_cast<int>(run.console.size()));

    Captured sjis = capture([&] { print_formatted(text::palette_file_format, "A:\\PIC.rgb"); });
    EXPECT_EQ(sjis.console, std::string(text::palette_file_format).replace(
                                std::string(text::palette_file_format).find("%s"), 2, "A:\\PIC.rgb"));
}

// A host name is longer than a DOS name: the report line of a save onto a
// 4,000-byte path is printed whole, its line end included.
TEST_F(Console, PrintFormattedPrintsLongLinesWhole) {
    std::string long_name(4000, 'z');
    int count = 0;
    Captured run = capture([&] { count = print_formatted("ab%s%d\r\n", long_name.c_str(), 12); });
    // The count is 2 + 4,000 + 2 for the 12 + 2 for the line end.
    EXPECT_EQ(count, 4006);
    EXPECT_EQ(run.console, "ab" + long_name + "12\r\n");
}

TEST_F(Console, BannerIsItsTwoLines) {
    Captured run = capture([] { show_banner(); });
    EXPECT_EQ(run.console, std::string(text::banner_line_1) + text::banner_line_2);
    EXPECT_EQ(run.console.substr(run.console.size() - 10), "Ver 0.56\r\n");
}

// The size of a block as its memory control block records it.
uint16_t block_paragraphs(uint16_t segment) {
    // The control block is the paragraph just below the block, with the size in bytes 3 and 4, low
    // byte first.
    const uint8_t* mcb = pc98::dos_address(static_cast<uint16_t>(segment - 1), 0);
    return static_cast<uint16_t>(mcb[3] | (mcb[4] << 8));
}

TEST_F(Console, LargestBlockLeavesTwentyParagraphsAndWrapsBelowThem) {
    struct Case {
        uint16_t free_paragraphs;
        bool obtained;
        uint32_t size;
    };
    // Twenty paragraphs are held back: 36 free give 16, or 256 bytes. With 10 free the subtraction
    // wraps to 65526 paragraphs, so the allocation fails but size still reports 65526 * 16.
    const Case cases[] = {
        {1000, true, 980 * 16},
        {36, true, 256},
        {10, false, static_cast<uint32_t>(static_cast<uint16_t>(10 - 20)) * 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free_paragraphs);
        pc98::machine().free_limit_paragraphs = c.free_paragraphs;
        DosBlock block{};
        uint32_t size = 0;
        uint16_t recorded = 0;
        pc98::run_process("ku98", [&] {
            block = alloc_largest_block(&size);
            if (block.segment != 0) recorded = block_paragraphs(block.segment);
        });
        EXPECT_EQ(block.segment != 0, c.obtained);
        EXPECT_EQ(block.address != nullptr, c.obtained);
        EXPECT_EQ(size, c.size);
        if (c.obtained) {
            EXPECT_EQ(recorded, c.size / 16);
        }
    }
}

TEST_F(Console, AllocBlockRoundsUpToParagraphsAndRefusesWhatDosCannotGive) {
    pc98::run_process("ku98", [] {
        DosBlock one = alloc_block(1);
        ASSERT_NE(one.segment, 0);
        EXPECT_EQ(block_paragraphs(one.segment), 1);
        EXPECT_EQ(one.address, pc98::dos_address(one.segment, 0));
        DosBlock capture_buffer = alloc_block(257280);
        ASSERT_NE(capture_buffer.segment, 0);
        EXPECT_EQ(block_paragraphs(capture_buffer.segment), 16080);
        free_block(capture_buffer.segment);
        // 0x10000 paragraphs would be 0 in 16 bits, so the request must be refused and not cut
        // down; 700 KB is 44,800 paragraphs, which fits 16 bits but is more than DOS has.
        EXPECT_EQ(alloc_block(0x10000 * 16u).segment, 0);
        EXPECT_EQ(alloc_block(700 * 1024).segment, 0);
    });
}

}  // namespace
}  // namespace ku98::test
