#pragma once

#include <string_view>

namespace corvale::net {

// Whether a URL's host is one of the names of this machine's loopback interface: 127.0.0.1, [::1]
// (in brackets, as a URL writes it) or localhost in any letter case; no other spelling. Never
// throws; any thread.
bool is_loopback_host(std::string_view host);

}  // namespace corvale::net
