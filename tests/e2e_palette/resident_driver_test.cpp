// SPDX-License-Identifier: MIT
// The resident palette driver across program runs, through the built
// programs: `pc98 tsr palette-driver` places the block, a load hands the
// file's palette to it, `--dump` shows what the load wrote, and a save
// without a palette file takes the palette back from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/messages.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KU98_BIN) && defined(PC98_BIN)

class ResidentDriverRun : public ::testing::Test {
protected:
    TempDir dir;
    std::string machine = dir.file("machine.pc98");

    CommandRun pc98(const std::string& args) { return run_command(std::string(PC98_BIN) + " " + args, dir.path(), machine); }
    CommandRun ku98(const std::string& args) { return run_command(std::string(KU98_BIN) + " " + args, dir.path(), machine); }
};

std::string hex_lines(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        out += hex;
        out += i % 16 == 15 ? "\n" : " ";
    }
    return out;
}

TEST_F(ResidentDriverRun, ALoadHandsThePaletteOverAndASaveTakesItBack) {
    ASSERT_EQ(pc98("reset").exit_code, 0);
    ASSERT_EQ(pc98("tsr palette-driver").exit_code, 0);

    // A 16-colour picture whose palette has a distinct level in every byte.
    KuHeader header;
    header.width = 16;
    header.height = 2;
    std::vector<uint8_t> levels;
    for (int n = 0; n < 16; ++n) levels.insert(levels.end(), {uint8_t(n), uint8_t(15 - n), uint8_t(n / 2)});
    for (uint8_t level : levels) header.palette.push_back(static_cast<uint8_t>(level << 4));
    std::vector<uint8_t> pixels(16 * 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 16);
    write_file(dir.file("pic.Ku"), ku_file(header, encode_stream(pixels, 16, 2, 16)));

    CommandRun load = ku98("pic");
    ASSERT_EQ(load.exit_code, 0) << load.out << load.err;

    // The driver's entries hold green, red and blue levels in that order,
    // and byte 10 says a palette was handed over.
    std::vector<uint8_t> block = {'p', 'a', 'l', '9', '8', ' ', 'g', 'r', 'b', 0, 0x64, 0, 0, 0, 0, 0};
    for (int n = 0; n < 16; ++n)
        block.insert(block.end(), {levels[3 * n + 1], levels[3 * n], levels[3 * n + 2]});
    CommandRun dump = pc98("tsr palette-driver --dump");
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_EQ(dump.out, hex_lines(block));

    // A save without a palette file takes the driver's palette and stores it.
    CommandRun save = ku98("/s out");
    ASSERT_EQ(save.exit_code, 0) << save.out << save.err;
    EXPECT_NE(save.out.find(text::palette_resident), std::string::npos);
    std::vector<uint8_t> saved = read_file(dir.file("out.Ku"));
    // "Ku", 1Ah, 00h, then the mode byte: a palette follows the 18 bytes of
    // the header.
    ASSERT_GT(saved.size(), 18u + 48u);
    EXPECT_EQ(saved[4], 0x00);
    std::vector<uint8_t> palette(saved.begin() + 18, saved.begin() + 66);
    EXPECT_EQ(palette, header.palette);

    // Without the driver the save falls back to the default.
    ASSERT_EQ(pc98("tsr palette-driver --remove").exit_code, 0);
    save = ku98("/s out2");
    ASSERT_EQ(save.exit_code, 0) << save.err;
    EXPECT_NE(save.out.find(text::palette_analog_default), std::string::npos);
    EXPECT_EQ(read_file(dir.file("out2.Ku"))[4], 0x80);
}

TEST_F(ResidentDriverRun, TheScreenAndTheDriverOutliveTheRunsButTheRunsBlocksDoNot) {
    ASSERT_EQ(pc98("reset").exit_code, 0);
    CommandRun before = pc98("memory");
    ASSERT_EQ(pc98("tsr palette-driver").exit_code, 0);
    CommandRun with_driver = pc98("memory");

    KuHeader header;
    header.width = 8;
    header.height = 1;
    header.mode = 0x80;
    write_file(dir.file("a.Ku"), ku_file(header, encode_stream(std::vector<uint8_t>(8, 5), 8, 1, 16)));
    ASSERT_EQ(ku98("a").exit_code, 0);

    // The picture stays on page 0; the memory chain is as the driver left it.
    ASSERT_EQ(pc98("export page.png").exit_code, 0);
    EXPECT_EQ(pc98("memory").out, with_driver.out);
    EXPECT_NE(with_driver.out, before.out);
    EXPECT_NE(pc98("info").out.find("resident palette driver: loaded"), std::string::npos);
}

#endif

}  // namespace
}  // namespace ku98::test
