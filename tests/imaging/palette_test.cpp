// SPDX-License-Identifier: MIT
// Fixed palettes, the dithers, and the recognition of emulator screenshots:
// what a user picks and what the reduction must keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "imaging/palette_file.h"
#include "imaging/quantize.h"
#include "imaging/scale.h"
#include "imaging/screenshot.h"
#include "tests/imaging/pictures.h"

namespace {

using imaging::Dither;
using imaging::FixedPalette;

// Checks palette reading, colour reduction with its dithers, screenshot recognition and whole-step
// scaling on pictures made in memory. Pictures travel as flat byte vectors, three bytes a pixel
// and line after line. For the visible error, shown turns a reduction back into such a picture,
// blurred smooths it, and mean_delta_e compares it with the equally blurred source. The tests
// share helpers but no state. Dithered results are mostly held to shares, counts and limits, while
// palettes, recognised screens and scaled pictures are compared value by value.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(PaletteFiles, EachKindReadsItsEntriesAndBadOnesAreRefused) {
    FixedPalette p;
    std::string error;
    // Uneven blanks, a tab before the name and the comment line must not disturb the reading: two
    // entries are counted, and 34 is the last component of the second.
    const std::string gpl = "GIMP Palette\nName: Two\nColumns: 2\n# comment\n255   0  0\tred\n 0 17 34 dark\n";
    // The temporary vector lives until the end of the full expression, so its pointer holds for
    // the whole call. Keeping data() in a variable first would leave it dangling.
    ASSERT_TRUE(imaging::parse_palette(bytes_of(gpl).data(), gpl.size(), &p, &error)) << error;
    EXPECT_EQ(p.size, 2);
    EXPECT_EQ(p.colour[0][0], 255);
    EXPECT_EQ(p.colour[1][2], 34);
    // This kind gives its number of entries on the third line. The lines end in CR LF here, and
    // the CR must not spoil a number.
    const std::string jasc = "JASC-PAL\r\n0100\r\n3\r\n0 0 0\r\n255 255 255\r\n1 2 3\r\n";
    ASSERT_TRUE(imaging::parse_palette(bytes_of(jasc).data(), jasc.size(), &p, &error)) << error;
    EXPECT_EQ(p.size, 3);
    EXPECT_EQ(p.colour[2][1], 2);
    std::vector<uint8_t> rgb(48, 0);
    // Byte 3 is the first component of entry 1. Its level 15 comes out as 15 * 17 = 255, on the
    // same 8-bit scale as the text kinds.
    rgb[3] = 0x1F;  // the low four bits are the level, as ku98 reads them
    ASSERT_TRUE(imaging::parse_palette(rgb.data(), rgb.size(), &p, &error));
    EXPECT_EQ(p.size, 16);
    EXPECT_EQ(p.colour[1][0], 255);
    EXPECT_TRUE(p.levels_4bit);

    // In order: a level above 255, a line with two numbers, no entries at all, fewer entries than
    // the count, more entries than the count, a second line other than 0100, a count of 999 with
    // nothing behind it, and no known header.
    const char* const bad[] = {
        "GIMP Palette\n300 0 0\n",
        "GIMP Palette\n1 2\n",
        "GIMP Palette\nName: empty\n",
        "JASC-PAL\n0100\n2\n0 0 0\n",
        "JASC-PAL\n0100\n1\n0 0 0\n9 9 9\n",
        "JASC-PAL\n0200\n1\n0 0 0\n",
        "JASC-PAL\n0100\n999\n",
        "a text of no kind",
    };
    for (const char* text : bad) {
        const std::string t = text;
        // Cleared for each text, so that a message left by the one before cannot satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(imaging::parse_palette(bytes_of(t).data(), t.size(), &p, &error)) << t;
        EXPECT_FALSE(error.empty()) << t;
    }
    EXPECT_TRUE(imaging::builtin_palette("digital8", &p));
    EXPECT_EQ(p.size, 8);
    EXPECT_FALSE(imaging::builtin_palette("vga", &p));
}

// A horizontal ramp from black to white, rows alike.
std::vector<uint8_t> ramp(int width, int height) {
    // Both ends are reached exactly: with a width of 64, x = 0 gives 0 and x = 63 gives 63 * 255 /
    // 63 = 255. The width must be at least 2, as 1 would divide by zero.
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(x * 255 / (width - 1)));
    return rgb;
}

