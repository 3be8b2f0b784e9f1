// SPDX-License-Identifier: MIT
// kuconv's texts: CP932 and UTF-8 comments, printable names, JSON strings.
#include "apps/kuconv/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kuconv::cp932_to_utf8;
using kuconv::json_string;
using kuconv::printable;
using kuconv::utf8_to_cp932;

// Checks the text conversions with tables of input and expected output, written as byte escapes so
// that the source file's own encoding plays no part. The helper here passes a string's bytes and
// length to the CP932 decoder, and its optional flag reports whether every byte had a meaning. The
// other tests call the converters directly.
std::string utf8(const std::string& sjis, bool* exact = nullptr) {
    return cp932_to_utf8(reinterpret_cast<const uint8_t*>(sjis.data()), sjis.size(), exact);
}

TEST(CommentText, ShiftJisBecomesUtf8AndBadBytesBecomeReplacements) {
    struct Case {
        std::string sjis, utf8;
        bool exact;
    };
    // Literals such as "a\xA0" "b" are split because a hex escape would otherwise take the b as
    // another digit.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC", true},       // kanji
        {"\xB6\xC5", "\xEF\xBD\xB6\xEF\xBE\x85", true},               // half-width kana
        {"\x87\x40", "\xE2\x91\xA0", true},                           // NEC row 13: circled 1
        {"\x81", "\xEF\xBF\xBD", false},                              // a lead byte at the end
        {"a\xA0" "b", "a\xEF\xBF\xBD" "b", false},                    // no character at A0h
        {"\x93\xFA\xFF\x93\xFA", "\xE6\x97\xA5\xEF\xBF\xBD\xE6\x97\xA5", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a conversion that never sets it fails.
        bool exact = !c.exact;
        EXPECT_EQ(utf8(c.sjis, &exact), c.utf8);
        EXPECT_EQ(exact, c.exact);
    }
    // Longer than one buffer of the conversion.
    std::string long_sjis, long_utf8;
    // 2000 bytes in and 3000 out; a pair split or lost where two buffers meet would show.
    for (int i = 0; i < 1000; ++i) {
        long_sjis += "\x93\xFA";
        long_utf8 += "\xE6\x97\xA5";
    }
    EXPECT_EQ(utf8(long_sjis), long_utf8);
}

TEST(CommentText, Utf8BecomesShiftJisWithLostCharactersCounted) {
    struct Case {
        std::string utf8, sjis;
        size_t lost;
    };
    // Losses are counted in characters, not bytes: the four-byte emoji gives one question mark and
    // a count of 1.
    const Case cases[] = {
        {"pic 1", "pic 1", 0},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\x93\xFA\x96\x7B", 0},
        {"\xF0\x9F\x98\x80!", "?!", 1},  // an emoji has no Shift-JIS form
        {"caf\xC3\xA9", "caf?", 1},
        {"a\x1A" "b", "a?b", 1},             // 1Ah would end the comment
        {"\xFF" "x", "?x", 1},               // not UTF-8
    };
    for (const Case& c : cases) {
        // No case expects 99, so a count left unwritten is noticed.
        size_t lost = 99;
        const std::vector<uint8_t> bytes = utf8_to_cp932(c.utf8, &lost);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.sjis) << c.utf8;
        EXPECT_EQ(lost, c.lost) << c.utf8;
    }
}

TEST(CommentText, PrintableAndJsonTextCarryNoControlCharacters) {
    struct Case {
        std::string text, shown, json;
    };
    const Case cases[] = {
        {"plain", "plain", "\"plain\""},
        {"\xE6\x97\xA5", "\xE6\x97\xA5", "\"\xE6\x97\xA5\""},
        {"\x1B[31mred", "\\x1B[31mred", "\"\\u001B[31mred\""},
        {"a\nb\t\"c\\", "a\\x0Ab\\x09\"c\\", "\"a\\nb\\t\\\"c\\\\\""},
        {"\xC2\x9B" "2J", "\\xC2\\x9B2J", "\"\\u009B2J\""},  // the one-character CSI
        {"\x7F", "\\x7F", "\"\\u007F\""},
        {"\xFF\xE6\x97", "\\xFF\\xE6\\x97", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown);
        EXPECT_EQ(json_string(c.text), c.json);
    }
}

}  // namespace
