// SPDX-License-Identifier: MIT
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
// The memory of the run: the work block in the modelled conventional memory,
// the buffers shared by the drivers, and what the decoder carves from the
// work block.
struct RunMemory {
    uint16_t work_segment;      // 0 until a block is obtained
    uint8_t* work_block;        // host address of the block's first byte
    uint32_t work_size;         // load mode: size in bytes
    // decoder entry
    uint8_t* work_base;         // first paragraph of the work block
    uint32_t work_paragraphs;   // paragraphs still free from work_base on
    uint16_t colour_table_segment;  // the 16-colour table's own DOS block, 0 when none
    uint8_t* colour_table;      // the ColourTable in use
    uint8_t* dither_table;      // the DitherTable, 4,096 bytes, or null
    uint16_t grcg_present;
    uint16_t lines_beyond_page;
};

DosBlock alloc_largest_block(uint32_t* size);
// A block of count bytes rounded up to whole paragraphs, or none.
DosBlock alloc_block(uint32_t count);
void free_block(uint16_t segment);

}  // namespace ku98
