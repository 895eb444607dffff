#include "core/paths.h"

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/home_dir.h"
#include "platform/private_dir.h"

namespace corvale::core {

std::filesystem::path data_dir() {
    std::optional<std::string> home = platform::home_dir();
    if (!home) {
        throw Error("HOME is not set");
    }
    // An empty HOME leaves the relative path ".corvale" below the working directory.
    std::filesystem::path dir = std::filesystem::path(*home) / ".corvale";
    // It holds every address, alias and the audit log: nobody but its owner may enter it.
    platform::make_private_dir(dir);
    return dir;
}

std::filesystem::path default_db_path() {
    return data_dir() / "corvale.sqlite";
}

std::filesystem::path default_socket_path() {
    return data_dir() / "control.sock";
}

}  // namespace corvale::core
