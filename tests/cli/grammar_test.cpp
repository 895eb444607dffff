/*
 * Tests the command line grammar in-process, without a store or a running program. The helper
 * parse feeds words to parse_command_line and gathers its outcome and both output texts;
 * command_of then takes out the Command for tests that expect success. Lines that end the program
 * yield a status instead: 0 for help and version, with text on standard output, and 2 for rejected
 * lines, with text on the error stream.
 */
#include "cli/grammar.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvale::cli {
namespace {

// The outcome holds either the command to carry out or the exit status to end with, never both.
struct Parsed {
    std::variant<Command, int> outcome;
    std::string out;
    std::string err;
};

// Takes the words after the program name, which it puts in front itself.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "corvale");
    std::vector<const char*> argv;
    for (const auto& a : args) {
        // These pointers lead into the strings of args, so args must not change from here until
        // the parser returns. That is why the program name is inserted before this loop.
        argv.push_back(a.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    auto outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    return {std::move(outcome), out.str(), err.str()};
}

Command command_of(const Parsed& parsed) {
    EXPECT_TRUE(std::holds_alternative<Command>(parsed.outcome)) << parsed.err;
    // A failed EXPECT does not stop the test, and std::get on the wrong alternative would throw.
    // An empty Command is returned instead, so the rest of the test runs on and shows its own
    // mismatches.
    return std::holds_alternative<Command>(parsed.outcome) ? std::get<Command>(parsed.outcome)
                                                           : Command{};
}

// Some rows are easy to misread: "doctor -V" fails because the version flag belongs to the program
// and not to its subcommands, and the last row ends in a cut-off UTF-8 sequence.
TEST(Grammar, RejectedCommandLinesEndWithStatusTwoOnTheErrorStream) {
    const std::vector<std::vector<std::string>> rejected = {
        {},
        {"bogus"},
        {"search", "--limit", "-1"},
        {"search", "--limit=-1"},
        {"search", "--limit", "4294967296"},
        {"search", "--limit", "ten"},
        {"search", "--limit", "0x10"},
        {"search", "--limit", ""},
        {"search", "--limit"},
        {"search", "hello", "world"},
        {"search", "--nope"},
        {"read"},
        {"read", "a", "b"},
        {"draft-reply", "local_msg_1"},
        {"remove-account"},
        {"reconnect"},
        {"reconnect", "a", "b"},
        {"add-account", "work"},
        {"add-account", "--provider"},
        {"install-mcp", "claude", "other"},
        {"install-cli", "now"},
        {"doctor", "-V"},
        {"doctor", "extra"},
        {"accounts", "--account", "x"},
        {"help", "nope"},
        {"search", "caf\xC3"},
    };
    for (const auto& args : rejected) {
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const Parsed parsed = parse(args);
        // An ASSERT, because the std::get below would throw if the line had been accepted.
        ASSERT_TRUE(std::holds_alternative<int>(parsed.outcome));
        EXPECT_EQ(std::get<int>(parsed.outcome), 2);
        EXPECT_EQ(parsed.out, "");
        EXPECT_NE(parsed.err, "");
    }
}

TEST(Grammar, SetUpSubcommandsTakeTheirDefaultsAndValuesAsTyped) {
    Command command = command_of(parse({"add-account"}));
    EXPECT_EQ(command.name, "add-account");
    EXPECT_EQ(command.add_account.provider, "gmail");
    EXPECT_EQ(command.add_account.alias, std::nullopt);
    // The grammar checks neither provider nor client names: "Outlook" and "Claude" come through in
    // the case typed. An alias given as empty is kept apart from one not given at all.
    command = command_of(parse({"add-account", "--alias", "", "--provider", "Outlook"}));
    EXPECT_EQ(command.add_account.provider, "Outlook");
    EXPECT_EQ(command.add_account.alias, "");
    command = command_of(parse({"reconnect", "acct_gmail_x"}));
    EXPECT_EQ(command.name, "reconnect");
    EXPECT_EQ(command.reconnect.account, "acct_gmail_x");
    EXPECT_EQ(command_of(parse({"install-mcp"})).install_mcp.client, "claude");
    EXPECT_EQ(command_of(parse({"install-mcp", "Claude"})).install_mcp.client, "Claude");
    EXPECT_EQ(command_of(parse({"install-cli"})).name, "install-cli");
}

TEST(Grammar, UnknownSubcommandsAreNamed) {
    // Names match exactly, so a capital letter or an underscore in place of the dash is unknown.
    // The options after the name are not complained about; the message is about the subcommand
    // alone.
    for (const char* name : {"bogus", "Search", "add_account"}) {
        const Parsed parsed = parse({name, "--limit", "5"});
        EXPECT_EQ(std::get<int>(parsed.outcome), 2);
        EXPECT_EQ(parsed.err, std::string("The subcommand '") + name +
                                  "' wasn't recognized\nRun with --help for more information.\n");
    }
}

TEST(Grammar, NoArgumentsShowsTheFullHelpOnTheErrorStream) {
    const Parsed parsed = parse({});
    EXPECT_EQ(parsed.err, parse({"--help"}).out);
}

TEST(Grammar, HelpAndVersionGoToStandardOutputWithStatusZero) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {"help"},
        {"help", "search"},
        {"search", "--help"},
        {"read", "-h"},
        {"draft-reply", "--help"},
        {"-V"},
        {"--version"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const Parsed parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<int>(parsed.outcome));
        EXPECT_EQ(std::get<int>(parsed.outcome), 0);
        EXPECT_EQ(parsed.err, "");
        EXPECT_NE(parsed.out, "");
    }
    EXPECT_EQ(parse({"--version"}).out, "corvale 0.0.1\n");
    // The "help" subcommand and the --help option must give the same text, both for the program
    // and for a single subcommand.
    EXPECT_EQ(parse({"help"}).out, parse({"--help"}).out);
    EXPECT_EQ(parse({"help", "search"}).out, parse({"search", "--help"}).out);
}

