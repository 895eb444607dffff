#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "providers/provider_error.h"

// Strict readers for the members of provider reply objects. Each returns false when the member
// does not fit, which fails the whole reply; texts are moved out of the parsed value.
namespace corvale::providers::wire {

// How a member may be missing: required (absent fails), defaulted (absent keeps the default,
// null fails) or optional (absent or null give none).
enum class Presence { Required, Defaulted, Optional };

// The member's value, or nullptr when the object lacks it.
json::Value* member(json::Value& object, std::string_view key);

// Reads a text member into out (defaulted or required).
bool read_text(json::Value& object, std::string_view key, Presence presence, std::string& out);
// Reads an optional text member: absent or null give none.
bool read_text(json::Value& object, std::string_view key, std::optional<std::string>& out);
// Reads a boolean member (defaulted or required).
bool read_bool(json::Value& object, std::string_view key, Presence presence, bool& out);
// Reads an unsigned 64-bit member (defaulted or required); negative or fractional numbers fail.
bool read_u64(json::Value& object, std::string_view key, Presence presence, std::uint64_t& out);
// Reads an optional unsigned 64-bit member.
bool read_u64(json::Value& object, std::string_view key, std::optional<std::uint64_t>& out);

// Reads an array member element by element with read_element(json::Value&, T&).
template <typename T, typename ReadElement>
bool read_list(json::Value& object, std::string_view key, Presence presence, std::vector<T>& out,
               ReadElement read_element) {
    json::Value* value = member(object, key);
    if (value == nullptr) {
        return presence != Presence::Required;
    }
    if (value->is_null() && presence == Presence::Optional) {
        return true;
    }
    if (!value->is_array()) {
        return false;
    }
    out.clear();
    out.reserve(value->size());
    for (json::Value& element : *value) {
        T item{};
        if (!read_element(element, item)) {
            return false;
        }
        out.push_back(std::move(item));
    }
    return true;
}

// Reads a list of texts (a JSON array of strings).
bool read_text_list(json::Value& object, std::string_view key, Presence presence,
                    std::vector<std::string>& out);

// Parses a reply body (a repeated key fails) and reads it with read(json::Value&, Record&);
// any failure is unknown_error "error decoding response body".
template <typename Record, typename Read>
ProviderResult<Record> decode_body(std::string_view body, Read read) {
    std::optional<json::Value> value = json::parse_unique_keys(body);
    Record record{};
    if (!value || !read(*value, record)) {
        return std::unexpected(decoding_failure());
    }
    return record;
}

}  // namespace corvale::providers::wire
