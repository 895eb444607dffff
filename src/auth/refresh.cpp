/*
 * Trades a refresh token for a new access token at Google's or Microsoft's token endpoint. The
 * provider functions only build the form fields; post_refresh sends them, and refresh_outcome
 * sorts the result into a full reply, a failure status whose body was lost, or no usable reply.
 * Both kinds of status end in refresh_response, which alone can ask for a new sign-in. Failures
 * come back as values in RefreshResult.
 */
#include "auth/refresh.h"

#include <vector>

#include "net/endpoints.h"

namespace corvale::auth {
namespace {

RefreshResult post_refresh(std::string_view published_url, const std::vector<net::Field>& fields) {
    // Each refresh gets a client of its own; the providers' clients never carry token requests.
    net::HttpClient client;
    return refresh_outcome(client.post_form(net::endpoint_url(published_url), fields));
}

}  // namespace

RefreshResult google_access_token(const OAuthConfig& config, const std::string& refresh_token) {
    return post_refresh(k_google_token_url, {
                                                {"client_id", config.google_client_id},
                                                {"client_secret", config.google_client_secret},
                                                {"refresh_token", refresh_token},
                                                {"grant_type", "refresh_token"},
                                            });
}

RefreshResult microsoft_access_token(const OAuthConfig& config, const std::string& refresh_token) {
    return post_refresh(k_microsoft_token_url, {
                                                   {"client_id", config.microsoft_client_id},
                                                   {"grant_type", "refresh_token"},
                                                   {"refresh_token", refresh_token},
                                                   {"scope", std::string(k_microsoft_scope)},
                                               });
}

RefreshResult refresh_response(const net::HttpResponse& reply) {
    // A 2xx reply that does not decode fails without reconsent: the endpoint did not refuse the
    // refresh token, so a new sign-in is not called for.
    if (reply.status >= 200 && reply.status <= 299) {
        std::optional<TokenResponse> response = read_token_response(reply.body);
        if (!response) {
            return std::unexpected(RefreshFailure{std::string(k_decoding_error), false});
        }
        return RefreshedToken{std::move(response->access_token), response->expires_in};
    }
    return std::unexpected(RefreshFailure{
        "token refresh failed (" + net::status_text(reply.status) + "): " + reply.body,
        reply.status == 400 || reply.status == 401});
}

RefreshResult refresh_outcome(const net::HttpResult& outcome) {
    if (outcome) {
        return refresh_response(*outcome);
    }
    const net::TransportError& error = outcome.error();
    // A failure status whose body was cut short is still that status, with an empty body.
    if (error.status && (*error.status < 200 || *error.status > 299)) {
        // Going through refresh_response keeps one reconsent rule: a 401 whose body broke off
        // still asks for a new sign-in, only with nothing after the colon in its message.
        return refresh_response(net::HttpResponse{
            *error.status, std::string(net::reason_phrase(*error.status)), std::string()});
    }
    // Reached when no status arrived, or when a 2xx body was cut short; without its body a success
    // has no token to give.
    return std::unexpected(send_error(error));
}

RefreshFailure send_error(const net::TransportError& error) {
    return RefreshFailure{error.message, false};
}

}  // namespace corvale::auth
