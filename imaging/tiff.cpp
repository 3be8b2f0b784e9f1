// SPDX-License-Identifier: MIT
// TIFF through libtiff, from memory: the first picture of the file, through
// libtiff's RGBA reader, which takes every photometric kind, bit depth and
// compression the library knows (16-bit samples come down to 8).
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "imaging/readers.h"

namespace imaging::detail {

namespace {

// The largest single allocation libtiff may make for a strip or a tile.
constexpr tmsize_t tiff_allocation_limit = 256 << 20;

// The handle that libtiff passes back to the read, seek and size callbacks, and the user pointer
// of both message handlers. The bytes stay the caller's. A seek may leave at beyond size; message
// holds the first error, empty until there is one.
struct Memory {
    const uint8_t* data;
    toff_t size;
    toff_t at = 0;
    char message[256] = {};
};

// Gives what is left when less than wanted remains: with size 100 and at 90, a request for 20
// bytes yields 10, and the next yields 0. The first test also keeps size - at from wrapping after
// a seek past the end.
tmsize_t read_proc(thandle_t handle, void* to, tmsize_t wanted) {
    auto* m = static_cast<Memory*>(handle);
    if (wanted <= 0 || m->at >= m->size) return 0;
    const toff_t n = std::min<toff_t>(static_cast<toff_t>(wanted), m->size - m->at);
    std::memcpy(to, m->data + m->at, n);
    m->at += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

// A sum that would overflow 64 bits is refused with -1 and leaves the position as it was. A
// position past the end is accepted, since read_proc gives 0 bytes there.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<Memory*>(handle);
    toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    m->at = base + offset;
    return m->at;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<Memory*>(handle)->size; }
// 0 tells libtiff that there is no mapping, so it fetches the file through read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Later errors are often consequences of the first, so only the first is kept, cut to 255
// characters. Returning 1 marks it as handled, which keeps libtiff's global handler from printing
// it.
int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* m = static_cast<Memory*>(user);
    if (m->message[0] == 0) std::vsnprintf(m->message, sizeof m->message, format, args);
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Releases in reverse order of creation on every return path: the image refers to the open TIFF,
// so it ends first. In read_tiff it is declared after Memory and so destroyed before it, while the
// callbacks can still use it.
struct Handles {
    TIFFOpenOptions* options = nullptr;
    TIFF* tiff = nullptr;
    TIFFRGBAImage image{};
    bool image_begun = false;
    ~Handles() {
        if (image_begun) TIFFRGBAImageEnd(&image);
        if (tiff != nullptr) TIFFClose(tiff);
        if (options != nullptr) TIFFOpenOptionsFree(options);
    }
};

PictureStatus damaged(const Memory& m, std::string* error, const char* why) {
    *error = std::string("damaged or truncated TIFF (") + (m.message[0] ? m.message : why) + ")";
    return PictureStatus::damaged;
}

}  // namespace

PictureStatus read_tiff(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                        std::string* error) {
    Memory memory{data, static_cast<toff_t>(size)};
    Handles h;
    h.options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(h.options, tiff_allocation_limit);
    TIFFOpenOptionsSetErrorHandlerExtR(h.options, on_error, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(h.options, on_warning, &memory);
    h.tiff = TIFFClientOpenExt("picture", "rm", &memory, read_proc, write_proc, seek_proc, close_proc, size_proc,
                               map_proc, unmap_proc, h.options);
    if (h.tiff == nullptr) return damaged(memory, error, "not readable");
    uint32_t width = 0, height = 0;
    TIFFGetField(h.tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(h.tiff, TIFFTAG_IMAGELENGTH, &height);
    // Checked before the raster is allocated, as the file's own tags decide how large that is.
    if (!size_allowed(width, height, limits, error)) return PictureStatus::too_large;
    char reason[1024] = {};
    if (!TIFFRGBAImageOK(h.tiff, reason)) {
        *error = std::string("a TIFF of a kind that is not read (") + printable(reason) + ")";
        return PictureStatus::damaged;
    }
    uint32_t profile_size = 0;
    void* profile = nullptr;
    // The profile belongs to libtiff and goes with the handle, so its bytes are copied.
    if (TIFFGetField(h.tiff, TIFFTAG_ICCPROFILE, &profile_size, &profile) && profile != nullptr)
        extras->icc_profile.assign(static_cast<uint8_t*>(profile), static_cast<uint8_t*>(profile) + profile_size);
    // The 0 asks libtiff to carry on past strips or tiles it cannot read instead of stopping at
    // the first.
    if (!TIFFRGBAImageBegin(&h.image, h.tiff, 0, reason)) {
        *error = std::string("damaged or truncated TIFF (") + printable(reason) + ")";
        return PictureStatus::damaged;
    }
    // Set only after a successful begin, so that the destructor does not end an image that was
    // never set up.
    h.image_begun = true;
    // The rows as stored; the orientation is applied afterwards, with the
    // turns that libtiff's reader does not make.
    extras->orientation = h.image.orientation >= 1 && h.image.orientation <= 8 ? h.image.orientation : 1;
    // libtiff's default request is bottom-left, which would flip a top-left picture; asking for
    // the stored orientation turns the flip off.
    h.image.req_orientation = h.image.orientation;
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    if (!TIFFRGBAImageGet(&h.image, raster.data(), width, height)) return damaged(memory, error, "the pixels");
    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    out->rgb.resize(raster.size() * 3);
    // libtiff gives premultiplied colours, which is the picture on black.
    for (size_t i = 0; i < raster.size(); ++i) {
        // Each raster value has red in its lowest byte, then green, blue and alpha: 0xFF0080FF
        // gives 255, 128, 0. Alpha is dropped.
        out->rgb[3 * i] = static_cast<uint8_t>(TIFFGetR(raster[i]));
        out->rgb[3 * i + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
        out->rgb[3 * i + 2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
    }
    // This moves the handle on to the next directory, so it has to follow the reading of tags and
    // pixels.
    if (TIFFReadDirectory(h.tiff)) out->notes.push_back("the first of the file's pictures is taken");
    return PictureStatus::ok;
}

}  // namespace imaging::detail
