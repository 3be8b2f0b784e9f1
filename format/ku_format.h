// SPDX-License-Identifier: MIT
// The PC-98 program's constants around the Ku format (codec/format.h
// defines the file itself): the extension it gives names, the tallest
// picture it places and the paragraphs of its memory.
#pragma once

#include <cstdint>

#include "codec/format.h"

namespace ku98 {

// The extension every mode puts after the name it was given.
inline constexpr char ku_extension[] = ".Ku";

// The tallest picture the decoder places: two pages of the screen.
inline constexpr uint32_t tall_height_limit = 800;

// Memory, in paragraphs of 16 bytes.
inline constexpr uint32_t paragraph = 16;
inline constexpr uint32_t colour_table256_paragraphs = colour_table256_size / paragraph;  // 4,096
inline constexpr uint32_t min_decode_paragraphs = 4096;  // the ring

}  // namespace ku98
