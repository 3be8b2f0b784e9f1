// SPDX-License-Identifier: MIT
// Pictures for the save tests: rectangles of colour numbers put on and read
// back from the planes of a page, generated pictures of several kinds, and a
// bit string builder for expected streams.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/hardware.h"
#include "platform/machine.h"

namespace ku98::test {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // colour numbers, line by line

    Picture() = default;
    Picture(uint32_t w, uint32_t h, uint8_t colour = 0) : width(w), height(h), pixels(size_t{w} * h, colour) {}
    uint8_t& at(uint32_t x, uint32_t y) { return pixels[size_t{y} * width + x]; }
    uint8_t at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

// Area lines from 400 on go to page 1 at line y - 400, as a save of more than
// one page reads them.
inline void put_picture(const Picture& picture, uint32_t origin_x, uint32_t origin_y, int page = 0) {
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint32_t area_line = origin_y + y;
        const int on_page = area_line >= pc98::screen_height ? page + 1 : page;
        const uint32_t line = area_line % pc98::screen_height;
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint32_t column = origin_x + x;
            const uint32_t offset = line * pc98::plane_line_bytes + column / 8;
            const auto bit = static_cast<uint8_t>(0x80u >> (column % 8));
            for (int plane = 0; plane < pc98::plane_count; ++plane) {
                uint8_t* byte = pc98::page_plane(on_page, plane) + offset;
                if ((picture.at(x, y) >> plane) & 1)
                    *byte = static_cast<uint8_t>(*byte | bit);
                else
                    *byte = static_cast<uint8_t>(*byte & ~bit);
            }
        }
    }
}

inline Picture read_picture(uint32_t origin_x, uint32_t origin_y, uint32_t width, uint32_t height, int planes = 4,
                            int page = 0) {
    Picture picture(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t area_line = origin_y + y;
        const int on_page = area_line >= pc98::screen_height ? page + 1 : page;
        const uint32_t line = area_line % pc98::screen_height;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t column = origin_x + x;
            const uint32_t offset = line * pc98::plane_line_bytes + column / 8;
            uint8_t colour = 0;
            for (int plane = 0; plane < planes; ++plane)
                if (pc98::page_plane(on_page, plane)[offset] & (0x80u >> (column % 8)))
                    colour = static_cast<uint8_t>(colour | (1u << plane));
            picture.at(x, y) = colour;
        }
    }
    return picture;
}

inline void clear_planes() {
    for (int page = 0; page < pc98::page_count; ++page)
        for (int plane = 0; plane < pc98::plane_count; ++plane)
            std::fill_n(pc98::page_plane(page, plane), pc98::plane_size, uint8_t{0});
}

inline Picture noise_picture(uint32_t width, uint32_t height, unsigned colours, std::mt19937& rng) {
    Picture picture(width, height);
    for (auto& p : picture.pixels) p = static_cast<uint8_t>(rng() % colours);
    return picture;
}

// Lines of several kinds, so that every position code finds runs: noise,
// flat spans, the line above (also shifted by one pixel either way), the
// line two up, short repeating patterns, and scattered changes.
inline Picture structured_picture(uint32_t width, uint32_t height, unsigned colours, std::mt19937& rng) {
    Picture picture(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        const auto kind = static_cast<unsigned>(rng() % 7);
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t c = static_cast<uint8_t>(rng() % colours);
            switch (kind) {
                case 0: break;
                case 1: c = x > 0 && rng() % 8 != 0 ? picture.at(x - 1, y) : c; break;
                case 2: if (y > 0) c = picture.at(x, y - 1); break;
                case 3: if (y > 0 && x + 1 < width) c = picture.at(x + 1, y - 1); break;
                case 4: if (y > 0 && x > 0) c = picture.at(x - 1, y - 1); break;
                case 5: if (y > 1) c = picture.at(x, y - 2); break;
                case 6: if (x >= 4) c = picture.at(x - (rng() % 2 ? 2 : 4), y); break;
            }
            if (rng() % 32 == 0) c = static_cast<uint8_t>(rng() % colours);
            picture.at(x, y) = c;
        }
    }
    return picture;
}

// Bits written as text ("10 0 101"), blanks ignored, with numeric fields.
struct BitString {
    std::string bits;
    BitString& add(const std::string& text) {
        for (char c : text)
            if (c == '0' || c == '1') bits += c;
        return *this;
    }
    BitString& add(int count, uint64_t value) {
        for (int i = count - 1; i >= 0; --i) bits += ((value >> i) & 1) ? '1' : '0';
        return *this;
    }
    BitString& zeros(int count) { return add(std::string(static_cast<size_t>(count), '0')); }
    // The bytes, the last one padded with zero bits.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1') out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80u >> (i % 8)));
        return out;
    }
};

}  // namespace ku98::test
