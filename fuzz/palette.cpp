// SPDX-License-Identifier: MIT
// Arbitrary bytes as a palette file (.rgb, GIMP .gpl, JASC .pal): read or
// refused with a reason, never out of bounds, never more than 256 entries.
#include <cstdint>
#include <string>

#include "imaging/palette_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imaging::FixedPalette palette;
    std::string error;
    if (imaging::parse_palette(data, size, &palette, &error)) {
        if (palette.size < 1 || palette.size > 256) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
