// SPDX-License-Identifier: MIT
// Helpers of the display tests: an expected copy of both pages' planes that
// a test paints pixel by pixel, compared whole with the machine's planes, so
// that every byte a writer should not touch is checked as well.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "runtime/types.h"

namespace ku98::test {

inline constexpr uint8_t canary = 0x5A;

struct Pages {
    uint8_t plane[pc98::page_count][pc98::plane_count][pc98::plane_size];

    void fill(uint8_t value) { std::memset(plane, value, sizeof plane); }
    void paint(int page, uint32_t x, uint32_t y, uint8_t colour) {
        uint32_t at = y * 80 + x / 8;
        uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
        for (int k = 0; k < 4; ++k) {
            uint8_t& b = plane[page][k][at];
            b = static_cast<uint8_t>((colour >> k & 1) ? b | bit : b & ~bit);
        }
    }
    // Clears the 400 shown lines of a page, as the clear of a drawing page does.
    void clear_shown(int page) {
        for (int k = 0; k < 4; ++k) std::memset(plane[page][k], 0, 32000);
    }
};

// Both pages of the machine set to the value, and the same in `expected`.
inline void fill_machine(Pages& expected, uint8_t value) {
    expected.fill(value);
    std::memcpy(pc98::machine().vram, expected.plane, sizeof expected.plane);
}

// Compares every byte of both pages, naming the first difference.
inline ::testing::AssertionResult pages_equal(const Pages& expected) {
    const auto& vram = pc98::machine().vram;
    for (int page = 0; page < pc98::page_count; ++page) {
        for (int k = 0; k < pc98::plane_count; ++k) {
            for (uint32_t i = 0; i < pc98::plane_size; ++i) {
                if (vram[page][k][i] != expected.plane[page][k][i]) {
                    return ::testing::AssertionFailure()
                           << "page " << page << " plane " << k << " line " << i / 80 << " byte " << i % 80
                           << ": got " << int(vram[page][k][i]) << ", want " << int(expected.plane[page][k][i]);
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// A work block of exactly `paragraphs` paragraphs, held by the test.
inline void use_work_block(RunMemory& memory, std::vector<uint8_t>& block) {
    memory.work_block = block.data();
    memory.work_base = block.data();
    memory.work_paragraphs = static_cast<uint32_t>(block.size() / 16);
}

}  // namespace ku98::test
