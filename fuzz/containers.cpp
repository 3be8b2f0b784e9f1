// SPDX-License-Identifier: MIT
// Any bytes as a container: told apart, written into, opened, every entry
// read, and the containers inside walked into, as kuconv does with a file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "containers/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const containers::Bytes bytes = containers::Bytes::copy_of(std::vector<uint8_t>(data, data + size));
    containers::detect(bytes);
    // Writing into the bytes as a disk image: the FAT and the root folder
    // it changes are outside data too.
    containers::NewFile file;
    std::string name_error;
    if (containers::dos_name("PICTURE.KU", &file, &name_error)) {
        file.data.assign(3000, 0x4B);
        std::vector<uint8_t> changed;
        std::string write_error;
        containers::add_files(bytes, {file}, &changed, &write_error);
    }
    containers::Container c;
    std::string error;
    if (!containers::open(bytes, "fuzz", &c, &error)) return 0;
    containers::walk(
        c, nullptr, [](const containers::Found&) {}, [](const std::vector<std::string>&, const std::string&) {},
        uint64_t(1) << 24);
    return 0;
}
