// SPDX-License-Identifier: MIT
// The shared options of picture making and their checks.
#include "imaging/options.h"

#include <algorithm>

namespace imaging {
namespace {

// The order matters: apply_dither takes a word's position here as the index into its dithers and
// sizes arrays, so a word added or moved needs the same change in both.
const std::vector<std::string> dither_words{"none",       "diffuse",    "ordered", "ordered=2",
                                            "ordered=4",  "ordered=8",  "compact"};

// Serves both --reduce=DITHER and --dither, so whichever is handled last replaces the kind and the
// size together. For example "ordered=8" is position 5, which gives Dither::ordered with size 8.
void apply_dither(ReduceChoice& choice, const std::string& used, const std::string& value) {
    static constexpr Dither dithers[] = {Dither::none,    Dither::error_diffusion, Dither::ordered, Dither::ordered,
                                         Dither::ordered, Dither::ordered,         Dither::compact};
    // A bare "ordered" (position 2) gets 4, the same as "ordered=4". The words that are not
    // ordered carry 4 as well, the default of ReduceChoice.
    static constexpr int sizes[] = {4, 4, 4, 2, 4, 8, 4};
    // k indexes both arrays without a further check, so it has to lie from 0 to 6.
    const size_t k = host::one_of(used, value, dither_words);
    choice.dither = dithers[k];
    choice.ordered_size = sizes[k];
    // Tells an explicit "none" from no choice at all; without it chosen_dither would judge the
    // picture and could override the user.
    choice.dither_given = true;
}

}  // namespace

// The handlers hold choice by reference, so it must outlive the use of table; most_colours is
// captured by value.
void add_reduce_options(host::OptionTable& table, ReduceChoice& choice, int most_colours) {
    table.push_back({{"reduce"}, 0, host::Takes::optional_value, "DITHER",
                     "reduce a picture that is not indexed or has too many\n"
                     "colours (DITHER as with --dither)",
                     [&choice](const std::string& used, const std::string& value) {
                         choice.reduce = true;
                         // A bare --reduce leaves the dither fields alone: a --dither handled
                         // earlier keeps its effect, and with none given chosen_dither decides
                         // from the picture.
                         if (!value.empty()) apply_dither(choice, used, value);
                     },
                     dither_words});
    table.push_back({{"dither"}, 0, host::Takes::value, "DITHER",
                     "with --reduce: none, diffuse (error diffusion),\n"
                     "ordered[=2|4|8] (a Bayer pattern, 4 x 4 unless given)\n"
                     "or compact (diffusion that makes smaller files); the\n"
                     "default is none for a picture of few colours (pixel\n"
                     "art, a screenshot) and diffuse for one of many",
                     [&choice](const std::string& used, const std::string& value) { apply_dither(choice, used, value); },
                     {}});
    table.push_back({{"palette"}, 0, host::Takes::value, "PALETTE",
                     "with --reduce: onto a fixed palette, default (the\n"
                     "analog default), digital8 (the digital 8 colours) or\n"
                     "a file: a .rgb, a GIMP .gpl, a JASC .pal or an\n"
                     "indexed PNG's palette",
                     [&choice](const std::string& used, const std::string& value) {
                         // An empty palette_name means "none named" in the checks, the loading and
                         // the settings, so an empty value would otherwise be dropped without a
                         // word.
                         if (value.empty()) throw host::UsageError(used + " wants a palette");
                         choice.palette_name = value;
                     }});
    // With 0 the option does not exist and choice.colours stays 0, which reduce_settings takes as
    // the file's full number.
    if (most_colours > 0)
        table.push_back({{"colours", "colors"}, 0, host::Takes::value, "N",
                         most_colours > 16 ? "the colours of the Ku file: 16 or 256, or with\n"
                                             "--reduce any number from 2 to 256 (up to 16 make a\n"
                                             "16-colour file; default: 16 for a palette of up to\n"
                                             "16 entries, else 256)"
                                           : "with --reduce: at most N colours, 2 to 16",
                         [&choice, most_colours](const std::string& used, const std::string& value) {
                             // The lower bound of 2 also keeps 0 free to mean "not given".
                             choice.colours = host::whole_number(used, value, 2, most_colours);
                         }});
    table.push_back({{"exact"}, 0, host::Takes::nothing, "",
                     "an emulator's screenshot (1x, 2x or 3x, or 200 lines\n"
                     "doubled, levels x17 or x16) with its exact colour\n"
                     "numbers, or an error saying why it is not one",
                     [&choice](const std::string&, const std::string&) { choice.exact = true; }});
    table.push_back({{"aspect"}, 0, host::Takes::value, "4:3|1:1",
                     "the monitor the picture is made for: 4:3 squeezes it\n"
                     "to look right where 400 lines fill a 4:3 screen;\n"
                     "1:1 (the default) keeps square pixels",
                     [&choice](const std::string& used, const std::string& value) {
                         // Position 0 is "4:3", so "1:1" sets the flag back to false and the last
                         // --aspect handled wins.
                         choice.aspect_4_3 = host::one_of(used, value, {"4:3", "1:1"}) == 0;
                     }});
}

// Meant to run once the whole command line is handled, since --dither may stand before the
// --reduce it needs. --reduce=DITHER sets both flags and so passes.
void check_reduce_options(const ReduceChoice& choice) {
    if (choice.dither_given && !choice.reduce) throw host::UsageError("--dither goes with --reduce");
    if (!choice.palette_name.empty() && !choice.reduce) throw host::UsageError("--palette goes with --reduce");
    if (choice.exact && choice.reduce) throw host::UsageError("--exact takes the colours as they are: not with --reduce");
}

// Has to run before the choice is used for a reduction: reduce_settings only points at
// choice.palette and does not load it. *error is written only on failure.
bool load_reduce_palette(ReduceChoice& choice, std::string* error) {
    if (choice.palette_name.empty()) return true;
    // Built-in names come first, so a file called "default" needs a path such as ./default to be
    // read.
    if (builtin_palette(choice.palette_name, &choice.palette)) return true;
    std::string reason;
    if (!read_palette_file(choice.palette_name, &choice.palette, &reason)) {
        *error = choice.palette_name + ": " + reason;
        return false;
    }
    return true;
}

// The pixels are looked at only when no dither was given.
Dither chosen_dither(const ReduceChoice& choice, const uint8_t* rgb, size_t pixels) {
    if (choice.dither_given) return choice.dither;
    return few_coloured(rgb, pixels) ? Dither::none : Dither::error_diffusion;
}

// The result points into choice when a palette is named, so choice must stay alive and in place as
// long as the settings are used.
ReduceSettings reduce_settings(const ReduceChoice& choice, int file_colours, Dither dither) {
    ReduceSettings s;
    s.grid_4bit = file_colours <= 16;
    // The request is capped by what the file holds: --colours 100 gives 100 for a file of 256
    // colours but 16 for one of 16; without the option it is file_colours itself.
    s.colours = choice.colours > 0 ? std::min(choice.colours, file_colours) : file_colours;
    s.dither = dither;
    s.ordered_size = choice.ordered_size;
    s.palette = choice.palette_name.empty() ? nullptr : &choice.palette;
    return s;
}

}  // namespace imaging
