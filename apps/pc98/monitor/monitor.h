// SPDX-License-Identifier: MIT
// `pc98 monitor`: a window that shows the modelled machine's screen live and
// is its keyboard, as the monitor and keyboard of a real PC-98 are.
#pragma once

#include <string>

#include "apps/pc98/render.h"

namespace pc98tool {

struct MonitorOptions {
    int scale = 0;  // whole-number factor; 0: 2 when the desktop has room for it, else 1
    RenderOptions render;  // --4:3, --scan-lines
};

// The command's help: its options are the render options and --machine.
extern const char monitor_help_text[];

// Runs until the window is closed; returns the exit code (0, or 1 with a
// message on standard error when the window or the machine cannot be used).
int run_monitor(const MonitorOptions& options, const std::string& machine_path);

}  // namespace pc98tool