TEST(Grammar, ProgramHelpListsTheSubcommandsInOrderWithTheirTexts) {
    const std::string help = parse({"--help"}).out;
    EXPECT_NE(help.find("Local AI mail agent"), std::string::npos);
    // The runs of spaces are part of the check, as they fix the column where the descriptions
    // start.
    const std::vector<std::string> lines = {
        "doctor                      Run local self-checks",
        "accounts                    List connected accounts",
        "search                      Search mail across accounts",
        "read                        Read a message by its localMessageId (from search results)",
        "draft-reply                 Create a draft reply to a message (by localMessageId from "
        "search)",
        "remove-account              Disconnect an account (by alias or id) and delete its local "
        "token",
        "mcp                         Start the MCP server on stdio (launched by AI clients)",
        "help ",
    };
    std::size_t at = 0;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // Each search starts at the previous hit, so a line listed too early is not found and the
        // test fails. The ASSERT keeps npos from becoming the next starting point.
        const auto found = help.find(line, at);
        ASSERT_NE(found, std::string::npos);
        at = found;
    }
}

TEST(Grammar, SearchHelpShowsValueNamesDefaultAndTexts) {
    const std::string help = parse({"search", "--help"}).out;
    for (const char* text :
         {"[QUERY]", "Free-text query", "--account ACCOUNT=all", "Account alias, or \"all\"",
          "--from FROM", "Match sender", "--to TO", "Match recipient", "--subject SUBJECT",
          "Match subject", "--since SINCE", "ISO date (YYYY-MM-DD) lower bound", "--before BEFORE",
          "ISO date (YYYY-MM-DD) upper bound", "--limit LIMIT", "Max results", "--unread",
          "Only unread messages"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

// Only the account has a default. The other criteria stay unset, so later code can tell "not
// given" from a value that was typed.
TEST(Grammar, SearchWithoutArgumentsSearchesAllWithNoCriteria) {
    const Command command = command_of(parse({"search"}));
    EXPECT_EQ(command.name, "search");
    EXPECT_EQ(command.search.account, "all");
    EXPECT_FALSE(command.search.query);
    EXPECT_FALSE(command.search.from);
    EXPECT_FALSE(command.search.limit);
    EXPECT_FALSE(command.search.unread);
}

TEST(Grammar, SearchTakesEveryOptionAndTheLimitRange) {
    // Mixes the forms on purpose: a flag before the query, one value after "=" and the others as
    // separate words.
    const Command command = command_of(parse(
        {"search", "--unread", "foo", "--account=work", "--from", "", "--to", "t@x", "--subject",
         "s", "--since", "2024-01-01", "--before", "yesterday", "--limit", "4294967295"}));
    EXPECT_EQ(command.search.query, "foo");
    EXPECT_TRUE(command.search.unread);
    EXPECT_EQ(command.search.account, "work");
    // An empty value counts as given, and the date options are taken as plain text, so "yesterday"
    // passes here.
    EXPECT_EQ(command.search.from, "");
    EXPECT_EQ(command.search.to, "t@x");
    EXPECT_EQ(command.search.subject, "s");
    EXPECT_EQ(command.search.since, "2024-01-01");
    EXPECT_EQ(command.search.before, "yesterday");
    EXPECT_EQ(command.search.limit, 4294967295u);
    EXPECT_EQ(command_of(parse({"search", "--limit", "0"})).search.limit, 0u);
    // A leading zero does not make the number octal: "010" is ten, not eight.
    EXPECT_EQ(command_of(parse({"search", "--limit", "010"})).search.limit, 10u);
}

// A flag given any value is refused, even "true" or nothing after the "=". Options that take
// values split at the first "=" only, so "--to=x=y" gives "x=y".
TEST(Grammar, FlagsTakeNoValueAndAnEmptyValueAfterEqualsStaysEmpty) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"search", "--unread=false"},
             {"search", "--unread=true"},
             {"search", "--unread="},
             {"search", "--unread={}"},
             {"draft-reply", "a", "b", "--reply-all=false"},
             {"draft-reply", "a", "b", "--reply-all=true"},
         }) {
        SCOPED_TRACE(args.back());
        const Parsed parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<int>(parsed.outcome));
        EXPECT_EQ(std::get<int>(parsed.outcome), 2);
        // Cuts the word at the "=", so "--unread=false" gives the "--unread" that the message
        // should begin with.
        const std::string flag = args.back().substr(0, args.back().find('='));
        EXPECT_EQ(parsed.err, flag +
                                  " was given a disallowed flag override\n"
                                  "Run with --help for more information.\n");
    }

    const Command empty = command_of(
        parse({"search", "--from=", "hello", "--subject=", "--to=x=y", "--account=", "--limit=7"}));
    EXPECT_EQ(empty.search.from, "");
    EXPECT_EQ(empty.search.query, "hello");
    EXPECT_EQ(empty.search.subject, "");
    EXPECT_EQ(empty.search.to, "x=y");
    EXPECT_EQ(empty.search.account, "");
    EXPECT_EQ(empty.search.limit, 7u);
    // After "--" every word is a positional, "=" or not.
    EXPECT_EQ(command_of(parse({"search", "--", "--unread=false"})).search.query, "--unread=false");
    EXPECT_EQ(command_of(parse({"draft-reply", "a", "--", "--reply-all="})).draft_reply.body,
              "--reply-all=");
    // An empty limit is the exception to keeping empty values, since it is not a number.
    const Parsed empty_limit = parse({"search", "--limit="});
    EXPECT_EQ(std::get<int>(empty_limit.outcome), 2);
}

