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
        {"Straße", "strasse"},
        {"a\xffZ", "a\xef\xbf\xbdz"},  // an invalid byte is replaced first
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(fold_case(input), expected);
    }
}

}  // namespace
}  // namespace corvale::providers
