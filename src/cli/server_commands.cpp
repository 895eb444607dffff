/*
 * Thin handlers over the MCP server, the control daemon and its client; the last two use the same
 * default socket path, which is how a request finds the daemon.
 */
#include "cli/server_commands.h"

#include <ostream>

#include "control/client.h"
#include "control/daemon.h"
#include "core/paths.h"
#include "mcp/server.h"

namespace corvale::cli {

void run_mcp(const Context& context, const Command&) {
    mcp::run_stdio(context.agent);
}

void run_serve(const Context& context, const Command&) {
    // Passes shared ownership because threads may outlive this call.
    control::run_uds(core::default_socket_path(), context.shared_agent, context.err);
}

void run_ctl(const Context& context, const Command& command) {
    context.out << control::call(core::default_socket_path(), command.ctl.method,
                                 command.ctl.params)
                << '\n';
}

}  // namespace corvale::cli
