// SPDX-License-Identifier: MIT
// The load run mode end to end: the built ku98 and pc98 programs on a fresh
// machine file in a temporary folder.
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/messages.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KU98_BIN) && defined(PC98_BIN)

// The colour indices of an indexed PNG, one byte a pixel.
std::vector<uint8_t> read_indices(const std::string& path, uint32_t* width, uint32_t* height) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> out;
    // A libpng error jumps back here with a non-zero value, which skips the reading and goes on to
    // the clean-up. When the read itself fails, the result is empty and the caller's width and
    // height keep their values, so page() reports 0 against 640 and 400.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        // Packing spreads pixels of 1, 2 or 4 bits to one byte each without scaling them, so every
        // byte is still the palette index and a row is *width bytes long.
        png_read_png(png, info, PNG_TRANSFORM_PACKING, nullptr);
        *width = png_get_image_width(png, info);
        *height = png_get_image_height(png, info);
        png_bytepp rows = png_get_rows(png, info);
        for (uint32_t y = 0; y < *height; ++y) out.insert(out.end(), rows[y], rows[y] + *width);
    }
    // This frees the rows as well, so they have to be copied into out before it.
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return out;
}

// Every test gets its own folder and machine file. All commands of one test share that file, so
// page content and waiting keys carry over from one program run to the next.
class LoadTest : public ::testing::Test {
protected:
    std::string machine() const { return dir_.file("machine.pc98"); }
    // The arguments reach the shell unquoted, so a test puts its own quotes around wildcards and
    // backslashes.
    CommandRun ku98(const std::string& args) { return run_command(std::string(KU98_BIN) + " " + args, dir_.path(), machine()); }
    // Page 0 (or 1) as colour numbers, 640 x 400.
    std::vector<uint8_t> page(int n) {
        std::string out = dir_.file("page.png");
        CommandRun run = run_command(std::string(PC98_BIN) + " export page.png --page " + std::to_string(n), dir_.path(),
                                     machine());
        // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and cannot
        // stand in a function that returns one.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> pixels = read_indices(out, &w, &h);
        EXPECT_EQ(w, 640u);
        EXPECT_EQ(h, 400u);
        return pixels;
    }
    // Writes a picture file; its pixels become the expected page content.
    std::vector<uint8_t> picture(const std::string& name, const std::string& comment, uint32_t seed,
                                 uint32_t h = 400) {
        std::vector<uint8_t> pixels(640 * size_t{h});
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < 640; ++x) {
                // Stripes in both directions whose width and step depend on seed, so pictures with
                // different seeds differ. With seed 1, pixel (9, 5) is 9/9 + 5/5 * 1 + 0 = 2; the
                // last term is 0 because 45 is no multiple of 7.
                pixels[y * 640 + x] = static_cast<uint8_t>(((x / (8 + seed)) + (y / 5) * seed + (x * y % 7 == 0)) % 16);
            }
        }
        write_file(dir_.file(name), encode_file(pixels, 640, h, 16, comment));
        return pixels;
    }
    static std::string shown(const std::string& comment) { return "\x1B*" + comment + "\r\n"; }

    TempDir dir_;
};

// The name is given without an extension and in lower case, so both the added extension and the
// match regardless of case are needed to find PIC.KU.
TEST_F(LoadTest, UpperCaseFileIsFoundShownAndItsCommentPrinted) {
    std::vector<uint8_t> pixels = picture("PIC.KU", "first picture", 1);
    CommandRun run = ku98("pic");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, shown("first picture"));
    EXPECT_EQ(page(0), pixels);
}

// The quotes keep the shell from expanding the star, so ku98 does the matching itself and has to
// pass over d.txt. Each picture fills the page, so only the last one remains to compare.
TEST_F(LoadTest, WildcardLoadsEveryMatchInNameOrder) {
    picture("a.ku", "A", 1);
    picture("b.ku", "B", 2);
    std::vector<uint8_t> last = picture("c.ku", "", 3);
    write_file(dir_.file("d.txt"), {1, 2, 3});
    CommandRun run = ku98("'*'");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // An empty comment prints the file's full name.
    EXPECT_EQ(run.out, shown("A") + shown("B") + shown("c.Ku"));
    EXPECT_EQ(page(0), last);
}

TEST_F(LoadTest, SeveralNamesLoadInTheOrderGivenEachAtTheAskedPlace) {
    // Two 16 x 8 pictures at the position of /l: the second covers the first.
    std::vector<uint8_t> blue(16 * 8, 1), red(16 * 8, 2);
    write_file(dir_.file("blue.ku"), encode_file(blue, 16, 8, 16, "blue"));
    write_file(dir_.file("red.ku"), encode_file(red, 16, 8, 16, "red"));
    CommandRun run = ku98("/l32,8 blue red");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, shown("blue") + shown("red"));
    std::vector<uint8_t> shown_page = page(0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 64; ++x) {
            // The right and lower edges are exclusive: 32 + 16 = 48 and 8 + 8 = 16. The loops run
            // past them to show that nothing is drawn outside.
            bool inside = x >= 32 && x < 48 && y >= 8 && y < 16;
            EXPECT_EQ(shown_page[y * 640 + x], inside ? 2 : 0) << x << "," << y;
        }

    picture("a.ku", "A", 1);
    picture("b.ku", "B", 2);
    // A name given twice is loaded twice, and the wildcard is expanded at its own place between
    // the two.
    run = ku98("b 'a*' b");
    EXPECT_EQ(run.out, shown("B") + shown("A") + shown("B"));
}

