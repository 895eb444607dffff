/*
 * Searches across accounts through m_quill and checks which accounts are asked, how their messages
 * are merged, and what becomes of those that fail. The fake mail server answers by access token,
 * so each account's mailbox, delay or error is set by its alias. One account's trouble becomes a
 * partial failure beside the others' results, while an error from the store ends the whole call.
 * Some tests hold back the server's answers until a set number of requests has come in, which
 * fixes the timing without guessing.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/quillmark.h"
#include "core_fixture.h"
#include "net/http_client.h"

namespace corvale::core {
namespace {

using testing::AccountSpec;
using testing::CoreFixture;
using testing::error_of;
using testing::FakeMessage;
using testing::Reply;

using Failures = std::vector<types::PartialFailure>;

// (alias, subject) of each result, in result order.
std::vector<std::pair<std::string, std::string>> listed(const types::SearchResults& results) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const types::MessageSummary& summary : results.results) {
        out.emplace_back(summary.account_alias, summary.subject);
    }
    return out;
}

class SearchTest : public CoreFixture {
  protected:
    // The account id of every local_ids row, in row order.
    std::vector<std::string> local_id_owners() const {
        // Reads the file through a connection of its own, so the rows are seen as stored, not as
        // the core reports them.
        std::vector<std::string> owners;
        sqlite3* handle = nullptr;
        EXPECT_EQ(sqlite3_open(db_path().c_str(), &handle), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT account_id FROM local_ids ORDER BY seq", -1,
                                     &statement, nullptr),
                  SQLITE_OK);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            // The text belongs to the statement and is gone after the next step, so it is copied
            // at once.
            owners.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        // Must come before the close, which SQLite refuses while a statement is open; a null
        // statement is fine here.
        sqlite3_finalize(statement);
        sqlite3_close(handle);
        return owners;
    }

    types::SearchResults search(const std::string& selector) {
        return m_quill->search(selector, types::MailSearchQuery{});
    }
};

TEST_F(SearchTest, SelectsEnabledAccountsAndReportsThoseWithoutRead) {
    add_account({.alias = "off", .enabled = false});
    add_account({.alias = "noread", .read = false});
    add_account({.alias = "work"});
    add_account({.alias = "office", .provider = types::Provider::Microsoft});
    // The disabled account has a message too, so its absence from the results means that it was
    // not asked, not that it had nothing.
    m_mail.set_mailbox(token_of("off"), {{"o1", "disabled", "2026-01-09"}});
    m_mail.set_mailbox(token_of("work"), {{"w1", "from gmail", "2026-01-02"}});
    m_mail.set_mailbox(token_of("office"), {{"g1", "from graph", "2026-01-03T10:00:00Z"}});

    types::SearchResults all = search("all");
    EXPECT_EQ(listed(all), (std::vector<std::pair<std::string, std::string>>{
                               {"office", "from graph"}, {"work", "from gmail"}}));
    EXPECT_EQ(all.partial_failures, (Failures{{"noread", "permission_missing"}}));

    types::SearchResults one = search("work");
    EXPECT_EQ(listed(one),
              (std::vector<std::pair<std::string, std::string>>{{"work", "from gmail"}}));
    EXPECT_TRUE(one.partial_failures.empty());

    // The selector is matched exactly. "ALL" is not "all", an account id does not count, a
    // disabled account is left out even when named, and an unknown name gives an empty result, not
    // an error.
    for (const char* selector : {"ALL", "acct_gmail_work", "off", "nobody"}) {
        SCOPED_TRACE(selector);
        types::SearchResults none = search(selector);
        EXPECT_TRUE(none.results.empty());
        EXPECT_TRUE(none.partial_failures.empty());
    }
    EXPECT_EQ(search("noread").partial_failures, (Failures{{"noread", "permission_missing"}}));
}

TEST_F(SearchTest, FillsLocalIdsAndAccountFieldsAndKeepsIdsStable) {
    types::ConnectedAccount work = add_account({.alias = "work"});
    add_account(
        {.alias = "work", .provider = types::Provider::Microsoft});  // same alias: both taken
    // Both accounts use the token named after their alias, so both find this one message m1, and
    // one search gives two results.
    m_mail.set_mailbox(token_of("work"), {{"m1", "first", "2026-01-02"}});

    types::SearchResults first = search("work");
    ASSERT_EQ(first.results.size(), 2u);
    // The two dates are equal, so the test picks the Gmail result by provider and does not rely on
    // the order.
    const types::MessageSummary& gmail =
        first.results[0].provider == types::Provider::Gmail ? first.results[0] : first.results[1];
    EXPECT_EQ(gmail.account_id, work.id);
    EXPECT_EQ(gmail.account_alias, "work");
    EXPECT_EQ(gmail.account_email, "work@example.com");
    EXPECT_EQ(gmail.local_message_id,
              m_db->mint_local_id(types::ProviderRef{types::Provider::Gmail, work.id, "m1"}));
    EXPECT_NE(first.results[0].local_message_id, first.results[1].local_message_id);

    types::SearchResults again = search("all");
    ASSERT_EQ(again.results.size(), 2u);
    EXPECT_EQ(again.results[0].local_message_id, first.results[0].local_message_id);
    EXPECT_EQ(again.results[1].local_message_id, first.results[1].local_message_id);
}

TEST_F(SearchTest, SortsByReceivedTextDescendingAndKeepsTiesInAccountThenProviderOrder) {
    add_account({.alias = "a"});
    add_account({.alias = "b", .provider = types::Provider::Microsoft});
    add_account({.alias = "c"});
    // The dates are compared as plain text, latest first. "Mon, ..." leads despite its year 2001
    // because M sorts after the digits, "2026-01-05T" beats its own prefix "2026-01-05", and empty
    // dates come last.
    m_mail.set_mailbox(token_of("a"), {{"a1", "a-tie-1", "2026-01-05"},
                                       {"a2", "a-empty", ""},
                                       {"a3", "a-weekday", "Mon, 1 Jan 2001 00:00:00 +0000"},
                                       {"a4", "a-tie-2", "2026-01-05"}});
    m_mail.set_mailbox(token_of("b"), {{"b1", "b-tie", "2026-01-05"},
                                       {"b2", "b-latest", "2026-12-31T23:59:59Z"},
                                       {"b3", "b-prefix", "2026-01-05T"}});
    m_mail.set_mailbox(token_of("c"), {{"c1", "c-old", "1999-01-01"}, {"c2", "c-empty", ""}});
    // The first accounts answer last, so collecting in answer order would show in the ties.
    m_mail.set_mail_delay_for(token_of("a"), std::chrono::milliseconds(150));
    m_mail.set_mail_delay_for(token_of("b"), std::chrono::milliseconds(50));

    std::vector<std::string> subjects;
    // The loop may walk a member of the returned temporary, because binding to it keeps the whole
    // result alive until the loop ends.
    for (const types::MessageSummary& summary : search("all").results) {
        subjects.push_back(summary.subject);
    }
    EXPECT_EQ(subjects,
              (std::vector<std::string>{"a-weekday", "b-latest", "b-prefix", "a-tie-1", "a-tie-2",
                                        "b-tie", "c-old", "a-empty", "c-empty"}));
}

TEST_F(SearchTest, FailingAccountsBecomePartialFailuresBesideTheOthersResults) {
    add_account({.alias = "noread", .read = false});
    types::ConnectedAccount refused = add_account({.alias = "refused"});
    add_account({.alias = "ok"});
    add_account({.alias = "limited", .provider = types::Provider::Microsoft});
    types::ConnectedAccount nosecret = add_account({.alias = "nosecret", .with_secret = false});
    add_account({.alias = "down"});
    // An account whose provider is not available shows up nowhere: it gives neither a result nor a
    // partial failure.
    add_account({.alias = "legacy", .provider = types::Provider::Imap});
    add_account({.alias = "odd"});
    m_mail.script_refresh("rt-refused", Reply{400, R"({"error":"invalid_grant"})"});
    m_mail.script_refresh("rt-down", Reply{503, "maintenance"});
    m_mail.set_mailbox(token_of("ok"), {{"m1", "fine", "2026-01-01"}});
    m_mail.fail_mailbox(token_of("limited"), 429);
    m_mail.fail_mailbox(token_of("odd"), 404);

    types::SearchResults results = search("all");

    EXPECT_EQ(listed(results), (std::vector<std::pair<std::string, std::string>>{{"ok", "fine"}}));
    // The failures stand in the order the accounts were added and are not grouped by kind of
    // failure.
    EXPECT_EQ(results.partial_failures,
              (Failures{{"noread", "permission_missing"},
                        {"refused", "needs_reconnect"},
                        {"limited", "provider_rate_limited"},
                        {"nosecret", "needs_reconnect"},
                        {"down", "token refresh failed (503 Service Unavailable): maintenance"},
                        {"odd", "unknown_error: gmail returned HTTP 404"}}));
    // Here a missing secret and a refused refresh change the stored status. The 503 from the token
    // endpoint and the 429 from the mailbox leave it as it was.
    EXPECT_EQ(status_of(refused.id), types::AccountStatus::NeedsReconnect);
    EXPECT_EQ(status_of(nosecret.id), types::AccountStatus::NeedsReconnect);
    EXPECT_EQ(status_of("acct_gmail_down"), types::AccountStatus::Connected);
    EXPECT_EQ(status_of("acct_microsoft_limited"), types::AccountStatus::Connected);
    EXPECT_EQ(m_secrets->peek("acct_imap_legacy"), "rt-legacy");
    EXPECT_TRUE(audit_actions().empty());
}

TEST_F(SearchTest, TokenErrorsKeepOnlyTheOutermostText) {
    add_account({.alias = "a"});
    // The cause below the outer text, here that the collection is locked, is dropped from the
    // partial failure.
    m_secrets->fail_with("collection is locked");
    EXPECT_EQ(search("all").partial_failures, (Failures{{"a", "reading secret from keyring"}}));
}

TEST_F(SearchTest, StoreErrorWhileMintingFailsTheWholeSearch) {
    add_account({.alias = "a"});
    add_account({.alias = "b"});
    m_mail.set_mailbox(token_of("a"), {{"a1", "kept", "2026-01-01"}});
    m_mail.set_mailbox(token_of("b"), {{"b1", "refused", "2026-01-02"}});
    // a1 already has its row, so minting it again inserts nothing and only b1 runs into the
    // trigger. The message that could be shown is given up with the rest.
    m_db->mint_local_id(types::ProviderRef{types::Provider::Gmail, "acct_gmail_a", "a1"});
    execute_sql(
        "CREATE TRIGGER refuse_ids BEFORE INSERT ON local_ids "
        "BEGIN SELECT RAISE(ABORT, 'local ids are frozen'); END");
    const std::vector<std::string> store_error = testing::chain_of([&] {
        m_db->mint_local_id(types::ProviderRef{types::Provider::Gmail, "acct_gmail_b", "b1"});
    });
    ASSERT_FALSE(store_error.empty());

    EXPECT_EQ(testing::chain_of([&] { search("all"); }), store_error);
}

TEST_F(SearchTest, StoreErrorWhileListingFailsTheWholeSearch) {
    add_account({.alias = "a"});
    // Writes a provider name the core cannot read, so listing the accounts already fails and no
    // request goes out.
    execute_sql("UPDATE accounts SET provider = 'outlook'");
    EXPECT_EQ(error_of([&] { search("all"); }), "unknown provider 'outlook'");
    EXPECT_EQ(m_server.request_count(), 0u);
}

// Every token request, then every listing, is held by the server until all accounts' requests
// have arrived: a search that went account by account would never get past the first hold.
TEST_F(SearchTest, AccountSearchesOfOneCallAreInFlightTogether) {
    add_account({.alias = "a"});
    add_account({.alias = "b", .provider = types::Provider::Microsoft});
    add_account({.alias = "c"});
    m_mail.set_mailbox(token_of("a"), {{"a1", "from a", "2026-01-01"}});
    m_mail.set_mailbox(token_of("b"), {{"b1", "from b", "2026-01-03"}});
    m_mail.set_mailbox(token_of("c"), {{"c1", "from c", "2026-01-02"}});
    // Three token requests come first, then three listings, so the listings wait for a total of
    // six.
    m_mail.hold_refreshes_until(3);
    m_mail.hold_listings_until(6);

    types::SearchResults results = search("all");

    EXPECT_FALSE(m_server.held_too_long());
    EXPECT_EQ(listed(results), (std::vector<std::pair<std::string, std::string>>{
                                   {"b", "from b"}, {"c", "from c"}, {"a", "from a"}}));
    EXPECT_TRUE(results.partial_failures.empty());
}

// One account's messages come back after the account was removed (the listings are held by the
// mail service until the removal is done): none of them may be shown or given an identifier.
TEST_F(SearchTest, AnAccountRemovedWhileItsSearchRunsIsDroppedWithoutIds) {
    add_account({.alias = "gone"});
    add_account({.alias = "kept", .provider = types::Provider::Microsoft});
    m_mail.set_mailbox(token_of("gone"),
                       {{"g1", "from gone", "2026-01-01"}, {"g2", "also gone", "2026-01-03"}});
    m_mail.set_mailbox(token_of("kept"), {{"k1", "from kept", "2026-01-02"}});
    // Two token requests and two listings; the listings wait for a fifth request.
    m_mail.hold_listings_until(5);

    // The search needs its own thread, because this one has to remove the account while the
    // listings are held back.
    std::future<types::SearchResults> running =
        std::async(std::launch::async, [&] { return search("all"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Four requests mean that both listings have reached the server, so the search is past its
    // look at the accounts. The deadline keeps a stuck search from holding this loop forever.
    while (m_server.request_count() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(m_server.request_count(), 4u);
    EXPECT_EQ(m_quill->remove_account("gone"), "gone@example.com");
    // This is the fifth request, which frees the listings; sent before the removal, it could let
    // the search finish with the account still there.
    net::HttpClient().get(m_server.base_url() + "/release");
    const types::SearchResults results = running.get();

    EXPECT_FALSE(m_server.held_too_long());
    EXPECT_EQ(listed(results),
              (std::vector<std::pair<std::string, std::string>>{{"kept", "from kept"}}));
    EXPECT_TRUE(results.partial_failures.empty());
    // Neither of the two messages of the removed account was given a row, and the account is no
    // partial failure either.
    EXPECT_EQ(local_id_owners(), (std::vector<std::string>{"acct_microsoft_kept"}));
}

}  // namespace
}  // namespace corvale::core
