/*
 * Builds a complete facade that works from memory alone, so tool calls can be driven with
 * arbitrary input and give repeatable answers. The process environment is redirected first, then
 * an in-memory store is filled with accounts and two minted message ids, and finally store,
 * mailbox and secret store are handed to the facade. The mailbox keeps no state: each reply is
 * computed from the arguments, and chosen argument values make it fail. The ids "m1" and "m2" tie
 * the two halves together, since the store mints local ids for the same messages the mailbox
 * serves.
 */
#include "common/fake_facade.h"

#include <sqlite3.h>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "support/memory_secret_store.h"

namespace corvale::fuzz {
namespace {

using providers::FoundMessage;
using providers::ProviderError;
using providers::ProviderErrorKind;
using providers::ProviderResult;

// Two fixed messages; texts the caller typed come back inside replies, so arbitrary input reaches
// the JSON writers through the tools too.
class FakeMailbox final : public providers::MailProvider {
  public:
    types::Provider provider_name() const override { return types::Provider::Imap; }

    ProviderResult<std::vector<FoundMessage>> search_messages(
        const types::ConnectedAccount&, std::string_view,
        const types::MailSearchQuery& query) const override {
        // The query text "fail" is the switch for the error path, so an input can reach the
        // caller's handling of a refused search.
        if (query.query == "fail") {
            return std::unexpected(ProviderError::unknown("mailbox refused the search"));
        }
        std::vector<FoundMessage> found;
        for (const char* id : {"m1", "m2"}) {
            // The limit is tested before each message is added: 0 gives an empty list, 1 gives
            // only "m1", and no limit or 2 and above gives both.
            if (query.limit && found.size() >= *query.limit) {
                break;
            }
            // The searched subject is echoed as the message's own subject, which carries the
            // caller's text into the reply; without one it is "hello".
            found.emplace_back(id, summary(id, query.subject.value_or("hello")));
        }
        return found;
    }

    ProviderResult<types::MessageDetail> get_message(
        const types::ConnectedAccount&, std::string_view,
        std::string_view provider_message_id) const override {
        // Only the two ids that a search can return are known here; any other id is an error
        // rather than an empty message.
        if (provider_message_id != "m1" && provider_message_id != "m2") {
            return std::unexpected(ProviderError::unknown("no such message"));
        }
        types::MessageDetail detail;
        detail.summary = summary(std::string(provider_message_id), "hello");
        detail.body_text = "body of " + std::string(provider_message_id);
        detail.attachments.push_back({"", "a.txt", 3, "text/plain"});
        return detail;
    }

    ProviderResult<types::RawDraft> create_draft(const types::ConnectedAccount&, std::string_view,
                                                 const types::DraftInput& draft) const override {
        // The subject "fail" gives a rate-limit error, a different kind from the unknown error of
        // a failed search, so callers meet both.
        if (draft.subject == "fail") {
            return std::unexpected(ProviderError{ProviderErrorKind::ProviderRateLimited, ""});
        }
        return types::RawDraft{"draft-" + draft.subject, draft.subject};
    }

    ProviderResult<types::RawDraft> create_draft_reply(const types::ConnectedAccount&,
                                                       std::string_view,
                                                       std::string_view provider_message_id,
                                                       bool reply_all,
                                                       std::string_view body_text) const override {
        // The id is not checked against the known messages. A reply to all on "m1" with the text
        // "hi" gives "all-m1" and "Re: hi".
        return types::RawDraft{
            std::string(reply_all ? "all-" : "one-") + std::string(provider_message_id),
            "Re: " + std::string(body_text)};
    }

  private:
    static types::MessageSummary summary(const std::string& id, const std::string& subject) {
        types::MessageSummary summary;
        summary.provider = types::Provider::Imap;
        summary.from = types::EmailAddress::parse("Ann <ann@example.com>");
        summary.subject = subject;
        // "m1" is one day newer than "m2", so a search lists the newest message first.
        summary.received_at = id == "m1" ? "2026-01-02T00:00:00Z" : "2026-01-01T00:00:00Z";
        summary.preview = "preview of " + id;
        return summary;
    }
};

// The refresh-token path must fail before any request and read no file of the user's.
void isolate_environment() {
    static std::once_flag once;
    // The environment belongs to the whole process, while facades may be built many times, so it
    // is written only on the first call. The last argument of 1 overwrites values inherited from
    // the user's shell.
    std::call_once(once, [] {
        ::setenv("HOME", "/nonexistent/corvale-fuzz", 1);
        ::setenv("QUILLMARK_GOOGLE_CLIENT_ID", "fuzz-google-id", 1);
        ::setenv("QUILLMARK_GOOGLE_CLIENT_SECRET", "fuzz-google-secret", 1);
        ::setenv("QUILLMARK_MICROSOFT_CLIENT_ID", "fuzz-microsoft-id", 1);
        ::setenv("QUILLMARK_ENDPOINT_BASE", "http://127.0.0.1:9", 1);
    });
}

types::ConnectedAccount account(types::Provider provider, const std::string& alias, bool enabled,
                                bool read) {
    types::ConnectedAccount account;
    // The id joins provider and alias, so accounts stay distinct as long as no two share both.
    account.id = "acct_" + std::string(types::to_text(provider)) + "_" + alias;
    account.provider = provider;
    account.alias = alias;
    account.email = alias + "@example.com";
    account.enabled = enabled;
    account.permissions.read = read;
    return account;
}

}  // namespace

// The order matters: the environment is set before anything else is built, accounts are stored
// before ids are minted for them, and the store is filled before it is moved into the facade.
std::shared_ptr<core::QuillMark> make_fake_facade() {
    isolate_environment();
    sqlite3* connection = nullptr;
    if (sqlite3_open(":memory:", &connection) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it still has to be closed.
        sqlite3_close(connection);
        throw Error("opening the in-memory store");
    }
    std::unique_ptr<storage::Db> db = storage::Db::from_conn(connection);
    // Kept in a variable because its id is needed again when the message ids are minted.
    const types::ConnectedAccount home = account(types::Provider::Imap, "home", true, true);
    for (const types::ConnectedAccount& each :
         {home, account(types::Provider::Imap, "locked", true, false),
          account(types::Provider::Imap, "off", false, true),
          account(types::Provider::Gmail, "gm", true, true),
          account(types::Provider::Microsoft, "ms", true, true)}) {
        db->upsert_account(each);
    }
    // Numbers follow the order of minting, so "m1" must come first to become "local_msg_1".
    db->mint_local_id({types::Provider::Imap, home.id, "m1"});
    db->mint_local_id({types::Provider::Imap, home.id, "m2"});
    core::ProviderMap providers;
    // The mailbox is registered for imap alone, so gmail and microsoft accounts are never answered
    // by it.
    providers.emplace(types::Provider::Imap, std::make_shared<const FakeMailbox>());
    return std::make_shared<core::QuillMark>(std::move(db), std::move(providers),
                                             std::make_unique<testing::MemorySecretStore>(),
                                             core::steady_clock());
}

}  // namespace corvale::fuzz
