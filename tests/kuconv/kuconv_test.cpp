// SPDX-License-Identifier: MIT
// kuconv end to end: the built converter on files that ku98 saves and on
// generated PNGs, checked against libku's decoder, against ku98's load (the
// planes) and with the PNGs read back by libpng.
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "platform/machine.h"
#include "tests/encode/pictures.h"
#include "tests/kuconv/png_reader.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KUCONV_BIN)

// Runs the built kuconv on Ku files and PNGs in a temporary folder and checks its exit codes,
// messages and output files. Ku files come from ku98 through save, from libku's encoder or from
// bytes written by hand; PNGs come from indexed_png or raw pixels. Results are read by other code
// than the converter's command line: decode uses libku, read_back reads PNGs, and load has ku98
// draw a file on the planes. Many tests go through PNG and back and demand the same bytes. The
// planes and files last from one step to the next within a test, so they are cleared, removed or
// overwritten before they are used again.
struct Decoded {
    // Starts as an error, so a result that was never filled in cannot pass for a good decode.
    int code = KU_ERROR_ARGUMENT;
    ku_header header{};
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> file;  // header.comment points here
};

// The header is read from the copy in d.file, not from the argument, so the comment pointer stays
// valid after the argument is gone. A plain copy of the result would still point into the first
// one's buffer. When the header is refused, pixels stays empty and code tells why.
Decoded decode(const std::vector<uint8_t>& file) {
    Decoded d;
    d.file = file;
    d.code = ku_read_header(d.file.data(), d.file.size(), &d.header);
    if (d.code != KU_OK) return d;
    // The fill value is above any colour number of a 16-colour picture, so a pixel that the
    // decoder left out shows up in a comparison.
    d.pixels.assign(size_t{d.header.width} * d.header.height, 0xEE);
    d.code = ku_decode(d.file.data(), d.file.size(), &d.header, d.pixels.data(), d.header.width);
    return d;
}

// The comment is length-counted, so it is built from pointer and size and may contain NUL bytes.
// No comment and an empty one both give an empty string.
std::string comment_of(const ku_header& h) {
    return h.comment ? std::string(reinterpret_cast<const char*>(h.comment), h.comment_size) : std::string();
}

// The first `colours` palette entries of a header, as a PNG palette reads.
std::vector<std::array<uint8_t, 3>> palette_of(const ku_header& h, size_t entries) {
    std::vector<std::array<uint8_t, 3>> p;
    for (size_t i = 0; i < entries; ++i) p.push_back({h.palette[i][0], h.palette[i][1], h.palette[i][2]});
    return p;
}

// The 4 x 4 ordered dither of a 256-colour value (green 3 bits, red 3, blue
// 2) to a colour number (green level in bits 3-2, red bit 1, blue bit 0),
// written from the threshold tables as a person would read them.
uint8_t dither(uint8_t v, uint32_t x, uint32_t y) {
    // The tables are indexed by row first, then column, and repeat every four pixels both ways.
    // Red and blue have one threshold per cell, since each ends as a single bit.
    static const int red[4][4] = {{4, 5, 4, 5}, {6, 3, 7, 2}, {4, 5, 4, 5}, {7, 1, 6, 3}};
    static const int blue[4][4] = {{2, 2, 2, 2}, {3, 1, 3, 1}, {2, 2, 2, 2}, {3, 1, 3, 1}};
    // Green has three rising thresholds per cell, and the number of them reached is its level, 0
    // to 3.
    static const int green[4][4][3] = {{{2, 4, 6}, {3, 5, 7}, {2, 4, 6}, {3, 5, 7}},
                                       {{3, 5, 7}, {2, 4, 6}, {3, 5, 7}, {1, 4, 6}},
                                       {{2, 4, 6}, {3, 5, 7}, {2, 4, 6}, {3, 5, 7}},
                                       {{3, 5, 7}, {1, 4, 6}, {3, 5, 7}, {2, 4, 6}}};
    const uint32_t x4 = x % 4, y4 = y % 4;
    // For v = 0xB6 green is 5, red 5 and blue 2. At x = 1, y = 0 the green thresholds 3, 5, 7 give
    // level 2, red reaches 5 and blue reaches 2, so the colour is 8 + 2 + 1 = 11. At x = 0, y = 1
    // green is again 2 but red misses 6 and blue misses 3, which leaves 8.
    const int g = v >> 5, r = (v >> 2) & 7, b = v & 3;
    int level = 0;
    for (int t : green[y4][x4]) level += g >= t;
    return static_cast<uint8_t>(4 * level + 2 * (r >= red[y4][x4]) + (b >= blue[y4][x4]));
}

// The fixture ties the two programs together: ku98 works on the planes and on files in dir_, and
// kuconv runs with dir_ as its folder, so both can use the same short names.
class KuconvTest : public FolderMachineTest {
protected:
    CommandRun kuconv(const std::string& args) {
        return run_command(std::string(KUCONV_BIN) + " " + args, dir_.path(), dir_.file("machine.pc98"));
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Runs kuconv with a terminal as its standard error, and returns what the
    // terminal received.
    std::string kuconv_in_script(const std::string& args) {
        // script runs the command on a terminal of its own, and 2>/dev/tty sends standard error
        // there. The -e option passes on the exit code of the command, and the typescript goes to
        // /dev/null. The arguments end up inside double quotes, so they must not contain any
        // themselves.
        const CommandRun run = run_command("script -qec \"" + std::string(KUCONV_BIN) + " " + args +
                                               " 2>/dev/tty\" /dev/null",
                                           dir_.path(), dir_.file("machine.pc98"));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.out;
    }
    // Puts the picture on the planes and saves it with ku98 /s under name.
    std::vector<uint8_t> save(const Picture& picture, uint32_t x, uint32_t y, const std::vector<std::string>& options,
                              const std::string& name) {
        // The planes keep what the last save or load put there, so they are cleared first;
        // otherwise an older picture would remain around a smaller one.
        clear_planes();
        put_picture(picture, x, y);
        // The /s option takes both corners, the second one included, hence the - 1: a 320 x 120
        // picture at 160,40 gives /s160,40,479,159.
        std::vector<std::string> args{"/s" + std::to_string(x) + "," + std::to_string(y) + "," +
                                      std::to_string(x + picture.width - 1) + "," +
                                      std::to_string(y + picture.height - 1)};
        args.insert(args.end(), options.begin(), options.end());
        // ku98 gets the name without an extension and adds .Ku itself, which is why the file is
        // read back under name + ".Ku". The name may include a folder, as in x/a, if that folder
        // exists.
        args.push_back(name);
        const ProgramRun run = run_ku98(args);
        EXPECT_EQ(run.exit_code, 0) << run.console;
        return read_file(file(name + ".Ku"));
    }
    // Loads a Ku file with ku98 onto cleared planes.
    void load(const std::string& name) {
        // Clearing first makes sure that what is read from the planes afterwards came from this
        // file and not from the picture that was saved earlier.
        clear_planes();
        const ProgramRun run = run_ku98({name});
        ASSERT_EQ(run.exit_code, 0) << run.console;
    }
    size_t entries() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
        return n;
    }
    // The seed is constant and GoogleTest builds a new fixture for each test, so a test gets the
    // same pictures however many others ran before it. Inside a test each picture moves the
    // generator on, so a new call in the middle changes the pictures after it.
    std::mt19937 rng_{98};
};

// A picture of colour numbers below `colours` in a palette PNG of `entries`
// entries; the palette levels multiples of 17 unless given.
struct IndexedPng {
    uint32_t width, height;
    // One byte per pixel, row after row without padding, whatever bit depth the file ends up with.
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> palette;  // r, g, b
};

