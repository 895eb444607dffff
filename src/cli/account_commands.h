#pragma once

#include "cli/grammar.h"

namespace corvale::cli {

// Prints the self-check report; throws when listing the accounts fails. Main thread.
void run_doctor(const Context& context, const Command& command);
// Prints one padded line per account; throws store errors. Main thread.
void run_accounts(const Context& context, const Command& command);
// Signs a new account in with the chosen provider and prints "Connected {} as "{}" (read-only).";
// throws "unsupported provider '{}' (try: gmail, microsoft)" or the facade's error. Main thread.
void run_add_account(const Context& context, const Command& command);
// Signs the selected account in again and prints "Reconnected {} ({})."; throws the facade's
// error. Main thread.
void run_reconnect(const Context& context, const Command& command);
// Removes the selected account and prints "Removed {} ({})."; throws the facade's error. Main
// thread.
void run_remove_account(const Context& context, const Command& command);

}  // namespace corvale::cli
