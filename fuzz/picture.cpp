// SPDX-License-Identifier: MIT
// Arbitrary bytes as a JPEG, WebP, GIF, BMP or TIFF file (the format comes
// from the first bytes, so the seeds steer each reader): every reader must
// refuse what it cannot read with a reason, keep to the size limits, and
// never read or write out of bounds.
#include <cstdint>
#include <string>

#include "imaging/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imaging::PictureLimits limits;
    limits.max_width = 4096;
    limits.max_height = 4096;
    limits.max_pixels = 1 << 20;
    imaging::Picture picture;
    std::string error;
    const auto form = size % 3 == 0 ? imaging::PictureForm::indexed
                      : size % 3 == 1 ? imaging::PictureForm::rgb
                                      : imaging::PictureForm::natural;
    const imaging::PictureStatus status = imaging::read_picture_data(data, size, limits, form, &picture, &error);
    if (status == imaging::PictureStatus::ok) {
        const size_t pixels = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
        if (picture.indexed ? picture.index.size() != pixels : picture.rgb.size() != pixels * 3) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
