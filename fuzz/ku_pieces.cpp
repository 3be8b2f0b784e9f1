// SPDX-License-Identifier: MIT
// libFuzzer target for the library's bounded and incremental decoders:
// arbitrary bytes through ku_decode_into, with the call's own work memory
// and with exactly ku_decode_work_size bytes of the caller's, and through
// the decoder object fed in pieces. Each must give the result, the fault's
// place and the pixels ku_decode_ex gives; the decoder hands every row once,
// in order. Pictures whose pixels would take more than 16 MB are read for
// their header only, to keep each run short.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ku.h"

namespace {

struct Rows {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t next = 0;
    bool header = false;
};

int on_header(void* user, const ku_info* info) {
    auto* rows = static_cast<Rows*>(user);
    if (rows->header) std::abort();
    rows->header = true;
    rows->width = info->header.width;
    return 0;
}

int on_row(void* user, uint32_t y, const uint8_t* row) {
    auto* rows = static_cast<Rows*>(user);
    if (!rows->header || y != rows->next) std::abort();
    std::memcpy(rows->pixels.data() + size_t{y} * rows->width, row, rows->width);
    ++rows->next;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ku_header header;
    size_t header_offset = KU_NO_OFFSET;
    const int header_error = ku_read_header_ex(data, size, &header, &header_offset);
    if (header_error == KU_ERROR_ARGUMENT) return 0;
    if (header_error == KU_OK && uint64_t{header.width + 2} * header.height > (uint64_t{16} << 20)) return 0;

    // The whole decode, the reference.
    std::vector<uint8_t> whole;
    int whole_error = header_error;
    size_t whole_offset = header_offset;
    if (header_error == KU_OK) {
        whole.assign(size_t{header.width} * header.height, 0);
        whole_error = ku_decode_ex(data, size, &header, whole.data(), header.width, &whole_offset);
    }

    if (header_error == KU_OK) {
        const size_t work_size = ku_decode_work_size(&header);
        std::vector<uint8_t> work(work_size, 0xA5);
        std::vector<uint8_t> pixels(whole.size());
        for (bool own : {true, false}) {
            ku_info info{};
            info.size = sizeof info;
            size_t offset = 0;
            const int error = ku_decode_into(data, size, &info, pixels.data(), header.width, pixels.size(),
                                             own ? nullptr : work.data(), own ? 0 : work_size, &offset);
            if (error != whole_error || offset != whole_offset) std::abort();
            if (error == KU_OK && pixels != whole) std::abort();
        }
    }

    // The decoder object, in pieces the input's length picks.
    const size_t piece = 1 + size % 97;
    Rows rows;
    if (header_error == KU_OK) rows.pixels.assign(whole.size(), 0);
    ku_decoder_options options{};
    options.size = sizeof options;
    options.pixel_limit = uint64_t{16} << 20;
    options.header_ready = on_header;
    options.row_ready = on_row;
    options.user = &rows;
    ku_decoder* decoder = ku_decoder_new(&options);
    if (decoder == nullptr) std::abort();
    int error = KU_OK;
    size_t offset = KU_NO_OFFSET;
    for (size_t at = 0; at < size && error == KU_OK; at += piece)
        error = ku_decoder_feed(decoder, data + at, size - at < piece ? size - at : piece, &offset);
    const int finished = ku_decoder_finish(decoder, &offset);
    if (error != KU_OK && finished != error) std::abort();
    if (finished != whole_error || offset != whole_offset) std::abort();
    if (finished == KU_OK && (rows.next != header.height || rows.pixels != whole)) std::abort();
    ku_decoder_free(decoder);
    return 0;
}
