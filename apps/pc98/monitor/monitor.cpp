// SPDX-License-Identifier: MIT
// The monitor window. It maps the machine file without the lock (a running
// program holds that) and, about 60 times a second, shows what the machine's
// monitor shows: a banded decode appears band by band, a scroll step at once.
// It is also the machine's keyboard: key presses go into the key ring, and
// ESC down and up set and clear the held state that a save senses. A
// heartbeat in the machine tells a program that waits for a key that a
// window is there to type in.
//
// Like a monitor, it outlives program runs: a `pc98 reset` is simply shown,
// and a machine file that is replaced by a new one is mapped afresh.
#include "host/printable.h"
#include "apps/pc98/monitor/monitor.h"

#include <SDL.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "apps/pc98/render.h"

namespace pc98tool {

namespace {

constexpr int frame_ms = 16;            // about 60 frames a second
constexpr uint64_t heartbeat_ms = 100;  // well inside the second a program waits for a sign
constexpr uint64_t recheck_ms = 500;    // how often a machine that cannot be mapped is tried again
// After a change to the window (resized, shown, exposed) the picture is drawn
// afresh for a while, since the window system may take a few frames to settle
// the new size; otherwise only when the picture changes, and once a second.
constexpr uint64_t settle_ms = 250;
constexpr uint64_t refresh_ms = 1000;
constexpr int max_scale = 8;
constexpr int default_scale = 2;
constexpr int screen_width = static_cast<int>(pc98::screen_width);
constexpr int screen_lines = static_cast<int>(pc98::screen_height);
constexpr int view_4_3_lines = 480;

// The machine file as mapped: its identity, to notice when it is replaced,
// and its size, to notice when it is cut short under the mapping (reading a
// mapped page beyond the end of the file would end the window).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct Mapped {
    bool attached = false;
    FileIdentity file;
    std::string last_error;  // said once, not every half second
};

bool identify(const std::string& path, FileIdentity* file) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    *file = FileIdentity{st.st_dev, st.st_ino, st.st_size};
    return true;
}

// Access to the mapped machine. A machine file cut short under the window
// leaves the mapped pages beyond its new end unreadable (a bus error); such an
// access is abandoned and the machine let go of, instead of the window ending.
// The accesses are plain copies and stores, with nothing to unwind.
sigjmp_buf mapping_fault_jump;
volatile sig_atomic_t in_mapping_access = 0;
bool mapping_faulted = false;

void on_bus_error(int number) {
    if (in_mapping_access) {
        in_mapping_access = 0;
        siglongjmp(mapping_fault_jump, 1);
    }
    signal(number, SIG_DFL);
    raise(number);
}

// Catches bus errors while the window runs.
struct BusErrorHandler {
    struct sigaction saved {};
    BusErrorHandler() {
        struct sigaction action {};
        action.sa_handler = on_bus_error;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &saved);
    }
    ~BusErrorHandler() { sigaction(SIGBUS, &saved, nullptr); }
    BusErrorHandler(const BusErrorHandler&) = delete;
    BusErrorHandler& operator=(const BusErrorHandler&) = delete;
};

// Runs access on the machine; false when none is mapped or the access faulted.
template <typename Access>
bool with_machine(const Access& access) {
    if (!pc98::machine_attached() || mapping_faulted) return false;
    if (sigsetjmp(mapping_fault_jump, 1) != 0) {
        mapping_faulted = true;
        return false;
    }
    in_mapping_access = 1;
    access(pc98::machine());
    in_mapping_access = 0;
    return true;
}

void beat(uint64_t value) {
    with_machine([value](pc98::MachineState& m) {
        std::atomic_ref<uint64_t>(m.monitor_heartbeat).store(value, std::memory_order_release);
    });
}

void set_esc_held(bool held) {
    with_machine([held](pc98::MachineState& m) {
        std::atomic_ref<uint8_t>(m.esc_held).store(held ? 1 : 0, std::memory_order_release);
    });
}

void queue_window_key(uint16_t data) {
    // A full key buffer drops the key, as the machine's own does.
    with_machine([data](pc98::MachineState&) { pc98::queue_key(data); });
}

// Maps the machine file; false with the reason said once when it cannot be used.
bool map_machine(const std::string& path, Mapped* mapped) {
    mapped->attached = false;
    try {
        pc98::attach_machine(path, pc98::LockMode::shared_unlocked);
    } catch (const pc98::MachineError& e) {
        if (mapped->last_error != e.what())
            std::fprintf(stderr, "pc98 monitor: %s\n", host::printable(e.what()).c_str());
        mapped->last_error = e.what();
        return false;
    }
    if (!identify(path, &mapped->file)) mapped->file = FileIdentity{};
    mapped->attached = true;
    if (!mapped->last_error.empty())
        std::fprintf(stderr, "pc98 monitor: machine %s mapped again\n", host::printable(path).c_str());
    mapped->last_error.clear();
    return true;
}

