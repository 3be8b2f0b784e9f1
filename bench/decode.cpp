// Decoding 640 x 400 pictures: ku98's decoder entry from a Ku file to the
// planes, side by side with libpng reading the same picture from an indexed
// PNG (4 bits a pixel for 16 colours, 8 for 256) into a pixel buffer.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/format.h"
#include "platform/machine.h"
#include "runtime/types.h"

// The test helpers' Ku writer and greedy encoder make the Ku files; the
// benchmark programs do not link the test support library.
#include "tests/support/ku_writer.h"

namespace {

constexpr uint32_t width = 640;
constexpr uint32_t height = 400;

const uint8_t bayer4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// Levels 0..levels-1 of a value 0..1 through a 4 x 4 ordered dither.
uint32_t dithered(double v, uint32_t levels, uint32_t x, uint32_t y) {
    double scaled = v * (levels - 1) + (bayer4[y % 4][x % 4] + 0.5) / 16.0 - 0.5;
    long l = std::lround(std::floor(scaled + 0.5));
    return static_cast<uint32_t>(l < 0 ? 0 : (l >= static_cast<long>(levels) ? levels - 1 : l));
}

std::vector<uint8_t> make_picture(const std::string& kind, uint32_t colours) {
    std::vector<uint8_t> p(width * height);
    uint32_t state = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t v = 0;
            if (kind == "flat") {
                v = (x / 160 + y / 100 * 2) % colours;
            } else if (kind == "dithered") {
                v = dithered((x + y) / double(width + height), colours, x, y);
            } else if (kind == "noisy") {
                state = state * 1103515245u + 12345;
                v = (state >> 16) % colours;
            } else {
                // A drawing: a sky gradient, a sun, hills, a house and lines of text.
                double sky = y / double(height);
                v = dithered(0.2 + 0.5 * sky, colours / 2, x, y);
                double dx = x - 480.0, dy = y - 90.0;
                if (dx * dx + dy * dy < 50 * 50) v = colours - 2;
                double hill = 260 + 30 * std::sin(x / 60.0);
                if (y > hill) v = colours / 2 + dithered((y - hill) / 140.0, colours / 4, x, y);
                if (x > 100 && x < 260 && y > 200 && y < 330) v = (x / 8 + y / 8) % 2 ? 3 : 5;
                if (y >= 350 && y < 390 && x >= 20 && x < 620) {
                    uint32_t cx = (x - 20) % 12, cy = (y - 350) % 20;
                    bool stroke = cy < 14 && ((cx == 2 || cx == 7) || (cy == 3 || cy == 9)) && ((x / 12 * 7 + y / 20) % 5 != 0);
                    v = stroke ? colours - 1 : 0;
                }
            }
            p[y * width + x] = static_cast<uint8_t>(v % colours);
        }
    }
    return p;
}

struct PngBuffer {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

std::vector<uint8_t> make_png(const std::vector<uint8_t>& pixels, uint32_t colours) {
    PngBuffer out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(
        png, &out, [](png_structp p, png_bytep data, png_size_t n) {
            auto* b = static_cast<PngBuffer*>(png_get_io_ptr(p));
            b->bytes.insert(b->bytes.end(), data, data + n);
        },
        nullptr);
    int depth = colours == 16 ? 4 : 8;
    png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(colours);
    for (uint32_t i = 0; i < colours; ++i) palette[i] = png_color{uint8_t(i), uint8_t(i * 7), uint8_t(i * 13)};
    png_set_PLTE(png, info, palette.data(), static_cast<int>(colours));
    png_write_info(png, info);
    std::vector<uint8_t> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        if (depth == 4) {
            for (uint32_t x = 0; x < width; x += 2) {
                row[x / 2] = static_cast<uint8_t>(pixels[y * width + x] << 4 | pixels[y * width + x + 1]);
            }
        } else {
            std::memcpy(row.data(), &pixels[y * width], width);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out.bytes;
}

// The PNG's bytes as read: the file in memory, not copied per decode.
struct PngSource {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

// Reads a PNG from memory into pixels, one byte a pixel, or with packed set
// as the file holds them (two 16-colour pixels a byte).
void read_png(const std::vector<uint8_t>& file, std::vector<uint8_t>& pixels, bool packed) {
    PngSource in{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_read_fn(png, &in, [](png_structp p, png_bytep data, png_size_t n) {
        auto* b = static_cast<PngSource*>(png_get_io_ptr(p));
        if (n > b->bytes->size() - b->at) png_error(p, "read past the end");
        std::memcpy(data, b->bytes->data() + b->at, n);
        b->at += n;
    });
    png_read_info(png, info);
    if (!packed) png_set_packing(png);
    png_read_update_info(png, info);
    std::vector<png_bytep> rows(height);
    const size_t row_bytes = png_get_rowbytes(png, info);
    for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * row_bytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
}

struct Picture {
    std::string ku_path;
    std::vector<uint8_t> png;
    size_t ku_bytes;
};

Picture& picture(const std::string& kind, uint32_t colours) {
    static std::vector<std::pair<std::string, Picture>> made;
    std::string key = kind + std::to_string(colours);
    for (auto& [k, p] : made) {
        if (k == key) return p;
    }
    std::vector<uint8_t> pixels = make_picture(kind, colours);
    std::vector<uint8_t> ku = ku98::test::encode_file(pixels, width, height, colours);
    std::string path = "/dev/shm/ku98-bench-" + key + "-" + std::to_string(getpid()) + ".ku";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(ku.data(), 1, ku.size(), f);
    std::fclose(f);
    made.emplace_back(key, Picture{path, make_png(pixels, colours), ku.size()});
    return made.back().second;
}

// writer_flags: fast_writer for the single-pass packed writer, 0 for the
// three-pass one (16 colours only; 256 colours have one writer).
void ku98_decode(benchmark::State& state, const std::string& kind, uint32_t colours, ku98::RunFlags writer_flags) {
    if (!pc98::machine_attached()) pc98::attach_fresh_machine();
    Picture& p = picture(kind, colours);
    std::vector<uint8_t> work(40000 * 16);
    for (auto _ : state) {
        ku98::reset_run_state();
        ku98::ResultCode code =
            ku98::decode_file(p.ku_path.c_str(), ku98::file_buffer, ku98::file_buffer_size, work.data(),
                              static_cast<uint32_t>(work.size()), 0, 0, 0, 0, 0,
                              (ku98::start_run_flags & ~(ku98::print_comment | ku98::fast_writer)) | writer_flags);
        if (code != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["file_bytes"] = static_cast<double>(p.ku_bytes);
}

void png_decode(benchmark::State& state, const std::string& kind, uint32_t colours, bool packed) {
    Picture& p = picture(kind, colours);
    std::vector<uint8_t> pixels(width * height);
    for (auto _ : state) {
        read_png(p.png, pixels, packed);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["file_bytes"] = static_cast<double>(p.png.size());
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
            benchmark::RegisterBenchmark(("libpng/" + name).c_str(), png_decode, std::string(kind), colours, false)
                ->Unit(benchmark::kMicrosecond);
            if (colours == 16) {
                // Without the widening to a byte a pixel, which ku98's planes do not need either.
                benchmark::RegisterBenchmark(("libpng-packed/" + name).c_str(), png_decode, std::string(kind),
                                             colours, true)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    return true;
}();

}  // namespace
