// SPDX-License-Identifier: MIT
// The display control: the page and line repeat, the preparations, the palette and the clear.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "display/display.h"
#include "palette/palette.h"
#include "display/pc98.h"
#include "platform/process.h"
#include "tests/display/planes.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

using DisplayControlTest = MachineTest;

TEST_F(DisplayControlTest, InitDisplayChoosesPageAndLineRepeat) {
    struct Case {
        RunFlags flags;
        uint16_t scale_y, lines_beyond_page;
        uint8_t page, line_repeat;
    };
    const Case cases[] = {
        {init_graphics, 1, 0, 0, 0},
        {init_graphics, 2, 0, 0, 1},
        {init_graphics | back_page, 1, 0, 1, 0},
        {init_graphics | back_page, 2, 80, 0, 1},  // a tall image starts on page 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " scale_y " << c.scale_y);
        pc98::MachineState& m = pc98::machine();
        m.analog_mode = 0;
        m.graphics_on = 0;
        m.display_page = m.drawing_page = 1 - c.page;
        m.gdc_line_repeat = 1 - c.line_repeat;
        program_.image.scale_y = c.scale_y;
        program_.memory.lines_beyond_page = c.lines_beyond_page;
        init_display(program_.image, program_.memory, c.flags);
        EXPECT_EQ(m.display_page, c.page);
        EXPECT_EQ(m.drawing_page, c.page);
        EXPECT_EQ(m.gdc_line_repeat, c.line_repeat);
        EXPECT_EQ(m.display_area_mode, 0xC0);
        EXPECT_EQ(m.graphics_on, 1);
        EXPECT_EQ(m.analog_mode, 1);
    }
}

TEST_F(DisplayControlTest, EachPreparationActsOnlyUnderItsFlag) {
    pc98::MachineState& m = pc98::machine();
    m.analog_mode = 0;
    m.display_page = 1;
    for (int n = 0; n < 16; ++n) program_.palette_table.entry[n][0] = 0xF0;
    auto expected = std::make_unique<Pages>();
    fill_machine(*expected, canary);
    pc98::MachineState before = m;
    const RunFlags flags = show_image | print_comment | force_bands | fast_writer | back_page;
    init_display(program_.image, program_.memory, flags);
    program_palette(program_.palette_table, flags);
    clear_drawing_page(program_.memory, flags);
    EXPECT_TRUE(pages_equal(*expected));
    EXPECT_EQ(m.analog_mode, 0);
    EXPECT_EQ(m.display_page, 1);
    EXPECT_EQ(std::memcmp(m.palette, before.palette, sizeof m.palette), 0);
}

TEST_F(DisplayControlTest, PaletteTakesTheHighNibbles) {
    for (int n = 0; n < 16; ++n) {
        program_.palette_table.entry[n][0] = static_cast<uint8_t>(n << 4 | 0x0F);
        program_.palette_table.entry[n][1] = static_cast<uint8_t>((15 - n) << 4 | 0x03);
        program_.palette_table.entry[n][2] = static_cast<uint8_t>(((n * 7) % 16) << 4);
    }
    program_palette(program_.palette_table, apply_palette);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(pc98::machine().palette[n][0], n);
        EXPECT_EQ(pc98::machine().palette[n][1], 15 - n);
        EXPECT_EQ(pc98::machine().palette[n][2], (n * 7) % 16);
    }
}

// The drawing page's 400 lines are cleared in all four planes, the 768 bytes
// behind them and the other page are left; without the charger the graphics
// are switched off for the clear and on again, with it they are not touched.
TEST_F(DisplayControlTest, ClearWithAndWithoutTheCharger) {
    for (bool charger : {true, false}) {
        SCOPED_TRACE(charger ? "charger" : "no charger");
        pc98::MachineState& m = pc98::machine();
        if (!charger) {
            m.grcg_fitted = 0;
            m.bios_data_054c = 0;
        }
        program_.memory.grcg_present = charger;
        m.graphics_on = 0;
        set_drawing_page(1);
        auto expected = std::make_unique<Pages>();
        fill_machine(*expected, canary);
        expected->clear_shown(1);
        clear_drawing_page(program_.memory, clear_first);
        EXPECT_TRUE(pages_equal(*expected));
        EXPECT_EQ(m.graphics_on, charger ? 0 : 1);
        EXPECT_EQ(m.grcg_mode, 0);
        EXPECT_EQ(m.drawing_mode, 0x16);
    }
}

TEST_F(DisplayControlTest, ScrollSetsBothDisplayAreas) {
    for (int16_t s : {int16_t{0}, int16_t{20}, int16_t{140}, int16_t{380}}) {
        gdc_scroll(s);
        const pc98::GdcArea* area = pc98::machine().gdc_areas;
        EXPECT_EQ(area[0].start_address, 0xC000u + 40u * uint32_t(s)) << s;
        EXPECT_EQ(area[0].lines, 400 - s) << s;
        EXPECT_EQ(area[1].start_address, 0xC000u) << s;
        EXPECT_EQ(area[1].lines, s) << s;
    }
}

