#include "providers/text.h"

#include <gtest/gtest.h>

namespace corvale::providers {
namespace {

TEST(ToValidUtf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"\xc3", "\xef\xbf\xbd"},        // truncated two-byte sequence
        {"\xe2\x82z", "\xef\xbf\xbdz"},  // truncated three-byte: one U+FFFD
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(to_valid_utf8(input), expected);
    }
}

TEST(WhiteSpace, TrimAndCollapseUseUnicodeWhiteSpace) {
    const std::string nbsp = "\xc2\xa0";
    const std::string ideographic = "\xe3\x80\x80";
    EXPECT_EQ(trim_white_space(" \t" + nbsp + "a b" + ideographic + "\n"), "a b");
    EXPECT_EQ(trim_white_space(nbsp), "");
    EXPECT_EQ(collapse_white_space(nbsp + " x \r\n\t y" + ideographic + "z\xe2\x80\xa8"), "x y z");
    EXPECT_EQ(collapse_white_space("\xe2\x80\x8b"),
              "\xe2\x80\x8b");  // zero width space is not white space
}

TEST(FoldCase, TextsThatDifferOnlyInCaseFoldAlike) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ann@Example.COM", "ann@example.com"},
        {"ÄNN@EXAMPLE.COM", "änn@example.com"},
        {"ΣΟΦΙΑΣ σοφιας", "σοφιασ σοφιασ"},
        {"ЖЕНЯ@ПРИМЕР.РФ", "женя@пример.рф"},
        {"Ǆ ǅ ǆ", "ǆ ǆ ǆ"},
        {"STRASSE Straße STRAẞE", "strasse straße straße"},
        // Long s, Kelvin sign and Ohm sign fold to the letters they stand for.
        {"\u017F \u212A \u2126", "s k ω"},
        // A capital with a subscript iota folds to its small letter, not to two code points.
        {"ᾈ ᾼ", "ᾀ ᾳ"},
        // Cherokee small letters fold to the capitals, and the capitals stay.
        {"Ꭰ ꭰ Ᏸ ᏸ", "Ꭰ Ꭰ Ᏸ Ᏸ"},
        {"a\xffZ", "a\xef\xbf\xbdz"},  // an invalid byte is replaced first
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(fold_case(input), expected);
    }
}

// Folding is one code point to one: a letter that only folds into several ("ß" to "ss", "İ" to
// "i" and a combining dot) stays as it is, so addresses that differ by it stay different.
TEST(FoldCase, ALetterThatFoldsOnlyIntoSeveralStaysItself) {
    for (const std::string letters : {"ß", "İ", "ı", "ŉ", "ΐ", "ﬁ", "ﬆ", "ᾳ"}) {
        SCOPED_TRACE(letters);
        EXPECT_EQ(fold_case(letters), letters);
    }
    const std::vector<std::pair<std::string, std::string>> different = {
        {"straße@example.com", "strasse@example.com"}, {"roß@example.com", "ROSS@example.com"},
        {"İda@example.com", "ida@example.com"},        {"ılgaz@example.com", "ILGAZ@example.com"},
        {"ﬁ@example.com", "FI@example.com"},
    };
    for (const auto& [a, b] : different) {
        SCOPED_TRACE(a + " " + b);
        EXPECT_NE(fold_case(a), fold_case(b));
    }
}

// The UTF-8 form of a code point.
std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Over every code point of the first two planes (all those with letter case among them): each
// folds to one code point, and folding that again changes nothing (GLib's own folding parts
// "Ꭰ" from "ꭰ" by taking each to the other).
TEST(FoldCase, EveryCodePointFoldsToOneThatFoldsToItself) {
    std::vector<std::string> wrong;
    for (char32_t c = 0; c < 0x20000 && wrong.size() < 10; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const std::string folded = fold_case(utf8_of(c));
        std::size_t code_points = 0;
        for (const char byte : folded) {
            code_points += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
        }
        if (code_points != 1 || fold_case(folded) != folded) {
            wrong.push_back(utf8_of(c) + " -> " + folded + " -> " + fold_case(folded));
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace corvale::providers
