// SPDX-License-Identifier: MIT
// The walk-through as a newcomer follows it: every ```sh block of
// docs/walkthrough.md, as written and in order, in one shell, on the shipped
// pictures, with the built programs on the PATH (what its build block
// gives). Blocks marked "sh build" or "sh interactive" are left to a person.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/messages.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {

#if defined(KU98_BIN) && defined(PC98_BIN) && defined(KUCONV_BIN)

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The bodies of the blocks fenced with exactly ```sh, in order.
std::string shell_blocks(const std::string& markdown) {
    std::string script;
    const std::string open = "\n```sh\n", close = "\n```";
    for (size_t at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
        const size_t body = at + open.size();
        const size_t end = markdown.find(close, body - 1);
        if (end == std::string::npos) break;
        script += markdown.substr(body, end + 1 - body);
        at = end + close.size();
    }
    return script;
}

TEST(Walkthrough, ItsCommandsRunAsWrittenAndThePictureComesBackExact) {
    const std::string script = shell_blocks(read_text(KU98_SOURCE_DIR "/docs/walkthrough.md"));
    ASSERT_NE(script.find("pc98 import cat.png"), std::string::npos) << script;
    ASSERT_EQ(script.find("pc98 monitor"), std::string::npos) << "an interactive block is run";

    TempDir home;
    std::ofstream(home.file("walk.sh"))
        << "set -eu\n"
        << "src='" << KU98_SOURCE_DIR << "'\n"
        << "export PATH='" << folder_of(KU98_BIN) << ":" << folder_of(PC98_BIN) << ":" << folder_of(KUCONV_BIN)
        << "':$PATH\n"
        << script;
    const std::string command = "env -u PC98_MACHINE -u XDG_STATE_HOME HOME='" + home.path() +
                                "' PC98_CONSOLE=sjis timeout 120 bash walk.sh";
    CommandRun run = run_command(command, home.path(), home.file("unused.pc98"));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    const std::string walk = home.file("ku98-walk");
    EXPECT_NE(run.out.find("the same planes and palette as imported"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(text::palette_resident), std::string::npos) << "the save took the driver's palette";
    for (const char* made : {"cat.Ku", "cat-shown.png", "tall.Ku", "tall.rgb", "astronaut.Ku", "rocket.Ku", "rocket.rgb",
                             "rocket-full.Ku"})
        EXPECT_TRUE(file_exists(walk + "/" + made)) << made;
    // The notes the walk-through shows, and no other note or warning.
    const std::string profile_note = "converted from its colour profile \"Adobe RGB (1998)\" to sRGB\n";
    EXPECT_EQ(run.err, "pc98: note: " + profile_note + "kuconv: rocket.jpg: " + profile_note);
    EXPECT_FALSE(file_exists(home.file(".local"))) << "the machine stayed in the walk's folder";
}

#endif

}  // namespace
}  // namespace ku98::test