// The viewing loop on a 900-line image whose pages hold what write_tall_image
// left: page 0 image lines 0-399, page 1 image lines 400-799. Every byte of
// an image line carries a value of its own, so any misplaced band shows.
class ViewTallImageTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // No terminal: once the queued keys run out, the wait for a key ends
        // the run, which lets a test look at the loop's state mid-way.
        saved_stdin_ = dup(STDIN_FILENO);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        close(null_fd);
        reset_pages();
    }
    void TearDown() override {
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        MachineTest::TearDown();
    }

    static uint8_t marker(int plane, uint32_t image_line, uint32_t byte) {
        return static_cast<uint8_t>((image_line * 2654435761u + byte * 40503u + plane * 977u) >> 11);
    }
    static void set_line(int page, uint32_t y, uint32_t image_line) {
        for (int k = 0; k < 4; ++k)
            for (uint32_t b = 0; b < 80; ++b) pc98::page_plane(page, k)[80 * y + b] = marker(k, image_line, b);
    }
    // The image line a page line holds, or -1 when it holds none whole.
    static int image_line_at(int page, uint32_t y) {
        for (uint32_t candidate = 0; candidate < 800; ++candidate) {
            bool same = true;
            for (int k = 0; k < 4 && same; ++k)
                for (uint32_t b = 0; b < 80 && same; ++b)
                    same = pc98::page_plane(page, k)[80 * y + b] == marker(k, candidate, b);
            if (same) return static_cast<int>(candidate);
        }
        return -1;
    }
    // Checks the pages as view offset s leaves them.
    static void expect_view(int s) {
        for (uint32_t y = 0; y < 400; ++y) {
            int want0 = int(y) < s ? 400 + int(y) : int(y);
            int want1 = int(y) < s ? int(y) : 400 + int(y);
            ASSERT_EQ(image_line_at(0, y), want0) << "page 0 line " << y << " at s " << s;
            ASSERT_EQ(image_line_at(1, y), want1) << "page 1 line " << y << " at s " << s;
        }
        const pc98::GdcArea* area = pc98::machine().gdc_areas;
        int shown = s == 400 ? 0 : s;  // at 400 page 0 is shown whole in one area
        EXPECT_EQ(area[0].start_address, 0xC000u + 40u * uint32_t(shown));
        EXPECT_EQ(area[0].lines, 400 - shown);
        EXPECT_EQ(area[1].lines, shown);
    }
    // Runs the loop over the keys; true when it returned (with *key), false
    // when it was still waiting for a key after the last one.
    bool run_keys(const std::vector<uint16_t>& keys, uint16_t* key = nullptr) {
        for (uint16_t k : keys) EXPECT_TRUE(pc98::queue_key(k));
        uint16_t got = 0;
        int code = pc98::run_process("ku98", [&] { got = view_tall_image(program_.memory.lines_beyond_page); });
        if (key) *key = got;
        return code == 0;
    }
    static void reset_pages() {
        for (int page = 0; page < 2; ++page)
            for (uint32_t y = 0; y < 400; ++y) set_line(page, y, 400 * page + y);
        gdc_scroll(0);
        pc98::machine().display_page = 0;
    }

private:
    int saved_stdin_ = -1;
};

constexpr uint16_t up = pc98::key_up, down = pc98::key_down;

std::vector<uint16_t> repeat(uint16_t key, int n, std::vector<uint16_t> then = {}) {
    std::vector<uint16_t> keys(n, key);
    keys.insert(keys.end(), then.begin(), then.end());
    return keys;
}

// The state mid-way, while the loop waits for its next key.
TEST_F(ViewTallImageTest, StepsStayWithinTheImage) {
    struct Case {
        uint16_t lines_beyond_page;
        std::vector<uint16_t> keys;
        int s;
        uint8_t display_page;
    };
    const Case cases[] = {
        {30, {down}, 20, 0},
        {30, {down, pc98::key_keypad_2}, 20, 0},  // a second step would show line 430 onwards
        {39, {down, down}, 20, 0},
        {40, {down, down}, 40, 0},
        {500, repeat(down, 20), 400, 0},
        {500, repeat(down, 21), 400, 0},  // no step beyond 400
        {500, repeat(down, 20, {up, pc98::key_keypad_8}), 360, 0},
        {400, {up, 0x1234, up}, 0, 0},  // up at the top and unknown keys do nothing
        {400, {down, down, pc98::key_delete}, 40, 1},
        {400, {down, pc98::key_delete, pc98::key_insert}, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lines beyond " << c.lines_beyond_page << ", " << c.keys.size() << " keys");
        reset_pages();
        program_.memory.lines_beyond_page = c.lines_beyond_page;
        EXPECT_FALSE(run_keys(c.keys));
        expect_view(c.s);
        EXPECT_EQ(pc98::machine().display_page, c.display_page);
        EXPECT_EQ(pc98::machine().drawing_page, 0);
    }
}

TEST_F(ViewTallImageTest, LeavingScrollsBackToTheTop) {
    program_.memory.lines_beyond_page = 400;
    for (uint16_t leaving : {pc98::key_escape, pc98::key_return}) {
        uint16_t key = 0;
        EXPECT_TRUE(run_keys(repeat(down, 7, {leaving}), &key));  // leaves at s = 140
        EXPECT_EQ(key, leaving);
        expect_view(0);
        EXPECT_EQ(pc98::machine().drawing_page, 0);
    }
    EXPECT_TRUE(run_keys(repeat(down, 20, {pc98::key_escape})));  // from s = 400
    expect_view(0);
}

TEST_F(DisplayControlTest, SwapBandOutsideThePageExchangesNothing) {
    auto expected = std::make_unique<Pages>();
    expected->fill(0);
    for (int page = 0; page < 2; ++page)
        for (int k = 0; k < 4; ++k)
            for (uint32_t i = 0; i < pc98::plane_size; ++i) expected->plane[page][k][i] = uint8_t(i * 3 + page * 7 + k);
    std::memcpy(pc98::machine().vram, expected->plane, sizeof expected->plane);
    swap_band(400);
    swap_band(-20);
    swap_rows(pc98::segment_plane0, 32000 - 80);
    swap_rows(0x1234, 0);
    EXPECT_TRUE(pages_equal(*expected));
}

}  // namespace
}  // namespace ku98::test