// Up to 16 entries the levels sit on the 4-bit grid, so a 16-colour Ku file keeps them exactly:
// entry 2 has levels 14, 3 and 8, or bytes 238, 51 and 136. Above 16 the bytes wrap freely and
// mostly lie off the grid: entry 10 is (114, 205, 40). The factors 7 and 37 are odd, so red
// differs for every entry in both cases.
IndexedPng indexed_png(uint32_t width, uint32_t height, unsigned entries, std::mt19937& rng) {
    IndexedPng p{width, height, {}, {}};
    const Picture picture = structured_picture(width, height, entries, rng);
    p.pixels = picture.pixels;
    for (unsigned i = 0; i < entries; ++i)
        for (int c = 0; c < 3; ++c)
            p.palette.push_back(entries <= 16 ? static_cast<uint8_t>(((i * 7 + static_cast<unsigned>(c) * 5) % 16) * 17)
                                              : static_cast<uint8_t>(i * 37 + static_cast<unsigned>(c) * 91));
    return p;
}

TEST_F(KuconvTest, EverySaveComesBackByteForByteThroughPng) {
    struct Case {
        const char* name;
        Picture picture;
        uint32_t x, y;
        // The first option matters to the checks below: they derive from it how many planes are
        // kept and whether a palette is expected.
        std::vector<std::string> options;
        bool rgb_file;       // a palette file beside the save: the file carries a palette
        uint8_t aspect_y, aspect_x;
        std::string utf8;    // the comment as the PNG must carry it
    };
    // NEC row 13, a half-width kana and kanji: "≒" (8790h) has a twin at
    // 81E0h, so only the stored bytes bring it back exactly.
    const std::string sjis_comment = "\x87\x90\xB6 \x93\xFA\x96\x7B pic";
    const Case cases[] = {
        {"plain", structured_picture(640, 400, 16, rng_), 0, 0, {"/a"}, false, 0, 0, ""},
        {"palette", noise_picture(640, 400, 16, rng_), 0, 0, {"/a"}, true, 0, 0, ""},
        {"eight", structured_picture(640, 400, 8, rng_), 0, 0, {"/8"}, false, 0, 0, ""},
        {"digital", structured_picture(640, 400, 8, rng_), 0, 0, {"/d"}, false, 0, 0, ""},
        {"lines200", structured_picture(640, 400, 8, rng_), 0, 0, {"/2"}, false, 2, 1, ""},
        {"area", noise_picture(320, 120, 16, rng_), 160, 40, {"/a"}, false, 0, 0, ""},
        {"comment", structured_picture(200, 96, 16, rng_), 8, 0, {"/c" + sjis_comment}, true, 0, 0,
         "\xE2\x89\x92\xEF\xBD\xB6 \xE6\x97\xA5\xE6\x9C\xAC pic"},
        {"tall", structured_picture(640, 800, 16, rng_), 0, 0, {"/a"}, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        if (c.rgb_file) {
            // These are 16 entries of three 4-bit levels, 3, 8, 13 and so on. The file must be in
            // place before save runs, because ku98 picks it up by the name of the picture.
            std::vector<uint8_t> levels(48);
            for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint8_t>((i * 5 + 3) % 16);
            write_file(file(name + ".rgb"), levels);
        }
        const std::vector<uint8_t> saved = save(c.picture, c.x, c.y, c.options, name);
        const Decoded d = decode(saved);
        ASSERT_EQ(d.code, KU_OK) << ku_strerror(d.code);
        // Only /a without a palette file leaves the palette out; the /8, /d and /2 saves carry one
        // of their own.
        EXPECT_EQ(d.header.has_palette, c.rgb_file || c.options[0] != "/a");

        const CommandRun to_png = kuconv(name + ".Ku " + name + ".png");
        ASSERT_EQ(to_png.exit_code, 0) << to_png.err;
        // The note about the palette has to appear exactly when the file has none, so both a lost
        // note and a needless one fail.
        EXPECT_EQ(to_png.err.find("no palette") != std::string::npos, !d.header.has_palette) << to_png.err;
        const ReadBack png = read_back(file(name + ".png"));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.bit_depth, 4);
        EXPECT_EQ(png.palette, palette_of(d.header, 16));
        // The full-screen 200-line save keeps the top 200 lines.
        const uint32_t lines = c.aspect_y == 2 ? c.picture.height / 2 : c.picture.height;
        ASSERT_EQ(png.width, c.picture.width);
        ASSERT_EQ(png.height, lines);
        EXPECT_EQ(png.pixels, d.pixels);
        // The /a and /c saves keep four planes, the others three.
        const int planes = c.options[0] == "/a" || c.options[0].rfind("/c", 0) == 0 ? 4 : 3;
        std::vector<uint8_t> want(c.picture.pixels.begin(), c.picture.pixels.begin() + size_t{lines} * c.picture.width);
        // The mask keeps the bits of the saved planes: 15 for four planes, 7 for three. The
        // picture that was drawn is thus the reference, which catches an error that the decoder
        // and the PNG would share.
        for (auto& p : want) p = static_cast<uint8_t>(p & ((1u << planes) - 1));
        EXPECT_EQ(png.pixels, want);
        // A pixel twice as high as wide: two pixels a unit across, one down.
        ASSERT_TRUE(png.has_phys);
        EXPECT_EQ(png.phys_x, c.aspect_y == 2 ? 2u : 1u);
        EXPECT_EQ(png.phys_y, 1u);
        // A picture saved at 0,0 carries no position into the PNG, so the chunk is expected only
        // for the cases that were moved.
        EXPECT_EQ(png.has_offs, c.x != 0 || c.y != 0);
        if (png.has_offs) {
            EXPECT_EQ(png.offs_x, static_cast<int32_t>(c.x));
            EXPECT_EQ(png.offs_y, static_cast<int32_t>(c.y));
            EXPECT_EQ(png.offs_unit, PNG_OFFSET_PIXEL);
        }
        if (c.utf8.empty()) {
            EXPECT_EQ(png.itxt.count("Comment"), 0u);
        } else {
            EXPECT_EQ(png.itxt.at("Comment"), c.utf8);
        }

        const CommandRun back = kuconv(name + ".png " + name + "-back.Ku");
        ASSERT_EQ(back.exit_code, 0) << back.err;
        // Comparing whole files covers what the PNG shows no sign of, such as the exact comment
        // bytes and the lack of a palette.
        EXPECT_EQ(read_file(file(name + "-back.Ku")), saved);
    }
}

