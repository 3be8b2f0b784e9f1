// SPDX-License-Identifier: MIT
// Any bytes as a FAT volume (the BPB, or the standard floppy layout that
// replaces a missing one): listed, and every file read through its chain.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "containers/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace containers::detail;
    const containers::Bytes bytes = containers::Bytes::copy_of(std::vector<uint8_t>(data, data + size));
    Fat fat;
    std::string error;
    if (!fat_open(bytes, &fat, &error)) return 0;
    std::vector<containers::Entry> entries;
    std::vector<std::string> problems;
    fat_list(fat, 0, "", "", &entries, &problems);
    for (const containers::Entry& e : entries) {
        if (e.is_folder()) continue;
        containers::Bytes out;
        fat_read(fat, e, &out, &error, uint64_t(1) << 24);
    }
    return 0;
}
