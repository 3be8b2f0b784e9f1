// SPDX-License-Identifier: MIT
// The rules ku.h holds for every client: the version number, the shown
// shape, the pixel limit, the error sentence and the growable header
// record with its position flag.
#include <cstddef>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// The number and the text must name the same version: 10100 is 1 * 10000 + 1 * 100 + 0, which
// reads 1.1.0. A version change has to touch the header's constant, the library and both literals
// here.
TEST(Interface, VersionNumberMatchesTheHeaderAndTheString) {
    EXPECT_EQ(ku_version_number(), KU_VERSION_NUMBER);
    EXPECT_EQ(KU_VERSION_NUMBER, 10100);
    EXPECT_EQ(std::string(ku_version()), "1.1.0");
}

// The two aspect bytes that go in, then the repeats expected out of ku_shown_shape.
struct ShapeCase {
    uint8_t aspect_x, aspect_y;
    uint32_t repeat_x, repeat_y;
};

TEST(Interface, ShownShapeRepeatsPixelsByTheAspect) {
    const ShapeCase cases[] = {
        {0, 0, 1, 1}, {1, 1, 1, 1}, {2, 1, 2, 1}, {1, 2, 1, 2}, {2, 2, 2, 2},
        // 0 in either byte means square pixels, whatever the other holds.
        {0, 2, 1, 1}, {2, 0, 1, 1}, {0, 7, 1, 1}, {5, 0, 1, 1},
    };
    // Each case uses one 640 x 200 header, so the shown size follows from the repeats alone:
    // aspect 1:2 gives repeats 1 and 2, and a shape of 640 x 400.
    for (const ShapeCase& c : cases) {
        ku_header h{};
        h.width = 640;
        h.height = 200;
        h.aspect_x = c.aspect_x;
        h.aspect_y = c.aspect_y;
        ku_shape shape{};
        ASSERT_EQ(ku_shown_shape(&h, &shape), KU_OK) << int(c.aspect_x) << ":" << int(c.aspect_y);
        EXPECT_EQ(shape.repeat_x, c.repeat_x);
        EXPECT_EQ(shape.repeat_y, c.repeat_y);
        EXPECT_EQ(shape.width, 640 * c.repeat_x);
        EXPECT_EQ(shape.height, 200 * c.repeat_y);
    }
    ku_header h{};
    // A 1 x 1 picture keeps the size valid, so only the 3:1 aspect can be refused here.
    h.width = h.height = 1;
    ku_shape shape{};
    h.aspect_x = 3, h.aspect_y = 1;
    EXPECT_EQ(ku_shown_shape(&h, &shape), KU_ERROR_ASPECT);
    // The aspect goes back to 1:1 first, so the width, one past the largest 16-bit value, is the
    // only fault left.
    h.aspect_x = 1, h.width = 65536;
    EXPECT_EQ(ku_shown_shape(&h, &shape), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_shown_shape(nullptr, &shape), KU_ERROR_ARGUMENT);
    EXPECT_EQ(ku_shown_shape(&h, nullptr), KU_ERROR_ARGUMENT);
}

