/*
 * Makes the random texts of a sign-in. pkce() draws a verifier and hashes it into its challenge,
 * while random_b64url also serves callers needing a state.
 */
#include "auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "net/base64url.h"
#include "types/error.h"

namespace corvale::auth {

std::string random_b64url(std::size_t n) {
    std::string bytes(n, '\0');
    // Zero bytes skip the generator and encode an empty text.
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        throw Error("no secure random bytes available");
    }
    return net::encode_base64url(bytes, false);
}

std::string pkce_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Hashes the verifier's text, not the bytes it encodes, as S256 requires.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return net::encode_base64url(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
}

Pkce pkce() {
    std::string verifier = random_b64url(32);
    std::string challenge = pkce_challenge(verifier);
    return Pkce{std::move(verifier), std::move(challenge)};
}

}  // namespace corvale::auth
