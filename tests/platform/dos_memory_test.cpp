// SPDX-License-Identifier: MIT
// DOS memory blocks: the chain as a program run finds it, allocation and
// release with merging, the free limit, and a damaged chain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"
#include "platform/process.h"
#include "tests/platform/helpers.h"
#include "tests/support/support.h"

namespace {

using pc98::dos_address;
using pc98::dos_allocate;
using pc98::dos_free;

// Checks the DOS memory allocator by walking the block chain in machine memory and comparing it
// with what allocation and release report. Sizes count paragraphs of 16 bytes, and a block's
// header fills the paragraph just before the segment handed out. Tests that look inside a run copy
// what they see into locals, because the run's blocks are given back when it ends. Loops over
// damaged or filled memory power the machine on again for each case, so one case's state does not
// reach the next.
struct Block {
    uint16_t segment;
    char type;
    uint16_t owner;
    uint16_t size;
};

// The chain as a walk from the list of lists sees it.
std::vector<Block> chain() {
    uint16_t segment, offset;
    pc98::dos_list_of_lists(&segment, &offset);
    // The word just below the list of lists holds the segment of the first block header, low byte
    // first.
    const uint8_t* word = dos_address(segment, static_cast<uint16_t>(offset - 2));
    uint16_t s = static_cast<uint16_t>(word[0] | word[1] << 8);
    std::vector<Block> blocks;
    // The guard ends the walk after 100 blocks, so a chain that loops back on itself cannot hang
    // the test.
    for (int guard = 0; guard < 100; ++guard) {
        const uint8_t* h = dos_address(s, 0);
        Block b{s, static_cast<char>(h[0]), static_cast<uint16_t>(h[1] | h[2] << 8),
                static_cast<uint16_t>(h[3] | h[4] << 8)};
        blocks.push_back(b);
        // The block is stored before this check, so the last entry shows the type that ended the
        // walk, be it 'Z' or a damaged byte.
        if (b.type != 'M') break;
        // The 1 is the header's own paragraph: a header at 0x0A00 with size 0x10 puts the next one
        // at 0x0A11.
        s = static_cast<uint16_t>(s + 1 + b.size);
    }
    return blocks;
}

uint16_t largest_free() {
    uint16_t segment = 0, largest = 0;
    // 0xFFFF paragraphs are nearly 1 MB, more than the 640 KB can hold, so the request is refused
    // and changes nothing but reports the largest free block.
    EXPECT_EQ(dos_allocate(0xFFFF, &segment, &largest), pc98::dos_insufficient_memory);
    return largest;
}

class DosMemory : public ku98::test::MachineTest {};

TEST_F(DosMemory, AProgramRunFindsItsOwnBlockAndAbout580KFreeAfterIt) {
    uint16_t largest = 0, psp = 0;
    std::vector<Block> during;
    pc98::run_process("test", [&] {
        largest = largest_free();
        psp = pc98::machine().current_psp;
        during = chain();
    });
    // 592992 bytes are 37062 paragraphs: what is left up to 0xA000 after the system block, the
    // program's block and the headers.
    EXPECT_EQ(largest * 16u, 592992u);
    ASSERT_EQ(during.size(), 3u);
    EXPECT_EQ(during[0].segment, pc98::first_mcb_segment);
    EXPECT_EQ(during[0].owner, pc98::dos_owner_system);
    EXPECT_EQ(during[1].owner, psp);  // the program's own block belongs to its PSP
    EXPECT_EQ(during[1].segment + 1, psp);
    EXPECT_EQ(during[2].type, 'Z');
    EXPECT_EQ(during[2].owner, 0);
    EXPECT_EQ(during[2].segment + 1 + during[2].size, 0xA000);

    // When the run ends its block goes back, and so does all it allocated.
    EXPECT_EQ(pc98::machine().current_psp, 0);
    std::vector<Block> after = chain();
    // Only the system block and one free block remain, so the program's block was merged back and
    // not just marked free.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].owner, 0);
}

TEST_F(DosMemory, AllocationIsFirstFitAndFreeingMergesNeighbours) {
    uint16_t a, b, c, d;
    ASSERT_EQ(dos_allocate(0x100, &a, nullptr), pc98::dos_ok);
    ASSERT_EQ(dos_allocate(0x200, &b, nullptr), pc98::dos_ok);
    ASSERT_EQ(dos_allocate(0x100, &c, nullptr), pc98::dos_ok);
    // Neighbouring blocks lie one header apart: 0x100 paragraphs of a, then the header of b, then
    // b itself.
    EXPECT_EQ(b, a + 0x101);
    EXPECT_EQ(c, b + 0x201);
    uint16_t before = largest_free();

    ASSERT_EQ(dos_free(b), pc98::dos_ok);
    // Taking 0x80 from the hole of 0x200 leaves a free rest of 0x17F, since the new header costs
    // one paragraph. Freeing d must join that rest again, or the 0x301 request below would not fit
    // at a.
    ASSERT_EQ(dos_allocate(0x80, &d, nullptr), pc98::dos_ok);
    EXPECT_EQ(d, b);  // the hole left by b comes first
    ASSERT_EQ(dos_free(d), pc98::dos_ok);
    ASSERT_EQ(dos_free(a), pc98::dos_ok);
    ASSERT_EQ(dos_allocate(0x301, &d, nullptr), pc98::dos_ok);  // a and b merged: 0x100 + 1 + 0x200
    EXPECT_EQ(d, a);
    ASSERT_EQ(dos_free(d), pc98::dos_ok);
    ASSERT_EQ(dos_free(c), pc98::dos_ok);
    // The 3 counts the headers of a, b and c, which become usable memory once everything is
    // merged.
    EXPECT_EQ(largest_free(), before + 0x100 + 0x200 + 0x100 + 3);
    EXPECT_EQ(chain().size(), 2u);  // one free block again

    // Neither value is the start of a block: a + 5 points inside a free one, and 0 lies before the
    // chain.
    EXPECT_EQ(dos_free(a + 5), pc98::dos_invalid_block);
    EXPECT_EQ(dos_free(0), pc98::dos_invalid_block);
}

TEST_F(DosMemory, ARefusedRequestReportsTheLargestBlockAndThatSizeIsGiven) {
    uint16_t largest = largest_free();
    uint16_t segment = 0, ignored = 0;
    ASSERT_EQ(dos_allocate(largest, &segment, &ignored), pc98::dos_ok);
    // An exact fit uses the whole block up to the top of memory and leaves no free rest, which is
    // why the next refusal reports 0.
    EXPECT_EQ(segment + largest, 0xA000);
    EXPECT_EQ(dos_allocate(1, &segment, &ignored), pc98::dos_insufficient_memory);
    EXPECT_EQ(ignored, 0);
}

TEST_F(DosMemory, WritingABlockLeavesItsNeighboursUntouched) {
    uint16_t a, b, c;
    ASSERT_EQ(dos_allocate(4, &a, nullptr), pc98::dos_ok);
    ASSERT_EQ(dos_allocate(4, &b, nullptr), pc98::dos_ok);
    ASSERT_EQ(dos_allocate(4, &c, nullptr), pc98::dos_ok);
    // 64 bytes are the full 4 paragraphs of a block. b is filled last, so a write running over
    // either end would show in a, in c or in the header of c.
    for (int i = 0; i < 64; ++i) dos_address(a, 0)[i] = 0xA5;
    for (int i = 0; i < 64; ++i) dos_address(c, 0)[i] = 0x5A;
    for (int i = 0; i < 64; ++i) dos_address(b, 0)[i] = 0xFF;
    ASSERT_EQ(dos_free(b), pc98::dos_ok);
    ASSERT_EQ(dos_allocate(2, &b, nullptr), pc98::dos_ok);  // splits the hole
    for (int i = 0; i < 64; ++i) ASSERT_EQ(dos_address(a, 0)[i], 0xA5) << i;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(dos_address(c, 0)[i], 0x5A) << i;
    EXPECT_EQ(*dos_address(static_cast<uint16_t>(c - 1), 0), 'M');
    // Addresses past the end wrap round at conventional_size, so even FFFF:FFFF, linear 0x10FFEF,
    // gives a pointer into the memory array.
    EXPECT_EQ(dos_address(0xFFFF, 0xFFFF), dos_address(0, 0) + (0xFFFF0u + 0xFFFFu) % pc98::conventional_size);
}

TEST_F(DosMemory, ADestroyedChainGives7AndIsNeverFollowedOutside) {
    struct Case {
        const char* name;
        void (*damage)(uint16_t block);
    };
    const Case cases[] = {
        {"bad type byte", [](uint16_t block) { *dos_address(static_cast<uint16_t>(block - 1), 0) = 'X'; }},
        {"size past the top",
         [](uint16_t block) {
             uint8_t* h = dos_address(static_cast<uint16_t>(block - 1), 0);
             // With size 0xFFFF the next header would be at s + 1 + 0xFFFF, which in 16 bits is s
             // again: a walk without a range check would circle on this block.
             h[3] = 0xFF;
             h[4] = 0xFF;
         }},
        {"first block beyond memory",
         [](uint16_t) {
             uint16_t s, o;
             pc98::dos_list_of_lists(&s, &o);
             // Makes the first header's segment 0xFFF0, far above the 0xA000 top.
             dos_address(s, static_cast<uint16_t>(o - 2))[0] = 0xF0;
             dos_address(s, static_cast<uint16_t>(o - 1))[0] = 0xFF;
         }},
        {"list of lists moved to the end of memory",
         [](uint16_t) {
             // The first-block word is then read at FFFF:FFFD, and the two bytes set below make it
             // 0xFFFF.
             pc98::machine().list_of_lists_segment = 0xFFFF;
             pc98::machine().list_of_lists_offset = 0xFFFF;
             *dos_address(0xFFFF, 0xFFFD) = 0xFF;
             *dos_address(0xFFFF, 0xFFFE) = 0xFF;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pc98::power_on();
        // largest starts at 1 so that the 0 expected below proves the failed call wrote it.
        uint16_t block, segment = 0, largest = 1;
        ASSERT_EQ(dos_allocate(0x10, &block, nullptr), pc98::dos_ok);
        c.damage(block);
        EXPECT_EQ(dos_allocate(1, &segment, &largest), pc98::dos_mcb_destroyed);
        EXPECT_EQ(largest, 0);
        // The block's own header is intact in the last two cases, so release has to check the
        // chain from its start and not only the header before the block.
        EXPECT_EQ(dos_free(block), pc98::dos_mcb_destroyed);
    }
    // A damaged top of memory is held to the 640 KB.
    pc98::power_on();
    pc98::machine().memory_top_segment = 0xFFFF;
    // The free block's header is at 0x0A00, so its memory runs from 0x0A01 to 0xA000, or 0x95FF
    // paragraphs, despite the larger top.
    EXPECT_EQ(largest_free(), 0xA000 - 0x0A01);
}

TEST_F(DosMemory, TheFreeLimitSetsWhatARunFindsAndIsGivenBackAfter) {
    // The limit counts paragraphs: the run sees 0x40, or 1 KB, as its largest block and can
    // allocate all of it.
    pc98::machine().free_limit_paragraphs = 0x40;
    uint16_t largest = 0, segment = 0;
    pc98::run_process("test", [&] {
        largest = largest_free();
        ASSERT_EQ(dos_allocate(0x40, &segment, nullptr), pc98::dos_ok);
    });
    EXPECT_EQ(largest, 0x40);
    EXPECT_EQ(pc98::machine().run_reserved_segment, 0);
    EXPECT_EQ(chain().size(), 2u);
    // A limit of 0 means no limit, so the next run finds the usual amount again.
    pc98::machine().free_limit_paragraphs = 0;
    pc98::run_process("test", [&] { largest = largest_free(); });
    EXPECT_EQ(largest * 16u, 592992u);
}

TEST_F(DosMemory, ResidentBlocksStayAndARunThatDiedIsCleanedUp) {
    // A resident program: a block that owns itself, as the palette driver's.
    uint16_t resident = 0;
    ASSERT_EQ(dos_allocate(0x20, &resident, nullptr), pc98::dos_ok);
    uint8_t* h = dos_address(static_cast<uint16_t>(resident - 1), 0);
    // Bytes 1 and 2 of the header are the owner, low byte first. Owning itself, the block does not
    // match the PSP of the run that ends, so it is kept.
    h[1] = static_cast<uint8_t>(resident);
    h[2] = static_cast<uint8_t>(resident >> 8);
    pc98::run_process("test", [&] {
        uint16_t s;
        ASSERT_EQ(dos_allocate(0x100, &s, nullptr), pc98::dos_ok);
        pc98::dos_exit(1);
    });
    std::vector<Block> blocks = chain();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].owner, resident);

    // A run killed mid-way leaves current_psp and its blocks: the next run
    // gives them back before it starts.
    pc98::machine().current_psp = 0x1234;
    // Allocated while current_psp is 0x1234, the block counts as the dead run's.
    uint16_t orphan;
    ASSERT_EQ(dos_allocate(0x300, &orphan, nullptr), pc98::dos_ok);
    pc98::machine().free_limit_paragraphs = 0;
    uint16_t largest = 0;
    pc98::run_process("test", [&] { largest = largest_free(); });
    // 0x21 is the resident block with its header, and the last two terms are the program's block
    // with its own. The orphan's 0x300 is not taken off, which shows it was given back.
    EXPECT_EQ(largest, 0xA000 - 0x0A01 - 0x21 - pc98::program_block_paragraphs - 1);
}

TEST_F(DosMemory, ARunsOwnBlockStartsWithItsPspNotWhatAFreedBlockLeft) {
    uint16_t old = 0;
    ASSERT_EQ(dos_allocate(0x10, &old, nullptr), pc98::dos_ok);
    std::memcpy(dos_address(old, 0), "pal98 grb", 10);
    ASSERT_EQ(dos_free(old), pc98::dos_ok);
    std::vector<uint8_t> start;
    uint16_t psp = 0;
    pc98::run_process("test", [&] {
        psp = pc98::machine().current_psp;
        start.assign(dos_address(psp, 0), dos_address(psp, 0) + 10);
    });
    EXPECT_EQ(psp, old);
    // A PSP starts with INT 20h (CD 20), then the segment of the memory top, 0xA000, low byte
    // first. The zeros after it show the old text was cleared, not just partly overwritten.
    EXPECT_EQ(start, (std::vector<uint8_t>{0xCD, 0x20, 0x00, 0xA0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DosMemory, AProgramCannotStartOnADestroyedOrFullMemory) {
    struct Case {
        const char* name;
        void (*set_up)();
        const char* says;
        uint8_t first_type_after;  // a destroyed chain is left as it is, not mended
    };
    const Case cases[] = {
        {"destroyed", [] { *dos_address(pc98::first_mcb_segment, 0) = 'Q'; }, "destroyed", 'Q'},
        {"full",
         [] {
             uint16_t s;
             // Leaves 0x100 paragraphs, one of them a header, which is too few for the program's
             // block.
             ASSERT_EQ(dos_allocate(largest_free() - 0x100, &s, nullptr), pc98::dos_ok);
         },
         "not enough conventional memory", 'M'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pc98::power_on();
        c.set_up();
        bool ran = false;
        int code = 0;
        std::string err =
            pc98::test::capture_stderr([&] { code = pc98::run_process("ku98", [&] { ran = true; }); });
        EXPECT_EQ(code, 2);
        EXPECT_FALSE(ran);
        EXPECT_EQ(err.rfind("ku98: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(pc98::machine().current_psp, 0);
        EXPECT_EQ(*dos_address(pc98::first_mcb_segment, 0), c.first_type_after);
    }
}

TEST_F(DosMemory, OutsideARunBlocksBelongToDos) {
    uint16_t s;
    // No run is active, so there is no PSP to own the block and its header names the system
    // instead.
    ASSERT_EQ(dos_allocate(1, &s, nullptr), pc98::dos_ok);
    const uint8_t* h = dos_address(static_cast<uint16_t>(s - 1), 0);
    EXPECT_EQ(h[1] | h[2] << 8, pc98::dos_owner_system);
}

}  // namespace
