/*
 * Reads HOME from the environment and passes it on only as checked text.
 */
#include "platform/home_dir.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace corvale::platform {

std::optional<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return std::nullopt;
    }
    std::string_view text(home);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    // Copied, since a later setenv may invalidate the pointer getenv returned.
    return std::string(text);
}

}  // namespace corvale::platform
