// The control method table called in-process on a facade over a temporary store: results and the
// parameter rules, checked in the order the methods test them.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "control/methods.h"
#include "core/core_fixture.h"
#include "json/json.h"
#include "json/rpc_lines.h"
#include "types/audit.h"

namespace corvale::testing {
namespace {

using json::Value;

// Runs control methods through handle_method without a socket or RPC layer. Tests state a method,
// its params as JSON text and the expected compact text, so both results and errors can be
// compared as plain strings.
class ControlMethodsTest : public CoreFixture {
  protected:
    // The compact result, or "error: " and the outermost text.
    std::string call(const std::string& method, const std::optional<std::string>& params) {
        // Stays empty when the caller gives no params, which becomes a null pointer below. The
        // JSON text "null" is different: it parses to a Value holding null and is passed by
        // pointer, so resolve answers "id is required" for it rather than "missing params".
        std::optional<Value> parsed;
        if (params) {
            parsed = json::parse(*params);
            EXPECT_TRUE(parsed.has_value()) << *params;
        }
        try {
            // text_of runs inside the try block, so an exception thrown while a piecewise result
            // is being read also ends up as "error: ..." text.
            return text_of(control::handle_method(method, parsed ? &*parsed : nullptr, *m_quill));
        } catch (const std::exception& e) {
            return "error: " + error_text(e);
        }
    }

    // A result's compact text, its pieces joined.
    static std::string text_of(json::Result result) {
        if (const Value* value = std::get_if<Value>(&result)) {
            return json::write_compact(*value);
        }
        std::string text;
        // Each call appends the next piece to text and returns whether to call again. The loop
        // body is empty because the work happens in the condition.
        while (std::get<json::ResultPieces>(result)(text)) {
        }
        return text;
    }

    struct Case {
        std::string method;
        std::optional<std::string> params;
        std::string expected;
    };

    // Runs the cases in order against the same store, so a case sees what the earlier ones
    // changed. Tests rely on this, for example to resolve one confirmation twice.
    void expect_cases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + " " + c.params.value_or("(no params)"));
            EXPECT_EQ(call(c.method, c.params), c.expected);
        }
    }

    // Returns the ids in the order the reply lists them. An error reply is not JSON, so value()
    // throws and fails the test instead of passing for an empty list.
    std::vector<std::int64_t> audit_ids(const std::optional<std::string>& params) {
        std::vector<std::int64_t> ids;
        const auto reply = json::parse(call("audit.list", params));
        for (const Value& event : reply.value()["events"]) {
            ids.push_back(event["id"].get<std::int64_t>());
        }
        return ids;
    }
};

TEST_F(ControlMethodsTest, FixedAndListingResults) {
    // The second account differs in provider and enabled flag, so the listing shows that disabled
    // accounts are included and counted by status. Neither spec sets permissions; the expected
    // text therefore also fixes the default of read only.
    add_account({.alias = "work"});
    add_account({.alias = "home", .provider = types::Provider::Microsoft, .enabled = false});
    const std::string work =
        R"({"alias":"work","email":"work@example.com","enabled":true,"id":"acct_gmail_work",)"
        R"("permissions":{"attachments":false,"modify":false,"read":true,"send":false},)"
        R"("provider":"gmail","status":"connected"})";
    const std::string home =
        R"({"alias":"home","email":"home@example.com","enabled":false,"id":"acct_microsoft_home",)"
        R"("permissions":{"attachments":false,"modify":false,"read":true,"send":false},)"
        R"("provider":"microsoft","status":"connected"})";
    const std::string accounts = call("accounts.list", std::nullopt);
    // Either order of the two accounts is accepted, so the test does not depend on how the store
    // sorts them.
    EXPECT_TRUE(accounts == R"({"accounts":[)" + work + "," + home + "]}" ||
                accounts == R"({"accounts":[)" + home + "," + work + "]}")
        << accounts;
    // ping accepts params it has no use for, resolving an id with no row is a plain false rather
    // than an error, and method names match by exact case.
    expect_cases({
        {"ping", std::nullopt, R"({"ok":true})"},
        {"ping", "[1,2]", R"({"ok":true})"},
        {"status", std::nullopt, R"({"accounts":2,"pendingConfirmations":0,"version":"0.0.1"})"},
        {"confirmations.list", std::nullopt, R"({"confirmations":[]})"},
        {"audit.list", std::nullopt, R"({"events":[]})"},
        {"confirmations.resolve", R"({"id":1,"approve":true})", R"({"resolved":false})"},
        {"foo", std::nullopt, "error: unknown control method: foo"},
        {"", R"({})", "error: unknown control method: "},
        {"PING", std::nullopt, "error: unknown control method: PING"},
    });
}

