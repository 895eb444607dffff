/*
 * Runs fixed vectors through the base64 codecs. One table goes through the URL-safe encoder with
 * and without padding, and its padded text back through the strict decoder; the other texts must
 * decode to nullopt. The standard-alphabet decoder is held to the same strictness with the two
 * symbol sets swapped.
 */
#include "net/base64url.h"

#include <gtest/gtest.h>

namespace corvale::net {
namespace {

TEST(Base64Url, EncodesWithUrlAlphabetPaddedOrNot) {
    // The first seven rows grow by one byte, so the padding cycles through none, two and one sign.
    // The last two reach sextets 62 and 63, where the alphabets differ: fb ff bf splits into 62,
    // 63, 62, 63, hence "-_-_".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "-_-_", "-_-_"},
        {"\xfb\xff", "-_8=", "-_8"},
    };
    for (const auto& [bytes, padded, unpadded] : cases) {
        SCOPED_TRACE(padded);
        EXPECT_EQ(encode_base64url(bytes, true), padded);
        EXPECT_EQ(encode_base64url(bytes, false), unpadded);
        EXPECT_EQ(decode_base64url_padded(padded), bytes);
    }
}

TEST(Base64Url, StrictDecodingRejectsEverythingButCanonicalPaddedText) {
    // "Zh==" and "Zg==" hold the same leading eight bits; a lenient decoder would turn both into
    // "f".
    const std::vector<std::string> rejected = {
        "Zg",        // padding missing
        "Zm8",       // padding missing
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zg=\n",     // line break
        "Zm 9v",     // white space
        "Zm9v\n",    // trailing line break
        "Zm+v",      // standard alphabet
        "Zm/v",      // standard alphabet
        "Z===",      // too much padding
        "Zg==Zm8=",  // padding in the middle
        "====",
    };
    for (const std::string& text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_base64url_padded(text), std::nullopt);
    }
}

TEST(Base64, StandardAlphabetDecodesStrictlyAndRefusesTheUrlSymbols) {
    EXPECT_EQ(decode_base64_padded("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(decode_base64_padded("+/8="), "\xfb\xff");
    EXPECT_EQ(decode_base64_padded("Zm9v"), "foo");
    for (const std::string text : {"-_-_", "Zm-v", "Zh==", "Zg", "Zg==\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_base64_padded(text), std::nullopt);
    }
}

}  // namespace
}  // namespace corvale::net
