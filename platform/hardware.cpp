// SPDX-License-Identifier: MIT
// The PC-9801 hardware of the modelled machine: I/O ports (pages, palette,
// mode flip-flop, graphic charger, graphics GDC), CPU access to the planes,
// the CRT and graphics functions of INT 18h, and the BIOS data byte.
//
// Every value taken from the machine state is masked to its range where it
// is used: the state lives in a file that another program may have damaged.
#include "platform/hardware.h"

#include "platform/machine.h"

namespace pc98 {

namespace {

constexpr uint32_t plane_mask = plane_size - 1;
static_assert((plane_size & plane_mask) == 0, "plane offsets are masked");

constexpr uint8_t grcg_on = 0x80;
constexpr uint8_t grcg_read_modify_write = 0x40;
constexpr uint8_t gdc_status_fifo_empty = 0x04;
constexpr int scroll_parameter_bytes = 8;

void gdc_parameter_byte(MachineState& m, uint8_t value) {
    uint8_t index = m.gdc_parameter_count;
    if (index < sizeof m.gdc_parameters) {
        m.gdc_parameters[index] = value;
        m.gdc_parameter_count = static_cast<uint8_t>(index + 1);
    }
    switch (m.gdc_command) {
    case gdc_command_scroll: {
        // Each byte takes effect as it arrives: bytes 0-3 describe area 1,
        // 4-7 area 2; the start is an 18-bit word address, the line count
        // 10 bits split over the third and fourth byte.
        if (index >= scroll_parameter_bytes) break;
        GdcArea& area = m.gdc_areas[index / 4];
        switch (index % 4) {
        case 0: area.start_address = (area.start_address & 0x3FF00u) | value; break;
        case 1: area.start_address = (area.start_address & 0x300FFu) | (uint32_t{value} << 8); break;
        case 2:
            area.start_address = (area.start_address & 0x0FFFFu) | (uint32_t{value & 3u} << 16);
            area.lines = static_cast<uint16_t>((area.lines & 0x3F0u) | (value >> 4));
            break;
        default: area.lines = static_cast<uint16_t>((area.lines & 0x00Fu) | ((value & 0x3Fu) << 4)); break;
        }
        break;
    }
    case gdc_command_line_repeat:
        if (index == 0) m.gdc_line_repeat = value & 1;
        break;
    default:
        break;  // other commands are accepted; their parameters change nothing shown
    }
}

bool grcg_active(const MachineState& m) { return (m.grcg_fitted & 1) && (m.grcg_mode & grcg_on); }

void plane_store(MachineState& m, int plane, uint32_t offset, uint8_t value) {
    uint8_t (&page)[plane_count][plane_size] = m.vram[m.drawing_page & 1];
    if (!grcg_active(m)) {
        page[plane][offset] = value;
        return;
    }
    // The charger acts on every plane not disabled by mode bits 3..0,
    // whichever plane segment the CPU wrote to.
    for (int k = 0; k < plane_count; ++k) {
        if (m.grcg_mode & (1u << k)) continue;
        uint8_t tile = m.grcg_tiles[k];
        if (m.grcg_mode & grcg_read_modify_write)
            page[k][offset] = static_cast<uint8_t>((page[k][offset] & ~value) | (tile & value));
        else
            page[k][offset] = tile;
    }
}

}  // namespace

void io_out(uint16_t port, uint8_t value) {
    MachineState& m = machine();
    switch (port) {
    case port_display_page: m.display_page = value & 1; break;
    case port_drawing_page: m.drawing_page = value & 1; break;
    case port_palette_index: m.palette_index = value & 0x0F; break;
    case port_palette_red: m.palette[m.palette_index & 0x0F][0] = value & 0x0F; break;
    case port_palette_green: m.palette[m.palette_index & 0x0F][1] = value & 0x0F; break;
    case port_palette_blue: m.palette[m.palette_index & 0x0F][2] = value & 0x0F; break;
    case port_mode_flip_flop:
        // 00h selects the digital 8 colours, 01h the analog 16; the flip-flop
        // port carries other modes that the model does not show.
        if (value == 0x00 || value == 0x01) m.analog_mode = value;
        break;
    case port_grcg_mode:
        if (!(m.grcg_fitted & 1)) break;
        m.grcg_mode = value;
        m.grcg_tile_index = 0;
        break;
    case port_grcg_tile:
        if (!(m.grcg_fitted & 1)) break;
        m.grcg_tiles[m.grcg_tile_index & 3] = value;
        m.grcg_tile_index = static_cast<uint8_t>((m.grcg_tile_index + 1) & 3);
        break;
    case port_gdc_command:
        m.gdc_command = value;
        m.gdc_parameter_count = 0;
        break;
    case port_gdc_parameter:
        if (m.gdc_command != 0) gdc_parameter_byte(m, value);
        break;
    default:
        break;  // a port the model does not have: the write goes nowhere
    }
}

uint8_t io_in(uint16_t port) {
    MachineState& m = machine();
    switch (port) {
    case port_gdc_status: return gdc_status_fifo_empty;  // the model's FIFO is never full
    case port_display_page: return m.display_page & 1;
    case port_drawing_page: return m.drawing_page & 1;
    default: return 0xFF;  // an open bus
    }
}

int plane_of_segment(uint16_t segment) {
    switch (segment) {
    case segment_plane0: return 0;
    case segment_plane1: return 1;
    case segment_plane2: return 2;
    case segment_plane3: return 3;
    default: return -1;
    }
}

uint8_t* drawing_plane(int plane) {
    MachineState& m = machine();
    return m.vram[m.drawing_page & 1][plane & 3];
}

uint8_t* page_plane(int page, int plane) { return machine().vram[page & 1][plane & 3]; }

void vram_write_byte(uint16_t segment, uint16_t offset, uint8_t value) {
    int plane = plane_of_segment(segment);
    if (plane < 0) return;
    plane_store(machine(), plane, offset & plane_mask, value);
}

void vram_fill(uint16_t segment, uint16_t offset, uint8_t value, uint32_t count) {
    int plane = plane_of_segment(segment);
    if (plane < 0) return;
    MachineState& m = machine();
    // Storing the same byte twice changes nothing, in every charger mode, so
    // a fill longer than the plane stops after one round.
    if (count > plane_size) count = plane_size;
    for (uint32_t i = 0; i < count; ++i) plane_store(m, plane, (offset + i) & plane_mask, value);
}

uint8_t vram_read_byte(uint16_t segment, uint16_t offset) {
    int plane = plane_of_segment(segment);
    if (plane < 0) return 0xFF;
    MachineState& m = machine();
    return m.vram[m.drawing_page & 1][plane][offset & plane_mask];
}

void int18_text_display(bool on) { machine().text_display_on = on ? 1 : 0; }
void int18_cursor(bool on) { machine().cursor_on = on ? 1 : 0; }
void int18_graphics_display(bool on) { machine().graphics_on = on ? 1 : 0; }
void int18_set_display_area(uint8_t ch) { machine().display_area_mode = ch; }
void int18_set_drawing_mode(uint8_t ch) { machine().drawing_mode = ch; }

uint8_t bios_data_byte(uint16_t offset) {
    MachineState& m = machine();
    if (offset == 0x054C) return m.bios_data_054c;
    return m.conventional[offset];
}

}  // namespace pc98
