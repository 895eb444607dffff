#pragma once

#include <filesystem>

namespace corvale::core {

// Where install_cli puts the link to the command-line program.
inline const std::filesystem::path k_cli_link_path = "/usr/local/bin/corvale";

// Returns whether the file at the path can be stat'ed, links followed (false for a missing file,
// a dangling link or no access); never throws; any thread.
bool cli_installed(const std::filesystem::path& link = k_cli_link_path);

}  // namespace corvale::core
