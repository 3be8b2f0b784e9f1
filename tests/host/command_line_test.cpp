// SPDX-License-Identifier: MIT
// The option tables of the tools: every GNU spelling of an option reaches
// the same setting, and what does not fit the table is a usage error that
// names the option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/command_line.h"

namespace {

// Runs host::parse_options over a small option table and compares the outcome with expected lists.
// parse() builds the table, whose entries share one callback that appends to Seen::applied, and
// puts the returned names beside it, so one Seen holds a whole run. Three tests feed it argument
// lists: accepted ones, one that stops at the first name, and refused ones, judged by the text of
// the exception. The other two call whole_number, one_of and option_help directly.
struct Seen {
    std::vector<std::string> applied;  // "used=value" in the order given
    std::vector<std::string> names;
};

Seen parse(const std::vector<std::string>& args, bool stop_at_name = false) {
    Seen seen;
    // used is the full spelling with its dashes even when a prefix was typed: "--out d" is
    // recorded as "--output-dir=d". An option without a value leaves nothing after the sign, as in
    // "-s=", so a missing and an empty value look alike here.
    const auto note = [&seen](const std::string& used, const std::string& value) {
        seen.applied.push_back(used + "=" + value);
    };
    // The prefix cases depend on these names: "re" fits both reduce and reverse, "colo" fits two
    // spellings of one option. A further option beginning with "out" or "colo" would make those
    // cases ambiguous. A 0 means that there is no short letter.
    const host::OptionTable table{
        {{"output-dir"}, 'o', host::Takes::value, "DIR", "", note},
        {{"stretch"}, 's', host::Takes::nothing, "", "", note},
        {{"colours", "colors"}, 0, host::Takes::value, "N", "", note},
        {{"reduce"}, 0, host::Takes::optional_value, "HOW", "", note, {"none", "diffuse"}},
        {{"reverse"}, 'r', host::Takes::nothing, "", "", note},
    };
    seen.names = host::parse_options(table, args, stop_at_name);
    return seen;
}

using Strings = std::vector<std::string>;

// An optional value is taken from the next argument only when it is one of the listed words, so
// "--reduce a.png" leaves a.png a name; after "=" even an unlisted word is passed on. In "-so d"
// the last letter finds nothing behind it and takes the next argument.
TEST(CommandLine, EverySpellingOfAnOptionGivesItsValue) {
    const struct {
        Strings args;
        Strings applied;
        Strings names;
    } cases[] = {
        {{"--output-dir", "d", "a"}, {"--output-dir=d"}, {"a"}},
        {{"--output-dir=d", "a"}, {"--output-dir=d"}, {"a"}},
        {{"--output-dir="}, {"--output-dir="}, {}},
        {{"-o", "d"}, {"-o=d"}, {}},
        {{"-od", "a", "b"}, {"-o=d"}, {"a", "b"}},
        {{"-o", "-s"}, {"-o=-s"}, {}},  // a value may begin with '-'
        {{"-so", "d"}, {"-s=", "-o=d"}, {}},
        {{"a", "--stretch", "b"}, {"--stretch="}, {"a", "b"}},
        {{"--out", "d"}, {"--output-dir=d"}, {}},  // a unique prefix
        {{"--colo", "16"}, {"--colours=16"}, {}},  // two spellings of one option are no rivals
        {{"--colors=256"}, {"--colors=256"}, {}},
        {{"--reduce", "a.png"}, {"--reduce="}, {"a.png"}},
        {{"--reduce", "diffuse", "a.png"}, {"--reduce=diffuse"}, {"a.png"}},
        {{"--reduce=odd"}, {"--reduce=odd"}, {}},  // the option's own check refuses it
        {{"--", "--stretch", "-"}, {}, {"--stretch", "-"}},
        {{"-"}, {}, {"-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Seen seen = parse(c.args);
        EXPECT_EQ(seen.applied, c.applied);
        EXPECT_EQ(seen.names, c.names);
    }
}

TEST(CommandLine, StopsAtTheFirstNameWhenAsked) {
    // "--bogus" would be refused if it were parsed, so its place among the names shows that
    // parsing ended at "import".
    const Seen seen = parse({"-s", "import", "--stretch", "--bogus"}, true);
    EXPECT_EQ(seen.applied, Strings{"-s="});
    EXPECT_EQ(seen.names, (Strings{"import", "--stretch", "--bogus"}));
}

TEST(CommandLine, WhatDoesNotFitIsAUsageErrorNamingTheOption) {
    const struct {
        Strings args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"--bogus=1"}, "unknown option \"--bogus\""},
        {{"-x"}, "unknown option \"-x\""},
        {{"-sx"}, "unknown option \"-x\""},
        {{"--output-dir"}, "--output-dir wants a value"},
        {{"-o"}, "-o wants a value"},
        {{"--stretch=yes"}, "--stretch takes no value"},
        {{"--re"}, "option \"--re\" is ambiguous (--reduce, --reverse)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            // The message names only the part that failed: "--bogus=1" loses its value, and "-sx"
            // is reported as "-x".
            parse(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const host::UsageError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(CommandLine, ValuesAreCheckedForTheSpellingUsed) {
    EXPECT_EQ(host::whole_number("-j", "12", 1, 16), 12);
    // The result is the position in the list, counted from 0.
    EXPECT_EQ(host::one_of("--dither", "diffuse", {"none", "diffuse"}), 1u);
    // 0 and 17 lie just outside the range. The last number is above 2 to the 64th, so it must not
    // wrap round into the range.
    const struct {
        const char* text;
        const char* message;
    } numbers[] = {
        {"0", "-j takes a whole number from 1 to 16, not \"0\""},
        {"17", "-j takes a whole number from 1 to 16, not \"17\""},
        {"", "-j takes a whole number from 1 to 16, not \"\""},
        {" 3", "-j takes a whole number from 1 to 16, not \" 3\""},
        {"3x", "-j takes a whole number from 1 to 16, not \"3x\""},
        {"99999999999999999999", "-j takes a whole number from 1 to 16, not \"99999999999999999999\""},
    };
    for (const auto& c : numbers) {
        try {
            host::whole_number("-j", c.text, 1, 16);
            ADD_FAILURE() << c.text << " accepted";
        } catch (const host::UsageError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    try {
        host::one_of("--dither", "odd", {"none", "diffuse", "ordered"});
        ADD_FAILURE() << "accepted";
    } catch (const host::UsageError& error) {
        EXPECT_EQ(std::string(error.what()), "--dither takes none, diffuse or ordered, not \"odd\"");
    }
}

TEST(CommandLine, HelpLinesComeFromTheTable) {
    const host::OptionTable table{
        {{"jobs"}, 'j', host::Takes::value, "N", "convert N files at a time\n(default: all)",
         [](const std::string&, const std::string&) {}},
        {{"reduce"}, 0, host::Takes::optional_value, "HOW", "reduce", [](const std::string&, const std::string&) {}},
        {{"a-very-long-option-name"}, 0, host::Takes::nothing, "", "long",
         [](const std::string&, const std::string&) {}},
    };
    // Descriptions start after 27 columns. The last option alone fills 31, so its text moves to
    // the next line.
    EXPECT_EQ(host::option_help(table),
              "  -j, --jobs N             convert N files at a time\n"
              "                           (default: all)\n"
              "      --reduce[=HOW]       reduce\n"
              "      --a-very-long-option-name\n"
              "                           long\n");
}

}  // namespace
