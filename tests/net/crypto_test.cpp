/*
 * Compares SHA-256 digests, written as hex, with known values, and checks random bytes by their
 * length and by two draws being unequal.
 */
#include "net/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace corvale::net {
namespace {

// The loop variable is unsigned because a plain char may be signed, and 0xe3 would then shift to a
// negative index.
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 0xF];
    }
    return out;
}

TEST(Crypto, Sha256MatchesPublishedDigests) {
    // The third input passes its length, since a bare literal would end at the zero byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& [input, digest] : cases) {
        SCOPED_TRACE(digest);
        EXPECT_EQ(hex(sha256(input)), digest);
    }
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
    EXPECT_EQ(random_bytes(0), "");
    const std::string first = random_bytes(32);
    EXPECT_EQ(first.size(), 32u);
    // Two honest 32-byte draws coincide with a chance of 2^-256.
    EXPECT_NE(first, random_bytes(32));
}

}  // namespace
}  // namespace corvale::net