// Looked at every frame. A file cut short is let go of at once, before the
// window reads the mapping again; a replaced one (a new file at the path) is
// mapped afresh, and one that has gone is kept showing until a new one
// appears. While no machine is mapped, mapping is tried every half second.
void recheck_machine(const std::string& path, Mapped* mapped, bool retry_due) {
    if (mapped->attached && mapping_faulted) {
        pc98::detach_machine();
        mapped->attached = false;
        mapping_faulted = false;
        std::fprintf(stderr, "pc98 monitor: machine %s was cut short; let go of it\n",
                     host::printable(path).c_str());
    }
    FileIdentity now;
    if (!identify(path, &now)) return;
    if (mapped->attached && now == mapped->file) return;
    if (mapped->attached) {
        const bool same_file = now.device == mapped->file.device && now.inode == mapped->file.inode;
        if (!same_file) {
            beat(0);  // the old file is whole and still mapped: tell its programs the window has left
            set_esc_held(false);
        }
        pc98::detach_machine();
        mapped->attached = false;
    } else if (!retry_due) {
        return;
    }
    map_machine(path, mapped);
}

// PC-98 key data of a key pressed in the window; false for keys the machine
// is not given. Characters go as key code 0 and the character, as the
// terminal keyboard gives them.
bool key_data_of(const SDL_Keysym& key, uint16_t* data) {
    switch (key.sym) {
    case SDLK_UP: *data = pc98::key_up; return true;
    case SDLK_DOWN: *data = pc98::key_down; return true;
    case SDLK_KP_8: *data = pc98::key_keypad_8; return true;
    case SDLK_KP_2: *data = pc98::key_keypad_2; return true;
    case SDLK_INSERT: *data = pc98::key_insert; return true;
    case SDLK_DELETE: *data = pc98::key_delete; return true;
    case SDLK_ESCAPE: *data = pc98::key_escape; return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: *data = pc98::key_return; return true;
    case SDLK_BACKSPACE: *data = 0x0E08; return true;  // BS key
    case SDLK_TAB: *data = 0x0F09; return true;        // TAB key
    default: break;
    }
    if (key.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) return false;
    const bool shift = (key.mod & KMOD_SHIFT) != 0;
    const bool caps = (key.mod & KMOD_CAPS) != 0;
    const SDL_Keycode sym = key.sym;
    if (sym >= SDLK_a && sym <= SDLK_z) {
        const int c = (shift != caps) ? 'A' + (sym - SDLK_a) : 'a' + (sym - SDLK_a);
        *data = static_cast<uint16_t>(c);
        return true;
    }
    if (sym >= SDLK_0 && sym <= SDLK_9 && !shift) {
        *data = static_cast<uint16_t>('0' + (sym - SDLK_0));
        return true;
    }
    if (sym == SDLK_SPACE) {
        *data = ' ';
        return true;
    }
    return false;
}

std::string screenshot_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string base = std::string("pc98-screen-") + stamp;
    std::string name = base + ".png";
    for (int n = 2; access(name.c_str(), F_OK) == 0 && n < 1000; ++n) name = base + "-" + std::to_string(n) + ".png";
    return name;
}

void write_screenshot(const imaging::RgbImage& image) {
    const std::string name = screenshot_name();
    std::string error;
    if (!imaging::write_rgb_png(name, image, &error)) {
        std::fprintf(stderr, "pc98 monitor: cannot write the screenshot %s: %s\n", host::printable(name).c_str(),
                     host::printable(error).c_str());
        return;
    }
    char folder[4096];
    const std::string where = getcwd(folder, sizeof folder) ? std::string(folder) + "/" + name : name;
    std::printf("pc98 monitor: screenshot written to %s\n", where.c_str());
    std::fflush(stdout);
}

// The largest whole factor at which the picture fits the given size.
int fitting_scale(int width, int height, int view_lines) {
    int scale = std::min(width / screen_width, height / view_lines);
    return std::clamp(scale, 1, max_scale);
}

// SDL's video, quit when the window has gone.
struct SdlVideo {
    bool started = SDL_Init(SDL_INIT_VIDEO) == 0;
    SdlVideo() = default;
    ~SdlVideo() {
        if (started) SDL_Quit();
    }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
};

struct SdlDestroy {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
    void operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
    void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
};

// The window and what draws into it, destroyed in the reverse order.
struct Window {
    std::unique_ptr<SDL_Window, SdlDestroy> window;
    std::unique_ptr<SDL_Renderer, SdlDestroy> renderer;
    std::unique_ptr<SDL_Texture, SdlDestroy> texture;
    int texture_width = 0;
    int texture_height = 0;
};

