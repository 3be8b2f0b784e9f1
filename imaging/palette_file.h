// SPDX-License-Identifier: MIT
// Fixed palettes for the reduction: this program's .rgb files, GIMP's .gpl,
// JASC's .pal, the palette of an indexed PNG, and the two built in (the
// analog default and the digital 8).
#pragma once

#include <cstdint>
#include <string>

namespace imaging {

struct FixedPalette {
    int size = 0;                  // entries, 1 to 256
    uint8_t colour[256][3] = {};   // 8-bit red, green, blue
    bool levels_4bit = false;      // came as 4-bit levels (a .rgb file, a built-in one)
};

// A built-in palette by name: "default" (the 16-colour analog default) or
// "digital8" (the eight colours of the digital display). False for any
// other name.
bool builtin_palette(const std::string& name, FixedPalette* palette);

// Reads a palette file; the kind comes from its first bytes (a .rgb file,
// which has none, by its size of 48 bytes). False with *error saying why.
bool read_palette_file(const std::string& path, FixedPalette* palette, std::string* error);

// The same from bytes in memory, for every kind but the PNG.
bool parse_palette(const uint8_t* data, size_t size, FixedPalette* palette, std::string* error);

}  // namespace imaging
