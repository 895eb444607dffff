/*
 * Runs the account commands: the handlers call the agent in the Context and print the outcome to
 * context.out. The agent's exceptions pass through, so a failed sign-in or removal prints no
 * success line. The one failure handled here is that of loading the OAuth configuration, which
 * run_doctor turns into a line of its report.
 */
#include "cli/account_commands.h"

#include <ostream>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "base/error.h"
#include "core/quillmark.h"
#include "types/account.h"

namespace corvale::cli {
namespace {

// Left-aligns text in a column of width characters (code points, not bytes); longer text is kept
// whole.
std::string pad(std::string_view text, std::size_t width) {
    std::size_t characters = 0;
    for (char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
        // points: 0xC3 0xA9 is two bytes but adds one.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    std::string padded(text);
    if (characters < width) {
        padded.append(width - characters, ' ');
    }
    return padded;
}

}  // namespace

void run_doctor(const Context& context, const Command&) {
    context.out << "corvale doctor\n";
    context.out << "  [ok]   binary runs\n";
    context.out << "  [ok]   sqlite store at " << context.db_path.string() << "\n";
    const auto accounts = context.agent.list_accounts();
    context.out << "  [ok]   " << accounts.size() << " account(s) registered\n";
    try {
        const auth::OAuthConfig config = auth::OAuthConfig::load();
        // Microsoft is named only when its client id is set; gmail is named for every
        // configuration that loads.
        context.out << "  [ok]   OAuth client config present (gmail"
                    << (config.microsoft_client_id.empty() ? "" : " + microsoft") << ")\n";
    } catch (const std::exception&) {
        context.out << "  [todo] OAuth client config missing \u2014 embed at build, or add "
                       "~/.corvale/config.toml\n";
    }
}

void run_accounts(const Context& context, const Command&) {
    for (const auto& account : context.agent.list_accounts()) {
        // The widths are minimums: an alias of 12 characters is printed whole and pushes the rest
        // of its row two places right.
        context.out << pad(account.alias, 10) << ' ' << pad(account.email, 22) << ' '
                    << pad(types::debug_name(account.provider), 10) << ' '
                    << types::debug_name(account.status) << "\n";
    }
}

void run_add_account(const Context& context, const Command& command) {
    const AddAccountArgs& args = command.add_account;
    types::ConnectedAccount account;
    // Matching is exact, so "Gmail" is refused with the error below before any sign-in starts.
    if (args.provider == "gmail" || args.provider == "google") {
        account = context.agent.add_gmail_account(args.alias);
    } else if (args.provider == "microsoft" || args.provider == "outlook") {
        account = context.agent.add_microsoft_account(args.alias);
    } else {
        throw Error("unsupported provider '" + args.provider + "' (try: gmail, microsoft)");
    }
    context.out << "Connected " << account.email << " as \"" << account.alias
                << "\" (read-only).\n";
}

void run_reconnect(const Context& context, const Command& command) {
    const types::ConnectedAccount account =
        context.agent.reconnect_account(command.reconnect.account);
    context.out << "Reconnected " << account.alias << " (" << account.email << ").\n";
}

void run_remove_account(const Context& context, const Command& command) {
    const std::string& selector = command.remove_account.account;
    const std::string email = context.agent.remove_account(selector);
    // Repeats the selector as it was given, next to the email that remove_account returned; the
    // account can no longer be looked up at this point.
    context.out << "Removed " << selector << " (" << email << ").\n";
}

}  // namespace corvale::cli
