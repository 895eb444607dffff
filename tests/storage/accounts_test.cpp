/*
 * Checks how the store keeps connected accounts: storing, listing, replacing, changing status and
 * deleting, together with the audit rows and local ids tied to them. Two handles work on the same
 * database: m_db is the interface under test, while m_raw runs plain SQL to plant odd rows, age
 * timestamps, break tables or read columns as stored. Tests of failures compare the error texts
 * that chain_of collects, then read the store again to show what was kept. Several tests set
 * timestamps back to the year 2000 first, since a write within the same second would otherwise go
 * unnoticed.
 */
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "store_fixture.h"

namespace corvale::storage::testing {
namespace {

using types::AccountStatus;
using types::ConnectedAccount;
using types::Provider;

ConnectedAccount account(std::string id, std::string alias) {
    ConnectedAccount a;
    a.id = std::move(id);
    a.alias = std::move(alias);
    // Reads a.alias because the parameter has been moved from by now.
    a.email = a.alias + "@example.com";
    return a;
}

// Keeps the order of the listing, so comparing the result checks the order as well as the members.
std::vector<std::string> aliases(const std::vector<ConnectedAccount>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) {
        out.push_back(a.alias);
    }
    return out;
}

// An unknown id is an empty result, not an error.
TEST_F(StoreTest, EmptyStoreListsNothingAndFindsNothing) {
    EXPECT_TRUE(m_db->list_accounts().empty());
    EXPECT_EQ(m_db->get_account("acct_gmail_nobody"), std::nullopt);
}

TEST_F(StoreTest, AccountsRoundTripEveryField) {
    // The full account sets the display name, a status and flags of both values; the bare one
    // below leaves the display name out, so both forms of the optional field make the trip.
    ConnectedAccount full{"acct_microsoft_ann",
                          Provider::Microsoft,
                          "ann",
                          "ann@example.com",
                          "Ann Example",
                          false,
                          {false, true, true, true},
                          AccountStatus::ProviderRateLimited};
    ConnectedAccount bare = account("acct_imap_bob", "bob");
    bare.provider = Provider::Imap;
    m_db->upsert_account(full);
    m_db->upsert_account(bare);
    EXPECT_EQ(m_db->list_accounts(), (std::vector<ConnectedAccount>{full, bare}));
    EXPECT_EQ(m_db->get_account("acct_microsoft_ann"), full);
    EXPECT_EQ(m_db->get_account("acct_imap_bob"), bare);
    // Reads the columns as stored. The digits are enabled, read, modify, send and attachments in
    // that order: false, then {false, true, true, true}, gives 00111. Provider and status are
    // stored as lower-case words.
    EXPECT_EQ(m_raw->text("SELECT provider || ' ' || enabled || perm_read || perm_modify || "
                          "perm_send || perm_attachments || ' ' || status FROM accounts "
                          "WHERE id = 'acct_microsoft_ann'"),
              "microsoft 00111 provider_rate_limited");
    // A missing display name is stored as NULL, not as empty text.
    EXPECT_EQ(m_raw->text("SELECT display_name IS NULL FROM accounts WHERE id = 'acct_imap_bob'"),
              "1");
}

TEST_F(StoreTest, UpsertReplacesInPlaceKeepingCreationTime) {
    m_db->upsert_account(account("acct_1", "ann"));
    m_db->upsert_account(account("acct_2", "bob"));
    m_db->upsert_account(account("acct_3", "cy"));
    // Ages both stamps on all three rows. All of this runs within moments, so a creation time
    // written anew could otherwise equal the one that should have been kept.
    m_raw->exec(
        "UPDATE accounts SET created_at = '2000-01-01 00:00:00', "
        "updated_at = '2000-01-01 00:00:00'");

    auto changed = account("acct_2", "robert");
    changed.permissions = {true, true, false, true};
    changed.display_name = "Robert";
    m_db->upsert_account(changed);

    // The replaced account keeps its place between the other two although its alias changed; it
    // does not move to the end.
    EXPECT_EQ(aliases(m_db->list_accounts()), (std::vector<std::string>{"ann", "robert", "cy"}));
    EXPECT_EQ(m_db->get_account("acct_2"), changed);
    EXPECT_EQ(m_raw->text("SELECT created_at FROM accounts WHERE id = 'acct_2'"),
              "2000-01-01 00:00:00");
    // The text form of the stamps sorts by time, so a plain comparison is enough: any moment after
    // 2000-01-02 proves that the replacement wrote a new stamp.
    EXPECT_EQ(m_raw->text("SELECT updated_at = datetime('now') OR updated_at > '2000-01-02' "
                          "FROM accounts WHERE id = 'acct_2'"),
              "1");
    // The neighbour's stamp is still the aged one, so the replacement touched only its own row.
    EXPECT_EQ(m_raw->text("SELECT updated_at FROM accounts WHERE id = 'acct_1'"),
              "2000-01-01 00:00:00");
}

// A reconnect tells the account it started from by its row number, so an account removed and
// added again under the same id must never get the number back, even when it was the last row
// (whose number a plain insert hands out again). A replacement keeps its row and its number.
TEST_F(StoreTest, AnAccountAddedAgainNeverGetsTheRowNumberOfTheOneRemoved) {
    // One history of the store: what it held at first, the steps taken, and the row numbers and
    // order expected at the end.
    struct Case {
        std::string name;
        std::string setup;  // raw SQL run first, as an older program left the store
        std::vector<std::string>
            steps;  // "+id" stores the account (alias "{id}"), "-id" deletes it
        std::map<std::string, std::int64_t> rows;  // every account's row number afterwards
        std::vector<std::string> listed;           // aliases in listing order afterwards
    };
    // Two accounts inserted by plain SQL, which get rows 1 and 2 without the setting
    // accounts_last_row being written.
    const std::string older_rows =
        "INSERT INTO accounts (id, provider, alias, email) VALUES "
        "('a', 'gmail', 'a', 'a@x'), ('b', 'gmail', 'b', 'b@x');";
    // A new row gets the higher of the last number remembered and the highest row present, plus
    // one. In the first case c has row 3, is removed and comes back as 4. A remembered 9 over an
    // empty table gives 10, and a remembered 1 beside rows 1 and 2 gives 3. In the last case a
    // keeps row 1 when replaced, d takes 4 and the returning b takes 5, so b is listed last.
    const std::vector<Case> cases = {
        {"the last of three removed and added again",
         "",
         {"+a", "+b", "+c", "-c", "+c"},
         {{"a", 1}, {"b", 2}, {"c", 4}},
         {"a", "b", "c"}},
        {"the only account removed and added again twice",
         "",
         {"+a", "-a", "+a", "-a", "+a"},
         {{"a", 3}},
         {"a"}},
        {"a store kept from before, without the key",
         older_rows,
         {"+c", "-c", "+c"},
         {{"a", 1}, {"b", 2}, {"c", 4}},
         {"a", "b", "c"}},
        {"every account removed: the key alone remembers",
         "INSERT INTO settings (key, value) VALUES ('accounts_last_row', '9');",
         {"+a"},
         {{"a", 10}},
         {"a"}},
        {"rows stored by an older program above the key",
         older_rows + "INSERT INTO settings (key, value) VALUES ('accounts_last_row', '1');",
         {"+c"},
         {{"a", 1}, {"b", 2}, {"c", 3}},
         {"a", "b", "c"}},
        {"replacing keeps the row, its number and its place",
         "",
         {"+a", "+b", "+c", "+a", "-b", "+d", "+b"},
         {{"a", 1}, {"b", 5}, {"c", 3}, {"d", 4}},
         {"a", "c", "d", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings must go too: the number remembered there would carry over and shift every
        // row number of the next case.
        m_raw->exec("DELETE FROM accounts; DELETE FROM settings;" + c.setup);
        for (const std::string& step : c.steps) {
            const std::string id = step.substr(1);
            // The first character picks the action and the rest is the id, which serves as the
            // alias as well.
            if (step[0] == '+') {
                m_db->upsert_account(account(id, id));
            } else {
                // Each removal must find its account, so a step that names one not stored fails
                // the case.
                EXPECT_TRUE(m_db->delete_account(id));
            }
        }
        // Collected from the listing, so an account left over or lost shows up as a difference in
        // the map too.
        std::map<std::string, std::int64_t> rows;
        for (const ConnectedAccount& stored : m_db->list_accounts()) {
            rows[stored.id] = m_db->account_row(stored.id).value();
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(aliases(m_db->list_accounts()), c.listed);
        EXPECT_EQ(m_db->account_row("never"), std::nullopt);
    }
}

TEST_F(StoreTest, RowsThatCannotBeReadFailTheWholeListing) {
    struct Case {
        std::string name;
        std::string values;  // the row after id: provider .. status
        std::string error;   // empty: the row reads, with enabled true
    };
    // The index in a message counts columns from id at 0, which makes enabled 5 and perm_send 8.
    // Text such as 'yes' and a real such as 0.5 cannot become integers, so SQLite keeps them as
    // they are and the type check meets them on reading. Where provider and status are both
    // unknown, the provider is reported.
    const std::vector<Case> cases = {
        {"flag 2 reads as true", "'gmail','b','b@x',NULL,2,2,0,0,0,'connected'", ""},
        {"capitalised status", "'gmail','b','b@x',NULL,1,1,0,0,0,'Connected'",
         "unknown status 'Connected'"},
        {"unknown provider before unknown status", "'outlook','b','b@x',NULL,1,1,0,0,0,'Connected'",
         "unknown provider 'outlook'"},
        {"flag holding text", "'gmail','b','b@x',NULL,'yes',1,0,0,0,'connected'",
         "invalid column type text at index 5 (enabled), expected integer"},
        {"flag holding a real", "'gmail','b','b@x',NULL,1,1,0,0.5,0,'connected'",
         "invalid column type real at index 8 (perm_send), expected integer"},
        // A TEXT column turns numbers into text; a blob stays what it is.
        {"text column holding a blob", "'gmail','b',x'41',NULL,1,1,0,0,0,'connected'",
         "invalid column type blob at index 3 (email), expected text"},
        {"display name holding a blob", "'gmail','b','b@x',x'00',1,1,0,0,0,'connected'",
         "invalid column type blob at index 4 (display_name), expected text or null"},
    };
    // A readable row beside the bad one shows that a single bad row fails the whole listing, while
    // looking up the good account alone still works.
    m_db->upsert_account(account("acct_good", "ann"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_raw->exec(
            "INSERT INTO accounts (id, provider, alias, email, display_name, enabled, "
            "perm_read, perm_modify, perm_send, perm_attachments, status) VALUES "
            "('acct_bad', " +
            c.values + ")");
        // No error expected: both flags hold 2, and any such nonzero value reads as true.
        if (c.error.empty()) {
            const auto read = m_db->get_account("acct_bad");
            ASSERT_TRUE(read.has_value());
            EXPECT_TRUE(read->enabled);
            EXPECT_TRUE(read->permissions.read);
            EXPECT_EQ(m_db->list_accounts().size(), 2u);
        } else {
            // The chain has exactly one entry, the same for the listing and for the single lookup,
            // so neither adds context of its own.
            const std::vector<std::string> expected = {c.error};
            EXPECT_EQ(chain_of([&] { m_db->list_accounts(); }), expected);
            EXPECT_EQ(chain_of([&] { m_db->get_account("acct_bad"); }), expected);
            EXPECT_TRUE(m_db->get_account("acct_good").has_value());
        }
        // Takes the bad row out again, so that each case meets only its own.
        m_raw->exec("DELETE FROM accounts WHERE id = 'acct_bad'");
    }
}

// Status and provider words must match exactly: a hyphen for the underscore or a capital letter
// makes them unknown.
TEST_F(StoreTest, RawAccountRecognisesProviderThenStatus) {
    RawAccount raw{"acct", "gmail", "a", "a@x", std::nullopt, true, {}, "needs_reconnect"};
    EXPECT_EQ(raw.into_account().status, AccountStatus::NeedsReconnect);
    raw.status = "needs-reconnect";
    EXPECT_EQ(chain_of([&] { raw.into_account(); }),
              (std::vector<std::string>{"unknown status 'needs-reconnect'"}));
    // The status is still the unknown one from above, so this also shows that the provider is
    // checked first.
    raw.provider = "Gmail";
    EXPECT_EQ(chain_of([&] { raw.into_account(); }),
              (std::vector<std::string>{"unknown provider 'Gmail'"}));
}

TEST_F(StoreTest, SetAccountStatusReportsWhetherTheAccountExists) {
    m_db->upsert_account(account("acct_1", "ann"));
    m_raw->exec("UPDATE accounts SET updated_at = '2000-01-01 00:00:00'");
    // An unknown id gives false and has no side effect: no row is added and the existing one keeps
    // its aged stamp.
    EXPECT_FALSE(m_db->set_account_status("acct_missing", AccountStatus::NeedsReconnect));
    EXPECT_EQ(m_raw->text("SELECT count(*) FROM accounts"), "1");
    EXPECT_EQ(m_raw->text("SELECT updated_at FROM accounts"), "2000-01-01 00:00:00");

    EXPECT_TRUE(m_db->set_account_status("acct_1", AccountStatus::NeedsReconnect));
    EXPECT_EQ(m_db->get_account("acct_1")->status, AccountStatus::NeedsReconnect);
    EXPECT_NE(m_raw->text("SELECT updated_at FROM accounts"), "2000-01-01 00:00:00");
    // Setting the status it already has still returns true: the result tells whether the account
    // was found, not whether anything changed.
    EXPECT_TRUE(m_db->set_account_status("acct_1", AccountStatus::NeedsReconnect));
}

// A reconnect's status and its audit row: both or neither, so that a removal in between cannot
// leave "account_reconnected" after "account_removed".
TEST_F(StoreTest, SetAccountStatusAuditedWritesTheStatusAndTheAuditRowOrNeither) {
    EXPECT_FALSE(m_db->set_account_status_audited("acct_missing", 1, AccountStatus::Connected,
                                                  "ann", Provider::Gmail, "account_reconnected"));
    EXPECT_TRUE(m_db->recent_audit(10).empty());

    // The account removed and added again under its id is another row: the number noted for the
    // one removed finds nothing.
    types::ConnectedAccount ann = account("acct_1", "ann");
    // Starts from a status other than Connected, so that a write that wrongly got through would be
    // seen.
    ann.status = AccountStatus::NeedsReconnect;
    m_db->upsert_account(ann);
    // Noted before the removal, as a reconnect under way would hold it. The id matches again
    // afterwards, so only this number tells the two accounts apart.
    const std::int64_t removed_row = m_db->account_row("acct_1").value();
    m_db->delete_account("acct_1");
    m_db->upsert_account(ann);
    m_raw->exec("UPDATE accounts SET updated_at = '2000-01-01 00:00:00'");
    EXPECT_FALSE(m_db->set_account_status_audited("acct_1", removed_row, AccountStatus::Connected,
                                                  "ann", Provider::Gmail, "account_reconnected"));
    EXPECT_EQ(m_db->get_account("acct_1")->status, AccountStatus::NeedsReconnect);
    EXPECT_EQ(m_raw->text("SELECT updated_at FROM accounts"), "2000-01-01 00:00:00");
    EXPECT_TRUE(m_db->recent_audit(10).empty());

    // With the number of the present row the same call succeeds, and exactly one audit row
    // appears, marked as a success without an error category.
    const std::int64_t row = m_db->account_row("acct_1").value();
    EXPECT_TRUE(m_db->set_account_status_audited("acct_1", row, AccountStatus::Connected, "ann",
                                                 Provider::Gmail, "account_reconnected"));
    EXPECT_EQ(m_db->get_account("acct_1")->status, AccountStatus::Connected);
    const std::vector<types::AuditEvent> events = m_db->recent_audit(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "account_reconnected");
    EXPECT_EQ(events[0].account_alias, "ann");
    EXPECT_EQ(events[0].provider, "gmail");
    EXPECT_TRUE(events[0].success);
    EXPECT_EQ(events[0].error_category, std::nullopt);

    // An audit row that cannot be written takes the status back with it.
    m_db->set_account_status("acct_1", AccountStatus::NeedsReconnect);
    // The status was set back to NeedsReconnect just before, so a Connected left behind by the
    // failed call would show. Without its table the audit row cannot be written.
    m_raw->exec("DROP TABLE audit_log");
    // Only the last entry of the chain is compared, the database's own message; entries before it
    // are left open.
    EXPECT_EQ(chain_of([&] {
                  m_db->set_account_status_audited("acct_1", row, AccountStatus::Connected, "ann",
                                                   Provider::Gmail, "account_reconnected");
              }).back(),
              "no such table: audit_log");
    EXPECT_EQ(m_db->get_account("acct_1")->status, AccountStatus::NeedsReconnect);
}

TEST_F(StoreTest, DeleteAccountTakesOnlyItsOwnLocalIds) {
    m_db->upsert_account(account("acct_1", "ann"));
    m_db->upsert_account(account("acct_2", "bob"));
    // Both accounts use the same provider, message id and draft id, so the account id is all that
    // separates their local ids.
    const auto gone_msg = m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"});
    m_db->mint_draft_id(Provider::Gmail, "acct_1", "d1");
    const auto kept_msg = m_db->mint_local_id({Provider::Gmail, "acct_2", "m1"});
    m_db->mint_draft_id(Provider::Gmail, "acct_2", "d1");
    m_db->record_audit("ann", Provider::Gmail, "account_added", true, std::nullopt);

    EXPECT_TRUE(m_db->delete_account("acct_1"));
    EXPECT_EQ(aliases(m_db->list_accounts()), (std::vector<std::string>{"bob"}));
    // The inner query sorts by seq, so the surviving ids are joined in the order they were minted:
    // the message, then the draft.
    EXPECT_EQ(m_raw->text("SELECT group_concat(account_id || ':' || kind) FROM "
                          "(SELECT * FROM local_ids ORDER BY seq)"),
              "acct_2:msg,acct_2:draft");
    EXPECT_EQ(m_db->resolve_local_id(gone_msg.value()), std::nullopt);
    EXPECT_TRUE(m_db->resolve_local_id(kept_msg.value()).has_value());
    // The audit row written for ann outlives her account: deletion clears local ids but not the
    // log.
    EXPECT_EQ(m_db->recent_audit(10).size(), 1u);

    // A second removal and an id never stored both give false rather than an error.
    EXPECT_FALSE(m_db->delete_account("acct_1"));
    EXPECT_FALSE(m_db->delete_account("acct_never"));
}

TEST_F(StoreTest, DeleteAccountThatFailsHalfwayKeepsTheLocalIds) {
    m_db->upsert_account(account("acct_1", "ann"));
    const auto id = m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"});
    // The trigger makes the deletion of the account row fail. RAISE(ABORT) undoes only the
    // statement that set it off, so local ids deleted earlier in the same transaction come back
    // only if the store rolls that transaction back.
    m_raw->exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON accounts "
        "BEGIN SELECT RAISE(ABORT, 'deleting accounts is refused'); END");
    EXPECT_EQ(chain_of([&] { m_db->delete_account("acct_1"); }),
              (std::vector<std::string>{"deleting accounts is refused"}));
    // Account and local id are both still there, so the failed removal left neither half done.
    EXPECT_TRUE(m_db->get_account("acct_1").has_value());
    EXPECT_TRUE(m_db->resolve_local_id(id.value()).has_value());
    // The store is usable afterwards: no transaction was left open.
    m_raw->exec("DROP TRIGGER refuse");
    EXPECT_TRUE(m_db->delete_account("acct_1"));
}

}  // namespace
}  // namespace corvale::storage::testing