TEST_F(KuconvTest, SixteenColourPngLoadsInKu98AsItsPixelsAndPalette) {
    // 203 pixels across: not a multiple of 8; 13 palette entries; a position.
    const IndexedPng p = indexed_png(203, 150, 13, rng_);
    // The position is carried by the PNG's oFFs chunk and has to arrive both in the Ku header and,
    // further down, on the screen.
    PngExtras extras;
    extras.offs = true;
    extras.offs_x = 24;
    extras.offs_y = 16;
    ASSERT_TRUE(write_png_with(file("in.png"), p.width, p.height, PNG_COLOR_TYPE_PALETTE, p.pixels, p.palette, extras));
    const CommandRun run = kuconv("in.png PIC.Ku");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // With levels on the grid and a position in pixels there is nothing to round or to drop, so
    // kuconv has to stay silent.
    EXPECT_EQ(run.err, "");

    const Decoded d = decode(read_file(file("PIC.Ku")));
    ASSERT_EQ(d.code, KU_OK) << ku_strerror(d.code);
    EXPECT_EQ(d.header.colours, 16u);
    EXPECT_EQ(d.header.origin_x, 24u);
    EXPECT_EQ(d.header.origin_y, 16u);
    EXPECT_EQ(d.pixels, p.pixels);
    // The PNG has 13 entries but the Ku header 16, and the three left over are filled with black.
    for (unsigned i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(d.header.palette[i][c], i < 13 ? p.palette[i * 3 + static_cast<unsigned>(c)] : 0) << i;

    load("PIC");
    // Here ku98 itself draws the file, so this check does not depend on libku's decoder agreeing
    // with libku's encoder.
    EXPECT_EQ(read_picture(24, 16, p.width, p.height).pixels, p.pixels);
    // The machine holds 4-bit levels, so they are multiplied by 17 before they are compared with
    // the bytes of the PNG.
    for (unsigned i = 0; i < 13; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(pc98::machine().palette[i][c] * 17, p.palette[i * 3 + static_cast<unsigned>(c)]) << i;

    // And back: every pixel and palette entry kept.
    ASSERT_EQ(kuconv("PIC.Ku again.png").exit_code, 0);
    const ReadBack again = read_back(file("again.png"));
    EXPECT_EQ(again.pixels, p.pixels);
    // The way back writes all 16 entries of the Ku palette, so the new PNG has more entries than
    // the first, and only the 13 original ones are compared.
    ASSERT_EQ(again.palette.size(), 16u);
    for (unsigned i = 0; i < 13; ++i)
        EXPECT_EQ(again.palette[i], (std::array<uint8_t, 3>{p.palette[3 * i], p.palette[3 * i + 1], p.palette[3 * i + 2]}));
}

TEST_F(KuconvTest, TwoHundredFiftySixColoursShowThroughKu98sDitherAsTheLibrarysPixels) {
    // Every value, in blocks and noise, 8-bit palette of 256 entries.
    IndexedPng p = indexed_png(160, 120, 256, rng_);
    // The generated picture need not use every number, so all 256 are written in, seven pixels
    // apart. The last lands at 1785, well inside the 19,200 pixels.
    for (size_t i = 0; i < 256; ++i) p.pixels[i * 7] = static_cast<uint8_t>(i);
    ASSERT_TRUE(write_png_with(file("in.png"), p.width, p.height, PNG_COLOR_TYPE_PALETTE, p.pixels, p.palette));
    const CommandRun run = kuconv("in.png deep.Ku");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Decoded d = decode(read_file(file("deep.Ku")));
    ASSERT_EQ(d.code, KU_OK) << ku_strerror(d.code);
    EXPECT_EQ(d.header.colours, 256u);
    EXPECT_EQ(d.pixels, p.pixels);
    // At 256 colours the palette keeps 8-bit levels, so it is compared without rounding, though
    // many of its values lie off the 4-bit grid.
    EXPECT_EQ(palette_of(d.header, 256), read_back(file("in.png")).palette);

    load("deep");
    // The expected screen is worked out from the decoded pixels with the test's own dither. It
    // depends on x and y, so the picture has to be loaded at 0,0 for the two patterns to line up.
    Picture want(p.width, p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) want.at(x, y) = dither(d.pixels[size_t{y} * p.width + x], x, y);
    EXPECT_EQ(read_picture(0, 0, p.width, p.height).pixels, want.pixels);

    ASSERT_EQ(kuconv("deep.Ku again.png").exit_code, 0);
    const ReadBack again = read_back(file("again.png"));
    EXPECT_EQ(again.bit_depth, 8);
    EXPECT_EQ(again.pixels, p.pixels);
    EXPECT_EQ(again.palette, palette_of(d.header, 256));
}

TEST_F(KuconvTest, RealPicturesSurviveBothWays) {
    // The benchmark's real pictures: each through kuconv and back, and each
    // 16-colour one also as ku98 saves it from the screen.
    std::vector<std::filesystem::path> pictures;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KU98_SOURCE_DIR) + "/bench/pictures"))
        if (entry.path().extension() == ".png") pictures.push_back(entry.path());
    // A directory is listed in no fixed order; sorting makes each run take the pictures in the
    // same one.
    std::sort(pictures.begin(), pictures.end());
    // With an empty folder the loop below would check nothing and still pass.
    ASSERT_FALSE(pictures.empty());
    for (const auto& path : pictures) {
        SCOPED_TRACE(path.filename().string());
        const ReadBack original = read_back(path.string());
        ASSERT_TRUE(original.ok);
        ASSERT_EQ(original.colour_type, PNG_COLOR_TYPE_PALETTE);
        const CommandRun to_ku = kuconv("'" + path.string() + "' real.Ku");
        ASSERT_EQ(to_ku.exit_code, 0) << to_ku.err;
        const Decoded d = decode(read_file(file("real.Ku")));
        ASSERT_EQ(d.code, KU_OK);
        EXPECT_EQ(d.pixels, original.pixels);
        ASSERT_EQ(kuconv("real.Ku real.png").exit_code, 0);
        const ReadBack back = read_back(file("real.png"));
        EXPECT_EQ(back.pixels, original.pixels);
        const bool sixteen = original.palette.size() <= 16;
        // A 16-colour file holds 4-bit levels, so the expected byte is the nearest multiple of 17:
        // 93 gives 101 / 17 = 5, or 85, and 100 gives 108 / 17 = 6, or 102. A 256-colour file must
        // return each byte unchanged.
        for (size_t i = 0; i < original.palette.size(); ++i)
            for (size_t c = 0; c < 3; ++c)
                EXPECT_EQ(back.palette[i][c], sixteen ? (original.palette[i][c] + 8) / 17 * 17 : original.palette[i][c]);
        if (!sixteen) continue;

        Picture screen(original.width, original.height);
        screen.pixels = original.pixels;
        std::vector<uint8_t> levels;
        // The levels come from the palette after its trip through Ku, where each byte is a
        // multiple of 17 and the division is exact. Its 16 entries give the 48 levels of the
        // palette file.
        for (const auto& entry : back.palette)
            for (uint8_t v : entry) levels.push_back(static_cast<uint8_t>(v / 17));
        // The palette file shares the name S with the save and is written before it, so that ku98
        // stores these colours with the picture.
        write_file(file("S.rgb"), levels);
        const std::vector<uint8_t> saved = save(screen, 0, 0, {"/a"}, "S");
        ASSERT_EQ(kuconv("S.Ku S.png").exit_code, 0);
        ASSERT_EQ(kuconv("S.png S-back.Ku").exit_code, 0);
        EXPECT_EQ(read_file(file("S-back.Ku")), saved);
    }
}

TEST_F(KuconvTest, APositionRecordOfZeroZeroComesBackThroughPng) {
    // Files from other programs can carry a position record that says 0, 0;
    // it goes into the PNG as oFFs and back into the file.
    std::vector<uint8_t> pixels(48 * 20);
    // The largest value is 6 + 2 = 8, so all pixels are valid colour numbers of a 16-colour
    // picture.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 7 + i / 48 % 3);
    ku_header header{};
    header.width = 48;
    header.height = 20;
    header.colours = 16;
    header.has_palette = 1;
    ku_encode_options options{};
    options.size = sizeof options;
    // The origin in the header stays 0,0, which by itself would not tell such a file from one
    // without a record, so the record is asked for through the encoder's options.
    options.position_record = 1;
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_EQ(ku_encode_ex(pixels.data(), 48, &header, &options, &out, &size), KU_OK);
    // The encoder allocates the buffer, so its bytes are copied out before ku_free gives it back.
    const std::vector<uint8_t> original(out, out + size);
    ku_free(out);
    write_file(file("zero.Ku"), original);
    ASSERT_EQ(kuconv("zero.Ku zero.png").exit_code, 0);
    ASSERT_EQ(kuconv("zero.png back.Ku").exit_code, 0);
    EXPECT_EQ(read_file(file("back.Ku")), original);
}

