#pragma once

#include <functional>
#include <string>

namespace corvale::auth {

// The outcome of a sign-in: the address as the provider reports it and the refresh token.
struct ConnectedIdentity {
    std::string email;
    std::string refresh_token;
};

// Receives a sign-in's consent address just before the browser is asked to open it, so a front
// end can offer it to a user whose browser did not open; called on the sign-in's thread.
using ConsentUrlSink = std::function<void(const std::string& url)>;

}  // namespace corvale::auth
