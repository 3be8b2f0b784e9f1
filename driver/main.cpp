// SPDX-License-Identifier: MIT
// ku98's process entry: one run of the program on the machine.
#include "driver/driver.h"

int main(int argc, char** argv) { return ku98::run_program(argc, argv); }
