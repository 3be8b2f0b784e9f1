// SPDX-License-Identifier: MIT
// The resident palette driver's block, as the modelled machine holds it. The
// driver is a separate program inside the machine that keeps a 16-colour
// palette in a DOS memory block of its own, marked at the start of its data:
//
//   offset  0  10 bytes  "pal98 grb" and a 0 byte
//   offset 10   1 byte   set to 100 when a palette is handed over
//   offset 11   5 bytes  the driver's own
//   offset 16  48 bytes  16 entries (b0, b1, b2): green, red, blue levels in
//                        the low four bits
//
// ku98 exchanges palettes with it (palette/resident.cpp); the machine tool
// loads a stand-in for it. Both find it the same way, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/dos.h"

namespace pc98::resident_driver {

inline constexpr uint8_t signature[10] = {'p', 'a', 'l', '9', '8', ' ', 'g', 'r', 'b', 0};
inline constexpr uint16_t handed_over_offset = 10;
inline constexpr uint8_t handed_over = 100;
inline constexpr uint16_t entries_offset = 16;
inline constexpr uint16_t data_bytes = 64;

// The segment at which the driver's data begins, 0 when no block carries the
// signature. Free blocks are passed over, and so is a block too small to hold
// the layout, whose entries would lie in the next block; a damaged chain ends
// the search as not found.
inline uint16_t find() {
    uint16_t found = 0;
    const uint16_t walked = dos_walk_memory_blocks([&](const DosMemoryBlock& block) {
        if (block.owner == 0 || uint32_t{block.paragraphs} * 16 < data_bytes) return false;
        const auto data = static_cast<uint16_t>(block.segment + 1);
        if (std::memcmp(dos_address(data, 0), signature, sizeof signature) != 0) return false;
        found = data;
        return true;
    });
    return walked == dos_ok ? found : 0;
}

}  // namespace pc98::resident_driver
