// SPDX-License-Identifier: MIT
// The conversions of kuconv, one file at a time. Each reads its input whole,
// decodes or encodes it with libku, and replaces the output only when the
// new file is complete; on failure it leaves no output behind.
#pragma once

#include <string>
#include <vector>

#include "imaging/options.h"

namespace kuconv {

struct Options {
    bool stretch = false;         // Ku to PNG: the aspect applied to the pixels
    int colours = 0;              // PNG to Ku: 16 or 256; 0 chooses by the palette
    // PNG to Ku: whether and how a picture that does not fit is reduced
    // (reduction.colours, when given, is the entries it may use).
    imaging::ReduceChoice reduction;
    // PNG to Ku: the smallest stream the library finds, rather than the one
    // the PC-98 program's save writes for the same pixels.
    bool smallest = false;
    std::string provenance;       // Ku to PNG: where the picture came from, kept in the PNG
};

// What a conversion did. The texts name no file: the caller adds the name.
struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::string> notes;  // things a user should know about a conversion that worked
};

// png: a picture kuconv reads and writes; picture: one it only reads (JPEG,
// WebP, GIF, BMP, TIFF), which converts to a Ku file.
enum class Kind { unknown, ku, png, picture };

// A file's kind by its extension, in any case: ".Ku", ".png", or that of
// another picture format.
Kind kind_of(const std::string& name);

// The input's name with the other kind's extension (".png" or ".Ku").
std::string converted_name(const std::string& name, Kind kind);

Outcome ku_to_png(const std::string& in, const std::string& out, const Options& options);
// The same for a Ku file already read: in only names it.
Outcome ku_to_png(const std::string& in, std::vector<uint8_t> data, const std::string& out, const Options& options);
Outcome png_to_ku(const std::string& in, const std::string& out, const Options& options);

// A true-colour PNG of the Ku file in, with the aspect applied and scaled
// down to at most size pixels on its longer side.
Outcome thumbnail(const std::string& in, const std::string& out, int size);

// The header facts of a Ku file as one line of text or of JSON (no newline).
Outcome describe(const std::string& in, bool json, std::string* line);

}  // namespace kuconv
