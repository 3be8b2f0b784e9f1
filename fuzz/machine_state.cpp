// A machine whose header is sound but whose state a person has damaged: the
// fuzz input overwrites the I/O and BIOS state and the low conventional
// memory (the DOS data, the list of lists and the start of the memory block
// chain), then whole Ku98 runs and the tool's readers of the state go over it.
// Nothing may read or write outside the machine or hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/types.h"
#include "driver/driver.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "tools/machine_tool.h"
#include "tools/render.h"

namespace {

// The state from the I/O fields to the start of the conventional memory.
constexpr size_t io_begin = offsetof(pc98::MachineState, display_page);
constexpr size_t io_end = offsetof(pc98::MachineState, conventional);
constexpr size_t low_memory = 0x0C000;  // the first 48 KB of conventional memory

int run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ku98::reset_run_state();
    pc98::begin_console_capture();
    int code = ku98::run_program(static_cast<int>(words.size()), argv.data());
    pc98::end_console_capture();
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string folder;
    if (folder.empty()) {
        folder = "/tmp/ku98-fuzz-machine-" + std::to_string(getpid());
        std::filesystem::create_directories(folder);
        pc98::attach_fresh_machine();
    }
    std::filesystem::current_path(folder);
    pc98::power_on();
    auto* state = reinterpret_cast<uint8_t*>(&pc98::machine());
    size_t io_bytes = std::min(size, io_end - io_begin);
    std::memcpy(state + io_begin, data, io_bytes);
    std::memcpy(pc98::machine().conventional, data + io_bytes, std::min(size - io_bytes, low_memory));
    // A key source, so that a wait for a key ends.
    pc98::machine().key_head = pc98::machine().key_tail = 0;

    pc98tool::render_screen(pc98::machine());
    bool damaged = false;
    pc98tool::memory_chain(&damaged);
    pc98tool::describe_memory();
    pc98tool::find_palette_driver();

    run({"ku98", "/s", "pic"});
    run({"ku98", "pic"});
    run({"ku98", "/r", "pic"});
    return 0;
}
