// SPDX-License-Identifier: MIT
// The native side of the web page's decode benchmark: times ku_decode and
// the page's own entry, web_decode_rgba (decode and palette to RGBA),
// compiled for this machine, on the same files the browser decodes; the
// entry also cold, after other memory has pushed the decode's own out of
// the caches.
//
//   web_native_decode ROUNDS FILE...
//
// prints one line a file: its name, its number of colours, then the median
// milliseconds of ku_decode, the entry and the entry cold.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "codec/ku.h"

extern "C" int web_decode_rgba(const uint8_t* data, size_t size, uint8_t* rgba, size_t rgba_size, size_t* offset);

namespace {

// Memory written and read between cold decodes, so that the decode finds
// none of its own in the processor's caches below the shared last level,
// as the page's decode does after the browser's work since the last one.
std::vector<uint8_t> other(8u << 20);

void evict_caches()
{
    for (size_t i = 0; i < other.size(); i += 64) {
        other[i] = static_cast<uint8_t>(other[i] + 1);
    }
}

template <typename Step>
double median_milliseconds(int rounds, Step step, bool cold = false)
{
    std::vector<double> times;
    // One decode first, untimed, so that the buffers are paged in and the
    // caches warm, as they are for the rounds after it.
    if (step() != KU_OK) {
        std::fprintf(stderr, "web_native_decode: the decode failed\n");
        std::exit(1);
    }
    for (int i = 0; i < rounds; i++) {
        if (cold) {
            evict_caches();
        }
        const auto start = std::chrono::steady_clock::now();
        if (step() != KU_OK) {
            std::fprintf(stderr, "web_native_decode: the decode failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: web_native_decode ROUNDS FILE...\n");
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    for (int f = 2; f < argc; f++) {
        std::ifstream in(argv[f], std::ios::binary);
        const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ku_header header;
        if (ku_read_header(file.data(), file.size(), &header) != KU_OK) {
            std::fprintf(stderr, "web_native_decode: %s is not a Ku file\n", argv[f]);
            return 1;
        }
        std::vector<uint8_t> pixels(size_t{header.width} * header.height);
        std::vector<uint8_t> rgba(pixels.size() * 4);
        const double decode = median_milliseconds(rounds, [&] {
            return ku_decode(file.data(), file.size(), &header, pixels.data(), header.width);
        });
        const double entry = median_milliseconds(rounds, [&] {
            size_t offset = 0;
            return web_decode_rgba(file.data(), file.size(), rgba.data(), rgba.size(), &offset);
        });
        const double cold_entry = median_milliseconds(
            rounds,
            [&] {
                size_t offset = 0;
                return web_decode_rgba(file.data(), file.size(), rgba.data(), rgba.size(), &offset);
            },
            true);
        std::printf("%s %u %.4f %.4f %.4f\n", argv[f], header.colours, decode, entry, cold_entry);
    }
    return 0;
}
