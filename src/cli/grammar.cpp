/*
 * Declares the command line, turns its words into a filled Command and runs it. One table,
 * k_subcommands, ties each name to its help text, a function that adds its options and a function
 * that runs it, so parsing, the check for unknown names and dispatch stay in step.
 * parse_command_line screens the words before the parser sees them and returns either a Command or
 * an exit code: 0 after requested help or version output, 2 for a usage error. A returned Command
 * goes to dispatch, which finds its run function by name.
 */
#include "cli/grammar.h"

#include <algorithm>
#include <charconv>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/utf8.h"
#include "cli/account_commands.h"
#include "cli/install_commands.h"
#include "cli/mail_commands.h"
#include "cli/server_commands.h"

namespace corvale::cli {
namespace {

// Serves the subcommands without options, so that parse_command_line can call define on every row
// without a null check.
void define_none(CLI::App&, Command&) {}

void define_add_account(CLI::App& app, Command& command) {
    AddAccountArgs& args = command.add_account;
    // default_str only sets what the help shows; without the option, args.provider keeps the value
    // it was created with. The two have to be changed together.
    app.add_option("--provider", args.provider, "Provider: gmail or microsoft")
        ->type_name("PROVIDER")
        ->default_str("gmail");
    app.add_option_function<std::string>(
           "--alias", [&args](const std::string& value) { args.alias = value; },
           "Optional alias; defaults to the local-part of the email")
        ->type_name("ALIAS");
}

void define_search(CLI::App& app, Command& command) {
    SearchArgs& args = command.search;
    // The callback assigns only when the option is given, so an absent filter leaves its target
    // untouched and differs from an empty one. It runs during app.parse, after define_search has
    // returned, so target has to be a field of the Command and not a local.
    auto text = [&app](const char* name, std::optional<std::string>& target, const char* value_name,
                       const char* help) {
        app.add_option_function<std::string>(
               name, [&target](const std::string& value) { target = value; }, help)
            ->type_name(value_name);
    };
    text("QUERY", args.query, "", "Free-text query");
    app.add_option("--account", args.account, "Account alias, or \"all\"")
        ->type_name("ACCOUNT")
        ->default_str("all");
    text("--from", args.from, "FROM", "Match sender");
    text("--to", args.to, "TO", "Match recipient");
    text("--subject", args.subject, "SUBJECT", "Match subject");
    text("--since", args.since, "SINCE", "ISO date (YYYY-MM-DD) lower bound");
    text("--before", args.before, "BEFORE", "ISO date (YYYY-MM-DD) upper bound");
    // The limit is read twice by the same function: the validator runs first and turns bad text
    // into a parse error, so the callback only sees text that parse_limit accepts.
    app.add_option_function<std::string>(
           "--limit", [&args](const std::string& value) { args.limit = parse_limit(value); },
           "Max results")
        ->type_name("LIMIT")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // To the parser an empty text means the value is accepted; any other text is the
                // error message.
                return parse_limit(value) ? ""
                                          : "'" + value + "' is not a number from 0 to 4294967295";
            },
            "", "LIMIT"));
    app.add_flag("--unread", args.unread, "Only unread messages");
}

void define_read(CLI::App& app, Command& command) {
    app.add_option("LOCAL_MESSAGE_ID", command.read.local_message_id)->required()->type_name("");
}

void define_reconnect(CLI::App& app, Command& command) {
    app.add_option("ACCOUNT", command.reconnect.account)->required()->type_name("");
}

void define_draft_reply(CLI::App& app, Command& command) {
    app.add_option("LOCAL_MESSAGE_ID", command.draft_reply.local_message_id)
        ->required()
        ->type_name("");
    app.add_option("BODY", command.draft_reply.body)->required()->type_name("");
    app.add_flag("--reply-all", command.draft_reply.reply_all);
}

void define_remove_account(CLI::App& app, Command& command) {
    app.add_option("ACCOUNT", command.remove_account.account)->required()->type_name("");
}

void define_install_mcp(CLI::App& app, Command& command) {
    app.add_option("CLIENT", command.install_mcp.client)->type_name("")->default_str("claude");
}

