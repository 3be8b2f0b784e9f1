// SPDX-License-Identifier: MIT
// GIF through giflib, record by record, so that only the first picture of
// an animation is read and nothing more is held than its canvas.
#include <algorithm>
#include <cstring>

#include <gif_lib.h>

#include "imaging/readers.h"

namespace imaging::detail {

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

int read_bytes(GifFileType* gif, GifByteType* to, int wanted) {
    auto* s = static_cast<Source*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(wanted < 0 ? 0 : wanted), s->size - s->at);
    std::memcpy(to, s->data + s->at, n);
    s->at += n;
    return static_cast<int>(n);
}

struct GifFile {
    GifFileType* gif = nullptr;
    ~GifFile() {
        int ignored = 0;
        if (gif != nullptr) DGifCloseFile(gif, &ignored);
    }
};

std::string gif_error(int code) {
    const char* text = GifErrorString(code);
    return std::string("damaged or truncated GIF (") + (text ? text : "unknown error") + ")";
}

PictureStatus library_error(GifFileType* gif, std::string* error) {
    *error = gif_error(gif->Error);
    return PictureStatus::damaged;
}

// An extension record: a graphics control block gives the transparent
// entry; the others are passed over.
PictureStatus read_extension(GifFileType* gif, int* transparent, std::string* error) {
    int kind = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &kind, &block) != GIF_OK) return library_error(gif, error);
    if (kind == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control{};
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) *transparent = control.TransparentColor;
    }
    while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return library_error(gif, error);
    return PictureStatus::ok;
}

// The records up to the first picture's descriptor.
PictureStatus find_first_frame(GifFileType* gif, int* transparent, std::string* error) {
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) != GIF_OK) return library_error(gif, error);
        if (record == TERMINATE_RECORD_TYPE) {
            *error = "a GIF with no picture in it";
            return PictureStatus::damaged;
        }
        if (record == EXTENSION_RECORD_TYPE) {
            const PictureStatus status = read_extension(gif, transparent, error);
            if (status != PictureStatus::ok) return status;
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) != GIF_OK) return library_error(gif, error);
        return PictureStatus::ok;
    }
}

// The frame's colour table, or the file's, as the palette. Transparent parts
// and the canvas around the frame are black, as the screen behind a picture
// is: the transparent entry where there is one, else the background entry.
// Gives that entry, or -1 with the error.
int take_colour_table(GifFileType* gif, int transparent, Picture* out, std::string* error) {
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (map == nullptr || map->ColorCount <= 0) {
        *error = "damaged GIF (no colour table)";
        return -1;
    }
    out->palette_size = std::min(map->ColorCount, 256);
    for (int i = 0; i < out->palette_size; ++i) {
        out->palette[i][0] = map->Colors[i].Red;
        out->palette[i][1] = map->Colors[i].Green;
        out->palette[i][2] = map->Colors[i].Blue;
    }
    int around = gif->SBackGroundColor < out->palette_size ? gif->SBackGroundColor : 0;
    if (transparent >= 0 && transparent < out->palette_size) {
        std::memset(out->palette[transparent], 0, 3);
        around = transparent;
    }
    return around;
}

// The frame's rows onto the canvas, its transparent pixels left as they are.
PictureStatus read_frame_rows(GifFileType* gif, int transparent, Picture* out, std::string* error) {
    const GifImageDesc& frame = gif->Image;
    const uint64_t width = static_cast<uint64_t>(out->width), height = static_cast<uint64_t>(out->height);
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    // Interlaced rows come in four passes: every 8th from 0, every 8th from
    // 4, every 4th from 2, every 2nd from 1.
    static constexpr int pass_start[4] = {0, 4, 2, 1}, pass_step[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? pass_start[pass] : 0, step = frame.Interlace ? pass_step[pass] : 1;
        for (int row = start; row < frame.Height; row += step) {
            if (DGifGetLine(gif, line.data(), frame.Width) != GIF_OK) {
                out->index.clear();
                return library_error(gif, error);
            }
            const uint64_t y = static_cast<uint64_t>(frame.Top) + static_cast<uint64_t>(row);
            if (y >= height) continue;
            const uint64_t left = static_cast<uint64_t>(frame.Left);
            for (uint64_t x = 0; x < static_cast<uint64_t>(frame.Width) && left + x < width; ++x) {
                const GifPixelType v = line[x];
                if (static_cast<int>(v) == transparent) continue;
                out->index[y * width + left + x] = v;
            }
        }
    }
    return PictureStatus::ok;
}

}  // namespace

PictureStatus read_gif(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras*,
                       std::string* error) {
    Source source{data, size};
    GifFile file;
    int code = 0;
    file.gif = DGifOpen(&source, read_bytes, &code);
    if (file.gif == nullptr) {
        *error = gif_error(code);
        return PictureStatus::damaged;
    }
    GifFileType* gif = file.gif;
    int transparent = -1;
    const PictureStatus found = find_first_frame(gif, &transparent, error);
    if (found != PictureStatus::ok) return found;

    const GifImageDesc& frame = gif->Image;
    // A canvas of 0 x 0, which some writers leave, is the frame's size.
    const uint64_t width = gif->SWidth > 0 ? static_cast<uint64_t>(gif->SWidth) : static_cast<uint64_t>(frame.Width);
    const uint64_t height =
        gif->SHeight > 0 ? static_cast<uint64_t>(gif->SHeight) : static_cast<uint64_t>(frame.Height);
    if (!size_allowed(width, height, limits, error)) return PictureStatus::too_large;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
        *error = "damaged GIF (a frame of no size)";
        return PictureStatus::damaged;
    }
    if (!size_allowed(static_cast<uint64_t>(frame.Width), static_cast<uint64_t>(frame.Height), limits, error))
        return PictureStatus::too_large;
    const int around = take_colour_table(gif, transparent, out, error);
    if (around < 0) return PictureStatus::damaged;

    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    out->indexed = true;
    out->index.assign(static_cast<size_t>(width * height), static_cast<uint8_t>(around));
    return read_frame_rows(gif, transparent, out, error);
}

}  // namespace imaging::detail
