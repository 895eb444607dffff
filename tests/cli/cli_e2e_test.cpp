// Runs the built corvale program against a throwaway HOME, the fake provider server and the
// keyring of the test session, and checks its exact output streams and exit status.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "net/base64url.h"
#include "storage/db.h"
#include "support/corvale_env.h"

namespace corvale::testing {
namespace {

// GoogleTest builds a new fixture for every test, so each starts with its own env. The literal ids
// in the expected texts, such as local_msg_1, depend on that fresh start.
class CliTest : public ::testing::Test {
  protected:
    CorvaleEnv env;

    // Uses EXPECT rather than ASSERT so that one bad run reports its status and both streams
    // together. Callers in loops add a SCOPED_TRACE, as a failure here would otherwise not tell
    // which run it came from.
    void expect_result(const ProcessResult& result, int status, const std::string& out,
                       const std::string& err) {
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, err);
    }

    // A gmail account "work" that can be searched, one without a refresh token, one without
    // read permission and a disabled one.
    void add_mixed_accounts() {
        env.serve_gmail();
        env.add_account(env.account(types::Provider::Gmail, "work", "work@example.com"),
                        "refresh-work");
        env.add_account(env.account(types::Provider::Gmail, "stale", "stale@example.com"),
                        std::nullopt);
        // This account and the disabled one do have refresh tokens, so whatever keeps them out of
        // a search is the changed field and not a missing token.
        auto noread = env.account(types::Provider::Gmail, "noread", "noread@example.com");
        noread.permissions.read = false;
        env.add_account(noread, "refresh-noread");
        auto off = env.account(types::Provider::Gmail, "off", "off@example.com");
        off.enabled = false;
        env.add_account(off, "refresh-off");
    }
};

// An empty command line is a usage error: status 2, with the same text that --help prints on
// standard output.
TEST_F(CliTest, NoArgumentsShowsHelpOnErrorStreamAndTouchesNothing) {
    const ProcessResult result = env.run(std::vector<std::string>{});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, env.run({"--help"}).out);
    EXPECT_NE(result.err.find("Usage: corvale"), std::string::npos);
    // Opening the store would create this folder, so its absence shows that the command line was
    // settled before any store work.
    EXPECT_FALSE(std::filesystem::exists(env.home() / ".corvale"));
}

TEST_F(CliTest, HelpVersionAndRejectedLinesNeverTouchHome) {
    expect_result(env.run({"--version"}), 0, "corvale 0.0.1\n", "");
    // Every row breaks the grammar in its own way: a negative limit, a limit one past the largest
    // 32-bit value (4294967295), a missing message id, a missing body, a second query word and an
    // unknown subcommand.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"search", "--limit", "-1"},
                                               {"search", "--limit", "4294967296"},
                                               {"read"},
                                               {"draft-reply", "local_msg_1"},
                                               {"search", "hello", "world"},
                                               {"frobnicate"}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const ProcessResult result = env.run(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
    const ProcessResult help = env.run({"help", "draft-reply"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: corvale draft-reply [OPTIONS] LOCAL_MESSAGE_ID BODY"),
              std::string::npos);
    // Checked once at the end, so it covers the version, the rejected lines and the help run
    // alike.
    EXPECT_FALSE(std::filesystem::exists(env.home() / ".corvale"));
}

TEST_F(CliTest, EverySubcommandFailsWithoutHomeWhileHelpStillWorks) {
    // Each row is a complete, valid command line. A row with a missing argument would end with
    // status 2 in the grammar and never get as far as looking for HOME.
    const std::vector<std::vector<std::string>> commands = {{"doctor"},
                                                            {"accounts"},
                                                            {"search"},
                                                            {"read", "local_msg_1"},
                                                            {"draft-reply", "local_msg_1", "hi"},
                                                            {"remove-account", "work"},
                                                            {"add-account"},
                                                            {"reconnect", "work"},
                                                            {"install-mcp"},
                                                            {"install-cli"},
                                                            {"mcp"},
                                                            {"serve"},
                                                            {"ctl", "ping"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        ProcessOptions options = env.options(args, "{\"id\":1,\"method\":\"ping\"}\n");
        // No value means the program runs without HOME, which is the case its message names.
        options.env["HOME"] = std::nullopt;
        expect_result(CorvaleEnv::run(options), 1, "", "Error: HOME is not set\n");
    }
    ProcessOptions help = env.options({"--help"});
    help.env["HOME"] = std::nullopt;
    EXPECT_EQ(CorvaleEnv::run(help).status, 0);
}

// The doctor command gets no special treatment: it stops with the same error as the others instead
// of printing a partial list of checks.
TEST_F(CliTest, UnopenableDatabaseStopsEverySubcommandWithTheStoreError) {
    std::filesystem::create_directories(env.db_path());  // a folder where the file should be
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"doctor"}, {"accounts"}, {"mcp"}, {"install-cli"}, {"install-mcp"}}) {
        SCOPED_TRACE(args.front());
        const ProcessResult result = env.run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The outer message names the path and the nested cause carries SQLite's own text, in the
        // layout for a single cause.
        EXPECT_EQ(result.err, "Error: opening database at " + env.db_path().string() +
                                  "\n\nCaused by:\n    unable to open database file\n");
    }
}

