/*
 * Computes SHA-256 digests and random bytes through a table of OpenSSL function pointers. Both
 * public functions fetch the shared table, let OpenSSL write straight into a presized string, and
 * hand any result other than 1 to fail, which throws.
 */
#include "net/crypto.h"

#include <array>
#include <climits>
#include <exception>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/error.h"
#include "platform/shared_library.h"

namespace corvale::net {
namespace {

struct LibCrypto {
    // Must stay the first member: members initialize in declaration order, and each pointer below
    // is looked up through it.
    platform::SharedLibrary library{"libcrypto.so.3"};
// The decltype operand is unevaluated, so it takes the signature from OpenSSL's header without
// creating a link-time reference.
#define CORVALE_CRYPTO_FUNCTION(name) \
    decltype(&::name) name = library.function<decltype(&::name)>(#name)
    CORVALE_CRYPTO_FUNCTION(EVP_Digest);
    CORVALE_CRYPTO_FUNCTION(EVP_sha256);
    CORVALE_CRYPTO_FUNCTION(RAND_bytes);
    CORVALE_CRYPTO_FUNCTION(ERR_get_error);
    CORVALE_CRYPTO_FUNCTION(ERR_error_string_n);
#undef CORVALE_CRYPTO_FUNCTION
};

// OpenSSL cleans up after itself at exit, so it must stay mapped until then.
const LibCrypto& libcrypto() {
    return platform::load_once<LibCrypto>();
}

// The one place OpenSSL's failures become an Error: the context over OpenSSL's latest reason.
[[noreturn]] void fail(const LibCrypto& crypto, const std::string& context) {
    std::array<char, 256> reason{};
    crypto.ERR_error_string_n(crypto.ERR_get_error(), reason.data(), reason.size());
    // throw_with_nested captures the exception being handled, so the reason has to be thrown and
    // caught first.
    try {
        throw Error(reason.data());
    } catch (const Error&) {
        std::throw_with_nested(Error(context));
    }
}

}  // namespace

std::string sha256(std::string_view bytes) {
    const LibCrypto& crypto = libcrypto();
    std::string digest(32, '\0');
    if (crypto.EVP_Digest(bytes.data(), bytes.size(),
                          reinterpret_cast<unsigned char*>(digest.data()), nullptr,
                          crypto.EVP_sha256(), nullptr) != 1) {
        fail(crypto, "computing SHA-256");
    }
    return digest;
}

std::string random_bytes(std::size_t count) {
    const LibCrypto& crypto = libcrypto();
    // RAND_bytes takes an int, so a larger count would not survive the cast below.
    if (count > static_cast<std::size_t>(INT_MAX)) {
        throw Error("generating random bytes: too many at once");
    }
    std::string bytes(count, '\0');
    if (crypto.RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                          static_cast<int>(count)) != 1) {
        fail(crypto, "generating random bytes");
    }
    return bytes;
}

}  // namespace corvale::net