TEST(FixedPaletteReduction, KeepsTheOrderAndOrderedDitherMakesTheClassicPattern) {
    FixedPalette digital;
    ASSERT_TRUE(imaging::builtin_palette("digital8", &digital));
    // Mid grey on the digital 8: black and white in a checkerboard-like
    // 4 x 4 pattern, half each; no other colour.
    std::vector<uint8_t> grey(32 * 32 * 3, 128);
    imaging::ReduceSettings s;
    // The settings keep only a pointer, so the palette has to outlive the calls that use them.
    s.palette = &digital;
    s.dither = Dither::ordered;
    const imaging::ReducedImage r = imaging::reduce_picture(grey.data(), 32, 32, s);
    // The reduced palette holds levels from 0 to 15 and the fixed one 8-bit levels, hence the
    // factor 17 below. Comparing entry by entry also proves the order, on which the colour numbers
    // 0 and 7 further down rest.
    ASSERT_EQ(r.colours, 8);
    for (int e = 0; e < 8; ++e)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(r.palette[e][c] * 17, digital.colour[e][c]) << e;
    const size_t white = static_cast<size_t>(std::count(r.index.begin(), r.index.end(), 7));
    const size_t black = static_cast<size_t>(std::count(r.index.begin(), r.index.end(), 0));
    EXPECT_EQ(white + black, r.index.size());
    // 128 of 255 is a share of 0.502. The tolerance lets one cell of the 4 x 4 pattern fall either
    // way, since 9 of 16 is 0.5625, but not two.
    EXPECT_NEAR(static_cast<double>(white) / static_cast<double>(r.index.size()), 0.5, 0.07);
    // The pattern repeats every 4 pixels across and down.
    for (int y = 0; y < 28; ++y)
        for (int x = 0; x < 28; ++x)
            ASSERT_EQ(r.index[static_cast<size_t>(y * 32 + x)], r.index[static_cast<size_t>((y + 4) * 32 + x + 4)]);
    // On a ramp, the share of white grows from left to right.
    const std::vector<uint8_t> light = ramp(64, 16);
    const imaging::ReducedImage rr = imaging::reduce_picture(light.data(), 64, 16, s);
    // Counts white in a block of 16 x 16, which holds whole repeats of the pattern, so blocks can
    // be compared with each other. The last one, from 48, ends at the picture's right edge.
    auto white_share = [&](int x0) {
        int n = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = x0; x < x0 + 16; ++x) n += rr.index[static_cast<size_t>(y * 64 + x)] == 7;
        return n;
    };
    EXPECT_LT(white_share(0), white_share(24));
    EXPECT_LT(white_share(24), white_share(48));
}

TEST(FreePaletteReduction, EveryEntryIsUsedWhenThePictureHasMoreColours) {
    // A large field in shades of one colour and small patches of others:
    // the patches must get entries, and none of the 16 may go unused.
    const int w = 160, h = 100;
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The picture is 4 x 4 cells of 40 x 25 pixels, each with a 3 x 3 patch in its corner.
            // The 16 patches make up only 144 of 16000 pixels, so a palette shared out by area
            // alone would pass them over.
            const bool patch = (x % 40) < 3 && (y % 25) < 3;
            const int k = (x / 40) + 4 * (y / 25);
            if (patch) {
                // k runs from 0 to 15 and each value gives another colour: k = 1 makes 53, 224, 97
                // and k = 5 makes 9, 100, 229.
                rgb.push_back(static_cast<uint8_t>((k * 53) % 256));
                rgb.push_back(static_cast<uint8_t>(255 - (k * 31) % 256));
                rgb.push_back(static_cast<uint8_t>((k * 97) % 256));
            } else {
                // The field runs from 60 to 99 across and from 80 to 104 down, far more than 16
                // shades, so there is always a colour left for a spare entry.
                rgb.push_back(static_cast<uint8_t>(60 + x / 4));
                rgb.push_back(static_cast<uint8_t>(80 + y / 4));
                rgb.push_back(90);
            }
        }
    for (Dither d : {Dither::none, Dither::error_diffusion, Dither::compact}) {
        imaging::ReduceSettings s;
        s.dither = d;
        const imaging::ReducedImage r = imaging::reduce_picture(rgb.data(), w, h, s);
        ASSERT_EQ(r.colours, 16);
        // r.colours says how many entries there are, not whether a pixel uses them; the set holds
        // the numbers that really occur.
        const std::set<uint8_t> used(r.index.begin(), r.index.end());
        EXPECT_EQ(used.size(), 16u) << static_cast<int>(d);
    }
    // Fewer colours asked for: at most that many.
    imaging::ReduceSettings six;
    six.colours = 6;
    const imaging::ReducedImage r6 = imaging::reduce_picture(rgb.data(), w, h, six);
    EXPECT_EQ(r6.colours, 6);
    // The count alone would not show a pixel that points past the sixth entry.
    EXPECT_LT(*std::max_element(r6.index.begin(), r6.index.end()), 6);
}

