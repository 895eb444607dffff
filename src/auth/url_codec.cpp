/*
 * Encodes and decodes text for URL queries. Decoding accepts more than encoding writes: it also
 * reads "+" as a blank and repairs invalid UTF-8.
 */
#include "auth/url_codec.h"

#include <optional>

#include "net/http_client.h"
#include "providers/text.h"

namespace corvale::auth {
namespace {

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return std::nullopt;
}

}  // namespace

std::string urlencode(std::string_view text) {
    return net::percent_encode(text);
}

std::string urldecode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
            continue;
        }
        // The bound asks for two characters after the sign, so "%4" at the end is copied as it
        // stands. "%41" gives 4 * 16 + 1 = 65, the letter A.
        if (c == '%' && i + 2 < text.size()) {
            const std::optional<int> high = hex_value(text[i + 1]);
            const std::optional<int> low = hex_value(text[i + 2]);
            if (high && low) {
                bytes.push_back(static_cast<char>(*high * 16 + *low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c);
    }
    // Repair waits until the bytes are complete, since one character can span several escapes, as
    // in "%C3%A9".
    return providers::to_valid_utf8(bytes);
}

}  // namespace corvale::auth
