/*
 * Creates drafts at the mail provider, either new or as a reply to a stored message. Both entry
 * points settle the account and provider kind, then pass draft() a callback holding the one
 * provider call that differs. draft() does the rest in order: provider, token, call, local id,
 * audit record. A failure at any step leaves as an exception.
 */
#include "core/quillmark.h"

namespace corvale::core {

types::DraftResult QuillMark::create_draft(std::string_view selector,
                                           const types::DraftInput& draft_input) const {
    std::optional<types::ConnectedAccount> account = find_account(m_db->list_accounts(), selector);
    if (!account) {
        throw Error("no account matching '" + std::string(selector) + "'");
    }
    const types::ConnectedAccount& target = *account;
    return draft(target, target.provider,
                 [&](const providers::MailProvider& provider, const std::string& token) {
                     return provider.create_draft(target, token, draft_input);
                 });
}

types::DraftResult QuillMark::create_draft_reply(const std::string& local_message_id,
                                                 const std::string& body_text,
                                                 bool reply_all) const {
    const MessageOrigin origin = message_origin(local_message_id);
    const types::ConnectedAccount& target = origin.account;
    const std::string& message_id = origin.ref.provider_message_id;
    // The provider kind comes from the message's own reference, while the token is fetched for the
    // account. The callback captures locals by reference, which is sound because draft() runs it
    // before returning.
    return draft(target, origin.ref.provider,
                 [&](const providers::MailProvider& provider, const std::string& token) {
                     return provider.create_draft_reply(target, token, message_id, reply_all,
                                                        body_text);
                 });
}

types::DraftResult QuillMark::draft(const types::ConnectedAccount& account,
                                    types::Provider provider_kind, const DraftCall& call) const {
    std::shared_ptr<const providers::MailProvider> provider = provider_for(provider_kind);
    if (!provider) {
        throw Error("provider not available");
    }
    // Fetched before the provider is called, so an account needing a new sign-in throws with no
    // draft written; for Imap the token is empty.
    const std::string token = access_token(account);
    providers::ProviderResult<types::RawDraft> raw = call(*provider, token);
    if (!raw) {
        throw map_provider_error(raw.error());
    }
    std::optional<std::string> local_draft_id =
        m_db->mint_draft_id(account.provider, account.id, raw->provider_draft_id);
    if (!local_draft_id) {
        // Removed while the provider wrote the draft: no identifier may outlive the account.
        throw Error("account not found: " + account.id);
    }
    // Reached only once the draft has a local id, so earlier failures record no such event.
    m_db->record_audit(account.alias, account.provider, "draft_created", true, std::nullopt);
    return types::DraftResult{std::move(*local_draft_id), account.id, account.alias,
                              std::move(raw->subject), std::nullopt};
}

}  // namespace corvale::core
