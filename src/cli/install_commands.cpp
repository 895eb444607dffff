/*
 * Both handlers pass this program's own path to an installer in core and print only after it
 * returns, so an installer error leaves no success message behind.
 */
#include "cli/install_commands.h"

#include <ostream>

#include "core/installers.h"
#include "platform/process_runner.h"

namespace corvale::cli {

void run_install_mcp(const Context& context, const Command& command) {
    const std::string& client = command.install_mcp.client;
    // The installer returns the path that the first message shows.
    const std::filesystem::path written =
        core::install_mcp_client(client, platform::this_program_path());
    context.out << "Registered Corvale with " << client << ": " << written.string() << "\n";
    context.out << "Restart " << client << " to load the tools.\n";
}

void run_install_cli(const Context& context, const Command&) {
    core::install_cli(platform::this_program_path());
    context.out << "Installed: `corvale` is now on your PATH (/usr/local/bin/corvale).\n";
}

}  // namespace corvale::cli
