/*
 * Checks read_token_response against a table of reply bodies. The decoded result and the expected
 * one both pass through describe, so an accepted reply and a refused one are compared by the same
 * string equality, and a mismatch prints as readable text.
 */
#include "auth/token_response.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvale::auth {
namespace {

struct ReplyCase {
    std::string name;
    std::string body;
    std::optional<TokenResponse> expected;  // none: the reply cannot be decoded
};

// The four fields as one text, or "undecodable".
std::string describe(const std::optional<TokenResponse>& r) {
    if (!r) {
        return "undecodable";
    }
    // Absent tokens print as "(none)", so no table row should use that word as a real token value;
    // the two would compare equal.
    return r->access_token + ", " + r->refresh_token.value_or("(none)") + ", " +
           std::to_string(r->expires_in) + ", " + r->id_token.value_or("(none)");
}

// A repeat of one of the four keys refuses the whole reply, even with equal values or a null the
// second time, while other keys may repeat at any depth. A missing expires_in reads as 0, but -1
// and 1.5 are refused rather than rounded or replaced by 0.
TEST(TokenResponseTest, ReadsTheFourKeysAndIgnoresEveryOtherOneEvenRepeated) {
    const std::vector<ReplyCase> cases = {
        {"all four", R"({"access_token":"a","refresh_token":"r","expires_in":60,"id_token":"i"})",
         TokenResponse{"a", "r", 60, "i"}},
        {"access token only", R"({"access_token":"a"})",
         TokenResponse{"a", std::nullopt, 0, std::nullopt}},
        {"nulls count as absent", R"({"access_token":"a","refresh_token":null,"id_token":null})",
         TokenResponse{"a", std::nullopt, 0, std::nullopt}},
        {"scope twice", R"({"access_token":"a","scope":"x","scope":"y","expires_in":1})",
         TokenResponse{"a", std::nullopt, 1, std::nullopt}},
        {"unread keys repeated at every depth",
         R"({"ext":{"k":1,"k":2},"access_token":"a","ext":[{"j":1,"j":2}],"token_type":"B",)"
         R"("token_type":"b"})",
         TokenResponse{"a", std::nullopt, 0, std::nullopt}},
        {"access_token twice", R"({"access_token":"a","access_token":"a"})", std::nullopt},
        {"refresh_token twice", R"({"access_token":"a","refresh_token":"r","refresh_token":null})",
         std::nullopt},
        {"expires_in twice", R"({"expires_in":1,"access_token":"a","expires_in":1})", std::nullopt},
        {"id_token twice", R"({"id_token":"i","access_token":"a","id_token":"j"})", std::nullopt},
        {"no access token", R"({"refresh_token":"r"})", std::nullopt},
        {"negative expires_in", R"({"access_token":"a","expires_in":-1})", std::nullopt},
        {"fractional expires_in", R"({"access_token":"a","expires_in":1.5})", std::nullopt},
        {"not an object", R"(["access_token"])", std::nullopt},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_token_response(c.body)), describe(c.expected));
    }
}

}  // namespace
}  // namespace corvale::auth
