// SPDX-License-Identifier: MIT
// The benchmarks' pictures and helpers: generated pictures and the set of real ones.
#include "bench/support/support.h"

#include <dirent.h>
#include <png.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "runtime/types.h"
#include "encode/encode.h"
#include "format/format.h"
#include "palette/palette.h"
#include "platform/dos.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "tests/support/ku_writer.h"
#include "imaging/png.h"

namespace ku98::bench {

namespace {

// Each value 0 to 15 occurs once, so over a 4 x 4 block the thresholds are spread evenly.
const uint8_t bayer4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// Levels 0..levels-1 of a value 0..1 through a 4 x 4 ordered dither.
uint32_t dithered(double v, uint32_t levels, uint32_t x, uint32_t y) {
    // The dither term moves the value by less than half a level either way. With v = 0.5 and 16
    // levels, scaled + 0.5 is 7.5 plus (cell - 7.5) / 16: cells 8 to 15 give level 8, cells 0 to 7
    // level 7.
    double scaled = v * (levels - 1) + (bayer4[y % 4][x % 4] + 0.5) / 16.0 - 0.5;
    long l = std::lround(std::floor(scaled + 0.5));
    // For v within 0..1 the result is already in range; the clamp is for callers that go beyond,
    // as the hills of decode_picture do (y 399 above a hill line of 230 gives about 1.2). levels
    // must be at least 1.
    return static_cast<uint32_t>(l < 0 ? 0 : (l >= static_cast<long>(levels) ? levels - 1 : l));
}

Picture blank(uint32_t colours, uint8_t fill = 0) {
    Picture p;
    p.colours = colours;
    p.pixels.assign(size_t{width} * height, fill);
    return p;
}

// A horizontal ramp over the 16 colours, each step mixed with the next by a
// 4 x 4 ordered dither.
Picture ramp_picture() {
    Picture p = blank(16);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // The level counts sixteenths of a colour step; the y term adds up to 15 of them, so
            // the steps slant. At y = 0, x = 100 and 101 both give 37: base 2, remainder 5. Cell 0
            // lifts the first pixel to colour 3, cell 8 leaves the second at 2.
            const uint32_t level = (x * 15 * 16) / width + (y * 16) / height;
            const uint32_t base = level / 16;
            const bool up = level % 16 > bayer4[y % 4][x % 4];
            // The level reaches 254 in the bottom right corner, base 15 with remainder 14, so the
            // step up has to be held at the last colour.
            p.pixels[y * width + x] = static_cast<uint8_t>(std::min<uint32_t>(15, base + (up ? 1 : 0)));
        }
    return p;
}

// Filled rectangles and discs in the colours on a plain ground.
Picture shapes_picture() {
    // The seed is fixed and the numbers are taken with %, not through a standard distribution,
    // whose results may differ between libraries. The picture is therefore the same in each run;
    // adding or reordering a draw changes it.
    std::mt19937 rng(2);
    Picture p = blank(16, 7);
    for (int n = 0; n < 60; ++n) {
        const int cx = static_cast<int>(rng() % width), cy = static_cast<int>(rng() % height);
        const int r = static_cast<int>(10 + rng() % 70);
        const auto colour = static_cast<uint8_t>(rng() % 16);
        const bool disc = rng() % 2 == 0;
        // The bounds are cut to the picture first, so the casts to unsigned below never see a
        // negative coordinate.
        for (int y = std::max(0, cy - r); y < std::min<int>(height, cy + r); ++y)
            for (int x = std::max(0, cx - r); x < std::min<int>(width, cx + r); ++x)
                if (!disc || (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
                    p.pixels[static_cast<uint32_t>(y) * width + static_cast<uint32_t>(x)] = colour;
    }
    return p;
}

// Pen strokes of one to three pixels on a white ground.
Picture strokes_picture() {
    std::mt19937 rng(3);
    Picture p = blank(16, 15);
    for (int n = 0; n < 150; ++n) {
        double x = static_cast<double>(rng() % width), y = static_cast<double>(rng() % height);
        double angle = static_cast<double>(rng() % 628) / 100.0;
        // Colours 0 to 14 only: 15 is the ground, and a stroke in it would not show.
        const auto colour = static_cast<uint8_t>(rng() % 15);
        const int thickness = static_cast<int>(1 + rng() % 3);
        for (int step = 0; step < 200; ++step) {
            // Each step turns the pen by at most 0.1 radian and moves it one pixel, which gives
            // smooth curves.
            angle += (static_cast<double>(rng() % 21) - 10.0) / 100.0;
            x += std::cos(angle);
            y += std::sin(angle);
            for (int dy = 0; dy < thickness; ++dy)
                for (int dx = 0; dx < thickness; ++dx) {
                    const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
                    // The pen may wander off the picture and come back, so each pixel is checked
                    // instead of ending the stroke.
                    if (px >= 0 && py >= 0 && px < static_cast<int>(width) && py < static_cast<int>(height))
                        p.pixels[static_cast<uint32_t>(py) * width + static_cast<uint32_t>(px)] = colour;
                }
        }
    }
    return p;
}

// The scratch folder's path, made on first use; the object's destructor
// removes it with what is in it when the program ends.
struct Scratch {
    std::string path;
    ~Scratch() {
        // An empty path means that no folder was made, so there is nothing to remove.
        if (path.empty()) return;
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    unlink((path + "/" + entry->d_name).c_str());
            }
            closedir(dir);
        }
        // rmdir takes only an empty folder, so the entries go first. unlink does not remove
        // subfolders: names given to scratch_path should stay flat.
        rmdir(path.c_str());
    }
};

// Being static, it is destroyed on a return from main and on std::exit, so fail() cleans up too;
// an abort or a killing signal leaves the folder behind.
Scratch scratch;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// A read position in a buffer that the caller owns and keeps alive. at never passes the buffer's
// size, so size minus at cannot wrap.
struct MemoryReader {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

}  // namespace

// Any kind other than the three named gives the drawing. Nothing here depends on a seed from
// outside, so equal arguments give equal pictures.
Picture decode_picture(const std::string& kind, uint32_t colours) {
    Picture p = blank(colours);
    uint32_t state = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t v = 0;
            if (kind == "flat") {
                // Blocks of 160 x 100 pixels; the largest number is 3 + 6 = 9, so 16 and 256
                // colours give the same pixels.
                v = (x / 160 + y / 100 * 2) % colours;
            } else if (kind == "dithered") {
                v = dithered((x + y) / double(width + height), colours, x, y);
            } else if (kind == "noisy") {
                state = state * 1103515245u + 12345;
                // The upper half of the state is used because the low bits of such a generator
                // repeat after short periods.
                v = (state >> 16) % colours;
            } else {
                // A drawing: a sky gradient, a sun, hills, a house and lines of text.
                double sky = y / double(height);
                // The sky keeps to the lower half of the colours, 0 to 7 of 16, and the hills to
                // the quarter above it, 8 to 11. The later shapes overwrite the earlier ones, so
                // their order matters.
                v = dithered(0.2 + 0.5 * sky, colours / 2, x, y);
                double dx = x - 480.0, dy = y - 90.0;
                if (dx * dx + dy * dy < 50 * 50) v = colours - 2;
                double hill = 260 + 30 * std::sin(x / 60.0);
                if (y > hill) v = colours / 2 + dithered((y - hill) / 140.0, colours / 4, x, y);
                if (x > 100 && x < 260 && y > 200 && y < 330) v = (x / 8 + y / 8) % 2 ? 3 : 5;
                if (y >= 350 && y < 390 && x >= 20 && x < 620) {
                    // Character cells of 12 x 20 pixels: 50 across and two lines down. The last
                    // term of stroke blanks one 12-pixel column in five, so that the lines are not
                    // one repeated pattern.
                    uint32_t cx = (x - 20) % 12, cy = (y - 350) % 20;
                    bool stroke = cy < 14 && ((cx == 2 || cx == 7) || (cy == 3 || cy == 9)) &&
                                  ((x / 12 * 7 + y / 20) % 5 != 0);
                    v = stroke ? colours - 1 : 0;
                }
            }
            p.pixels[y * width + x] = static_cast<uint8_t>(v % colours);
        }
    }
    return p;
}

