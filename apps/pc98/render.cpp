// SPDX-License-Identifier: MIT
// The monitor's picture: the display page read through the GDC's two display
// areas, one after the other from the top of the screen. The areas count
// screen (raster) lines; with the line repeat each plane line of an area fills
// two screen lines, so an area of 400 lines shows 200 plane lines. Screen
// lines beyond both areas are black, as a GDC shows nothing there.
#include "apps/pc98/render.h"

#include <algorithm>
#include <cstring>

#include "platform/screen.h"

namespace pc98tool {

namespace {

constexpr int screen_width = static_cast<int>(pc98::screen_width);
constexpr int screen_lines = static_cast<int>(pc98::screen_height);
constexpr int view_4_3_lines = 480;
constexpr uint32_t gdc_address_mask = 0x3FFF;  // the page's 16,384 words
constexpr uint32_t words_per_line = 40;

struct Colour {
    uint8_t r, g, b;
};

// Colour of each colour number: analog from the palette registers (4-bit
// levels shown as level x 17, so 15 is 255); digital from its low three bits
// at full level (bit 0 blue, bit 1 red, bit 2 green).
void colours_of(const pc98::MachineState& m, Colour out[16]) {
    for (int n = 0; n < 16; ++n) {
        if (m.analog_mode) {
            out[n] = Colour{static_cast<uint8_t>((m.palette[n][0] & 0x0F) * 17),
                            static_cast<uint8_t>((m.palette[n][1] & 0x0F) * 17),
                            static_cast<uint8_t>((m.palette[n][2] & 0x0F) * 17)};
        } else {
            out[n] = Colour{static_cast<uint8_t>((n & 2) ? 255 : 0), static_cast<uint8_t>((n & 4) ? 255 : 0),
                            static_cast<uint8_t>((n & 1) ? 255 : 0)};
        }
    }
}

struct ShownLine {
    int plane_line;     // -1 when the screen line is beyond both areas
    bool repeat_copy;   // the second screen line of a repeated plane line
};

ShownLine shown_line(const pc98::MachineState& m, int y) {
    const bool repeat = m.gdc_line_repeat & 1;
    int first = 0;
    for (const pc98::GdcArea& area : m.gdc_areas) {
        const int lines = area.lines & 0x3FF;
        if (y < first + lines) {
            const int within = repeat ? (y - first) / 2 : y - first;
            const uint32_t start = (area.start_address & gdc_address_mask) / words_per_line;
            return ShownLine{static_cast<int>((start + static_cast<uint32_t>(within)) % pc98::screen_height),
                             repeat && ((y - first) & 1)};
        }
        first += lines;
    }
    return ShownLine{-1, false};
}

// One screen line of 640 pixels from plane line `line` of the page.
void render_line(const pc98::MachineState& m, int page, int line, const Colour colours[16], uint8_t* out) {
    const size_t base = static_cast<size_t>(line) * pc98::plane_line_bytes;
    const uint8_t* p0 = m.vram[page][0] + base;
    const uint8_t* p1 = m.vram[page][1] + base;
    const uint8_t* p2 = m.vram[page][2] + base;
    const uint8_t* p3 = m.vram[page][3] + base;
    for (uint32_t i = 0; i < pc98::plane_line_bytes; ++i) {
        const unsigned b0 = p0[i], b1 = p1[i], b2 = p2[i], b3 = p3[i];
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned n = ((b0 >> bit) & 1) | (((b1 >> bit) & 1) << 1) | (((b2 >> bit) & 1) << 2) |
                               (((b3 >> bit) & 1) << 3);
            *out++ = colours[n].r;
            *out++ = colours[n].g;
            *out++ = colours[n].b;
        }
    }
}

}  // namespace

imaging::RgbImage render_screen(const pc98::MachineState& machine, const RenderOptions& options) {
    const int scale = std::clamp(options.scale, 1, 16);
    constexpr size_t line_bytes = static_cast<size_t>(screen_width) * 3;

    // The 400 screen lines at one pixel each.
    std::vector<uint8_t> screen(line_bytes * screen_lines, 0);
    if (machine.graphics_on) {
        Colour colours[16];
        colours_of(machine, colours);
        const int page = machine.display_page & 1;
        for (int y = 0; y < screen_lines; ++y) {
            const ShownLine shown = shown_line(machine, y);
            // The scan-line view leaves the repeated copy of each plane line black.
            if (shown.plane_line < 0 || (options.scan_lines && shown.repeat_copy)) continue;
            render_line(machine, page, shown.plane_line, colours, screen.data() + line_bytes * y);
        }
    }

    const int view_lines = options.aspect_4_3 ? view_4_3_lines : screen_lines;
    imaging::RgbImage image;
    image.width = screen_width * scale;
    image.height = view_lines * scale;
    image.rgb.resize(static_cast<size_t>(image.width) * 3 * static_cast<size_t>(image.height));
    const size_t out_line_bytes = static_cast<size_t>(image.width) * 3;
    for (int v = 0; v < view_lines; ++v) {
        // 4:3 spreads each screen line over 1.2 view lines, nearest neighbour.
        const int y = options.aspect_4_3 ? v * screen_lines / view_4_3_lines : v;
        const uint8_t* src = screen.data() + line_bytes * y;
        uint8_t* dst = image.rgb.data() + out_line_bytes * static_cast<size_t>(v) * scale;
        if (scale == 1) {
            std::memcpy(dst, src, line_bytes);
        } else {
            uint8_t* out = dst;
            for (int x = 0; x < screen_width; ++x, src += 3)
                for (int k = 0; k < scale; ++k) {
                    *out++ = src[0];
                    *out++ = src[1];
                    *out++ = src[2];
                }
        }
        for (int k = 1; k < scale; ++k) std::memcpy(dst + out_line_bytes * k, dst, out_line_bytes);
    }
    return image;
}

void add_render_options(host::OptionTable& table, RenderOptions& options, int* scale) {
    table.push_back({{"scale"}, 0, host::Takes::value, "N", "whole-number nearest-neighbour factor, 1 to 8",
                     [scale](const std::string& used, const std::string& value) {
                         *scale = host::whole_number(used, value, 1, 8);
                     }});
    table.push_back({{"4:3"}, 0, host::Takes::nothing, "", "the 640 x 480 view of a 4:3 monitor",
                     [&options](const std::string&, const std::string&) { options.aspect_4_3 = true; }});
    table.push_back({{"scan-lines"}, 0, host::Takes::nothing, "", "a 200-line picture with dark gaps",
                     [&options](const std::string&, const std::string&) { options.scan_lines = true; }});
}

}  // namespace pc98tool
