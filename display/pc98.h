// SPDX-License-Identifier: MIT
// Every PC-9801 hardware and BIOS operation that Ku98 uses, under its name, in
// one place. The rest of the system reaches the machine only through these and
// through the DOS services (platform/dos.h).
#pragma once

#include <cstdint>

#include "platform/hardware.h"
#include "platform/screen.h"

namespace ku98 {

// Plane segments: the CPU reaches the drawing page here.
inline constexpr uint16_t plane_segment[4] = {pc98::segment_plane0, pc98::segment_plane1,
                                              pc98::segment_plane2, pc98::segment_plane3};
using pc98::plane_line_bytes;
using pc98::plane_shown_bytes;
using pc98::screen_height;
using pc98::screen_width;

inline constexpr uint16_t bios_grcg_byte = 0x054C;  // 0000:054Ch
inline constexpr uint8_t bios_grcg_bit = 0x02;

inline constexpr uint8_t display_area_640x400_colour = 0xC0;
inline constexpr uint8_t drawing_mode_clear = 0x06;
inline constexpr uint8_t drawing_mode_normal = 0x16;

// Ports
inline void set_display_page(uint8_t page) { pc98::io_out(pc98::port_display_page, page); }
inline void set_drawing_page(uint8_t page) { pc98::io_out(pc98::port_drawing_page, page); }
inline void set_palette_register(uint8_t n, uint8_t r, uint8_t g, uint8_t b) {
    pc98::io_out(pc98::port_palette_index, n);
    pc98::io_out(pc98::port_palette_red, r);
    pc98::io_out(pc98::port_palette_green, g);
    pc98::io_out(pc98::port_palette_blue, b);
}
inline void set_analog_mode() { pc98::io_out(pc98::port_mode_flip_flop, 0x01); }
inline void grcg_fill_on() {
    pc98::io_out(pc98::port_grcg_mode, 0x80);
    for (int i = 0; i < 4; ++i) pc98::io_out(pc98::port_grcg_tile, 0x00);
}
inline void grcg_off() { pc98::io_out(pc98::port_grcg_mode, 0x00); }
inline bool grcg_present_bit() { return (pc98::bios_data_byte(bios_grcg_byte) & bios_grcg_bit) != 0; }

// Graphics GDC: each byte waits while the FIFO is full.
inline void gdc_wait() {
    while (pc98::io_in(pc98::port_gdc_status) & pc98::gdc_status_fifo_full) {
    }
}
inline void gdc_command(uint8_t b) {
    gdc_wait();
    pc98::io_out(pc98::port_gdc_command, b);
}
inline void gdc_parameter(uint8_t b) {
    gdc_wait();
    pc98::io_out(pc98::port_gdc_parameter, b);
}

// INT 18h
inline uint16_t read_key() { return pc98::int18_read_key(); }
inline bool peek_key(uint16_t* key) { return pc98::int18_peek_key(key); }
inline uint8_t key_group_state(uint8_t group) { return pc98::int18_key_group_state(group); }
inline void text_display_on() { pc98::int18_text_display(true); }
inline void text_display_off() { pc98::int18_text_display(false); }
inline void cursor_on() { pc98::int18_cursor(true); }
inline void cursor_off() { pc98::int18_cursor(false); }
inline void graphics_display_on() { pc98::int18_graphics_display(true); }
inline void graphics_display_off() { pc98::int18_graphics_display(false); }
inline void set_display_area(uint8_t ch) { pc98::int18_set_display_area(ch); }
inline void set_drawing_mode(uint8_t ch) { pc98::int18_set_drawing_mode(ch); }

// The drawing page's planes as memory, for the line writers and the capture.
inline uint8_t* drawing_plane(int plane) { return pc98::drawing_plane(plane); }

inline constexpr uint16_t key_escape = pc98::key_escape;
inline constexpr uint16_t key_return = pc98::key_return;

}  // namespace ku98
