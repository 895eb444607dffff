#pragma once

#include "cli/grammar.h"

namespace corvale::cli {

// Searches and prints one line per result, then the partial failures on err; throws when the
// whole search fails. Main thread.
void run_search(const Context& context, const Command& command);
// Prints one message's headers, attachments and body; throws the facade's error. Main thread.
void run_read(const Context& context, const Command& command);
// Creates a reply draft and prints its id and subject; throws the facade's error. Main thread.
void run_draft_reply(const Context& context, const Command& command);

}  // namespace corvale::cli