const char* const save_kinds[5] = {"flat", "dithered", "noisy", "shapes", "strokes"};

Picture save_picture(const std::string& kind) {
    if (kind == "flat") return blank(16, 1);
    if (kind == "dithered") return ramp_picture();
    if (kind == "noisy") {
        std::mt19937 rng(1);
        Picture p = blank(16);
        for (auto& c : p.pixels) c = static_cast<uint8_t>(rng() % 16);
        return p;
    }
    if (kind == "shapes") return shapes_picture();
    return strokes_picture();
}

Picture read_picture(const std::string& path) {
    imaging::PngPicture png;
    std::string error;
    if (imaging::read_png(path, 4096, 4096, false, &png, &error) != imaging::PngStatus::ok)
        fail(path + ": " + error);
    Picture p;
    p.width = static_cast<uint32_t>(png.width);
    p.height = static_cast<uint32_t>(png.height);
    // The palette's size decides, not the file's bit depth: an 8-bit file with 12 palette entries
    // counts as a 16-colour picture.
    p.colours = png.palette_size <= 16 ? 16 : 256;
    p.pixels = std::move(png.index);
    return p;
}

std::vector<uint8_t> png_file(const Picture& picture) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng jumps back here on an error, so this must come before
    // the calls that can fail. fail() ends the program, hence no clean-up.
    if (setjmp(png_jmpbuf(png))) fail("libpng could not write a picture");
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + n);
        },
        nullptr);
    const int depth = picture.colours == 16 ? 4 : 8;
    png_set_IHDR(png, info, picture.width, picture.height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    std::vector<png_color> palette(picture.colours);
    // Red alone equals the index, so the entries all differ even where the other two wrap at 256.
    for (uint32_t i = 0; i < picture.colours; ++i)
        palette[i] = png_color{uint8_t(i), uint8_t(i * 7), uint8_t(i * 13)};
    png_set_PLTE(png, info, palette.data(), static_cast<int>(picture.colours));
    png_write_info(png, info);
    std::vector<uint8_t> rows = depth == 4 ? packed_rows(picture) : picture.pixels;
    // Must be the same row size as packed_rows uses, an odd last pixel taking a whole byte.
    const size_t row_bytes = depth == 4 ? (picture.width + 1) / 2 : picture.width;
    for (uint32_t y = 0; y < picture.height; ++y) png_write_row(png, rows.data() + y * row_bytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

void libpng_read(const std::vector<uint8_t>& file, uint8_t* rows, bool widen) {
    MemoryReader in{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) fail("libpng could not read a picture");
    png_set_read_fn(png, &in, [](png_structp p, png_bytep data, png_size_t n) {
        auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(p));
        // Comparing with what is left, not adding n to at, cannot overflow. png_error does not
        // return: it jumps to the setjmp above.
        if (n > reader->bytes->size() - reader->at) png_error(p, "read past the end");
        std::memcpy(data, reader->bytes->data() + reader->at, n);
        reader->at += n;
    });
    png_read_info(png, info);
    if (widen) png_set_packing(png);
    // Has to follow png_set_packing, so that the row size below counts the widening: a 640-pixel
    // row of 4 bits is 320 bytes packed and 640 widened.
    png_read_update_info(png, info);
    const uint32_t rows_count = png_get_image_height(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> row_pointers(rows_count);
    for (uint32_t y = 0; y < rows_count; ++y) row_pointers[y] = rows + y * row_bytes;
    png_read_image(png, row_pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
}

void libspng_read(const std::vector<uint8_t>& file, uint8_t* rows, size_t rows_size) {
    spng_ctx* ctx = spng_ctx_new(0);
    size_t size = 0;
    // The checks run in order and stop at the first failure, so the size is known and fits rows
    // before anything is decoded into it.
    if (ctx == nullptr || spng_set_png_buffer(ctx, file.data(), file.size()) != 0 ||
        spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) != 0 || size > rows_size ||
        spng_decode_image(ctx, rows, size, SPNG_FMT_RAW, 0) != 0)
        fail("libspng could not read a picture");
    spng_ctx_free(ctx);
}

bool libpng_write(const std::string& path, const std::vector<uint8_t>& packed, uint32_t picture_height) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The width is not passed but derived from the data, so picture_height must not be 0 and
    // packed must hold whole rows.
    const uint32_t row_bytes = static_cast<uint32_t>(packed.size() / picture_height);
    std::vector<png_bytep> rows(picture_height);
    for (uint32_t y = 0; y < picture_height; ++y) rows[y] = const_cast<uint8_t*>(packed.data()) + y * row_bytes;
    png_color colours[16];
    for (int i = 0; i < 16; ++i)
        colours[i] = png_color{static_cast<png_byte>(i * 17), static_cast<png_byte>(i * 17), static_cast<png_byte>(i * 17)};
    // Unlike the other libpng helpers this one reports failure to its caller, so it frees the
    // structures and closes the file itself. A partly written file stays at the path.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return false;
    }
    png_init_io(png, out);
    // Two pixels a byte: 320 bytes make a width of 640. An odd width would come out one pixel
    // wider.
    png_set_IHDR(png, info, row_bytes * 2, picture_height, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_set_PLTE(png, info, colours, 16);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the file only at the close, so a full disk can show up here.
    return std::fclose(out) == 0;
}

std::vector<uint8_t> packed_rows(const Picture& picture) {
    const size_t row_bytes = (picture.width + 1) / 2;
    std::vector<uint8_t> packed(row_bytes * picture.height);
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint8_t c = picture.pixels[size_t{y} * picture.width + x];
            // Colours 3 and 10 make the byte 3Ah. The bytes start at 0, so OR is enough, and an
            // odd width leaves the last low nibble 0. Colours must be below 16, or an odd pixel
            // spills into its neighbour.
            packed[y * row_bytes + x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? c << 4 : c);
        }
    return packed;
}