TEST_F(CliTest, DoctorReportsStoreAccountsAndOAuthSettings) {
    // These lines come first in each report below; only the account count and the OAuth line
    // change between the runs.
    const std::string head =
        "corvale doctor\n"
        "  [ok]   binary runs\n"
        "  [ok]   sqlite store at " +
        env.db_path().string() + "\n";
    expect_result(env.run({"doctor"}), 0,
                  head +
                      "  [ok]   0 account(s) registered\n"
                      "  [ok]   OAuth client config present (gmail + microsoft)\n",
                  "");

    env.add_account(env.account(types::Provider::Gmail, "work", "work@example.com"), std::nullopt);
    // Without the Microsoft client id, Gmail alone is still enough for an [ok] line.
    ProcessOptions no_microsoft = env.options({"doctor"});
    no_microsoft.env["QUILLMARK_MICROSOFT_CLIENT_ID"] = std::nullopt;
    expect_result(CorvaleEnv::run(no_microsoft), 0,
                  head +
                      "  [ok]   1 account(s) registered\n"
                      "  [ok]   OAuth client config present (gmail)\n",
                  "");

    ProcessOptions no_google = env.options({"doctor"});
    no_google.env["QUILLMARK_GOOGLE_CLIENT_SECRET"] = std::nullopt;
    expect_result(CorvaleEnv::run(no_google), 0,
                  head +
                      "  [ok]   1 account(s) registered\n"
                      "  [todo] OAuth client config missing \xE2\x80\x94 embed at build, or add "
                      "~/.corvale/config.toml\n",
                  "");
}

// An empty store prints nothing at all, not even a heading, and still succeeds.
TEST_F(CliTest, AccountsPrintsPaddedColumnsAndNothingForAnEmptyStore) {
    expect_result(env.run({"accounts"}), 0, "", "");

    env.add_account(env.account(types::Provider::Gmail, "work", "work@example.com"), std::nullopt);
    auto outlook =
        env.account(types::Provider::Microsoft, "a-very-long-alias", "me@outlook.example");
    outlook.status = types::AccountStatus::NeedsReconnect;
    env.add_account(outlook, std::nullopt);
    auto imap = env.account(types::Provider::Imap, "caf\xC3\xA9", "x@imap.example");
    imap.status = types::AccountStatus::ProviderRateLimited;
    env.add_account(imap, std::nullopt);

    // Alias, address and provider are padded to 10, 22 and 10 characters, with one space after
    // each. The 17-character alias overflows its column and is not cut, which shifts the rest of
    // its row. The third alias takes 5 bytes but 4 characters and still gets 6 spaces of padding,
    // so the width counts characters.
    expect_result(env.run({"accounts"}), 0,
                  "work       work@example.com       Gmail      Connected\n"
                  "a-very-long-alias me@outlook.example     Microsoft  NeedsReconnect\n"
                  "caf\xC3\xA9       x@imap.example         Imap       ProviderRateLimited\n",
                  "");
}

