#include "cli/server_commands.h"

#include "mcp/server.h"

namespace corvale::cli {

void run_mcp(const Context& context, const Command&) {
    mcp::run_stdio(context.agent);
}

}  // namespace corvale::cli