// The machine as the window holds it. Once the heartbeat has started, a
// program waiting for a key learns at the end, whatever way the window
// ends, that it has gone; then the machine is let go of.
struct MachineHold {
    Mapped mapped;
    bool beating = false;
    MachineHold() = default;
    ~MachineHold() {
        if (beating) {
            beat(0);
            set_esc_held(false);
        }
        if (pc98::machine_attached()) pc98::detach_machine();
    }
    MachineHold(const MachineHold&) = delete;
    MachineHold& operator=(const MachineHold&) = delete;
};

bool show(Window& w, const imaging::RgbImage& image) {
    if (!w.texture || w.texture_width != image.width || w.texture_height != image.height) {
        w.texture.reset(SDL_CreateTexture(w.renderer.get(), SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                          image.width, image.height));
        if (!w.texture) return false;
        w.texture_width = image.width;
        w.texture_height = image.height;
    }
    SDL_UpdateTexture(w.texture.get(), nullptr, image.rgb.data(), image.width * 3);
    int out_w = 0, out_h = 0;
    SDL_GetRendererOutputSize(w.renderer.get(), &out_w, &out_h);
    const SDL_Rect place{(out_w - image.width) / 2 > 0 ? (out_w - image.width) / 2 : 0,
                         (out_h - image.height) / 2 > 0 ? (out_h - image.height) / 2 : 0, image.width,
                         image.height};
    SDL_SetRenderDrawColor(w.renderer.get(), 0, 0, 0, 255);
    SDL_RenderClear(w.renderer.get());
    SDL_RenderCopy(w.renderer.get(), w.texture.get(), nullptr, &place);
    SDL_RenderPresent(w.renderer.get());
    return true;
}

// Whether the environment names a display at all. SDL is asked to try only
// the kinds named: a driver tried without one (Wayland without
// WAYLAND_DISPLAY) prints complaints of its own before SDL gives up.
bool choose_video_driver() {
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if (asked != nullptr && asked[0] != '\0') return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const bool has_x11 = x11 != nullptr && x11[0] != '\0';
    // A Wayland display is a socket in XDG_RUNTIME_DIR unless named by its path.
    const bool has_wayland = wayland != nullptr && wayland[0] != '\0' &&
                             (wayland[0] == '/' || (runtime_dir != nullptr && runtime_dir[0] != '\0'));
    if (!has_x11 && !has_wayland) return false;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, has_wayland ? (has_x11 ? "wayland,x11" : "wayland") : "x11");
    return true;
}

// True when SDL's video driver shows windows to a person; false for the
// drivers that draw nowhere, unless SDL_VIDEODRIVER asked for one of them.
bool shows_on_a_display() {
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if (asked != nullptr && asked[0] != '\0') return true;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr) return false;
    for (const char* nowhere : {"offscreen", "dummy", "evdev"})
        if (std::strcmp(driver, nowhere) == 0) return false;
    return true;
}

void say_no_display() {
    std::fprintf(stderr,
                 "pc98 monitor: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set, "
                 "or no display answers)\n");
}

// Opens the window at the asked scale, else 2 when the desktop has room for
// it, else 1. False with the reason said when it cannot.
bool open_window(const MonitorOptions& options, const std::string& path, int view_lines, Window* w) {
    int scale = options.scale;
    if (scale == 0) {
        SDL_Rect desktop{};
        scale = 1;
        if (SDL_GetDisplayUsableBounds(0, &desktop) == 0 && desktop.w >= screen_width * default_scale &&
            desktop.h >= view_lines * default_scale)
            scale = default_scale;
    }
    const std::string title = "pc98 monitor: " + path;
    // Hidden until the renderer is made: making it may replace the window by
    // one the renderer can draw into, and only that one is ever shown.
    w->window.reset(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                     screen_width * scale, view_lines * scale,
                                     SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN));
    if (w->window) w->renderer.reset(SDL_CreateRenderer(w->window.get(), -1, 0));
    if (!w->window || !w->renderer) {
        std::fprintf(stderr, "pc98 monitor: cannot open a window: %s\n", SDL_GetError());
        return false;
    }
    SDL_SetWindowMinimumSize(w->window.get(), screen_width, view_lines);
    SDL_ShowWindow(w->window.get());
    return true;
}

// What the frame loop carries from one frame to the next.
struct Frames {
    const std::unique_ptr<pc98::MachineState> snapshot = std::make_unique<pc98::MachineState>();
    imaging::RgbImage last;
    bool screenshot_wanted = false;  // F12: the next frame goes to a file as well
    uint64_t last_beat = 0;
    uint64_t last_check = 0;
    uint64_t settle_until = 0;
    uint64_t last_drawn = 0;
};