void define_ctl(CLI::App& app, Command& command) {
    app.add_option("METHOD", command.ctl.method,
                   "Control method, e.g. status, accounts.list, confirmations.list")
        ->required()
        ->type_name("");
    app.add_option_function<std::string>(
           "--params", [&command](const std::string& value) { command.ctl.params = value; },
           "JSON params object, e.g. '{\"limit\":10}'")
        ->type_name("PARAMS");
}

// One row of the table: define is called for every row while the parser is built, run only for the
// row that was chosen.
struct Subcommand {
    // Both the word typed on the command line and the key that dispatch compares with the
    // Command's name.
    std::string_view name;
    const char* help;
    // Binds options to fields of command by reference, so command must stay in place until parsing
    // is done.
    void (*define)(CLI::App& app, Command& command);
    void (*run)(const Context& context, const Command& command);
};

// The order of the help listing.
constexpr Subcommand k_subcommands[] = {
    {"doctor", "Run local self-checks", define_none, run_doctor},
    {"accounts", "List connected accounts", define_none, run_accounts},
    {"add-account", "Connect an email account via OAuth (browser sign-in)", define_add_account,
     run_add_account},
    {"search", "Search mail across accounts", define_search, run_search},
    {"read", "Read a message by its localMessageId (from search results)", define_read, run_read},
    {"reconnect", "Re-authorize an account whose token expired or was revoked", define_reconnect,
     run_reconnect},
    {"draft-reply", "Create a draft reply to a message (by localMessageId from search)",
     define_draft_reply, run_draft_reply},
    {"remove-account", "Disconnect an account (by alias or id) and delete its local token",
     define_remove_account, run_remove_account},
    {"install-mcp", "Register Corvale's MCP server in an AI client's config (e.g. claude)",
     define_install_mcp, run_install_mcp},
    {"install-cli", "Symlink this binary to /usr/local/bin/corvale (prompts for admin)",
     define_none, run_install_cli},
    {"mcp", "Start the MCP server on stdio (launched by AI clients)", define_none, run_mcp},
    {"serve", "Run the control-API daemon for the GUI (launchd login-item, model B)", define_none,
     run_serve},
    {"ctl", "Send a single request to the running control daemon (debug helper)", define_ctl,
     run_ctl},
};

// Has no row in k_subcommands: parse_command_line answers it itself and never returns it as a
// Command.
constexpr std::string_view k_help_name = "help";

