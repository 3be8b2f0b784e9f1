// SPDX-License-Identifier: MIT
// Kept apart from support.cpp so that tests which do not run the program do
// not pull the whole system into their link.
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/process.h"
#include "runtime/types.h"
#include "tests/support/support.h"

namespace ku98::test {

ProgramRun run_ku98(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    words.emplace_back("ku98");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pc98::begin_console_capture();
    int code = run_program(static_cast<int>(words.size()), argv.data());
    return ProgramRun{code, pc98::end_console_capture()};
}

}  // namespace ku98::test
