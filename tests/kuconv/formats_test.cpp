// kuconv and pc98 import on pictures other than PNG, made by ImageMagick as
// a user's would be: an indexed GIF converts exactly, a JPEG only reduced,
// and a damaged one is refused with nothing written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec/ku.h"
#include "tests/imaging/png_fixture.h"
#include "tests/monitor/processes.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KUCONV_BIN) && defined(PC98_BIN)

class OtherFormats : public ::testing::Test {
protected:
    void SetUp() override {
        if (!program_on_path("convert")) return;
        ready_ = true;
        // 32 x 8 in eight colours of the 4-bit grid (levels times 17).
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 32; ++x) {
                const int v = (x / 4 + y) % 8;
                rgb_.push_back(static_cast<uint8_t>((v & 1) * 255));
                rgb_.push_back(static_cast<uint8_t>((v & 2) ? 170 : 34));
                rgb_.push_back(static_cast<uint8_t>((v & 4) ? 221 : 0));
            }
        ASSERT_TRUE(write_png_file(dir_.file("source.png"), 32, 8, PNG_COLOR_TYPE_RGB, rgb_));
    }
    void make(const std::string& options, const std::string& name, const std::string& prefix = "") {
        const std::string command =
            "convert '" + dir_.file("source.png") + "' " + options + " '" + prefix + dir_.file(name) + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    CommandRun run(const std::string& program, const std::string& args) {
        return run_command(program + " " + args, dir_.path(), dir_.file("machine.pc98"));
    }
    // The Ku file's pixels through its palette, as 8-bit RGB.
    std::vector<uint8_t> colours_of(const std::string& name) {
        const std::vector<uint8_t> file = read_file(dir_.file(name));
        ku_header h{};
        EXPECT_EQ(ku_read_header(file.data(), file.size(), &h), KU_OK);
        std::vector<uint8_t> index(size_t{h.width} * h.height);
        EXPECT_EQ(ku_decode(file.data(), file.size(), &h, index.data(), h.width), KU_OK);
        std::vector<uint8_t> out;
        for (uint8_t v : index) out.insert(out.end(), h.palette[v], h.palette[v] + 3);
        return out;
    }
    bool ready_ = false;
    TempDir dir_;
    std::vector<uint8_t> rgb_;
};

TEST_F(OtherFormats, IndexedAndTrueColourPicturesConvertAsPngsDo) {
    if (!ready_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    make("-type Palette", "a.gif");
    make("-type Palette", "a.bmp", "BMP3:");
    make("-quality 95", "a.jpg");
    make("-define webp:lossless=true", "a.webp");
    make("", "a.TIFF");
    for (const char* name : {"a.gif", "a.bmp"}) {
        const CommandRun r = run(KUCONV_BIN, std::string(name) + " out.Ku");
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
        EXPECT_EQ(colours_of("out.Ku"), rgb_) << name;
    }
    for (const char* name : {"a.jpg", "a.webp", "a.TIFF"}) {
        std::remove(dir_.file("out.Ku").c_str());
        CommandRun r = run(KUCONV_BIN, std::string(name) + " out.Ku");
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_NE(r.err.find("not an indexed picture"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--reduce converts it"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir_.file("out.Ku"))) << name;
        r = run(KUCONV_BIN, std::string(name) + " out.Ku --reduce none");
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
        const std::vector<uint8_t> got = colours_of("out.Ku");
        ASSERT_EQ(got.size(), rgb_.size());
        if (std::string(name) != "a.jpg") {
            EXPECT_EQ(got, rgb_) << name;  // eight grid colours come back
        }
    }
    // A batch names each output after its input.
    make("-quality 95", "photo.jpeg");
    const CommandRun batch = run(KUCONV_BIN, "-o . a.gif photo.jpeg --reduce none");
    EXPECT_EQ(batch.exit_code, 0) << batch.err;
    EXPECT_TRUE(file_exists(dir_.file("a.Ku")));
    EXPECT_TRUE(file_exists(dir_.file("photo.Ku")));
    // A picture format is not written: Ku files become PNG.
    const CommandRun wrong = run(KUCONV_BIN, "out.Ku out.jpg");
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_NE(wrong.err.find("must be named .png"), std::string::npos) << wrong.err;
}

TEST_F(OtherFormats, ImportTakesThemAndRefusesDamagedOnesLeavingTheMachine) {
    if (!ready_) KU98_CANNOT_RUN("ImageMagick's convert is not installed");
    make("-type Palette", "a.gif");
    make("-quality 95", "a.jpg");
    ASSERT_EQ(run(PC98_BIN, "reset").exit_code, 0);
    CommandRun r = run(PC98_BIN, "import a.gif");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run(PC98_BIN, "import a.jpg --reduce");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<uint8_t> machine = read_file(dir_.file("machine.pc98"));
    std::vector<uint8_t> jpeg = read_file(dir_.file("a.jpg"));
    jpeg.resize(jpeg.size() / 2);
    write_file(dir_.file("cut.jpg"), jpeg);
    r = run(PC98_BIN, "import cut.jpg --reduce");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cut.jpg: damaged or truncated JPEG"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir_.file("machine.pc98")), machine);
}

#endif

}  // namespace
}  // namespace ku98::test
