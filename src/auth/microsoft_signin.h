#pragma once

#include <string>
#include <vector>

#include "auth/config.h"
#include "auth/identity.h"
#include "auth/redirect_listener.h"
#include "auth/token_response.h"
#include "net/http_client.h"

namespace corvale::auth {

// Signs in to Microsoft in the browser (PKCE, loopback redirect) and returns the id token's
// address with the refresh token; throws "missing Microsoft client id — ..." before anything else
// without a client id, else Error with the texts of each step; blocks until the browser comes
// back; hands the consent address to show_consent_url (when given) first; throws
// k_sign_in_ended once the ender (when given) ends it before the account is known; any thread,
// several at once.
ConnectedIdentity microsoft_authorize(const OAuthConfig& config,
                                      const ConsentUrlSink& show_consent_url = {},
                                      const WaitEnder* ender = nullptr);

// Posts client_id and then the pairs to the Microsoft token endpoint; returns the decoded reply;
// throws the HTTP client's text or "microsoft token request failed ({status}): {body}"; blocks;
// any thread.
TokenResponse ms_token_request(const net::HttpClient& client, const std::string& client_id,
                               const std::vector<net::Field>& pairs);

}  // namespace corvale::auth
