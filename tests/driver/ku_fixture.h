// SPDX-License-Identifier: MIT
// Small Ku files for the driver and palette tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ku98::test {

// The stream of an 8 x 1 picture of colour 0, as a save writes it.
inline const std::vector<uint8_t> tiny_stream = {0xA2, 0x94, 0x00, 0x00, 0x00, 0x00};

// A Ku file: magic, comment, 1Ah, 00h, mode, aspect 0,0, bits per pixel,
// "PC98", the extension, width, height, the palette bytes (mode 00h) and the
// stream.
inline std::vector<uint8_t> ku_file(const std::string& comment, uint8_t bits_per_pixel,
                                    const std::vector<uint8_t>& palette, uint16_t width = 8,
                                    uint16_t height = 1, const std::vector<uint8_t>& stream = tiny_stream,
                                    const std::vector<uint8_t>& extension = {}) {
    std::vector<uint8_t> bytes;
    bytes.reserve(32 + comment.size() + extension.size() + palette.size() + stream.size());
    bytes.push_back('K');
    bytes.push_back('u');
    for (char c : comment) bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0x1A);
    bytes.push_back(0x00);
    bytes.push_back(palette.empty() ? 0x80 : 0x00);
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.push_back(bits_per_pixel);
    for (char c : std::string("PC98")) bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(extension.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(extension.size()));
    bytes.insert(bytes.end(), extension.begin(), extension.end());
    bytes.push_back(static_cast<uint8_t>(width >> 8));
    bytes.push_back(static_cast<uint8_t>(width));
    bytes.push_back(static_cast<uint8_t>(height >> 8));
    bytes.push_back(static_cast<uint8_t>(height));
    bytes.insert(bytes.end(), palette.begin(), palette.end());
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

// The tiny 16-colour picture without a palette.
inline std::vector<uint8_t> tiny_ku(const std::string& comment) { return ku_file(comment, 4, {}); }

// The same with a position record placing it at x, y.
inline std::vector<uint8_t> tiny_ku_at(const std::string& comment, uint16_t x, uint16_t y) {
    return ku_file(comment, 4, {}, 8, 1, tiny_stream,
                   {1, static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x), static_cast<uint8_t>(y >> 8),
                    static_cast<uint8_t>(y)});
}

}  // namespace ku98::test
