// SPDX-License-Identifier: MIT
// DOS memory blocks over the modelled conventional memory. The chain of
// memory control blocks lives in that memory itself, as on the real machine:
// a 16-byte header in front of each block (type 'M' or 'Z', owner word, size
// word in paragraphs), the next header right after the block's data.
//
// The chain comes from a file that other programs write, so every walk
// checks each header before it follows it: a type byte other than 'M' or 'Z'
// or a block running past the top of memory ends the walk with "memory
// control blocks destroyed", and no access ever leaves the 640 KB. Segments
// rise strictly along the chain, so every walk ends.
#include <algorithm>

#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/platform_internal.h"

namespace pc98 {

namespace {

constexpr uint32_t psp_size = 256;

uint8_t* memory_at(uint32_t linear) { return &machine().conventional[linear % conventional_size]; }

uint16_t read_word(uint32_t linear) {
    return static_cast<uint16_t>(*memory_at(linear) | (*memory_at(linear + 1) << 8));
}

void write_word(uint32_t linear, uint16_t value) {
    *memory_at(linear) = static_cast<uint8_t>(value);
    *memory_at(linear + 1) = static_cast<uint8_t>(value >> 8);
}

// An MCB header; valid only for segments below the top, which keeps all five
// bytes inside the conventional memory.
struct Mcb {
    uint16_t segment;
    uint8_t type() const { return *memory_at(segment * 16u); }
    uint16_t owner() const { return read_word(segment * 16u + 1); }
    uint16_t size() const { return read_word(segment * 16u + 3); }
    uint16_t next() const { return static_cast<uint16_t>(segment + 1 + size()); }
    void set_type(uint8_t t) const { *memory_at(segment * 16u) = t; }
    void set_owner(uint16_t o) const { write_word(segment * 16u + 1, o); }
    void set_size(uint16_t s) const { write_word(segment * 16u + 3, s); }
    bool last() const { return type() == mcb_type_last; }
};

uint16_t memory_top() {
    uint16_t top = machine().memory_top_segment;
    return top == 0 || top > conventional_top_segment ? conventional_top_segment : top;
}

uint16_t first_mcb() {
    uint16_t segment, offset;
    dos_list_of_lists(&segment, &offset);
    return read_word(segment * 16u + static_cast<uint16_t>(offset - 2));
}

// A header that can be trusted: below the top, of a known type, and with its
// block inside the memory.
bool sound(uint16_t segment, uint16_t top) {
    if (segment >= top) return false;
    Mcb b{segment};
    if (b.type() != mcb_type_middle && b.type() != mcb_type_last) return false;
    return uint32_t{segment} + 1 + b.size() <= top;
}

// Calls visit(block) for each block of the chain until it returns true.
// Returns 0 at the end of the chain or when visit stopped it, else
// dos_mcb_destroyed.
template <typename Visit>
uint16_t walk_chain(Visit visit) {
    uint16_t top = memory_top();
    uint16_t segment = first_mcb();
    for (;;) {
        if (!sound(segment, top)) return dos_mcb_destroyed;
        Mcb b{segment};
        if (visit(b)) return dos_ok;
        if (b.last()) return dos_ok;
        segment = b.next();
    }
}

// Splits block b after its first paragraphs; the rest becomes a block of
// its own with the given owner. b must be larger than paragraphs.
void split_block(Mcb b, uint16_t paragraphs, uint16_t rest_owner) {
    Mcb rest{static_cast<uint16_t>(b.segment + 1 + paragraphs)};
    rest.set_type(b.type());
    rest.set_owner(rest_owner);
    rest.set_size(static_cast<uint16_t>(b.size() - paragraphs - 1));
    b.set_type(mcb_type_middle);
    b.set_size(paragraphs);
}

uint16_t allocate_for(uint16_t paragraphs, uint16_t owner, uint16_t* segment, uint16_t* largest) {
    if (coalesce_free_blocks() != dos_ok) {
        if (largest) *largest = 0;
        return dos_mcb_destroyed;
    }
    uint16_t biggest = 0;
    bool found = false;
    uint16_t result = walk_chain([&](Mcb b) {
        if (b.owner() != 0) return false;
        biggest = std::max(biggest, b.size());
        if (b.size() < paragraphs) return false;
        if (b.size() > paragraphs) split_block(b, paragraphs, 0);
        b.set_owner(owner);
        *segment = static_cast<uint16_t>(b.segment + 1);
        found = true;
        return true;
    });
    if (result != dos_ok) {
        if (largest) *largest = 0;
        return result;
    }
    if (found) return dos_ok;
    if (largest) *largest = biggest;
    return dos_insufficient_memory;
}

// The block whose header is at segment, if the chain holds one there.
uint16_t find_block(uint16_t segment, bool* found) {
    *found = false;
    return walk_chain([&](Mcb b) {
        if (b.segment != segment) return b.segment > segment;
        *found = true;
        return true;
    });
}

}  // namespace

uint16_t coalesce_free_blocks() {
    const uint16_t top = memory_top();
    bool damaged = false;
    // Each free block takes in the free blocks right after it; the walk then
    // goes on after the merged block.
    const uint16_t walked = walk_chain([&](Mcb b) {
        while (b.owner() == 0 && !b.last()) {
            Mcb n{b.next()};
            if (!sound(n.segment, top)) {
                damaged = true;
                return true;
            }
            if (n.owner() != 0) break;
            b.set_size(static_cast<uint16_t>(b.size() + 1 + n.size()));
            b.set_type(n.type());
        }
        return false;
    });
    return damaged ? dos_mcb_destroyed : walked;
}

uint16_t free_blocks_of_owner(uint16_t owner) {
    uint16_t result = walk_chain([&](Mcb b) {
        if (b.owner() == owner) b.set_owner(0);
        return false;
    });
    if (result != dos_ok) return result;
    return coalesce_free_blocks();
}

uint16_t dos_allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* largest) {
    // Outside a program run (the machine tool loading a resident block) the
    // block belongs to DOS until its caller gives it an owner.
    uint16_t owner = machine().current_psp ? machine().current_psp : dos_owner_system;
    uint16_t got = 0;
    uint16_t result = allocate_for(paragraphs, owner, &got, largest);
    if (result == dos_ok && segment) *segment = got;
    return result;
}

