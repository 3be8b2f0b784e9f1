// SPDX-License-Identifier: MIT
// The decoder object: a file fed in pieces gives, row by row, what the
// whole decode gives, the same errors at the same places, and rows before
// the data is complete.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "tests/support/ku_writer.h"
#include "tests/support/malformed.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Builds sound and damaged Ku files and decodes each in two ways: in one call through
// whole_decode, and through a decoder object through feed_in_pieces. The decoder's callbacks
// gather the header count, rows and order in a Fed, which the tests compare with the Whole. A
// decoder is created, fed until the data ends or an error comes, finished once and freed. The
// later tests cover the pixel limit, a stop asked for by a callback, and data after the picture.
std::vector<uint8_t> encoded(uint32_t w, uint32_t h, uint32_t colours, uint8_t aspect_x = 0, uint8_t aspect_y = 0) {
    std::vector<uint8_t> pixels(size_t{w} * h);
    // The seed depends on the size alone, so the same arguments give the same file on every run.
    uint32_t state = w * 31 + h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Advances at every pixel, also where the noise is not used.
            state = state * 1103515245u + 12345;
            // Blocks of 11 by 5 pixels cycle through flat colour, pixel pairs, diagonals and
            // noise. At x = 25, y = 7 the sum is 2 + 1 = 3, which is noise.
            const uint32_t kind = (x / 11 + y / 5) % 4;
            const uint32_t v = kind == 0 ? 3 : kind == 1 ? (x / 2) : kind == 2 ? (x + y) : (state >> 16);
            pixels[size_t{y} * w + x] = static_cast<uint8_t>(v % colours);
        }
    ku_header header{};
    header.width = w;
    header.height = h;
    header.colours = colours;
    header.aspect_x = aspect_x;
    header.aspect_y = aspect_y;
    static const char comment[] = "pieces";
    header.comment = reinterpret_cast<const uint8_t*>(comment);
    header.comment_size = sizeof comment - 1;
    uint8_t* out = nullptr;
    size_t size = 0;
    EXPECT_EQ(ku_encode(pixels.data(), w, &header, &out, &size), KU_OK);
    // Copied, because the library's buffer has to go back through ku_free.
    std::vector<uint8_t> file(out, out + size);
    ku_free(out);
    return file;
}

// The pixels stay empty when the header is refused. After a failed decode they still have the full
// picture size, so their count says nothing about the rows decoded.
struct Whole {
    int error;
    size_t offset;
    std::vector<uint8_t> pixels;
};

Whole whole_decode(const std::vector<uint8_t>& file) {
    Whole w{};
    ku_header h{};
    // The same start value as in Fed, so the offsets also agree when neither way reports a fault.
    w.offset = KU_NO_OFFSET;
    static const uint8_t nothing = 0;
    // An empty vector may give a null pointer. Pointing at a real byte with size 0 tests an empty
    // file, not a null argument.
    const uint8_t* data = file.empty() ? &nothing : file.data();
    w.error = ku_read_header_ex(data, file.size(), &h, &w.offset);
    if (w.error != KU_OK) return w;
    w.pixels.resize(size_t{h.width} * h.height);
    w.error = ku_decode_ex(data, file.size(), &h, w.pixels.data(), h.width, &w.offset);
    return w;
}

// What the decoder handed over, and in what order.
struct Fed {
    int feed_error = KU_OK;
    int error = KU_OK;
    size_t offset = KU_NO_OFFSET;
    int headers = 0;
    // Cleared by on_row at the first row out of turn and not set again.
    bool in_order = true;
    uint32_t width = 0;
    uint32_t rows_before_finish = 0;
    uint32_t stop_at = UINT32_MAX;  // the row whose callback asks to stop
    std::vector<uint8_t> pixels;
};

int on_header(void* user, const ku_info* info) {
    auto* f = static_cast<Fed*>(user);
    ++f->headers;
    f->width = info->header.width;
    return 0;
}

int on_row(void* user, uint32_t y, const uint8_t* row) {
    auto* f = static_cast<Fed*>(user);
    // Row y must follow exactly y stored rows. The max avoids a division by zero if a row comes
    // before the header.
    if (f->headers != 1 || y != f->pixels.size() / std::max(f->width, 1u)) f->in_order = false;
    // Tested before the row is stored, so stopping at row 5 leaves rows 0 to 4.
    if (y == f->stop_at) return 1;
    f->pixels.insert(f->pixels.end(), row, row + f->width);
    return 0;
}

