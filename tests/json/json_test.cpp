/*
 * Checks the JSON layer in both directions: the text that values are written as, and the texts
 * that parsing takes or refuses. Writing is compared byte for byte, as member order, spacing and
 * escapes all count. A parse function gives an optional that is empty on refusal, so a test
 * asserts that it holds a value before reading it. The last tests check the wording of describe
 * and of the reader's error texts.
 */
#include "json/json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvale::json {
namespace {

// Byte order puts capitals before small letters and non-ASCII last: "Z" is 0x5A, "z" is 0x7A and
// "é" starts with 0xC3.
TEST(JsonWrite, SortedFormOrdersMembersByBytesAtEveryDepth) {
    const auto value = Value::parse(R"({"b":1,"a":{"z":true,"Z":false,"é":null},"A":[]})");
    EXPECT_EQ(write_compact(value), R"({"A":[],"a":{"Z":false,"z":true,"é":null},"b":1})");
}

// Sorting would put "alias" before "id" and "attachments" before "read", so the outer and the
// nested order are both checked.
TEST(JsonWrite, OrderedFormKeepsInsertionOrder) {
    Ordered value;
    value["id"] = "x";
    value["alias"] = "y";
    value["nested"] = Ordered::object();
    value["nested"]["read"] = true;
    value["nested"]["attachments"] = false;
    EXPECT_EQ(write_compact(value),
              R"({"id":"x","alias":"y","nested":{"read":true,"attachments":false}})");
}

TEST(JsonWrite, PrettyFormIndentsByTwoSpaces) {
    const auto value = Value::parse(R"({"b":[1,2],"a":{}})");
    // An empty object stays on one line, and no newline follows the last brace.
    EXPECT_EQ(write_pretty(value), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
    const Value value = std::string("q\" b\\ nl\n tab\t ctl\x01 del\x7f é ☃ \xE2\x80\xA8 /");
    EXPECT_EQ(write_compact(value),
              "\"q\\\" b\\\\ nl\\n tab\\t ctl\\u0001 del\x7f é ☃ \xE2\x80\xA8 /\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
    // The literal is split because a hex escape takes in all hex digits after it, so "\xFFb" would
    // be one escape. The final C3 is a lead byte whose second byte is missing.
    const Value value = std::string(
        "a\xFF"
        "b\xC3");
    EXPECT_EQ(write_compact(value),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    const Ordered ordered = {{"k", std::string("\xFE")}};
    EXPECT_EQ(write_pretty(ordered), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonParse, AcceptsOneValueWithSurroundingWhiteSpace) {
    const auto value = parse(" \t\r\n{\"a\": [1, 2]}\n ");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["a"], Value::array({1, 2}));
}

TEST(JsonParse, RejectsWhatIsNotExactlyOneValue) {
    // Among these are a byte order mark before the value, 1e400, which is beyond a double's range,
    // and a NUL after the value, which stays in the string only because the length 3 is given.
    const std::vector<std::string> cases = {
        "",          "   ",
        "{} {}",     "1 2",
        "[1,]",      "{\"a\":1,}",
        "nul",       "'a'",
        "{\"a\" 1}", "\xEF\xBB\xBF{}",
        "\"\xFF\"",  "01",
        "NaN",       "1e400",
        "[1]x",      std::string("{}\0", 3),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).has_value());
        EXPECT_FALSE(parse_ordered(text).has_value());
        EXPECT_FALSE(parse_unique_keys(text).has_value());
    }
}

TEST(JsonParse, RepeatedKeyKeepsItsLastValue) {
    const auto value = parse(R"({"a":1,"b":2,"a":{"x":3}})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write_compact(*value), R"({"a":{"x":3},"b":2})");
    // In the ordered form "b" keeps the place of its first appearance but takes the value of its
    // last.
    const auto ordered = parse_ordered(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(write_compact(*ordered), R"({"b":3,"a":2})");
}

TEST(JsonParse, UniqueKeysFailsOnAKeyGivenTwiceInOneObject) {
    EXPECT_FALSE(parse_unique_keys(R"({"a":1,"a":1})").has_value());
    EXPECT_FALSE(parse_unique_keys(R"([{"x":{"a":1,"b":2,"a":3}}])").has_value());
    // The same key in sibling or nested objects is not a repetition.
    const auto value = parse_unique_keys(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write_compact(*value), R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})");
}

TEST(JsonParse, UniqueListedFailsOnlyOnAListedKeyGivenTwiceAtTheTop) {
    // "x" is repeated but not listed, and the listed "a" is repeated only below the top, so this
    // passes. The last value wins at both depths: x becomes 3 and the a inside y becomes 2.
    const auto value =
        parse_unique_listed(R"({"a":1,"x":1,"x":{"a":1,"a":2},"y":[{"a":1,"a":2}],"x":3})", {"a"});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write_compact(*value), R"({"a":1,"x":3,"y":[{"a":2}]})");
    EXPECT_FALSE(parse_unique_listed(R"({"x":1,"a":1,"a":1})", {"b", "a"}).has_value());
    // A top level that is no object has no keys to repeat.
    EXPECT_TRUE(parse_unique_listed(R"([{"a":1,"a":2}])", {"a"}).has_value());
    // Broken JSON is refused even when no key is listed.
    EXPECT_FALSE(parse_unique_listed(R"({"a":1)", {}).has_value());
}

std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, NestingLimitIs128Levels) {
    EXPECT_TRUE(parse(nested(128, '[', ']')).has_value());
    EXPECT_FALSE(parse(nested(129, '[', ']')).has_value());
    std::string objects;
    for (int i = 0; i < 129; ++i) {
        objects += "{\"k\":";
    }
    objects += "1" + std::string(129, '}');
    EXPECT_FALSE(parse(objects).has_value());
    EXPECT_FALSE(parse_unique_keys(objects).has_value());
    // Brackets inside strings do not count, escaped quotes included.
    const std::string in_string = "[\"\\\"" + std::string(200, '[') + "\"]";
    // The real depth is 1: a scan that took the escaped quote for the string's end would count 200
    // more levels.
    EXPECT_TRUE(parse(in_string).has_value());
    // Very deep input is refused without recursion trouble.
    EXPECT_FALSE(parse(nested(100000, '[', ']')).has_value());
}

TEST(JsonParse, NumbersKeepTheirKind) {
    // 18446744073709551615 is the largest unsigned 64-bit value; one more no longer fits and
    // becomes a float. 1e2 is a float too, though its value is whole.
    const auto value = parse(
        "[5, -5, 18446744073709551615, -9223372036854775808, 1.5, 1e2, "
        "18446744073709551616, -0]");
    ASSERT_TRUE(value.has_value());
    const auto& a = *value;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[0].get<std::uint64_t>(), 5u);
    // is_number_integer also holds for unsigned values, so the second check is what tells -5 from
    // 5.
    EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
    EXPECT_EQ(a[1].get<std::int64_t>(), -5);
    EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[4].is_number_float());
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_integer());
}

TEST(JsonDescribe, DescribesEachKindOfValue) {
    // Floats are spelled out without an exponent and keep a fraction, so -2e0 gives -2.0 and
    // 1.5e-7 gives 0.00000015.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-7", "integer `-7`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"1.5", "floating point `1.5`"},
        {"1.0", "floating point `1.0`"},
        {"-2e0", "floating point `-2.0`"},
        {"1e21", "floating point `1000000000000000000000.0`"},
        {"0.1", "floating point `0.1`"},
        {"1.5e-7", "floating point `0.00000015`"},
        {R"("yes")", R"(string "yes")"},
        {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto value = parse(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(describe(*value), expected);
    }
}

TEST(JsonReaderErrors, TextsFollowTheirTemplates) {
    EXPECT_EQ(missing_field("read"), "missing field `read`");
    EXPECT_EQ(invalid_type(Value("yes"), "a boolean"),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(invalid_type(Value(nullptr), "a sequence"),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(invalid_length(3, "struct Permissions with 4 elements"),
              "invalid length 3, expected struct Permissions with 4 elements");
}

}  // namespace
}  // namespace corvale::json
