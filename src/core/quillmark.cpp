/*
 * Builds the facade from its store, providers, secret store and clock, and carries out the
 * account, audit and confirmation operations. Most of these pass straight to the store, while
 * removing an account also reaches the token cache and the secret store. Changes to an account are
 * written first and recorded in the audit log afterwards.
 */
#include "core/quillmark.h"

#include <utility>

#include "platform/keyring_store.h"
#include "providers/gmail_provider.h"
#include "providers/microsoft_provider.h"

namespace corvale::core {

ProviderMap default_providers() {
    ProviderMap providers;
    providers.emplace(types::Provider::Gmail, std::make_shared<const gmail::GmailProvider>());
    providers.emplace(types::Provider::Microsoft,
                      std::make_shared<const microsoft::MicrosoftProvider>());
    return providers;
}

std::shared_ptr<QuillMark> QuillMark::open(const std::filesystem::path& db_path) {
    // Opened first, so a store that fails to open throws before any provider or keyring object is
    // made.
    std::unique_ptr<storage::Db> db = storage::Db::open(db_path);
    ProviderMap providers = default_providers();
    auto secrets = std::make_unique<platform::KeyringStore>(CORVALE_APP_ID);
    return std::make_shared<QuillMark>(std::move(db), std::move(providers), std::move(secrets),
                                       steady_clock());
}

QuillMark::QuillMark(std::unique_ptr<storage::Db> db, ProviderMap providers,
                     std::unique_ptr<platform::SecretStore> secrets,
                     std::shared_ptr<const Clock> clock)
    : m_db(std::move(db)),
      m_providers(std::move(providers)),
      m_secrets(std::move(secrets)),
      m_clock(std::move(clock)) {}

QuillMark::~QuillMark() = default;

// Alias and id are tested together on each account, so list order decides: with selector "x", a
// first account whose id is "x" wins over a second whose alias is "x". The list is taken by value
// so that the match can be moved out of it.
std::optional<types::ConnectedAccount> QuillMark::find_account(
    std::vector<types::ConnectedAccount> accounts, std::string_view selector) {
    for (types::ConnectedAccount& account : accounts) {
        if (account.alias == selector || account.id == selector) {
            return std::move(account);
        }
    }
    return std::nullopt;
}

std::vector<types::ConnectedAccount> QuillMark::list_accounts() const {
    return m_db->list_accounts();
}

std::string QuillMark::remove_account(std::string_view selector) const {
    std::optional<types::ConnectedAccount> account = find_account(m_db->list_accounts(), selector);
    if (!account) {
        throw Error("no account matching '" + std::string(selector) + "'");
    }
    drop_token(account->id);
    m_db->delete_account(account->id);
    // The secret goes after the row: a reconnect that wrote it before the row went is undone
    // here, and one that writes it later finds no row and takes it back itself. A secret that
    // cannot be deleted does not keep the account alive: removal goes on.
    try {
        m_secrets->remove(account->id);
    } catch (const std::exception&) {
    }
    // The row is gone by now, so the alias, provider and returned address come from the copy read
    // at the start.
    m_db->record_audit(account->alias, account->provider, "account_removed", true, std::nullopt);
    return account->email;
}

types::ConnectedAccount QuillMark::set_account_permissions(
    const std::string& account_id, const types::Permissions& permissions) const {
    // Looks up by id only; an alias is not accepted here, unlike in remove_account. The whole row
    // is read because the whole row is written back, with nothing but the permissions changed.
    std::optional<types::ConnectedAccount> account = m_db->get_account(account_id);
    if (!account) {
        throw Error("account not found: " + account_id);
    }
    account->permissions = permissions;
    m_db->upsert_account(*account);
    m_db->record_audit(account->alias, account->provider, "permissions_changed", true,
                       std::nullopt);
    return *account;
}

std::vector<types::AuditEvent> QuillMark::recent_audit(std::uint32_t limit) const {
    return m_db->recent_audit(limit);
}

// For paging back through the log, pass the lowest id already shown: after events 10, 9 and 8, a
// before_id of 8 goes on from 7 down.
std::vector<types::AuditEvent> QuillMark::audit_before(std::int64_t before_id,
                                                       std::uint32_t limit) const {
    return m_db->audit_before(before_id, limit);
}

std::vector<types::Confirmation> QuillMark::pending_confirmations() const {
    return m_db->list_confirmations("pending");
}

bool QuillMark::resolve_confirmation(std::int64_t id, bool approve) const {
    return m_db->resolve_confirmation(id, approve);
}

// Only the display text survives, so code that must tell kinds of failure apart has to look at the
// ProviderError before this call.
Error QuillMark::map_provider_error(const providers::ProviderError& error) {
    return Error(error.display());
}

// Returns null for a provider without an entry, such as imap, and each caller decides what that
// means: get_message throws, while search counts it as no messages found.
std::shared_ptr<const providers::MailProvider> QuillMark::provider_for(
    types::Provider provider) const {
    auto it = m_providers.find(provider);
    if (it == m_providers.end()) {
        return nullptr;
    }
    return it->second;
}

}  // namespace corvale::core
