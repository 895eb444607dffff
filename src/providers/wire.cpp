/*
 * Moves typed values out of a parsed reply into a record's fields. Each reader finds its key,
 * checks the JSON type and reports a misfit by returning false. The readers that take a Presence
 * leave out untouched when the key is absent, so a default set beforehand survives; those that
 * take a std::optional clear it instead. A text that has been read is gone from the parsed value,
 * so a key should be read once.
 */
#include "providers/wire.h"

namespace corvale::providers::wire {

json::Value* member(json::Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    // The pointer leads into the object itself, so it holds only while the object lives and is not
    // changed.
    return it == object.end() ? nullptr : &*it;
}

bool read_text(json::Value& object, std::string_view key, Presence presence, std::string& out) {
    json::Value* value = member(object, key);
    if (value == nullptr) {
        return presence != Presence::Required;
    }
    // A null is no string, so it fails here whatever the presence; the std::optional overload
    // takes null as none.
    if (!value->is_string()) {
        return false;
    }
    out = std::move(value->get_ref<std::string&>());
    return true;
}

bool read_text(json::Value& object, std::string_view key, std::optional<std::string>& out) {
    json::Value* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        out.reset();
        return true;
    }
    if (!value->is_string()) {
        return false;
    }
    out = std::move(value->get_ref<std::string&>());
    return true;
}

bool read_bool(json::Value& object, std::string_view key, Presence presence, bool& out) {
    json::Value* value = member(object, key);
    if (value == nullptr) {
        return presence != Presence::Required;
    }
    if (!value->is_boolean()) {
        return false;
    }
    out = value->get<bool>();
    return true;
}

bool read_u64(json::Value& object, std::string_view key, Presence presence, std::uint64_t& out) {
    json::Value* value = member(object, key);
    if (value == nullptr) {
        return presence != Presence::Required;
    }
    // The parser stores non-negative integers as unsigned; negatives and fractions are not.
    if (!value->is_number_unsigned()) {
        return false;
    }
    out = value->get<std::uint64_t>();
    return true;
}

bool read_u64(json::Value& object, std::string_view key, std::optional<std::uint64_t>& out) {
    json::Value* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        out.reset();
        return true;
    }
    if (!value->is_number_unsigned()) {
        return false;
    }
    out = value->get<std::uint64_t>();
    return true;
}

bool read_text_list(json::Value& object, std::string_view key, Presence presence,
                    std::vector<std::string>& out) {
    // One misfit fails the list: ["a", 1] stops at the second element, when out already holds "a".
    return read_list(object, key, presence, out, [](json::Value& element, std::string& text) {
        if (!element.is_string()) {
            return false;
        }
        text = std::move(element.get_ref<std::string&>());
        return true;
    });
}

}  // namespace corvale::providers::wire
