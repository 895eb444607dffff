#pragma once

#include <filesystem>
#include <string_view>

namespace corvale::core {

// Links /usr/local/bin/corvale to the program through pkexec; throws Error.
void install_cli(const std::filesystem::path& program);
// Registers the program as the MCP server of the named client; returns the file written.
std::filesystem::path install_mcp_client(std::string_view client,
                                         const std::filesystem::path& program);

}  // namespace corvale::core
