/*
 * Table tests for urlencode and urldecode, which are not exact inverses: decoding also turns "+"
 * into a space and replaces bytes that are not UTF-8.
 */
#include "auth/url_codec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvale::auth {
namespace {

struct CodecCase {
    std::string input;
    std::string expected;
};

// Works byte by byte with uppercase hex, so the two bytes of U+00E9 give two escapes, and a space
// gives %20, not "+".
TEST(UrlCodecTest, EncodesEveryByteButTheUnreservedOnes) {
    const std::vector<CodecCase> cases = {
        {"", ""},
        {"a b/c~", "a%20b%2Fc~"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"\xC3\xA9", "%C3%A9"},
        {"http://127.0.0.1:8080", "http%3A%2F%2F127.0.0.1%3A8080"},
        {"+&=?#%", "%2B%26%3D%3F%23%25"},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(urlencode(c.input), c.expected);
    }
}

// In "%%41" the first percent has no two hex digits after it and stays, then %41 gives "A".
// Invalid UTF-8 becomes U+FFFD, escaped or raw.
TEST(UrlCodecTest, DecodesEscapesAndKeepsBadOnesAsWritten) {
    const std::vector<CodecCase> cases = {
        {"a%2Fb+c", "a/b c"},
        {"%41%42", "AB"},
        {"%4a%4A", "JJ"},
        {"%zz", "%zz"},
        {"50%", "50%"},
        {"%4", "%4"},
        {"%%41", "%A"},
        {"%E9", "\xEF\xBF\xBD"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%C3", "\xEF\xBF\xBD"},
        {"%\xC3\xA9", "%\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(urldecode(c.input), c.expected);
    }
}

}  // namespace
}  // namespace corvale::auth
