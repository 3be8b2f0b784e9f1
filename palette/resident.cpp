// The exchange with a resident palette driver: a separate program that keeps
// a 16-colour palette in a DOS memory block of its own, marked at the start
// of its data:
//
//   offset  0  10 bytes  "pal98 grb" and a 0 byte
//   offset 10   1 byte   set to 100 when this program hands over a palette
//   offset 11   5 bytes  the driver's own
//   offset 16  48 bytes  16 entries (b0, b1, b2): green, red, blue levels in
//                        the low four bits
//
// The block is found by walking the DOS memory-block chain. Each header:
//
//   offset 0  type: 'M' another block follows, 'Z' the last block
//   offset 1  owner segment, 0 for a free block
//   offset 3  size in paragraphs, header not counted
#include <cstring>

#include "palette/palette.h"
#include "platform/dos.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

constexpr uint8_t signature[10] = {'p', 'a', 'l', '9', '8', ' ', 'g', 'r', 'b', 0};
constexpr size_t block_layout_size = 64;
constexpr size_t handed_over_offset = 10;
constexpr uint8_t handed_over = 100;
constexpr size_t entries_offset = 16;
constexpr uint8_t block_follows = 'M';

// Every walk step moves at least one paragraph up, so a chain inside the
// conventional memory ends within this many steps.
constexpr uint32_t walk_step_limit = pc98::conventional_size / 16;

// Host address of length bytes at a linear address, or null when they do not
// lie inside the conventional memory: the chain is outside data and may be
// damaged.
uint8_t* conventional_bytes(uint32_t linear, uint32_t length) {
    if (linear > pc98::conventional_size || length > pc98::conventional_size - linear) return nullptr;
    return pc98::dos_address(static_cast<uint16_t>(linear >> 4), static_cast<uint16_t>(linear & 15));
}

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint8_t* resident_block() {
    uint16_t segment = find_resident_block();
    return segment != 0 ? conventional_bytes(uint32_t{segment} * 16, block_layout_size) : nullptr;
}

}  // namespace

// The walk trusts nothing of the chain beyond its own bounds: a header or a
// block that runs past the top of the conventional memory ends it as not
// found, and since every step moves up, a chain that would lead back cannot
// make it run forever.
uint16_t find_resident_block() {
    uint16_t list_segment = 0;
    uint16_t list_offset = 0;
    pc98::dos_list_of_lists(&list_segment, &list_offset);
    // The word before the list, inside the list's segment as the CPU reaches it.
    uint32_t first_word = uint32_t{list_segment} * 16 + static_cast<uint16_t>(list_offset - 2);
    const uint8_t* first = conventional_bytes(first_word, 2);
    if (first == nullptr) return 0;

    uint32_t header = word_at(first);
    for (uint32_t step = 0; step < walk_step_limit; ++step) {
        const uint8_t* mcb = conventional_bytes(header * 16, 16);
        if (mcb == nullptr) return 0;
        uint16_t owner = word_at(mcb + 1);
        uint32_t size = word_at(mcb + 3);
        uint32_t data = header + 1;
        // A free block is passed over; a block too small to hold the layout
        // cannot be the driver's, whose entries would lie in the next block.
        if (owner != 0 && size * 16 >= block_layout_size) {
            const uint8_t* bytes = conventional_bytes(data * 16, block_layout_size);
            if (bytes != nullptr && std::memcmp(bytes, signature, sizeof signature) == 0)
                return static_cast<uint16_t>(data);
        }
        if (mcb[0] != block_follows) return 0;
        uint32_t next = data + size;
        if (next * 16 >= pc98::conventional_size) return 0;
        header = next;
    }
    return 0;
}

int read_resident_palette() {
    const uint8_t* block = resident_block();
    if (block == nullptr) return 0;
    const uint8_t* entry = block + entries_offset;
    for (int i = 0; i < 16; ++i, entry += 3) {
        uint8_t b0 = entry[0], b1 = entry[1], b2 = entry[2];
        // Red and green are the 16-bit value b1:b0 turned four bits right.
        palette_table.entry[i][0] = static_cast<uint8_t>((b1 << 4) | (b0 >> 4));
        palette_table.entry[i][1] = static_cast<uint8_t>((b0 << 4) | (b1 >> 4));
        palette_table.entry[i][2] = static_cast<uint8_t>(b2 << 4);
    }
    return 1;
}

int write_resident_palette() {
    uint8_t* block = resident_block();
    if (block == nullptr) return 0;
    block[handed_over_offset] = handed_over;
    uint8_t* entry = block + entries_offset;
    for (int i = 0; i < 16; ++i, entry += 3) {
        uint8_t red = palette_table.entry[i][0], green = palette_table.entry[i][1], blue = palette_table.entry[i][2];
        // b1:b0 is the 16-bit value green:red turned four bits left.
        entry[0] = static_cast<uint8_t>((red << 4) | (green >> 4));
        entry[1] = static_cast<uint8_t>((green << 4) | (red >> 4));
        entry[2] = static_cast<uint8_t>(blue >> 4);
    }
    return 1;
}

}  // namespace ku98
