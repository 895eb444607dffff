/*
 * Checks parsing, ordering and refusal of semantic versions against tables of texts. Neighbours in
 * a rising list must compare both ways, and spellings that differ by a leading v or build metadata
 * must come out equal. Malformed texts must give nullopt.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace corvale::update {
namespace {

// Numeric parts compare as numbers: beta.2 stands below beta.11 and 0.0.2 below 0.0.10, where a
// text comparison would turn both around. The last major is 2^64 - 1.
TEST(SemanticVersion, OrdersByPrecedenceWithPreReleasesBelowTheirRelease) {
    // Each version is below the next one.
    const std::vector<std::string> ascending = {
        "0.0.1-alpha",
        "0.0.1-alpha.1",
        "0.0.1-alpha.beta",
        "0.0.1-beta",
        "0.0.1-beta.2",
        "0.0.1-beta.11",
        "0.0.1-rc.1",
        "0.0.1",
        "0.0.2-0",
        "0.0.2",
        "0.0.10",
        "0.1.0",
        "1.0.0-x-y.1",
        "1.0.0",
        "2.0.0",
        "10.0.0",
        "18446744073709551615.0.0",
    };
    // Stops one short, since each step reads entry i + 1.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        const auto lower = parse_semantic_version(ascending[i]);
        const auto higher = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_TRUE(*lower < *higher);
        EXPECT_TRUE(*higher > *lower);
    }
}

TEST(SemanticVersion, LeadingVAndBuildMetadataDoNotChangeTheVersion) {
    const auto plain = parse_semantic_version("1.2.3-rc.1");
    ASSERT_TRUE(plain);
    for (const std::string text : {"v1.2.3-rc.1", "1.2.3-rc.1+build.5", "v1.2.3-rc.1+20261217"}) {
        SCOPED_TRACE(text);
        const auto version = parse_semantic_version(text);
        ASSERT_TRUE(version);
        EXPECT_TRUE(*version == *plain);
    }
    // The x after the plus must appear in no parsed part.
    const auto parsed = parse_semantic_version("v10.20.30-alpha.7+x");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->major, 10u);
    EXPECT_EQ(parsed->minor, 20u);
    EXPECT_EQ(parsed->patch, 30u);
    EXPECT_EQ(parsed->pre_release, (std::vector<std::string>{"alpha", "7"}));
}

// The major 18446744073709551616 is 2^64, one past the largest value the ordering table accepts,
// so it must be refused rather than wrap to 0.
TEST(SemanticVersion, RefusesTextsThatAreNotSemanticVersions) {
    for (const std::string text : {
             "",
             "v",
             "1",
             "1.2",
             "1.2.3.4",
             "01.2.3",
             "1.02.3",
             "1.2.03",
             "1.2.3-01",
             "1.2.3-",
             "1.2.3-a..b",
             "1.2.3+",
             "1.2.3+a..b",
             "1.2.3-a_b",
             "V1.2.3",
             "vv1.2.3",
             " 1.2.3",
             "1.2.3 ",
             "1.-2.3",
             "1.2.x",
             "18446744073709551616.0.0",
             "1.2.3-beta+b+c",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_semantic_version(text), std::nullopt);
    }
}

}  // namespace
}  // namespace corvale::update
