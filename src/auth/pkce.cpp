#include "auth/pkce.h"

#include "net/base64url.h"
#include "net/crypto.h"

namespace corvale::auth {

std::string random_b64url(std::size_t n) {
    return net::encode_base64url(net::random_bytes(n), false);
}

std::string pkce_challenge(const std::string& verifier) {
    return net::encode_base64url(net::sha256(verifier), false);
}

Pkce pkce() {
    std::string verifier = random_b64url(32);
    std::string challenge = pkce_challenge(verifier);
    return Pkce{std::move(verifier), std::move(challenge)};
}

}  // namespace corvale::auth
