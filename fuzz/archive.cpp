// SPDX-License-Identifier: MIT
// Any bytes as an archive through libarchive: listed, every member read in
// one pass and the first one again on its own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "containers/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace containers::detail;
    const containers::Bytes bytes = containers::Bytes::copy_of(std::vector<uint8_t>(data, data + size));
    if (!is_archive(bytes)) return 0;
    std::vector<containers::Entry> entries;
    std::string format, error;
    if (!archive_list(bytes, &format, &entries, &error)) return 0;
    auto ignore = [](const containers::Entry&, const containers::Bytes*, const std::string&) { return true; };
    archive_read(bytes, entries, uint64_t(1) << 24, false, 0, ignore);
    if (!entries.empty()) archive_read(bytes, entries, uint64_t(1) << 24, true, entries[0].locator, ignore);
    return 0;
}
