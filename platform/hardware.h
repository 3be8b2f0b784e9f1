// SPDX-License-Identifier: MIT
// The PC-9801 hardware and BIOS of the modelled machine: I/O ports, the
// graphics memory of the drawing page, and the INT 18h functions. These behave
// as the real machine does for the operations Ku98 uses and no more; a guest
// that misuses a port is carried on with, never crashes the model.
#pragma once

#include <cstdint>

namespace pc98 {

// Port numbers
inline constexpr uint16_t port_gdc_status = 0xA0;     // read: status (bit 1 FIFO full); write: parameter
inline constexpr uint16_t port_gdc_parameter = 0xA0;
inline constexpr uint16_t port_gdc_command = 0xA2;
inline constexpr uint16_t port_display_page = 0xA4;
inline constexpr uint16_t port_drawing_page = 0xA6;
inline constexpr uint16_t port_palette_index = 0xA8;
inline constexpr uint16_t port_palette_green = 0xAA;
inline constexpr uint16_t port_palette_red = 0xAC;
inline constexpr uint16_t port_palette_blue = 0xAE;
inline constexpr uint16_t port_mode_flip_flop = 0x6A;
inline constexpr uint16_t port_grcg_mode = 0x7C;
inline constexpr uint16_t port_grcg_tile = 0x7E;

inline constexpr uint8_t gdc_status_fifo_full = 0x02;
inline constexpr uint8_t gdc_command_scroll = 0x70;
inline constexpr uint8_t gdc_command_line_repeat = 0x4B;

// Plane segments of the drawing page
inline constexpr uint16_t segment_plane0 = 0xA800;  // blue
inline constexpr uint16_t segment_plane1 = 0xB000;  // red
inline constexpr uint16_t segment_plane2 = 0xB800;  // green
inline constexpr uint16_t segment_plane3 = 0xE000;  // intensity

void io_out(uint16_t port, uint8_t value);
uint8_t io_in(uint16_t port);

// Plane index 0..3 of a plane segment, or -1 for any other segment.
int plane_of_segment(uint16_t segment);

// Direct access to one plane of the drawing page (32,768 bytes), for the line
// writers' inner loops. Plain memory: the graphic charger does not act on it.
uint8_t* drawing_plane(int plane);
// One plane of either page, whatever the drawing page (for tools).
uint8_t* page_plane(int page, int plane);

// CPU access through a plane segment of the drawing page; the graphic
// charger acts on these when it is on. Offsets are masked to the plane.
void vram_write_byte(uint16_t segment, uint16_t offset, uint8_t value);
void vram_fill(uint16_t segment, uint16_t offset, uint8_t value, uint32_t count);
uint8_t vram_read_byte(uint16_t segment, uint16_t offset);

// INT 18h
uint16_t int18_read_key();                     // AH=00h: waits; key code * 256 + character
bool int18_peek_key(uint16_t* key);            // AH=01h: true (BH=1) when a key waits; it stays
uint8_t int18_key_group_state(uint8_t group);  // AH=04h: bit set = key down; group 0 bit 0 ESC
void int18_text_display(bool on);              // AH=0Ch on / 0Dh off
void int18_cursor(bool on);                    // AH=11h on / 12h off
void int18_graphics_display(bool on);          // AH=40h on / 41h off
void int18_set_display_area(uint8_t ch);       // AH=42h
void int18_set_drawing_mode(uint8_t ch);       // AH=4Ah

// A byte of the BIOS data area (0000:0400h onwards), e.g. 054Ch.
uint8_t bios_data_byte(uint16_t offset);

// PC-98 key data of the keys Ku98 knows.
inline constexpr uint16_t key_up = 0x3A00;
inline constexpr uint16_t key_down = 0x3D00;
inline constexpr uint16_t key_keypad_8 = 0x4338;
inline constexpr uint16_t key_keypad_2 = 0x4B32;
inline constexpr uint16_t key_insert = 0x3800;
inline constexpr uint16_t key_delete = 0x3900;
inline constexpr uint16_t key_escape = 0x001B;
inline constexpr uint16_t key_return = 0x1C0D;

// Queues a key in the machine's key buffer; false when the buffer is full.
// Safe while the running program reads the buffer from another process: the
// entry is written before key_tail is published (atomic access on key_head
// and key_tail, which count entries without wrapping; an entry lives at
// keys[counter % key_buffer_capacity]). One producer at a time.
bool queue_key(uint16_t key);

}  // namespace pc98
