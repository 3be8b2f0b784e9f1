// SPDX-License-Identifier: MIT
// Saves read back: a picture put on the planes, saved through the command
// line, the planes cleared, the file loaded again; the planes that come back
// hold the saved area.
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/types.h"
#include "tests/encode/pictures.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

class RoundTripTest : public FolderMachineTest {
protected:
    // Saves the picture at its place with the options and an /s area, loads
    // it back onto cleared planes and checks the area, in as many planes as
    // the save keeps.
    void round_trip(const Picture& picture, uint32_t x, uint32_t y, const std::vector<std::string>& options) {
        bool eight = false;
        std::vector<std::string> args;
        args.push_back("/s" + std::to_string(x) + "," + std::to_string(y) + "," +
                       std::to_string(x + picture.width - 1) + "," + std::to_string(y + picture.height - 1));
        for (const auto& o : options) {
            args.push_back(o);
            if (o == "/8" || o == "/d" || o == "/2") eight = true;
        }
        args.push_back("R");
        const int planes = eight ? 3 : 4;

        clear_planes();
        put_picture(picture, x, y);
        const auto saved = run_ku98(args);
        ASSERT_EQ(saved.exit_code, 0) << saved.console;
        clear_planes();
        const auto loaded = run_ku98({"R"});
        ASSERT_EQ(loaded.exit_code, 0) << loaded.console;
        // A picture taller than a page is shown from the screen's corner.
        const bool tall = picture.height > 400;
        const Picture back = read_picture(tall ? 0 : x, tall ? 0 : y, picture.width, picture.height, planes);
        Picture want = picture;
        for (auto& p : want.pixels) p = static_cast<uint8_t>(p & ((1u << planes) - 1));
        ASSERT_EQ(back.pixels, want.pixels);
    }

    std::mt19937 rng_{2026};
};

TEST_F(RoundTripTest, FullScreenWithEveryOption) {
    const std::vector<std::vector<std::string>> options = {{"/a"}, {"/8"}, {"/d"}, {"/cComment", "/a"}};
    for (const auto& o : options) {
        SCOPED_TRACE(o[0]);
        round_trip(noise_picture(640, 400, 16, rng_), 0, 0, o);
        round_trip(structured_picture(640, 400, 16, rng_), 0, 0, o);
    }
}

TEST_F(RoundTripTest, TwoHundredLineSave) {
    round_trip(structured_picture(640, 200, 8, rng_), 0, 0, {"/2"});
    round_trip(noise_picture(320, 120, 8, rng_), 160, 40, {"/2"});
}

TEST_F(RoundTripTest, PicturesWithLongRunsAndEveryCode) {
    // Flat, vertical stripes (the line above), a diagonal (one line up and a
    // pixel across, both ways), a 2- and a 4-pixel pattern (code 0) and
    // lines repeating two lines up.
    auto make = [](uint32_t w, uint32_t h, auto colour_at) {
        Picture p(w, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) p.at(x, y) = static_cast<uint8_t>(colour_at(x, y) % 16);
        return p;
    };
    const std::vector<Picture> pictures = {
        Picture(640, 400, 9),
        make(640, 400, [](uint32_t x, uint32_t) { return x / 3; }),
        make(640, 400, [](uint32_t x, uint32_t y) { return (x + y) / 5; }),
        make(640, 400, [](uint32_t x, uint32_t y) { return (x + 640 - y) / 7; }),
        make(640, 400, [](uint32_t x, uint32_t y) { return x % 2 ? y : y + 1; }),
        make(640, 400, [](uint32_t x, uint32_t y) { return (x % 4) * 3 + y / 100; }),
        make(640, 400, [](uint32_t x, uint32_t y) { return y % 2 ? x / 8 : x / 16 + 3; }),
    };
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        round_trip(pictures[i], 0, 0, {"/a"});
    }
}

TEST_F(RoundTripTest, AreasOfEveryWidthAndAtOtherOrigins) {
    for (uint32_t width = 8; width <= 640; width += 8) {
        SCOPED_TRACE(width);
        const uint32_t x = 8 * static_cast<uint32_t>(rng_() % (81 - width / 8));
        const auto height = static_cast<uint32_t>(1 + rng_() % 30);
        const auto y = static_cast<uint32_t>(rng_() % (401 - height));
        round_trip(structured_picture(width, height, 16, rng_), x, y, {"/a"});
    }
}

TEST_F(RoundTripTest, AreasTallerThanOnePage) {
    for (uint32_t height : {401u, 450u, 799u, 800u}) {
        SCOPED_TRACE(height);
        round_trip(structured_picture(640, height, 16, rng_), 0, 0, {"/a"});
    }
    round_trip(noise_picture(64, 800, 8, rng_), 128, 0, {"/8"});
}

// The load takes the decode that the memory a run finds allows: a pixel a
// byte, two pixels a byte, or bands through the ring; all three leave the
// same planes, a tall picture included where it is shown whole.
TEST_F(RoundTripTest, EveryDecodeTheMemoryAllowsLeavesTheSamePlanes) {
    struct Case {
        uint32_t height;
        uint16_t free_paragraphs;  // 0: all there is
    };
    // 640 x 400 holds 16,080 paragraphs a pixel a byte, 8,040 packed; 640
    // x 800 32,080 and 16,040.
    const Case cases[] = {{400, 0}, {400, 12000}, {400, 6000}, {800, 0}, {800, 24000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " lines, " << c.free_paragraphs << " paragraphs");
        const Picture picture = structured_picture(640, c.height, 16, rng_);
        clear_planes();
        put_picture(picture, 0, 0);
        ASSERT_EQ(run_ku98({"/s0,0,639," + std::to_string(c.height - 1), "/a", "R"}).exit_code, 0);
        clear_planes();
        pc98::machine().free_limit_paragraphs = c.free_paragraphs;
        const auto loaded = run_ku98({"R"});
        pc98::machine().free_limit_paragraphs = 0;
        ASSERT_EQ(loaded.exit_code, 0) << loaded.console;
        ASSERT_EQ(read_picture(0, 0, 640, c.height, 4).pixels, picture.pixels);
    }
}

TEST_F(RoundTripTest, ManySmallGeneratedScreens) {
    const std::vector<std::string> colour_options[] = {{"/a"}, {"/8"}, {"/d"}};
    for (int i = 0; i < 4000; ++i) {
        const auto width = static_cast<uint32_t>(8 * (1 + rng_() % 12));
        const auto height = static_cast<uint32_t>(1 + rng_() % 24);
        const uint32_t x = 8 * static_cast<uint32_t>(rng_() % (81 - width / 8));
        const auto y = static_cast<uint32_t>(rng_() % (401 - height));
        const auto colours = static_cast<unsigned>(2 + rng_() % 15);
        const Picture picture = rng_() % 3 == 0 ? noise_picture(width, height, colours, rng_)
                                                : structured_picture(width, height, colours, rng_);
        SCOPED_TRACE("screen " + std::to_string(i));
        round_trip(picture, x, y, colour_options[rng_() % 3]);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace ku98::test
