// SPDX-License-Identifier: MIT
// The monitor window under a virtual X server: what it shows, and that the
// keys typed into it reach a program waiting on the machine. The programs are
// the built ones; the tall test picture is made with them (import, save,
// reset), and is then loaded and viewed with `ku98 /k`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "runtime/messages.h"
#include "tests/monitor/processes.h"
#include "tests/monitor/tall_picture.h"
#include "tests/support/support.h"
#include "imaging/png.h"

namespace {

using ku98::test::Child;
using ku98::test::expected_view;
using ku98::test::make_tall_ku;
using ku98::test::make_tall_picture;
using ku98::test::scale;
using ku98::test::TallPicture;
using ku98::test::width;

// How long the window may take to show a change: a few frames, but the
// sanitizer build on a busy machine is slow.
constexpr int settle_wait_ms = 8000;
using ku98::test::shell_output;
using ku98::test::wait_until;

std::vector<uint8_t> read_rgb_png(const std::string& path, int* w, int* h) {
    imaging::PngPicture picture;
    std::string error;
    if (imaging::read_png(path, 4096, 4096, true, &picture, &error) != imaging::PngStatus::ok) return {};
    *w = picture.width;
    *h = picture.height;
    return picture.rgb;
}

// The machine as the window sees it: mapped without the lock, while a program
// holds it.
struct Peek {
    explicit Peek(const std::string& path) { pc98::attach_machine(path, pc98::LockMode::shared_unlocked); }
    ~Peek() { pc98::detach_machine(); }
    pc98::MachineState& m() { return pc98::machine(); }
};

class MonitorWindow : public ::testing::Test {
protected:
    struct Shared {
        ku98::test::TempDir dir;
        std::string machine;
        std::string display;
        std::string window;
        Child xvfb;
        Child monitor;
        TallPicture picture;
        std::string skip;
    };
    static inline Shared* shared = nullptr;

    static void SetUpTestSuite() {
        shared = new Shared;
        Shared& s = *shared;
#if !defined(PC98_BIN) || !defined(KU98_BIN)
        s.skip = "pc98 or ku98 is not built";
        return;
#else
        for (const char* tool : {"Xvfb", "xdotool", "import"})
            if (!ku98::test::program_on_path(tool)) {
                s.skip = std::string(tool) + " is not installed";
                return;
            }
        if (shell_output(std::string(PC98_BIN) + " monitor --help 2>&1").find("usage: pc98 monitor") ==
            std::string::npos) {
            s.skip = "pc98 is built without the window";
            return;
        }
        s.machine = s.dir.file("machine.pc98");
        s.picture = make_tall_picture();
        ASSERT_TRUE(make_tall_ku(s.picture, s.dir, s.machine));

        // Xvfb picks a free display and says which when it is ready. Two
        // servers started at once elsewhere on the machine may pick the same
        // one, and the loser ends: it is started again, and so is the whole
        // set-up when the monitor then finds no display answering.
        bool shown = false;
        for (int start = 0; start < 3 && !shown; ++start) {
            s.monitor.stop();
            std::string number;
            for (int attempt = 0; attempt < 3 && number.empty(); ++attempt) {
                s.xvfb.stop();
                int ready[2];
                ASSERT_EQ(pipe(ready), 0);
                s.xvfb.start({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1600x1000x24",
                              "-nolisten", "tcp"},
                             {}, s.dir.path(), "", ready[1]);
                close(ready[1]);
                pollfd p{ready[0], POLLIN, 0};
                while (poll(&p, 1, 20000) > 0) {
                    char c;
                    if (read(ready[0], &c, 1) != 1 || c == '\n') break;
                    number += c;
                }
                close(ready[0]);
            }
            ASSERT_FALSE(number.empty()) << "Xvfb did not start";
            s.display = ":" + number;

            s.monitor.start({PC98_BIN, "monitor", "--scale", std::to_string(scale), "--machine", s.machine},
                            {"DISPLAY=" + s.display}, s.dir.path(), s.dir.file("monitor.out"));
            // A machine busy with other builds can be slow to map the window;
            // a monitor that has ended will show none.
            bool ended = false;
            wait_until(
                [&] {
                    s.window = shell_output(x("xdotool search --onlyvisible --name '^pc98 monitor: '"));
                    s.window = s.window.substr(0, s.window.find('\n'));
                    ended = s.window.empty() && s.monitor.wait(0) >= 0;
                    return !s.window.empty() || ended;
                },
                30000);
            shown = !s.window.empty();
        }
        ASSERT_TRUE(shown)
            << "no window; the monitor said: " << ku98::test::read_file(s.dir.file("monitor.out")).size() << " bytes: "
            << std::string(reinterpret_cast<const char*>(ku98::test::read_file(s.dir.file("monitor.out")).data()),
                           ku98::test::read_file(s.dir.file("monitor.out")).size());
        // At the top left, so that the whole window is on the screen to capture.
        std::system(x("timeout 10 xdotool windowmove " + s.window + " 0 0").c_str());
#endif
    }

    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        if (!shared->skip.empty()) KU98_CANNOT_RUN(shared->skip);
        ASSERT_FALSE(shared->window.empty());
        ASSERT_TRUE(shared->monitor.running());
        drain_keys();
    }

