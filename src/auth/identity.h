#pragma once

#include <string>

namespace corvale::auth {

// The outcome of a sign-in: the address as the provider reports it and the refresh token.
struct ConnectedIdentity {
    std::string email;
    std::string refresh_token;
};

}  // namespace corvale::auth