TEST(Diffusion, FlatAreasStayFlatAndCompactContinuesCopies) {
    const int w = 640, h = 400;
    const std::vector<uint8_t> photo = ku98::test::make_photo(w, h);
    // White and mid-grey panels over the photo's top third: flat areas.
    std::vector<uint8_t> rgb = photo;
    // 255 is 15 * 17 and 119 is 7 * 17, so both panels lie exactly on a 4-bit level.
    for (int y = 0; y < 130; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) rgb[static_cast<size_t>((y * w + x) * 3 + c)] = x < 320 ? 255 : 119;
    imaging::ReduceSettings diffuse;
    diffuse.dither = Dither::error_diffusion;
    const imaging::ReducedImage d = imaging::reduce_picture(rgb.data(), w, h, diffuse);
    std::set<uint8_t> white, grey;
    // A margin of 10 pixels keeps the outer edges and the photo below out of the count. The seam
    // at x = 320 stays in, so error carried across it must not bring in a third colour.
    for (int y = 10; y < 120; ++y)
        for (int x = 10; x < 630; ++x) (x < 320 ? white : grey).insert(d.index[static_cast<size_t>(y * w + x)]);
    EXPECT_LE(white.size(), 2u);
    EXPECT_LE(grey.size(), 2u);

    // Pixels that equal the pixel a copy would take (2 back, or one line
    // up): compact makes more of them than diffuse does.
    auto continued = [&](const imaging::ReducedImage& r) {
        size_t n = 0;
        for (int y = 1; y < h; ++y)
            for (int x = 2; x < w; ++x) {
                const size_t i = static_cast<size_t>(y * w + x);
                n += r.index[i] == r.index[i - 2] || r.index[i] == r.index[i - static_cast<size_t>(w)];
            }
        return n;
    };
    imaging::ReduceSettings compact;
    compact.dither = Dither::compact;
    // Both reductions take the plain photo here. The flat panels would add matches to either count
    // and hide part of the difference.
    const imaging::ReducedImage c = imaging::reduce_picture(photo.data(), w, h, compact);
    const imaging::ReducedImage dp = imaging::reduce_picture(photo.data(), w, h, diffuse);
    // The factor 21 / 20 asks for more than 5 percent above diffuse, in whole numbers.
    EXPECT_GT(continued(c), continued(dp) * 21 / 20);
}

// The picture a reduction shows, in 8-bit levels.
std::vector<uint8_t> shown(const imaging::ReducedImage& r) {
    std::vector<uint8_t> rgb;
    // Up to 16 colours the palette holds levels from 0 to 15, which 17 spreads over 0 to 255.
    // Larger palettes are taken as 8-bit levels already.
    const int scale = r.colours <= 16 ? 17 : 1;
    for (uint8_t i : r.index)
        for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(r.palette[i][c] * scale));
    return rgb;
}

// The picture seen from a little way off: a Gaussian blur of 1 pixel.
std::vector<uint8_t> blurred(const std::vector<uint8_t>& rgb, int w, int h) {
    double g[7], total = 0;
    // Each weight is stored first and then added. They are 1 in the middle, then about 0.61, 0.14
    // and 0.01 outwards, with a sum near 2.51; dividing by that sum keeps a flat area at its
    // level.
    for (int i = -3; i <= 3; ++i) total += g[i + 3] = std::exp(-0.5 * i * i);
    // The blur is done across and then down, which gives the same result as a 7 x 7 window with 14
    // products a value instead of 49. The values between stay double, so rounding happens once, at
    // the end.
    std::vector<double> across(rgb.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                double s = 0;
                // Beyond the border the edge pixel is repeated, so the full sum of weights is
                // right there too.
                for (int i = -3; i <= 3; ++i)
                    s += g[i + 3] * rgb[static_cast<size_t>((y * w + std::clamp(x + i, 0, w - 1)) * 3 + c)];
                across[static_cast<size_t>((y * w + x) * 3 + c)] = s / total;
            }
    std::vector<uint8_t> out(rgb.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                double s = 0;
                for (int i = -3; i <= 3; ++i)
                    s += g[i + 3] * across[static_cast<size_t>((std::clamp(y + i, 0, h - 1) * w + x) * 3 + c)];
                // A weighted mean of bytes stays within 0 to 255, so the cast loses nothing.
                out[static_cast<size_t>((y * w + x) * 3 + c)] = static_cast<uint8_t>(std::lround(s / total));
            }
    return out;
}