uint16_t dos_free(uint16_t segment) {
    if (segment == 0) return dos_invalid_block;
    bool found = false;
    uint16_t result = find_block(static_cast<uint16_t>(segment - 1), &found);
    if (result != dos_ok) return result;
    if (!found) return dos_invalid_block;
    Mcb{static_cast<uint16_t>(segment - 1)}.set_owner(0);
    return coalesce_free_blocks();
}

uint8_t* dos_address(uint16_t segment, uint16_t offset) { return memory_at(segment * 16u + offset); }

uint16_t dos_walk_memory_blocks(const std::function<bool(const DosMemoryBlock&)>& visit) {
    return walk_chain([&](Mcb b) { return visit(DosMemoryBlock{b.segment, b.type(), b.owner(), b.size()}); });
}

void dos_list_of_lists(uint16_t* segment, uint16_t* offset) {
    const MachineState& m = machine();
    *segment = m.list_of_lists_segment;
    *offset = m.list_of_lists_offset;
}

uint16_t begin_process_memory() {
    MachineState& m = machine();
    // A run that died without ending (killed) left its blocks and its
    // reserved tail behind: DOS gives them back before the next run.
    if (m.current_psp != 0) free_blocks_of_owner(m.current_psp);
    if (m.run_reserved_segment != 0) end_process_memory();
    m.current_psp = 0;

    uint16_t psp = 0;
    uint16_t largest = 0;
    uint16_t result = allocate_for(program_block_paragraphs, dos_owner_system, &psp, &largest);
    if (result != dos_ok) return result;
    Mcb own{static_cast<uint16_t>(psp - 1)};
    own.set_owner(psp);  // a program's own block belongs to its PSP
    m.current_psp = psp;
    // The PSP starts the block, as DOS builds it: INT 20h, then the top of
    // memory. It also overwrites whatever a block freed there earlier held
    // (a resident driver's signature, say), which a walk of the chain would
    // otherwise find in the running program's own block.
    uint8_t* prefix = memory_at(psp * 16u);
    std::fill(prefix, prefix + psp_size, uint8_t{0});
    prefix[0] = 0xCD;
    prefix[1] = 0x20;
    write_word(psp * 16u + 2, memory_top());

    uint16_t limit = m.free_limit_paragraphs;
    if (limit != 0 && !own.last()) {
        Mcb after{own.next()};
        if (sound(after.segment, memory_top()) && after.owner() == 0 && after.size() > limit) {
            split_block(after, limit, dos_owner_system);
            m.run_reserved_segment = static_cast<uint16_t>(after.segment + 1 + limit);
        }
    }
    return dos_ok;
}

void end_process_memory() {
    MachineState& m = machine();
    if (m.current_psp != 0) free_blocks_of_owner(m.current_psp);
    if (m.run_reserved_segment != 0) {
        bool found = false;
        if (find_block(m.run_reserved_segment, &found) == dos_ok && found) {
            Mcb tail{m.run_reserved_segment};
            if (tail.owner() == dos_owner_system) tail.set_owner(0);
        }
        m.run_reserved_segment = 0;
    }
    coalesce_free_blocks();
    m.current_psp = 0;
}

}  // namespace pc98
