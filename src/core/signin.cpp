#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "auth/config.h"
#include "auth/google_signin.h"
#include "auth/microsoft_signin.h"
#include "core/quillmark.h"
#include "providers/text.h"

namespace corvale::core {
namespace {

// One character of the key per character of the address: ASCII letters folded to lower case,
// ASCII digits kept, everything else (non-ASCII letters included) one "_".
std::string address_key(std::string_view email) {
    std::string key;
    key.reserve(email.size());
    for (char c : email) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80) {
            continue;  // the rest of a character already written as "_"
        }
        if (c >= 'A' && c <= 'Z') {
            key.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            key.push_back(c);
        } else {
            key.push_back('_');
        }
    }
    return key;
}

std::string default_alias(const std::string& email) {
    return email.substr(0, email.find('@'));
}

}  // namespace

types::ConnectedAccount QuillMark::add_gmail_account(
    std::optional<std::string> alias, const auth::ConsentUrlSink& show_consent_url) const {
    const auth::OAuthConfig config = auth::OAuthConfig::load();
    return persist_oauth_account(
        types::Provider::Gmail, auth::google_authorize(config, show_consent_url), std::move(alias));
}

types::ConnectedAccount QuillMark::add_microsoft_account(
    std::optional<std::string> alias, const auth::ConsentUrlSink& show_consent_url) const {
    const auth::OAuthConfig config = auth::OAuthConfig::load();
    return persist_oauth_account(types::Provider::Microsoft,
                                 auth::microsoft_authorize(config, show_consent_url),
                                 std::move(alias));
}

types::ConnectedAccount QuillMark::persist_oauth_account(types::Provider provider,
                                                         auth::ConnectedIdentity identity,
                                                         std::optional<std::string> alias) const {
    types::ConnectedAccount account;
    account.id =
        "acct_" + std::string(types::to_text(provider)) + "_" + address_key(identity.email);
    account.provider = provider;
    account.alias = alias ? std::move(*alias) : default_alias(identity.email);
    account.email = std::move(identity.email);
    account.display_name = std::nullopt;
    account.enabled = true;
    account.permissions = types::Permissions{};
    account.permissions.read = true;
    account.status = types::AccountStatus::Connected;

    m_secrets->set(account.id, identity.refresh_token);
    m_db->upsert_account(account);
    m_db->record_audit(account.alias, account.provider, "account_added", true, std::nullopt);
    return account;
}

types::ConnectedAccount QuillMark::reconnect_account(std::string_view selector,
                                                     const auth::ConsentUrlSink& show_consent_url,
                                                     const auth::WaitEnder* ender) const {
    std::optional<types::ConnectedAccount> account = find_account(m_db->list_accounts(), selector);
    // The row number tells this account from one removed and added again under the same id
    // while the browser takes its time.
    const std::optional<std::int64_t> row = account ? m_db->account_row(account->id) : std::nullopt;
    if (!account || !row) {
        throw Error("no account matching '" + std::string(selector) + "'");
    }
    const auth::OAuthConfig config = auth::OAuthConfig::load();
    auth::ConnectedIdentity identity;
    switch (account->provider) {
        case types::Provider::Gmail:
            identity = auth::google_authorize(config, show_consent_url, ender);
            break;
        case types::Provider::Microsoft:
            identity = auth::microsoft_authorize(config, show_consent_url, ender);
            break;
        default:
            throw Error("reconnect not supported for this provider");
    }
    if (!providers::iequals_ascii(identity.email, account->email)) {
        throw Error("signed in as " + identity.email + " but this account is " + account->email +
                    " \u2014 use add-account to add a different account");
    }
    const std::string removed = account->email + " was removed while it was being reconnected";
    if (m_db->account_row(account->id) != row) {
        throw Error(removed);
    }
    m_secrets->set(account->id, identity.refresh_token);
    drop_token(account->id);
    // The account may still be removed, by this program or another, between that look and the
    // status. A removal deletes the row before the secret, so a secret written before the row
    // went is deleted by the removal, and one written after finds no row here and is taken back.
    if (!m_db->set_account_status_audited(account->id, *row, types::AccountStatus::Connected,
                                          account->alias, account->provider,
                                          "account_reconnected")) {
        // Taken back only while it is still this reconnect's own: an addition of the same address
        // writes its secret before its row. A row of another number is an account added again
        // meanwhile, and the secret under the id serves it (its own, or this one for the same
        // mailbox when the addition came just before this write). As in a removal, a secret
        // that cannot be deleted keeps nothing alive: no row uses it.
        if (!m_db->account_row(account->id)) {
            try {
                if (m_secrets->get(account->id) == identity.refresh_token) {
                    m_secrets->remove(account->id);
                }
            } catch (const std::exception&) {
            }
        }
        throw Error(removed);
    }
    account->status = types::AccountStatus::Connected;
    return std::move(*account);
}

}  // namespace corvale::core
