#include "core/installers.h"

#include "types/error.h"

namespace corvale::core {

void install_cli(const std::filesystem::path&) {
    throw Error("not implemented");
}

std::filesystem::path install_mcp_client(std::string_view, const std::filesystem::path&) {
    throw Error("not implemented");
}

}  // namespace corvale::core
