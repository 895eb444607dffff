/*
 * Runs the desktop commands by name with JSON arguments, as the page does, and compares the JSON
 * text each one answers. The fixture's call() also fails a test when a name is not handled or does
 * not get exactly one answer. Worker tasks run at once inside the call, so stored accounts,
 * waiting sign-ins and recorded launches can be checked on the next line. Tests replace functions
 * in m_context midway to make a step fail or to use the real one, and later calls in that test see
 * the replacement. The link check is also tested directly, against real symbolic links.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "core/cli_link.h"
#include "desktop/config.h"
#include "desktop_fixture.h"

namespace corvale::testing {
namespace {

using desktop::Mode;

// The vectors compare element by element, so adding, removing, moving or changing the mode of a
// command fails here until the expected table follows.
TEST_F(DesktopFixture, TheCommandsAndHowEachRuns) {
    std::vector<std::pair<std::string, Mode>> table;
    for (const desktop::Command& command : desktop::commands()) {
        table.emplace_back(command.name, command.mode);
    }
    const std::vector<std::pair<std::string, Mode>> expected{
        {"get_accounts", Mode::Worker},      {"add_account", Mode::Worker},
        {"remove_account", Mode::Worker},    {"reconnect_account", Mode::Worker},
        {"set_permissions", Mode::Worker},   {"install_cli", Mode::Worker},
        {"cli_installed", Mode::Inline},     {"restart_serve_daemon", Mode::Inline},
        {"sign_in_addresses", Mode::Inline},
    };
    EXPECT_EQ(table, expected);

    // One Worker command and three Inline ones: the fixture counts a spawn only when the handler
    // hands it a task, so four calls leave the count at 1.
    call("get_accounts");
    call("cli_installed");
    call("restart_serve_daemon");
    call("sign_in_addresses");
    EXPECT_EQ(m_spawned, 1) << "only get_accounts goes to a worker";
}

// Each entry carries only the key it was started with, provider or account, and the one left out
// does not appear as null. show() returns the handle that forget() needs later.
TEST_F(DesktopFixture, SignInAddressesListTheSignInsUnderWayInTheOrderTheyBegan) {
    EXPECT_EQ(call("sign_in_addresses"), (PageAnswer{true, "[]"}));
    desktop::SignInAddresses& addresses = *m_context.sign_ins;
    const auto gmail = addresses.show("gmail", std::nullopt, "https://g.example/?a=1&b=<2>");
    const auto reconnect = addresses.show(std::nullopt, "acct_gmail_ann", "https://m.example/");
    EXPECT_EQ(call("sign_in_addresses"),
              (PageAnswer{true, R"([{"provider":"gmail","url":"https://g.example/?a=1&b=<2>"},)"
                                R"({"account":"acct_gmail_ann","url":"https://m.example/"}])"}));
    // Forgetting the older entry must leave the newer one listed, which shows that the handle
    // picks the entry and not its position.
    addresses.forget(gmail);
    EXPECT_EQ(call("sign_in_addresses"),
              (PageAnswer{true, R"([{"account":"acct_gmail_ann","url":"https://m.example/"}])"}));
    addresses.forget(reconnect);
    EXPECT_EQ(call("sign_in_addresses"), (PageAnswer{true, "[]"}));
}

// Reconnects of one account wait side by side, each its own; the account's removal ends them
// all, and those of no other account.
TEST_F(DesktopFixture, AnAccountsRemovalEndsEveryReconnectOfItAndNoOther) {
    desktop::WaitingSignIns& waiting = *m_context.waiting;
    const types::ConnectedAccount bob = add_account("bob", types::AccountStatus::NeedsReconnect);
    // The key is "account:" plus the account id, and the removal must build the same text to find
    // these entries. No account ann is stored in this test; a wait needs only its key.
    const auto first = waiting.begin("account:" + bob.id);
    const auto second = waiting.begin("account:" + bob.id);
    const auto other = waiting.begin("account:acct_gmail_ann");
    EXPECT_FALSE(first->ended());
    EXPECT_FALSE(second->ended());

    // A selector that matches no account is refused before any wait is touched, so the first
    // reconnect is still running.
    EXPECT_EQ(call("remove_account", {{"account", "nobody"}}),
              rejected("no account matching 'nobody'"));
    EXPECT_FALSE(first->ended());
    EXPECT_EQ(call("remove_account", {{"account", bob.id}}), (PageAnswer{true, "null"}));
    EXPECT_TRUE(first->ended());
    EXPECT_TRUE(second->ended());
    EXPECT_FALSE(other->ended());
    // A reconnect that ended by itself is forgotten, and the next removal ends only the rest.
    const auto third = waiting.begin("account:acct_gmail_ann");
    // finish() takes the entry as well as the key, because several entries can share one key. It
    // drops the entry without marking it ended, so the end() that follows reaches only the third.
    waiting.finish("account:acct_gmail_ann", other);
    waiting.end("account:acct_gmail_ann");
    EXPECT_FALSE(other->ended());
    EXPECT_TRUE(third->ended());
}

// Names match exactly: a change of case or a trailing space is enough to miss. The handler then
// returns false and must leave the responder alone.
TEST_F(DesktopFixture, NamesOutsideTheTableAreLeftToTheShellUnanswered) {
    add_account("ann");
    for (const std::string name :
         {"Get_Accounts", "GET_ACCOUNTS", "get_accounts ", "", "list_accounts", "remove_Account"}) {
        SCOPED_TRACE(name);
        // The argument is one that remove_account would accept, so if "remove_Account" were
        // matched loosely, ann would be gone and the account count at the end would show it.
        auto [handled, answers] = invoke(name, {{"account", "ann"}});
        EXPECT_FALSE(handled);
        EXPECT_TRUE(answers.empty());
    }
    EXPECT_EQ(m_spawned, 0);
    EXPECT_EQ(m_facade->list_accounts().size(), 1U);
}

TEST_F(DesktopFixture, AccountsAreAnsweredInFieldOrder) {
    EXPECT_EQ(call("get_accounts"), (PageAnswer{true, "[]"}));

    // add_account returns a copy, so the new name has to be written back. The same id replaces the
    // stored row, which is why two accounts are listed and not three. Bob has no display name, and
    // his entry leaves the field out.
    types::ConnectedAccount named = add_account("ann");
    named.display_name = "Ann <b>Lee</b>";
    m_db->upsert_account(named);
    add_account("bob", types::AccountStatus::NeedsReconnect);
    EXPECT_EQ(call("get_accounts"),
              (PageAnswer{true, R"([{"id":"acct_gmail_ann","provider":"gmail","alias":"ann",)"
                                R"("email":"ann@example.com","displayName":"Ann <b>Lee</b>",)"
                                R"("enabled":true,"permissions":{"read":true,"modify":false,)"
                                R"("send":false,"attachments":false},"status":"connected"},)"
                                R"({"id":"acct_gmail_bob","provider":"gmail","alias":"bob",)"
                                R"("email":"bob@example.com","enabled":true,"permissions":)"
                                R"({"read":true,"modify":false,"send":false,"attachments":false},)"
                                R"("status":"needs_reconnect"}])"}));
}

// Each error names the argument at fault and the command. A null counts as a wrong type, not as a
// missing field. The id is called account in reconnect_account but accountId in set_permissions,
// so the wrong one of the two reads as missing.
TEST_F(DesktopFixture, MissingOrMistypedArgumentsAreRefusedBeforeTheBodyRuns) {
    add_account("ann");
    struct Case {
        std::string command;
        json::Value args;
        std::string error;
    };
    // Permissions can come as an array read by position or as an object read by field name. Three
    // array items give a length error, while an object without send gives a missing field.
    const std::vector<Case> cases{
        {"add_account", json::Value::object(),
         "invalid args `provider` for command `add_account`: missing field `provider`"},
        {"add_account",
         {{"provider", 5}},
         "invalid args `provider` for command `add_account`: invalid type: integer `5`, expected "
         "a string"},
        {"add_account",
         {{"provider", "gmail"}, {"alias", true}},
         "invalid args `alias` for command `add_account`: invalid type: boolean `true`, expected "
         "a string"},
        {"remove_account",
         {{"account", nullptr}},
         "invalid args `account` for command `remove_account`: invalid type: null, expected a "
         "string"},
        {"reconnect_account",
         {{"accountId", "acct_gmail_ann"}},
         "invalid args `account` for command `reconnect_account`: missing field `account`"},
        {"set_permissions",
         {{"permissions", {true, true, true, true}}},
         "invalid args `accountId` for command `set_permissions`: missing field `accountId`"},
        {"set_permissions",
         {{"accountId", "acct_gmail_ann"}, {"permissions", {true, true, true}}},
         "invalid args `permissions` for command `set_permissions`: invalid length 3, expected "
         "struct Permissions with 4 elements"},
        {"set_permissions",
         {{"accountId", "acct_gmail_ann"},
          {"permissions", {{"read", true}, {"modify", true}, {"attachments", true}}}},
         "invalid args `permissions` for command `set_permissions`: missing field `send`"},
        {"set_permissions",
         {{"accountId", "acct_gmail_ann"}},
         "invalid args `permissions` for command `set_permissions`: missing field `permissions`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(call(c.command, c.args), rejected(c.error));
    }
    // None of the refused set_permissions calls may leave part of its flags behind, so ann still
    // has the defaults.
    EXPECT_EQ(m_facade->list_accounts().front().permissions, types::Permissions{});
}

TEST_F(DesktopFixture, OnlyTheTwoExactProviderNamesStartASignIn) {
    // These are all strings, so they pass the argument check and fail on the provider name itself,
    // with no trimming or case folding. Leaving out alias is allowed.
    for (const std::string provider : {"Gmail", "google", "outlook", "Microsoft", " gmail", ""}) {
        SCOPED_TRACE(provider);
        EXPECT_EQ(call("add_account", {{"provider", provider}}),
                  rejected("unsupported provider: " + provider));
    }
    EXPECT_TRUE(m_facade->list_accounts().empty());
}

TEST_F(DesktopFixture, RemoveAnswersNullAndReportsAnUnknownSelector) {
    add_account("ann");
    const types::ConnectedAccount bob = add_account("bob");
    // Bob's row stays while his keyring item goes, so his removal below meets a missing secret.
    m_secrets->remove(bob.id);

    EXPECT_EQ(call("remove_account", {{"account", "ann"}}), (PageAnswer{true, "null"}));
    EXPECT_EQ(call("remove_account", {{"account", bob.id}}), (PageAnswer{true, "null"}))
        << "a keyring item already gone does not matter";
    // Removing twice is an error, not a silent success: the first call took the row the alias was
    // matched against.
    EXPECT_EQ(call("remove_account", {{"account", "ann"}}), rejected("no account matching 'ann'"));
    EXPECT_TRUE(m_facade->list_accounts().empty());
}

TEST_F(DesktopFixture, SetPermissionsTakesAnArrayInFlagOrderAndNamesAnUnknownId) {
    add_account("ann");
    // The array order is read, modify, send, attachments, so {false, true, false, true} turns on
    // modify and attachments. Both the answer and the stored account are checked.
    const PageAnswer answer =
        call("set_permissions",
             {{"accountId", "acct_gmail_ann"}, {"permissions", {false, true, false, true}}});
    EXPECT_TRUE(answer.ok);
    EXPECT_THAT(answer.json,
                ::testing::HasSubstr(R"("permissions":{"read":false,"modify":true,"send":false,)"
                                     R"("attachments":true})"));
    EXPECT_EQ(m_facade->list_accounts().front().permissions,
              (types::Permissions{false, true, false, true}));

    // The arguments are well formed here, so the refusal comes from the lookup, with a different
    // text from the one remove_account gives.
    EXPECT_EQ(call("set_permissions",
                   {{"accountId", "acct_nobody"}, {"permissions", {true, false, false, false}}}),
              rejected("account not found: acct_nobody"));
}

TEST_F(DesktopFixture, InstallCliLinksTheProgramBesideTheAppOnly) {
    EXPECT_EQ(call("install_cli"), rejected("corvale helper not found next to the app"));

    // A bare file name has an empty parent path, and that must end in the same refusal as a folder
    // without the helper.
    m_program = "corvale-desktop";  // no folder at all
    EXPECT_EQ(call("install_cli"), rejected("corvale helper not found next to the app"));

    TempDir app;
    m_program = app.path() / "corvale-desktop";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // call looks for it.
    std::ofstream(app.path() / "corvale") << "#!/bin/sh\n";
    EXPECT_EQ(call("install_cli"), (PageAnswer{true, "null"}));
    // A single recorded path also shows that the two refused calls never reached the installer.
    EXPECT_EQ(m_installed, std::vector<std::filesystem::path>{app.path() / "corvale"});

    m_context.install_cli = [](const std::filesystem::path&) {
        throw Error("command-line tool install was cancelled");
    };
    EXPECT_EQ(call("install_cli"), rejected("command-line tool install was cancelled"));

    // The installer set above still throws its own message, so getting this one instead shows that
    // finding the program comes first.
    m_context.current_program = []() -> std::filesystem::path {
        throw Error("No such file or directory");
    };
    EXPECT_EQ(call("install_cli"), rejected("No such file or directory"));
}

TEST_F(DesktopFixture, CliInstalledAnswersTheLinkCheck) {
    EXPECT_EQ(call("cli_installed"), (PageAnswer{true, "false"}));
    m_context.cli_installed = [] { return true; };
    EXPECT_EQ(call("cli_installed"), (PageAnswer{true, "true"}));
}

TEST(CliLink, IsInstalledOnlyWhenTheLinkLeadsToAFile) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "corvale";
    std::ofstream(file) << "x";
    std::filesystem::create_symlink(file, dir.path() / "good-link");
    // A symbolic link can be created without its target, which gives a link that exists but leads
    // nowhere. The check has to follow the link, not just find it.
    std::filesystem::create_symlink(dir.path() / "moved-away", dir.path() / "dangling-link");
    EXPECT_TRUE(core::cli_installed(file));
    EXPECT_TRUE(core::cli_installed(dir.path() / "good-link"));
    EXPECT_FALSE(core::cli_installed(dir.path() / "dangling-link"));
    EXPECT_FALSE(core::cli_installed(dir.path() / "missing"));
}

TEST_F(DesktopFixture, RestartServeDaemonRestartsTheUserServiceAndAlwaysAnswersNull) {
    EXPECT_EQ(call("restart_serve_daemon"), (PageAnswer{true, "null"}));
    // The command is a list of separate arguments, not one shell line, and the unit name is built
    // from the app identifier.
    const std::vector<std::vector<std::string>> expected{
        {"systemctl", "--user", "restart", std::string(desktop::k_identifier) + ".service"}};
    EXPECT_EQ(m_started, expected);

    // The real runner: a program that cannot be started is no failure for the page.
    m_context.run_ignoring_outcome = desktop::default_context(m_facade).run_ignoring_outcome;
    // Nothing is asserted on these two lines: an exception from the runner would fail the test.
    // The first program does not exist and the second starts but exits with a failure status.
    m_context.run_ignoring_outcome({"corvale-no-such-program", "--user"});
    m_context.run_ignoring_outcome({"false"});
    // With the real runner in place this call launches systemctl itself, and the answer must be
    // null whatever comes of it.
    EXPECT_EQ(call("restart_serve_daemon"), (PageAnswer{true, "null"}));
}

}  // namespace
}  // namespace corvale::testing
