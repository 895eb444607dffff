#pragma once

#include <cstddef>
#include <string>

namespace corvale::auth {

// A PKCE verifier and its S256 challenge, both 43 characters of unpadded base64url.
struct Pkce {
    std::string verifier;
    std::string challenge;
};

// Returns a fresh pair from 32 secure random bytes; throws Error when no random bytes can be
// had; any thread.
Pkce pkce();
// Returns n secure random bytes as unpadded base64url; throws Error when no random bytes can be
// had; any thread.
std::string random_b64url(std::size_t n);
// Returns the S256 challenge of a verifier: its SHA-256 digest as unpadded base64url.
std::string pkce_challenge(const std::string& verifier);

}  // namespace corvale::auth
