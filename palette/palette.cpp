// SPDX-License-Identifier: MIT
// The palette table's built-in defaults, the ".rgb" palette file, the
// choice of a save's palette, and the table into the palette registers.
#include <cstring>

#include "display/pc98.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "runtime/console.h"
#include "runtime/messages.h"
#include "runtime/types.h"

namespace ku98 {

// Bit 0 of the colour number is blue, bit 1 red, bit 2 green; bit 3 gives
// level 15 instead of 7 (entry 8 is black).
const uint8_t default_palette_16[16][3] = {
    {0, 0, 0},  {0, 0, 7},   {7, 0, 0},   {7, 0, 7},   {0, 7, 0},   {0, 7, 7},   {7, 7, 0},   {7, 7, 7},
    {0, 0, 0},  {0, 0, 15},  {15, 0, 0},  {15, 0, 15}, {0, 15, 0},  {0, 15, 15}, {15, 15, 0}, {15, 15, 15},
};

// The palette that the ordered dither of 256-colour images aims at: bit 0
// blue at 15, bit 1 red at 15, bits 2 and 3 green at 0, 9, 12 or 15.
const uint8_t default_palette_256[16][3] = {
    {0, 0, 0},   {0, 0, 15},   {15, 0, 0},   {15, 0, 15},   {0, 9, 0},   {0, 9, 15},   {15, 9, 0},   {15, 9, 15},
    {0, 12, 0},  {0, 12, 15},  {15, 12, 0},  {15, 12, 15},  {0, 15, 0},  {0, 15, 15},  {15, 15, 0},  {15, 15, 15},
};

namespace {

// Entries a palette file gives for the colour count; the other entries
// repeat them.
int palette_file_entries(uint16_t colour_count) { return colour_count >= 16 ? 16 : 8; }

}  // namespace

void set_default_palette(PaletteTable& palette, uint16_t colour_count) {
    const uint8_t(*levels)[3] = colour_count == 256 ? default_palette_256 : default_palette_16;
    bool eight_colours = colour_count != 256 && colour_count != 16;
    for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c) {
            uint8_t level = levels[i][c];
            if (eight_colours && level != 0) level = 15;
            palette.entry[i][c] = static_cast<uint8_t>(level * 16);
        }
    }
}

void program_palette(const PaletteTable& palette, RunFlags flags) {
    if (!(flags & apply_palette)) return;
    for (uint8_t n = 0; n < 16; ++n) {
        const uint8_t* e = palette.entry[n];
        set_palette_register(n, static_cast<uint8_t>(e[0] >> 4), static_cast<uint8_t>(e[1] >> 4),
                             static_cast<uint8_t>(e[2] >> 4));
    }
}

uint16_t choose_save_palette(PaletteTable& palette, uint16_t colour_count, bool digital, char* path_buffer,
                             const char* name) {
    size_t length = std::strlen(name);
    if (length + sizeof palette_extension > path_capacity) fatal_exit(text::msg_name_too_long);
    std::memcpy(path_buffer, name, length);
    std::memcpy(path_buffer + length, palette_extension, sizeof palette_extension);

    if (digital) {
        print_text(text::palette_digital_default);
        set_default_palette(palette, colour_count);
        return 1;
    }
    pc98::DosHandle handle = 0;
    if (pc98::dos_open(path_buffer, pc98::dos_read_only, &handle) != pc98::dos_ok) {
        if (read_resident_palette(palette) != 0) {
            print_text(text::palette_resident);
            return 0;
        }
        print_text(text::palette_analog_default);
        set_default_palette(palette, colour_count);
        return 1;
    }
    print_formatted(text::palette_file_format, path_buffer);

    // A file shorter than the entries it should give leaves level 0 for every
    // missing component; nothing is read past its end.
    int entries = palette_file_entries(colour_count);
    uint8_t levels[16 * 3] = {};
    auto wanted = static_cast<uint16_t>(entries * 3);
    uint16_t have = 0;
    while (have < wanted) {
        uint16_t got = 0;
        if (pc98::dos_read(handle, levels + have, static_cast<uint16_t>(wanted - have), &got) != pc98::dos_ok ||
            got == 0)
            break;
        have = static_cast<uint16_t>(have + got);
    }
    for (int i = 0; i < 16; ++i) {
        const uint8_t* from = levels + 3 * (i % entries);
        for (int c = 0; c < 3; ++c) palette.entry[i][c] = static_cast<uint8_t>((from[c] & 0x0F) << 4);
    }
    // The file was only read: a failed close loses nothing.
    static_cast<void>(pc98::dos_close(handle));
    return 0;
}

}  // namespace ku98
