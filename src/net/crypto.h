#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvale::net {

// SHA-256 and random bytes from OpenSSL's libcrypto.so.3, loaded at the first call rather than
// linked, like libcurl (net/libcurl.h): the `corvale` program never maps OpenSSL unless a call
// needs it. Code in corvale_core that needs more of OpenSSL adds an entry to the table in
// crypto.cpp instead of calling it directly (which would not link). Both functions throw Error
// "loading libcrypto.so.3" (the loader's message beneath) while the library cannot be loaded.

// Returns the 32-byte SHA-256 digest of the bytes; throws Error "computing SHA-256" (OpenSSL's
// reason beneath) if OpenSSL fails. Any thread.
std::string sha256(std::string_view bytes);

// Returns count bytes from OpenSSL's cryptographically secure generator; throws Error
// "generating random bytes" (OpenSSL's reason beneath) if it fails, "generating random bytes: too
// many at once" beyond INT_MAX bytes. Any thread.
std::string random_bytes(std::size_t count);

}  // namespace corvale::net