TEST_F(ControlMethodsTest, ConfirmationsAreListedCountedAndResolvedOnce) {
    // The approved row must stay out of both the list and the pending count. Its null account_id
    // and detail also put a row with missing values in the table.
    execute_sql(
        "INSERT INTO confirmations (account_id, action, detail, status) VALUES "
        "('acct_gmail_a', 'send', 'x', 'pending'), (NULL, 'send', NULL, 'approved')");
    const auto listed = json::parse(call("confirmations.list", std::nullopt)).value();
    ASSERT_EQ(listed["confirmations"].size(), 1u);
    const Value& pending = listed["confirmations"][0];
    EXPECT_EQ(pending["detail"], "x");
    EXPECT_EQ(pending["status"], "pending");
    // The insert sets no id, so the one the store assigned is taken from the listing.
    const std::string id = std::to_string(pending["id"].get<std::int64_t>());
    // The order matters. status must run while the row is still pending; then "yes" resolves it as
    // a denial and returns true. The second attempt finds nothing pending and returns false, even
    // though it carries a real true.
    expect_cases({
        {"status", "{}", R"({"accounts":0,"pendingConfirmations":1,"version":"0.0.1"})"},
        // Anything but the value true denies.
        {"confirmations.resolve", R"({"id":)" + id + R"(,"approve":"yes"})",
         R"({"resolved":true})"},
        {"confirmations.resolve", R"({"id":)" + id + R"(,"approve":true})",
         R"({"resolved":false})"},
        {"confirmations.list", std::nullopt, R"({"confirmations":[]})"},
    });
}

TEST_F(ControlMethodsTest, ResolveRejectsIdsThatAreNotSigned64BitIntegers) {
    // Only a JSON integer that fits a signed 64-bit value passes. 9223372036854775808 is one above
    // the maximum and is refused, while 9223372036854775807 and the minimum are accepted and
    // simply match no row. 1.0 is refused although its value is whole. The last case shows that a
    // non-boolean approve raises no error.
    expect_cases({
        {"confirmations.resolve", std::nullopt, "error: missing params"},
        {"confirmations.resolve", "{}", "error: id is required"},
        {"confirmations.resolve", "null", "error: id is required"},
        {"confirmations.resolve", "[1]", "error: id is required"},
        {"confirmations.resolve", "7", "error: id is required"},
        {"confirmations.resolve", R"({"id":"1"})", "error: id is required"},
        {"confirmations.resolve", R"({"id":null})", "error: id is required"},
        {"confirmations.resolve", R"({"id":true})", "error: id is required"},
        {"confirmations.resolve", R"({"id":1.0})", "error: id is required"},
        {"confirmations.resolve", R"({"id":1.5})", "error: id is required"},
        {"confirmations.resolve", R"({"id":9223372036854775808})", "error: id is required"},
        {"confirmations.resolve", R"({"id":18446744073709551615})", "error: id is required"},
        {"confirmations.resolve", R"({"id":123456789012345678901234567890})",
         "error: id is required"},
        {"confirmations.resolve", R"({"id":9223372036854775807})", R"({"resolved":false})"},
        {"confirmations.resolve", R"({"id":-9223372036854775808})", R"({"resolved":false})"},
        {"confirmations.resolve", R"({"id":0,"approve":1})", R"({"resolved":false})"},
    });
}

