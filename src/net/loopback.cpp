/*
 * Compares a URL's host with three fixed spellings as text, resolving nothing.
 */
#include "net/loopback.h"

#include <algorithm>

namespace corvale::net {

bool is_loopback_host(std::string_view host) {
    const auto same_letter = [](char a, char b) {
        // ASCII letters only, whatever the locale: 'L' (76) - 'A' (65) + 'a' (97) gives 'l' (108).
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    };
    return host == "127.0.0.1" || host == "[::1]" ||
           std::ranges::equal(host, std::string_view("localhost"), same_letter);
}

}  // namespace corvale::net
