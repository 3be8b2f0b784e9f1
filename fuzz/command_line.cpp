// SPDX-License-Identifier: MIT
// Arbitrary command lines: the input split at NUL bytes into up to eight
// argument words, run as a whole Ku98 program on a fresh machine, in a
// folder that holds a small Ku file, a palette file and a sub-folder. Name
// words are kept inside that folder (a word that is not an option loses its
// separators and dots-only parts and is put under the folder), so the runs
// never write anywhere else.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/hardware.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "runtime/types.h"

namespace {

// An 8 x 1 picture of colour 0 without a palette, as a save writes it.
constexpr uint8_t small_picture[] = {'K', 'u', 0x1A, 0x00, 0x80, 0, 0, 4, 'P', 'C', '9', '8', 0, 0,
                                     0,   8,   0,    1,    0xA2, 0x94, 0, 0, 0, 0};
constexpr uint8_t small_palette[48] = {0, 0, 0, 15, 15, 15, 1, 2, 3, 0x1F, 0xFF, 7};

void put(const std::string& path, const uint8_t* bytes, size_t size) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes, 1, size, f);
        std::fclose(f);
    }
}

const std::string& folder() {
    static const std::string made = [] {
        std::string path = "/tmp/ku98-fuzz-command-" + std::to_string(getpid());
        std::filesystem::create_directories(path + "/sub");
        return path;
    }();
    return made;
}

// A name word made safe: separators and ".." removed, then put under the
// folder, written with DOS separators.
std::string contained(const std::string& word) {
    std::string name;
    for (char c : word)
        if (c != '/' && c != '\\' && c != ':') name += c;
    while (name.find("..") != std::string::npos) name.erase(name.find(".."), 2);
    std::string dos = folder();
    for (char& c : dos)
        if (c == '/') c = '\\';
    return dos + "\\" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        pc98::attach_fresh_machine();
        return true;
    }();
    (void)ready;
    put(folder() + "/a.Ku", small_picture, sizeof small_picture);
    put(folder() + "/sub/B.KU", small_picture, sizeof small_picture);
    put(folder() + "/a.rgb", small_palette, sizeof small_palette);

    std::vector<std::string> words{"ku98"};
    std::string word;
    for (size_t i = 0; i <= size && words.size() < 9; ++i) {
        if (i == size || data[i] == 0) {
            if (!word.empty()) words.push_back(word[0] == '/' || word[0] == '-' ? word : contained(word));
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pc98::power_on();
    // Keys for any wait: Return, then ESC.
    pc98::queue_key(pc98::key_return);
    pc98::queue_key(pc98::key_escape);
    pc98::begin_console_capture();
    ku98::run_program(static_cast<int>(words.size()), argv.data());
    pc98::end_console_capture();
    return 0;
}
