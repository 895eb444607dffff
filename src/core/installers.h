#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process_runner.h"

namespace corvale::core {

// Links /usr/local/bin/corvale to the program through pkexec; throws Error.
void install_cli(const std::filesystem::path& program);
// As install_cli, starting pkexec with the given runner; throws "binary not found at {}",
// "command-line tool install was cancelled" or the runner's text when pkexec cannot be started;
// blocks until the prompt is answered; any thread.
void install_cli(const std::filesystem::path& program, const platform::ProcessRunner& runner);
// Returns the command that links the program, replacing the link itself even when it leads to
// a folder: each path one single-quoted shell word.
std::string link_command(const std::filesystem::path& program);

// Registers the program as the MCP server of the named client, writing through a link at the
// configuration's path to its target and keeping a copy of the old file (with its mode) beside
// the path; a new file gets 0666 less the umask. Returns the path. Throws "unsupported client
// '{}' (try: claude)", "HOME is not set", "{} is not a regular file; it was left as it is",
// "mcpServers in config is not an object", or "cannot create the folder {}", "cannot follow the
// link at {}", "cannot write {}" or "cannot back up {}, ..." with the system's text beneath; any
// thread.
std::filesystem::path install_mcp_client(std::string_view client,
                                         const std::filesystem::path& program);

}  // namespace corvale::core
