#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/provider_error.h"
#include "types/account.h"
#include "types/message.h"

namespace corvale::providers {

// One found message: the provider's message id and its summary (local fields left empty).
using FoundMessage = std::pair<std::string, types::MessageSummary>;

// The seam between the core and one mail service. Operations block until their requests are
// done, keep no state between calls, never throw for service failures (they return a
// ProviderError), and may be called from several threads at once on one object.
class MailProvider {
  public:
    virtual ~MailProvider() = default;

    // The provider kind of this object; any thread.
    virtual types::Provider provider_name() const = 0;
    // The messages matching the query, in the service's order, or the first request's failure.
    virtual ProviderResult<std::vector<FoundMessage>> search_messages(
        const types::ConnectedAccount& account, std::string_view access_token,
        const types::MailSearchQuery& query) const = 0;
    // One whole message with its plain-text body and attachment list, or a failure.
    virtual ProviderResult<types::MessageDetail> get_message(
        const types::ConnectedAccount& account, std::string_view access_token,
        std::string_view provider_message_id) const = 0;
    // Creates a new draft; returns the provider's draft id and the subject, or a failure.
    virtual ProviderResult<types::RawDraft> create_draft(const types::ConnectedAccount& account,
                                                         std::string_view access_token,
                                                         const types::DraftInput& draft) const = 0;
    // Creates a reply (or reply-all) draft to the message; returns its id and subject, or a
    // failure.
    virtual ProviderResult<types::RawDraft> create_draft_reply(
        const types::ConnectedAccount& account, std::string_view access_token,
        std::string_view provider_message_id, bool reply_all, std::string_view body_text) const = 0;
};

}  // namespace corvale::providers
