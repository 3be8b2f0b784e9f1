// SPDX-License-Identifier: MIT
// What a PC-98 monitor shows of the modelled machine, as an RGB picture: the
// display page, both GDC display areas, the line repeat, graphics off as
// black, analog colours from the palette registers (level x 17).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "platform/machine.h"
#include "imaging/png.h"

namespace pc98tool {

struct RenderOptions {
    int scale = 1;            // whole-number nearest-neighbour factor, 1 to 16
    bool aspect_4_3 = false;  // 640 x 480 view instead of square pixels
    bool scan_lines = false;  // a line-repeated (200-line) picture with the repeated lines black
};

// 640 x 400 at scale 1 with square pixels. A pure function of the state: the
// window calls it for every frame.
imaging::RgbImage render_screen(const pc98::MachineState& machine, const RenderOptions& options = {});

// --scale N (into *scale), --4:3 and --scan-lines, as the screenshot and the
// window take them.
void add_render_options(host::OptionTable& table, RenderOptions& options, int* scale);

}  // namespace pc98tool
