// SPDX-License-Identifier: MIT
// A machine whose header is sound but whose state a person has damaged: the
// fuzz input overwrites the I/O and BIOS state and the low conventional
// memory (the pointer to the first memory block and the start of the chain), then whole Ku98 runs and the tool's readers of the state go over it.
// Nothing may read or write outside the machine or hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"
#include "apps/pc98/machine_tool.h"
#include "apps/pc98/render.h"

namespace {

// The I/O and BIOS state: from the display page to the key buffer, which
// stays empty so that a wait for a key ends.
constexpr size_t io_begin = offsetof(pc98::MachineState, display_page);
constexpr size_t io_end = offsetof(pc98::MachineState, key_head);
constexpr size_t low_memory = 0x0C000;  // the first 48 KB of conventional memory

int run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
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
    pc98::power_on();
    auto* state = reinterpret_cast<uint8_t*>(&pc98::machine());
    size_t io_bytes = std::min(size, io_end - io_begin);
    std::memcpy(state + io_begin, data, io_bytes);
    // The same bytes go over the memory block chain from its first block on,
    // and, when the first byte's top bit is set, over the list of lists'
    // pointer to that block.
    uint16_t lol_segment = 0, lol_offset = 0;
    pc98::dos_list_of_lists(&lol_segment, &lol_offset);
    uint8_t* first_pointer = pc98::dos_address(lol_segment, static_cast<uint16_t>(lol_offset - 2));
    uint16_t first_mcb = static_cast<uint16_t>(first_pointer[0] | first_pointer[1] << 8);
    if (size >= 2 && (data[0] & 0x80)) std::memcpy(first_pointer, data, 2);
    uint8_t* chain = pc98::dos_address(first_mcb, 0);
    size_t room = static_cast<size_t>(pc98::machine().conventional + sizeof pc98::machine().conventional - chain);
    std::memcpy(chain, data, std::min({size, room, low_memory}));

    pc98tool::render_screen(pc98::machine());
    bool damaged = false;
    pc98tool::memory_chain(&damaged);
    pc98tool::describe_memory();
    pc98tool::find_palette_driver();

    std::string picture = folder + "/pic";
    run({"ku98", "/s", picture});
    run({"ku98", picture});
    run({"ku98", "/r", picture});
    return 0;
}