TEST(Diffusion, FlatAreasAnywhereKeepToTwoColours) {
    // A slow gradient across many palette colours, with a level of noise,
    // over the top half (a sky); the photo below gives the palette more.
    const int w = 320, h = 200;
    std::vector<uint8_t> rgb = ku98::test::make_photo(w, h);
    uint32_t seed = 7;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) {
            // The fixed seed gives the same noise on every run. Bit 16 is taken because the low
            // bits of such a generator repeat quickly; the lowest merely alternates.
            seed = seed * 1103515245u + 12345u;
            const int bit = static_cast<int>((seed >> 16) & 1);
            uint8_t* p = &rgb[static_cast<size_t>((y * w + x) * 3)];
            // Over 8 columns x / 5 climbs by 1 or 2. With the noise bit the first component can
            // therefore span 3, and such a window no longer counts as flat below.
            p[0] = static_cast<uint8_t>(30 + x / 5 + bit);
            p[1] = static_cast<uint8_t>(60 + x / 8);
            p[2] = static_cast<uint8_t>(150 + bit);
        }
    FixedPalette standard;
    ASSERT_TRUE(imaging::builtin_palette("default", &standard));
    // A null palette lets the reduction choose its own colours. The rule must hold for that, for
    // as few as 6 colours, and for a fixed palette that was not chosen from this picture.
    const struct {
        const char* name;
        int colours;
        const FixedPalette* palette;
        Dither dither;
    } cases[] = {{"16, diffuse", 16, nullptr, Dither::error_diffusion},
                 {"16, compact", 16, nullptr, Dither::compact},
                 {"6, diffuse", 6, nullptr, Dither::error_diffusion},
                 {"default palette, diffuse", 16, &standard, Dither::error_diffusion}};
    for (const auto& c : cases) {
        imaging::ReduceSettings s;
        s.colours = c.colours;
        s.palette = c.palette;
        s.dither = c.dither;
        const imaging::ReducedImage r = imaging::reduce_picture(rgb.data(), w, h, s);
        ASSERT_EQ(r.index.size(), static_cast<size_t>(w * h));
        // Every window of 8 x 8 whose levels are within 2, at every place.
        int flat = 0, speckled = 0;
        // The windows overlap: 193 places down and 313 across make 60409 a case, so a speck cannot
        // hide on the border between two blocks.
        for (int y0 = 0; y0 + 8 <= h; ++y0)
            for (int x0 = 0; x0 + 8 <= w; ++x0) {
                uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
                std::set<uint8_t> used;
                for (int y = y0; y < y0 + 8; ++y)
                    for (int x = x0; x < x0 + 8; ++x) {
                        for (int k = 0; k < 3; ++k) {
                            lo[k] = std::min(lo[k], rgb[static_cast<size_t>((y * w + x) * 3 + k)]);
                            hi[k] = std::max(hi[k], rgb[static_cast<size_t>((y * w + x) * 3 + k)]);
                        }
                        used.insert(r.index[static_cast<size_t>(y * w + x)]);
                    }
                // Flatness is judged by the source picture, not by the result, and for each
                // component on its own.
                if (hi[0] - lo[0] > 2 || hi[1] - lo[1] > 2 || hi[2] - lo[2] > 2) continue;
                ++flat;
                speckled += used.size() > 2;
            }
        // Without this the next check would pass just as well if no window were flat.
        EXPECT_GT(flat, 3000) << c.name;
        EXPECT_EQ(speckled, 0) << c.name << ": " << speckled << " of " << flat << " flat windows in 3 colours or more";
    }
}