// The selector may be an alias or an account id, and the message repeats whichever was typed, with
// the address in parentheses to tell which account went.
TEST_F(CliTest, RemoveAccountEchoesTheSelectorAndReportsUnknownOnes) {
    env.add_account(env.account(types::Provider::Gmail, "work", "work@example.com"),
                    "refresh-work");
    env.add_account(env.account(types::Provider::Gmail, "home", "home@example.com"), std::nullopt);

    expect_result(env.run({"remove-account", "work"}), 0, "Removed work (work@example.com).\n", "");
    const std::string home_id = env.account_id("gmail", "home");
    expect_result(env.run({"remove-account", home_id}), 0,
                  "Removed " + home_id + " (home@example.com).\n", "");
    // Both accounts are gone by now, so the next removal of "work" has nothing to match and fails
    // with status 1.
    expect_result(env.run({"accounts"}), 0, "", "");
    expect_result(env.run({"remove-account", "work"}), 1, "",
                  "Error: no account matching 'work'\n");
}

TEST_F(CliTest, SearchPrintsResultsThenPartialFailuresOnTheErrorStream) {
    add_mixed_accounts();
    // The later message comes first: local_msg_2 is dated 6 January and local_msg_1 5 January. An
    // empty subject leaves four spaces in a row. Accounts that could not be searched go to the
    // error stream without changing the status, while the disabled account is passed over in
    // silence.
    expect_result(env.run({"search"}), 0,
                  "local_msg_2  [work]    (bob@example.com)\n"
                  "local_msg_1  [work]  Quarterly report  (ann@example.com)\n",
                  "! noread: permission_missing\n"
                  "! stale: needs_reconnect\n");
}

TEST_F(CliTest, SearchPassesEveryCriterionToTheProvider) {
    add_mixed_accounts();
    // Drops requests recorded so far, so that the loop below looks only at those of the next
    // search.
    env.server().clear_requests();
    // An empty query adds nothing to the provider's search text, but an empty --from still adds a
    // bare "from:". The limit of 0 is raised to 1.
    const ProcessResult result = env.run({"search", "", "--account", "work", "--from", "",
                                          "--since", "2026-01-05", "--unread", "--limit", "0"});
    EXPECT_EQ(result.status, 0);
    bool listed = false;
    for (const auto& request : env.server().requests()) {
        if (request.path == "/gmail/v1/users/me/messages") {
            listed = true;
            // Decoded, q reads "from: after:2026/01/05 is:unread": the date changes from dashes to
            // slashes and the terms are joined by single spaces.
            EXPECT_EQ(request.target,
                      "/gmail/v1/users/me/"
                      "messages?maxResults=1&q=from%3A%20after%3A2026%2F01%2F05%20is%3Aunread");
        }
    }
    // Without this check the test would pass with no listing request at all, as the comparison in
    // the loop would never run.
    EXPECT_TRUE(listed);

    env.server().clear_requests();
    EXPECT_EQ(env.run({"search", "--limit", "4294967295"}).status, 0);
    bool clamped = false;
    for (const auto& request : env.server().requests()) {
        if (request.path == "/gmail/v1/users/me/messages") {
            // The largest limit the grammar accepts is cut to 100, and a search without criteria
            // still sends an empty q. Each listing request overwrites the flag, so the last one
            // decides.
            clamped = request.target == "/gmail/v1/users/me/messages?maxResults=100&q=";
        }
    }
    EXPECT_TRUE(clamped);
}

