// SPDX-License-Identifier: MIT
// The streams the save writes for the benchmark's real pictures, held as
// hashes of the whole files: `ku98 /s` from the planes for the 16-colour
// ones, ku_encode's default output for every one. Any change to the save's
// parse, its colour codes, its bit output or its capture that alters a
// single byte shows here.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "tests/encode/pictures.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

// Hashes what two encoders make of each PNG in the bench folder and compares the results with
// recorded values. A picture is decoded once to one colour number per pixel. The library encoder
// takes those numbers from memory, while a 16-colour picture is also laid on the planes and saved
// by a run of the program. The reading and library helpers answer a failure with an empty result,
// which then fails a check in the test.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    // An empty input leaves this start value as the hash. No table entry holds it, so a failed
    // encode that gives no bytes cannot pass as a match.
    uint64_t h = 0xCBF29CE484222325u;
    // The byte goes in before the multiplication, as FNV-1a has it; the other order is a different
    // hash and the table would no longer fit. The product wraps modulo 2^64, which is well defined
    // for unsigned types.
    for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001B3u;
    return h;
}

// In the 16-colour entries both values are equal, so the program and the library have to produce
// the same file, header included.
struct Expected {
    uint64_t save;    // the `ku98 /s` file; 0 for a 256-colour picture
    uint64_t encode;  // ku_encode's file
};

// Recorded from the save as it stood before its speed work.
const std::map<std::string, Expected> expected = {
    {"cartoon-natasha-16", {0xAB4FEB90477BAA46u, 0xAB4FEB90477BAA46u}},
    {"cartoon-natasha-16d", {0xD215ED5FCD0ECF3Fu, 0xD215ED5FCD0ECF3Fu}},
    {"cartoon-natasha-256", {0x0000000000000000u, 0xDF0AB6BBF7CF7198u}},
    {"game-worldmap-16", {0xC1C18D49156C110Cu, 0xC1C18D49156C110Cu}},
    {"game-worldmap-16d", {0x1B53CC22723B758Bu, 0x1B53CC22723B758Bu}},
    {"game-worldmap-256", {0x0000000000000000u, 0x26A1BD3F8D1A93A9u}},
    {"line-street-16", {0x3CE64F2D1D287F73u, 0x3CE64F2D1D287F73u}},
    {"line-street-16d", {0x3660CC46298F8714u, 0x3660CC46298F8714u}},
    {"line-street-256", {0x0000000000000000u, 0x2848CBFA10839731u}},
    {"painted-prince-16", {0xC01B1F377EFF1F8Eu, 0xC01B1F377EFF1F8Eu}},
    {"painted-prince-16d", {0x2909A97AB50C7A4Du, 0x2909A97AB50C7A4Du}},
    {"painted-prince-256", {0x0000000000000000u, 0x308758C4F86F828Du}},
    {"photo-astronaut-16", {0x450BA03BD0B0ABEAu, 0x450BA03BD0B0ABEAu}},
    {"photo-astronaut-16d", {0x2649F2DF0A7C155Fu, 0x2649F2DF0A7C155Fu}},
    {"photo-astronaut-256", {0x0000000000000000u, 0x7E09AE6B7E7D0C28u}},
    {"photo-coffee-16", {0xA840898CB455A8F4u, 0xA840898CB455A8F4u}},
    {"photo-coffee-16d", {0xCFE50D98D00DE7BAu, 0xCFE50D98D00DE7BAu}},
    {"photo-coffee-256", {0x0000000000000000u, 0x1783A07B5E719A8Au}},
    {"photo-rocket-16", {0xA5680A69D0C9DC88u, 0xA5680A69D0C9DC88u}},
    {"photo-rocket-16d", {0xF4A9380F6E4C1738u, 0xF4A9380F6E4C1738u}},
    {"photo-rocket-256", {0x0000000000000000u, 0x2ED0B42E2888FB7Cu}},
    {"tiles-floor-16", {0x9AF3CDAB68FBEEC1u, 0x9AF3CDAB68FBEEC1u}},
    {"tiles-floor-16d", {0x8E84619800627200u, 0x8E84619800627200u}},
    {"tiles-floor-256", {0x0000000000000000u, 0x979B29C868703871u}},
    {"tiles-monsters-16", {0x088689BFECDB7F23u, 0x088689BFECDB7F23u}},
    {"tiles-monsters-16d", {0xA38EED952D345CE6u, 0xA38EED952D345CE6u}},
    {"tiles-monsters-256", {0x0000000000000000u, 0xA692AE5E55172602u}},
};