TEST(Interface, PixelLimitCountsStoredOrShownPixels) {
    ku_header h{};
    // 16384 * 16384 is 268435456 pixels. A limit of 0 asks for the default, and a count equal to
    // the limit still passes.
    h.width = 16384;
    h.height = 16384;
    EXPECT_EQ(ku_check_pixels(&h, 0, 0), KU_OK);  // exactly the default
    // Aspect 2:1 doubles the shown pixels to 536870912 but leaves the stored count alone, so the
    // same header passes without KU_CHECK_SHOWN and fails with it.
    h.aspect_x = 2, h.aspect_y = 1;
    EXPECT_EQ(ku_check_pixels(&h, 0, 0), KU_OK);
    EXPECT_EQ(ku_check_pixels(&h, 0, KU_CHECK_SHOWN), KU_ERROR_TOO_LARGE);
    // One more line puts the stored count 16384 pixels over the default. The zero aspect byte
    // makes the pixels square again, so the aspect plays no part.
    h.height = 16385, h.aspect_x = 0;
    EXPECT_EQ(ku_check_pixels(&h, 0, 0), KU_ERROR_TOO_LARGE);
    h.width = 65535, h.height = 65535;
    // The cast widens the product before it is taken: 65535 * 65535 is 4294836225, more than a
    // 32-bit int holds.
    EXPECT_EQ(ku_check_pixels(&h, uint64_t{65535} * 65535, 0), KU_OK);
    EXPECT_EQ(ku_check_pixels(&h, uint64_t{65535} * 65535 - 1, 0), KU_ERROR_TOO_LARGE);
    h.width = 10, h.height = 10;
    EXPECT_EQ(ku_check_pixels(&h, 100, 0), KU_OK);
    EXPECT_EQ(ku_check_pixels(&h, 99, 0), KU_ERROR_TOO_LARGE);
    EXPECT_EQ(ku_check_pixels(nullptr, 0, 0), KU_ERROR_ARGUMENT);
}

TEST(Interface, ErrorTextSaysWhereTheFaultIs) {
    const std::string what = ku_strerror(KU_ERROR_LENGTH_CODE);
    char text[KU_ERROR_TEXT_SIZE];
    // The added part, from its leading space to the full stop, is 27 characters. The length
    // returned leaves out the terminating zero.
    EXPECT_EQ(ku_error_text(KU_ERROR_LENGTH_CODE, 26, 100, text, sizeof text), what.size() + 27);
    EXPECT_EQ(std::string(text), what + " Found at offset 26 (0x1A).");
    // An offset equal to the file size points past the last byte, so the sentence gives the file's
    // length in place of an offset.
    ku_error_text(KU_ERROR_STREAM_TRUNCATED, 100, 100, text, sizeof text);
    EXPECT_EQ(std::string(text), std::string(ku_strerror(KU_ERROR_STREAM_TRUNCATED)) + " The file ends after 100 bytes.");
    // Without an offset nothing is added to the plain error text.
    ku_error_text(KU_ERROR_NO_MEMORY, KU_NO_OFFSET, 100, text, sizeof text);
    EXPECT_EQ(std::string(text), ku_strerror(KU_ERROR_NO_MEMORY));

    // Cut to the room given, always terminated, the full length returned.
    char small[8];
    // The fill makes a missing terminator show: 8 bytes of room must come back as 7 characters and
    // a zero.
    std::memset(small, 'x', sizeof small);
    const size_t full = ku_error_text(KU_ERROR_LENGTH_CODE, 26, 100, small, sizeof small);
    EXPECT_EQ(full, what.size() + 27);
    EXPECT_EQ(std::string(small), what.substr(0, 7));
    // With no buffer and no room the call only measures, so a caller can ask for the length first.
    EXPECT_EQ(ku_error_text(KU_ERROR_LENGTH_CODE, 26, 100, nullptr, 0), full);

    // The longest sentence of any code, at the largest offset, fits the room
    // the header promises.
    for (int code = 0; code >= -20; --code)
        EXPECT_LT(ku_error_text(code, SIZE_MAX - 1, SIZE_MAX, nullptr, 0), size_t{KU_ERROR_TEXT_SIZE}) << code;
    // The loop above runs on to -20 to take in codes past this range; those from -1 to -16 must
    // each have a text of their own.
    for (int code = -1; code >= -16; --code) EXPECT_NE(std::string(ku_strerror(code)), "Unknown error code.") << code;
}

// An 8 x 2 picture with aspect 1:2, so it is shown 4 lines high. The extension bytes are the part
// the tests vary.
KuHeader small_header(std::vector<uint8_t> extension) {
    KuHeader h;
    h.width = 8;
    h.height = 2;
    h.aspect_y = 2;
    h.aspect_x = 1;
    h.extension = std::move(extension);
    h.palette.assign(48, 0x70);
    return h;
}