TEST(Diffusion, LowersTheErrorSeenFromAWayOffAndCompactKeepsItInFewerBytes) {
    const int w = 320, h = 200;
    const std::vector<uint8_t> photo = ku98::test::make_photo(w, h);
    // The source is blurred too, so that the detail lost by the blur itself is not counted as an
    // error of the reduction.
    const std::vector<uint8_t> seen = blurred(photo, w, h);
    // A fixed palette, so that only the dither differs.
    FixedPalette standard;
    ASSERT_TRUE(imaging::builtin_palette("default", &standard));
    auto reduce = [&](Dither d) {
        imaging::ReduceSettings s;
        s.dither = d;
        s.palette = &standard;
        return imaging::reduce_picture(photo.data(), w, h, s);
    };
    auto error_seen = [&](const imaging::ReducedImage& r) {
        return imaging::mean_delta_e(blurred(shown(r), w, h).data(), seen.data(), static_cast<size_t>(w * h));
    };
    auto ku_bytes = [&](const imaging::ReducedImage& r) {
        ku_header header{};
        header.width = w;
        header.height = h;
        header.colours = 16;
        header.has_palette = 1;
        // The header takes the reduction's levels as they are, from 0 to 15, without the factor
        // 17.
        for (int i = 0; i < 16; ++i)
            for (int c = 0; c < 3; ++c) header.palette[i][c] = r.palette[i][c];
        uint8_t* out = nullptr;
        size_t size = 0;
        // ASSERT_EQ cannot stand here, as it returns without a value and the lambda has to return
        // a size.
        EXPECT_EQ(ku_encode(r.index.data(), static_cast<uint32_t>(w), &header, &out, &size), KU_OK);
        // Only the size is wanted, so the encoder's buffer is released at once.
        ku_free(out);
        return size;
    };
    const imaging::ReducedImage none = reduce(Dither::none), diffuse = reduce(Dither::error_diffusion),
                                compact = reduce(Dither::compact);
    const double e_none = error_seen(none), e_diffuse = error_seen(diffuse), e_compact = error_seen(compact);
    // Diffusion has to take away more than 40 percent of the visible error. Compact may show up to
    // 5 percent more error than diffusion, but must save over a tenth of its bytes.
    EXPECT_LT(e_diffuse, 0.6 * e_none) << "none " << e_none << ", diffuse " << e_diffuse;
    EXPECT_LT(e_compact, 1.05 * e_diffuse) << "diffuse " << e_diffuse << ", compact " << e_compact;
    const size_t b_diffuse = ku_bytes(diffuse), b_compact = ku_bytes(compact);
    EXPECT_LT(b_compact, b_diffuse * 9 / 10) << "diffuse " << b_diffuse << " bytes, compact " << b_compact;
}

// A 4-bit screen of the given colour numbers' levels, widened and scaled.
std::vector<uint8_t> screenshot(const std::vector<uint8_t>& index, int w, int h, const uint8_t levels[][3], int scale,
                                int line_repeat, int step) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h * scale * line_repeat; ++y)
        for (int x = 0; x < w * scale; ++x) {
            const uint8_t v = index[static_cast<size_t>((y / (scale * line_repeat)) * w + x / scale)];
            // Levels go up to 15, so a step of 17 ends at 255 and one of 16 at 240; both fit a
            // byte.
            for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(levels[v][c] * step));
        }
    return rgb;
}

