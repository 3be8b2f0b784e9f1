// SPDX-License-Identifier: MIT
// WebP through libwebp: the container through its demuxer (for the colour
// profile, the EXIF data and the frames), the first frame through its decoder.
#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/readers.h"

namespace imaging::detail {

namespace {

// The iterator is released before the demuxer it came from, and only if a frame was obtained.
// WebPDemuxDelete accepts null, so a failed WebPDemux needs no test.
struct Demuxer {
    WebPDemuxer* demux = nullptr;
    WebPIterator frame{};
    bool has_frame = false;
    ~Demuxer() {
        if (has_frame) WebPDemuxReleaseIterator(&frame);
        WebPDemuxDelete(demux);
    }
};

// Copies the payload of the first such chunk (libwebp counts from 1), because the iterator only
// points into the file's data. Empty when there is no such chunk.
std::vector<uint8_t> chunk_of(const WebPDemuxer* demux, const char* fourcc) {
    std::vector<uint8_t> bytes;
    WebPChunkIterator chunk{};
    if (WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) {
        bytes.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return bytes;
}

}  // namespace

PictureStatus read_webp(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                        std::string* error) {
    // Only refers to the caller's bytes; the demuxer and its frame point into them too, so they
    // must stay in place until the return.
    const WebPData whole{data, size};
    Demuxer d;
    d.demux = WebPDemux(&whole);
    if (d.demux == nullptr) {
        *error = "damaged or truncated WebP";
        return PictureStatus::damaged;
    }
    const uint32_t width = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_HEIGHT);
    // The canvas size comes from the file, so it is checked before any pixel buffer is allocated.
    if (!size_allowed(width, height, limits, error)) return PictureStatus::too_large;
    const uint32_t flags = WebPDemuxGetI(d.demux, WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) extras->icc_profile = chunk_of(d.demux, "ICCP");
    if (flags & EXIF_FLAG) {
        const std::vector<uint8_t> exif = chunk_of(d.demux, "EXIF");
        extras->orientation = exif_orientation(exif.data(), exif.size());
    }
    // Frames count from 1; 0 would ask for the last one.
    d.has_frame = WebPDemuxGetFrame(d.demux, 1, &d.frame) != 0;
    if (!d.has_frame) {
        *error = "damaged or truncated WebP (no picture in it)";
        return PictureStatus::damaged;
    }
    const uint32_t frames = WebPDemuxGetI(d.demux, WEBP_FF_FRAME_COUNT);
    if (frames > 1) out->notes.push_back("the first of the animation's " + std::to_string(frames) + " frames is taken");

    // The frame, which may be smaller than the canvas, on a black canvas;
    // what is transparent in it shows the black.
    int frame_width = 0, frame_height = 0;
    // The size in the frame's bitstream must equal the container's, and the frame must lie inside
    // the canvas, because the copy below has no bounds checks. On a canvas 100 wide, offset 40
    // with width 60 just fits and 61 is refused. The sums are taken in 64 bits so that they cannot
    // wrap.
    if (!WebPGetInfo(d.frame.fragment.bytes, d.frame.fragment.size, &frame_width, &frame_height) ||
        frame_width != d.frame.width || frame_height != d.frame.height || d.frame.x_offset < 0 ||
        d.frame.y_offset < 0 || static_cast<uint64_t>(d.frame.x_offset) + static_cast<uint64_t>(frame_width) > width ||
        static_cast<uint64_t>(d.frame.y_offset) + static_cast<uint64_t>(frame_height) > height) {
        *error = "damaged or truncated WebP (a frame outside the picture)";
        return PictureStatus::damaged;
    }
    std::vector<uint8_t> rgba(static_cast<size_t>(frame_width) * static_cast<size_t>(frame_height) * 4);
    if (WebPDecodeRGBAInto(d.frame.fragment.bytes, d.frame.fragment.size, rgba.data(), rgba.size(),
                           frame_width * 4) == nullptr) {
        *error = "damaged or truncated WebP";
        return PictureStatus::damaged;
    }
    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    // The zero fill is the black canvas; pixels outside the frame keep it.
    out->rgb.assign(static_cast<size_t>(width) * height * 3, 0);
    for (size_t y = 0; y < static_cast<size_t>(frame_height); ++y) {
        const uint8_t* from = rgba.data() + y * static_cast<size_t>(frame_width) * 4;
        // Start of the frame's row within the canvas: at offset 2, 1 on a canvas 10 wide, row 0
        // begins at byte (1 * 10 + 2) * 3 = 36.
        uint8_t* to = out->rgb.data() +
                      ((y + static_cast<size_t>(d.frame.y_offset)) * width + static_cast<size_t>(d.frame.x_offset)) * 3;
        // The decoder gives colours not multiplied by alpha, so each is scaled here, and the 127
        // rounds to the nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha 255 keeps
        // the colour and alpha 0 gives black.
        for (size_t x = 0; x < static_cast<size_t>(frame_width); ++x)
            for (size_t c = 0; c < 3; ++c)
                to[x * 3 + c] = static_cast<uint8_t>((from[x * 4 + c] * from[x * 4 + 3] + 127) / 255);
    }
    return PictureStatus::ok;
}

}  // namespace imaging::detail
