#pragma once

#include <string>
#include <string_view>

namespace corvale::auth {

// Returns the text's UTF-8 bytes with every byte but A-Z a-z 0-9 - . _ ~ written as %XX
// (upper-case hex; a blank is %20); never throws.
std::string urlencode(std::string_view text);
// Returns a query value decoded: "+" is a blank, %XX the byte, a bad escape stays as written;
// invalid UTF-8 in the result becomes U+FFFD; never throws.
std::string urldecode(std::string_view text);

}  // namespace corvale::auth
