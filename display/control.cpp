// SPDX-License-Identifier: MIT
// Display control: the graphics screen prepared for an image, and the viewing
// loop that scrolls through an image taller than the screen with the GDC's
// split display, exchanging 20-line bands between the two pages.
#include <algorithm>
#include <cstring>
#include <utility>

#include "display/display.h"
#include "display/pc98.h"
#include "platform/dos.h"

namespace ku98 {

namespace {

constexpr int16_t view_step = 20;          // lines per scroll step
constexpr int16_t view_limit = screen_height;  // the farthest view offset: page 0 then holds lines 400-799
constexpr uint16_t gdc_page_start = 0xC000;  // word address of a page's line 0 as the GDC counts it
constexpr uint16_t gdc_line_words = 40;
constexpr uint32_t swap_rows_bytes = 2 * plane_line_bytes;
constexpr uint8_t line_repeat_double = 0x01;
constexpr uint8_t line_repeat_single = 0x00;

}  // namespace

void init_display(const ImageHeader& image, const RunMemory& memory, RunFlags flags) {
    if (!(flags & init_graphics)) return;
    set_display_area(display_area_640x400_colour);
    // The line repeat goes out without the FIFO wait.
    pc98::io_out(pc98::port_gdc_command, pc98::gdc_command_line_repeat);
    pc98::io_out(pc98::port_gdc_parameter, image.scale_y == 2 ? line_repeat_double : line_repeat_single);
    // A tall image always starts on page 0.
    uint8_t page = (memory.lines_beyond_page == 0 && (flags & back_page)) ? 1 : 0;
    set_drawing_page(page);
    set_display_page(page);
    graphics_display_on();
    set_analog_mode();
}

void clear_drawing_page(const RunMemory& memory, RunFlags flags) {
    if (!(flags & clear_first)) return;
    set_drawing_mode(drawing_mode_clear);
    if (memory.grcg_present) {
        // The charger stores its zero tiles in all four planes at each write to plane 0.
        grcg_fill_on();
        clear_plane(pc98::segment_plane0);
        grcg_off();
    } else {
        graphics_display_off();
        for (uint16_t segment : plane_segment) clear_plane(segment);
        graphics_display_on();
    }
    set_drawing_mode(drawing_mode_normal);
}

void clear_plane(uint16_t segment) {
    // Through the plane segment, so that the charger acts on the writes; the
    // 768 bytes behind the 400 lines stay.
    pc98::vram_fill(segment, 0, 0, plane_shown_bytes);
}

void gdc_scroll(int16_t s) {
    // Area 1 shows lines s to 399 of the display page, area 2 then lines 0 to s - 1.
    uint16_t lines = static_cast<uint16_t>(s);
    uint16_t first = static_cast<uint16_t>(gdc_page_start + gdc_line_words * lines);
    uint16_t rest = static_cast<uint16_t>(screen_height - lines);
    gdc_command(pc98::gdc_command_scroll);
    gdc_parameter(static_cast<uint8_t>(first & 0xFF));
    gdc_parameter(static_cast<uint8_t>(first >> 8));
    gdc_parameter(static_cast<uint8_t>((rest % 16) * 16));
    gdc_parameter(static_cast<uint8_t>(rest / 16));
    gdc_parameter(static_cast<uint8_t>(gdc_page_start & 0xFF));
    gdc_parameter(static_cast<uint8_t>(gdc_page_start >> 8));
    gdc_parameter(static_cast<uint8_t>((lines % 16) * 16));
    gdc_parameter(static_cast<uint8_t>(lines / 16));
}

void swap_band(int16_t first_line) {
    // Only bands that lie wholly within the 400 lines of a page are exchanged.
    if (first_line < 0 || first_line > view_limit - view_step) return;
    for (uint32_t i = 0; i < 10; ++i) {
        uint32_t offset = plane_line_bytes * static_cast<uint32_t>(first_line) + swap_rows_bytes * i;
        for (uint16_t segment : plane_segment) swap_rows(segment, static_cast<uint16_t>(offset));
    }
}

void swap_rows(uint16_t segment, uint16_t offset) {
    int plane = pc98::plane_of_segment(segment);
    if (plane < 0 || offset + swap_rows_bytes > plane_shown_bytes) return;
    uint8_t buffer[swap_rows_bytes];
    set_drawing_page(0);
    std::memcpy(buffer, drawing_plane(plane) + offset, swap_rows_bytes);
    set_drawing_page(1);
    uint8_t* page1 = drawing_plane(plane) + offset;
    for (uint32_t i = 0; i < swap_rows_bytes; ++i) std::swap(buffer[i], page1[i]);
    set_drawing_page(0);
    std::memcpy(drawing_plane(plane) + offset, buffer, swap_rows_bytes);
}

void flush_keyboard() { pc98::dos_flush_keyboard(); }

uint16_t view_tall_image(uint16_t lines_beyond_page) {
    int16_t s = 0;  // view offset: image lines the view has moved down
    int16_t last = static_cast<int16_t>(std::min<uint16_t>(lines_beyond_page, view_limit));
    set_display_page(0);
    uint16_t key;
    for (;;) {
        key = read_key();
        if (key == pc98::key_up || key == pc98::key_keypad_8) {
            if (s - view_step < 0) continue;
            s = static_cast<int16_t>(s - view_step);
            gdc_scroll(s);
            swap_band(s);
        } else if (key == pc98::key_down || key == pc98::key_keypad_2) {
            if (s + view_step > last) continue;
            s = static_cast<int16_t>(s + view_step);
            if (s == view_limit) {
                // Page 0 now holds image lines 400-799 whole: one display area.
                gdc_scroll(0);
                swap_band(view_limit - view_step);
            } else {
                gdc_scroll(s);
                swap_band(static_cast<int16_t>(s - view_step));
            }
        } else if (key == pc98::key_insert) {
            set_display_page(0);
        } else if (key == pc98::key_delete) {
            set_display_page(1);
        } else if (key == key_escape || key == key_return) {
            break;
        }
    }
    // Back to the top one step at a time, so both pages get their first contents back.
    while (s > 0) {
        s = static_cast<int16_t>(s - view_step);
        gdc_scroll(s);
        swap_band(s);
    }
    flush_keyboard();
    return key;
}

}  // namespace ku98
