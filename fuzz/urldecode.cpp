// Query value decoding: any text decodes to valid UTF-8, a text without escapes or "+" only has
// its invalid UTF-8 replaced, and every text the encoder writes decodes back to what it encoded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/url_codec.h"
#include "base/utf8.h"
#include "common/check.h"
#include "providers/text.h"

using corvale::fuzz::require;
namespace auth = corvale::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = auth::urldecode(text);
    require(corvale::is_valid_utf8(decoded), "a decoded value is valid UTF-8");
    if (text.find_first_of("%+") == std::string_view::npos) {
        require(decoded == corvale::providers::to_valid_utf8(text),
                "a text without escapes decodes to itself");
    }
    const std::string encoded = auth::urlencode(text);
    require(std::ranges::all_of(encoded,
                                [](char c) {
                                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                           (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                                           c == '_' || c == '~' || c == '%';
                                }),
            "an encoded value holds only unreserved characters and escapes");
    require(auth::urldecode(encoded) == corvale::providers::to_valid_utf8(text),
            "an encoded text decodes back");
    require(auth::urldecode(auth::urlencode(decoded)) == decoded,
            "a decoded value survives encoding and decoding again");
    return 0;
}
