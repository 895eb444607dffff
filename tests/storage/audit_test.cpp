/*
 * Checks the store's audit log and its confirmation queue against a real SQLite database. The
 * tests act through the store, m_db, and use m_raw for plain SQL on the same data, both to plant
 * rows and to see what the store wrote. Expected ids are literals, so they rely on each test
 * starting with empty tables and on the order of its inserts.
 */
#include "base/error.h"
#include "store_fixture.h"

namespace corvale::storage::testing {
namespace {

using types::AuditEvent;
using types::Confirmation;
using types::Provider;

TEST_F(StoreTest, AuditEventsComeBackNewestFirstWithinTheLimit) {
    // Taken before the first insert, so that with the later reading it brackets the row's time
    // even if the second changes midway.
    const std::string before = m_raw->text("SELECT datetime('now')");
    m_db->record_audit(std::nullopt, std::nullopt, "draft_created", true, std::nullopt);
    m_db->record_audit("ann", Provider::Microsoft, "account_added", false, "oops");
    m_db->record_audit("bob", Provider::Imap, "account_removed", true, std::nullopt);

    EXPECT_TRUE(m_db->recent_audit(0).empty());
    const auto all = m_db->recent_audit(50);
    ASSERT_EQ(all.size(), 3u);
    const std::string at = m_raw->text("SELECT at FROM audit_log WHERE id = 1");
    // Newest first puts ids 3, 2, 1 at indexes 0, 1, 2, so the oldest row is last.
    EXPECT_EQ(all[2],
              (AuditEvent{1, at, std::nullopt, std::nullopt, "draft_created", true, std::nullopt}));
    EXPECT_EQ(all[1].provider, "microsoft");
    EXPECT_EQ(all[1].error_category, "oops");
    EXPECT_FALSE(all[1].success);
    EXPECT_EQ(all[0].id, 3);
    EXPECT_EQ(m_db->recent_audit(2).front().id, 3);
    EXPECT_EQ(m_db->recent_audit(2).back().id, 2);
    EXPECT_EQ(m_raw->text("SELECT group_concat(success) FROM audit_log"), "1,0,1");
    // A well-formed time of this test's run: "YYYY-MM-DD HH:MM:SS", read back unchanged by SQLite.
    const std::string after = m_raw->text("SELECT datetime('now')");
    // BETWEEN compares text here, which works because this format sorts by time; both ends are
    // inclusive, so a run within one second passes.
    EXPECT_EQ(m_raw->text("SELECT at = datetime(at) AND at BETWEEN '" + before + "' AND '" + after +
                          "' FROM audit_log WHERE id = 1"),
              "1")
        << at << " not within " << before << " and " << after;
    EXPECT_EQ(json::write_compact(json::Value(types::to_json(all[2]))),
              R"({"accountAlias":null,"action":"draft_created","at":")" + at +
                  R"(","errorCategory":null,"id":1,"provider":null,"success":true})");
    EXPECT_EQ(m_db->recent_audit(4294967295u).size(), 3u);
}

TEST_F(StoreTest, AuditRowThatCannotBeReadFailsTheListing) {
    m_db->record_audit("ann", Provider::Gmail, "account_added", true, std::nullopt);
    // SQLite keeps 'yes' as text even in an INTEGER column, since it cannot be converted. That one
    // row fails the whole listing, ann's readable row included.
    m_raw->exec("INSERT INTO audit_log (action, success) VALUES ('x', 'yes')");
    EXPECT_EQ(chain_of([&] { m_db->recent_audit(10); }),
              (std::vector<std::string>{
                  "invalid column type text at index 5 (success), expected integer"}));
    // The stored provider text is shown as it is, recognised or not.
    m_raw->exec("DELETE FROM audit_log WHERE action = 'x'");
    m_raw->exec("UPDATE audit_log SET provider = 'outlook'");
    EXPECT_EQ(m_db->recent_audit(10).front().provider, "outlook");
}

TEST_F(StoreTest, ConfirmationsAreListedByStatusAndResolvedOnce) {
    m_raw->exec(
        "INSERT INTO confirmations (account_id, action, detail) VALUES "
        "('acct_1', 'send', '{\"to\":1}'), (NULL, 'delete', NULL), ('acct_2', 'x', NULL)");
    m_raw->exec("UPDATE confirmations SET status = 'approved' WHERE id = 3");
    // One INSERT made all the rows, so rows 1 and 2 share this time, and created_at alone could
    // not give the order 2, 1 expected below.
    const std::string created = m_raw->text("SELECT created_at FROM confirmations WHERE id = 1");

    EXPECT_EQ(m_db->list_confirmations("pending"),
              (std::vector<Confirmation>{
                  {2, created, std::nullopt, "delete", std::nullopt, "pending"},
                  {1, created, "acct_1", "send", "{\"to\":1}", "pending"},
              }));
    EXPECT_EQ(m_db->list_confirmations("approved").size(), 1u);
    // The status is matched with case.
    EXPECT_TRUE(m_db->list_confirmations("Pending").empty());

    EXPECT_TRUE(m_db->resolve_confirmation(2, false));
    EXPECT_EQ(m_raw->text("SELECT status || ' ' || (resolved_at IS NOT NULL) FROM confirmations "
                          "WHERE id = 2"),
              "denied 1");
    // The first answer stands: a later approval returns false and leaves the row denied.
    EXPECT_FALSE(m_db->resolve_confirmation(2, true));
    EXPECT_EQ(m_raw->text("SELECT status FROM confirmations WHERE id = 2"), "denied");
    EXPECT_FALSE(m_db->resolve_confirmation(3, false));  // already approved
    // An unknown id gives false, just like a settled one, rather than an error.
    EXPECT_FALSE(m_db->resolve_confirmation(99, true));
    EXPECT_TRUE(m_db->resolve_confirmation(1, true));
    EXPECT_EQ(m_raw->text("SELECT group_concat(status) FROM confirmations"),
              "approved,denied,approved");
    EXPECT_TRUE(m_db->list_confirmations("pending").empty());
}

}  // namespace
}  // namespace corvale::storage::testing