void take_event(const SDL_Event& event, Frames& f) {
    switch (event.type) {
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) set_esc_held(false);  // its release is not seen
        f.settle_until = pc98::monotonic_ms() + settle_ms;
        break;
    case SDL_KEYDOWN: {
        if (event.key.keysym.sym == SDLK_F12) {
            if (!event.key.repeat) f.screenshot_wanted = true;
            break;
        }
        if (event.key.keysym.sym == SDLK_ESCAPE) {
            set_esc_held(true);
            if (event.key.repeat) break;  // held down: one key, and the held state
        }
        uint16_t data;
        if (key_data_of(event.key.keysym, &data)) queue_window_key(data);
        break;
    }
    case SDL_KEYUP:
        if (event.key.keysym.sym == SDLK_ESCAPE) set_esc_held(false);
        break;
    default: break;
    }
}

// Waits up to a frame for events and takes them all; false when the window
// is closed.
bool take_events(Frames& f) {
    SDL_Event event;
    if (!SDL_WaitEventTimeout(&event, frame_ms)) return true;
    do {
        if (event.type == SDL_QUIT) return false;
        take_event(event, f);
    } while (SDL_PollEvent(&event));
    return true;
}

// One frame: the machine file looked at, the heartbeat, and the picture
// drawn when it changed. False when it cannot be drawn.
bool next_frame(Window& w, Frames& f, MachineHold& hold, const MonitorOptions& options, const std::string& path,
                int view_lines) {
    const uint64_t now = pc98::monotonic_ms();
    const bool retry_due = now - f.last_check >= recheck_ms;
    if (retry_due) f.last_check = now;
    recheck_machine(path, &hold.mapped, retry_due);
    if (hold.mapped.attached && now - f.last_beat >= heartbeat_ms) {
        beat(now);
        f.last_beat = now;
    }
    int out_w = 0, out_h = 0;
    SDL_GetRendererOutputSize(w.renderer.get(), &out_w, &out_h);
    RenderOptions render = options.render;
    render.scale = fitting_scale(out_w, out_h, view_lines);
    imaging::RgbImage image;
    if (with_machine([&](const pc98::MachineState& m) { std::memcpy(f.snapshot.get(), &m, sizeof m); })) {
        image = render_screen(*f.snapshot, render);
    } else {
        image.width = screen_width * render.scale;
        image.height = view_lines * render.scale;
        image.rgb.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
    }
    if (now < f.settle_until || now - f.last_drawn >= refresh_ms || image.width != f.last.width ||
        image.rgb != f.last.rgb) {
        if (!show(w, image)) {
            std::fprintf(stderr, "pc98 monitor: cannot draw: %s\n", SDL_GetError());
            return false;
        }
        f.last_drawn = now;
    }
    if (f.screenshot_wanted) {
        write_screenshot(image);
        f.screenshot_wanted = false;
    }
    f.last = std::move(image);
    return true;
}

}  // namespace

const char monitor_help_text[] =
    "usage: pc98 monitor [--scale N] [--4:3] [--scan-lines] [--machine FILE]\n"
    "  shows the machine's screen live; keys typed in the window go to its keyboard\n"
    "  F12 writes a screenshot to the current folder; closing the window ends only the window\n";

int run_monitor(const MonitorOptions& options, const std::string& path) {
    const int view_lines = options.render.aspect_4_3 ? view_4_3_lines : screen_lines;
    const BusErrorHandler bus_errors;
    MachineHold hold;
    if (!map_machine(path, &hold.mapped)) return 1;
    // Without a display SDL falls back to a driver that draws nowhere; a
    // window nobody sees would hold a waiting program for ever.
    if (!choose_video_driver()) {
        say_no_display();
        return 1;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    const SdlVideo video;
    if (!video.started) {
        std::fprintf(stderr, "pc98 monitor: no display answers to open a window on (%s)\n", SDL_GetError());
        return 1;
    }
    if (!shows_on_a_display()) {
        say_no_display();
        return 1;
    }
    // The heartbeat starts before the window appears, so that a program started
    // as soon as the window is seen finds it attached.
    Frames frames;
    frames.last_beat = frames.last_check = pc98::monotonic_ms();
    frames.settle_until = frames.last_beat + settle_ms;
    beat(frames.last_beat);
    hold.beating = true;
    Window w;
    if (!open_window(options, path, view_lines, &w)) return 1;
    while (take_events(frames) && next_frame(w, frames, hold, options, path, view_lines)) {
    }
    return 0;
}

}  // namespace pc98tool
