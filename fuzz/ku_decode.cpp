// SPDX-License-Identifier: MIT
// libFuzzer target for the library's reader: arbitrary bytes through
// ku_read_header and ku_decode_ex. Pictures whose pixels would take more
// than 16 MB are read for their header only, to keep each run short. A
// fault's offset lies in the data, or just past it when the data ends too
// soon; a fault in the header is found before its end, a length code that
// is too long inside the data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ku.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ku_header header;
    const int header_error = ku_read_header(data, size, &header);
    if (header_error == KU_ERROR_ARGUMENT) return 0;
    if (header_error != KU_OK) {
        size_t offset = KU_NO_OFFSET;
        if (ku_decode_ex(data, size, &header, nullptr, 0, &offset) != header_error) std::abort();
        if (header_error == KU_ERROR_HEADER_TRUNCATED ? offset != size : offset >= size) std::abort();
        return 0;
    }
    if (uint64_t{header.width + 2} * header.height > (uint64_t{16} << 20)) return 0;
    // A stride one byte over the width, so that a row written too long is
    // seen by the sanitizer at the block's end.
    const size_t stride = header.width + 1;
    std::vector<uint8_t> pixels(stride * header.height - 1);
    size_t offset = 0;
    const int error = ku_decode_ex(data, size, &header, pixels.data(), stride, &offset);
    if (error == KU_ERROR_STREAM_TRUNCATED ? offset != size
        : error == KU_ERROR_LENGTH_CODE     ? offset >= size
                                            : offset != KU_NO_OFFSET)
        std::abort();
    if (error == KU_OK) {
        for (uint8_t p : pixels)
            if (header.colours == 16 && p >= 16) std::abort();
    }
    return 0;
}
