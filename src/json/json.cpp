/*
 * Wraps the JSON library: it writes values, reads text strictly and words the messages for values
 * of the wrong kind. Parsing goes through parse_checked, which refuses stray bytes and deep
 * nesting before the library sees the text, and parse_with turns its Error into an empty optional.
 * The two readers that refuse repeated keys pass along a callback that watches the keys, and drop
 * the finished value if one was repeated. The template helpers serve Value and Ordered alike, so
 * both follow the same rules.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "base/error.h"

namespace corvale::json {
namespace {

constexpr int k_indent = 2;
constexpr std::size_t k_max_depth = 128;

template <typename Json>
std::string write(const Json& value, int indent) {
    try {
        // A negative indent gives the form on one line. The false leaves non-ASCII characters
        // unescaped, and the replace handler puts U+FFFD where the text is not valid UTF-8.
        return value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        // Unreachable with the replace handler; kept so that writing never throws.
        return "null";
    }
}

// Rejects input nested deeper than k_max_depth before the parser builds anything,
// so hostile input cannot make the parser or the destructor do unbounded work.
bool nesting_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside a string are text and do not count, so "[[[" in quotes leaves the depth
        // as it was. The character after a backslash is passed over, or an escaped quote would
        // seem to end the string.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // The depth is raised before the test, so 128 open brackets pass and the 129th is
                // refused.
                if (++depth > k_max_depth) {
                    return false;
                }
                break;
            case ']':
            case '}':
                // A surplus closing bracket is left for the parser to report; without this test
                // the unsigned depth would wrap around from 0. Mismatched pairs such as [} are the
                // parser's to find as well.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return true;
}

// The parser skips a leading byte order mark and stops at a NUL byte as if the input
// ended there; neither belongs in exactly one JSON value, so both are refused here.
bool has_stray_bytes(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
}

// Throws Error with the reason the text is not exactly one JSON value.
template <typename Json>
Json parse_checked(std::string_view text, typename Json::parser_callback_t callback = nullptr) {
    if (has_stray_bytes(text)) {
        throw Error("byte order mark or NUL byte in JSON text");
    }
    if (!nesting_within_limit(text)) {
        throw Error("recursion limit exceeded");
    }
    try {
        // The last argument lets the library throw. Text left after the value is an error too, so
        // "1 2" is refused.
        return Json::parse(text.begin(), text.end(), std::move(callback), true);
    } catch (const nlohmann::json::exception& e) {
        // The library's messages start with its own tag, e.g. "[json.exception.parse_error.101] ".
        std::string_view message = e.what();
        if (message.starts_with('[')) {
            if (const auto end = message.find("] "); end != std::string_view::npos) {
                message.remove_prefix(end + 2);
            }
        }
        // The view points into the exception's own text, so it is copied while the exception is
        // still alive.
        throw Error(std::string(message));
    }
}

template <typename Json>
std::optional<Json> parse_with(std::string_view text,
                               typename Json::parser_callback_t callback = nullptr) {
    try {
        return parse_checked<Json>(text, std::move(callback));
    } catch (const Error&) {
        // The reason is lost here; parse_or_throw is the way to keep it.
        return std::nullopt;
    }
}

std::string describe_float(double number) {
    if (std::isnan(number)) {
        return "NaN";
    }
    if (std::isinf(number)) {
        return number > 0 ? "inf" : "-inf";
    }
    // Shortest text that reads back as the same number, never in exponent form;
    // a whole number keeps a ".0" so that it reads as floating point.
    char buffer[400];
    // In fixed form the largest double has 309 digits and the smallest ones need about 326
    // characters, so the buffer holds any finite double; std::to_string is only a fallback.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(number);
    // The number 1e21 is written as 1000000000000000000000.0, and 2.5 stays 2.5.
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

std::string write_compact(const Value& value) {
    return write(value, -1);
}

std::string write_compact(const Ordered& value) {
    return write(value, -1);
}

std::string write_pretty(const Value& value) {
    return write(value, k_indent);
}

std::string write_pretty(const Ordered& value) {
    return write(value, k_indent);
}

std::optional<Value> parse(std::string_view text) {
    return parse_with<Value>(text);
}

std::optional<Ordered> parse_ordered(std::string_view text) {
    return parse_with<Ordered>(text);
}

Value parse_or_throw(std::string_view text) {
    return parse_checked<Value>(text);
}

std::optional<Value> parse_unique_keys(std::string_view text) {
    // One set of seen keys per object being read, innermost last.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, Value& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!open_objects.empty()) {
                    open_objects.pop_back();
                }
                break;
            case nlohmann::json::parse_event_t::key:
                // insert reports false for a key already in the innermost set, so {"a":1,"a":2} is
                // refused while {"a":{"a":1}} passes.
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    repeated = true;
                }
                break;
            default:
                break;
        }
        // Returning true keeps the element: a repeat is only noted here, and the text is still
        // read to its end.
        return true;
    };
    // The parser works on a copy of the lambda, but the captures are references, so the flag it
    // sets is the one tested below.
    auto value = parse_with<Value>(text, callback);
    if (repeated) {
        return std::nullopt;
    }
    return value;
}

std::optional<Value> parse_unique_listed(std::string_view text,
                                         std::initializer_list<std::string_view> listed) {
    // Depth of the object or array being read: 1 inside the top level.
    int depth = 0;
    bool top_is_object = false;
    std::set<std::string, std::less<>> seen;
    bool repeated = false;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, Value& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                // Tested before the depth is raised, so only an object that opens at depth 0 sets
                // it.
                top_is_object = top_is_object || depth == 0;
                ++depth;
                break;
            case nlohmann::json::parse_event_t::array_start:
                ++depth;
                break;
            case nlohmann::json::parse_event_t::object_end:
            case nlohmann::json::parse_event_t::array_end:
                --depth;
                break;
            case nlohmann::json::parse_event_t::key:
                // Only keys of the top-level object count. With "id" listed, {"id":1,"id":2} is
                // refused, while {"x":1,"x":2} and {"a":{"id":1,"id":2}} pass.
                if (depth == 1 && top_is_object) {
                    const std::string& key = parsed.get_ref<const std::string&>();
                    const bool is_listed =
                        std::find(listed.begin(), listed.end(), key) != listed.end();
                    if (is_listed && !seen.insert(key).second) {
                        repeated = true;
                    }
                }
                break;
            default:
                break;
        }
        return true;
    };
    auto value = parse_with<Value>(text, callback);
    if (repeated) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> low_u32(const Value& value) {
    if (value.is_number_unsigned()) {
        // The cast keeps the value modulo 2^32, so 4294967297 gives 1 and not an empty result.
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    // The parser stores a non-negative integer as unsigned, but a value built from a C++ int is
    // signed, so both kinds are taken. Negative numbers and floating-point ones, 3.0 included,
    // give nothing.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Value::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_float:
            return "floating point `" + describe_float(value.get<double>()) + "`";
        case Value::value_t::string:
            // The compact writer adds the quotes and escapes, so the string's limits stay visible
            // inside the message.
            return "string " + write_compact(value);
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "byte array";
        case Value::value_t::discarded:
            // The only case that leaves the switch without returning; it gets the text after it.
            break;
    }
    return "unit value";
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

}  // namespace corvale::json
