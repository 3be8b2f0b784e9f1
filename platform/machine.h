// SPDX-License-Identifier: MIT
// The modelled PC-9801: one machine file, mapped into every program that uses
// the machine, holds everything a real PC-98 keeps between program runs: the
// graphics memory, the I/O state, the BIOS state and DOS's conventional memory.
//
// Machine file layout (all integers little-endian, as the host stores them):
//
//   MachineFileHeader   magic "PC98MACH", layout version, total size
//   MachineState        the state below, laid out as the struct
//
// The header is checked on every open: a foreign, short or damaged file gives
// a MachineError naming the file, never a crash. Fields read from the file are
// masked to their range where they are used, so a damaged value cannot make
// the model read or write outside the state.
//
// Nothing in the platform knows the Ku format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/screen.h"

namespace pc98 {

inline constexpr char machine_magic[8] = {'P', 'C', '9', '8', 'M', 'A', 'C', 'H'};
inline constexpr uint32_t machine_layout_version = 2;  // 2: the drive mounts

inline constexpr int page_count = 2;
inline constexpr int plane_count = 4;
inline constexpr uint32_t plane_size = 32768;     // bytes a plane, of which 32,000 are shown
inline constexpr int key_buffer_capacity = 64;
inline constexpr int mount_capacity = 8;
inline constexpr size_t mount_path_capacity = 1024;

// A disk image made a DOS drive by `pc98 mount`: its first FAT volume is the
// drive. letter 0: the slot is free.
struct DriveMount {
    uint8_t letter;                   // 'A' .. 'Z'
    char image[mount_path_capacity];  // the image's absolute host path, NUL-terminated
};

// One GDC display area as the SCROLL command left it.
struct GdcArea {
    uint32_t start_address;  // word address (18 bits)
    uint16_t lines;          // raster lines (10 bits)
};

struct MachineFileHeader {
    char magic[8];
    uint32_t layout_version;
    uint32_t header_size;  // sizeof(MachineFileHeader)
    uint64_t total_size;   // header + state: the file's exact size
};

struct MachineState {
    // Graphics memory: [page][plane][byte]. Plane 0 blue, 1 red, 2 green,
    // 3 intensity; pixel (x, y) is byte 80*y + x/8, bit 7 the leftmost.
    uint8_t vram[page_count][plane_count][plane_size];

    // I/O state
    uint8_t display_page;        // port A4h
    uint8_t drawing_page;        // port A6h
    uint8_t palette_index;       // port A8h: register that ACh, AAh, AEh set
    uint8_t analog_mode;         // port 6Ah: 1 analog 16 colours, 0 digital 8 colours
    uint8_t palette[16][3];      // analog palette registers: red, green, blue levels 0..15
    uint8_t grcg_fitted;         // 1 when the graphic charger is present
    uint8_t grcg_mode;           // port 7Ch: bit 7 on, bit 6 read-modify-write, bits 3..0 plane disable
    uint8_t grcg_tiles[4];       // port 7Eh, written in plane order
    uint8_t grcg_tile_index;     // next tile register that 7Eh writes
    uint8_t gdc_command;         // command being received on A2h, 0 when none
    uint8_t gdc_parameter_count; // parameter bytes received for it
    uint8_t gdc_parameters[16];  // the parameter bytes received
    GdcArea gdc_areas[2];        // display areas 1 and 2 (SCROLL, 70h)
    uint8_t gdc_line_repeat;     // 1: every plane line shown on two screen lines (4Bh)

    // BIOS state
    uint8_t text_display_on;
    uint8_t cursor_on;
    uint8_t graphics_on;
    uint8_t display_area_mode;   // INT 18h AH=42h, CH
    uint8_t drawing_mode;        // INT 18h AH=4Ah, CH
    uint8_t bios_data_054c;      // 0000:054Ch; bit 1: the graphic charger is fitted
    // The key buffer: a ring that the window (or `pc98 keys`) fills while a
    // program runs. Producer and consumer use atomic access on head and tail.
    uint32_t key_head;           // next entry to read
    uint32_t key_tail;           // next entry to fill
    uint16_t keys[key_buffer_capacity];  // key data: key code * 256 + character
    uint8_t esc_held;            // ESC held down (key group 0, bit 0)
    uint8_t esc_held_until_run_end; // set by `pc98 keys esc-held`: released when the next run ends
    uint64_t monitor_heartbeat;  // monotonic ms of the window's last sign of life, 0 when none

