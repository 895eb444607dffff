/*
 * Checks which claim of an ID token's payload is taken as the email and when none is, with one
 * table of tokens run by one test. The signature plays no part: the tokens carry a dummy one or
 * none.
 */
#include "auth/id_token.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/base64url.h"

namespace corvale::auth {
namespace {

// The payload goes in unpadded; cases that need padding or a missing part build their text by
// hand.
std::string token(const std::string& payload) {
    return "eyJhbGciOiJub25lIn0." + net::encode_base64url(payload, false) + ".sig";
}

struct IdTokenCase {
    std::string name;
    std::string token;
    std::optional<std::string> expected;
};

TEST(IdTokenTest, ReadsTheFirstTextClaimOfEmailPreferredUsernameAndUpn) {
    // Order in the JSON does not matter: the first case lists upn first, yet email wins. A null
    // claim is passed over, but a wrong type or a repeat under one of the three names gives no
    // result, as with upn 5 beside a good email. The 13 bytes of {"upn":"a@b"} are no multiple of
    // 3, so that payload really carries padding.
    const std::vector<IdTokenCase> cases = {
        {"email first", token(R"({"upn":"u@x","email":"e@x","preferred_username":"p@x"})"), "e@x"},
        {"null email", token(R"({"email":null,"preferred_username":"p@x","upn":"u@x"})"), "p@x"},
        {"upn only", token(R"({"upn":"u@x","name":"U"})"), "u@x"},
        {"no signature part", "h." + net::encode_base64url(R"({"email":"e@x"})", false), "e@x"},
        {"none of the three", token(R"({"name":"U"})"), std::nullopt},
        {"a number under upn", token(R"({"email":"e@x","upn":5})"), std::nullopt},
        {"an object under preferred_username", token(R"({"preferred_username":{}})"), std::nullopt},
        {"payload not JSON", token("not json"), std::nullopt},
        {"payload an array", token(R"(["e@x"])"), std::nullopt},
        {"repeated claim", token(R"({"email":"a@x","email":"b@x"})"), std::nullopt},
        {"repeated unread claims",
         token(R"({"aud":"a","upn":"u@x","aud":"b","x":{"k":1,"k":2},"x":[]})"), "u@x"},
        {"no dot", net::encode_base64url(R"({"email":"e@x"})", false), std::nullopt},
        {"padded payload", "h." + net::encode_base64url(R"({"upn":"a@b"})", true) + ".s",
         std::nullopt},
        {"standard alphabet", "h.eyJ1cG4iOiJhQGIifQ+/.s", std::nullopt},
        {"empty", "", std::nullopt},
        {"empty payload", "h..s", std::nullopt},
    };
    for (const IdTokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(email_from_id_token(c.token), c.expected);
    }
}

}  // namespace
}  // namespace corvale::auth
