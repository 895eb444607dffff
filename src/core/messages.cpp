/*
 * Reads one message in full from the id the front end holds. message_origin asks the store which
 * provider message and account the id stands for, then get_message checks that account, gets a
 * token, and lets the provider fetch the message.
 */
#include "core/quillmark.h"

#include <utility>

namespace corvale::core {

types::MessageDetail QuillMark::get_message(const std::string& local_message_id) const {
    const MessageOrigin origin = message_origin(local_message_id);
    const types::ConnectedAccount& account = origin.account;
    // Checked before the token is asked for, so a refused account causes no refresh and no
    // request; a disabled account gets the same text as one without the read permission.
    if (!account.enabled || !account.permissions.read) {
        throw Error("read permission not enabled for account " + account.alias);
    }
    std::shared_ptr<const providers::MailProvider> provider = provider_for(origin.ref.provider);
    if (!provider) {
        throw Error("provider not available");
    }
    const std::string token = access_token(account);
    auto detail = provider->get_message(account, token, origin.ref.provider_message_id);
    if (!detail) {
        throw map_provider_error(detail.error());
    }
    // The id goes back exactly as the caller wrote it, "+7" or "007" included.
    detail->summary.local_message_id = local_message_id;
    detail->summary.account_id = account.id;
    detail->summary.account_alias = account.alias;
    detail->summary.account_email = account.email;
    // Without the move, the dereferenced result would be copied, body and all.
    return std::move(*detail);
}

QuillMark::MessageOrigin QuillMark::message_origin(const std::string& local_message_id) const {
    std::optional<types::ProviderRef> ref = m_db->resolve_local_id(local_message_id);
    if (!ref) {
        throw Error("unknown localMessageId: " + local_message_id);
    }
    std::optional<types::ConnectedAccount> account = m_db->get_account(ref->account_id);
    if (!account) {
        throw Error("account not found for message");
    }
    return MessageOrigin{std::move(*ref), std::move(*account)};
}

}  // namespace corvale::core