    // DOS: memory control blocks live in the conventional memory itself.
    uint16_t list_of_lists_segment;   // DOS function 52h: ES
    uint16_t list_of_lists_offset;    //                   BX; the word before holds the first MCB segment
    uint16_t memory_top_segment;      // the chain ends below this segment
    uint16_t free_limit_paragraphs;   // `pc98 memory --free`: largest free block a run finds; 0 = all
    uint16_t current_psp;             // the running program's owner segment, 0 when none runs
    uint8_t conventional[conventional_size];
    // The tail of the free block that a run's free limit set aside (owned by
    // DOS), given back when that run ends; 0 when none.
    uint16_t run_reserved_segment;

    // The drives that are disk images; a drive without a mount names the
    // current folder, as before.
    DriveMount mounts[mount_capacity];
};

// The analog palette registers at power-on, levels red, green, blue: bit 0 of
// the colour number is blue, bit 1 red, bit 2 green, at level 7, or 15 when
// bit 3 is set; colour 8 is black.
inline constexpr uint8_t power_on_palette[16][3] = {
    {0, 0, 0}, {0, 0, 7},  {7, 0, 0},  {7, 0, 7},   {0, 7, 0},  {0, 7, 7},   {7, 7, 0},   {7, 7, 7},
    {0, 0, 0}, {0, 0, 15}, {15, 0, 0}, {15, 0, 15}, {0, 15, 0}, {0, 15, 15}, {15, 15, 0}, {15, 15, 15},
};

struct MachineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the machine file is: PC98_MACHINE, else
// $XDG_STATE_HOME/ku98/machine.pc98, else ~/.local/state/ku98/machine.pc98.
std::string default_machine_path();

enum class LockMode { exclusive, shared_unlocked, private_copy };

// Maps the machine file at path (created at power-on state when missing),
// checks its header and takes the lock. A second program waits a while for
// the lock, then throws MachineError saying the machine is busy.
// shared_unlocked maps it without the lock (the monitor window).
// private_copy reads the whole file into memory of this process without
// waiting for the lock, for a command that only looks: the copy is taken in
// one read, and nothing written to it reaches the file. The file is opened
// for reading only, so a machine file the user may not write can be shown.
void attach_machine(const std::string& path, LockMode mode = LockMode::exclusive);
// A machine at power-on state in anonymous memory, for tests and fuzzing.
void attach_fresh_machine();
void detach_machine();
// Makes the machine file afresh at power-on state, whatever it holds now (a
// damaged or foreign file too), once no program holds it.
void remake_machine(const std::string& path);
bool machine_attached();
const std::string& attached_machine_path();

// The attached machine's state.
MachineState& machine();

// Puts the attached machine into power-on state: graphic charger fitted,
// analog mode, page 0 shown and drawn, palette at the 16-colour default,
// graphics on, no resident program, about 580 KB free. The mounts stay.
void power_on();

// Mounts: makes the first FAT volume of the disk image at image (an
// absolute path) drive letter of the attached machine, replacing an earlier
// mount of that letter. False with *error set when the letter is no drive
// letter, the path is too long, the image cannot be read or holds no FAT
// volume, or every slot is taken.
bool mount_drive(char letter, const std::string& image, std::string* error);
// Ends the mount of a drive; false when the drive is not mounted.
bool unmount_drive(char letter);
// The mounts of the attached machine, in drive order: letter and image.
std::vector<std::pair<char, std::string>> mounted_drives();

// Monotonic milliseconds, the clock of monitor_heartbeat.
uint64_t monotonic_ms();
// True while a monitor window has shown a sign of life within the last second.
bool monitor_attached();

}  // namespace pc98