TEST(Grammar, PositionalsTakeOneWordEach) {
    // The body is one word to the shell, spaces included, so it fills a single positional; the
    // flag may come after both of them.
    const Command reply =
        command_of(parse({"draft-reply", "local_msg_3", "thanks, see you", "--reply-all"}));
    EXPECT_EQ(reply.name, "draft-reply");
    EXPECT_EQ(reply.draft_reply.local_message_id, "local_msg_3");
    EXPECT_EQ(reply.draft_reply.body, "thanks, see you");
    EXPECT_TRUE(reply.draft_reply.reply_all);
    EXPECT_FALSE(command_of(parse({"draft-reply", "a", "b"})).draft_reply.reply_all);
    EXPECT_EQ(command_of(parse({"read", "local_msg_1"})).read.local_message_id, "local_msg_1");
    EXPECT_EQ(command_of(parse({"remove-account", "work"})).remove_account.account, "work");
    EXPECT_EQ(command_of(parse({"mcp"})).name, "mcp");
}

TEST(Grammar, ServeAndCtlCloseTheListingAndCtlTakesAMethodAndOptionalParams) {
    const std::string help = parse({"--help"}).out;
    // The positions are kept to compare the order of the rows: serve must come before ctl, and the
    // help row after it.
    const auto serve = help.find(
        "serve                       Run the control-API daemon for the GUI (launchd login-item, "
        "model B)");
    const auto ctl = help.find(
        "ctl                         Send a single request to the running control daemon (debug "
        "helper)");
    ASSERT_NE(serve, std::string::npos);
    ASSERT_NE(ctl, std::string::npos);
    EXPECT_LT(help.find("mcp "), serve);
    EXPECT_LT(serve, ctl);
    // The newline and the indent tie the match to the start of a row, so the word "help" inside a
    // description does not count.
    EXPECT_NE(help.find("\n  help ", ctl), std::string::npos);

    const std::string ctl_help = parse({"ctl", "--help"}).out;
    for (const char* text :
         {"METHOD", "Control method, e.g. status, accounts.list, confirmations.list",
          "--params PARAMS", "JSON params object, e.g. '{\"limit\":10}'"}) {
        EXPECT_NE(ctl_help.find(text), std::string::npos) << text;
    }

    EXPECT_EQ(command_of(parse({"serve"})).name, "serve");
    const Command bare = command_of(parse({"ctl", "status"}));
    EXPECT_EQ(bare.name, "ctl");
    EXPECT_EQ(bare.ctl.method, "status");
    EXPECT_FALSE(bare.ctl.params);
    // The params reach the command as the raw text typed; an empty string is accepted too and
    // differs from leaving the option out.
    const Command with_params = command_of(parse({"ctl", "audit.list", "--params={\"limit\":5}"}));
    EXPECT_EQ(with_params.ctl.method, "audit.list");
    EXPECT_EQ(with_params.ctl.params, "{\"limit\":5}");
    EXPECT_EQ(command_of(parse({"ctl", "--params", "", "ping"})).ctl.params, "");
    const Parsed missing = parse({"ctl"});
    ASSERT_TRUE(std::holds_alternative<int>(missing.outcome));
    EXPECT_EQ(std::get<int>(missing.outcome), 2);
}

TEST(Grammar, LimitParserAcceptsOnlyDecimalUnsigned32BitNumbers) {
    EXPECT_EQ(parse_limit("0"), 0u);
    EXPECT_EQ(parse_limit("4294967295"), 4294967295u);
    // No sign, space, exponent or hex prefix is accepted. The last entry is too large even for 64
    // bits, so an overflow must be refused and not wrap round to a small number.
    for (const char* text :
         {"", "-1", "+1", "4294967296", "1e2", " 1", "0x1", "99999999999999999999"}) {
        EXPECT_FALSE(parse_limit(text)) << text;
    }
}

}  // namespace
}  // namespace corvale::cli
