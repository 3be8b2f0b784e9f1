// SPDX-License-Identifier: MIT
// The two options that a Linux host expects of every program, --help and
// --version. They are answered before the machine is touched, so that they
// work without a machine file and change nothing.
#include <cstdio>
#include <cstring>

#include "driver/driver.h"

namespace ku98 {

namespace {

// The host program's version is the project's; the DOS program inside it
// keeps the "Ver 0.56" of its banner.
constexpr const char* version_text = "ku98 " KU98_VERSION " (the PC-9801 loader Ver 0.56)\n";

// Adjacent literals join into one string, and fputs adds no newline, so each line carries its own.
// The option letters are acted on in scan_option_argument, so a change there needs the same change
// here.
constexpr const char* help_text =
    "Usage: ku98 [OPTION]... NAME[.Ku]...\n"
    "Loads pictures in the Ku format of the PC-9801 onto the screen of the\n"
    "modelled PC-9801, saves the screen as a Ku file (/s), or writes a\n"
    "picture's palette as a .rgb file (/r). The screen stays in the machine\n"
    "file between runs: `pc98 monitor` shows it, `pc98 screenshot` writes it\n"
    "as a PNG. The program's messages are in Japanese.\n"
    "\n"
    "Options begin with / or -, as on DOS, and may be joined (/kb). The\n"
    "extension is always .Ku. When loading, a NAME may hold the wildcards\n"
    "* and ?, and several NAMEs load one after the other; a save and /r take one.\n"
    "An argument that begins with / is a NAME when it holds another / and\n"
    "its folder exists (/home/me/pics/girl); else it is an option.\n"
    "\n"
    "Load (the default):\n"
    "  /l[x,y]        show the picture from the position x,y\n"
    "  /k             wait for a key after each picture; a picture taller\n"
    "                 than 400 lines scrolls with the cursor keys\n"
    "  /c             clear the screen first\n"
    "  /b             show the picture on the back page (page 1)\n"
    "  /r             write the picture's palette as NAME.rgb, show nothing\n"
    "\n"
    "Save:\n"
    "  /s[x,y,x',y']  save the whole screen, or the area from x,y to x',y'\n"
    "                 (up to 800 lines over both pages), in analog 16 colours\n"
    "  /a             analog 16 colours\n"
    "  /d             digital 8 colours (planes 0 to 2 of the screen)\n"
    "  /8             analog 8 colours (planes 0 to 2 of the screen)\n"
    "  /2             200 lines, digital 8 colours\n"
    "  /c[TEXT]       store TEXT as the picture's comment\n"
    "\n"
    "Other:\n"
    "  /?             the usage in Japanese, as the program has always shown it\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Environment:\n"
    "  PC98_MACHINE   the machine file (else ~/.local/state/ku98/machine.pc98)\n"
    "  PC98_CONSOLE   sjis or utf-8: how the Shift-JIS messages are shown\n"
    "                 (without it, the locale and the terminal decide)\n"
    "\n"
    "Exit status: 0 when the run succeeds, 1 when it fails or ends with ESC,\n"
    "2 when the machine file cannot be used.\n";

}  // namespace

// run_program calls this first and returns code at once on true, before the run's records are
// allocated or run_process starts. Other words on the line are not looked at: "/s --help" prints
// the help and saves nothing.
bool answer_host_option(int argc, char** argv, int* code) {
    const char* text = nullptr;
    // The test compares pointers, not characters. Only a found --help stops the loop; after
    // --version it goes on, so "--version --help" and "--help --version" both print the help.
    for (int i = 1; i < argc && text != help_text; ++i) {
        // The whole word must match, case included. "--HELP" is left to the command line scan,
        // where its second "-" is an unknown letter and brings up the usage.
        if (std::strcmp(argv[i], "--help") == 0) text = help_text;
        else if (std::strcmp(argv[i], "--version") == 0) text = version_text;
    }
    // code is not written on this path; the caller's own start value stands.
    if (text == nullptr) return false;
    std::fputs(text, stdout);
    // Standard output may be buffered, so a full disk can show only at the flush; ferror also
    // catches an error already met in fputs.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("ku98: standard output");
        *code = 1;
    } else {
        *code = 0;
    }
    // True even after a failed write: the option was answered, so no run may follow, and the
    // failure travels in code alone.
    return true;
}

}  // namespace ku98
