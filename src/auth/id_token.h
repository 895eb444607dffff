#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvale::auth {

// Returns the address in an id token's payload claims (email, else preferred_username, else upn),
// or none when the payload is no unpadded base64url JSON object with text claims. The signature
// is not checked. Never throws.
std::optional<std::string> email_from_id_token(std::string_view id_token);

}  // namespace corvale::auth
