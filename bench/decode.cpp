// SPDX-License-Identifier: MIT
// Decoding 640 x 400 pictures: ku98's decoder entry from a Ku file to the
// planes, side by side with libpng reading the same picture from an indexed
// PNG (4 bits a pixel for 16 colours, 8 for 256) into a pixel buffer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/support.h"
#include "format/format.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "driver/driver.h"
#include "runtime/types.h"

namespace {

using namespace ku98::bench;

struct Made {
    std::string ku_path;
    std::vector<uint8_t> png;
    size_t ku_bytes;
};

Made& made(const std::string& kind, uint32_t colours) {
    static std::vector<std::pair<std::string, Made>> all;
    const std::string key = kind + std::to_string(colours);
    for (auto& [k, m] : all) {
        if (k == key) return m;
    }
    const Picture picture = decode_picture(kind, colours);
    const std::vector<uint8_t> ku = ku_file(picture);
    const std::string path = scratch_path(key + ".ku");
    write_file(path, ku);
    all.emplace_back(key, Made{path, png_file(picture), ku.size()});
    return all.back().second;
}

// writer_flags: fast_writer for the single-pass packed writer, 0 for the
// three-pass one (16 colours only; 256 colours have one writer).
void ku98_decode(benchmark::State& state, const std::string& kind, uint32_t colours, ku98::RunFlags writer_flags) {
    if (!pc98::machine_attached()) pc98::attach_fresh_machine();
    // The decoder ends the comment's line on the console; the benchmark keeps it.
    pc98::begin_console_capture();
    Made& m = made(kind, colours);
    std::vector<uint8_t> work(40000 * 16);
    ku98::DecodeRun run{};
    auto program = std::make_unique<ku98::Program>();
    for (auto _ : state) {
        *program = ku98::Program{};
        ku98::ResultCode code =
            ku98::decode_file(ku98::decode_target(*program), run,
                              ku98::DecodeRequest{m.ku_path.c_str(), program->file_buffer, ku98::file_buffer_size,
                                                  work.data(), static_cast<uint32_t>(work.size()), 0, 0, 0, 0,
                                                  (ku98::start_run_flags & ~(ku98::print_comment | ku98::fast_writer)) |
                                                      writer_flags});
        if (code != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(work.data());
    }
    pc98::end_console_capture();
    state.counters["file_bytes"] = static_cast<double>(m.ku_bytes);
}

void png_decode(benchmark::State& state, const std::string& kind, uint32_t colours, bool widen) {
    pc98::begin_console_capture();
    Made& m = made(kind, colours);
    pc98::end_console_capture();
    std::vector<uint8_t> pixels(width * height);
    for (auto _ : state) {
        libpng_read(m.png, pixels.data(), widen);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["file_bytes"] = static_cast<double>(m.png.size());
}

const bool registered = [] {
    for (const char* kind : {"flat", "dithered", "noisy", "drawing"}) {
        for (uint32_t colours : {16u, 256u}) {
            std::string name = std::string(kind) + "/" + std::to_string(colours);
            benchmark::RegisterBenchmark(("ku98/" + name).c_str(), ku98_decode, std::string(kind), colours,
                                         ku98::fast_writer)
                ->Unit(benchmark::kMicrosecond);
            if (colours == 16) {
                benchmark::RegisterBenchmark(("ku98-three-pass/" + name).c_str(), ku98_decode, std::string(kind),
                                             colours, ku98::RunFlags{0})
                    ->Unit(benchmark::kMicrosecond);
            }
            benchmark::RegisterBenchmark(("libpng/" + name).c_str(), png_decode, std::string(kind), colours, true)
                ->Unit(benchmark::kMicrosecond);
            if (colours == 16) {
                // Without the widening to a byte a pixel, which ku98's planes do not need either.
                benchmark::RegisterBenchmark(("libpng-packed/" + name).c_str(), png_decode, std::string(kind),
                                             colours, false)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    return true;
}();

}  // namespace