// The store's path a link to a file of the user's that is no store: the commands fail as for any
// file that is not a database, and that file keeps its mode.
TEST_F(CliTest, AStoreLinkedToAFileThatIsNoStoreLeavesThatFileAlone) {
    const std::filesystem::path bashrc = env.home() / ".bashrc";
    { std::ofstream(bashrc) << "export EDITOR=vi\n"; }
    // Sets the mode outright, because the mode of a newly created file depends on the umask of
    // whoever runs the tests.
    std::filesystem::permissions(bashrc, std::filesystem::perms(0644));
    std::filesystem::create_directories(env.db_path().parent_path());
    std::filesystem::create_symlink(bashrc, env.db_path());
    for (const char* command : {"accounts", "doctor"}) {
        SCOPED_TRACE(command);
        const ProcessResult result = env.run({command});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "Error: configuring sqlite pragmas\n\nCaused by:\n    file is not a database\n");
        // std::filesystem::status follows links, but the path given here is the target itself, so
        // this reads the mode of the user's file and not that of the link.
        EXPECT_EQ(std::filesystem::status(bashrc).permissions(), std::filesystem::perms(0644));
    }
}

// Spellings of the fake server's address other than the loopback names that are accepted: a
// request that went out anyway would reach the server and show there.
TEST_F(CliTest, AnEndpointBaseNeitherTlsNorLoopbackIsRefusedBeforeAnyRequest) {
    env.serve_gmail();
    const types::ConnectedAccount work =
        env.account(types::Provider::Gmail, "work", "work@example.com");
    env.add_account(work, "refresh-work");
    // The id is written straight into the store, since no search can hand one out while the
    // endpoint is refused. Without a known id, read and draft-reply would fail on the lookup and
    // never reach the endpoint check.
    const std::string local_id = storage::Db::open(env.db_path())
                                     ->mint_local_id({types::Provider::Gmail, work.id, "m1"})
                                     .value();
    const std::string port = std::to_string(env.server().port());
    for (const std::string& base : {"http://127.1:" + port, "http://me@127.0.0.1:" + port}) {
        SCOPED_TRACE(base);
        env.server().clear_requests();
        const std::string refusal =
            "QUILLMARK_ENDPOINT_BASE must be an https:// address, or an http:// address on "
            "127.0.0.1, [::1] or localhost; refusing to send requests to " +
            base;
        // Overrides the endpoint for one run only; the options are built anew on each call, so
        // nothing carries over to the next.
        const auto run = [&](std::vector<std::string> args) {
            ProcessOptions options = env.options(std::move(args));
            options.env["QUILLMARK_ENDPOINT_BASE"] = base;
            return CorvaleEnv::run(options);
        };
        // A search treats the refusal as the failure of one account and ends with 0, while the two
        // commands that work on a single message end with 1.
        expect_result(run({"search"}), 0, "(no results)\n", "! work: " + refusal + "\n");
        expect_result(run({"read", local_id}), 1, "", "Error: " + refusal + "\n");
        expect_result(run({"draft-reply", local_id, "hi", "--reply-all"}), 1, "",
                      "Error: " + refusal + "\n");
        // Covers all three commands for this base, as the requests were last cleared at the top of
        // the loop.
        EXPECT_EQ(env.server().request_count(), 0u);
    }
}

// Aliases match by exact case, so "Work" selects no account. The accounts with problems are not
// selected either, which is why the error stream stays empty.
TEST_F(CliTest, SearchForAnUnknownAliasFindsNothingQuietly) {
    add_mixed_accounts();
    expect_result(env.run({"search", "--account", "Work"}), 0, "(no results)\n", "");
}