// The piece must not be 0, or the loop would not advance. A limit of 0 lets every size used here
// through.
Fed feed_in_pieces(const std::vector<uint8_t>& file, size_t piece, uint64_t limit = 0, uint32_t stop_at = UINT32_MAX) {
    Fed f;
    f.stop_at = stop_at;
    ku_decoder_options options{};
    options.size = sizeof options;
    options.pixel_limit = limit;
    options.header_ready = on_header;
    options.row_ready = on_row;
    // The callbacks write into this local, so the decoder is freed before it is returned.
    options.user = &f;
    ku_decoder* d = ku_decoder_new(&options);
    EXPECT_NE(d, nullptr);
    // Ten bytes in pieces of 4 are fed as 4, 4 and 2. An empty file is not fed at all and goes
    // straight to the finish.
    for (size_t at = 0; at < file.size() && f.feed_error == KU_OK; at += piece) {
        const size_t n = std::min(piece, file.size() - at);
        f.feed_error = ku_decoder_feed(d, file.data() + at, n, &f.offset);
    }
    // Read before the finish, so it counts only rows that the feeds brought out.
    f.rows_before_finish = ku_decoder_rows(d);
    f.error = ku_decoder_finish(d, &f.offset);
    if (f.feed_error != KU_OK) {
        EXPECT_EQ(f.error, f.feed_error) << "an error at a feed is final";
    }
    // Once finished, a decoder takes no more data, whether the decode succeeded or not.
    EXPECT_EQ(ku_decoder_feed(d, file.data(), 1, nullptr), KU_ERROR_ARGUMENT);
    ku_decoder_free(d);
    return f;
}

// Puts a sound header before whatever the stream function writes, so the fault lies in the picture
// data. The palette takes three bytes a colour: 48 or 768.
std::vector<uint8_t> malformed(uint32_t w, uint32_t h, uint32_t colours, void (*stream)(BitWriter&)) {
    BitWriter bits;
    stream(bits);
    KuHeader header;
    header.width = static_cast<uint16_t>(w);
    header.height = static_cast<uint16_t>(h);
    header.bits_per_pixel = colours == 16 ? 4 : 8;
    header.palette.assign(colours == 16 ? 48 : 768, 0x30);
    return ku_file(header, bits.bytes());
}

void cut_in_half(BitWriter& w) {
    BitWriter whole;
    runaway_copy(whole);
    // Keeps only the first five bytes, so the data ends inside the stream.
    for (size_t i = 0; i < 5; ++i) w.bits(whole.bytes()[i], 8);
}

struct FileCase {
    std::string name;
    std::vector<uint8_t> file;
};

// The cases named whole have widths that are multiples of 8 (64, 640), those named ring widths
// that are not (5, 37, 644).
std::vector<FileCase> file_cases() {
    std::vector<FileCase> cases = {
        {"ring-16", encoded(37, 21, 16)},
        {"whole-16", encoded(64, 50, 16)},
        {"ring-256", encoded(37, 9, 256)},
        {"whole-256-tall", encoded(640, 900, 256)},
        {"ring-16-tall-aspect", encoded(644, 700, 16, 2, 1)},
        {"one-pixel-wide", encoded(1, 40, 16)},
        {"wider-than-the-ring", encoded(9000, 3, 256)},
        {"runaway-copy-whole", malformed(64, 16, 16, runaway_copy)},
        {"runaway-copy-ring", malformed(644, 16, 256, runaway_copy)},
        {"endless-run-ring", malformed(37, 16, 16, endless_colour_run)},
        {"long-length-code-whole", malformed(64, 16, 16, long_ones)},
        {"long-length-code-ring", malformed(644, 16, 256, long_ones)},
        {"long-length-code-at-the-end-ring", malformed(644, 16, 16, long_ones_after<6, 0>)},
        {"cut-short-whole", malformed(64, 16, 16, cut_in_half)},
        {"cut-short-ring", malformed(5, 16, 256, cut_in_half)},
    };
    std::vector<uint8_t> cut = encoded(640, 400, 16);
    cut.resize(cut.size() / 2);
    cases.push_back({"encoded-cut-in-half", cut});
    std::vector<uint8_t> header_only = encoded(640, 400, 16);
    header_only.resize(40);
    cases.push_back({"header-cut", header_only});
    cases.push_back({"not-ku", {'K', 'x', 0, 0}});
    cases.push_back({"empty", {}});
    return cases;
}

TEST(Decoder, PiecesOfAnySizeGiveTheWholeDecodesRowsAndResult) {
    for (const FileCase& c : file_cases()) {
        const Whole whole = whole_decode(c.file);
        // An argument error would mean that the test misused the library, and both ways could then
        // agree for the wrong reason.
        EXPECT_NE(whole.error, KU_ERROR_ARGUMENT) << c.name;
        // A damaged file's rows before the fault are the same whatever the
        // pieces: those of the file given in one piece.
        const Fed at_once = feed_in_pieces(c.file, c.file.size() + 1);
        // Single bytes split every field that is longer than a byte. The last size gives the file
        // in one feed, and is 1 for the empty file, so never 0.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.file.size() + 1}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            if (piece == 1 && c.file.size() > 200000) continue;
            const Fed f = feed_in_pieces(c.file, piece);
            EXPECT_EQ(f.error, whole.error) << ku_strerror(f.error);
            EXPECT_EQ(f.offset, whole.offset);
            EXPECT_TRUE(f.in_order);
            if (whole.error == KU_OK) {
                EXPECT_EQ(f.headers, 1);
                // Must stop the test on a difference, since the mismatch below walks both buffers
                // over the length of the first.
                ASSERT_EQ(f.pixels.size(), whole.pixels.size());
                const auto diff = std::mismatch(f.pixels.begin(), f.pixels.end(), whole.pixels.begin());
                EXPECT_EQ(diff.first, f.pixels.end()) << "first wrong pixel " << diff.first - f.pixels.begin();
            } else {
                EXPECT_EQ(f.pixels.size() / std::max(f.width, 1u), at_once.pixels.size() / std::max(at_once.width, 1u));
                EXPECT_TRUE(f.pixels == at_once.pixels);
            }
        }
    }
}

