// SPDX-License-Identifier: MIT
// The option tables of the tools: the GNU parse and the help lines.
#include "host/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace host {
namespace {

// Turns a program's arguments into calls on a table of options and returns the words that are not
// options, in their order. The main loop sends each argument to the long or the letter parser;
// both share its index and move it on when they take the following argument as a value. Each
// option's apply runs as soon as the option is read, so options ahead of a faulty one have already
// taken effect when UsageError is thrown. The number and word checks throw the same error, and the
// help text is built from the same table.
constexpr size_t help_column = 27;

// An exact spelling anywhere in the table wins before prefixes are tried, so a name that also
// begins a longer one stays usable. Returns null when nothing matches and throws when a prefix
// fits several options.
const Option* find_long(const OptionTable& table, const std::string& name) {
    for (const Option& option : table)
        for (const std::string& n : option.names)
            if (n == name) return &option;
    // A unique prefix, as getopt_long takes one; spellings of one option
    // (--colours, --colors) are not rivals.
    std::vector<const Option*> matches;
    // One option's spellings are visited in a row, so comparing with the last match is enough to
    // keep it from being listed twice.
    for (const Option& option : table)
        for (const std::string& n : option.names)
            if (n.starts_with(name) && (matches.empty() || matches.back() != &option)) matches.push_back(&option);
    if (matches.size() > 1) {
        std::string rivals;
        for (const Option* option : matches) rivals += (rivals.empty() ? "--" : ", --") + option->names.front();
        throw UsageError("option \"--" + name + "\" is ambiguous (" + rivals + ")");
    }
    return matches.empty() ? nullptr : matches.front();
}

// A letter of 0 marks an option that has only long names.
const Option* find_letter(const OptionTable& table, char letter) {
    for (const Option& option : table)
        if (option.letter != 0 && option.letter == letter) return &option;
    return nullptr;
}

bool is_next_word(const Option& option, const std::string& word) {
    for (const std::string& w : option.next_words)
        if (w == word) return true;
    return false;
}

// --name, --name=VALUE; i moves past a value taken from the next argument.
void parse_long(const OptionTable& table, const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    // For "--colours=16" eq is 9, so 7 characters from position 2 give "colours".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Option* option = find_long(table, name);
    if (!option) throw UsageError("unknown option \"" + (eq == std::string::npos ? arg : arg.substr(0, eq)) + "\"");
    bool typed_whole = false;
    for (const std::string& n : option->names) typed_whole = typed_whole || n == name;
    // Messages and apply get the spelling typed in full, or the option's first name when only a
    // prefix was typed.
    const std::string used = "--" + (typed_whole ? name : option->names.front());
    if (eq != std::string::npos) {
        if (option->takes == Takes::nothing) throw UsageError(used + " takes no value");
        option->apply(used, arg.substr(eq + 1));
    } else if (option->takes == Takes::value) {
        // The next argument is taken whatever it looks like, even with a leading dash.
        if (i + 1 >= args.size()) throw UsageError(used + " wants a value");
        option->apply(used, args[++i]);
    } else if (option->takes == Takes::optional_value && i + 1 < args.size() && is_next_word(*option, args[i + 1])) {
        option->apply(used, args[++i]);
    } else {
        option->apply(used, "");
    }
}

// -x, -xVALUE, -x VALUE, and letters that take no value together (-ab).
void parse_letters(const OptionTable& table, const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    for (size_t k = 1; k < arg.size(); ++k) {
        const Option* option = find_letter(table, arg[k]);
        const std::string used = std::string("-") + arg[k];
        if (!option) throw UsageError("unknown option \"" + (k == 1 ? arg : used) + "\"");
        if (option->takes == Takes::nothing) {
            option->apply(used, "");
            continue;
        }
        // The rest of the argument is the value, even if its characters are option letters
        // themselves.
        if (k + 1 < arg.size()) {
            option->apply(used, arg.substr(k + 1));
        } else if (option->takes == Takes::value) {
            if (i + 1 >= args.size()) throw UsageError(used + " wants a value");
            option->apply(used, args[++i]);
        } else if (i + 1 < args.size() && is_next_word(*option, args[i + 1])) {
            option->apply(used, args[++i]);
        } else {
            option->apply(used, "");
        }
        // A value ends the group, since the rest of this argument is either used up or empty.
        return;
    }
}

}  // namespace

std::vector<std::string> parse_options(const OptionTable& table, const std::vector<std::string>& args,
                                       bool stop_at_name) {
    std::vector<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            names.insert(names.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A lone "-" and an empty argument count as names.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!stop_at_name) {
                names.push_back(arg);
                continue;
            }
            // From the first name on everything is handed back unparsed, including later options
            // and a later "--".
            names.insert(names.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (arg[1] == '-') parse_long(table, args, i);
        else parse_letters(table, args, i);
    }
    return names;
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::string option_help(const OptionTable& table) {
    std::string text;
    for (const Option& option : table) {
        std::string left = option.letter ? std::string("  -") + option.letter + ", " : std::string("      ");
        left += "--" + option.names.front();
        if (option.takes == Takes::value) left += " " + option.value_name;
        if (option.takes == Takes::optional_value) left += "[=" + option.value_name + "]";
        std::string help = option.help;
        size_t start = 0;
        bool first = true;
        while (start < help.size()) {
            const size_t end = help.find('\n', start);
            const std::string line = help.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // At least two spaces must part the option from its help: up to 25 characters share
            // the line, longer ones get a line of their own.
            if (first && left.size() + 2 <= help_column) {
                text += left + std::string(help_column - left.size(), ' ') + line + "\n";
            } else {
                if (first) text += left + "\n";
                text += std::string(help_column, ' ') + line + "\n";
            }
            first = false;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // An option with empty help never enters the loop and still needs its line.
        if (first) text += left + "\n";
    }
    return text;
}

int whole_number(const std::string& used, const std::string& text, int least, int most) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // strtol would skip leading blanks and accept "+", and it leaves end at the terminator for
    // empty text; this check refuses all three.
    const bool digits_first = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-');
    // A lone "-" fails here because strtol converts nothing and end stays on the dash. errno
    // catches values that do not fit a long.
    if (!digits_first || *end != '\0' || errno != 0 || v < least || v > most)
        throw UsageError(used + " takes a whole number from " + std::to_string(least) + " to " +
                         std::to_string(most) + ", not \"" + text + "\"");
    return static_cast<int>(v);
}

// Returns the position in words, so the caller's order gives the result its meaning. The list for
// the message grows during the search: three words read "a, b or c".
size_t one_of(const std::string& used, const std::string& text, const std::vector<std::string>& words) {
    std::string listed;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) return i;
        listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    throw UsageError(used + " takes " + listed + ", not \"" + text + "\"");
}

}  // namespace host
