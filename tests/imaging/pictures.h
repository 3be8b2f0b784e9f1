// SPDX-License-Identifier: MIT
// Generated test pictures for the colour reduction: a "photo" of smooth
// gradients, soft shapes and noise, and a "drawing" of flat areas and lines.
// Deterministic (a fixed linear congruential noise), RGB, rows top to bottom.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ku98::test {

inline uint8_t clamp_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

inline std::vector<uint8_t> make_photo(int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 16) & 0x7FFF) / 32767.0 - 0.5;
    };
    struct Blob {
        double x, y, radius, r, g, b;
    };
    const Blob blobs[] = {{0.3, 0.35, 0.18, 230, 120, 60},  {0.7, 0.3, 0.22, 60, 140, 210},
                          {0.5, 0.75, 0.25, 90, 190, 80},   {0.15, 0.8, 0.12, 240, 220, 120},
                          {0.85, 0.75, 0.15, 170, 70, 160}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            // sky-like vertical gradient with a warm horizon
            double r = 40 + 150 * v + 30 * u, g = 70 + 90 * v, b = 170 - 80 * v;
            for (const Blob& s : blobs) {
                const double d = std::hypot(u - s.x, (v - s.y) * height / width) / s.radius;
                const double a = std::exp(-d * d * 1.5);  // soft edge
                r = r * (1 - a) + s.r * a;
                g = g * (1 - a) + s.g * a;
                b = b * (1 - a) + s.b * a;
            }
            const double shade = 0.85 + 0.15 * std::sin(u * 9.0 + v * 4.0);
            const size_t i = (static_cast<size_t>(y) * width + x) * 3;
            rgb[i] = clamp_byte(r * shade + 12 * noise());
            rgb[i + 1] = clamp_byte(g * shade + 12 * noise());
            rgb[i + 2] = clamp_byte(b * shade + 12 * noise());
        }
    return rgb;
}

// Drawn at twice the size and averaged down, so that the edges are smoothed
// as a drawing program leaves them: flat areas, but many colours in between.
inline std::vector<uint8_t> make_drawing(int width, int height) {
    const int big_w = width * 2, big_h = height * 2;
    std::vector<uint8_t> big(static_cast<size_t>(big_w) * big_h * 3);
    auto put = [&](int x, int y, uint32_t c) {
        if (x < 0 || y < 0 || x >= big_w || y >= big_h) return;
        const size_t i = (static_cast<size_t>(y) * big_w + x) * 3;
        big[i] = static_cast<uint8_t>(c >> 16);
        big[i + 1] = static_cast<uint8_t>(c >> 8);
        big[i + 2] = static_cast<uint8_t>(c);
    };
    // Flat areas in colours off the 4-bit grid.
    const uint32_t fills[] = {0xF4EEDC, 0x3C78C8, 0xDC5A46, 0x5AB45A, 0xF0C83C,
                              0x8C64B4, 0x6E4628, 0xA0D2E6, 0xE696B4, 0x2D2D32};
    for (int y = 0; y < big_h; ++y)
        for (int x = 0; x < big_w; ++x) put(x, y, fills[0]);
    for (int k = 1; k < 10; ++k) {
        const int cx = (k * 197) % big_w, cy = (k * 123) % big_h, rad = 40 + (k * 29) % 100;
        for (int y = cy - rad; y <= cy + rad; ++y)
            for (int x = cx - rad; x <= cx + rad; ++x)
                if (k % 2 == 1 || (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad) put(x, y, fills[k]);
    }
    // Outlines in black and a few in red, three pixels wide at the large size.
    for (int k = 0; k < 12; ++k) {
        const int x0 = (k * 107) % big_w, y0 = (k * 63) % big_h;
        const int x1 = (k * 301 + 80) % big_w, y1 = (k * 179 + 140) % big_h;
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
        const uint32_t ink = k % 3 == 0 ? 0xC81E1E : 0x000000;
        for (int s = 0; s <= steps; ++s) {
            const int x = x0 + (x1 - x0) * s / steps, y = y0 + (y1 - y0) * s / steps;
            for (int d = -1; d <= 1; ++d) {
                put(x + d, y, ink);
                put(x, y + d, ink);
            }
        }
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        sum += big[((static_cast<size_t>(2 * y + dy)) * big_w + 2 * x + dx) * 3 + c];
                rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>((sum + 2) / 4);
            }
    return rgb;
}

// The picture as the eye sees it from a little way off: a 5 x 5 binomial blur
// in linear light. Dithered pictures are judged on this, since their single
// pixels are meant to differ from the original while their mix is not.
inline std::vector<uint8_t> seen_from_afar(const std::vector<uint8_t>& rgb, int width, int height) {
    auto to_linear = [](uint8_t c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    auto to_byte = [](double v) {
        v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        return clamp_byte(v * 255.0);
    };
    constexpr double weights[5] = {1, 4, 6, 4, 1};
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    std::vector<double> linear(rgb.size()), across(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) linear[i] = to_linear(rgb[i]);
    auto blur = [&](const std::vector<double>& from, std::vector<double>& to, bool vertical) {
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                for (size_t c = 0; c < 3; ++c) {
                    double sum = 0, total = 0;
                    for (int d = -2; d <= 2; ++d) {
                        const long px = static_cast<long>(x) + (vertical ? 0 : d);
                        const long py = static_cast<long>(y) + (vertical ? d : 0);
                        if (px < 0 || py < 0 || px >= width || py >= height) continue;
                        sum += weights[d + 2] * from[(static_cast<size_t>(py) * w + static_cast<size_t>(px)) * 3 + c];
                        total += weights[d + 2];
                    }
                    to[(y * w + x) * 3 + c] = sum / total;
                }
    };
    blur(linear, across, false);
    blur(across, linear, true);
    std::vector<uint8_t> out(rgb.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = to_byte(linear[i]);
    return out;
}

}  // namespace ku98::test
