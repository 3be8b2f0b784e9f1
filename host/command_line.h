// SPDX-License-Identifier: MIT
// The command lines of the tools (kuconv, pc98): a table of options, parsed
// the GNU way (--opt VALUE and --opt=VALUE, -x VALUE and -xVALUE, a unique
// prefix of a long name, -- ending the options), and the help lines made
// from the same table. Adding an option is one entry in a table.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace host {

enum class Takes {
    nothing,         // --stretch
    value,           // --jobs N, --jobs=N, -j N, -jN
    optional_value,  // --reduce, --reduce=diffuse, or --reduce diffuse when the word is one of next_words
};

struct Option {
    using Apply = std::function<void(const std::string& used, const std::string& value)>;
    Option(std::vector<std::string> names_, char letter_, Takes takes_, std::string value_name_, std::string help_,
           Apply apply_, std::vector<std::string> next_words_ = {})
        : names(std::move(names_)), letter(letter_), takes(takes_), value_name(std::move(value_name_)),
          help(std::move(help_)), apply(std::move(apply_)), next_words(std::move(next_words_)) {}

    std::vector<std::string> names;  // long names without "--"; the first is the one the help shows
    char letter = 0;                 // the short form, 0 for none
    Takes takes = Takes::nothing;
    std::string value_name;          // the value as the help shows it: DIR, N
    std::string help;                // what it does; '\n' breaks its lines in the help
    // Called for each use in the order given, with the spelling used (for
    // messages: "-j", "--jobs") and the value (empty when none was given).
    Apply apply;
    // Takes::optional_value: the words that, as the next argument, are its value.
    std::vector<std::string> next_words;
};

using OptionTable = std::vector<Option>;

// A command line that does not fit the table; the text names the option.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Applies the options of args to the table and gives back the other
// arguments, in order. With stop_at_name, the parse ends at the first of
// them, which is given back with everything after it unparsed (a command
// and its own arguments). Throws UsageError.
std::vector<std::string> parse_options(const OptionTable& table, const std::vector<std::string>& args,
                                       bool stop_at_name = false);

// The arguments after the program's name.
std::vector<std::string> arguments(int argc, char** argv);

// The table's help lines: "  -j, --jobs N   convert ...", the help in a
// column of its own.
std::string option_help(const OptionTable& table);

// A value checked for the option that was given it: a whole number from
// least to most, or one of the words (its index). Throw UsageError.
int whole_number(const std::string& used, const std::string& text, int least, int most);
size_t one_of(const std::string& used, const std::string& text, const std::vector<std::string>& words);

}  // namespace host
