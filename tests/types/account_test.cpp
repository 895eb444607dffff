/*
 * Pins down the text and JSON forms of account data, where spelling, member order and error
 * wording all count. The enum tests go both ways through a table, from value to text and back,
 * then try near misses. The JSON tests share one sample account and compare whole strings, once in
 * field order and once sorted by name. The last test feeds parsed JSON to read_permissions and
 * expects either the flags or an exact error message.
 */
#include "types/account.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvale::types {
namespace {

// Each row is checked in both directions, so a text that is written but not recognised, or the
// reverse, fails under that row's trace.
TEST(ProviderText, TextFormsDebugNamesAndExactRecognition) {
    const std::vector<std::tuple<Provider, std::string, std::string>> cases = {
        {Provider::Gmail, "gmail", "Gmail"},
        {Provider::Microsoft, "microsoft", "Microsoft"},
        {Provider::Imap, "imap", "Imap"},
    };
    for (const auto& [provider, text, debug] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_text(provider), text);
        EXPECT_EQ(debug_name(provider), debug);
        EXPECT_EQ(provider_from_str(text), provider);
    }
    // Near misses: the debug spelling, an unlisted name, a space on either side and empty text.
    // Recognition neither trims nor folds case.
    for (const std::string text : {"Gmail", "outlook", " gmail", "gmail ", ""}) {
        EXPECT_EQ(provider_from_str(text), std::nullopt) << text;
    }
}

TEST(AccountStatusText, TextFormsDebugNamesAndExactRecognition) {
    const std::vector<std::tuple<AccountStatus, std::string, std::string>> cases = {
        {AccountStatus::Connected, "connected", "Connected"},
        {AccountStatus::NeedsReconnect, "needs_reconnect", "NeedsReconnect"},
        {AccountStatus::PermissionMissing, "permission_missing", "PermissionMissing"},
        {AccountStatus::AdminApprovalRequired, "admin_approval_required", "AdminApprovalRequired"},
        {AccountStatus::ProviderRateLimited, "provider_rate_limited", "ProviderRateLimited"},
        {AccountStatus::ProviderUnavailable, "provider_unavailable", "ProviderUnavailable"},
        {AccountStatus::UnknownError, "unknown_error", "UnknownError"},
    };
    for (const auto& [status, text, debug] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_text(status), text);
        EXPECT_EQ(debug_name(status), debug);
        EXPECT_EQ(account_status_from_str(text), status);
    }
    // Besides case and a leading space, these cover a hyphen in place of the underscore and a
    // trailing newline.
    for (const std::string text : {"Connected", " connected", "needs-reconnect", "connected\n"}) {
        EXPECT_EQ(account_status_from_str(text), std::nullopt) << text;
    }
}

// The display name stays unset and enabled keeps its default, so the "enabled":true in the
// expected JSON comes from the type itself.
ConnectedAccount sample_account() {
    ConnectedAccount account;
    account.id = "acct_gmail_ann_example_com";
    account.provider = Provider::Microsoft;
    account.alias = "ann";
    account.email = "ann@example.com";
    // In order: read, modify, send, attachments. Alternating values make a swap of two neighbours
    // show up in the output.
    account.permissions = {true, false, true, false};
    account.status = AccountStatus::NeedsReconnect;
    return account;
}

TEST(ConnectedAccountJson, FieldOrderLeavesOutAbsentDisplayName) {
    // Writing the result of to_json directly keeps the order in which it adds members, starting
    // with id.
    EXPECT_EQ(json::write_compact(to_json(sample_account())),
              R"({"id":"acct_gmail_ann_example_com","provider":"microsoft","alias":"ann",)"
              R"("email":"ann@example.com","enabled":true,"permissions":{"read":true,)"
              R"("modify":false,"send":true,"attachments":false},"status":"needs_reconnect"})");
}

TEST(ConnectedAccountJson, SortedFormCarriesDisplayName) {
    auto account = sample_account();
    account.display_name = "Ann Example";
    // Converting to json::Value first sorts members by name, at both levels: alias now leads, and
    // attachments comes before read among the permissions.
    EXPECT_EQ(json::write_compact(json::Value(to_json(account))),
              R"({"alias":"ann","displayName":"Ann Example","email":"ann@example.com",)"
              R"("enabled":true,"id":"acct_gmail_ann_example_com","permissions":{)"
              R"("attachments":false,"modify":false,"read":true,"send":true},)"
              R"("provider":"microsoft","status":"needs_reconnect"})");
}

// Rows that expect an error leave expected_flags at its default, and it is not looked at for them.
struct ReadCase {
    std::string input;
    std::string expected_error;  // empty: reads as expected_flags
    Permissions expected_flags{};
};

TEST(ReadPermissions, ObjectArrayAndOtherForms) {
    // Flags are listed as read, modify, send, attachments. An unknown member such as admin is
    // ignored, while missing ones are reported in that same order, so "{}" names read. Arrays are
    // read by position: "[true,{}]" fails on its second element before its short length is
    // noticed, and "[1,0,0,0]" shows that numbers do not pass as booleans.
    const std::vector<ReadCase> cases = {
        {R"({"read":true,"modify":true,"send":false,"attachments":true,"admin":true})",
         "",
         {true, true, false, true}},
        {"{}", "missing field `read`"},
        {R"({"read":true})", "missing field `modify`"},
        {R"({"read":true,"modify":true,"attachments":false})", "missing field `send`"},
        {R"({"read":"yes","modify":true,"send":true,"attachments":true})",
         R"(invalid type: string "yes", expected a boolean)"},
        // Members are visited in byte order of their names: attachments, modify, read, send.
        {R"({"send":1,"read":null,"modify":2.5,"attachments":"x"})",
         R"(invalid type: string "x", expected a boolean)"},
        {R"({"send":1,"read":null,"modify":2.5})",
         "invalid type: floating point `2.5`, expected a boolean"},
        {R"({"send":1,"read":null})", "invalid type: null, expected a boolean"},
        // A wrong value is reported before a missing key.
        {R"({"send":[]})", "invalid type: sequence, expected a boolean"},
        {"[true,false,false,false]", "", {true, false, false, false}},
        {"[true,false,false]", "invalid length 3, expected struct Permissions with 4 elements"},
        {"[]", "invalid length 0, expected struct Permissions with 4 elements"},
        {"[true,false,false,false,true]", "invalid length 5, expected fewer elements in array"},
        {"[1,0,0,0]", "invalid type: integer `1`, expected a boolean"},
        {"[true,{}]", "invalid type: map, expected a boolean"},
        {R"("read")", R"(invalid type: string "read", expected struct Permissions)"},
        {"7", "invalid type: integer `7`, expected struct Permissions"},
        {"null", "invalid type: null, expected struct Permissions"},
        {"false", "invalid type: boolean `false`, expected struct Permissions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto value = json::parse(c.input);
        // A fatal check, because the value is dereferenced below; it ends the test, later rows
        // included.
        ASSERT_TRUE(value.has_value());
        if (c.expected_error.empty()) {
            EXPECT_EQ(read_permissions(*value), c.expected_flags);
        } else {
            try {
                read_permissions(*value);
                // Reached only if nothing was thrown. It records the failure and lets the
                // remaining rows run.
                ADD_FAILURE() << "expected an error";
            } catch (const Error& e) {
                // The complete message is compared, so a change of wording in the reader has to be
                // made in the table as well.
                EXPECT_EQ(std::string(e.what()), c.expected_error);
            }
        }
    }
}

}  // namespace
}  // namespace corvale::types