// The parser's "--name=value" form goes wrong twice: a flag takes "--unread=false" as turning
// itself off, and "--from=" takes the next word as its value. A flag takes no value, so the
// first is refused (the flag's name is returned); an empty text after "=" stays an empty text,
// so the second becomes "--from" and an empty word. Words after "--" are left alone.
std::optional<std::string> split_equals_forms(const CLI::App& sub,
                                              std::vector<std::string>& words) {
    // Expects the words in the order they were typed, since an empty value must follow its option;
    // the caller reverses them only afterwards.
    std::vector<std::string> split;
    for (auto it = words.begin(); it != words.end(); ++it) {
        if (*it == "--") {
            split.insert(split.end(), it, words.end());
            break;
        }
        const std::size_t equals = it->find('=');
        // Only options this subcommand knows are touched: an unknown "--foo=bar" gives a null
        // option and is left for the parser to judge. The name ends at the first "=", so the value
        // may hold more of them, as in "--subject=a=b".
        const CLI::Option* option = it->starts_with("--") && equals != std::string::npos
                                        ? sub.get_option_no_throw(it->substr(0, equals))
                                        : nullptr;
        if (option == nullptr) {
            split.push_back(*it);
        } else if (option->get_expected_max() == 0) {
            return it->substr(0, equals);
        } else if (equals + 1 == it->size()) {
            // In "--from=" the sign is at 6 and the size is 7, so nothing follows it.
            split.push_back(it->substr(0, equals));
            split.emplace_back();
        } else {
            split.push_back(*it);
        }
    }
    words = std::move(split);
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_limit(std::string_view text) {
    // Accepts plain digits only, so "", "+5", "-1" and " 7" give none, while "007" gives 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number past the 32-bit range is an error to from_chars: 4294967295 is accepted, and
    // 4294967296 gives none instead of wrapping to 0.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::variant<Command, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
    Command command;
    CLI::App app("Local AI mail agent", "corvale");
    app.set_version_flag("-V,--version", std::string("corvale ") + CORVALE_VERSION);
    app.require_subcommand(1);
    for (const Subcommand& entry : k_subcommands) {
        CLI::App* sub = app.add_subcommand(std::string(entry.name), entry.help);
        // The parser reports its choice through this callback: it runs only for the subcommand
        // that was given and leaves the name where the help check and dispatch look for it.
        sub->callback([&command, name = entry.name] { command.name = name; });
        entry.define(*sub, command);
    }
    CLI::App* help = app.add_subcommand(std::string(k_help_name),
                                        "Print this message or the help of the given subcommand");
    std::string help_topic;
    help->add_option("SUBCOMMAND", help_topic)->type_name("");
    help->callback([&command] { command.name = k_help_name; });

    // A call without words is a usage error, so its help goes to err with code 2, while requested
    // help goes to out with 0. The early return also ensures that argv[1] exists below.
    if (argc <= 1) {
        err << app.help();
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        // Checked before parsing, so the text a Command takes from argv is valid UTF-8. The
        // message gives the argument's position, as its bytes could not be printed as text.
        if (!is_valid_utf8(argv[i])) {
            err << "invalid UTF-8 in argument " << i << "\n"
                << "Run with --help for more information.\n";
            return 2;
        }
    }

    const std::string_view first = argv[1];
    // Beyond wording the error, this check ensures that get_subcommand below finds its name; it
    // throws for an unknown one.
    if (!first.starts_with('-') && first != k_help_name &&
        std::none_of(std::begin(k_subcommands), std::end(k_subcommands),
                     [first](const Subcommand& entry) { return entry.name == first; })) {
        err << "The subcommand '" << first << "' wasn't recognized\n"
            << "Run with --help for more information.\n";
        return 2;
    }

    // The parser takes its words last first.
    std::vector<std::string> words(argv + 1, argv + argc);
    try {
        // A leading option such as "--version" belongs to the program, so there is no subcommand
        // whose options could be looked up.
        if (!first.starts_with('-')) {
            if (auto flag = split_equals_forms(*app.get_subcommand(std::string(first)), words)) {
                // Thrown inside the try so that the refusal ends like the parser's own errors,
                // with its text on err and code 2.
                throw CLI::ArgumentMismatch::FlagOverride(*flag);
            }
        }
        std::reverse(words.begin(), words.end());
        // Help and version requests leave parse as exceptions too. CLI::Success derives from
        // CLI::ParseError, so its handler must stay first, or they would end with code 2.
        app.parse(words);
    } catch (const CLI::Success& e) {
        app.exit(e, out, err);
        return 0;
    } catch (const CLI::ParseError& e) {
        // err is passed for both streams, so no part of a usage error lands in out.
        app.exit(e, err, err);
        return 2;
    }

    if (command.name == k_help_name) {
        const std::string topic = help_topic;
        // Forget the parsed help subcommand, or the program's help would show the subcommand's.
        app.clear();
        if (topic.empty()) {
            out << app.help();
            return 0;
        }
        // The empty filter lists every defined subcommand and not just parsed ones, so "help help"
        // finds its topic as well.
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == topic) {
                // The argument puts the program's name before the subcommand's in the usage line.
                out << sub->help("corvale");
                return 0;
            }
        }
        err << "The subcommand '" << topic << "' wasn't recognized\n"
            << "Run with --help for more information.\n";
        return 2;
    }
    return command;
}

void dispatch(const Context& context, const Command& command) {
    for (const Subcommand& entry : k_subcommands) {
        if (entry.name == command.name) {
            entry.run(context, command);
            return;
        }
    }
    // Names in a Command from parse_command_line come from the same table, so only a Command
    // filled in some other way can get here.
    throw Error("the subcommand '" + command.name + "' wasn't recognized");
}

}  // namespace corvale::cli
