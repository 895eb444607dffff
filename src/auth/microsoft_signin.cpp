/*
 * Runs the Microsoft sign-in and offers the token request it relies on. microsoft_authorize binds
 * a loopback listener, sends the browser to a consent URL naming its port, and trades the returned
 * code for tokens through ms_token_request. The address is read from the id token in that same
 * reply, so no further request is needed. No client secret is sent; the PKCE verifier ties the
 * exchange to the consent URL that carried its challenge.
 */
#include "auth/microsoft_signin.h"

#include "auth/consent.h"
#include "auth/id_token.h"
#include "auth/pkce.h"
#include "auth/redirect_listener.h"
#include "auth/url_codec.h"
#include "base/error.h"
#include "net/endpoints.h"

namespace corvale::auth {
namespace {

constexpr std::string_view k_microsoft_auth_url =
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";

Error request_failed(int status, std::string_view body) {
    return Error("microsoft token request failed (" + net::status_text(status) +
                 "): " + std::string(body));
}

}  // namespace

// The pairs decide the kind of grant, so the function adds only the client id and leaves
// grant_type to its caller.
TokenResponse ms_token_request(const net::HttpClient& client, const std::string& client_id,
                               const std::vector<net::Field>& pairs) {
    std::vector<net::Field> fields{{"client_id", client_id}};
    fields.insert(fields.end(), pairs.begin(), pairs.end());
    const net::HttpResult outcome =
        client.post_form(net::endpoint_url(k_microsoft_token_url), fields);
    if (!outcome) {
        // Without a status, or with a success status whose reply still failed, the transport's own
        // message is thrown below.
        const net::TransportError& error = outcome.error();
        // A failure status whose body could not be read is reported with an empty body.
        if (error.status && (*error.status < 200 || *error.status > 299)) {
            throw request_failed(*error.status, "");
        }
        throw Error(error.message);
    }
    // Stricter than a check for 4xx and 5xx: a 302 fails here as well. The body goes into the
    // message, as that is where the endpoint explains a refusal.
    if (outcome->status < 200 || outcome->status > 299) {
        throw request_failed(outcome->status, outcome->body);
    }
    std::optional<TokenResponse> tokens = read_token_response(outcome->body);
    if (!tokens) {
        throw Error(std::string(k_decoding_error));
    }
    return std::move(*tokens);
}

ConnectedIdentity microsoft_authorize(const OAuthConfig& config,
                                      const ConsentUrlSink& show_consent_url,
                                      const WaitEnder* ender) {
    // Refused before a port is opened or a browser started, as the consent URL could not name a
    // client.
    if (config.microsoft_client_id.empty()) {
        throw Error(
            "missing Microsoft client id \u2014 set QUILLMARK_MICROSOFT_CLIENT_ID or "
            "~/.corvale/config.toml");
    }
    // Bound before the URL is built, since the port is known only afterwards, and kept open until
    // obtain_code returns.
    const LoopbackListener listener;
    // The browser reaches the listener on 127.0.0.1 through the name localhost.
    const std::string redirect_uri = "http://localhost:" + std::to_string(listener.port());
    const Pkce pair = pkce();
    const std::string state = random_b64url(16);
    // The client id, redirect address and scope are encoded here because join_query writes values
    // as they are. response_mode "query" matters to the listener, which looks for the code after
    // the "?" of the request line; a fragment would never reach it.
    const std::string consent_url = net::endpoint_url(k_microsoft_auth_url) + "?" +
                                    join_query({
                                        {"client_id", urlencode(config.microsoft_client_id)},
                                        {"response_type", "code"},
                                        {"redirect_uri", urlencode(redirect_uri)},
                                        {"response_mode", "query"},
                                        {"scope", urlencode(k_microsoft_scope)},
                                        {"code_challenge", pair.challenge},
                                        {"code_challenge_method", "S256"},
                                        {"state", state},
                                        {"prompt", "select_account"},
                                    });
    if (show_consent_url) {
        show_consent_url(consent_url);
    }
    const std::string code = obtain_code(listener, "Microsoft", consent_url, state,
                                         platform::system_process_runner(), ender);

    const net::HttpClient client;
    // Repeats the redirect address from the consent URL, which the provider compares, and reveals
    // the verifier for the first time.
    TokenResponse tokens = ms_token_request(client, config.microsoft_client_id,
                                            {
                                                {"grant_type", "authorization_code"},
                                                {"code", code},
                                                {"redirect_uri", redirect_uri},
                                                {"code_verifier", pair.verifier},
                                            });
    // Checked before the address, so a reply lacking both is reported as having no refresh token.
    if (!tokens.refresh_token) {
        throw Error("no refresh_token returned");
    }
    std::optional<std::string> email;
    if (tokens.id_token) {
        email = email_from_id_token(*tokens.id_token);
    }
    // Covers both a reply without an id token and one whose claims give no address.
    if (!email) {
        throw Error("could not read email from id_token");
    }
    // Ended while the code was being exchanged: the account is not handed on to be stored.
    if (ender != nullptr && ender->ended()) {
        throw Error(std::string(k_sign_in_ended));
    }
    return ConnectedIdentity{std::move(*email), std::move(*tokens.refresh_token)};
}

}  // namespace corvale::auth
