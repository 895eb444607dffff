// The id token reader: whatever it returns is the first address claim's text, and a token built
// with chosen claims gives the address those claims name. For the built token the input's first
// byte picks, two bits per claim (email, preferred_username, upn), whether the claim is missing,
// null, a text or a number; the rest is split at NUL bytes into the claims' texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/id_token.h"
#include "common/check.h"
#include "json/json.h"
#include "net/base64url.h"

namespace {

using corvale::fuzz::require;
namespace json = corvale::json;
namespace net = corvale::net;

constexpr std::array<const char*, 3> k_address_claims = {"email", "preferred_username", "upn"};

std::string segment(std::string_view bytes) {
    return net::encode_base64url(bytes, false);
}

// The claims of a token's second segment when it is unpadded base64url of a JSON object.
std::optional<json::Value> claims_of(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string payload(token.substr(dot + 1));
    payload = payload.substr(0, payload.find('.'));
    payload.append((4 - payload.size() % 4) % 4, '=');
    const std::optional<std::string> bytes = net::decode_base64url_padded(payload);
    if (!bytes) {
        return std::nullopt;
    }
    return json::parse(*bytes);
}

// The first claim of the three that is neither missing nor null.
const json::Value* first_address_claim(const json::Value& claims) {
    for (const char* key : k_address_claims) {
        const auto it = claims.find(key);
        if (it != claims.end() && !it->is_null()) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const std::optional<std::string> found = corvale::auth::email_from_id_token(bytes)) {
        const std::optional<json::Value> claims = claims_of(bytes);
        require(claims && claims->is_object(), "an address comes from a JSON object of claims");
        const json::Value* claim = first_address_claim(*claims);
        require(claim != nullptr && claim->is_string() && claim->get<std::string>() == *found,
                "the address is the first address claim's text");
    }

    if (bytes.empty()) {
        return 0;
    }
    const auto choice = static_cast<unsigned char>(bytes[0]);
    std::string_view rest = bytes.substr(1);
    json::Value claims = json::Value::object();
    claims["sub"] = "1234567890";
    std::optional<std::string> expected;
    bool readable = true;
    for (std::size_t i = 0; i < k_address_claims.size(); ++i) {
        const auto nul = rest.find('\0');
        // The writer replaces invalid UTF-8, so the claim holds what reads back from the text.
        const std::string text =
            json::parse(json::write_compact(json::Value(std::string(rest.substr(0, nul)))))
                ->get<std::string>();
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        switch ((choice >> (2 * i)) & 3) {
            case 0:
                break;
            case 1:
                claims[k_address_claims[i]] = nullptr;
                break;
            case 2:
                claims[k_address_claims[i]] = text;
                if (!expected) {
                    expected = text;
                }
                break;
            default:
                claims[k_address_claims[i]] = static_cast<std::int64_t>(text.size());
                readable = false;
                break;
        }
    }
    const std::string token = segment(R"({"alg":"RS256","typ":"JWT"})") + "." +
                              segment(json::write_compact(claims)) + "." + segment(rest);
    require(corvale::auth::email_from_id_token(token) == (readable ? expected : std::nullopt),
            "a built token gives the address its claims name");
    return 0;
}
