// SPDX-License-Identifier: MIT
// The save of a 640 x 400 screen from the planes to the bytes of a file,
// side by side with libpng writing the same picture as a 4-bit indexed PNG at
// zlib level 6, its default. Both write to a file in /dev/shm; the "bytes"
// counter is the size of the file written. ku98_capture times the capture of
// the planes alone, which the save includes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/support.h"
#include "encode/encode.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"

namespace {

using namespace ku98::bench;

void ku98_save(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(save_kinds[kind]);
    pc98::attach_fresh_machine();
    put_on_planes(save_picture(save_kinds[kind]));
    std::vector<uint8_t> capture(ku98::capture_buffer_size);
    prepare_save(capture.data());
    const std::string path = scratch_path("save.ku");
    pc98::begin_console_capture();
    for (auto _ : state) save_screen(path);
    pc98::end_console_capture();
    state.counters["bytes"] = static_cast<double>(file_size(path));
    pc98::detach_machine();
}

// The capture alone: the planes of the screen into the CaptureBuffer.
void ku98_capture(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(save_kinds[kind]);
    pc98::attach_fresh_machine();
    put_on_planes(save_picture(save_kinds[kind]));
    std::vector<uint8_t> capture(ku98::capture_buffer_size);
    ku98::Program& program = prepare_save(capture.data());
    program.image.height = height;
    for (auto _ : state) {
        ku98::capture_page(program.image, program.memory);
        benchmark::DoNotOptimize(capture.data());
    }
    pc98::detach_machine();
}

void png_write(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(save_kinds[kind]);
    const std::vector<uint8_t> packed = packed_rows(save_picture(save_kinds[kind]));
    const std::string path = scratch_path("write.png");
    for (auto _ : state) {
        if (!libpng_write(path, packed, height)) {
            state.SkipWithError("libpng failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(file_size(path));
}

}  // namespace

BENCHMARK(ku98_save)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(ku98_capture)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(png_write)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
