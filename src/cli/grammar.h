#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvale::core {
class QuillMark;
}

namespace corvale::cli {

struct AddAccountArgs {
    std::string provider = "gmail";
    std::optional<std::string> alias;
};

struct SearchArgs {
    std::optional<std::string> query;
    std::string account = "all";
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> subject;
    std::optional<std::string> since;
    std::optional<std::string> before;
    std::optional<std::uint32_t> limit;
    bool unread = false;
};

struct ReadArgs {
    std::string local_message_id;
};

struct ReconnectArgs {
    std::string account;
};

struct DraftReplyArgs {
    std::string local_message_id;
    std::string body;
    bool reply_all = false;
};

struct RemoveAccountArgs {
    std::string account;
};

struct InstallMcpArgs {
    std::string client = "claude";
};

struct CtlArgs {
    std::string method;
    std::optional<std::string> params;
};

// The parsed command line: the chosen subcommand and the members of every subcommand
// (only the chosen one's are filled).
struct Command {
    std::string name;
    AddAccountArgs add_account;
    SearchArgs search;
    ReadArgs read;
    ReconnectArgs reconnect;
    DraftReplyArgs draft_reply;
    RemoveAccountArgs remove_account;
    InstallMcpArgs install_mcp;
    CtlArgs ctl;
};

// What a subcommand runs with: the facade opened for it, the path it was opened on, and the
// streams for its output and for its partial failures; shared_agent is the same facade for
// subcommands whose threads may outlive their call.
struct Context {
    const core::QuillMark& agent;
    std::filesystem::path db_path;
    std::ostream& out;
    std::ostream& err;
    std::shared_ptr<const core::QuillMark> shared_agent;
    bool out_is_terminal = false;  // mail texts are then shown with their controls made visible
};

// Parses the arguments (argv[0] is the program). Returns the command, or the exit status after
// printing help or version to out (0) or the parser's message or the help to err (2). Never throws.
std::variant<Command, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err);

// Runs the chosen subcommand; throws its error. Main thread.
void dispatch(const Context& context, const Command& command);

// Parses a decimal result limit from 0 to 4294967295; none for anything else.
std::optional<std::uint32_t> parse_limit(std::string_view text);

}  // namespace corvale::cli