void put_on_planes(const Picture& picture) {
    for (int plane = 0; plane < 4; ++plane) {
        uint8_t* bytes = pc98::page_plane(0, plane);
        // Clears the full 32000 bytes of the plane: the loop only sets bits, and whatever a
        // smaller picture does not cover must be colour 0.
        std::memset(bytes, 0, width / 8 * height);
        for (uint32_t y = 0; y < std::min(picture.height, height); ++y)
            for (uint32_t x = 0; x < std::min(picture.width, width); ++x) {
                const uint8_t bit = (picture.pixels[size_t{y} * picture.width + x] >> plane) & 1;
                // Bit n of the colour goes to plane n, the leftmost pixel in bit 7. Colour 5 sets
                // planes 0 and 2; the pixel at x = 10, y = 1 is bit 5 of byte 81.
                bytes[(y * width + x) / 8] |= static_cast<uint8_t>(bit << (7 - x % 8));
            }
    }
}

// The program's records and the encode context of the save, as the program
// keeps one of each for its run.
ku98::Program save_program;
ku98::SaveRun save_run;

ku98::Program& prepare_save(uint8_t* capture) {
    save_program = ku98::Program{};
    // Only borrowed: the buffer must outlive the saves made with it.
    save_program.memory.work_block = capture;
    ku98::set_default_palette(save_program.palette_table, save_program.image.colour_count);
    return save_program;
}

