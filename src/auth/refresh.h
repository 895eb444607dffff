#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "auth/token_response.h"
#include "net/http_client.h"

namespace corvale::auth {

// Why a refresh failed; reconsent is true when only a new sign-in can help.
struct RefreshFailure {
    std::string message;
    bool reconsent = false;
};

// A refreshed access token and the lifetime the endpoint stated for it.
struct RefreshedToken {
    std::string access_token;
    std::uint64_t expires_in = 0;
};

using RefreshResult = std::expected<RefreshedToken, RefreshFailure>;

// Refreshes a Google access token with a client made for this request alone; blocks; never throws
// for network failures; any thread.
RefreshResult google_access_token(const OAuthConfig& config, const std::string& refresh_token);
// Refreshes a Microsoft access token (no client secret) with a client made for this request alone;
// blocks; never throws for network failures; any thread.
RefreshResult microsoft_access_token(const OAuthConfig& config, const std::string& refresh_token);

// Judges a token endpoint's reply: a 2xx TokenResponse gives the token, any other status
// "token refresh failed ({status} {reason}): {body}" (reconsent for 400 and 401); never throws.
RefreshResult refresh_response(const net::HttpResponse& reply);
// Judges the outcome of a token request, with or without a reply; never throws.
RefreshResult refresh_outcome(const net::HttpResult& outcome);
// The failure for a request that got no reply: the client's description, no reconsent.
RefreshFailure send_error(const net::TransportError& error);

}  // namespace corvale::auth
