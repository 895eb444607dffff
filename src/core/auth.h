#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "net/http_client.h"

namespace corvale::auth {

// A token endpoint's JSON reply; keys it does not name are ignored.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;  // a JSON null counts as absent
    std::uint64_t expires_in = 0;              // seconds; 0 when absent
    std::optional<std::string> id_token;       // a JSON null counts as absent
};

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

// The published token endpoints; requests go through net::endpoint_url.
inline constexpr std::string_view k_google_token_url = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view k_microsoft_token_url =
    "https://login.microsoftonline.com/common/oauth2/v2.0/token";
inline constexpr std::string_view k_microsoft_scope =
    "openid profile offline_access Mail.ReadWrite";

// The text every undecodable token reply is reported with.
inline constexpr std::string_view k_decoding_error = "error decoding response body";

// Reads a token endpoint's reply body (one JSON object with a string access_token, a
// non-negative integer expires_in, ...); returns none when it does not fit; never throws.
std::optional<TokenResponse> read_token_response(std::string_view body);

// Refreshes a Google access token with a client made for this request alone; blocks; never throws
// for network failures; any thread.
RefreshResult google_access_token(const core::OAuthConfig& config,
                                  const std::string& refresh_token);
// Refreshes a Microsoft access token (no client secret) with a client made for this request alone;
// blocks; never throws for network failures; any thread.
RefreshResult microsoft_access_token(const core::OAuthConfig& config,
                                     const std::string& refresh_token);

// Judges a token endpoint's reply: a 2xx TokenResponse gives the token, any other status
// "token refresh failed ({status} {reason}): {body}" (reconsent for 400 and 401); never throws.
RefreshResult refresh_response(const net::HttpResponse& reply);
// Judges the outcome of a token request, with or without a reply; never throws.
RefreshResult refresh_outcome(const net::HttpResult& outcome);
// The failure for a request that got no reply: the client's description, no reconsent.
RefreshFailure send_error(const net::TransportError& error);

}  // namespace corvale::auth
