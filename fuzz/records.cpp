// The record readers a client's arguments go through: Permissions and DraftInput from any JSON
// value (failures are Error, nothing else), and EmailAddress::parse from any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "common/check.h"
#include "json/json.h"
#include "types/account.h"
#include "types/message.h"

using corvale::fuzz::require;
namespace json = corvale::json;
namespace types = corvale::types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const types::EmailAddress address = types::EmailAddress::parse(text);
    // The address parser has no failure result, so every text yields an address; a missing name
    // must be absent rather than an empty string.
    require(!address.name || !address.name->empty(), "a name is never empty when present");
    const std::optional<json::Value> address_json =
        json::parse(json::write_compact(types::to_json(address)));
    require(address_json && address_json->is_object(), "an address is written as an object");

    const std::optional<json::Value> value = json::parse(text);
    if (!value) {
        return 0;
    }
    // Only the project's own error counts as a refusal. Any other exception escapes and is
    // reported, including a broken property, which derives from std::logic_error.
    try {
        const types::Permissions permissions = types::read_permissions(*value);
        require(types::read_permissions(json::Value(types::to_json(permissions))) == permissions,
                "written permissions read back the same");
    } catch (const corvale::Error&) {
    }
    // A separate try block lets the draft reader see the value even when the permissions reader
    // has refused it.
    try {
        types::read_draft_input(*value);
    } catch (const corvale::Error&) {
    }
    return 0;
}
