#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvale::json {

// A parsed or built JSON value whose objects keep their members in ascending
// byte order at every depth: the form the command-line program writes.
using Value = nlohmann::json;
// A JSON value whose objects keep their members in insertion order: the
// records' field order, the form the desktop program and provider requests use.
using Ordered = nlohmann::ordered_json;

// Compact text (no white space). Invalid UTF-8 inside strings becomes U+FFFD; never throws.
std::string write_compact(const Value& value);
std::string write_compact(const Ordered& value);
// Two-space indented text, same escaping rules as write_compact; never throws.
std::string write_pretty(const Value& value);
std::string write_pretty(const Ordered& value);

// Exactly one JSON value, optionally surrounded by white space. A repeated key
// keeps its last value; nesting deeper than 128 levels fails. Returns none on any failure.
std::optional<Value> parse(std::string_view text);
std::optional<Ordered> parse_ordered(std::string_view text);
// As parse, but a failure throws corvale::Error with the parser's message.
Value parse_or_throw(std::string_view text);

// As parse, but an object that names one key twice also fails. Provider replies
// are read this way because a repeated key makes them ambiguous.
std::optional<Value> parse_unique_keys(std::string_view text);

// As parse, but a top-level object that names one of the listed keys twice fails; repeats of
// any other key, and of keys inside nested values, keep their last value. Records whose readers
// ignore the keys they do not list are read this way; never throws.
std::optional<Value> parse_unique_listed(std::string_view text,
                                         std::initializer_list<std::string_view> listed);

// Returns a JSON integer that is not negative, reduced to its low 32 bits; none for any other
// value. Never throws.
std::optional<std::uint32_t> low_u32(const Value& value);

// Describes a value for the reader error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"yes\"", "sequence", "map".
std::string describe(const Value& value);

// The reader error texts shared by every record reader.
std::string missing_field(std::string_view key);                             // missing field `{}`
std::string invalid_type(const Value& found, std::string_view expected);     // invalid type: {}, expected {}
std::string invalid_length(std::size_t count, std::string_view expected);    // invalid length {}, expected {}

}  // namespace corvale::json
