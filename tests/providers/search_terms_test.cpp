/*
 * Checks the parts of query building that do not depend on one mail service. Text fields become an
 * ordered list of terms, the limit is brought into range, and a list of strings is joined with a
 * separator.
 */
#include "providers/search_terms.h"

#include <gtest/gtest.h>

namespace corvale::providers {
namespace {

TEST(TextTerms, FreeTextSkippedOnlyWhenEmptyOtherTermsWheneverPresent) {
    struct Case {
        const char* name;
        types::MailSearchQuery query;
        std::vector<std::string> terms;
    };
    types::MailSearchQuery all;
    all.query = "budget";
    // The space is kept without quoting, giving "from:a b" as one term.
    all.from = "a b";
    all.to = "c@x";
    all.subject = "Q1";
    all.since = "2026-01-01";  // dates and flags are each service's own terms
    all.unread_only = true;
    types::MailSearchQuery empty_values;
    // Free text has no prefix, so nothing of it would remain; the other fields still give their
    // bare prefixes.
    empty_values.query = "";
    empty_values.from = "";
    empty_values.to = "";
    empty_values.subject = "";
    types::MailSearchQuery spaces;
    spaces.query = "  ";
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"all in order", all, {"budget", "from:a b", "to:c@x", "subject:Q1"}},
        {"empty values", empty_values, {"from:", "to:", "subject:"}},
        {"spaces are not empty", spaces, {"  "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_terms(c.query), c.terms);
    }
}

TEST(ClampedLimit, DefaultsToTwentyAndStaysWithinOneToHundred) {
    // The last value is the largest a 32-bit limit can hold.
    const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> cases = {
        {std::nullopt, 20}, {0, 1}, {1, 1}, {100, 100}, {101, 100}, {4294967295u, 100}};
    for (const auto& [limit, expected] : cases) {
        // 9999 only labels the missing limit in a failure message.
        SCOPED_TRACE(limit.value_or(9999));
        types::MailSearchQuery query;
        query.limit = limit;
        EXPECT_EQ(clamped_limit(query), expected);
    }
}

TEST(Join, SeparatorOnlyBetweenItems) {
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    // An empty item keeps its place and both separators.
    EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
}

}  // namespace
}  // namespace corvale::providers
