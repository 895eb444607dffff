#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity.h"
#include "auth/redirect_listener.h"
#include "base/error.h"
#include "core/clock.h"
#include "platform/secret_store.h"
#include "providers/provider.h"
#include "providers/provider_error.h"
#include "storage/db.h"
#include "types/account.h"
#include "types/audit.h"
#include "types/message.h"
#include "types/search.h"

namespace corvale::core {

// One provider object per provider kind that has one (no entry for imap).
using ProviderMap = std::map<types::Provider, std::shared_ptr<const providers::MailProvider>>;

// Returns gmail -> GmailProvider and microsoft -> MicrosoftProvider, each made once; throws Error
// only when the HTTP library cannot start; any thread.
ProviderMap default_providers();

// An access token held by the facade's token cache until expires_at (monotonic).
struct CachedToken {
    std::string token;
    Clock::time_point expires_at;
};

// The one object through which the front ends reach the store, the keyring and the providers.
// Every operation may be called from several threads at once; errors are thrown as Error.
class QuillMark {
  public:
    // A provider request made by a draft operation, given the provider and the access token.
    using DraftCall = std::function<providers::ProviderResult<types::RawDraft>(
        const providers::MailProvider& provider, const std::string& access_token)>;

    // Opens the store at the path and makes the real providers, keyring store and clock;
    // throws the store's opening error unchanged; sends nothing and reads no secret.
    static std::shared_ptr<QuillMark> open(const std::filesystem::path& db_path);

    // Builds a facade from its parts (tests inject fakes here); never throws.
    QuillMark(std::unique_ptr<storage::Db> db, ProviderMap providers,
              std::unique_ptr<platform::SecretStore> secrets, std::shared_ptr<const Clock> clock);
    ~QuillMark();
    QuillMark(const QuillMark&) = delete;
    QuillMark& operator=(const QuillMark&) = delete;

    // Returns the first account whose alias, or else whose id, equals the selector exactly.
    static std::optional<types::ConnectedAccount> find_account(
        std::vector<types::ConnectedAccount> accounts, std::string_view selector);

    // Signs in to Google in the browser and stores the account (optional alias); returns it as
    // stored; throws the sign-in's, keyring's or store's error; hands the consent address to
    // show_consent_url (when given) while the sign-in waits; blocks; any thread, several at once.
    types::ConnectedAccount add_gmail_account(
        std::optional<std::string> alias, const auth::ConsentUrlSink& show_consent_url = {}) const;
    // Signs in to Microsoft in the browser and stores the account; as add_gmail_account.
    types::ConnectedAccount add_microsoft_account(
        std::optional<std::string> alias, const auth::ConsentUrlSink& show_consent_url = {}) const;
    // Stores a signed-in account: refresh token in the keyring, then the row (read-only,
    // enabled, connected), then the audit row "account_added"; returns the row as written;
    // throws the keyring's or store's error; any thread.
    types::ConnectedAccount persist_oauth_account(types::Provider provider,
                                                  auth::ConnectedIdentity identity,
                                                  std::optional<std::string> alias) const;
    // Signs the account named by alias or id in again and stores the new secret; returns it;
    // throws "no account matching '{}'", "{email} was removed while it was being reconnected"
    // (storing nothing), the sign-in's, keyring's or store's error; hands the consent address to
    // show_consent_url (when given) while the sign-in waits; the ender (when given) ends the
    // sign-in with auth::k_sign_in_ended; blocks.
    types::ConnectedAccount reconnect_account(std::string_view selector,
                                              const auth::ConsentUrlSink& show_consent_url = {},
                                              const auth::WaitEnder* ender = nullptr) const;

    // Returns every stored account in the store's order; throws store errors.
    std::vector<types::ConnectedAccount> list_accounts() const;
    // Removes the account named by alias or id with its cached token, then its row, then its
    // secret, and returns its e-mail address; throws "no account matching '{}'" or store errors.
    std::string remove_account(std::string_view selector) const;
    // Replaces the account's four permission flags and returns the account as written;
    // throws "account not found: {}" or store errors.
    types::ConnectedAccount set_account_permissions(const std::string& account_id,
                                                    const types::Permissions& permissions) const;
    // Returns at most limit audit events, newest first; throws store errors.
    std::vector<types::AuditEvent> recent_audit(std::uint32_t limit) const;
    // Returns at most limit audit events with ids below before_id, newest first; throws store
    // errors.
    std::vector<types::AuditEvent> audit_before(std::int64_t before_id, std::uint32_t limit) const;
    // Returns the pending confirmations, newest first; throws store errors.
    std::vector<types::Confirmation> pending_confirmations() const;
    // Approves or denies a pending confirmation; returns whether one changed; throws store errors.
    bool resolve_confirmation(std::int64_t id, bool approve) const;

    // Returns a valid access token for the account (empty for imap), refreshing it when needed;
    // throws "needs_reconnect" (and marks the account), "token refresh failed ({}): {}",
    // the HTTP client's text, the settings error or the keyring error.
    std::string access_token(const types::ConnectedAccount& account) const;

    // Searches every enabled account selected by "all" or its exact alias, all at once; per-account
    // failures become partial failures; throws only when listing accounts or minting an id fails.
    types::SearchResults search(std::string_view selector,
                                const types::MailSearchQuery& query) const;

    // Reads the message behind a local message id; throws "unknown localMessageId: {}",
    // "account not found for message", "read permission not enabled for account {}",
    // "provider not available", access token errors or the provider failure's text.
    types::MessageDetail get_message(const std::string& local_message_id) const;
    // Creates a draft in the account named by alias or id; throws "no account matching '{}'",
    // the draft step's errors or store errors.
    types::DraftResult create_draft(std::string_view selector,
                                    const types::DraftInput& draft) const;
    // Creates a reply draft to the message behind a local message id; throws
    // "unknown localMessageId: {}", "account not found for message", the draft step's errors.
    types::DraftResult create_draft_reply(const std::string& local_message_id,
                                          const std::string& body_text, bool reply_all) const;
    // The step shared by both draft operations: provider lookup, token, call, minting, audit row;
    // throws "provider not available", access token errors, the provider failure's text, store
    // errors.
    types::DraftResult draft(const types::ConnectedAccount& account, types::Provider provider,
                             const DraftCall& call) const;

    // Returns the error whose text is the provider failure's display text; never throws.
    static Error map_provider_error(const providers::ProviderError& error);

  private:
    // A local message id's origin and the account it belongs to.
    struct MessageOrigin {
        types::ProviderRef ref;
        types::ConnectedAccount account;
    };

    // Resolves a local message id and reads its account; throws "unknown localMessageId: {}",
    // "account not found for message" or store errors.
    MessageOrigin message_origin(const std::string& local_message_id) const;
    std::shared_ptr<const providers::MailProvider> provider_for(types::Provider provider) const;
    std::optional<std::string> cached_token(const std::string& account_id) const;
    void store_token(const std::string& account_id, std::string token,
                     std::uint64_t expires_in) const;
    void drop_token(const std::string& account_id) const;
    void mark_needs_reconnect(const std::string& account_id) const;

    std::unique_ptr<storage::Db> m_db;
    ProviderMap m_providers;
    std::unique_ptr<platform::SecretStore> m_secrets;
    std::shared_ptr<const Clock> m_clock;
    mutable std::mutex m_token_mutex;
    mutable std::map<std::string, CachedToken> m_tokens;
};

}  // namespace corvale::core
