// SPDX-License-Identifier: MIT
// The options of picture making that kuconv and `pc98 import` share,
// defined once so that both take them in the same spelling and with the
// same help: how a picture with too many colours is reduced (onto which
// palette, to how many colours, with which dither), whether a screenshot
// must come back exactly, and the monitor it is made for.
#pragma once

#include <string>

#include "host/command_line.h"
#include "imaging/palette_file.h"
#include "imaging/quantize.h"

namespace imaging {

struct ReduceChoice {
    bool reduce = false;           // reduce a picture whose colours do not fit
    Dither dither = Dither::none;  // the reduction's dither, when given
    int ordered_size = 4;          // --dither ordered=N
    bool dither_given = false;
    std::string palette_name;      // --palette: a file, or default or digital8
    FixedPalette palette;          // the palette named, once load_reduce_palette has read it
    int colours = 0;               // --colours N; 0 when not given
    bool exact = false;            // --exact: an emulator's screenshot, exactly, or nothing
    bool aspect_4_3 = false;       // --aspect 4:3: made for a 4:3 monitor
};

// --reduce[=DITHER], --dither DITHER, --palette PALETTE, --exact and
// --aspect 4:3, appended to table; --colours N when most_colours is not 0
// (N from 2 to most_colours).
void add_reduce_options(host::OptionTable& table, ReduceChoice& choice, int most_colours = 0);

// The combinations the options refuse: --dither or --palette without
// --reduce, --exact with --reduce. Throws host::UsageError.
void check_reduce_options(const ReduceChoice& choice);

// Reads the palette that --palette names into choice.palette; true when
// none was named. False with *error (naming the file) when it cannot be read.
bool load_reduce_palette(ReduceChoice& choice, std::string* error);

// The dither to use: the one given, else none for a picture that has few
// colours already (pixel art, a screenshot) and error diffusion for one
// that has many.
Dither chosen_dither(const ReduceChoice& choice, const uint8_t* rgb, size_t pixels);

// The reduction's settings from the choice, for a file of 16 colours
// (4-bit levels) or 256.
ReduceSettings reduce_settings(const ReduceChoice& choice, int file_colours, Dither dither);

}  // namespace imaging