TEST(Interface, InfoTellsAStoredZeroPositionFromNone) {
    struct Case {
        std::vector<uint8_t> extension;
        int has_position;
        uint32_t x, y;
    };
    // The first two rows both give 0, 0 and differ only in has_position, which is why the flag is
    // needed.
    const Case cases[] = {
        {{}, 0, 0, 0},
        {position_record(0, 0), 1, 0, 0},
        {position_record(17, 300, 9), 1, 17, 300},
        {{2, 0, 5, 0, 6}, 0, 0, 0},  // another record
        {{1, 0, 5, 0}, 0, 0, 0},     // too short for a position
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = ku_file(small_header(c.extension), std::vector<uint8_t>(8, 0));
        ku_info info{};
        // The caller sets the size before the call, since the library goes by it to know how much
        // of the record it may fill.
        info.size = sizeof info;
        size_t offset = 0;
        ASSERT_EQ(ku_read_info(file.data(), file.size(), &info, &offset), KU_OK);
        EXPECT_EQ(offset, KU_NO_OFFSET);
        EXPECT_EQ(info.has_position, c.has_position);
        EXPECT_EQ(info.header.origin_x, c.x);
        EXPECT_EQ(info.header.origin_y, c.y);
        EXPECT_EQ(info.shape.repeat_y, 2u);
        EXPECT_EQ(info.shape.height, 4u);
        // The 1.0 record reads the same.
        ku_header h{};
        ASSERT_EQ(ku_read_header(file.data(), file.size(), &h), KU_OK);
        // Comparing whole records also covers fields this test doesn't name.
        EXPECT_EQ(std::memcmp(&h, &info.header, sizeof h), 0);
    }
}

TEST(Interface, InfoRecordGrowsBySize) {
    const std::vector<uint8_t> file = ku_file(small_header(position_record(3, 4)), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(ku_info_size(), sizeof(ku_info));

    // A record from a later version, larger than this one: the bytes past
    // what this library knows read 0.
    std::vector<uint8_t> later(sizeof(ku_info) + 64, 0xEE);
    auto* info = reinterpret_cast<ku_info*>(later.data());
    // The 0xEE fill lets the loop below tell bytes the library cleared from bytes it never wrote.
    info->size = later.size();
    ASSERT_EQ(ku_read_info(file.data(), file.size(), info, nullptr), KU_OK);
    EXPECT_EQ(info->header.origin_x, 3u);
    for (size_t i = sizeof(ku_info); i < later.size(); ++i) ASSERT_EQ(later[i], 0) << i;

    // A size below this version's record, or none, is refused untouched.
    ku_info small{};
    // One byte short of the end of shape. Measuring to the end of that field, not by sizeof,
    // leaves out any padding after it.
    small.size = offsetof(ku_info, shape) + sizeof(ku_shape) - 1;
    EXPECT_EQ(ku_read_info(file.data(), file.size(), &small, nullptr), KU_ERROR_ARGUMENT);
    EXPECT_EQ(small.header.width, 0u);
    EXPECT_EQ(ku_read_info(file.data(), file.size(), nullptr, nullptr), KU_ERROR_ARGUMENT);

    // A refused header gives its place as ku_read_header_ex does.
    ku_info bad{};
    bad.size = sizeof bad;
    size_t offset = 0;
    // Only the first 10 bytes are handed over, so the header breaks off at offset 10.
    EXPECT_EQ(ku_read_info(file.data(), 10, &bad, &offset), KU_ERROR_HEADER_TRUNCATED);
    EXPECT_EQ(offset, 10u);
}

}  // namespace
}  // namespace ku98::test

