// SPDX-License-Identifier: MIT
// JPEG through libjpeg-turbo. libjpeg reports errors by longjmp, so the
// function that arms setjmp keeps everything it changes in records owned by
// its caller, and nothing with a destructor lives in a frame the jump leaves.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "imaging/readers.h"

namespace imaging::detail {

namespace {

// Memory libjpeg may take beyond the rows: a progressive file keeps all its
// coefficients, about 2 bytes a sample.
constexpr long jpeg_memory_limit = 512L << 20;
// A progressive file of more scans than this is a decompression bomb: each
// scan walks the whole picture again. Real files have about ten.
constexpr int max_scans = 400;

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Warnings are ignored but one: data that ends early, which libjpeg would
// fill with grey. Such a file is refused, as a damaged one is.
void on_message(j_common_ptr info, int level) {
    if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) {
        auto* error = reinterpret_cast<JpegError*>(info->err);
        std::snprintf(error->message, sizeof error->message, "the data ends early");
        std::longjmp(error->jump, 1);
    }
}

struct ScanWatch {
    jpeg_progress_mgr manager;
    j_decompress_ptr info;
};

void on_progress(j_common_ptr common) {
    auto* d = reinterpret_cast<j_decompress_ptr>(common);
    if (d->is_decompressor && d->input_scan_number > max_scans) {
        auto* error = reinterpret_cast<JpegError*>(d->err);
        std::snprintf(error->message, sizeof error->message, "more than %d scans", max_scans);
        std::longjmp(error->jump, 1);
    }
}

struct JpegState {
    jpeg_decompress_struct info{};
    JpegError error{};
    ScanWatch watch{};
    bool created = false;
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    std::vector<uint8_t> cmyk;
};

PictureStatus read_body(JpegState* st, const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out,
                        Extras* extras, std::string* error) {
    st->info.err = jpeg_std_error(&st->error.manager);
    st->error.manager.error_exit = on_error;
    st->error.manager.emit_message = on_message;
    if (setjmp(st->error.jump)) return PictureStatus::damaged;
    jpeg_create_decompress(&st->info);
    st->created = true;
    st->info.mem->max_memory_to_use = jpeg_memory_limit;
    st->watch.manager.progress_monitor = on_progress;
    st->info.progress = &st->watch.manager;
    jpeg_mem_src(&st->info, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&st->info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&st->info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&st->info, TRUE);
    if (!size_allowed(st->info.image_width, st->info.image_height, limits, error)) return PictureStatus::too_large;

    for (jpeg_saved_marker_ptr m = st->info.marker_list; m != nullptr; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            extras->orientation = exif_orientation(m->data, m->data_length);
            break;
        }
    jpeg_read_icc_profile(&st->info, &st->icc, &st->icc_size);

    const bool cmyk = st->info.jpeg_color_space == JCS_CMYK || st->info.jpeg_color_space == JCS_YCCK;
    st->info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&st->info);
    const size_t width = st->info.output_width, height = st->info.output_height;
    const size_t channels = static_cast<size_t>(st->info.output_components);
    if (channels != (cmyk ? 4u : 3u)) {
        std::snprintf(st->error.message, sizeof st->error.message, "unexpected colour layout");
        return PictureStatus::damaged;
    }
    std::vector<uint8_t>& pixels = cmyk ? st->cmyk : out->rgb;
    pixels.resize(width * height * channels);
    while (st->info.output_scanline < st->info.output_height) {
        JSAMPROW row = pixels.data() + static_cast<size_t>(st->info.output_scanline) * width * channels;
        jpeg_read_scanlines(&st->info, &row, 1);
    }
    jpeg_finish_decompress(&st->info);
    if (st->icc != nullptr) extras->icc_profile.assign(st->icc, st->icc + st->icc_size);
    if (cmyk) {
        // A CMYK file from Adobe software stores the inks inverted, which
        // such files say with their Adobe marker.
        out->rgb.resize(width * height * 3);
        std::string note;
        cmyk_to_rgb(st->cmyk.data(), width * height, st->info.saw_Adobe_marker, extras->icc_profile,
                    out->rgb.data(), &note);
        extras->icc_profile.clear();  // used up by the conversion
        if (!note.empty()) out->notes.push_back(note);
    }
    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    return PictureStatus::ok;
}

}  // namespace

PictureStatus read_jpeg(const uint8_t* data, size_t size, const PictureLimits& limits, Picture* out, Extras* extras,
                        std::string* error) {
    auto* st = new JpegState;
    const PictureStatus status = read_body(st, data, size, limits, out, extras, error);
    if (status == PictureStatus::damaged)
        *error = std::string("damaged or truncated JPEG (") + st->error.message + ")";
    if (st->created) jpeg_destroy_decompress(&st->info);
    std::free(st->icc);
    delete st;
    return status;
}

}  // namespace imaging::detail
