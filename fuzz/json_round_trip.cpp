// The JSON reader and writers: whatever the reader accepts, each writer's text reads back as the
// same value, and any text written as a JSON string comes back as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "common/check.h"
#include "json/json.h"

using corvale::fuzz::require;
namespace json = corvale::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<json::Value> value = json::parse(text);
    const std::optional<json::Ordered> ordered = json::parse_ordered(text);
    // This agreement is also what allows the ordered value to be dereferenced below after testing
    // only the plain one.
    require(value.has_value() == ordered.has_value(), "both readers accept the same texts");
    // A refusal here checks nothing, since a text such as {"a":1,"a":2} may still be accepted by
    // the other readers. Acceptance, though, requires that they accept it too.
    if (const std::optional<json::Value> unique = json::parse_unique_keys(text)) {
        require(value && *unique == *value, "a text without repeated keys reads the same");
    }
    if (value) {
        // Converting to the plain type compares the members; for a repeated key, both readers must
        // have kept the same value.
        require(json::Value(*ordered) == *value, "both readers keep the same members");
        for (const std::string& written :
             {json::write_compact(*value), json::write_pretty(*value)}) {
            const std::optional<json::Value> back = json::parse(written);
            require(back && *back == *value, "written text reads back as the same value");
        }
        const std::optional<json::Ordered> back =
            json::parse_ordered(json::write_compact(*ordered));
        require(back && *back == *ordered, "written ordered text reads back in the same order");
        // The description is dropped; the call only has to cope with any accepted value.
        json::describe(*value);
    }

    // The raw input becomes a string value even when it is not JSON or not valid UTF-8.
    const json::Value string_value = std::string(text);
    const std::optional<json::Value> string_back = json::parse(json::write_compact(string_value));
    require(string_back && string_back->is_string() &&
                corvale::is_valid_utf8(string_back->get<std::string>()),
            "any text is written as a valid JSON string");
    if (corvale::is_valid_utf8(text)) {
        // Equality is asked only for valid input, because the writer replaces invalid bytes and
        // the text then reads back changed.
        require(*string_back == string_value, "valid UTF-8 is written unchanged");
    }
    return 0;
}