namespace ku98::test {
namespace {

// Records each progress call. The default stop_after is a count no run reaches, so the encode goes
// to its end.
struct Progress {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    size_t stop_after = SIZE_MAX;
};

// A return other than 0 asks the encoder to stop. The call is recorded before the test, so with
// stop_after 2 the second call is the one that stops it.
int on_progress(void* user, uint32_t done, uint32_t total) {
    auto* p = static_cast<Progress*>(user);
    p->calls.emplace_back(done, total);
    return p->calls.size() >= p->stop_after ? 1 : 0;
}

TEST(EncodeOptions, SameFileAsTheOneZeroCallWithProgressAndCancel) {
    const uint32_t w = 64, h = 1000;
    std::vector<uint8_t> pixels(size_t{w} * h);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i / 7 + i / 640) % 16);
    ku_header header{};
    header.width = w;
    header.height = h;
    header.colours = 16;
    uint8_t* plain = nullptr;
    size_t plain_size = 0;
    ASSERT_EQ(ku_encode(pixels.data(), w, &header, &plain, &plain_size), KU_OK);

    Progress progress;
    ku_encode_options options{};
    options.size = sizeof options;
    options.parse = KU_PARSE_SAVE;
    options.progress = on_progress;
    options.user = &progress;
    // Null options and the KU_PARSE_SAVE options must both give ku_encode's bytes. Only the second
    // choice carries the callback, so progress holds the calls of a single run.
    const ku_encode_options* const choices[] = {nullptr, &options};
    for (const ku_encode_options* chosen : choices) {
        uint8_t* out = nullptr;
        size_t size = 0;
        ASSERT_EQ(ku_encode_ex(pixels.data(), w, &header, chosen, &out, &size), KU_OK);
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), std::vector<uint8_t>(plain, plain + plain_size));
        ku_free(out);
    }
    // Progress comes every 400 lines and once more at the end: 1000 lines give 400, 800 and 1000.
    const std::vector<std::pair<uint32_t, uint32_t>> parts = {{400, 1000}, {800, 1000}, {1000, 1000}};
    EXPECT_EQ(progress.calls, parts);

    // A stop asked for ends the encode with no file.
    progress = Progress{};
    progress.stop_after = 2;
    // A pointer that isn't null and a size that isn't 0 go in, so the checks below prove that the
    // cancelled call reset both. The pointer is never read through.
    uint8_t* out = reinterpret_cast<uint8_t*>(&progress);
    size_t size = 1;
    EXPECT_EQ(ku_encode_ex(pixels.data(), w, &header, &options, &out, &size), KU_ERROR_CANCELLED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    // The stop takes effect at once: no third call follows the one that asked for it.
    EXPECT_EQ(progress.calls.size(), 2u);

    // A position record at 0, 0 only when asked for.
    for (int record : {0, 1}) {
        ku_encode_options placed{};
        placed.size = sizeof placed;
        placed.position_record = record;
        ASSERT_EQ(ku_encode_ex(pixels.data(), w, &header, &placed, &out, &size), KU_OK);
        ku_info info{};
        info.size = sizeof info;
        ASSERT_EQ(ku_read_info(out, size, &info, nullptr), KU_OK);
        EXPECT_EQ(info.has_position, record);
        // The header's origin is 0, 0 in both rounds, so the record's 5 bytes are the whole
        // difference in size.
        EXPECT_EQ(size, plain_size + (record ? 5 : 0));
        ku_free(out);
    }

    // A parse this library lacks, and a record too small, are refused.
    ku_encode_options other = options;
    other.parse = 7;
    EXPECT_EQ(ku_encode_ex(pixels.data(), w, &header, &other, &out, &size), KU_ERROR_ARGUMENT);
    other = options;
    // Large enough for a size_t and nothing after it.
    other.size = sizeof(size_t);
    EXPECT_EQ(ku_encode_ex(pixels.data(), w, &header, &other, &out, &size), KU_ERROR_ARGUMENT);
    // The checks of the 1.0 call stay.
    header.colours = 8;
    // The options are valid here, so the refusal comes from the header's 8 colours.
    EXPECT_EQ(ku_encode_ex(pixels.data(), w, &header, &options, &out, &size), KU_ERROR_COLOURS);
    EXPECT_EQ(out, nullptr);
    ku_free(plain);
}

}  // namespace
}  // namespace ku98::test
