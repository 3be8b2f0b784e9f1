// SPDX-License-Identifier: MIT
// libFuzzer target for the decoder: arbitrary bytes as a Ku file, through
// decode_file (both depths, whole or in bands, with several work block
// sizes) and read_header_only, on a fresh machine for every input. The
// first input byte chooses the memory and flags; the rest is the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/scratch.h"
#include "format/format.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "driver/driver.h"
#include "runtime/types.h"

namespace {

const std::string& input_path() {
    static const Scratch scratch("ku98-fuzz-decode");
    static const std::string path = scratch.folder.empty() ? std::string() : scratch.folder + "/input.ku";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool attached = [] {
        pc98::attach_fresh_machine();
        return true;
    }();
    (void)attached;
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const std::string& path = input_path();
    if (path.empty()) return 0;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    static constexpr uint32_t paragraph_choices[4] = {4096, 8041, 4352 + 4096, 36000};
    const uint32_t paragraphs = paragraph_choices[control & 3];
    ku98::RunFlags flags = ku98::start_run_flags;
    if (control & 4) flags |= ku98::force_bands;
    if (control & 8) flags |= ku98::fast_writer;
    if (control & 16) flags |= ku98::back_page;
    const uint16_t origin_x = (control & 32) ? 120 : 0;
    const uint16_t origin_y = (control & 64) ? 300 : 0;

    pc98::power_on();
    // Fresh records and a fresh decode context for every input.
    static ku98::Program program;
    program = ku98::Program{};
    // The work block exactly as large as given, so that any write past it
    // is seen by the sanitizer.
    std::vector<uint8_t> work(paragraphs * 16u);
    pc98::begin_console_capture();
    ku98::DecodeRun run{};
    ku98::decode_file(ku98::decode_target(program), run,
                      ku98::DecodeRequest{path.c_str(), program.file_buffer, ku98::file_buffer_size, work.data(),
                                          static_cast<uint32_t>(work.size()), origin_x, origin_y, 0, 0, flags});
    ku98::read_header_only(ku98::decode_target(program), run, path.c_str(), program.file_buffer,
                           1 + (control >> 7) * 4095);
    pc98::end_console_capture();
    return 0;
}
