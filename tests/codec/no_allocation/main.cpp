// SPDX-License-Identifier: MIT
// ku_decode_into with the caller's work memory allocates nothing: linked
// with the allocation functions wrapped (-Wl,--wrap), this program counts
// every allocation the static library makes during the call, for pictures
// that use the ring and the whole-image area at both depths. Exits 1 and
// says which when one allocates, or when the wrap catches nothing at all
// (ku_decode, which allocates its work memory, must be seen to).
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "codec/ku.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __real__Znwm(size_t size);

static long allocations = 0;

void* __wrap_malloc(size_t size) {
    ++allocations;
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    ++allocations;
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size) {
    ++allocations;
    return __real_realloc(block, size);
}
void* __wrap__Znwm(size_t size) {
    ++allocations;
    return __real__Znwm(size);
}
}

static std::vector<uint8_t> picture_file(uint32_t width, uint32_t height, uint32_t colours) {
    std::vector<uint8_t> pixels(size_t{width} * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 7 + i / width) % colours);
    ku_header header{};
    header.width = width;
    header.height = height;
    header.colours = colours;
    uint8_t* out = nullptr;
    size_t size = 0;
    if (ku_encode(pixels.data(), width, &header, &out, &size) != KU_OK) std::exit(2);
    std::vector<uint8_t> file(out, out + size);
    ku_free(out);
    return file;
}

int main() {
    struct Shape {
        uint32_t width, height, colours;
    };
    int failed = 0;
    for (const Shape& s : {Shape{37, 50, 16}, Shape{640, 60, 16}, Shape{37, 20, 256}, Shape{640, 40, 256}}) {
        const std::vector<uint8_t> file = picture_file(s.width, s.height, s.colours);
        ku_info info{};
        info.size = sizeof info;
        if (ku_read_info(file.data(), file.size(), &info, nullptr) != KU_OK) return 2;
        std::vector<uint8_t> pixels(size_t{s.width} * s.height);
        std::vector<uint8_t> work(ku_decode_work_size(&info.header));

        allocations = 0;
        const int error = ku_decode_into(file.data(), file.size(), &info, pixels.data(), s.width, pixels.size(),
                                         work.data(), work.size(), nullptr);
        const long into = allocations;
        allocations = 0;
        ku_header header{};
        ku_decode(file.data(), file.size(), &header, pixels.data(), s.width);
        const long own = allocations;
        if (error != KU_OK || into != 0 || own == 0) {
            std::fprintf(stderr, "%u x %u, %u colours: %s, %ld allocations with work memory, %ld without\n",
                         s.width, s.height, s.colours, ku_strerror(error), into, own);
            failed = 1;
        }
    }
    return failed;
}
