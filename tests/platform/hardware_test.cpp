// SPDX-License-Identifier: MIT
// Ports, planes, the graphic charger, the GDC and the INT 18h display
// functions of the modelled machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/hardware.h"
#include "platform/machine.h"
#include "tests/support/support.h"

namespace {

using pc98::io_in;
using pc98::io_out;
using pc98::machine;

// Drives the modelled machine through port writes, segment-addressed video memory and INT 18h
// calls, then reads the outcome from the state behind machine() or straight from the plane bytes.
// The first test expects power-on values without setting any, so that state has to come from the
// fixture. Port sequences are stateful: an index, mode or command write decides where the data
// bytes after it go, so the order of the io_out calls matters.
class Hardware : public ku98::test::MachineTest {};

TEST_F(Hardware, PowerOnStateIsTheDocumentedOne) {
    // Colour n: blue bit 0, red bit 1, green bit 2, at 7, or 15 with bit 3;
    // colour 8 is black.
    static const uint8_t expected[16][3] = {
        {0, 0, 0},  {0, 0, 7},   {7, 0, 0},   {7, 0, 7},   {0, 7, 0},   {0, 7, 7},   {7, 7, 0},   {7, 7, 7},
        {0, 0, 0},  {0, 0, 15},  {15, 0, 0},  {15, 0, 15}, {0, 15, 0},  {0, 15, 15}, {15, 15, 0}, {15, 15, 15},
    };
    const pc98::MachineState& m = machine();
    // Levels are stored red, green, blue, so colour 6 (binary 110, the green and red bits) must
    // read 7, 7, 0 and colour 14 must read 15, 15, 0.
    for (int n = 0; n < 16; ++n)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(m.palette[n][c], expected[n][c]) << n << "," << c;
    EXPECT_EQ(m.analog_mode, 1);
    EXPECT_EQ(m.display_page, 0);
    EXPECT_EQ(m.drawing_page, 0);
    EXPECT_EQ(m.graphics_on, 1);
    EXPECT_EQ(m.text_display_on, 1);
    EXPECT_EQ(m.cursor_on, 1);
    EXPECT_EQ(m.grcg_fitted, 1);
    EXPECT_EQ(pc98::bios_data_byte(0x054C) & 0x02, 0x02);
    EXPECT_EQ(m.gdc_areas[0].start_address, 0u);
    EXPECT_EQ(m.gdc_areas[0].lines, 400);
    EXPECT_EQ(m.gdc_areas[1].lines, 0);
    EXPECT_EQ(m.gdc_line_repeat, 0);
    EXPECT_EQ(m.current_psp, 0);
}

TEST_F(Hardware, PalettePortsTakeAnIndexThenRedGreenBlueLevels) {
    io_out(pc98::port_palette_index, 0x15);  // only the low four bits choose the register
    io_out(pc98::port_palette_red, 0x1A);
    io_out(pc98::port_palette_green, 0x0B);
    io_out(pc98::port_palette_blue, 0xFC);
    EXPECT_EQ(machine().palette[5][0], 0x0A);
    EXPECT_EQ(machine().palette[5][1], 0x0B);
    EXPECT_EQ(machine().palette[5][2], 0x0C);
    EXPECT_EQ(machine().palette[4][0], 0);

    io_out(pc98::port_mode_flip_flop, 0x00);
    EXPECT_EQ(machine().analog_mode, 0);
    io_out(pc98::port_mode_flip_flop, 0x01);
    EXPECT_EQ(machine().analog_mode, 1);
}

TEST_F(Hardware, PlaneSegmentsReachTheDrawingPageWithOffsetsMasked) {
    // Page 1 is chosen because power-on draws on page 0: a write that ignored the port would show
    // up in page 0.
    io_out(pc98::port_drawing_page, 1);
    EXPECT_EQ(pc98::drawing_plane(2), pc98::page_plane(1, 2));
    pc98::vram_write_byte(pc98::segment_plane2, 0x8000 + 5, 0x77);  // wraps to offset 5
    EXPECT_EQ(pc98::page_plane(1, 2)[5], 0x77);
    EXPECT_EQ(pc98::page_plane(0, 2)[5], 0x00);
    EXPECT_EQ(pc98::vram_read_byte(pc98::segment_plane2, 5), 0x77);

    pc98::vram_write_byte(0xC000, 5, 0x11);  // not a plane: goes nowhere
    EXPECT_EQ(pc98::plane_of_segment(0xC000), -1);
    EXPECT_EQ(pc98::plane_of_segment(pc98::segment_plane3), 3);

    pc98::vram_fill(pc98::segment_plane3, 0x7FFE, 0x99, 4);  // wraps round the plane
    const uint8_t* p = pc98::page_plane(1, 3);
    EXPECT_EQ(p[0x7FFE], 0x99);
    EXPECT_EQ(p[0x7FFF], 0x99);
    EXPECT_EQ(p[0], 0x99);
    EXPECT_EQ(p[1], 0x99);
    EXPECT_EQ(p[2], 0x00);

    io_out(pc98::port_display_page, 0x03);
    EXPECT_EQ(machine().display_page, 1);
}

TEST_F(Hardware, GraphicChargerStoresTilesIntoTheEnabledPlanes) {
    struct Case {
        const char* name;
        // Bit 7 turns the charger on, bit 6 selects read-modify-write, and a set bit among the low
        // four switches that plane off: 8Ah ends in 1010, so planes 1 and 3 keep their old byte.
        uint8_t mode;
        uint8_t old_byte;
        uint8_t written;
        // One byte per plane. Fill ignores the written byte and stores the tile; read-modify-write
        // takes tile bits where the written bit is 1 and old bits where it is 0. With old 3Ch,
        // written 81h and tile 0Fh that is (3Ch & 7Eh) | (0Fh & 81h) = 3Dh.
        uint8_t expected[4];
    };
    // Tiles: plane 0 = FFh, 1 = 00h, 2 = 0Fh, 3 = F0h.
    const Case cases[] = {
        {"fill, all planes", 0x80, 0x3C, 0x00, {0xFF, 0x00, 0x0F, 0xF0}},
        {"fill, planes 1 and 3 off", 0x8A, 0x3C, 0x00, {0xFF, 0x3C, 0x0F, 0x3C}},
        {"read-modify-write", 0xC0, 0x3C, 0x81, {0xBD, 0x3C, 0x3D, 0xBC}},
        {"read-modify-write, plane 0 off", 0xC1, 0x3C, 0xFF, {0x3C, 0x00, 0x0F, 0xF0}},
        {"off", 0x00, 0x3C, 0x55, {0x55, 0x3C, 0x3C, 0x3C}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old bytes go in through plane pointers, past the charger, so the mode left by the
        // previous case cannot alter them.
        for (int k = 0; k < 4; ++k) pc98::drawing_plane(k)[100] = c.old_byte;
        // Mode comes before the tiles because a mode write sends the tile position back to tile 0.
        io_out(pc98::port_grcg_mode, c.mode);
        for (int tile : {0xFF, 0x00, 0x0F, 0xF0}) io_out(pc98::port_grcg_tile, static_cast<uint8_t>(tile));
        pc98::vram_write_byte(pc98::segment_plane0, 100, c.written);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(pc98::drawing_plane(k)[100], c.expected[k]) << "plane " << k;
        EXPECT_EQ(pc98::drawing_plane(0)[101], 0);
    }
}

TEST_F(Hardware, GraphicChargerModeWriteRestartsTheTilesAndAbsentChargerDoesNothing) {
    io_out(pc98::port_grcg_mode, 0x80);
    io_out(pc98::port_grcg_tile, 0x11);
    io_out(pc98::port_grcg_tile, 0x22);
    io_out(pc98::port_grcg_mode, 0x80);  // back to tile 0
    io_out(pc98::port_grcg_tile, 0x33);
    EXPECT_EQ(machine().grcg_tiles[0], 0x33);
    EXPECT_EQ(machine().grcg_tiles[1], 0x22);
    // Tile 1 is next, so 40h, 41h and 42h go to tiles 1 to 3, 43h wraps to tile 0 and 44h to 46h
    // fill the rest again.
    for (int i = 0; i < 7; ++i) io_out(pc98::port_grcg_tile, static_cast<uint8_t>(0x40 + i));
    EXPECT_EQ(machine().grcg_tiles[0], 0x43);  // cycles through the four tiles

    // The mode is cleared while the charger is still fitted, so the 80h written afterwards can be
    // seen to be ignored.
    io_out(pc98::port_grcg_mode, 0x00);
    machine().grcg_fitted = 0;
    io_out(pc98::port_grcg_mode, 0x80);
    EXPECT_EQ(machine().grcg_mode, 0x00);
    pc98::vram_fill(pc98::segment_plane1, 0, 0xAA, 80);
    EXPECT_EQ(pc98::drawing_plane(1)[79], 0xAA);
    EXPECT_EQ(pc98::drawing_plane(0)[79], 0x00);
}

// The command write starts a new parameter list, so a call may send fewer than eight bytes and
// still begin at area 1.
void send_scroll(const std::vector<uint8_t>& parameters) {
    io_out(pc98::port_gdc_command, pc98::gdc_command_scroll);
    for (uint8_t b : parameters) io_out(pc98::port_gdc_parameter, b);
}

TEST_F(Hardware, ScrollTakesEightParameterBytesIntoTheTwoAreas) {
    // Area 1: start 2_345Ah, 365 lines; area 2: start 0_C000h, 35 lines.
    send_scroll({0x5A, 0x34, 0xD2, 0x16, 0x00, 0xC0, 0x30, 0x02});
    EXPECT_EQ(machine().gdc_areas[0].start_address, 0x2345Au);
    // The third byte's high four bits are the low part of the line count and the fourth byte
    // counts sixteens: Dh + 160h = 16Dh = 365.
    EXPECT_EQ(machine().gdc_areas[0].lines, 365);
    EXPECT_EQ(machine().gdc_areas[1].start_address, 0x0C000u);
    EXPECT_EQ(machine().gdc_areas[1].lines, 35);
    // The line count has ten bits: the high bits of the fourth byte drop.
    send_scroll({0, 0, 0xF0, 0xFF});
    EXPECT_EQ(machine().gdc_areas[0].lines, 0x3FF);

    struct Case {
        size_t count;
        uint16_t area2_lines;
    };
    // Area 2 asked for 0x123 lines (third byte 30h, fourth 12h); a ninth
    // byte after the eight is not taken.
    for (Case c : {Case{7, 0x003}, Case{8, 0x123}, Case{9, 0x123}}) {
        SCOPED_TRACE(c.count);
        // Each byte takes effect as it arrives, so the fields are zeroed first. Otherwise the 02h
        // sent above as area 2's fourth byte would make the seven-byte case give 023h instead of
        // 003h.
        send_scroll({0, 0, 0, 0, 0, 0, 0, 0});
        std::vector<uint8_t> bytes = {0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x30, 0x12, 0x77};
        bytes.resize(c.count);
        send_scroll(bytes);
        EXPECT_EQ(machine().gdc_areas[1].lines, c.area2_lines);
        EXPECT_EQ(machine().gdc_areas[0].lines, 400);
        EXPECT_EQ(machine().gdc_areas[1].start_address, 0u);
    }
    EXPECT_EQ(io_in(pc98::port_gdc_status) & pc98::gdc_status_fifo_full, 0);
}

TEST_F(Hardware, LineRepeatTakesBitZeroOfItsFirstByteAndOtherCommandsChangeNothing) {
    io_out(pc98::port_gdc_command, pc98::gdc_command_line_repeat);
    io_out(pc98::port_gdc_parameter, 0x01);
    io_out(pc98::port_gdc_parameter, 0x00);  // later bytes are other settings
    EXPECT_EQ(machine().gdc_line_repeat, 1);
    io_out(pc98::port_gdc_command, pc98::gdc_command_line_repeat);
    io_out(pc98::port_gdc_parameter, 0xFE);
    EXPECT_EQ(machine().gdc_line_repeat, 0);

    pc98::GdcArea before[2];
    std::memcpy(before, machine().gdc_areas, sizeof before);
    io_out(pc98::port_gdc_command, 0x47);
    // The repeat is 0 at this point, so an FFh still credited to the earlier command would set it
    // and fail the last check.
    for (int i = 0; i < 40; ++i) io_out(pc98::port_gdc_parameter, 0xFF);
    io_out(0x1234, 0xFF);  // a port the model does not have
    EXPECT_EQ(io_in(0x1234), 0xFF);
    EXPECT_EQ(std::memcmp(machine().gdc_areas, before, sizeof before), 0);
    EXPECT_EQ(machine().gdc_line_repeat, 0);
}

TEST_F(Hardware, Int18DisplayFunctionsSetTheBiosState) {
    pc98::int18_text_display(false);
    pc98::int18_cursor(false);
    pc98::int18_graphics_display(false);
    pc98::int18_set_display_area(0xC0);
    pc98::int18_set_drawing_mode(0x06);
    EXPECT_EQ(machine().text_display_on, 0);
    EXPECT_EQ(machine().cursor_on, 0);
    EXPECT_EQ(machine().graphics_on, 0);
    EXPECT_EQ(machine().display_area_mode, 0xC0);
    EXPECT_EQ(machine().drawing_mode, 0x06);
    pc98::int18_graphics_display(true);
    EXPECT_EQ(machine().graphics_on, 1);
}

TEST_F(Hardware, DamagedPageAndIndexFieldsStayInsideTheState) {
    // These values are set past the ports, so the masking has to happen on use: FFh must act as
    // page 1 and EEh as register 0Eh.
    machine().drawing_page = 0xFF;
    machine().palette_index = 0xEE;
    pc98::vram_write_byte(pc98::segment_plane0, 0, 1);
    io_out(pc98::port_palette_red, 3);
    EXPECT_EQ(pc98::page_plane(1, 0)[0], 1);
    EXPECT_EQ(machine().palette[0x0E][0], 3);
}

}  // namespace
