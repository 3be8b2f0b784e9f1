// SPDX-License-Identifier: MIT
// Crafts Ku bit streams by hand for tests: bits most significant first, and
// the codes of the format (position, length, colour indices) by name.
#pragma once

#include <cstdint>
#include <vector>

namespace ku98::test {

class BitWriter {
public:
    void bit(uint32_t b) {
        if (used_ == 0) bytes_.push_back(0);
        if (b & 1) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80 >> used_));
        used_ = (used_ + 1) & 7;
    }
    // The low n bits of value, the highest first (n from 0 to 32).
    void bits(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) bit(value >> i);
    }
    void zeros(int n) {
        for (int i = 0; i < n; ++i) bit(0);
    }
    void byte(uint8_t b) { bits(b, 8); }

    // 00, 01, 10, 110, 111
    void position(uint32_t code) {
        if (code < 3) {
            bits(code, 2);
        } else {
            bits(code == 3 ? 6 : 7, 3);
        }
    }
    // k one bits, a zero, k payload bits: 2^k + payload.
    void length(uint32_t value) {
        int k = 0;
        while ((value >> (k + 1)) != 0) ++k;
        for (int i = 0; i < k; ++i) bit(1);
        bit(0);
        bits(value - (uint32_t{1} << k), k);
    }
    void colour16(uint32_t index) {
        if (index < 2) {
            bit(1), bit(index);
        } else if (index < 4) {
            bits(0, 2), bit(index - 2);
        } else if (index < 8) {
            bits(2, 3), bits(index - 4, 2);
        } else {
            bits(3, 3), bits(index - 8, 3);
        }
    }
    void colour256(uint32_t index) {
        if (index < 8) {
            colour16(index);
            return;
        }
        bits(3, 3);
        int j = 0;
        while ((index >> (j + 4)) != 0) ++j;  // 8..15 j=0, 16..31 j=1, ...
        for (int i = 0; i < j; ++i) bit(1);
        if (j < 4) bit(0);
        bits(index - (uint32_t{1} << (j + 3)), j + 3);
    }

    size_t bit_count() const { return bytes_.size() * 8 - (used_ == 0 ? 0 : 8 - used_); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int used_ = 0;  // bits used in the last byte, 0 when it is full
};

}  // namespace ku98::test
