/*
 * Writes audit events and confirmations as JSON objects whose keys follow the order of the
 * assignments here. Required fields go straight in, and optional text passes through one shared
 * helper.
 */
#include "types/audit.h"

namespace corvale::types {
namespace {

// An absent text becomes JSON null while a present but empty one stays "", so the two can still be
// told apart.
json::Ordered or_null(const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

}  // namespace

json::Ordered to_json(const AuditEvent& event) {
    json::Ordered out = json::Ordered::object();
    out["id"] = event.id;
    out["at"] = event.at;
    out["accountAlias"] = or_null(event.account_alias);
    out["provider"] = or_null(event.provider);
    out["action"] = event.action;
    out["success"] = event.success;
    out["errorCategory"] = or_null(event.error_category);
    return out;
}

json::Ordered to_json(const Confirmation& confirmation) {
    json::Ordered out = json::Ordered::object();
    out["id"] = confirmation.id;
    out["createdAt"] = confirmation.created_at;
    out["accountId"] = or_null(confirmation.account_id);
    out["action"] = confirmation.action;
    out["detail"] = or_null(confirmation.detail);
    out["status"] = confirmation.status;
    return out;
}

}  // namespace corvale::types
