#include "net/endpoints.h"

#include <cstdlib>

#include "base/error.h"
#include "net/loopback.h"

namespace corvale::net {
namespace {

constexpr std::string_view k_variable = "QUILLMARK_ENDPOINT_BASE";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// One of the names of this machine's loopback interface, with an optional port: nothing else (no
// user part, no other spelling of the address) can stand where a request would look for its host.
bool is_loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    const std::size_t colon =
        authority.starts_with('[') ? authority.find("]:") : authority.rfind(':');
    if (colon != std::string_view::npos) {
        const std::size_t port_start = authority.starts_with('[') ? colon + 2 : colon + 1;
        host = authority.substr(0, port_start - 1);
        port = authority.substr(port_start);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
    }
    return is_loopback_host(host);
}

// Tokens, refresh tokens and the client secret go to the base: it must be reached over TLS, or
// never leave this machine. The authority ends at the first "/", "?" or "#", as a URL parser
// reads it; after it only a path may follow.
bool is_allowed_base(std::string_view base) {
    const std::size_t scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = base.substr(0, scheme_end);
    const std::string_view rest = base.substr(scheme_end + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || (authority_end < rest.size() && rest[authority_end] != '/')) {
        return false;
    }
    if (equals_ignoring_ascii_case(scheme, "https")) {
        return true;
    }
    return equals_ignoring_ascii_case(scheme, "http") && is_loopback_authority(authority);
}

}  // namespace

std::string endpoint_url(std::string_view published_url) {
    const char* base = std::getenv(k_variable.data());
    if (base == nullptr || base[0] == '\0') {
        return std::string(published_url);
    }
    if (!is_allowed_base(base)) {
        throw Error(std::string(k_variable) +
                    " must be an https:// address, or an http:// address "
                    "on 127.0.0.1, [::1] or localhost; refusing to send requests to " +
                    base);
    }
    std::string_view rest;
    const std::size_t scheme_end = published_url.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::size_t path_start = published_url.find_first_of("/?#", scheme_end + 3);
        if (path_start != std::string_view::npos) {
            rest = published_url.substr(path_start);
        }
    }
    std::string url(base);
    // "http://127.0.0.1:8080/" and "http://127.0.0.1:8080" name the same origin.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += rest;
    return url;
}

}  // namespace corvale::net
