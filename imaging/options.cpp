// The shared options of picture making and their checks.
#include "imaging/options.h"

namespace imaging {
namespace {

const std::vector<std::string> dither_words{"none", "diffuse"};
constexpr Dither dithers[] = {Dither::none, Dither::error_diffusion};

}  // namespace

void add_reduce_options(host::OptionTable& table, ReduceChoice& choice) {
    table.push_back({{"reduce"}, 0, host::Takes::optional_value, "DITHER",
                     "reduce a picture that is not indexed or has too many\n"
                     "colours (DITHER as with --dither)",
                     [&choice](const std::string& used, const std::string& value) {
                         choice.reduce = true;
                         if (value.empty()) return;
                         choice.dither = dithers[host::one_of(used, value, dither_words)];
                         choice.dither_given = true;
                     },
                     dither_words});
    table.push_back({{"dither"}, 0, host::Takes::value, "none|diffuse",
                     "with --reduce: no dither (the default) or error\n"
                     "diffusion",
                     [&choice](const std::string& used, const std::string& value) {
                         choice.dither = dithers[host::one_of(used, value, dither_words)];
                         choice.dither_given = true;
                     },
                     {}});
}

void check_reduce_options(const ReduceChoice& choice) {
    if (choice.dither_given && !choice.reduce) throw host::UsageError("--dither goes with --reduce");
}

}  // namespace imaging
