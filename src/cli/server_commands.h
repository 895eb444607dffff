#pragma once

#include "cli/grammar.h"

namespace corvale::cli {

// Serves MCP on standard input and output until the input ends; throws read and write errors.
void run_mcp(const Context& context, const Command& command);

}  // namespace corvale::cli
