// Any bytes as a container: told apart, opened, every entry read, and the
// containers inside walked into, as kuconv does with a file it is given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "containers/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const containers::Bytes bytes = containers::Bytes::copy_of(std::vector<uint8_t>(data, data + size));
    containers::detect(bytes);
    containers::Container c;
    std::string error;
    if (!containers::open(bytes, "fuzz", &c, &error)) return 0;
    containers::walk(
        c, nullptr, [](const containers::Found&) {}, [](const std::vector<std::string>&, const std::string&) {},
        uint64_t(1) << 24);
    return 0;
}
