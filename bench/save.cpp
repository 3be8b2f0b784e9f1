// The save of a 640 x 400 screen from the planes to the bytes of a file,
// side by side with libpng writing the same picture as a 4-bit indexed PNG at
// its default compression level. Both write to a file in /dev/shm; the
// "bytes" counter is the size of the file written. ku98_capture times the
// capture of the planes alone, which the save includes.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "format/format.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"

namespace {

constexpr uint32_t screen_width = 640;
constexpr uint32_t screen_height = 400;

using Picture = std::vector<uint8_t>;  // colour numbers, 640 x 400

Picture flat_picture() { return Picture(screen_width * screen_height, 1); }

Picture noisy_picture() {
    std::mt19937 rng(1);
    Picture p(screen_width * screen_height);
    for (auto& c : p) c = static_cast<uint8_t>(rng() % 16);
    return p;
}

// A horizontal ramp over the 16 colours, each step mixed with the next by a
// 4 x 4 ordered dither.
Picture dithered_picture() {
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    Picture p(screen_width * screen_height);
    for (uint32_t y = 0; y < screen_height; ++y)
        for (uint32_t x = 0; x < screen_width; ++x) {
            const uint32_t level = (x * 15 * 16) / screen_width + (y * 16) / screen_height;
            const uint32_t base = level / 16;
            const bool up = static_cast<int>(level % 16) > bayer[y % 4][x % 4];
            p[y * screen_width + x] = static_cast<uint8_t>(std::min<uint32_t>(15, base + (up ? 1 : 0)));
        }
    return p;
}

// Filled rectangles and discs in the colours on a plain ground.
Picture shapes_picture() {
    std::mt19937 rng(2);
    Picture p(screen_width * screen_height, 7);
    for (int n = 0; n < 60; ++n) {
        const int cx = static_cast<int>(rng() % screen_width), cy = static_cast<int>(rng() % screen_height);
        const int r = static_cast<int>(10 + rng() % 70);
        const auto colour = static_cast<uint8_t>(rng() % 16);
        const bool disc = rng() % 2 == 0;
        for (int y = std::max(0, cy - r); y < std::min<int>(screen_height, cy + r); ++y)
            for (int x = std::max(0, cx - r); x < std::min<int>(screen_width, cx + r); ++x)
                if (!disc || (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
                    p[static_cast<uint32_t>(y) * screen_width + static_cast<uint32_t>(x)] = colour;
    }
    return p;
}

// Pen strokes of one to three pixels on a white ground.
Picture strokes_picture() {
    std::mt19937 rng(3);
    Picture p(screen_width * screen_height, 15);
    for (int n = 0; n < 150; ++n) {
        double x = static_cast<double>(rng() % screen_width), y = static_cast<double>(rng() % screen_height);
        double angle = static_cast<double>(rng() % 628) / 100.0;
        const auto colour = static_cast<uint8_t>(rng() % 15);
        const int thickness = static_cast<int>(1 + rng() % 3);
        for (int step = 0; step < 200; ++step) {
            angle += (static_cast<double>(rng() % 21) - 10.0) / 100.0;
            x += std::cos(angle);
            y += std::sin(angle);
            for (int dy = 0; dy < thickness; ++dy)
                for (int dx = 0; dx < thickness; ++dx) {
                    const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
                    if (px >= 0 && py >= 0 && px < static_cast<int>(screen_width) && py < static_cast<int>(screen_height))
                        p[static_cast<uint32_t>(py) * screen_width + static_cast<uint32_t>(px)] = colour;
                }
        }
    }
    return p;
}

Picture make_picture(int kind) {
    switch (kind) {
        case 0: return flat_picture();
        case 1: return dithered_picture();
        case 2: return noisy_picture();
        case 3: return shapes_picture();
        default: return strokes_picture();
    }
}

const char* const kind_names[] = {"flat", "dithered", "noisy", "shapes", "strokes"};

void put_on_planes(const Picture& p) {
    for (int plane = 0; plane < 4; ++plane) {
        uint8_t* bytes = pc98::page_plane(0, plane);
        for (uint32_t i = 0; i < screen_width * screen_height; i += 8) {
            uint8_t b = 0;
            for (uint32_t k = 0; k < 8; ++k) b = static_cast<uint8_t>((b << 1) | ((p[i + k] >> plane) & 1));
            bytes[i / 8] = b;
        }
    }
}

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string shm_path(const char* what) {
    return std::string("/dev/shm/ku98-bench-") + std::to_string(getpid()) + "-" + what;
}

void ku98_save(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kind_names[kind]);
    pc98::attach_fresh_machine();
    ku98::reset_run_state();
    put_on_planes(make_picture(kind));
    std::vector<uint8_t> capture(ku98::capture_buffer_size);
    ku98::memory.work_block = capture.data();
    ku98::set_default_palette();
    const std::string path = shm_path("save.ku");
    pc98::begin_console_capture();
    for (auto _ : state) {
        ku98::image.height = screen_height;
        ku98::settings.requested_height = screen_height;
        ku98::settings.extra_lines = 0;
        pc98::DosHandle handle = 0;
        pc98::dos_create(path.c_str(), &handle);
        ku98::memory.output_handle = handle;
        ku98::reset_bit_output();
        ku98::init_colour_table16();
        ku98::write_header();
        ku98::encode_pages();
        ku98::finish_bits();
        ku98::release_colour_table16();
        pc98::dos_close(handle);
    }
    pc98::end_console_capture();
    state.counters["bytes"] = static_cast<double>(file_size(path));
    unlink(path.c_str());
    pc98::detach_machine();
}

// The capture alone: the planes of the screen into the CaptureBuffer.
void ku98_capture(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kind_names[kind]);
    pc98::attach_fresh_machine();
    ku98::reset_run_state();
    put_on_planes(make_picture(kind));
    std::vector<uint8_t> capture(ku98::capture_buffer_size);
    ku98::memory.work_block = capture.data();
    ku98::image.height = screen_height;
    for (auto _ : state) {
        ku98::capture_page();
        benchmark::DoNotOptimize(capture.data());
    }
    pc98::detach_machine();
}

void png_write(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kind_names[kind]);
    const Picture picture = make_picture(kind);
    std::vector<uint8_t> packed(screen_width / 2 * screen_height);
    for (uint32_t i = 0; i < screen_width * screen_height; i += 2)
        packed[i / 2] = static_cast<uint8_t>((picture[i] << 4) | picture[i + 1]);
    std::vector<png_bytep> rows(screen_height);
    for (uint32_t y = 0; y < screen_height; ++y) rows[y] = packed.data() + y * (screen_width / 2);
    png_color colours[16];
    for (int i = 0; i < 16; ++i)
        colours[i] = png_color{static_cast<png_byte>(i * 17), static_cast<png_byte>(i * 17), static_cast<png_byte>(i * 17)};
    const std::string path = shm_path("write.png");
    for (auto _ : state) {
        FILE* out = std::fopen(path.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) {
            state.SkipWithError("libpng failed");
            png_destroy_write_struct(&png, &info);
            std::fclose(out);
            break;
        }
        png_init_io(png, out);
        png_set_IHDR(png, info, screen_width, screen_height, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, colours, 16);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
    }
    state.counters["bytes"] = static_cast<double>(file_size(path));
    unlink(path.c_str());
}

}  // namespace

BENCHMARK(ku98_save)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(ku98_capture)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(png_write)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
