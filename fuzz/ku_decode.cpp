// libFuzzer target for the library's reader: arbitrary bytes through
// ku_read_header and ku_decode. Pictures whose pixels would take more than
// 16 MB are read for their header only, to keep each run short.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ku.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ku_header header;
    if (ku_read_header(data, size, &header) != KU_OK) return 0;
    if (uint64_t{header.width + 2} * header.height > (uint64_t{16} << 20)) return 0;
    // A stride one byte over the width, so that a row written too long is
    // seen by the sanitizer at the block's end.
    const size_t stride = header.width + 1;
    std::vector<uint8_t> pixels(stride * header.height - 1);
    const int error = ku_decode(data, size, &header, pixels.data(), stride);
    if (error == KU_OK) {
        for (uint8_t p : pixels)
            if (header.colours == 16 && p >= 16) std::abort();
    }
    return 0;
}