TEST_F(KuconvTest, TallAndOddWidthPicturesSurviveBothWays) {
    // The sizes cover widths that are not a multiple of 8, a single column, a single pixel, and
    // pictures far taller than the screen.
    struct Case {
        uint32_t width, height;
        unsigned entries;
    };
    // The last two: a pattern of four pixels whose first two are equal, one
    // copy longer than 8,192 units, which is decoded in pieces.
    for (const Case c : {Case{203, 1000, 16}, Case{1, 1000, 256}, Case{641, 3, 16}, Case{7, 5, 200}, Case{1, 1, 2},
                         Case{100, 164, 16}, Case{267, 1340, 256}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        IndexedPng p = indexed_png(c.width, c.height, c.entries, rng_);
        // For these two sizes the whole picture is replaced by the pattern 11, 11, 11, 0. Both
        // palettes have more than 12 entries, so 11 is a valid number in either.
        if (c.width == 100 || c.width == 267)
            for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = i % 4 == 3 ? 0 : 11;
        ASSERT_TRUE(write_png_with(file("in.png"), p.width, p.height, PNG_COLOR_TYPE_PALETTE, p.pixels, p.palette));
        ASSERT_EQ(kuconv("in.png mid.Ku").exit_code, 0);
        const Decoded d = decode(read_file(file("mid.Ku")));
        ASSERT_EQ(d.code, KU_OK) << ku_strerror(d.code);
        // The number of palette entries decides the depth: two entries still give a 16-colour
        // file, and 200 give one of 256.
        EXPECT_EQ(d.header.colours, c.entries <= 16 ? 16u : 256u);
        EXPECT_EQ(d.pixels, p.pixels);
        ASSERT_EQ(kuconv("mid.Ku out.png").exit_code, 0);
        const ReadBack out = read_back(file("out.png"));
        EXPECT_EQ(out.pixels, p.pixels);
        for (unsigned i = 0; i < c.entries; ++i)
            EXPECT_EQ(out.palette[i], (std::array<uint8_t, 3>{p.palette[3 * i], p.palette[3 * i + 1], p.palette[3 * i + 2]}));
    }
}

TEST_F(KuconvTest, PngFactsFromOtherProgramsGoIntoTheHeader) {
    struct Case {
        const char* name;
        PngExtras extras;
        // A PNG stores pixels per unit, the header the shape of a pixel, so the two numbers trade
        // places: 144 across and 72 down means that pixels lie twice as close across, and each is
        // twice as high as wide, or 1 to 2.
        uint8_t aspect_x, aspect_y;
        std::string comment;  // Shift-JIS
        const char* note;     // part of the message on standard error, or ""
    };
    auto phys = [](uint32_t x, uint32_t y) {
        PngExtras e;
        e.phys = true;
        e.phys_x = x;
        e.phys_y = y;
        return e;
    };
    auto text = [](const std::string& key, const std::string& value, bool itxt) {
        PngExtras e;
        e.text_key = key;
        e.text = value;
        e.text_is_itxt = itxt;
        return e;
    };
    PngExtras micrometres;
    micrometres.offs = true;
    micrometres.offs_x = 5;
    micrometres.offs_unit = PNG_OFFSET_MICROMETER;
    // Equal densities such as 2835 by 2835 give aspect 0,0, and so does a ratio the header cannot
    // hold, but the latter with a note. In the substitute byte case the string is split before the
    // b, because a hex escape would take that letter in as another digit.
    const Case cases[] = {
        {"twice as high", phys(144, 72), 1, 2, "", ""},
        {"twice as wide", phys(1, 2), 2, 1, "", ""},
        {"square at 72 dpi", phys(2835, 2835), 0, 0, "", ""},
        {"three to one", phys(3, 1), 0, 0, "", "has no place"},
        {"itxt kanji", text("Comment", "\xE6\x97\xA5\xE6\x9C\xAC", true), 0, 0, "\x93\xFA\x96\x7B", ""},
        {"latin-1 text", text("Comment", "caf\xE9!", false), 0, 0, "caf?!", "written as \"?\""},
        {"other keyword", text("Title", "t", true), 0, 0, "", ""},
        {"substitute byte", text("Comment", "a\x1A" "b", true), 0, 0, "a?b", "written as \"?\""},
        {"micrometres", micrometres, 0, 0, "", "not in pixels"},
    };
    const IndexedPng p = indexed_png(32, 8, 16, rng_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_png_with(file("in.png"), p.width, p.height, PNG_COLOR_TYPE_PALETTE, p.pixels, p.palette,
                                   c.extras));
        const CommandRun run = kuconv("in.png out.Ku");
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // A case without a note demands complete silence, so a needless warning fails as well.
        if (*c.note) {
            EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        const Decoded d = decode(read_file(file("out.Ku")));
        ASSERT_EQ(d.code, KU_OK);
        EXPECT_EQ(d.header.aspect_x, c.aspect_x);
        EXPECT_EQ(d.header.aspect_y, c.aspect_y);
        // No case gives a position in pixels, and the one in micrometres has to be dropped, not
        // taken over as a number of pixels.
        EXPECT_EQ(d.header.origin_x, 0u);
        EXPECT_EQ(comment_of(d.header), c.comment);
    }
}

TEST_F(KuconvTest, EditedPngWinsOverTheStoredHeaderFacts) {
    // A file without a palette and with a comment, through PNG...
    const std::vector<uint8_t> saved = save(structured_picture(64, 32, 16, rng_), 0, 0, {"/cold"}, "P");
    ASSERT_EQ(kuconv("P.Ku P.png").exit_code, 0);
    const ReadBack png = read_back(file("P.png"));
    // The private chunk is how kuconv carries Ku facts through a PNG; the test needs exactly one
    // so that its name is known.
    ASSERT_EQ(png.private_chunks.size(), 1u);
    // ...then rewritten by a program that keeps unknown chunks but changes
    // the palette and the comment.
    PngExtras extras = {};
    extras.text_key = "Comment";
    extras.text = "new";
    extras.text_is_itxt = true;
    extras.chunk_name = png.private_chunks[0];
    {
        // The private chunk's bytes as kuconv wrote them.
        std::vector<uint8_t> bytes = read_file(file("P.png"));
        const std::string all(bytes.begin(), bytes.end());
        const size_t at = all.find(extras.chunk_name);
        ASSERT_NE(at, std::string::npos);
        // A PNG chunk is a four-byte length, high byte first, then the four-byte name, then the
        // data. The length therefore lies just before the name that was found, and the data begins
        // four bytes after it. Length bytes 0, 0, 1, 44 would mean 256 + 44 = 300 bytes.
        const size_t length = (size_t{bytes[at - 4]} << 24) | (size_t{bytes[at - 3]} << 16) |
                              (size_t{bytes[at - 2]} << 8) | bytes[at - 1];
        extras.chunk_data.assign(bytes.begin() + static_cast<long>(at + 4), bytes.begin() + static_cast<long>(at + 4 + length));
    }
    std::vector<uint8_t> palette;
    for (const auto& e : png.palette) palette.insert(palette.end(), e.begin(), e.end());
    // Three bytes make an entry, so index 3 is the red of entry 1.
    palette[3] = 255;  // entry 1 now red
    ASSERT_TRUE(write_png_with(file("edited.png"), png.width, png.height, PNG_COLOR_TYPE_PALETTE, png.pixels, palette, extras));
    ASSERT_EQ(kuconv("edited.png edited.Ku").exit_code, 0);
    const Decoded d = decode(read_file(file("edited.Ku")));
    ASSERT_EQ(d.code, KU_OK);
    // The first file had no palette, and the stored chunk still describes that file; the edited
    // palette has to win, so the new file carries one. The comment is decided the same way.
    EXPECT_EQ(d.header.has_palette, 1);
    EXPECT_EQ(d.header.palette[1][0], 255);
    EXPECT_EQ(comment_of(d.header), "new");
    EXPECT_NE(read_file(file("edited.Ku")), saved);
}

TEST_F(KuconvTest, DepthAndReductionFollowThePngAndTheOptions) {
    const uint32_t w = 48, h = 20;
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 % 251);
    ASSERT_TRUE(write_png_with(file("rgb.png"), w, h, PNG_COLOR_TYPE_RGB, rgb, {}));
    IndexedPng many = indexed_png(w, h, 40, rng_);
    // The generated picture need not reach its last colour, so one pixel is set to 39, the number
    // that the error message below has to name.
    many.pixels[5] = 39;
    ASSERT_TRUE(write_png_with(file("many.png"), w, h, PNG_COLOR_TYPE_PALETTE, many.pixels, many.palette));
    IndexedPng off_grid = indexed_png(w, h, 4, rng_);
    off_grid.palette[0] = 100;  // between levels 5 (85) and 6 (102)
    ASSERT_TRUE(write_png_with(file("off.png"), w, h, PNG_COLOR_TYPE_PALETTE, off_grid.pixels, off_grid.palette));

    struct Case {
        std::string args;
        int exit_code;
        uint32_t colours;   // of the written file
        const char* message;
        // The default of -1 can never be a palette byte, so it marks the cases that leave this
        // unchecked. Only the picture with the level 100 sets it: 256 colours keep 100, 16 colours
        // round it to 102.
        int first_red = -1;  // the red level of palette entry 0, where it matters
    };
    const Case cases[] = {
        {"rgb.png out.Ku", 1, 0, "not an indexed picture (a true-colour PNG); --reduce converts it"},
        {"rgb.png out.Ku --reduce", 0, 16, ""},
        {"--reduce diffuse --colours 256 rgb.png out.Ku", 0, 256, ""},
        {"--reduce=none --colours=16 rgb.png out.Ku", 0, 16, ""},
        {"many.png out.Ku", 0, 256, ""},
        {"--colours 16 many.png out.Ku", 1, 0, "colour numbers up to 39"},
        {"--colours 16 --reduce many.png out.Ku", 0, 16, ""},
        {"--colours 256 off.png out.Ku", 0, 256, "", 100},
        {"off.png out.Ku", 0, 16, "rounded to the nearest 4-bit level", 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // An out.Ku from the previous case would hide that a failing one wrote nothing, or be read
        // as the result of this one.
        std::filesystem::remove(file("out.Ku"));
        const CommandRun run = kuconv(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // An empty message is found in any text, so the cases without one are judged by exit code
        // and colours alone.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.exit_code != 0) {
            EXPECT_FALSE(file_exists(file("out.Ku")));
            continue;
        }
        const Decoded d = decode(read_file(file("out.Ku")));
        ASSERT_EQ(d.code, KU_OK);
        EXPECT_EQ(d.header.colours, c.colours);
        for (uint8_t p : d.pixels) ASSERT_LT(p, c.colours);
        if (c.first_red >= 0) {
            EXPECT_EQ(d.header.palette[0][0], c.first_red);
        }
    }
}

TEST_F(KuconvTest, BatchGoesOnPastADamagedFileAndWritesNothingForIt) {
    std::filesystem::create_directory(file("out"));
    save(structured_picture(64, 40, 16, rng_), 0, 0, {"/a"}, "a");
    std::vector<uint8_t> b = save(noise_picture(640, 100, 16, rng_), 0, 0, {"/a"}, "b");
    // The first half keeps the header, so b.Ku fails only once its stream is being decoded, after
    // the conversion has begun.
    b.resize(b.size() / 2);
    write_file(file("b.Ku"), b);
    save(structured_picture(64, 40, 16, rng_), 0, 0, {"/a"}, "c");
    // Only the PNG signature and two more bytes: the file passes as a PNG by its first bytes and
    // fails right after them.
    write_file(file("d.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0});
    const IndexedPng e = indexed_png(16, 4, 16, rng_);
    ASSERT_TRUE(write_png_with(file("e.png"), e.width, e.height, PNG_COLOR_TYPE_PALETTE, e.pixels, e.palette));
    // An earlier conversion of b stays as it was.
    write_file(file("out/b.png"), {'o', 'l', 'd'});

    // Three of the six inputs must fail: b.Ku is cut short, d.png has no content, and notes.txt is
    // turned down by its name, as no such file was made. With three jobs the order of the messages
    // is open, so each is searched for on its own.
    const CommandRun run = kuconv("-j 3 -o out a.Ku b.Ku c.Ku d.png e.png notes.txt");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("kuconv: b.Ku: " + std::string(ku_strerror(KU_ERROR_STREAM_TRUNCATED))), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kuconv: d.png: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kuconv: notes.txt: neither a .Ku nor a picture name"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kuconv: 3 of 6 files failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line off a terminal";

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file("out")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The full listing shows more than the good outputs: a d.Ku or a temporary file left over from
    // a failure would appear in it.
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.png", "c.png", "e.Ku"}));
    EXPECT_EQ(read_file(file("out/b.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(decode(read_file(file("out/e.Ku"))).pixels, e.pixels);
    EXPECT_EQ(read_back(file("out/c.png")).pixels, decode(read_file(file("c.Ku"))).pixels);

    // All good: exit 0 and nothing said.
    const CommandRun good = kuconv("-o out a.Ku c.Ku");
    EXPECT_EQ(good.exit_code, 0) << good.err;
}

TEST_F(KuconvTest, ProgressShowsOnATerminalForMoreThanAFewFiles) {
    std::filesystem::create_directory(file("out"));
    std::string six, three;
    // The loop gives p0 to p2 to one list and p3 to p5 to the other; the second then gets the
    // first three added, which makes lists of three and six names.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "p" + std::to_string(i);
        save(structured_picture(32, 8, 16, rng_), 0, 0, {"/a"}, name);
        (i < 3 ? three : six) += name + ".Ku ";
    }
    six += three;
    // script(1) gives the run a terminal; its output is what the terminal got.
    auto on_terminal = [this](const std::string& names) {
        return kuconv_in_script("-o out " + names);
    };
    const std::string many = on_terminal(six);
    // Each update goes back to the start of the line and erases it with ESC [K, so the search
    // includes that sequence together with the final count.
    EXPECT_NE(many.find("\r\033[Kkuconv: 6 of 6 files"), std::string::npos) << many;
    // The line is cleared at the end.
    EXPECT_TRUE(many.ends_with("\r\033[K")) << many;
    // Three files are too few for a progress line, so the word files must not appear at all.
    const std::string few = on_terminal(three);
    EXPECT_EQ(few.find("files"), std::string::npos) << few;
}

TEST_F(KuconvTest, InputsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    // Opening a named pipe to read it blocks until somebody writes to it, and here nobody does. A
    // converter that opened it in the plain way would hang, and this test with it.
    ASSERT_EQ(mkfifo(file("pipe.Ku").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(file("pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory(file("folder.Ku"));
    std::filesystem::create_directory(file("out"));
    const CommandRun run = kuconv("-o out pipe.Ku pipe.png folder.Ku");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("pipe.Ku: not a regular file"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("pipe.png: not a regular file"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("folder.Ku: Is a directory"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(file("out")));
    const CommandRun info = kuconv("--info pipe.Ku");
    EXPECT_EQ(info.exit_code, 1);
}

// An output that is the input under another name is refused and both stay.
TEST_F(KuconvTest, AnOutputThatIsALinkToTheInputIsRefused) {
    const IndexedPng p = indexed_png(32, 16, 16, rng_);
    ASSERT_TRUE(write_png_with(file("photo.png"), p.width, p.height, PNG_COLOR_TYPE_PALETTE, p.pixels, p.palette));
    // Ku to PNG, PNG to Ku and the thumbnail are all tried, since each could otherwise overwrite
    // its own input while reading it.
    save(structured_picture(32, 16, 16, rng_), 0, 0, {"/a"}, "pic");
    struct Case {
        const char* input;
        const char* output;
        const char* options;
    };
    for (const Case& c : {Case{"photo.png", "photo.Ku", ""}, Case{"pic.Ku", "pic.png", ""},
                          Case{"pic.Ku", "thumb.png", "--thumbnail 16 "}}) {
        for (bool hard : {false, true}) {
            SCOPED_TRACE(std::string(c.input) + (hard ? " hard" : " symbolic"));
            // The name may be left from an earlier run that failed halfway. Removing a link takes
            // away only that name and leaves the input in place.
            std::filesystem::remove(file(c.output));
            if (hard) {
                // A hard link has a path of its own that leads to the same file, so comparing
                // names, even resolved ones, would not find it out.
                ASSERT_EQ(link(file(c.input).c_str(), file(c.output).c_str()), 0);
            } else {
                // The target is a bare name, which is resolved from the folder of the link, and
                // both lie in the same one.
                ASSERT_EQ(symlink(c.input, file(c.output).c_str()), 0);
            }
            const auto before = read_file(file(c.input));
            const CommandRun run = kuconv(std::string(c.options) + c.input + " " + c.output);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_NE(run.err.find("it is the input file"), std::string::npos) << run.err;
            // The refusal alone is not enough: the input must not have been truncated or replaced
            // before kuconv noticed.
            EXPECT_EQ(read_file(file(c.input)), before);
            std::filesystem::remove(file(c.output));
        }
    }
}

TEST_F(KuconvTest, TwoInputsOfOneOutputNameConvertOnlyTheFirst) {
    // The folders are made first because save writes to x/a.Ku and y/a.Ku. Both inputs would
    // become out/a.png, though their own paths differ.
    std::filesystem::create_directories(file("x"));
    std::filesystem::create_directories(file("y"));
    std::filesystem::create_directories(file("out"));
    save(structured_picture(64, 40, 16, rng_), 0, 0, {"/a"}, "x/a");
    save(noise_picture(64, 40, 16, rng_), 0, 0, {"/a"}, "y/a");
    const CommandRun run = kuconv("-o out x/a.Ku y/a.Ku");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("y/a.Ku: converts to the same name as \"x/a.Ku\""), std::string::npos) << run.err;
    // The two pictures are of different kinds, so equal pixels show that the first input was
    // written and the second did not replace it.
    EXPECT_EQ(read_back(file("out/a.png")).pixels, decode(read_file(file("x/a.Ku"))).pixels);
}

TEST_F(KuconvTest, VersionIsTheProjectsBesideTheLibrarys) {
    const CommandRun run = kuconv("--version");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "kuconv " KU98_VERSION " (libku " + std::string(ku_version()) + ")\n");
}

TEST_F(KuconvTest, CommandLineErrorsAreUsageErrors) {
    save(structured_picture(16, 8, 16, rng_), 0, 0, {"/a"}, "a");
    struct Case {
        std::string args;
        // In this table 2 stands for a command line that makes no sense and 1 for a good one whose
        // files cannot be used, such as an input that does not exist.
        int exit_code;
        const char* out;  // part of standard output
        const char* err;  // part of standard error
    };
    const Case cases[] = {
        {"--help", 0, "Usage: kuconv", ""},
        {"--version", 0, "kuconv ", ""},
        {"", 2, "", "no files given"},
        {"a.Ku", 2, "", "give IN and OUT"},
        {"a.Ku b.Ku", 2, "", "must be named .png"},
        {"a.txt b.png", 2, "", "neither a .Ku nor a picture name"},
        {"--colours 8 a.Ku b.png", 2, "", "--colours takes 16 or 256"},
        {"-j 0 a.Ku b.png", 2, "", "-j takes a whole number from 1"},
        {"--jobs=x a.Ku b.png", 2, "", "--jobs takes a whole number"},
        {"--reduce=odd a.Ku b.png", 2, "", "--reduce takes none, diffuse, ordered"},
        {"--dither diffuse a.png b.Ku", 2, "", "--dither goes with --reduce"},
        {"--reduce odd a.Ku b.png", 2, "", ""},
        {"--bogus a.Ku b.png", 2, "", "unknown option \"--bogus\""},
        {"--json a.Ku", 2, "", "--json goes with --info"},
        {"--thumbnail 0 a.Ku t.png", 2, "", "--thumbnail takes a whole number"},
        {"-o", 2, "", "-o wants a value"},
        {"-o a.Ku a.Ku", 1, "", "a.Ku: exists and is not a folder"},
        {"missing.Ku m.png", 1, "", "missing.Ku: No such file or directory"},
        {"-j4 a.Ku b.png", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandRun run = kuconv(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // Help and version texts belong on standard output alone; an empty out field marks the
        // cases where this is not checked.
        if (c.exit_code == 0 && *c.out) {
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST_F(KuconvTest, InfoPrintsTheHeaderAsTextAndAsJson) {
    save(structured_picture(320, 100, 8, rng_), 80, 50, {"/2", "/c\x93\xFA\x96\x7B\x1B[2J"}, "info");
    save(structured_picture(64, 32, 16, rng_), 0, 0, {"/a"}, "plain");
    write_file(file("bad.Ku"), {'K', 'x'});
    // The palette the file carries, entry by entry.
    const std::vector<uint8_t> info_file = read_file(file("info.Ku"));
    ku_header info_header{};
    ASSERT_EQ(ku_read_header(info_file.data(), info_file.size(), &info_header), KU_OK);
    std::string entries, json_entries;
    for (int i = 0; i < 16; ++i) {
        // A hash sign, six hex digits and the closing NUL fill the eight bytes exactly.
        char entry[8];
        std::snprintf(entry, sizeof entry, "#%02X%02X%02X", info_header.palette[i][0], info_header.palette[i][1],
                      info_header.palette[i][2]);
        // Both listings are built in one loop with different separators: a space between bare
        // entries for the text, a comma between quoted ones for the JSON.
        entries += (i ? " " : "") + std::string(entry);
        json_entries += (i ? ",\"" : "\"") + std::string(entry) + "\"";
    }
    // The damaged file stands in the middle, so the output has to show that the one after it is
    // still described, while the exit code reports the failure.
    const CommandRun text = kuconv("--info info.Ku bad.Ku plain.Ku");
    EXPECT_EQ(text.exit_code, 1);
    // The ESC of the comment is shown, not sent.
    EXPECT_EQ(text.out,
              "info.Ku: 320 x 100, 16 colours, pixels twice as high as wide, origin 80,50, palette, "
              "comment \"\xE6\x97\xA5\xE6\x9C\xAC\\x1B[2J\"\n"
              "  palette: " + entries + "\n"
              "plain.Ku: 64 x 32, 16 colours, square pixels, origin 0,0, no palette, no comment\n");
    EXPECT_NE(text.err.find("kuconv: bad.Ku: " + std::string(ku_strerror(KU_ERROR_NOT_KU))), std::string::npos)
        << text.err;

    const CommandRun json = kuconv("--info --json info.Ku plain.Ku");
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // The byte counts depend on how well ku98 packed the pictures, so they are taken from the
    // files and not written into the expected text.
    const auto size_of = [this](const char* name) { return std::to_string(std::filesystem::file_size(file(name))); };
    EXPECT_EQ(json.out,
              "{\"file\":\"info.Ku\",\"bytes\":" + size_of("info.Ku") +
                  ",\"width\":320,\"height\":100,\"colours\":16,\"aspect_x\":1,\"aspect_y\":2,"
                  "\"origin_x\":80,\"origin_y\":50,\"palette\":true,\"comment\":\"\xE6\x97\xA5\xE6\x9C\xAC\\u001B[2J\","
                  "\"palette_entries\":[" + json_entries + "]}\n"
                  "{\"file\":\"plain.Ku\",\"bytes\":" + size_of("plain.Ku") +
                  ",\"width\":64,\"height\":32,\"colours\":16,\"aspect_x\":0,\"aspect_y\":0,"
                  "\"origin_x\":0,\"origin_y\":0,\"palette\":false,\"comment\":\"\",\"palette_entries\":[]}\n");
}

TEST_F(KuconvTest, NamesWithControlCharactersAreShownEscaped) {
    // The name holds ESC and BEL, which a terminal would take as a command if the message sent
    // them on. Backslash escapes have to appear in their place, and the raw ESC nowhere.
    const std::string name = "odd\x1B]0;x\x07.Ku";
    write_file(file(name), {'K', 'x'});
    const CommandRun run = kuconv("'" + name + "' out.png");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("odd\\x1B]0;x\\x07.Ku: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1B'), std::string::npos);
    EXPECT_FALSE(file_exists(file("out.png")));
}

TEST_F(KuconvTest, ThumbnailFitsTheLongerSideWithTheAspectApplied) {
    // A 200-line save of a flat colour 5: shown as 640 x 400.
    Picture flat(640, 400, 5);
    save(flat, 0, 0, {"/2"}, "half");
    save(structured_picture(40, 24, 16, rng_), 0, 0, {"/a"}, "small");
    struct Case {
        std::string args;
        uint32_t width, height;
    };
    // The longer side is brought down to the limit and the other follows: 640 x 400 at 128 gives
    // 128 x 80. A limit above the picture's size does not enlarge it. For 40 x 24 at 3, the height
    // of 1.8 is rounded to 2.
    for (const Case& c : {Case{"128 half.Ku t.png", 128, 80}, Case{"1000 half.Ku t.png", 640, 400},
                          Case{"256 small.Ku t.png", 40, 24}, Case{"3 small.Ku t.png", 3, 2}}) {
        SCOPED_TRACE(c.args);
        const CommandRun run = kuconv("--thumbnail " + c.args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const ReadBack t = read_back(file("t.png"));
        EXPECT_EQ(t.colour_type, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
    }
    ASSERT_EQ(kuconv("--thumbnail 64 half.Ku t.png").exit_code, 0);
    const Decoded d = decode(read_file(file("half.Ku")));
    const ReadBack t = read_back(file("t.png"));
    // In a picture of one colour any averaging gives that colour again, so every pixel of the
    // thumbnail has to equal palette entry 5 exactly.
    for (size_t i = 0; i < t.pixels.size(); i += 3)
        ASSERT_EQ((std::array<uint8_t, 3>{t.pixels[i], t.pixels[i + 1], t.pixels[i + 2]}),
                  (std::array<uint8_t, 3>{d.header.palette[5][0], d.header.palette[5][1], d.header.palette[5][2]}));

    // Three bytes end before the header does. The thumbnail from above is removed first, so that
    // its absence afterwards means something.
    write_file(file("bad.Ku"), {'K', 'u', 0x1A});
    std::filesystem::remove(file("t.png"));
    const CommandRun bad = kuconv("--thumbnail 64 bad.Ku t.png");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_FALSE(file_exists(file("t.png")));
}

TEST_F(KuconvTest, PicturesLargerThanItTakesAreRefusedFromTheHeader) {
    // Headers of no palette with a few stream bytes: a stream this short can
    // describe a huge picture, so the size alone decides.
    auto header = [](uint8_t w_high, uint8_t h_high) {
        std::vector<uint8_t> bytes{'K', 'u', 0x1A, 0, 0x80, 0, 0, 4, 'P', 'C', '9', '8', 0, 0};
        // Width and height are stored high byte first with a low byte of 0xFF, so 0x3F stands for
        // 16383 and 0xFF for 65535. Four stream bytes follow.
        bytes.insert(bytes.end(), {w_high, 0xFF, h_high, 0xFF, 0, 0, 0, 0});
        return bytes;
    };
    write_file(file("huge.Ku"), header(0xFF, 0xFF));
    // 16383 x 16383 is 268,402,689, just under the 268,435,456 pixels that kuconv converts but
    // over the 67,108,864 in the thumbnail message, so this file tests the lower limit by itself.
    write_file(file("big.Ku"), header(0x3F, 0x3F));
    struct Case {
        std::string args;
        const char* message;
    };
    for (const Case& c : {Case{"huge.Ku out.png", "65535 x 65535 is more than the 268435456 pixels kuconv converts"},
                          Case{"--thumbnail 64 big.Ku out.png", "16383 x 16383 is more than the 67108864 pixels"}}) {
        SCOPED_TRACE(c.args);
        const CommandRun run = kuconv(c.args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(file_exists(file("out.png")));
    }
}

TEST_F(KuconvTest, DamagedFilesNameTheByteOfTheirFault) {
    // 64 x 16, 16 colours, no palette: 18 header bytes, then the stream.
    auto with_stream = [](std::vector<uint8_t> stream) {
        // The last four bytes are the width 64 and the height 16, and the stream begins at offset
        // 18. Its fourth byte is therefore at offset 21, the place expected for the length code.
        std::vector<uint8_t> bytes{'K', 'u', 0x1A, 0, 0x80, 0, 0, 4, 'P', 'C', '9', '8', 0, 0, 0, 64, 0, 16};
        for (const uint8_t byte : stream) bytes.push_back(byte);
        return bytes;
    };
    // The first unit, a copy from one line up and a length code of 26 one
    // bits: the 25th, one too many, is in the stream's fourth byte.
    write_file(file("long.Ku"), with_stream({0xA7, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    std::vector<uint8_t> mode = with_stream({0xA7, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    // The mode byte is at offset 4, ahead of the bad stream, so this file has two faults and the
    // one in the header must be reported.
    mode[4] = 0x81;
    write_file(file("mode.Ku"), mode);
    write_file(file("cut.Ku"), with_stream({0xA6}));  // the first unit and a copy without its length
    write_file(file("magic.Ku"), {'K', 'x'});
    struct Case {
        std::string args;
        std::string name;
        int code;
        std::string place;
    };
    // The shortened file has 18 + 1 = 19 bytes, and its message gives that length in place of an
    // offset. In magic.Ku the first letter is right, so the fault is at offset 1.
    const Case cases[] = {
        {"long.Ku out.png", "long.Ku", KU_ERROR_LENGTH_CODE, " Found at offset 21 (0x15)."},
        {"--thumbnail 32 long.Ku out.png", "long.Ku", KU_ERROR_LENGTH_CODE, " Found at offset 21 (0x15)."},
        {"mode.Ku out.png", "mode.Ku", KU_ERROR_MODE, " Found at offset 4 (0x4)."},
        {"--info mode.Ku", "mode.Ku", KU_ERROR_MODE, " Found at offset 4 (0x4)."},
        {"--info magic.Ku", "magic.Ku", KU_ERROR_NOT_KU, " Found at offset 1 (0x1)."},
        {"cut.Ku out.png", "cut.Ku", KU_ERROR_STREAM_TRUNCATED, " The file ends after 19 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandRun run = kuconv(c.args);
        EXPECT_EQ(run.exit_code, 1);
        // The whole of standard error is compared, so a second message or a different wording of
        // the place fails too.
        EXPECT_EQ(run.err, "kuconv: " + c.name + ": " + ku_strerror(c.code) + c.place + "\n");
        EXPECT_FALSE(file_exists(file("out.png")));
    }
}

TEST_F(KuconvTest, InterruptRemovesTheUnfinishedOutput) {
    // A picture large enough that its PNG takes a while to write.
    const uint32_t side = 3000;
    Picture noise = noise_picture(side, side, 16, rng_);
    ku_header h{};
    h.width = h.height = side;
    h.colours = 16;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    // The picture is encoded directly with libku because it is far larger than the screen that
    // ku98 saves from. The encoder's buffer is copied into the file before it is freed.
    ASSERT_EQ(ku_encode(noise.pixels.data(), side, &h, &bytes, &size), KU_OK);
    write_file(file("big.Ku"), std::vector<uint8_t>(bytes, bytes + size));
    ku_free(bytes);
    std::filesystem::create_directory(file("out"));

    const std::string out = file("out");
    const std::string in = file("big.Ku");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        // The child becomes kuconv without a shell between, so pid is the converter itself and the
        // signal reaches it.
        execl(KUCONV_BIN, "kuconv", "-o", out.c_str(), in.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the exit handlers or
        // flushing the buffers it inherited from the test program.
        _exit(127);
    }
    const Interrupted run = interrupt_while_writing(pid, out);
    // If the signal came before any output was begun, the checks below would prove nothing.
    ASSERT_TRUE(run.temporary_seen);
    // Either the interrupt came in time and nothing is left, or the PNG was
    // complete: never a temporary or a part of a picture.
    if (WIFSIGNALED(run.status)) {
        EXPECT_EQ(WTERMSIG(run.status), SIGINT);
    }
    // Ended by the signal with an empty folder needs no further look. In the other cases the
    // folder must hold the finished PNG and nothing else, with every pixel in place.
    if (!WIFSIGNALED(run.status) || !run.left.empty()) {
        EXPECT_EQ(run.left, std::vector<std::string>{"big.png"});
        EXPECT_EQ(read_back(file("out/big.png")).pixels, noise.pixels);
    }
}

// Signals kuconv does not catch, SIGKILL among them, leave no temporary:
// it has no name until the file is complete.
TEST_F(KuconvTest, AnEndItCannotCatchLeavesNoTemporary) {
    const uint32_t side = 3000;
    Picture noise = noise_picture(side, side, 16, rng_);
    ku_header h{};
    h.width = h.height = side;
    h.colours = 16;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(ku_encode(noise.pixels.data(), side, &h, &bytes, &size), KU_OK);
    write_file(file("big.Ku"), std::vector<uint8_t>(bytes, bytes + size));
    ku_free(bytes);
    for (int signal_number : {SIGKILL, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal_number));
        // Each signal gets a folder of its own, so that leftovers of one cannot be taken for those
        // of another.
        const std::string out = file(std::string("out-") + std::to_string(signal_number));
        std::filesystem::create_directory(out);
        const std::string in = file("big.Ku");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            // SIGQUIT dumps core by default. The limit of 0 is set in the child only and survives
            // execl, so no core file is written and the test program keeps its own limit.
            struct rlimit no_core {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            execl(KUCONV_BIN, "kuconv", "-o", out.c_str(), in.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const Interrupted run = interrupt_while_writing(pid, out, signal_number);
        ASSERT_TRUE(run.temporary_seen);
        // The converter may have finished before the signal took effect, so a complete big.png is
        // accepted as well as an empty folder.
        if (!run.left.empty()) {
            EXPECT_EQ(run.left, std::vector<std::string>{"big.png"});
        }
        // The next write into the folder finds nothing to clear either.
        ASSERT_EQ(kuconv("-o '" + out + "' '" + in + "'").exit_code, 0);
        EXPECT_EQ(read_back(out + "/big.png").pixels, noise.pixels);
    }
}

// The aspect bytes as a file may hold them: a 0 makes the pixels square
// whatever the other byte is. Each is shown in its shape by --thumbnail and
// --stretch, and comes back byte for byte through a PNG.
TEST_F(KuconvTest, EveryValidAspectIsShownInItsShapeAndKeptThroughAPng) {
    save(structured_picture(40, 24, 16, rng_), 0, 0, {"/a"}, "plain");
    const std::vector<uint8_t> plain = read_file(file("plain.Ku"));
    // The two bytes are patched by offset below, so the test first makes sure that they are where
    // it expects them and hold no aspect yet.
    ASSERT_EQ(plain[5], 0);  // vertical aspect, after "Ku", 1Ah, 00h and the mode
    ASSERT_EQ(plain[6], 0);  // horizontal aspect
    struct Case {
        uint8_t vertical, horizontal;
        uint32_t shown_width, shown_height;
    };
    // With both bytes set the larger one stretches its own direction: 2,1 doubles the height of 24
    // to 48, and 1,2 doubles the width of 40 to 80. Any pair with a 0 leaves 40 x 24.
    for (const Case& c : {Case{0, 0, 40, 24}, Case{0, 7, 40, 24}, Case{7, 0, 40, 24}, Case{0, 2, 40, 24},
                          Case{2, 0, 40, 24}, Case{2, 1, 40, 48}, Case{1, 2, 80, 24}, Case{1, 1, 40, 24}}) {
        SCOPED_TRACE(std::to_string(c.vertical) + "," + std::to_string(c.horizontal));
        std::vector<uint8_t> bytes = plain;
        bytes[5] = c.vertical;
        bytes[6] = c.horizontal;
        write_file(file("a.Ku"), bytes);
        // The limit of 1000 lies above each expected size, so the thumbnail shows the shape alone,
        // without any scaling down.
        CommandRun run = kuconv("--thumbnail 1000 a.Ku t.png");
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(read_back(file("t.png")).width, c.shown_width);
        EXPECT_EQ(read_back(file("t.png")).height, c.shown_height);
        run = kuconv("--stretch a.Ku s.png");
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(read_back(file("s.png")).width, c.shown_width);
        EXPECT_EQ(read_back(file("s.png")).height, c.shown_height);
        ASSERT_EQ(kuconv("a.Ku a.png").exit_code, 0);
        // The input is removed before the way back, so the bytes read afterwards can only have
        // come from the PNG.
        std::filesystem::remove(file("a.Ku"));
        run = kuconv("a.png a.Ku");
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::vector<uint8_t> back = read_file(file("a.Ku"));
        // The length is asserted before the two bytes are read, since a shorter file would be
        // indexed past its end.
        ASSERT_GT(back.size(), 6u);
        EXPECT_EQ(back[5], c.vertical);
        EXPECT_EQ(back[6], c.horizontal);
        std::filesystem::remove(file("a.png"));
    }
}

// Names that are not UTF-8 are U+FFFD in the JSON string, and come with
// their bytes, so that two such names never print the same.
TEST_F(KuconvTest, JsonGivesTheBytesOfANameThatIsNotUtf8) {
    save(structured_picture(16, 8, 16, rng_), 0, 0, {"/a"}, "pic");
    const std::vector<uint8_t> picture = read_file(file("pic.Ku"));
    write_file(file("a\xFF.Ku"), picture);
    write_file(file("a\xFE.Ku"), picture);
    // Both odd names print as the same string, so only file_bytes tells them apart: 61 ff 2e 4b 75
    // against 61 fe 2e 4b 75. For pic.Ku the size follows the name directly, without that field.
    const CommandRun run = kuconv("--info --json 'a\xFF.Ku' 'a\xFE.Ku' pic.Ku");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("{\"file\":\"a\xEF\xBF\xBD.Ku\",\"file_bytes\":\"61ff2e4b75\","), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"file\":\"a\xEF\xBF\xBD.Ku\",\"file_bytes\":\"61fe2e4b75\","), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"file\":\"pic.Ku\",\"bytes\":"), std::string::npos) << run.out;
}

// An empty Ku file is said to be empty, by every command that reads one.
TEST_F(KuconvTest, AnEmptyFileIsSaidToBeEmpty) {
    write_file(file("empty.Ku"), {});
    for (const char* args : {"empty.Ku e.png", "--info empty.Ku", "--info --json empty.Ku", "--thumbnail 64 empty.Ku t.png"}) {
        SCOPED_TRACE(args);
        const CommandRun run = kuconv(args);
        EXPECT_EQ(run.exit_code, 1);
        // The two streams are searched together, so the test asks that the message appears, not on
        // which of them.
        EXPECT_NE((run.out + run.err).find("the file is empty"), std::string::npos) << run.out << run.err;
    }
}

// A comment with NUL bytes in it comes back whole through a PNG, whose text
// ends at the first of them.
TEST_F(KuconvTest, ACommentWithNulBytesComesBackWholeThroughAPng) {
    const Picture p = structured_picture(16, 8, 16, rng_);
    // The lengths are given because a string built from a plain literal would end at the first
    // NUL. The cases put the NUL in the middle, at the start and at the end.
    for (const std::string& comment : {std::string("a\0b\0c", 5), std::string("\0x", 2), std::string("ab\0", 3)}) {
        SCOPED_TRACE(testing::PrintToString(comment));
        ku_header h{};
        h.width = 16;
        h.height = 8;
        h.colours = 16;
        // The header only borrows the comment, so the string must outlive the call to ku_encode;
        // it lasts for the whole loop pass.
        h.comment = reinterpret_cast<const uint8_t*>(comment.data());
        h.comment_size = comment.size();
        uint8_t* bytes = nullptr;
        size_t size = 0;
        ASSERT_EQ(ku_encode(p.pixels.data(), 16, &h, &bytes, &size), KU_OK);
        write_file(file("c.Ku"), std::vector<uint8_t>(bytes, bytes + size));
        ku_free(bytes);
        ASSERT_EQ(kuconv("c.Ku c.png").exit_code, 0);
        // Without this, a second conversion that wrote nothing would leave the original file to be
        // compared with itself.
        std::filesystem::remove(file("c.Ku"));
        ASSERT_EQ(kuconv("c.png c.Ku").exit_code, 0);
        const Decoded back = decode(read_file(file("c.Ku")));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.header.comment), back.header.comment_size), comment);
        std::filesystem::remove(file("c.png"));
    }
}

TEST_F(KuconvTest, StretchDoublesThePixelsInsteadOfWritingTheAspect) {
    Picture p = structured_picture(64, 40, 8, rng_);
    save(p, 8, 0, {"/2"}, "s");
    const Decoded d = decode(read_file(file("s.Ku")));
    ASSERT_EQ(kuconv("--stretch s.Ku s.png").exit_code, 0);
    const ReadBack png = read_back(file("s.png"));
    // Each line of the 200-line file shown twice.
    ASSERT_EQ(png.width, 64u);
    ASSERT_EQ(png.height, 80u);
    // The doubled lines already give the shape, so an aspect in the file as well would make a
    // viewer stretch the picture twice. The private chunk has to be absent too, while the position
    // is kept.
    EXPECT_FALSE(png.has_phys);
    EXPECT_TRUE(png.private_chunks.empty());
    EXPECT_EQ(png.offs_x, 8);
    for (uint32_t y = 0; y < 80; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(png.pixels[size_t{y} * 64 + x], d.pixels[size_t{y / 2} * 64 + x]) << x << "," << y;
}

#endif

}  // namespace
}  // namespace ku98::test