TEST(Decoder, HandsOverRowsBeforeTheDataIsComplete) {
    for (const auto& file : {encoded(640, 900, 256), encoded(644, 700, 16, 2, 1)}) {
        const Fed f = feed_in_pieces(file, 4096);
        ASSERT_EQ(f.error, KU_OK);
        // A decoder that held every row back until the finish would give 0 here.
        EXPECT_GT(f.rows_before_finish, 0u);
    }
}

TEST(Decoder, RefusesEarlyAndStopsOnRequest) {
    const std::vector<uint8_t> file = encoded(640, 400, 16, 1, 2);
    // The limit is met at the header, before any row.
    Fed f = feed_in_pieces(file, 7, 640 * 400 - 1);
    EXPECT_EQ(f.feed_error, KU_ERROR_TOO_LARGE);
    EXPECT_EQ(f.headers, 0);
    // The limit is inclusive: 256000 pixels pass a limit of 256000, while 255999 refuses them.
    EXPECT_EQ(feed_in_pieces(file, 7, 640 * 400).error, KU_OK);

    // A callback's stop ends the decode at once, for good.
    f = feed_in_pieces(file, 4096, 0, 5);
    EXPECT_EQ(f.error, KU_ERROR_CANCELLED);
    EXPECT_EQ(f.pixels.size(), size_t{5} * 640);

    // Not a Ku file: known from the second byte.
    ku_decoder* d = ku_decoder_new(nullptr);
    size_t offset = 0;
    // A lone K may still begin a Ku file, so it is no error yet.
    EXPECT_EQ(ku_decoder_feed(d, reinterpret_cast<const uint8_t*>("K"), 1, &offset), KU_OK);
    EXPECT_EQ(ku_decoder_feed(d, reinterpret_cast<const uint8_t*>("x"), 1, &offset), KU_ERROR_NOT_KU);
    // Offsets count from the start of the file: the x is byte 0 of its piece but byte 1 overall.
    EXPECT_EQ(offset, 1u);
    // Sound data does not revive a failed decoder; the first error and its offset are reported
    // again.
    EXPECT_EQ(ku_decoder_feed(d, file.data(), file.size(), &offset), KU_ERROR_NOT_KU);
    EXPECT_EQ(offset, 1u);
    ku_decoder_free(d);

    ku_decoder_options small{};
    // Too small for the structure, so no decoder is made.
    small.size = 4;
    EXPECT_EQ(ku_decoder_new(&small), nullptr);
    EXPECT_EQ(ku_decoder_feed(nullptr, file.data(), 1, nullptr), KU_ERROR_ARGUMENT);
    ku_decoder_free(nullptr);
}

TEST(Decoder, InfoOnceTheHeaderHasArrivedAndDataAfterTheEndIsLeft) {
    std::vector<uint8_t> file = encoded(37, 21, 16, 1, 2);
    const size_t size = file.size();
    ku_decoder* d = ku_decoder_new(nullptr);
    ku_info info{};
    info.size = sizeof info;
    // Here the error only means that the header is not complete yet; feeding goes on normally
    // after it.
    EXPECT_EQ(ku_decoder_info(d, &info), KU_ERROR_HEADER_TRUNCATED);
    ASSERT_EQ(ku_decoder_feed(d, file.data(), 20, nullptr), KU_OK);
    EXPECT_EQ(ku_decoder_info(d, &info), KU_ERROR_HEADER_TRUNCATED);
    ASSERT_EQ(ku_decoder_feed(d, file.data() + 20, size - 20, nullptr), KU_OK);
    ASSERT_EQ(ku_decoder_info(d, &info), KU_OK);
    EXPECT_EQ(info.header.width, 37u);
    // The 1:2 aspect doubles the 21 stored rows in the shape, while the decoder still hands over
    // 21.
    EXPECT_EQ(info.shape.height, 42u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.header.comment), info.header.comment_size), "pieces");
    // Bytes after the picture, however many and whatever they hold.
    std::vector<uint8_t> junk(100000, 0xFF);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(ku_decoder_feed(d, junk.data(), junk.size(), nullptr), KU_OK);
    EXPECT_EQ(ku_decoder_finish(d, nullptr), KU_OK);
    EXPECT_EQ(ku_decoder_rows(d), 21u);
    // A decoder can be finished only once.
    EXPECT_EQ(ku_decoder_finish(d, nullptr), KU_ERROR_ARGUMENT);
    ku_decoder_free(d);
}

}  // namespace
}  // namespace ku98::test
