// SPDX-License-Identifier: MIT
// DOS memory blocks for the load and save drivers, counted in paragraphs of
// 16 bytes; every block begins at offset 0 of its segment.
#include "runtime/memory.h"

#include "platform/dos.h"

namespace ku98 {

namespace {

constexpr uint16_t largest_request = 0xFFFF;
// Paragraphs left free below the largest block, for DOS's own later needs.
constexpr uint16_t reserve_paragraphs = 20;

DosBlock block_at(uint16_t segment) { return DosBlock{segment, pc98::dos_address(segment, 0)}; }

}  // namespace

DosBlock alloc_largest_block(uint32_t* size) {
    uint16_t segment = 0;
    uint16_t largest = 0;
    if (pc98::dos_allocate(largest_request, &segment, &largest) == pc98::dos_ok) {
        // A memory large enough to give the whole request: that block is the
        // largest one; give it back and carve from its size. Should DOS
        // refuse to free it, the request below fails and finds no memory.
        static_cast<void>(pc98::dos_free(segment));
        largest = largest_request;
    }
    // Fewer than 20 paragraphs wrap to a request DOS refuses.
    auto paragraphs = static_cast<uint16_t>(largest - reserve_paragraphs);
    *size = static_cast<uint32_t>(paragraphs) * 16;
    if (pc98::dos_allocate(paragraphs, &segment, &largest) != pc98::dos_ok) return DosBlock{0, nullptr};
    return block_at(segment);
}

DosBlock alloc_block(uint32_t count) {
    uint32_t paragraphs = count / 16 + (count % 16 != 0 ? 1 : 0);
    // DOS counts a request in 16 bits; a larger one cannot be had.
    if (paragraphs > 0xFFFF) return DosBlock{0, nullptr};
    uint16_t segment = 0;
    uint16_t largest = 0;
    if (pc98::dos_allocate(static_cast<uint16_t>(paragraphs), &segment, &largest) != pc98::dos_ok)
        return DosBlock{0, nullptr};
    return block_at(segment);
}

// DOS refuses only a segment that is no block of its own, which the drivers
// never hand in; the run has nothing to do about it.
void free_block(uint16_t segment) { static_cast<void>(pc98::dos_free(segment)); }

}  // namespace ku98
