#pragma once

#include <string>

#include "auth/config.h"
#include "auth/identity.h"
#include "auth/redirect_listener.h"
#include "net/http_client.h"

namespace corvale::auth {

// Signs in to Google in the browser (PKCE, loopback redirect on 127.0.0.1) and returns the Gmail
// address with the refresh token; throws Error with the texts of each step; blocks until the
// browser comes back; hands the consent address to show_consent_url (when given) first; throws
// k_sign_in_ended once the ender (when given) ends it before the account is known; any thread,
// several at once.
ConnectedIdentity google_authorize(const OAuthConfig& config,
                                   const ConsentUrlSink& show_consent_url = {},
                                   const WaitEnder* ender = nullptr);

// Returns the Gmail profile's emailAddress read with the access token; throws Error with the HTTP
// client's text on any failure; blocks; any thread.
std::string gmail_email(const net::HttpClient& client, const std::string& access_token);

}  // namespace corvale::auth
