#pragma once

#include "cli/grammar.h"

namespace corvale::cli {

// Serves MCP on standard input and output until the input ends; throws read and write errors.
void run_mcp(const Context& context, const Command& command);

// Runs the control daemon on the socket in the data folder until setting it up or accepting a
// connection fails, and throws that error.
void run_serve(const Context& context, const Command& command);

// Sends the one control request and prints the reply line; throws the connection, params, read
// and write errors.
void run_ctl(const Context& context, const Command& command);

}  // namespace corvale::cli
