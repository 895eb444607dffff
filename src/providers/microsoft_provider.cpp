/*
 * Implements the mail operations as Graph requests. Each method builds a URL, sends it through the
 * record functions and either passes their error on unchanged or converts the record into the
 * shared type. The account argument is not used: the access token alone selects the mailbox. The
 * methods are const and share just the HTTP client.
 */
#include "providers/microsoft_provider.h"

#include "net/endpoints.h"
#include "providers/microsoft_message.h"

namespace corvale::microsoft {
namespace {

using providers::ProviderResult;

std::string api_base() {
    return net::endpoint_url(net::k_graph_api_base);
}

// Message ids go into the path as Graph gave them ('/' included); only bytes that cannot stand
// in a URL at all are escaped, so an id can neither break the request nor reach into its query.
std::string message_path(std::string_view id) {
    return api_base() + "/messages/" + net::encode_path_text(id);
}

}  // namespace

MicrosoftProvider::MicrosoftProvider() = default;

types::Provider MicrosoftProvider::provider_name() const {
    return types::Provider::Microsoft;
}

ProviderResult<std::vector<providers::FoundMessage>> MicrosoftProvider::search_messages(
    const types::ConnectedAccount&, std::string_view access_token,
    const types::MailSearchQuery& query) const {
    // One page is fetched and no further page is requested, so the page size in the suffix also
    // caps the result.
    auto list = get_list_json(m_http, api_base() + search_suffix(query), access_token);
    if (!list) {
        return std::unexpected(list.error());
    }
    std::vector<providers::FoundMessage> found;
    found.reserve(list->value.size());
    for (GraphMessage& message : list->value) {
        // The summary is built before the id is moved out, so to_summary sees the message whole.
        // The id travels beside the summary, which does not carry it.
        types::MessageSummary summary = to_summary(message);
        found.emplace_back(std::move(message.id), std::move(summary));
    }
    return found;
}

ProviderResult<types::MessageDetail> MicrosoftProvider::get_message(
    const types::ConnectedAccount&, std::string_view access_token,
    std::string_view provider_message_id) const {
    // The body is added to the shared field list only here, which keeps listings small.
    auto message = get_json(
        m_http,
        message_path(provider_message_id) + "?$select=" + std::string(k_message_fields) + ",body",
        access_token);
    if (!message) {
        return std::unexpected(message.error());
    }
    types::MessageDetail detail;
    // The second request is made only when the message reports attachments, so other messages cost
    // a single round trip.
    if (message->has_attachments) {
        auto listing = get_attachments_json(
            m_http,
            message_path(provider_message_id) + "/attachments?$select=id,name,size,contentType",
            access_token);
        // A message stays readable when its attachment list cannot be had.
        if (listing) {
            for (const GraphAttachment& attachment : listing->value) {
                detail.attachments.push_back(to_attachment(attachment));
            }
        }
    }
    // Without a body this is the preview, so detail gets some text even then, unless the preview
    // is empty too.
    auto [text, html] = body_text(*message);
    detail.body_text = std::move(text);
    detail.body_html_available = html;
    detail.summary = to_summary(*message);
    return detail;
}

ProviderResult<types::RawDraft> MicrosoftProvider::create_draft(
    const types::ConnectedAccount&, std::string_view access_token,
    const types::DraftInput& draft) const {
    auto reply = post_json(m_http, api_base() + "/messages", access_token, draft_request(draft));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // The subject Graph reports wins, and the input's is the fallback: an empty reply subject with
    // input "Lunch" gives "Lunch".
    std::string subject = reply->subject.empty() ? draft.subject : std::move(reply->subject);
    return types::RawDraft{std::move(reply->id), std::move(subject)};
}

ProviderResult<types::RawDraft> MicrosoftProvider::create_draft_reply(
    const types::ConnectedAccount&, std::string_view access_token,
    std::string_view provider_message_id, bool reply_all, std::string_view body_text) const {
    // Graph works out recipients and subject from the replied message, so the choice of action is
    // all that reply_all changes and the original is not read first.
    const std::string url =
        message_path(provider_message_id) + (reply_all ? "/createReplyAll" : "/createReply");
    auto reply = post_json(m_http, url, access_token, reply_comment(body_text));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // The subject is taken as it came, possibly empty, since there is no input subject to fall
    // back on as in create_draft.
    return types::RawDraft{std::move(reply->id), std::move(reply->subject)};
}

}  // namespace corvale::microsoft
