// The redirect request reader: any bytes give values that are valid UTF-8, only the request line
// counts, and a request built from encoded values gives those values back, the later of two
// pieces of one name winning. The input is split at NUL bytes into the values a built request
// carries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/redirect_listener.h"
#include "auth/url_codec.h"
#include "base/utf8.h"
#include "common/check.h"
#include "providers/text.h"

namespace {

using corvale::auth::RedirectQuery;
using corvale::auth::urlencode;
using corvale::fuzz::require;
using corvale::providers::to_valid_utf8;

bool same(const RedirectQuery& a, const RedirectQuery& b) {
    return a.code == b.code && a.state == b.state && a.error == b.error;
}

bool valid(const std::optional<std::string>& value) {
    return !value || corvale::is_valid_utf8(*value);
}

RedirectQuery parse(std::string_view bytes) {
    return corvale::auth::parse_redirect_request(bytes);
}

// The input's pieces between NUL bytes, at least three of them (missing ones empty).
std::vector<std::string_view> pieces(std::string_view bytes) {
    std::vector<std::string_view> found;
    while (true) {
        const auto nul = bytes.find('\0');
        found.push_back(bytes.substr(0, nul));
        if (nul == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(nul + 1);
    }
    found.resize(std::max<std::size_t>(found.size(), 3));
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const RedirectQuery parsed = parse(bytes);
    require(valid(parsed.code) && valid(parsed.state) && valid(parsed.error),
            "every value read is valid UTF-8");
    if (const auto end = bytes.find('\n'); end != std::string_view::npos) {
        require(same(parse(bytes.substr(0, end + 1)), parsed), "only the request line counts");
    }

    const std::vector<std::string_view> values = pieces(bytes);
    const std::string headers = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(values[2]);
    const RedirectQuery granted = parse("GET /callback?code=" + urlencode(values[0]) +
                                        "&state=" + urlencode(values[1]) + headers);
    require(granted.code == to_valid_utf8(values[0]) && granted.state == to_valid_utf8(values[1]) &&
                !granted.error,
            "a granted redirect gives its code and state back");
    const RedirectQuery denied =
        parse("GET /?error=" + urlencode(values[0]) + "&x&code&x" + urlencode(values[1]) + "=" +
              urlencode(values[2]) + "&error=" + urlencode(values[2]) + headers);
    require(denied.error == to_valid_utf8(values[2]), "the later of two pieces wins");
    require(!denied.code && !denied.state,
            "a piece without \"=\" or under another name sets nothing");
    return 0;
}
