/*
 * Runs the Google sign-in from the consent URL to a stored-ready identity. google_authorize binds
 * a loopback listener, builds the URL around its port, gets the code through obtain_code, trades
 * it for tokens and uses the access token to ask Gmail for the address. The redirect address,
 * verifier and state made at the start must stay the same throughout, since the later steps are
 * checked against them. HTTP failures become Error texts in successful_reply, which both requests
 * go through.
 */
#include "auth/google_signin.h"

#include "auth/consent.h"
#include "auth/pkce.h"
#include "auth/redirect_listener.h"
#include "auth/token_response.h"
#include "auth/url_codec.h"
#include "base/error.h"
#include "json/json.h"
#include "net/endpoints.h"

namespace corvale::auth {
namespace {

constexpr std::string_view k_google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view k_gmail_scope =
    "https://www.googleapis.com/auth/gmail.readonly "
    "https://www.googleapis.com/auth/gmail.drafts.create";

bool is_error_status(int status) {
    return status >= 400 && status <= 599;
}

// Expects a status that is_error_status accepted: below 500 it reads "client", so 404 is a client
// error and 503 a server error.
std::string status_error_text(int status, std::string_view url) {
    return std::string("HTTP status ") + (status < 500 ? "client" : "server") + " error (" +
           net::status_text(status) + ") for url (" + std::string(url) + ")";
}

// The reply of a request whose error statuses are failures of their own; throws the HTTP
// client's text for a reply that never came or an error status.
const net::HttpResponse& successful_reply(const net::HttpResult& outcome, std::string_view url) {
    if (!outcome) {
        const net::TransportError& error = outcome.error();
        // A transport failure may still carry the status that was received; an error status then
        // says more than the transport message and is reported instead.
        if (error.status && is_error_status(*error.status)) {
            throw Error(status_error_text(*error.status, url));
        }
        throw Error(error.message);
    }
    if (is_error_status(outcome->status)) {
        throw Error(status_error_text(outcome->status, url));
    }
    // The reference points into outcome, so callers must keep the result in a variable for as long
    // as they use the reply.
    return *outcome;
}

TokenResponse exchange_code(const net::HttpClient& client, const OAuthConfig& config,
                            const std::string& code, const std::string& redirect_uri,
                            const std::string& verifier) {
    const std::string url = net::endpoint_url(k_google_token_url);
    const net::HttpResult outcome =
        client.post_form(url, {
                                  {"code", code},
                                  {"client_id", config.google_client_id},
                                  {"client_secret", config.google_client_secret},
                                  {"redirect_uri", redirect_uri},
                                  {"grant_type", "authorization_code"},
                                  {"code_verifier", verifier},
                              });
    // Failures without an error status, such as a connection that never opened, leave with their
    // own message and are not wrapped as a failed exchange.
    if (!outcome && !(outcome.error().status && is_error_status(*outcome.error().status))) {
        throw Error(outcome.error().message);
    }
    // What is left to fail here is an error status: it becomes the cause.
    const net::HttpResponse* reply = nullptr;
    try {
        reply = &successful_reply(outcome, url);
    } catch (const Error&) {
        // Must run inside the handler, because it attaches the exception being handled. A 400 thus
        // gives "token exchange failed" with the HTTP status text nested as its cause.
        std::throw_with_nested(Error("token exchange failed"));
    }
    std::optional<TokenResponse> tokens = read_token_response(reply->body);
    if (!tokens) {
        throw Error(std::string(k_decoding_error));
    }
    return std::move(*tokens);
}

}  // namespace

std::string gmail_email(const net::HttpClient& client, const std::string& access_token) {
    const std::string url = net::endpoint_url(std::string(net::k_gmail_api_base) + "/profile");
    const net::HttpResult outcome = client.get(url, access_token);
    const net::HttpResponse& reply = successful_reply(outcome, url);
    const std::optional<json::Value> profile =
        json::parse_unique_listed(reply.body, {"emailAddress"});
    // Unreadable JSON, a reply that is no object and an address that is absent or not text all end
    // in the same decoding error. The order matters: the member is looked up only once it is known
    // to exist.
    if (!profile || !profile->is_object() || !profile->contains("emailAddress") ||
        !(*profile)["emailAddress"].is_string()) {
        throw Error(std::string(k_decoding_error));
    }
    return (*profile)["emailAddress"].get<std::string>();
}

ConnectedIdentity google_authorize(const OAuthConfig& config,
                                   const ConsentUrlSink& show_consent_url, const WaitEnder* ender) {
    // Comes first because its constructor binds the port that the redirect address needs, and it
    // stays open until the browser returns.
    const LoopbackListener listener;
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port());
    const Pkce pair = pkce();
    // 16 bytes make 22 base64url characters; obtain_code compares the redirect's state with this
    // text.
    const std::string state = random_b64url(16);
    // join_query escapes nothing, so values that may hold reserved characters are encoded here.
    // The challenge and state go in raw because base64url needs no escaping. Only the challenge is
    // in the URL; the verifier is held back for the exchange.
    const std::string consent_url = net::endpoint_url(k_google_auth_url) + "?" +
                                    join_query({
                                        {"response_type", "code"},
                                        {"client_id", urlencode(config.google_client_id)},
                                        {"redirect_uri", urlencode(redirect_uri)},
                                        {"scope", urlencode(k_gmail_scope)},
                                        {"code_challenge", pair.challenge},
                                        {"code_challenge_method", "S256"},
                                        {"access_type", "offline"},
                                        {"prompt", "consent"},
                                        {"state", state},
                                    });
    if (show_consent_url) {
        show_consent_url(consent_url);
    }
    const std::string code = obtain_code(listener, "Google", consent_url, state,
                                         platform::system_process_runner(), ender);

    const net::HttpClient client;
    // The redirect address must equal the one in the consent URL, or the provider rejects the
    // code.
    TokenResponse tokens = exchange_code(client, config, code, redirect_uri, pair.verifier);
    // The refresh token is what the sign-in hands back, so a reply with only an access token is a
    // failure, found before Gmail is asked.
    if (!tokens.refresh_token) {
        throw Error("no refresh_token returned (force re-consent)");
    }
    std::string email = gmail_email(client, tokens.access_token);
    // Ended while the code was being exchanged: the account is not handed on to be stored.
    if (ender != nullptr && ender->ended()) {
        throw Error(std::string(k_sign_in_ended));
    }
    return ConnectedIdentity{std::move(email), std::move(*tokens.refresh_token)};
}

}  // namespace corvale::auth