TEST_F(CliTest, ReadShowsHeadersAttachmentsAndBody) {
    add_mixed_accounts();
    // The search is what gives the messages their local ids; in a fresh store local_msg_1 would be
    // unknown. It is an ASSERT because the reads below mean nothing without it.
    ASSERT_EQ(env.run({"search", "--account", "work"}).status, 0);
    expect_result(env.run({"read", "local_msg_1"}), 0,
                  "From:    ann@example.com\n"
                  "Subject: Quarterly report\n"
                  "Date:    Mon, 5 Jan 2026 10:00:00 +0000\n"
                  "Account: work\n"
                  "Attachments:\n"
                  "  - report.pdf (1024 bytes, application/pdf)\n"
                  "  - data.csv (20 bytes, text/csv)\n"
                  "\n"
                  "Hi team,\nthe report is attached.\n"
                  "\n",
                  "");
    // With no attachments the heading is left out too, but an empty subject keeps its line. The
    // body is followed by one added newline, which is why the first message, whose text already
    // ends in one, shows a blank line at the end.
    expect_result(env.run({"read", "local_msg_2"}), 0,
                  "From:    bob@example.com\n"
                  "Subject: \n"
                  "Date:    Tue, 6 Jan 2026 12:00:00 +0000\n"
                  "Account: work\n"
                  "\n"
                  "Lunch on Friday?\n",
                  "");
    expect_result(env.run({"read", "local_msg_99"}), 1, "",
                  "Error: unknown localMessageId: local_msg_99\n");
}

TEST_F(CliTest, TokenEndpointBodyHoldingNulIsReportedWhole) {
    add_mixed_accounts();
    ASSERT_EQ(env.run({"search", "--account", "work"}).status, 0);
    // The length is given because a plain C string would end at the NUL: 4 letters, the NUL and 15
    // more characters make 20.
    const std::string body("down\0for maintenance", 20);
    // Set after the first search, which needed a working token endpoint to give out local_msg_1.
    // The later runs ask for a token again and so meet the 503.
    env.server().on("POST", "/token", Reply{503, body, "text/plain"});
    const std::string reason = "token refresh failed (503 Service Unavailable): " + body;

    expect_result(env.run({"search", "--account", "work"}), 0, "(no results)\n",
                  "! work: " + reason + "\n");
    expect_result(env.run({"read", "local_msg_1"}), 1, "", "Error: " + reason + "\n");
}