TEST_F(ControlMethodsTest, SetPermissionsTestsItsParametersInOrderAndKeepsStoredFlagsOnFailure) {
    add_account({.alias = "work"});
    const std::string all_four =
        R"("permissions":{"read":true,"modify":true,"send":false,"attachments":true})";
    // The checks run in this order: params present, accountId a string, permissions present,
    // permissions well formed, account found. The last case proves the final step, since both the
    // id and the permissions are bad and the permissions error is reported. "work" fails because
    // it is an alias, not an id. A null permissions counts as present, so it gets a type error
    // instead of "is required".
    expect_cases({
        {"accounts.set_permissions", std::nullopt, "error: missing params"},
        {"accounts.set_permissions", "{}", "error: accountId is required"},
        {"accounts.set_permissions", R"([{"accountId":"acct_gmail_work"}])",
         "error: accountId is required"},
        {"accounts.set_permissions", R"({"accountId":5,)" + all_four + "}",
         "error: accountId is required"},
        {"accounts.set_permissions", R"({"accountId":"acct_gmail_work"})",
         "error: permissions is required"},
        {"accounts.set_permissions", R"({"accountId":"acct_gmail_work","permissions":null})",
         "error: invalid type: null, expected struct Permissions"},
        {"accounts.set_permissions",
         R"({"accountId":"acct_gmail_work","permissions":{"read":true,"modify":true,"attachments":true}})",
         "error: missing field `send`"},
        {"accounts.set_permissions",
         R"({"accountId":"acct_gmail_work","permissions":[true,false]})",
         "error: invalid length 2, expected struct Permissions with 4 elements"},
        {"accounts.set_permissions", R"({"accountId":"work",)" + all_four + "}",
         "error: account not found: work"},
        {"accounts.set_permissions", R"({"accountId":"nobody","permissions":"x"})",
         R"(error: invalid type: string "x", expected struct Permissions)"},
    });
    // None of the failed calls may leave a trace: no audit entry, no status change, and the flags
    // still at their defaults.
    EXPECT_TRUE(audit_actions().empty());
    EXPECT_EQ(status_of("acct_gmail_work"), types::AccountStatus::Connected);
    EXPECT_EQ(m_db->get_account("acct_gmail_work").value().permissions, types::Permissions{});

    // The array form is read by position as read, modify, send, attachments, so
    // [false,false,true,false] turns on send alone. It follows a call that set read, modify and
    // attachments, which shows that the flags are replaced, not merged.
    expect_cases({
        {"accounts.set_permissions", R"({"accountId":"acct_gmail_work",)" + all_four + "}",
         R"({"account":{"alias":"work","email":"work@example.com","enabled":true,)"
         R"("id":"acct_gmail_work","permissions":{"attachments":true,"modify":true,"read":true,)"
         R"("send":false},"provider":"gmail","status":"connected"}})"},
        {"accounts.set_permissions",
         R"({"accountId":"acct_gmail_work","permissions":[false,false,true,false]})",
         R"({"account":{"alias":"work","email":"work@example.com","enabled":true,)"
         R"("id":"acct_gmail_work","permissions":{"attachments":false,"modify":false,)"
         R"("read":false,"send":true},"provider":"gmail","status":"connected"}})"},
    });
    // One entry for each successful call and still none for the failures before them.
    EXPECT_EQ(audit_actions(),
              (std::vector<std::string>{"permissions_changed", "permissions_changed"}));
}

