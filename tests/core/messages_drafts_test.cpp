/*
 * Runs message reading and draft creation through m_quill against the fixture's store, keyring and
 * fake mail server. A test adds accounts, scripts what the server answers for their tokens, and
 * mints local ids straight in the store so that no search has to come first. It then compares the
 * result or the error text, and looks at account status, sent requests and audit rows to see how
 * far a call got.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/quillmark.h"
#include "core_fixture.h"

namespace corvale::core {
namespace {

using testing::AccountSpec;
using testing::CoreFixture;
using testing::error_of;
using testing::Reply;

class MessagesTest : public CoreFixture {
  protected:
    // The same reference gets the same id again, so tests also mint to learn which id a call must
    // have returned. value() throws on an empty result, which fails the test here.
    std::string local_id(const types::ConnectedAccount& account, const std::string& provider_id) {
        return m_db->mint_local_id(types::ProviderRef{account.provider, account.id, provider_id})
            .value();
    }
};

TEST_F(MessagesTest, ReadingFillsTheAccountFieldsAndKeepsTheIdAsWritten) {
    types::ConnectedAccount work = add_account({.alias = "work"});
    m_mail.set_mailbox(token_of("work"), {{"m1", "hello", "Tue, 2 Jan 2026 10:00:00 +0000"}});
    const std::string id = local_id(work, "m1");
    // Puts a plus sign and two zeros before the number, so local_msg_1 becomes local_msg_+001. It
    // still finds the same row, and the result carries the id as the caller wrote it, not the
    // stored form.
    const std::string written = "local_msg_+00" + id.substr(std::string("local_msg_").size());

    types::MessageDetail detail = m_quill->get_message(written);

    EXPECT_EQ(detail.summary.local_message_id, written);
    EXPECT_EQ(detail.summary.account_id, work.id);
    EXPECT_EQ(detail.summary.account_alias, "work");
    EXPECT_EQ(detail.summary.account_email, "work@example.com");
    EXPECT_EQ(detail.summary.subject, "hello");
    EXPECT_EQ(detail.body_text, "Hello");
    EXPECT_TRUE(audit_actions().empty());
}

// The checks go from the id to its row, the account, the read permission, the provider, the access
// token and at last the mailbox. Each case breaks one of them, and the error text shows which
// check answered.
TEST_F(MessagesTest, ReadingChecksRunInOrder) {
    types::ConnectedAccount removed = add_account({.alias = "removed"});
    const std::string removed_id = local_id(removed, "r1");
    m_quill->remove_account("removed");
    // Checked at once: the number of a deleted row at the top of the table is handed out again.
    EXPECT_EQ(error_of([&] { m_quill->get_message(removed_id); }),
              "unknown localMessageId: " + removed_id);
    types::ConnectedAccount off = add_account({.alias = "off", .enabled = false});
    types::ConnectedAccount noread = add_account({.alias = "noread", .read = false});
    types::ConnectedAccount legacy =
        add_account({.alias = "legacy", .provider = types::Provider::Imap});
    types::ConnectedAccount refused = add_account({.alias = "refused"});
    types::ConnectedAccount revoked =
        add_account({.alias = "revoked", .provider = types::Provider::Microsoft});
    m_mail.script_refresh("rt-refused", Reply{401, ""});
    m_mail.fail_mailbox(token_of("revoked"), 401);
    // A row left behind by an older version for an account that is gone.
    execute_sql(
        "INSERT INTO local_ids (seq, kind, provider, account_id, provider_id) "
        "VALUES (900, 'msg', 'gmail', 'acct_gmail_ghost', 'g1')");
    const std::string ghost_id = "local_msg_900";
    // A draft id has a row of its own but is no message id, so reading it must fail like an
    // unknown id.
    const std::string draft_id =
        m_db->mint_draft_id(types::Provider::Gmail, refused.id, "d1").value();

    struct Case {
        std::string local_id;
        std::string error;
    };
    // The whole list, with its minted ids, is built before the first read. Number 999 stays free:
    // six ids are minted after row 900, so even counting on from there they end at 906.
    for (const Case& c : std::vector<Case>{
             {"local_msg_999", "unknown localMessageId: local_msg_999"},
             {draft_id, "unknown localMessageId: " + draft_id},
             {"LOCAL_MSG_1", "unknown localMessageId: LOCAL_MSG_1"},
             {ghost_id, "account not found for message"},
             {local_id(off, "o1"), "read permission not enabled for account off"},
             {local_id(noread, "n1"), "read permission not enabled for account noread"},
             {local_id(legacy, "l1"), "provider not available"},
             {local_id(refused, "f1"), "needs_reconnect"},
             {local_id(revoked, "v1"), "needs_reconnect"},
         }) {
        SCOPED_TRACE(c.local_id);
        EXPECT_EQ(error_of([&] { m_quill->get_message(c.local_id); }), c.error);
    }
    EXPECT_EQ(m_secrets->peek(legacy.id), "rt-legacy");
    // The 401 came from the token refresh, so the account is marked as needing a new sign-in.
    EXPECT_EQ(status_of(refused.id), types::AccountStatus::NeedsReconnect);
    // A provider failure leaves the stored status alone.
    EXPECT_EQ(status_of(revoked.id), types::AccountStatus::Connected);
    // The one row comes from the removal at the top; none of the failed reads adds another.
    EXPECT_EQ(audit_actions(), (std::vector<std::string>{"account_removed"}));
}

class DraftsTest : public MessagesTest {};

TEST_F(DraftsTest, NewDraftNeedsNoPermissionAndWritesItsAuditRow) {
    // With the account disabled and read switched off, a draft still goes through; reading or
    // searching such an account is refused or skipped.
    types::ConnectedAccount office = add_account({.alias = "office",
                                                  .provider = types::Provider::Microsoft,
                                                  .enabled = false,
                                                  .read = false});
    types::DraftInput input{{"to@example.com"}, {}, {}, "Plans", "See you"};

    types::DraftResult result = m_quill->create_draft("acct_microsoft_office", input);

    // Minting for the provider's draft id again gives the id already handed out, which ties the
    // result to graph-draft-1 and to this account.
    EXPECT_EQ(result.local_draft_id,
              m_db->mint_draft_id(types::Provider::Microsoft, office.id, "graph-draft-1"));
    EXPECT_EQ(result.account_id, office.id);
    EXPECT_EQ(result.account_alias, "office");
    EXPECT_EQ(result.subject, "Plans");
    EXPECT_EQ(result.open_in_provider_url, std::nullopt);
    std::vector<types::AuditEvent> audit = m_quill->recent_audit(10);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "draft_created");
    EXPECT_EQ(audit[0].account_alias, "office");
    EXPECT_EQ(audit[0].provider, "microsoft");
    EXPECT_TRUE(audit[0].success);
}

TEST_F(DraftsTest, ReplyDraftToADisabledAccountsMessageSucceeds) {
    types::ConnectedAccount off = add_account({.alias = "off", .enabled = false, .read = false});
    m_mail.set_mailbox(token_of("off"), {{"m1", "question", "2026-01-01"}});
    types::DraftResult result = m_quill->create_draft_reply(local_id(off, "m1"), "answer", true);
    EXPECT_EQ(result.account_alias, "off");
    EXPECT_EQ(result.local_draft_id,
              m_db->mint_draft_id(types::Provider::Gmail, off.id, "gmail-draft-1"));
    // The reply is built from the message the local id stands for.
    EXPECT_EQ(requests_to("/gmail/v1/users/me/messages/m1").size(), 1u);
    EXPECT_EQ(audit_actions(), (std::vector<std::string>{"draft_created"}));
}

TEST_F(DraftsTest, ReplyDraftGoesToTheProviderStoredWithTheLocalId) {
    types::ConnectedAccount work = add_account({.alias = "work"});
    // The stored provider is set to differ from the account's own, Microsoft against Gmail, to
    // show which of the two each later step uses.
    const std::string id =
        m_db->mint_local_id(types::ProviderRef{types::Provider::Microsoft, work.id, "g7"}).value();

    types::DraftResult result = m_quill->create_draft_reply(id, "answer", false);

    EXPECT_EQ(requests_to("/v1.0/me/messages/g7/createReply").size(), 1u);
    EXPECT_TRUE(requests_to("/gmail/v1/users/me/drafts").empty());
    EXPECT_EQ(result.subject, "RE: replied");
    // The draft id is minted under the account's provider, Gmail, although the draft itself was
    // made through Microsoft Graph.
    EXPECT_EQ(result.local_draft_id,
              m_db->mint_draft_id(types::Provider::Gmail, work.id, "graph-draft-1"));
    // The audit row names the account's own provider.
    std::vector<types::AuditEvent> audit = m_quill->recent_audit(10);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].provider, "gmail");
}

TEST_F(DraftsTest, DraftChecksRunInOrderAndFailuresWriteNoAuditRow) {
    types::ConnectedAccount legacy =
        add_account({.alias = "legacy", .provider = types::Provider::Imap});
    types::ConnectedAccount limited = add_account({.alias = "limited"});
    add_account({.alias = "nosecret", .with_secret = false});
    m_mail.fail_mailbox(token_of("limited"), 429);
    // A row left behind by an older version for an account that is gone.
    execute_sql(
        "INSERT INTO local_ids (seq, kind, provider, account_id, provider_id) "
        "VALUES (900, 'msg', 'gmail', 'acct_gmail_ghost', 'g1')");
    const std::string ghost_id = "local_msg_900";
    const types::DraftInput input{{"to@example.com"}, {}, {}, "s", "b"};

    EXPECT_EQ(error_of([&] { m_quill->create_draft("nobody", input); }),
              "no account matching 'nobody'");
    EXPECT_EQ(error_of([&] { m_quill->create_draft("legacy", input); }), "provider not available");
    // No secret has been read so far, so the account lookup and the provider check come before the
    // token. This line has to stay above the first call that gets as far as the keyring.
    EXPECT_EQ(m_secrets->get_calls(), 0);
    EXPECT_EQ(error_of([&] { m_quill->create_draft("nosecret", input); }), "needs_reconnect");
    EXPECT_EQ(error_of([&] { m_quill->create_draft("limited", input); }), "provider_rate_limited");

    EXPECT_EQ(error_of([&] { m_quill->create_draft_reply("local_draft_1", "b", false); }),
              "unknown localMessageId: local_draft_1");
    EXPECT_EQ(error_of([&] { m_quill->create_draft_reply(ghost_id, "b", false); }),
              "account not found for message");
    EXPECT_EQ(error_of([&] { m_quill->create_draft_reply(local_id(legacy, "l1"), "b", false); }),
              "provider not available");
    EXPECT_EQ(error_of([&] { m_quill->create_draft_reply(local_id(limited, "m1"), "b", false); }),
              "provider_rate_limited");
    EXPECT_TRUE(audit_actions().empty());
}

TEST_F(DraftsTest, AuditFailureIsReportedAfterTheDraftWasMade) {
    add_account({.alias = "work"});
    execute_sql(
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
        "BEGIN SELECT RAISE(ABORT, 'audit log is read-only'); END");
    const types::DraftInput input{{"to@example.com"}, {}, {}, "s", "b"};
    // Takes the expected texts from the store itself, by making the same kind of insert fail
    // directly, so the test does not spell out the database wording.
    const std::vector<std::string> store_error = testing::chain_of([&] {
        m_db->record_audit(std::string("x"), types::Provider::Gmail, "draft_created", true,
                           std::nullopt);
    });
    // Without this, two calls that both succeed would compare as equal empty chains.
    ASSERT_FALSE(store_error.empty());
    EXPECT_EQ(testing::chain_of([&] { m_quill->create_draft("work", input); }), store_error);
    // The provider was asked for the draft before the audit insert failed, so an error from
    // create_draft does not mean that no draft exists.
    EXPECT_EQ(requests_to("/gmail/v1/users/me/drafts").size(), 1u);
}

}  // namespace
}  // namespace corvale::core
