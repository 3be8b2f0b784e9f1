// DOS memory blocks for the drivers.
#pragma once

#include <cstdint>

namespace ku98 {

// A block in the modelled conventional memory: its segment and host address.
struct DosBlock {
    uint16_t segment;  // 0 for none
    uint8_t* address;  // null for none
};

// The largest block DOS can give less 20 paragraphs; its size in bytes goes
// to *size. A block with segment 0 when DOS refuses.
DosBlock alloc_largest_block(uint32_t* size);
// A block of count bytes rounded up to whole paragraphs, or none.
DosBlock alloc_block(uint32_t count);
void free_block(uint16_t segment);

}  // namespace ku98
