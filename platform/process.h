// SPDX-License-Identifier: MIT
// A program run on the modelled machine, as DOS starts and ends one.
//
// run_process attaches the machine (unless one is already attached, as in a
// test), gives the program its own memory block, runs the body, and whatever
// way the body ends (return, dos_exit, an exception) releases every block the
// run allocated, closes its files, restores the terminal and detaches. The
// screen, palette, pages and resident blocks stay in the machine.
#pragma once

#include <functional>
#include <string>

namespace pc98 {

// Thrown by dos_exit; caught by run_process.
struct ProcessExit {
    int code;
};

// Runs body as one program run and returns its exit code: the code given to
// dos_exit, or 0 when the body returns. A MachineError (the machine file
// cannot be used) prints "NAME: message" on standard error and gives 2.
int run_process(const char* program_name, const std::function<void()>& body);

// Console output: how the Shift-JIS bytes of dos_console_out reach a person.
// PC98_CONSOLE=sjis passes them unchanged, utf-8 converts them (CP932 to
// UTF-8, ESC "*" clears the screen), and another value stops run_process
// with code 2; without the variable the locale decides, and a locale that
// cannot show Japanese gets UTF-8 on a terminal. A program that ends with the
// cursor inside a line gets CR LF when the console is a terminal.
// A capture, when active, receives the unchanged bytes instead (tests).
void begin_console_capture();
std::string end_console_capture();

}  // namespace pc98