TEST(Screenshots, EmulatorScreensComeBackExactlyAndOthersSayWhyNot) {
    const int w = 40, h = 20;
    static const uint8_t levels[5][3] = {{0, 0, 0}, {15, 15, 15}, {3, 9, 12}, {14, 2, 5}, {1, 1, 1}};
    std::vector<uint8_t> index;
    // The number changes by 2 (modulo 5) from one pixel to the next and by 1 from line to line.
    // Neighbours never match, so blocks larger than the real scale cannot be found by chance.
    for (int i = 0; i < w * h; ++i) index.push_back(static_cast<uint8_t>((i * 7 + i / w) % 5));
    const struct {
        int scale, repeat, step;
        const char* found;
    } cases[] = {{1, 1, 17, "1x, levels x17"}, {2, 1, 16, "2x, levels x16"}, {3, 1, 17, "3x, levels x17"},
                 {1, 2, 17, "1x, 200 lines doubled, levels x17"}, {2, 2, 16, "2x, 200 lines doubled, levels x16"}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> rgb = screenshot(index, w, h, levels, c.scale, c.repeat, c.step);
        imaging::ExactScreen screen;
        std::string why;
        ASSERT_TRUE(imaging::recognise_screenshot(rgb.data(), w * c.scale, h * c.scale * c.repeat, 640, 400, &screen,
                                                  &why))
            << c.found << ": " << why;
        EXPECT_EQ(imaging::describe(screen), c.found);
        // These two stop the test on a mismatch, because the loop below reads screen.index by the
        // size of the source.
        ASSERT_EQ(screen.width, w);
        ASSERT_EQ(screen.height, h);
        // The same picture: each pixel's levels through the palette found.
        for (size_t i = 0; i < index.size(); ++i)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(screen.levels[screen.index[i]][k], levels[index[i]][k]) << c.found;
    }
    // The analog default's colours keep the default's numbers.
    static const uint8_t defaults[3][3] = {{0, 0, 0}, {15, 0, 0}, {7, 7, 7}};
    std::vector<uint8_t> three(16 * 8);
    for (size_t i = 0; i < three.size(); ++i) three[i] = static_cast<uint8_t>(i % 3);
    imaging::ExactScreen screen;
    std::string why;
    const std::vector<uint8_t> d = screenshot(three, 16, 8, defaults, 1, 1, 17);
    ASSERT_TRUE(imaging::recognise_screenshot(d.data(), 16, 8, 640, 400, &screen, &why));
    EXPECT_TRUE(screen.default_numbers);
    // Pixel 1 has the levels 15, 0, 0 and pixel 2 has 7, 7, 7. Numbering by first appearance would
    // give them 1 and 2 instead of 10 and 7.
    EXPECT_EQ(screen.index[1], 10);
    EXPECT_EQ(screen.index[2], 7);

    // Not screens, each with its reason.
    std::vector<uint8_t> off = screenshot(index, w, h, levels, 2, 1, 17);
    // Byte 15 belongs to pixel 5. The value 100 falls between 6 * 16 = 96 and 6 * 17 = 102, so
    // neither step can explain it.
    off[3 * 5] = 100;
    EXPECT_FALSE(imaging::recognise_screenshot(off.data(), 2 * w, 2 * h, 640, 400, &screen, &why));
    EXPECT_NE(why.find("the level 100 is on neither"), std::string::npos) << why;
    const std::vector<uint8_t> photo = ku98::test::make_photo(64, 32);
    std::vector<uint8_t> snapped = photo;
    // Rounding down to multiples of 17, for example 100 to 85, gets the photo past the check of
    // levels, so that the number of colours is what refuses it.
    for (uint8_t& v : snapped) v = static_cast<uint8_t>(v / 17 * 17);
    EXPECT_FALSE(imaging::recognise_screenshot(snapped.data(), 64, 32, 640, 400, &screen, &why));
    EXPECT_EQ(why, "it has more than 16 colours");
    const std::vector<uint8_t> big = screenshot(index, w, h, levels, 1, 1, 17);
    // The picture is 40 wide at scale 1 and the limit is 30, so the size alone refuses it.
    EXPECT_FALSE(imaging::recognise_screenshot(big.data(), w, h, 30, 400, &screen, &why));
    EXPECT_NE(why.find("is not a screen of at most 30 x 400"), std::string::npos) << why;
}

TEST(Scaling, PixelArtGoesDownByWholeStepsUnmixed) {
    static const uint8_t levels[5][3] = {{0, 0, 0}, {15, 15, 15}, {3, 9, 12}, {14, 2, 5}, {1, 1, 1}};
    std::vector<uint8_t> index;
    for (int i = 0; i < 400 * 250; ++i) index.push_back(static_cast<uint8_t>((i * 7 + i / 400) % 5));
    const std::vector<uint8_t> art = screenshot(index, 400, 250, levels, 4, 1, 17);  // 1600 x 1000
    imaging::ScaledPicture out;
    ASSERT_TRUE(imaging::scale_down_whole(art.data(), 1600, 1000, 640, 400, &out));
    EXPECT_EQ(out.width, 400);  // by 4: by 2 or 3 would not fit
    EXPECT_EQ(out.height, 250);
    // The expected picture is the same index drawn at scale 1, so a single blended pixel would
    // show.
    EXPECT_EQ(out.rgb, screenshot(index, 400, 250, levels, 1, 1, 17));
    std::vector<uint8_t> smooth = art;
    // Byte 3 is the first component of pixel 1, which shares its 4 x 4 block with the black pixel
    // 0. A difference of one level is enough for a refusal instead of an average.
    smooth[3] = 1;  // one pixel off its block
    EXPECT_FALSE(imaging::scale_down_whole(smooth.data(), 1600, 1000, 640, 400, &out));
}

}  // namespace
