#pragma once

#include <string>

#include "types/account.h"

namespace corvale::types {

// The origin behind a local message identifier: which provider message of which account.
struct ProviderRef {
    Provider provider = Provider::Gmail;
    std::string account_id;
    std::string provider_message_id;

    bool operator==(const ProviderRef&) const = default;
};

}  // namespace corvale::types
