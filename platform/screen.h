// SPDX-License-Identifier: MIT
// The graphics screen of the modelled PC-9801: a page is 640 x 400 pixels,
// and each of its four planes holds a line in 80 bytes, bit 7 the leftmost
// pixel. Every part of the system that needs the screen's size takes it from
// here.
#pragma once

#include <cstdint>

namespace pc98 {

inline constexpr uint32_t screen_width = 640;
inline constexpr uint32_t screen_height = 400;
inline constexpr uint32_t plane_line_bytes = screen_width / 8;
inline constexpr uint32_t plane_shown_bytes = plane_line_bytes * screen_height;  // 32,000 of a plane's 32,768

}  // namespace pc98
