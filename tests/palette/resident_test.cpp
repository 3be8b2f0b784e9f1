// SPDX-License-Identifier: MIT
// The exchange with a resident palette driver through its DOS memory block.
#include <cstring>
#include <string>
#include <vector>

#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Builds a DOS memory block by hand and checks how find_resident_block, read_resident_palette and
// write_resident_palette treat it. place_block allocates the block and stamps an owner and a mark
// on it; place_driver gives the form that is accepted. The tests then vary the block, its header
// or the chain of headers, and check the results and which bytes changed. Blocks are placed inside
// run_process, so the calls under test run as they would in a program.
constexpr uint8_t signature[10] = {'p', 'a', 'l', '9', '8', ' ', 'g', 'r', 'b', 0};
constexpr uint16_t resident_owner = 0x0070;  // not the running program: the block outlives the run

// The header (MCB) is the paragraph just below the data: a block at segment 0x2000 has its header
// at 0x1FFF:0.
uint8_t* mcb_of(uint16_t segment) { return pc98::dos_address(static_cast<uint16_t>(segment - 1), 0); }

// A block standing for the driver's, as `pc98 tsr palette-driver` places it;
// bytes 10 to 127 of its data are canaries.
uint16_t place_block(uint16_t paragraphs, uint16_t owner, const uint8_t* mark, size_t mark_size) {
    uint16_t segment = 0, largest = 0;
    EXPECT_EQ(pc98::dos_allocate(paragraphs, &segment, &largest), pc98::dos_ok);
    uint8_t* mcb = mcb_of(segment);
    // Bytes 1 and 2 of the header hold the owner, low byte first, so 0x0070 is stored as 70 00. An
    // owner of 0 marks the block as free.
    mcb[1] = static_cast<uint8_t>(owner);
    mcb[2] = static_cast<uint8_t>(owner >> 8);
    uint8_t* data = pc98::dos_address(segment, 0);
    // The fill comes before the mark, which it would otherwise wipe out.
    std::memset(data, 0xC5, paragraphs * 16u);
    std::memcpy(data, mark, mark_size);
    return segment;
}

// Eight paragraphs are 128 bytes: 16 ahead of the entries, 16 entries of 3 bytes, and bytes 64 to
// 127 left over to catch a write that runs on.
uint16_t place_driver(uint16_t paragraphs = 8) {
    return place_block(paragraphs, resident_owner, signature, sizeof signature);
}

class Resident : public MachineTest {};

TEST_F(Resident, EntriesTurnFourBitsEachWay) {
    pc98::run_process("ku98", [&] {
        uint16_t segment = place_driver();
        ASSERT_EQ(find_resident_block(), segment);
        uint8_t* data = pc98::dos_address(segment, 0);
        // The driver keeps green, red, blue, with the two halves of each byte swapped against the
        // table. In entry 1, A7 0F read as the word 0x0FA7 and turned left four bits is 0xFA70:
        // red 0xFA, green 0x70.
        const uint8_t driver_entries[3][3] = {{0x07, 0x0F, 0x03}, {0xA7, 0x0F, 0x03}, {0x00, 0x00, 0x0F}};
        std::memcpy(data + 16, driver_entries, sizeof driver_entries);

        ASSERT_EQ(read_resident_palette(program_.palette_table), 1);
        const uint8_t expected[3][3] = {{0xF0, 0x70, 0x30}, {0xFA, 0x70, 0x30}, {0x00, 0x00, 0xF0}};
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(program_.palette_table.entry[i][c], expected[i][c]) << i << "," << c;

        // Low bits of red and green reach the high bits of b0 and b1.
        program_.palette_table.entry[1][0] = 0xF5;
        program_.palette_table.entry[1][1] = 0x7A;
        program_.palette_table.entry[1][2] = 0x3C;
        std::vector<uint8_t> before(data, data + 128);
        ASSERT_EQ(write_resident_palette(program_.palette_table), 1);
        // The reverse turn: red 0xF5 and green 0x7A form 0xF57A, which becomes 0xAF57 and is
        // stored as 57 AF. Blue has no partner byte, so 0x3C loses its low half and becomes 0x03.
        const uint8_t written[3][3] = {{0x07, 0x0F, 0x03}, {0x57, 0xAF, 0x03}, {0x00, 0x00, 0x0F}};
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(data[16 + 3 * i + c], written[i][c]) << i << "," << c;
        EXPECT_EQ(data[10], 100);
        // Both ends of the signature, both ends of the gap after byte 10, the first byte past the
        // entries (16 + 48 = 64) and the last of the block.
        for (int k : {0, 9, 11, 15, 64, 127}) EXPECT_EQ(data[k], before[k]) << "byte " << k;
    });
}