    // A command for the virtual X server.
    static std::string x(const std::string& command) { return "env DISPLAY=" + shared->display + " " + command; }

    static void keys(const std::string& names) {
        std::system(x("timeout 10 xdotool key --window " + shared->window + " " + names).c_str());
    }

    static void drain_keys() {
        Peek peek(shared->machine);
        std::atomic_ref<uint32_t>(peek.m().key_head)
            .store(std::atomic_ref<uint32_t>(peek.m().key_tail).load());
    }

    // What the window shows; empty when it cannot be captured.
    static std::vector<uint8_t> capture(int* w, int* h) {
        const std::string out = shared->dir.file("capture.png");
        std::remove(out.c_str());
        std::system(x("timeout 10 import -window " + shared->window + " png:" + out).c_str());
        return read_rgb_png(out, w, h);
    }

    // Waits (the window shows a change within a few frames) until the window
    // shows `want`, width x height.
    static bool window_shows(const std::vector<uint8_t>& want, int want_w, int want_h) {
        return wait_until(
            [&] {
                int w = 0, h = 0;
                const auto got = capture(&w, &h);
                return w == want_w && h == want_h && got == want;
            },
            settle_wait_ms);
    }

    static std::vector<uint8_t> screenshot(int* w, int* h) {
        const auto run = ku98::test::run_command(
            "timeout 30 " + std::string(PC98_BIN) + " screenshot shot.png --scale " + std::to_string(scale),
            shared->dir.path(), shared->machine);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return read_rgb_png(shared->dir.file("shot.png"), w, h);
    }

};

TEST_F(MonitorWindow, IsAttachedAndShowsWhatAScreenshotShows) {
    {
        Peek peek(shared->machine);
        EXPECT_TRUE(pc98::monitor_attached()) << "no heartbeat from the window";
    }
    const auto run = ku98::test::run_command("timeout 30 " + std::string(KU98_BIN) + " tall", shared->dir.path(),
                                             shared->machine);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    int w = 0, h = 0;
    const auto shot = screenshot(&w, &h);
    ASSERT_EQ(w, width * scale);
    ASSERT_EQ(h, 400 * scale);
    EXPECT_EQ(shot, expected_view(shared->picture, 0));
    EXPECT_TRUE(window_shows(shot, w, h));
}

