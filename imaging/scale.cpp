// SPDX-License-Identifier: MIT
// Scaling down by area: each new pixel covers a rectangle of the old
// picture, and takes the mean of what lies in it. The two directions are
// done one after the other, in linear light.
#include "imaging/scale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>

namespace imaging {

namespace {

// One old pixel and the share of a new pixel that it gives.
struct Tap {
    int source;
    float weight;
};

// For each of the `to` new pixels along a side of `from` old ones, the old
// pixels it covers and their shares, which add up to 1.
std::vector<std::vector<Tap>> taps_for(int from, int to) {
    std::vector<std::vector<Tap>> taps(static_cast<size_t>(to));
    const double step = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double start = i * step, end = std::min(static_cast<double>(from), (i + 1) * step);
        for (int s = static_cast<int>(start); s < from && s < end; ++s) {
            const double covered = std::min(end, s + 1.0) - std::max(start, static_cast<double>(s));
            if (covered > 0) taps[static_cast<size_t>(i)].push_back(Tap{s, static_cast<float>(covered / step)});
        }
    }
    return taps;
}

std::array<float, 256> linear_levels() {
    std::array<float, 256> levels{};
    for (int v = 0; v < 256; ++v) {
        const float c = static_cast<float>(v) / 255.0f;
        levels[static_cast<size_t>(v)] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return levels;
}

uint8_t to_srgb_byte(float linear) {
    const float c = std::clamp(linear, 0.0f, 1.0f);
    const float srgb = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return static_cast<uint8_t>(std::lround(srgb * 255.0f));
}

}  // namespace

void fitted_size(int width, int height, int max_width, int max_height, int* fitted_width, int* fitted_height) {
    if (width <= max_width && height <= max_height) {
        *fitted_width = width;
        *fitted_height = height;
        return;
    }
    const double scale = std::min(static_cast<double>(max_width) / width, static_cast<double>(max_height) / height);
    *fitted_width = std::clamp(static_cast<int>(std::lround(width * scale)), 1, max_width);
    *fitted_height = std::clamp(static_cast<int>(std::lround(height * scale)), 1, max_height);
}

ScaledPicture scale_to_size(const uint8_t* rgb, int width, int height, int new_width, int new_height) {
    ScaledPicture out;
    if (width <= 0 || height <= 0 || new_width <= 0 || new_height <= 0) return out;
    out.width = new_width;
    out.height = new_height;
    const size_t old_width = static_cast<size_t>(width), nw = static_cast<size_t>(new_width);
    if (new_width == width && new_height == height) {
        out.rgb.assign(rgb, rgb + old_width * static_cast<size_t>(height) * 3);
        return out;
    }
    static const std::array<float, 256> linear = linear_levels();
    const auto across = taps_for(width, new_width);
    const auto down = taps_for(height, new_height);

    // Across: every old row becomes a row of the new width.
    std::vector<float> rows(static_cast<size_t>(height) * nw * 3);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        const uint8_t* row = rgb + y * old_width * 3;
        float* to = rows.data() + y * nw * 3;
        for (size_t x = 0; x < nw; ++x) {
            float sum[3] = {0, 0, 0};
            for (const Tap& tap : across[x])
                for (size_t c = 0; c < 3; ++c) sum[c] += tap.weight * linear[row[static_cast<size_t>(tap.source) * 3 + c]];
            for (size_t c = 0; c < 3; ++c) to[x * 3 + c] = sum[c];
        }
    }

    // Down: the new rows from the rows made across.
    out.rgb.resize(nw * static_cast<size_t>(new_height) * 3);
    for (size_t y = 0; y < static_cast<size_t>(new_height); ++y) {
        for (size_t i = 0; i < nw * 3; ++i) {
            float sum = 0;
            for (const Tap& tap : down[y]) sum += tap.weight * rows[static_cast<size_t>(tap.source) * nw * 3 + i];
            out.rgb[y * nw * 3 + i] = to_srgb_byte(sum);
        }
    }
    return out;
}

ScaledPicture scale_to_fit(const uint8_t* rgb, int width, int height, int max_width, int max_height) {
    int w = 0, h = 0;
    if (width <= 0 || height <= 0) return ScaledPicture{};
    fitted_size(width, height, max_width, max_height, &w, &h);
    return scale_to_size(rgb, width, height, w, h);
}

bool scale_down_whole(const uint8_t* rgb, int width, int height, int max_width, int max_height, ScaledPicture* out) {
    if (width <= 0 || height <= 0 || (width <= max_width && height <= max_height)) return false;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    // The block size: every change of colour along a row, and every row
    // unlike the one above, falls on a multiple of it.
    size_t block = std::gcd(w, h);
    for (size_t y = 0; y < h && block > 1; ++y) {
        const uint8_t* row = rgb + y * w * 3;
        if (y > 0 && std::memcmp(row, row - w * 3, w * 3) != 0) block = std::gcd(block, y);
        for (size_t x = 1; x < w && block > 1; ++x)
            if (std::memcmp(row + x * 3, row + (x - 1) * 3, 3) != 0) block = std::gcd(block, x);
    }
    // The smallest whole step down, a divisor of the block, that fits.
    for (size_t d = 2; d <= block; ++d) {
        if (block % d != 0 || w / d > static_cast<size_t>(max_width) || h / d > static_cast<size_t>(max_height))
            continue;
        out->width = static_cast<int>(w / d);
        out->height = static_cast<int>(h / d);
        out->rgb.resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 3);
        for (size_t y = 0; y < static_cast<size_t>(out->height); ++y)
            for (size_t x = 0; x < static_cast<size_t>(out->width); ++x)
                std::memcpy(&out->rgb[(y * static_cast<size_t>(out->width) + x) * 3], rgb + ((y * d) * w + x * d) * 3, 3);
        return true;
    }
    return false;
}

}  // namespace imaging