// One message whose every shown text carries terminal controls: escape sequences, a bell, a lone
// carriage return, DEL and the C1 control U+009B (a one-character escape on some terminals).
TEST_F(CliTest, MailTextsShowTheirControlsVisiblyOnlyOnATerminal) {
    add_mixed_accounts();
    // The literal is split after \x9B because a hex escape takes in every hex digit that follows,
    // and the "1" would become part of it.
    const std::string body =
        "Hi\x1b[2J\r\nline\rover\x07\x7F\n\tend \xC2\x9B"
        "1m\xC3\xA9";
    // Puts controls into each field that a command prints: sender, subject, date, body, attachment
    // name and attachment type. The second part has a file name and a size but no data, which is
    // enough for the attachment line.
    const json::Value message = {
        {"id", "m1"},
        {"threadId", "t1"},
        {"payload",
         {{"mimeType", "multipart/mixed"},
          {"headers",
           {{{"name", "From"}, {"value", "<eve\x1b]0;owned\x07@example.com>"}},
            {{"name", "Subject"}, {"value", "Win\x1b[1A\x1b[2K big"}},
            {{"name", "Date"}, {"value", "Mon\r, 5 Jan"}}}},
          {"parts",
           {{{"mimeType", "text/plain"}, {"body", {{"data", net::encode_base64url(body, true)}}}},
            {{"mimeType", "text/x\x1b[0m"},
             {"filename", "a\x1b[5m.pdf"},
             {"body", {{"size", 3}}}}}}}}};
    env.server().on("GET", "/gmail/v1/users/me/messages/m1",
                    Reply{200, json::write_compact(message)});
    // Lists only m1, so the search prints one line and that message gets the first local id.
    env.server().on("GET", "/gmail/v1/users/me/messages",
                    Reply{200, R"({"messages":[{"id":"m1"}]})"});

    struct Case {
        std::vector<std::string> args;
        std::string piped;     // byte for byte what the mail holds
        std::string terminal;  // controls as visible stand-ins
    };
    // The order matters: the search row gives out the local_msg_1 that the read row asks for. On a
    // terminal, controls below 0x20 show as U+2400 plus their code, so ESC (0x1B) becomes U+241B,
    // while DEL becomes U+2421 and U+009B becomes U+FFFD. Newline, tab and a carriage return
    // directly before a newline stay as they are, as does U+00E9.
    const std::vector<Case> cases = {
        {{"search", "--account", "work"},
         "local_msg_1  [work]  Win\x1b[1A\x1b[2K big  (eve\x1b]0;owned\x07@example.com)\n",
         "local_msg_1  [work]  Win\u241b[1A\u241b[2K big  (eve\u241b]0;owned\u2407@example.com)\n"},
        {{"read", "local_msg_1"},
         "From:    eve\x1b]0;owned\x07@example.com\nSubject: Win\x1b[1A\x1b[2K big\n"
         "Date:    Mon\r, 5 Jan\nAccount: work\nAttachments:\n"
         "  - a\x1b[5m.pdf (3 bytes, text/x\x1b[0m)\n\n" +
             body + "\n",
         "From:    eve\u241b]0;owned\u2407@example.com\nSubject: Win\u241b[1A\u241b[2K big\n"
         "Date:    Mon\u240d, 5 Jan\nAccount: work\nAttachments:\n"
         "  - a\u241b[5m.pdf (3 bytes, text/x\u241b[0m)\n\n"
         "Hi\u241b[2J\r\nline\u240dover\u2407\u2421\n\tend \ufffd1m\u00e9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Runs the same command twice on the same store, first piped and then on a terminal. The
        // id printed must not change in between, so listing a known message gives it no new one.
        expect_result(env.run(c.args), 0, c.piped, "");
        ProcessOptions on_terminal = env.options(c.args);
        on_terminal.terminal_output = true;
        expect_result(CorvaleEnv::run(on_terminal), 0, c.terminal, "");
    }
}

TEST_F(CliTest, DraftReplyCreatesTheDraftAndPrintsItsSubject) {
    add_mixed_accounts();
    ASSERT_EQ(env.run({"search", "--account", "work"}).status, 0);
    env.server().clear_requests();
    // The search gave out the numbers 1 and 2, and the draft gets 3, so messages and drafts draw
    // on one count.
    expect_result(env.run({"draft-reply", "local_msg_1", "Thanks, reading it now.", "--reply-all"}),
                  0, "Draft created: local_draft_3 \xE2\x80\x94 \"Re: Quarterly report\"\n", "");
    int drafts = 0;
    for (const auto& request : env.server().requests()) {
        // The comparison yields a bool that adds 0 or 1, so this counts the requests that create a
        // draft.
        drafts += request.method == "POST" && request.path == "/gmail/v1/users/me/drafts";
    }
    EXPECT_EQ(drafts, 1);
    const std::string message = env.last_draft_message();
    EXPECT_NE(message.find("\r\nCc: Carol <carol@example.com>\r\n"), std::string::npos) << message;
    // The blank line ends the headers; the body must then be the very end of the message, with no
    // newline added.
    EXPECT_TRUE(message.ends_with("\r\n\r\nThanks, reading it now.")) << message;
    // Without --reply-all the other recipient is left out, so the new draft has no Cc header.
    expect_result(env.run({"draft-reply", "local_msg_1", "Plain reply"}), 0,
                  "Draft created: local_draft_3 \xE2\x80\x94 \"Re: Quarterly report\"\n", "");
    EXPECT_EQ(env.last_draft_message().find("Cc:"), std::string::npos);
    // The prefix is part of the id: a draft id is not accepted where a message id is asked for.
    expect_result(env.run({"draft-reply", "local_draft_1", "x"}), 1, "",
                  "Error: unknown localMessageId: local_draft_1\n");
}

}  // namespace
}  // namespace corvale::testing
