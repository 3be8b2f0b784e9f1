// SPDX-License-Identifier: MIT
// The palette's record, the palette table, and its sources: the two built-in
// defaults, the ".rgb" palette file, the choice of a save's palette, and the
// exchange with a resident palette driver; and the table into the palette
// registers.
#pragma once

#include <cstdint>

#include "display/display.h"
#include "runtime/types.h"

namespace ku98 {

// 16 entries of red, green, blue; each byte holds a level 0..15 in its high
// four bits.
struct PaletteTable {
    uint8_t entry[16][3];
};

// Loads the palette registers from the table, under apply_palette.
void program_palette(const PaletteTable& palette, RunFlags flags);

// The palette file beside an image: the image's name with this extension.
inline constexpr char palette_extension[] = ".rgb";

// Levels 0..15, red, green, blue.
extern const uint8_t default_palette_16[16][3];
extern const uint8_t default_palette_256[16][3];

// Fills the palette from the default for the colour count: 256, 16, or any
// other count (8) with every non-zero level of the 16-colour default raised
// to 15.
void set_default_palette(PaletteTable& palette, uint16_t colour_count);

// Fills the palette table for a save of colour_count colours (digital: the
// digital 8-colour default), prints its source line and returns whether the
// file is saved without a palette (1) or with one (0). name is the image name
// without extension; the palette file's name is built in path_buffer.
uint16_t choose_save_palette(PaletteTable& palette, uint16_t colour_count, bool digital, char* path_buffer,
                             const char* name);

// Resident palette driver (block signature "pal98 grb" and a 0 byte).
uint16_t find_resident_block();                           // segment of the driver's data, 0 when none
int read_resident_palette(PaletteTable& palette);         // 1 when found (palette filled), else 0
int write_resident_palette(const PaletteTable& palette);  // 1 when found (driver's entries set), else 0

}  // namespace ku98
