#pragma once

#include "cli/grammar.h"

namespace corvale::cli {

// Registers this program in the named AI client's configuration and prints where and what next;
// throws the installer's error. Main thread.
void run_install_mcp(const Context& context, const Command& command);
// Links this program into /usr/local/bin through the privilege prompt and says so; throws the
// installer's error. Main thread.
void run_install_cli(const Context& context, const Command& command);

}  // namespace corvale::cli