TEST_F(MonitorWindow, ArrowsScrollATallPictureAndReturnGoesOn) {
    Child ku98;
    ku98.start({KU98_BIN, "/k", "tall"}, {"PC98_MACHINE=" + shared->machine, "PC98_CONSOLE=sjis"},
               shared->dir.path());
    // Keys typed before the viewing loop reads them wait in the key buffer.
    keys("Down Down Up");
    ASSERT_TRUE(wait_until(
        [&] {
            Peek peek(shared->machine);
            return peek.m().gdc_areas[0].lines == 380;
        },
        10000))
        << "the view did not scroll";
    {
        Peek peek(shared->machine);
        EXPECT_EQ(peek.m().gdc_areas[0].start_address, 0xC000u + 40 * 20);
        EXPECT_EQ(peek.m().gdc_areas[1].start_address, 0xC000u);
        EXPECT_EQ(peek.m().gdc_areas[1].lines, 20);
    }
    // The window shows the picture's lines 20 to 419 without a seam.
    EXPECT_TRUE(window_shows(expected_view(shared->picture, 20), width * scale, 400 * scale));
    EXPECT_EQ(ku98.wait(300), -1) << "ended before Return";

    keys("Return");
    EXPECT_EQ(ku98.wait(10000), 0);
    Peek peek(shared->machine);
    EXPECT_EQ(peek.m().gdc_areas[0].lines, 400);
    EXPECT_EQ(peek.m().gdc_areas[1].lines, 0);
}

TEST_F(MonitorWindow, EscapeEndsTheViewWithExitCodeOne) {
    Child ku98;
    ku98.start({KU98_BIN, "/k", "tall"}, {"PC98_MACHINE=" + shared->machine, "PC98_CONSOLE=sjis"},
               shared->dir.path());
    keys("KP_2 Escape");
    EXPECT_EQ(ku98.wait(10000), 1);
}

TEST_F(MonitorWindow, EscapeHeldDownStopsASaveUntilReleased) {
    auto held = [] {
        Peek peek(shared->machine);
        return std::atomic_ref<uint8_t>(peek.m().esc_held).load() != 0;
    };
    auto save = [] {
        return ku98::test::run_command("timeout 30 " + std::string(KU98_BIN) + " /s held", shared->dir.path(),
                                       shared->machine);
    };
    std::system(x("timeout 10 xdotool keydown --window " + shared->window + " Escape").c_str());
    EXPECT_TRUE(wait_until(held, settle_wait_ms));
    const auto stopped = save();
    EXPECT_EQ(stopped.exit_code, 1);
    EXPECT_NE(stopped.out.find(ku98::text::msg_esc_abort), std::string::npos);

    std::system(x("timeout 10 xdotool keyup --window " + shared->window + " Escape").c_str());
    EXPECT_TRUE(wait_until([&] { return !held(); }, settle_wait_ms));
    const auto saved = save();
    EXPECT_EQ(saved.exit_code, 0) << saved.out;
    drain_keys();
}

TEST_F(MonitorWindow, F12WritesAScreenshotAndSaysWhere) {
    keys("F12");
    std::string said;
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(shared->dir.file("monitor.out"));
            std::string line;
            while (std::getline(in, line))
                if (line.find("screenshot written to ") != std::string::npos) said = line;
            return !said.empty();
        },
        settle_wait_ms));
    const std::string path = said.substr(said.find(" to ") + 4);
    EXPECT_EQ(path.rfind(shared->dir.path() + "/pc98-screen-", 0), 0u) << path;
    int w = 0, h = 0, sw = 0, sh = 0;
    const auto written = read_rgb_png(path, &w, &h);
    std::remove(path.c_str());
    EXPECT_EQ(written, screenshot(&sw, &sh));
    EXPECT_EQ(w, sw);
}