// Uses libpng's simplified interface: begin reads the size, the format is chosen, finish decodes.
// Either step failing gives a Picture without pixels.
Picture read_png(const std::filesystem::path& file, uint32_t colours) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
    // Has to be set before the colour map is sized and the pixels are read, since both depend on
    // it. A colour-mapped format gives one index byte per pixel, which is what Picture holds.
    image.format = PNG_FORMAT_RGB_COLORMAP;
    Picture picture(image.width, image.height);
    std::vector<uint8_t> colourmap(PNG_IMAGE_COLORMAP_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, colourmap.data())) return {};
    // Folds the index into the colour range: with 16 colours index 18 becomes 2, with 256 nothing
    // changes.
    for (uint8_t& p : picture.pixels) p = static_cast<uint8_t>(p % colours);
    return picture;
}

std::vector<uint8_t> library_file(const Picture& picture, uint32_t colours) {
    ku_header header{};
    header.width = picture.width;
    header.height = picture.height;
    header.colours = colours;
    uint8_t* out = nullptr;
    size_t size = 0;
    if (ku_encode(picture.pixels.data(), picture.width, &header, &out, &size) != KU_OK) return {};
    std::vector<uint8_t> bytes(out, out + size);
    // The bytes are copied into the vector first, because the encoder's buffer is given back here.
    ku_free(out);
    return bytes;
}

using RealPictureSaveTest = FolderMachineTest;

TEST_F(RealPictureSaveTest, StreamsStayByteForByte) {
    const std::filesystem::path folder = std::filesystem::path(KU98_SOURCE_DIR) / "bench" / "pictures";
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(folder))
        if (f.path().extension() == ".png") files.push_back(f.path());
    // Directory iteration has no defined order; sorting keeps the order of the runs and of the
    // failure messages the same everywhere.
    std::sort(files.begin(), files.end());
    // Without this an empty folder would skip the loop and the test would pass having compared
    // nothing.
    ASSERT_FALSE(files.empty()) << "no pictures in " << folder;
    for (const auto& file : files) {
        const std::string name = file.stem().string();
        SCOPED_TRACE(name);
        // Names ending in -16 and -16d both take the 16-colour path.
        const uint32_t colours = name.ends_with("-256") ? 256 : 16;
        const Picture picture = read_png(file, colours);
        ASSERT_FALSE(picture.pixels.empty());
        // The save hash starts at 0 and stays so for a 256-colour picture, matching the 0 in its
        // table entry.
        Expected got{0, fnv1a(library_file(picture, colours))};
        if (colours == 16) {
            // At exactly 640 x 400 the picture covers the whole page, so put_picture sets or
            // clears every pixel and nothing of the previous round's picture reaches the save.
            ASSERT_EQ(picture.width, 640u);
            ASSERT_EQ(picture.height, 400u);
            put_picture(picture, 0, 0);
            ASSERT_EQ(run_ku98({"/s", "R"}).exit_code, 0);
            got.save = fnv1a(read_file(dir_.file("R.Ku")));
        }
        const auto it = expected.find(name);
        if (it == expected.end()) {
            // A picture missing from the table fails the test, but the loop goes on to check the
            // rest.
            ADD_FAILURE() << "no recorded stream for " << name;
            continue;
        }
        EXPECT_EQ(got.save, it->second.save);
        EXPECT_EQ(got.encode, it->second.encode);
    }
}

}  // namespace
}  // namespace ku98::test
