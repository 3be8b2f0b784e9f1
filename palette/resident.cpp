// SPDX-License-Identifier: MIT
// The exchange with the resident palette driver (platform/resident_driver.h).
#include "palette/palette.h"
#include "platform/resident_driver.h"
#include "platform/dos.h"
#include "runtime/types.h"

namespace ku98 {

namespace {

// The driver's data lies inside a sound block of at least its layout's size.
uint8_t* resident_block() {
    const uint16_t segment = find_resident_block();
    return segment != 0 ? pc98::dos_address(segment, 0) : nullptr;
}

}  // namespace

uint16_t find_resident_block() { return pc98::resident_driver::find(); }

int read_resident_palette(PaletteTable& palette) {
    const uint8_t* block = resident_block();
    if (block == nullptr) return 0;
    const uint8_t* entry = block + pc98::resident_driver::entries_offset;
    for (int i = 0; i < 16; ++i, entry += 3) {
        uint8_t b0 = entry[0], b1 = entry[1], b2 = entry[2];
        // Red and green are the 16-bit value b1:b0 turned four bits right.
        palette.entry[i][0] = static_cast<uint8_t>((b1 << 4) | (b0 >> 4));
        palette.entry[i][1] = static_cast<uint8_t>((b0 << 4) | (b1 >> 4));
        palette.entry[i][2] = static_cast<uint8_t>(b2 << 4);
    }
    return 1;
}

int write_resident_palette(const PaletteTable& palette) {
    uint8_t* block = resident_block();
    if (block == nullptr) return 0;
    block[pc98::resident_driver::handed_over_offset] = pc98::resident_driver::handed_over;
    uint8_t* entry = block + pc98::resident_driver::entries_offset;
    for (int i = 0; i < 16; ++i, entry += 3) {
        uint8_t red = palette.entry[i][0], green = palette.entry[i][1], blue = palette.entry[i][2];
        // b1:b0 is the 16-bit value green:red turned four bits left.
        entry[0] = static_cast<uint8_t>((red << 4) | (green >> 4));
        entry[1] = static_cast<uint8_t>((green << 4) | (red >> 4));
        entry[2] = static_cast<uint8_t>(blue >> 4);
    }
    return 1;
}

}  // namespace ku98
