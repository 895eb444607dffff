#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace corvale::types {

enum class Provider { Gmail, Microsoft, Imap };

enum class AccountStatus {
    Connected,
    NeedsReconnect,
    PermissionMissing,
    AdminApprovalRequired,
    ProviderRateLimited,
    ProviderUnavailable,
    UnknownError,
};

// "gmail", "microsoft", "imap": the stored and JSON text.
std::string_view to_text(Provider provider);
// "Gmail", "Microsoft", "Imap".
std::string_view debug_name(Provider provider);
// The provider whose text equals the given text exactly, or none.
std::optional<Provider> provider_from_str(std::string_view text);

// "connected", "needs_reconnect", ...: the stored and JSON text.
std::string_view to_text(AccountStatus status);
// "Connected", "NeedsReconnect", ...
std::string_view debug_name(AccountStatus status);
// The status whose text equals the given text exactly (case-sensitive, untrimmed), or none.
std::optional<AccountStatus> account_status_from_str(std::string_view text);

struct Permissions {
    bool read = true;
    bool modify = false;
    bool send = false;
    bool attachments = false;

    bool operator==(const Permissions&) const = default;
};

struct ConnectedAccount {
    std::string id;
    Provider provider = Provider::Gmail;
    std::string alias;
    std::string email;
    std::optional<std::string> display_name;
    bool enabled = true;
    Permissions permissions;
    AccountStatus status = AccountStatus::Connected;

    bool operator==(const ConnectedAccount&) const = default;
};

// Field-order JSON; convert to json::Value for the sorted form.
json::Ordered to_json(const Permissions& permissions);
json::Ordered to_json(const ConnectedAccount& account);

// Reads permissions from an object of four booleans or an array of four;
// throws corvale::Error with the reader's message ("missing field `read`", ...).
Permissions read_permissions(const json::Value& value);

}  // namespace corvale::types
