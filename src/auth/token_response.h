#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::auth {

// A token endpoint's JSON reply; keys it does not name are ignored.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;  // a JSON null counts as absent
    std::uint64_t expires_in = 0;              // seconds; 0 when absent
    std::optional<std::string> id_token;       // a JSON null counts as absent
};

// The published token endpoints; requests go through net::endpoint_url.
inline constexpr std::string_view k_google_token_url = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view k_microsoft_token_url =
    "https://login.microsoftonline.com/common/oauth2/v2.0/token";
inline constexpr std::string_view k_microsoft_scope =
    "openid profile offline_access Mail.ReadWrite";

// The text every undecodable token reply is reported with.
inline constexpr std::string_view k_decoding_error = "error decoding response body";

// Reads a token endpoint's reply body (one JSON object with a string access_token, a
// non-negative integer expires_in, ...); returns none when it does not fit or names one of its
// four keys twice (other keys, repeated or not, are ignored); never throws.
std::optional<TokenResponse> read_token_response(std::string_view body);

}  // namespace corvale::auth
