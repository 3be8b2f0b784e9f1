// SPDX-License-Identifier: MIT
// Arbitrary bytes as the PNG of `pc98 import`, exact, reduced and fitted:
// the import must refuse what it cannot take without touching the machine,
// and never read or write out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/machine.h"
#include "apps/pc98/machine_tool.h"

namespace {

std::string input_path() {
    static std::string path = "/tmp/ku98-fuzz-png-" + std::to_string(getpid()) + ".png";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool attached = false;
    if (!attached) {
        pc98::attach_fresh_machine();
        attached = true;
    }
    std::FILE* f = std::fopen(input_path().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::string error;
    pc98tool::ImportOptions exact;
    pc98tool::import_picture(input_path(), exact, &error);
    pc98tool::ImportOptions reduced;
    reduced.reduction.reduce = true;
    const imaging::Dither dithers[] = {imaging::Dither::none, imaging::Dither::error_diffusion, imaging::Dither::ordered};
    reduced.reduction.dither = dithers[size % 3];
    reduced.reduction.dither_given = true;
    pc98tool::import_picture(input_path(), reduced, &error);
    // Scaled down first: any size up to the limit of --fit.
    reduced.fit = true;
    reduced.tall = (size & 2) != 0;
    pc98tool::import_picture(input_path(), reduced, &error);
    return 0;
}