TEST_F(ControlMethodsTest, AuditLimitIsANonNegativeIntegerReducedTo32BitsElseFifty) {
    // 55 events are more than the default of 50, so a reply cut by the default can be told from a
    // complete one.
    for (int i = 0; i < 55; ++i) {
        m_db->record_audit("work", types::Provider::Gmail, "draft_created", true, std::nullopt);
    }
    const std::vector<std::int64_t> all = audit_ids(R"({"limit":100})");
    ASSERT_EQ(all.size(), 55u);
    EXPECT_GT(all.front(), all.back()) << "newest first";
    struct LimitCase {
        std::optional<std::string> params;
        std::size_t expected;
    };
    // Params that are not an object, and limits that are negative, fractional, written as a float
    // or not a number, fall back to 50. Larger integers keep their low 32 bits: 4294967299 is 2^32
    // + 3 and gives 3, 4294967296 gives 0, and 18446744073709551615 becomes 4294967295, which
    // covers all 55 events.
    const std::vector<LimitCase> cases = {
        {std::nullopt, 50},
        {"{}", 50},
        {"[5]", 50},
        {"5", 50},
        {R"({"limit":5})", 5},
        {R"({"limit":0})", 0},
        {R"({"limit":-1})", 50},
        {R"({"limit":2.5})", 50},
        {R"({"limit":5.0})", 50},
        {R"({"limit":"5"})", 50},
        {R"({"limit":null})", 50},
        {R"({"limit":4294967299})", 3},
        {R"({"limit":4294967296})", 0},
        {R"({"limit":18446744073709551615})", 55},
        {R"({"limit":1e30})", 50},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.params.value_or("(no params)"));
        const std::vector<std::int64_t> ids = audit_ids(c.params);
        // Comparing with the front of the full list checks which events come back and their order,
        // not just how many. No expected count exceeds 55, which keeps the end iterator in range.
        EXPECT_EQ(ids, std::vector<std::int64_t>(all.begin(), all.begin() + c.expected));
    }
}

// A long audit list is read from the store a page at a time; whatever the pages, its text is the
// one the whole list makes at once, and events written while it is read do not show in it.
TEST_F(ControlMethodsTest, AuditListsReadInPagesMakeTheWholeListsText) {
    // The moduli 2, 3 and 5 mix rows with and without an alias, failed and successful ones, and
    // with and without an error category. A CASE without ELSE yields NULL.
    execute_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
        "INSERT INTO audit_log (account_alias, provider, action, success, error_category) "
        "SELECT CASE WHEN i % 2 = 0 THEN 'work' END, 'gmail', 'draft_created', i % 3 != 0, "
        "CASE WHEN i % 5 = 0 THEN 'network' END FROM n");
    // Builds the expected text from a single recent_audit read, using the same to_json for each
    // event.
    auto whole = [&](std::uint32_t limit) {
        Value events = Value::array();
        for (const types::AuditEvent& event : m_db->recent_audit(limit)) {
            events.push_back(Value(types::to_json(event)));
        }
        return json::write_compact(Value{{"events", events}});
    };
    // The limits cover an empty list, a single event, both sides of 512, its double 1024, exactly
    // the 1100 stored rows, and more than are stored.
    for (const std::uint32_t limit : {0u, 1u, 511u, 512u, 513u, 1024u, 1100u, 1101u, 5000u}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(call("audit.list", R"({"limit":)" + std::to_string(limit) + "}"), whole(limit));
    }

    const std::string before = whole(std::numeric_limits<std::uint32_t>::max());
    // 2000 exceeds the 1100 rows, so the limit alone would not keep a late event out.
    const Value params = Value{{"limit", 2000}};
    // Called directly because call() reads a result to its end, and this test has to write between
    // two pieces.
    json::Result result = control::handle_method("audit.list", &params, *m_quill);
    auto& pieces = std::get<json::ResultPieces>(result);
    std::string text;
    // A true return means the list is not finished, so the event recorded next really falls in the
    // middle of the read.
    ASSERT_TRUE(pieces(text));
    m_db->record_audit("late", types::Provider::Gmail, "draft_created", true, std::nullopt);
    while (pieces(text)) {
    }
    // The list runs newest first, so a late event that leaked in would add an entry or shift the
    // rows between pages, and the text would differ.
    EXPECT_EQ(text, before);
}

}  // namespace
}  // namespace corvale::testing
