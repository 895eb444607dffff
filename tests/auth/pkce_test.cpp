/*
 * Checks the PKCE verifier and challenge pair and the random texts by length, alphabet and, for
 * the challenge, a known example.
 */
#include "auth/pkce.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace corvale::auth {
namespace {

// Padding fails, since = is not listed; an empty text passes.
bool is_base64url(const std::string& text) {
    return text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

TEST(PkceTest, ChallengeIsTheUnpaddedSha256OfTheVerifier) {
    // The worked example of the PKCE standard.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const Pkce pair = pkce();
    // Unpadded, 32 bytes take 43 characters: ten groups of 3 give 40, the last 2 bytes give 3.
    EXPECT_EQ(pair.verifier.size(), 43u);
    EXPECT_TRUE(is_base64url(pair.verifier)) << pair.verifier;
    EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
}

TEST(PkceTest, RandomTextsAreUnpaddedAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string state = random_b64url(16);
        // For 16 bytes, five groups of 3 give 20 characters and the last byte gives 2.
        EXPECT_EQ(state.size(), 22u);
        EXPECT_TRUE(is_base64url(state)) << state;
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(random_b64url(0), "");
}

}  // namespace
}  // namespace corvale::auth
