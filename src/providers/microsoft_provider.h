#pragma once

#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "providers/provider.h"

namespace corvale::microsoft {

// The mail provider for Microsoft accounts over Microsoft Graph v1.0 (path "/me"). Owns one HTTP
// client; every operation may run on several threads at once.
class MicrosoftProvider final : public providers::MailProvider {
  public:
    // Creates the provider and its HTTP client; throws corvale::Error when libcurl cannot start.
    MicrosoftProvider();

    // Always types::Provider::Microsoft.
    types::Provider provider_name() const override;
    // One listing request; the page holds at most the limit.
    providers::ProviderResult<std::vector<providers::FoundMessage>> search_messages(
        const types::ConnectedAccount& account, std::string_view access_token,
        const types::MailSearchQuery& query) const override;
    // The message with its body as text; its attachment list when it has attachments.
    providers::ProviderResult<types::MessageDetail> get_message(
        const types::ConnectedAccount& account, std::string_view access_token,
        std::string_view provider_message_id) const override;
    // One request creating the draft message.
    providers::ProviderResult<types::RawDraft> create_draft(
        const types::ConnectedAccount& account, std::string_view access_token,
        const types::DraftInput& draft) const override;
    // One request asking Graph to create the reply (or reply-all) draft.
    providers::ProviderResult<types::RawDraft> create_draft_reply(
        const types::ConnectedAccount& account, std::string_view access_token,
        std::string_view provider_message_id, bool reply_all,
        std::string_view body_text) const override;

  private:
    // A failure status decides the outcome alone; its body is never waited for.
    net::HttpClient m_http{net::FailureBody::Skip};
};

}  // namespace corvale::microsoft
