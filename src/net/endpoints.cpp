#include "net/endpoints.h"

#include <cstdlib>

namespace corvale::net {

std::string endpoint_url(std::string_view published_url) {
    const char* base = std::getenv("QUILLMARK_ENDPOINT_BASE");
    if (base == nullptr || base[0] == '\0') {
        return std::string(published_url);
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
