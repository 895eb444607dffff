#include "auth/id_token.h"

#include "json/json.h"
#include "net/base64url.h"

namespace corvale::auth {
namespace {

// Unpadded base64url only: a "=" anywhere fails, as does a length no encoding produces.
std::optional<std::string> decode_unpadded(std::string_view text) {
    if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    return net::decode_base64url_padded(padded);
}

}  // namespace

std::optional<std::string> email_from_id_token(std::string_view id_token) {
    const auto dot = id_token.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view payload = id_token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    const std::optional<std::string> bytes = decode_unpadded(payload);
    if (!bytes) {
        return std::nullopt;
    }
    const std::optional<json::Value> claims =
        json::parse_unique_listed(*bytes, {"email", "preferred_username", "upn"});
    if (!claims || !claims->is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const char* key : {"email", "preferred_username", "upn"}) {
        auto it = claims->find(key);
        if (it == claims->end() || it->is_null()) {
            continue;
        }
        // A claim of another kind under one of these names makes the whole payload unreadable.
        if (!it->is_string()) {
            return std::nullopt;
        }
        if (!found) {
            found = it->get<std::string>();
        }
    }
    return found;
}

}  // namespace corvale::auth
