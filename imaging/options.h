// The options of picture making that kuconv and `pc98 import` share,
// defined once so that both take them in the same spelling and with the
// same help: how a picture with too many colours is reduced.
#pragma once

#include "host/command_line.h"
#include "imaging/quantize.h"

namespace imaging {

struct ReduceChoice {
    bool reduce = false;           // reduce a picture whose colours do not fit
    Dither dither = Dither::none;  // the reduction's dither
    bool dither_given = false;
};

// --reduce[=none|diffuse] and --dither none|diffuse, appended to table.
void add_reduce_options(host::OptionTable& table, ReduceChoice& choice);

// The combinations the options refuse: --dither without --reduce. Throws
// host::UsageError.
void check_reduce_options(const ReduceChoice& choice);

}  // namespace imaging
