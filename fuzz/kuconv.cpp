// SPDX-License-Identifier: MIT
// Arbitrary bytes as an input of kuconv: read as a Ku file (to PNG, as a
// thumbnail, its header facts) and as a PNG (to Ku, exact and reduced), and
// its text through the comment conversions. Nothing may crash or read out
// of bounds, and nothing printable may carry a control character.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/scratch.h"
#include "apps/kuconv/convert.h"
#include "apps/kuconv/text.h"

namespace {

std::string path(const char* name) {
    static const Scratch scratch("kuconv-fuzz");
    return scratch.folder.empty() ? std::string() : scratch.folder + "/" + name;
}

void check_printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_printable(kuconv::printable(text));
    check_printable(kuconv::json_string(text));
    check_printable(kuconv::printable(kuconv::cp932_to_utf8(data, size)));
    size_t lost = 0;
    kuconv::utf8_to_cp932(text, &lost);

    static const std::string in = path("in"), out = path("out");
    if (in.empty()) return 0;
    std::FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::string line;
    if (kuconv::describe(in, true, &line).ok) check_printable(line);
    kuconv::ku_to_png(in, out, kuconv::Options{});
    kuconv::thumbnail(in, out, 48);
    kuconv::png_to_ku(in, out, kuconv::Options{});
    kuconv::Options reduce;
    reduce.reduction.reduce = true;
    reduce.reduction.dither = size % 3 == 0   ? imaging::Dither::none
                              : size % 3 == 1 ? imaging::Dither::error_diffusion
                                              : imaging::Dither::compact;
    reduce.reduction.dither_given = true;
    reduce.colours = 256;
    kuconv::png_to_ku(in, out, reduce);
    return 0;
}
