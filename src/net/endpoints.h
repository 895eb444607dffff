#pragma once

#include <string>
#include <string_view>

namespace corvale::net {

// Published bases of the outside services, scheme://host followed by their fixed path.
inline constexpr std::string_view k_gmail_api_base =
    "https://gmail.googleapis.com/gmail/v1/users/me";
inline constexpr std::string_view k_graph_api_base = "https://graph.microsoft.com/v1.0/me";

// The published URL, or, when QUILLMARK_ENDPOINT_BASE is set and not empty, that base in place
// of the published scheme://host[:port] with the path (and query) kept. Throws Error (naming the
// variable) when the base is neither https:// nor http:// on 127.0.0.1, [::1] or localhost, so no
// request is made. Reads the environment at every call; any thread may call it while nobody
// changes the environment.
std::string endpoint_url(std::string_view published_url);

}  // namespace corvale::net