TEST_F(Resident, BlocksThatAreNotTheDriversAreNotFound) {
    const uint8_t nine_and_x[10] = {'p', 'a', 'l', '9', '8', ' ', 'g', 'r', 'b', 'X'};
    struct Case {
        const char* what;
        uint16_t paragraphs;
        uint16_t owner;
        const uint8_t* mark;
    };
    // Each block breaks one condition only. Two paragraphs are 32 bytes, which leaves 16 for
    // entries that need 48.
    const Case cases[] = {
        {"no block", 0, 0, nullptr},
        {"free block with the signature", 8, 0, signature},
        {"nine characters without the 0 byte", 8, resident_owner, nine_and_x},
        {"block too small for the entries", 2, resident_owner, signature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh machine for each case, so that a block from the case before cannot be found.
        pc98::detach_machine();
        pc98::attach_fresh_machine();
        pc98::run_process("ku98", [&] {
            uint8_t* data = nullptr;
            if (c.mark != nullptr) data = pc98::dos_address(place_block(c.paragraphs, c.owner, c.mark, 10), 0);
            std::vector<uint8_t> before = data ? std::vector<uint8_t>(data, data + c.paragraphs * 16u)
                                               : std::vector<uint8_t>{};
            EXPECT_EQ(find_resident_block(), 0);
            // The last component of the last entry must still be 0x11 afterwards, so a refused
            // read that filled the table would show.
            std::memset(&program_.palette_table, 0x11, sizeof program_.palette_table);
            EXPECT_EQ(read_resident_palette(program_.palette_table), 0);
            EXPECT_EQ(program_.palette_table.entry[15][2], 0x11);
            EXPECT_EQ(write_resident_palette(program_.palette_table), 0);
            if (data) {
                EXPECT_EQ(std::vector<uint8_t>(data, data + c.paragraphs * 16u), before);
            }
        });
    }
}

TEST_F(Resident, DamagedChainEndsTheWalkAsNotFound) {
    pc98::run_process("ku98", [&] {
        const uint8_t nothing[1] = {0};
        // This block has to come before the driver's in the chain: damage to its header then cuts
        // the walk off before the driver is reached.
        uint16_t before = place_block(4, resident_owner, nothing, 1);
        uint16_t driver = place_driver();
        ASSERT_GT(driver, before);
        ASSERT_EQ(find_resident_block(), driver);

        uint8_t* mcb = mcb_of(before);
        const std::vector<uint8_t> kept(mcb, mcb + 16);
        struct Damage {
            const char* what;
            void (*apply)(uint8_t* mcb, uint16_t segment);
        };
        const Damage damages[] = {
            {"size past the top", [](uint8_t* m, uint16_t) { m[3] = m[4] = 0xFF; }},
            {"size that wraps back to the chain's start",
             [](uint8_t* m, uint16_t segment) {
                 // With the header at 0x2000 the size becomes 0xE000, and the sum 0x10000 is 0 in
                 // 16 bits. A walk that trusted it would go round the chain again.
                 auto p = static_cast<uint16_t>(0x10000 - segment);  // 16-bit segment + size lands near 0
                 m[3] = static_cast<uint8_t>(p);
                 m[4] = static_cast<uint8_t>(p >> 8);
             }},
            {"unknown type byte", [](uint8_t* m, uint16_t) { m[0] = 'X'; }},
        };
        for (const Damage& d : damages) {
            SCOPED_TRACE(d.what);
            d.apply(mcb, static_cast<uint16_t>(before - 1));
            EXPECT_EQ(find_resident_block(), 0);
            EXPECT_EQ(write_resident_palette(program_.palette_table), 0);
            // Restores the whole header, so that the next damage is the only one in the chain.
            std::memcpy(mcb, kept.data(), kept.size());
        }

        // The first header's segment, just before the list of lists, past the top.
        uint16_t list_segment = 0, list_offset = 0;
        pc98::dos_list_of_lists(&list_segment, &list_offset);
        uint8_t* first = pc98::dos_address(list_segment, static_cast<uint16_t>(list_offset - 2));
        const uint8_t first_kept[2] = {first[0], first[1]};
        first[0] = first[1] = 0xFF;
        EXPECT_EQ(find_resident_block(), 0);
        first[0] = first_kept[0];
        first[1] = first_kept[1];
        // Found again once the word is restored, so the zeros above came from the damage alone.
        EXPECT_EQ(find_resident_block(), driver);
    });
}

}  // namespace
}  // namespace ku98::test
