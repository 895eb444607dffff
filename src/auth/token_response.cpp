/*
 * Turns a token endpoint's JSON body into a TokenResponse. The access token is the one required
 * key; each value's type is checked before it is read, and one wrong type discards the whole
 * reply.
 */
#include "auth/token_response.h"

#include "json/json.h"

namespace corvale::auth {
namespace {

// Returns none for an absent key and for a wrong type alike, so ok tells them apart. It is cleared
// but never set here, which lets one flag cover several calls in a row.
std::optional<std::string> optional_text(const json::Value& object, const char* key, bool& ok) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

std::optional<TokenResponse> read_token_response(std::string_view body) {
    std::optional<json::Value> parsed = json::parse_unique_listed(
        body, {"access_token", "refresh_token", "expires_in", "id_token"});
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const json::Value& object = *parsed;
    TokenResponse response;
    auto access = object.find("access_token");
    if (access == object.end() || !access->is_string()) {
        return std::nullopt;
    }
    response.access_token = access->get<std::string>();
    auto expires = object.find("expires_in");
    if (expires != object.end()) {
        // Unlike the optional texts, a null is refused here, as are -1 and 3599.0; only an absent
        // key leaves the 0.
        if (!expires->is_number_unsigned()) {
            return std::nullopt;
        }
        response.expires_in = expires->get<std::uint64_t>();
    }
    bool ok = true;
    response.refresh_token = optional_text(object, "refresh_token", ok);
    response.id_token = optional_text(object, "id_token", ok);
    if (!ok) {
        return std::nullopt;
    }
    return response;
}

}  // namespace corvale::auth
