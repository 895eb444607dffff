/*
 * Checks is_valid_utf8 on sequences of one to four bytes up to U+10FFFF, and on malformed ones.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace corvale {
namespace {

TEST(Utf8, Utf8ValidatorAcceptsEveryEncodingLength) {
    EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(is_valid_utf8("\xF0\x8F\xBF\xBF"));  // overlong
    EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace corvale