TEST_F(MonitorWindow, ResizingKeepsTheLargestWholeFactorThatFits) {
    int sw = 0, sh = 0;
    const auto shot = screenshot(&sw, &sh);  // at factor 2
    // Wholly on the screen, so that the capture is not clipped.
    ASSERT_TRUE(wait_until(
        [&] {
            std::system(x("timeout 10 xdotool windowmove " + shared->window + " 0 0").c_str());
            return shell_output(x("xdotool getwindowgeometry " + shared->window)).find("Position: 0,0") !=
                   std::string::npos;
        },
        settle_wait_ms));
    // The window system may adjust a size asked for; the factor must be the
    // largest that fits the size the window really has.
    const struct {
        int w, h, factor;
    } sizes[] = {{1500, 900, 2}, {1279, 900, 1}, {1280, 800, 2}, {700, 420, 1}};
    for (const auto& size : sizes) {
        std::system(x("timeout 10 xdotool windowsize " + shared->window + " " + std::to_string(size.w) + " " +
                      std::to_string(size.h))
                        .c_str());
        int w = 0, h = 0, factor = 0;
        const bool fits = wait_until(
            [&] {
                const auto got = capture(&w, &h);
                if (std::abs(w - size.w) > 64 || std::abs(h - size.h) > 64) return false;
                factor = std::min(w / width, h / 400);
                // The picture sits in the middle at the factor, black around it.
                const int pw = width * factor, ph = 400 * factor;
                const int left = (w - pw) / 2, top = (h - ph) / 2;
                for (int y = 0; y < ph; y += 7)
                    for (int xx = 0; xx < pw; xx += 5) {
                        const size_t at = (static_cast<size_t>(top + y) * w + left + xx) * 3;
                        const size_t want = (static_cast<size_t>(y * 2 / factor) * sw + xx * 2 / factor) * 3;
                        if (std::memcmp(&got[at], &shot[want], 3) != 0) return false;
                    }
                return left == 0 || (got[0] | got[1] | got[2]) == 0;
            },
            settle_wait_ms);
        EXPECT_TRUE(fits) << size.w << " x " << size.h << ", the window is " << w << " x " << h;
        if (w == size.w && h == size.h) {
            EXPECT_EQ(factor, size.factor) << w << " x " << h;
        }
    }
    std::system(x("timeout 10 xdotool windowsize " + shared->window + " " + std::to_string(width * scale) + " " +
                  std::to_string(400 * scale))
                    .c_str());
}

TEST_F(MonitorWindow, KeepsShowingAcrossAResetAReplacedAndADamagedMachineFile) {
    // A reset clears the screen; the window goes on showing it.
    auto run = ku98::test::run_command("timeout 30 " + std::string(PC98_BIN) + " reset", shared->dir.path(),
                                       shared->machine);
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_TRUE(window_shows(std::vector<uint8_t>(static_cast<size_t>(width) * scale * 400 * scale * 3, 0),
                             width * scale, 400 * scale));

    // A new machine file moved into place is mapped afresh.
    const std::string other = shared->dir.file("other.pc98");
    run = ku98::test::run_command("timeout 30 " + std::string(KU98_BIN) + " tall", shared->dir.path(), other);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(std::rename(other.c_str(), shared->machine.c_str()), 0);
    int w = 0, h = 0;
    const auto shot = screenshot(&w, &h);
    EXPECT_EQ(shot, expected_view(shared->picture, 0));
    EXPECT_TRUE(window_shows(shot, w, h));
    {
        Peek peek(shared->machine);
        EXPECT_TRUE(wait_until([] { return pc98::monitor_attached(); }, 2000));
    }

    // A machine file cut short under the window is let go of, and the window
    // goes on (black) until a whole one is back.
    ASSERT_EQ(truncate(shared->machine.c_str(), 4096), 0);
    EXPECT_TRUE(window_shows(std::vector<uint8_t>(static_cast<size_t>(width) * scale * 400 * scale * 3, 0),
                             width * scale, 400 * scale));
    EXPECT_EQ(shared->monitor.wait(0), -1) << "the window ended";
    run = ku98::test::run_command("timeout 30 " + std::string(KU98_BIN) + " tall", shared->dir.path(), other);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(std::rename(other.c_str(), shared->machine.c_str()), 0);
    EXPECT_TRUE(window_shows(shot, w, h));
}

