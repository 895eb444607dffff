#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvale::net {

// The bytes in base64url (A-Z a-z 0-9 - _), on one line, with "=" padding to a multiple of four
// characters when padded is true and without any "=" otherwise. Never throws.
std::string encode_base64url(std::string_view bytes, bool padded);

// Strict decoding of padded base64url: the length is a multiple of four, only the alphabet and
// one or two final "=" occur (no white space), and unused bits of the last symbol are zero.
// Returns none for anything else. Never throws.
std::optional<std::string> decode_base64url_padded(std::string_view text);

// The same strict decoding for the standard alphabet (A-Z a-z 0-9 + /). Never throws.
std::optional<std::string> decode_base64_padded(std::string_view text);

}  // namespace corvale::net
