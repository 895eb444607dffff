/*
 * Converts providers, account statuses and permission flags between their enum or struct form and
 * text or JSON. Constant tables drive the work: the same rows serve both directions, so a written
 * text reads back as the enumerator it came from. Permissions use a table of member pointers,
 * whose order sets the order of the written keys, the positions in the array form and which
 * missing field is reported first. Parsing text answers none for an unknown word, while reading
 * JSON throws.
 */
#include "types/account.h"

#include <array>
#include <utility>

#include "base/error.h"

namespace corvale::types {
namespace {

// One enumerator with its stored text form and its debug name.
template <typename Enum>
struct Named {
    Enum value;
    std::string_view text;
    std::string_view debug;
};

// The second column is what the database stores, so changing a text here makes existing rows with
// the old one unrecognisable. A new enumerator needs its own row and a larger array size.
constexpr std::array<Named<Provider>, 3> k_providers = {{
    {Provider::Gmail, "gmail", "Gmail"},
    {Provider::Microsoft, "microsoft", "Microsoft"},
    {Provider::Imap, "imap", "Imap"},
}};

constexpr std::array<Named<AccountStatus>, 7> k_statuses = {{
    {AccountStatus::Connected, "connected", "Connected"},
    {AccountStatus::NeedsReconnect, "needs_reconnect", "NeedsReconnect"},
    {AccountStatus::PermissionMissing, "permission_missing", "PermissionMissing"},
    {AccountStatus::AdminApprovalRequired, "admin_approval_required", "AdminApprovalRequired"},
    {AccountStatus::ProviderRateLimited, "provider_rate_limited", "ProviderRateLimited"},
    {AccountStatus::ProviderUnavailable, "provider_unavailable", "ProviderUnavailable"},
    {AccountStatus::UnknownError, "unknown_error", "UnknownError"},
}};

// Returns a reference into the table passed in. The callers pass constants made of string
// literals, so the views they hand out stay valid for the whole program.
template <typename Table, typename Enum>
const auto& entry_of(const Table& table, Enum value) {
    for (const auto& entry : table) {
        if (entry.value == value) {
            return entry;
        }
    }
    // Every enumerator has a row; an out-of-range value cast from an integer falls back to the
    // first.
    return table.front();
}

// The match is exact and case-sensitive: "gmail" gives Provider::Gmail, while "Gmail" or an empty
// text gives none.
template <typename Table>
auto from_text(const Table& table, std::string_view text)
    -> std::optional<decltype(table.front().value)> {
    for (const auto& entry : table) {
        if (entry.text == text) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// The four permission flags in their field order.
constexpr std::array<std::pair<std::string_view, bool Permissions::*>, 4> k_permission_fields = {{
    {"read", &Permissions::read},
    {"modify", &Permissions::modify},
    {"send", &Permissions::send},
    {"attachments", &Permissions::attachments},
}};

// Numbers and strings are refused, so 1 or "true" never counts as a set flag.
bool read_flag(const json::Value& value) {
    if (!value.is_boolean()) {
        throw Error(json::invalid_type(value, "a boolean"));
    }
    return value.get<bool>();
}

}  // namespace

std::string_view to_text(Provider provider) {
    return entry_of(k_providers, provider).text;
}

std::string_view debug_name(Provider provider) {
    return entry_of(k_providers, provider).debug;
}

std::optional<Provider> provider_from_str(std::string_view text) {
    return from_text(k_providers, text);
}

std::string_view to_text(AccountStatus status) {
    return entry_of(k_statuses, status).text;
}

std::string_view debug_name(AccountStatus status) {
    return entry_of(k_statuses, status).debug;
}

std::optional<AccountStatus> account_status_from_str(std::string_view text) {
    return from_text(k_statuses, text);
}

json::Ordered to_json(const Permissions& permissions) {
    json::Ordered out = json::Ordered::object();
    for (const auto& [key, member] : k_permission_fields) {
        out[std::string(key)] = permissions.*member;
    }
    return out;
}

json::Ordered to_json(const ConnectedAccount& account) {
    json::Ordered out = json::Ordered::object();
    out["id"] = account.id;
    out["provider"] = to_text(account.provider);
    out["alias"] = account.alias;
    out["email"] = account.email;
    // Without a display name the key is left out altogether, not written as null.
    if (account.display_name) {
        out["displayName"] = *account.display_name;
    }
    out["enabled"] = account.enabled;
    out["permissions"] = to_json(account.permissions);
    out["status"] = to_text(account.status);
    return out;
}

// Accepts an object keyed by flag name or an array of exactly four booleans in table order.
// Anything else throws, and no flag falls back to a default.
Permissions read_permissions(const json::Value& value) {
    Permissions permissions;
    if (value.is_object()) {
        // Members come in byte order of their names, so a wrong value under
        // "attachments" is reported before one under "read".
        std::array<bool, 4> seen{};
        for (const auto& [key, member_value] : value.items()) {
            // A key that matches no table row is ignored, whatever its value.
            for (std::size_t i = 0; i < k_permission_fields.size(); ++i) {
                if (key == k_permission_fields[i].first) {
                    permissions.*k_permission_fields[i].second = read_flag(member_value);
                    seen[i] = true;
                }
            }
        }
        // Runs after all members were read, so a wrong type is reported ahead of a missing field.
        // For an object with only "read" and "send", the first gap is index 1 and the error names
        // "modify".
        for (std::size_t i = 0; i < k_permission_fields.size(); ++i) {
            if (!seen[i]) {
                throw Error(json::missing_field(k_permission_fields[i].first));
            }
        }
        return permissions;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < k_permission_fields.size(); ++i) {
            // Length is tested as each element is reached: [true, false] fails at i = 2 with
            // length 2, but [true, 1] fails on the type of its second element first.
            if (i >= value.size()) {
                throw Error(json::invalid_length(i, "struct Permissions with 4 elements"));
            }
            permissions.*k_permission_fields[i].second = read_flag(value[i]);
        }
        // Surplus elements are noticed only once the first four have passed as booleans; the error
        // carries the full length, such as 5.
        if (value.size() > k_permission_fields.size()) {
            throw Error(json::invalid_length(value.size(), "fewer elements in array"));
        }
        return permissions;
    }
    throw Error(json::invalid_type(value, "struct Permissions"));
}

}  // namespace corvale::types
