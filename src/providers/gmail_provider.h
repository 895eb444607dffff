#pragma once

#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "providers/provider.h"

namespace corvale::gmail {

// The mail provider for Google accounts over the Gmail REST API v1 (user "me"). Owns one HTTP
// client; every operation may run on several threads at once.
class GmailProvider final : public providers::MailProvider {
  public:
    // Creates the provider and its HTTP client; throws corvale::Error when libcurl cannot start.
    GmailProvider();

    // Always types::Provider::Gmail.
    types::Provider provider_name() const override;
    // One list request, then one metadata request per listed id, in sequence.
    providers::ProviderResult<std::vector<providers::FoundMessage>> search_messages(
        const types::ConnectedAccount& account, std::string_view access_token,
        const types::MailSearchQuery& query) const override;
    // One full-message request; the body is the first text/plain part that decodes.
    providers::ProviderResult<types::MessageDetail> get_message(
        const types::ConnectedAccount& account, std::string_view access_token,
        std::string_view provider_message_id) const override;
    // One draft request with the message built from the input.
    providers::ProviderResult<types::RawDraft> create_draft(
        const types::ConnectedAccount& account, std::string_view access_token,
        const types::DraftInput& draft) const override;
    // Reads the replied message's headers, then creates the reply draft in its thread.
    providers::ProviderResult<types::RawDraft> create_draft_reply(
        const types::ConnectedAccount& account, std::string_view access_token,
        std::string_view provider_message_id, bool reply_all,
        std::string_view body_text) const override;

  private:
    // A failure status decides the outcome alone; its body is never waited for.
    net::HttpClient m_http{net::FailureBody::Skip};
};

}  // namespace corvale::gmail