void save_screen(const std::string& path) {
    ku98::Program& program = save_program;
    ku98::SaveRun& run = save_run;
    program.image.height = height;
    program.settings.requested_height = height;
    program.settings.extra_lines = 0;
    pc98::DosHandle handle = 0;
    if (pc98::dos_create(path.c_str(), &handle) != pc98::dos_ok) fail("cannot create " + path);
    run.file.handle = handle;
    // save_run is not renewed by prepare_save, so its output state is reset here for each file,
    // before the header is written through it.
    ku98::reset_bit_output(run, program.file_buffer, ku98::file_buffer_size);
    ku98::init_colour_table16(program.memory);
    ku98::write_header(ku98::save_target(program), run);
    ku98::encode_pages(program.image, program.memory, program.settings, run);
    // Must come after the last page and before the close, while the handle is still open.
    ku98::finish_bits(run);
    ku98::release_colour_table16(program.memory);
    if (pc98::dos_close(handle) != pc98::dos_ok) fail("cannot write " + path);
}

std::vector<uint8_t> ku_file(const Picture& picture) {
    if (picture.colours != 16)
        return ku98::test::encode_file(picture.pixels, picture.width, picture.height, picture.colours);
    // A machine that is already attached is used as it is, and its page 0 is overwritten.
    if (!pc98::machine_attached()) pc98::attach_fresh_machine();
    put_on_planes(picture);
    std::vector<uint8_t> capture(ku98::capture_buffer_size);
    prepare_save(capture.data());
    const std::string path = scratch_path("made.ku");
    save_screen(path);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    // capture is freed on return, so the records must not keep pointing at it; another save needs
    // prepare_save first.
    save_program.memory.work_block = nullptr;
    return bytes;
}

std::string scratch_path(const std::string& name) {
    if (scratch.path.empty()) {
        // An array, not a literal, because mkdtemp writes the chosen name over the X's. The path
        // is stored only after it succeeds, so the destructor never sees the bare template.
        char name_template[] = "/dev/shm/ku98-bench-XXXXXX";
        if (mkdtemp(name_template) == nullptr) fail("cannot make a folder in /dev/shm");
        scratch.path = name_template;
    }
    return scratch.path + "/" + name;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // The close is checked as well, since it may be what writes the last bytes. An empty vector
    // passes and leaves an empty file.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        fail("cannot write " + path);
}

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace ku98::bench
