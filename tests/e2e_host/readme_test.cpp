// SPDX-License-Identifier: MIT
// The README's install line names every package that CI installs, so that a
// newcomer who follows it can run every test.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The words after the first `start` in text, up to `end`: a closing
// parenthesis (a shell array), or else a line end not after a backslash.
std::set<std::string> words_after(const std::string& text, const std::string& start, char end) {
    std::set<std::string> words;
    size_t at = text.find(start);
    if (at == std::string::npos) return words;
    at += start.size();
    std::string word;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (end == '\n' ? c == '\n' && text[at - 1] != '\\' : c == end) break;
        if (c == ' ' || c == '\n' || c == '\\') {
            if (!word.empty()) words.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.insert(word);
    return words;
}

TEST(Readme, InstallLineNamesEveryPackageThatCiInstalls) {
    const std::set<std::string> ci = words_after(read_text(KU98_SOURCE_DIR "/.ci/run"), "packages=(", ')');
    const std::set<std::string> readme = words_after(read_text(KU98_SOURCE_DIR "/README.md"), "apt-get install -y ", '\n');
    ASSERT_GT(ci.size(), 10u);
    for (const std::string& package : ci) EXPECT_TRUE(readme.count(package)) << package << " is missing in the README";
}

}  // namespace
