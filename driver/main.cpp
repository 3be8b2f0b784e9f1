#include "driver/driver.h"

int main(int argc, char** argv) { return ku98::run_program(argc, argv); }