TEST_F(MonitorWindow, EndingTheWindowTellsAWaitingProgramAtOnce) {
    // A window of its own on a machine of its own, ended as Ctrl-C in its
    // terminal ends it. The libraries under the window keep some memory to
    // the end, which is not this program's to free.
    const std::string machine = shared->dir.file("ending.pc98");
    Child window;
    window.start({PC98_BIN, "monitor", "--scale", "1", "--machine", machine},
                 {"DISPLAY=" + shared->display, "ASAN_OPTIONS=detect_leaks=0"}, shared->dir.path());
    auto attached = [&] {
        if (!ku98::test::file_exists(machine)) return false;
        Peek peek(machine);
        return pc98::monitor_attached();
    };
    ASSERT_TRUE(wait_until(attached, 10000));
    window.signal(SIGINT);
    EXPECT_EQ(window.wait(5000), 0);
    {
        Peek peek(machine);
        EXPECT_EQ(std::atomic_ref<uint64_t>(peek.m().monitor_heartbeat).load(), 0u);
    }
    // With no window and no terminal, a wait for a key ends with a message
    // instead of waiting for ever.
    const auto run = ku98::test::run_command("timeout 30 " + std::string(KU98_BIN) + " /k tall", shared->dir.path(),
                                             machine);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("no keyboard"), std::string::npos) << run.err;
}

TEST_F(MonitorWindow, ViewOptionsShowWhatTheScreenshotShowsWithTheSameOptions) {
    const auto run = ku98::test::run_command("timeout 30 " + std::string(KU98_BIN) + " tall", shared->dir.path(),
                                             shared->machine);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const struct {
        const char* options;
        bool line_repeat;  // a 200-line picture: every plane line on two screen lines
    } cases[] = {{"--4:3", false}, {"--scan-lines", true}, {"--4:3 --scan-lines", true}};
    for (const auto& c : cases) {
        {
            Peek peek(shared->machine);
            peek.m().gdc_line_repeat = c.line_repeat ? 1 : 0;
        }
        const std::string shot = shared->dir.file("options.png");
        const auto taken = ku98::test::run_command(
            "timeout 30 " + std::string(PC98_BIN) + " screenshot options.png --scale 1 " + c.options, shared->dir.path(),
            shared->machine);
        ASSERT_EQ(taken.exit_code, 0) << taken.err;
        int sw = 0, sh = 0;
        const auto want = read_rgb_png(shot, &sw, &sh);

        std::vector<std::string> argv{PC98_BIN, "monitor", "--scale", "1", "--machine", shared->machine};
        std::istringstream words(c.options);
        for (std::string word; words >> word;) argv.push_back(word);
        Child window;
        window.start(argv, {"DISPLAY=" + shared->display, "ASAN_OPTIONS=detect_leaks=0"}, shared->dir.path());
        // The window of that title other than the shared one is this one. It
        // is looked for again at every try: while the window starts, the
        // graphics library may show a window that it then replaces.
        auto find_id = [&] {
            std::string found;
            std::istringstream ids(shell_output(x("xdotool search --onlyvisible --name '^pc98 monitor: '")));
            for (std::string one; ids >> one;)
                if (one != shared->window) found = one;
            return found;
        };
        ASSERT_TRUE(wait_until([&] { return !find_id().empty(); }, 10000));
        const bool same = wait_until(
            [&] {
                const std::string id = find_id();
                if (id.empty()) return false;
                std::system(x("timeout 10 xdotool windowmove " + id + " 0 0 2>/dev/null").c_str());
                const std::string out = shared->dir.file("options-window.png");
                std::remove(out.c_str());
                std::system(x("timeout 10 import -window " + id + " png:" + out + " 2>/dev/null").c_str());
                int w = 0, h = 0;
                return read_rgb_png(out, &w, &h) == want && w == sw && h == sh;
            },
            settle_wait_ms);
        EXPECT_TRUE(same) << c.options;
        window.signal(SIGINT);
        EXPECT_EQ(window.wait(5000), 0);
    }
    Peek peek(shared->machine);
    peek.m().gdc_line_repeat = 0;
}

}  // namespace
