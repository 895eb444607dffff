#include "core/paths.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "json/rpc_lines.h"
#include "types/error.h"

namespace corvale::core {

std::optional<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return std::nullopt;
    }
    std::string_view text(home);
    if (!json::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

std::filesystem::path data_dir() {
    std::optional<std::string> home = home_dir();
    if (!home) {
        throw Error("HOME is not set");
    }
    // An empty HOME leaves the relative path ".corvale" below the working directory.
    std::filesystem::path dir = std::filesystem::path(*home) / ".corvale";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw Error(ec.message());
    }
    return dir;
}

std::filesystem::path default_db_path() {
    return data_dir() / "corvale.sqlite";
}

std::filesystem::path default_socket_path() {
    return data_dir() / "control.sock";
}

}  // namespace corvale::core