TEST_F(LoadTest, SeveralNamesStopAtAMissingOneOrAnEsc) {
    std::vector<uint8_t> first = picture("a.ku", "A", 1);
    picture("c.ku", "C", 2);
    CommandRun run = ku98("a nothere c");
    EXPECT_EQ(run.exit_code, 1);
    // The missing name ends the run with a bell and the message; c.ku exists, but its comment must
    // not appear.
    EXPECT_EQ(run.out, shown("A") + "\x07" + text::msg_file_not_found);
    EXPECT_EQ(page(0), first);

    // The key is put in by a separate program run and waits in the machine file until the next
    // ku98 reads it.
    ASSERT_EQ(run_command(std::string(PC98_BIN) + " keys esc", dir_.path(), machine()).exit_code, 0);
    run = ku98("a c");
    EXPECT_EQ(run.exit_code, 1);
    // The waiting Esc lets the first picture finish and stops the run before the second, with a
    // bell but no message.
    EXPECT_EQ(run.out, shown("A") + "\x07");
    EXPECT_EQ(page(0), first);
}

TEST_F(LoadTest, DirectoryNameLoadsItsPictures) {
    std::filesystem::create_directory(dir_.file("pics"));
    picture("pics/one.ku", "one", 1);
    std::vector<uint8_t> two = picture("pics/two.ku", "two", 4);
    // Both separators mark a directory. The doubled backslash is a single one in the command, and
    // the quotes keep the shell from taking it as an escape.
    for (const char* name : {"'pics\\'", "pics/"}) {
        SCOPED_TRACE(name);
        CommandRun run = ku98(name);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, shown("one") + shown("two"));
        EXPECT_EQ(page(0), two);
    }
}

TEST_F(LoadTest, CorruptFileInTheMiddleEndsTheRun) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string console;
    };
    std::vector<uint8_t> noise(640 * 40);
    // The top four bits of a 32-bit product give scattered colours from 0 to 15: i = 1 gives 9, i
    // = 2 gives 3. Such noise packs badly, so half of the file still ends well inside the picture
    // data.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(static_cast<uint32_t>(i * 2654435761u) >> 28);
    std::vector<uint8_t> cut = encode_file(noise, 640, 40, 16, "cut");
    cut.resize(cut.size() / 2);
    // The comment's length fixes the offsets patched below: 2 bytes of "Ku", 3 of "asp", 1Ah and
    // 00h put the mode at byte 7 and the aspect at 8 and 9. A comment of another length would move
    // them.
    std::vector<uint8_t> bad_aspect = encode_file(std::vector<uint8_t>(64, 1), 8, 8, 16, "asp");
    // After "Ku", the comment, 1Ah, 00h and the mode: the aspect bytes.
    bad_aspect[8] = 1;
    bad_aspect[9] = 3;
    const Case cases[] = {
        {"not a Ku file", {'K', 'x', 0x1A, 0}, std::string("\x1B*\x07") + text::msg_not_ku_data},
        {"data cut short", cut, "\x1B*cut\r\n\x07" + std::string(text::msg_data_cut_short)},
        {"form not supported", bad_aspect, "\x1B*asp\r\n\x07" + std::string(text::msg_not_supported)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> first = picture("a.ku", "A", 1);
        // The bad file sorts between a.ku and c.ku, so the wildcard has loaded one good picture
        // before it and has one left to skip.
        write_file(dir_.file("b.ku"), c.bytes);
        picture("c.ku", "C", 2);
        CommandRun run = ku98("'*'");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, shown("A") + c.console);
        // Only the four-byte file that is not Ku data is this short. For the two longer files just
        // the exit code and the console text are checked.
        if (c.bytes.size() < 8) {
            EXPECT_EQ(page(0), first) << "nothing drawn, c.ku not tried";
        }
    }
}

TEST_F(LoadTest, TallPictureLeavesPageZeroShownWithTheRestOnPageOne) {
    std::vector<uint8_t> pixels = picture("tall.ku", "tall", 2, 480);
    CommandRun run = ku98("tall");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<uint8_t> p0 = page(0), p1 = page(1);
    EXPECT_TRUE(std::equal(p0.begin(), p0.end(), pixels.begin()));
    EXPECT_TRUE(std::equal(p1.begin(), p1.begin() + 640 * 80, pixels.begin() + 640 * 400));
}

#endif

}  // namespace
}  // namespace ku98::test
