#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace corvale::types {

// One audit_log row: a mutation the system carried out.
struct AuditEvent {
    std::int64_t id = 0;
    std::string at;
    std::optional<std::string> account_alias;
    std::optional<std::string> provider;  // the stored text, not interpreted
    std::string action;
    bool success = false;
    std::optional<std::string> error_category;

    bool operator==(const AuditEvent&) const = default;
};

// One confirmations row: a mutation awaiting the user's approval.
struct Confirmation {
    std::int64_t id = 0;
    std::string created_at;
    std::optional<std::string> account_id;
    std::string action;
    std::optional<std::string> detail;
    std::string status;  // "pending", "approved" or "denied"

    bool operator==(const Confirmation&) const = default;
};

// Field-order JSON with every key present and null for an absent value.
json::Ordered to_json(const AuditEvent& event);
json::Ordered to_json(const Confirmation& confirmation);

}  // namespace corvale::types
