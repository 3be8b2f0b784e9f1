// SPDX-License-Identifier: MIT
// The library's decode calls on 640 x 400 pictures, side by side with
// libpng on the same picture: ku_decode (its own work memory each call),
// ku_decode_into with the caller's work memory (no allocation), and the
// decoder object fed the file in pieces of 4096 bytes and of the whole file,
// for the cost of decoding as data arrives.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/support.h"
#include "codec/ku.h"

namespace {

using namespace ku98::bench;

// Both encodings of one picture, made together so that the Ku and libpng benchmarks decode the
// same pixels.
struct Made {
    std::vector<uint8_t> ku;
    std::vector<uint8_t> png;
};

// Encodes a picture on the first request and hands back the stored copy afterwards, because the
// benchmark library may call a function several times while it settles the iteration count. The
// key joins kind and colours, so "flat" with 16 gives "flat16". A returned reference holds until a
// later call adds a picture, as the growing vector may move its elements; each benchmark therefore
// calls this once, before its timed loop.
const Made& made(const std::string& kind, uint32_t colours) {
    static std::vector<std::pair<std::string, Made>> all;
    const std::string key = kind + std::to_string(colours);
    for (auto& [k, m] : all) {
        if (k == key) return m;
    }
    const Picture picture = decode_picture(kind, colours);
    all.emplace_back(key, Made{ku_file(picture), png_file(picture)});
    return all.back().second;
}

void whole(benchmark::State& state, const std::string& kind, uint32_t colours) {
    const Made& m = made(kind, colours);
    std::vector<uint8_t> pixels(width * height);
    ku_header h{};
    for (auto _ : state) {
        if (ku_decode(m.ku.data(), m.ku.size(), &h, pixels.data(), width) != KU_OK) state.SkipWithError("decode");
        benchmark::DoNotOptimize(pixels.data());
    }
}

void into(benchmark::State& state, const std::string& kind, uint32_t colours) {
    const Made& m = made(kind, colours);
    std::vector<uint8_t> pixels(width * height);
    ku_info info{};
    // The size has to be set before the call. The header read here then gives the work memory's
    // size, and both steps stay outside the timed loop.
    info.size = sizeof info;
    ku_read_info(m.ku.data(), m.ku.size(), &info, nullptr);
    std::vector<uint8_t> work(ku_decode_work_size(&info.header));
    for (auto _ : state) {
        if (ku_decode_into(m.ku.data(), m.ku.size(), &info, pixels.data(), width, pixels.size(), work.data(),
                           work.size(), nullptr) != KU_OK)
            state.SkipWithError("decode");
        benchmark::DoNotOptimize(pixels.data());
    }
}

struct Out {
    uint8_t* pixels;
};

// Row callback for the decoder object: y places the row, so row 2 of a 640-pixel picture starts at
// byte 1280. The widening to size_t comes before the multiplication.
int take_row(void* user, uint32_t y, const uint8_t* row) {
    std::copy(row, row + width, static_cast<Out*>(user)->pixels + size_t{y} * width);
    return 0;
}

void pieces(benchmark::State& state, const std::string& kind, uint32_t colours, size_t piece) {
    const Made& m = made(kind, colours);
    std::vector<uint8_t> pixels(width * height);
    Out out{pixels.data()};
    ku_decoder_options options{};
    options.size = sizeof options;
    options.row_ready = take_row;
    options.user = &out;
    // A piece of 0 means the whole file in one feed. Otherwise the last feed is cut to what is
    // left: 10,000 bytes in pieces of 4096 go in as 4096, 4096 and 1808.
    const size_t step = piece == 0 ? m.ku.size() : piece;
    for (auto _ : state) {
        // A new decoder for each iteration, so its creation and release count in the measured
        // time.
        ku_decoder* d = ku_decoder_new(&options);
        for (size_t at = 0; at < m.ku.size(); at += step)
            ku_decoder_feed(d, m.ku.data() + at, std::min(step, m.ku.size() - at), nullptr);
        if (ku_decoder_finish(d, nullptr) != KU_OK) state.SkipWithError("decode");
        ku_decoder_free(d);
        benchmark::DoNotOptimize(pixels.data());
    }
}

void png(benchmark::State& state, const std::string& kind, uint32_t colours) {
    const Made& m = made(kind, colours);
    std::vector<uint8_t> pixels(width * height);
    for (auto _ : state) {
        // With true, libpng widens to a byte a pixel, the layout the Ku calls are measured with.
        libpng_read(m.png, pixels.data(), true);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// The initialiser runs before main, which puts the benchmarks in place before the library looks
// for them. Three kinds, two depths and five decoders give 30, named like "ku_decode/flat/16".
const bool registered = [] {
    for (const char* kind : {"flat", "drawing", "noisy"}) {
        for (uint32_t colours : {16u, 256u}) {
            const std::string name = std::string(kind) + "/" + std::to_string(colours);
            benchmark::RegisterBenchmark(("ku_decode/" + name).c_str(), whole, std::string(kind), colours)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("ku_decode_into/" + name).c_str(), into, std::string(kind), colours)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("ku_decoder-whole/" + name).c_str(), pieces, std::string(kind), colours,
                                         size_t{0})
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("ku_decoder-4096/" + name).c_str(), pieces, std::string(kind), colours,
                                         size_t{4096})
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("libpng/" + name).c_str(), png, std::string(kind), colours)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
