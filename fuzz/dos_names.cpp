// SPDX-License-Identifier: MIT
// Arbitrary DOS names and search patterns against a small folder: name
// resolution (separators, drive prefixes, case folding that must leave the
// second byte of a Shift-JIS character alone) and wildcard matching. Only
// reads: files are opened for reading and closed, searches run to their end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace {

const std::string& folder() {
    static const std::string made = [] {
        std::string path = "/tmp/ku98-fuzz-names-" + std::to_string(getpid());
        std::filesystem::create_directories(path + "/Sub Dir");
        for (const char* name : {"PIC.KU", "pic2.Ku", "a.b.c", "noext", ".hidden", "Sub Dir/X.KU",
                                 "\x95\x5C.KU", "\x83\x41\x83\x61.ku"}) {
            if (std::FILE* f = std::fopen((path + "/" + name).c_str(), "wb")) std::fclose(f);
        }
        return path;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        pc98::attach_fresh_machine();
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    std::string tail(reinterpret_cast<const char*>(data + 1), size - 1);
    if (tail.find('\0') != std::string::npos) tail.resize(tail.find('\0'));
    const std::string name = folder() + ((data[0] & 1) ? "\\" : "/") + tail;

    pc98::run_process("fuzz", [&] {
        pc98::DosHandle handle = 0;
        if (pc98::dos_open(name.c_str(), pc98::dos_read_only, &handle) == pc98::dos_ok) {
            uint8_t byte = 0;
            uint16_t got = 0;
            // Only that the calls stay safe counts here, not what they report.
            static_cast<void>(pc98::dos_read(handle, &byte, 1, &got));
            static_cast<void>(pc98::dos_close(handle));
        }
        pc98::DosFindRecord record{};
        uint8_t attribute = static_cast<uint8_t>(data[0] & 0x37);
        for (uint16_t error = pc98::dos_find_first(name.c_str(), attribute, &record); error == pc98::dos_ok;
             error = pc98::dos_find_next(&record)) {
        }
    });
    return 0;
}
