// `pc98 monitor`: a window that shows the modelled machine's screen live and
// is its keyboard, as the monitor and keyboard of a real PC-98 are.
#pragma once

namespace pc98tool {

// argv[0] is the command's name ("monitor"); the options follow:
//   --scale N      whole-number nearest-neighbour factor (default: 2 when the
//                  desktop has room for it, else 1)
//   --4:3          the 640 x 480 view of a 4:3 monitor instead of square pixels
//   --scan-lines   a 200-line picture with dark gaps instead of doubled lines
//   --machine FILE the machine file (default: PC98_MACHINE or the usual place)
//   --help
// Runs until the window is closed; returns the exit code (0, or 1 with a
// message on standard error when the window or the machine cannot be used,
// 2 for a wrong option).
int run_monitor(int argc, char** argv);

}  // namespace pc98tool
