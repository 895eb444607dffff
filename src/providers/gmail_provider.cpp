/*
 * Searches and reads Gmail messages and creates drafts through Gmail's REST API. Each operation
 * builds its URL on api_base, sends the caller's token over the shared HTTP client and passes the
 * first failed request's error back unchanged. The functions of gmail_message.h turn replies into
 * the shared records and build the search and message texts. Both kinds of draft end in
 * post_draft, once their message has been encoded as base64url.
 */
#include "providers/gmail_provider.h"

#include "net/base64url.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "providers/gmail_message.h"

namespace corvale::gmail {
namespace {

using providers::ProviderResult;

std::string api_base() {
    return net::endpoint_url(net::k_gmail_api_base);
}

// Message ids go into the path as given ('/' included); only bytes that cannot stand in a URL
// at all are escaped, so an id can neither break the request nor reach into its query.
std::string message_url(std::string_view id, std::string_view query) {
    // Only the id is escaped. The query is appended as it is, so it must arrive ready for a URL,
    // with its leading "?".
    return api_base() + "/messages/" + net::encode_path_text(id) + std::string(query);
}

// Only the id is taken from Gmail's reply; the subject returned is the one the caller passed in.
ProviderResult<types::RawDraft> post_draft(const net::HttpClient& http, std::string_view token,
                                           DraftMessage message, std::string subject) {
    auto reply = post_json(http, token, api_base() + "/drafts", DraftCreate{std::move(message)});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return types::RawDraft{std::move(reply->id), std::move(subject)};
}

}  // namespace

GmailProvider::GmailProvider() = default;

types::Provider GmailProvider::provider_name() const {
    return types::Provider::Gmail;
}

// One request lists the matching ids and one more per id fetches its headers, one after another,
// so 20 matches cost 21 requests. Results keep the order of Gmail's list.
ProviderResult<std::vector<providers::FoundMessage>> GmailProvider::search_messages(
    const types::ConnectedAccount&, std::string_view access_token,
    const types::MailSearchQuery& query) const {
    // The expression holds spaces and may hold "&" or "#" from the user's text; unescaped, those
    // would end the q parameter early.
    const std::string url = api_base() +
                            "/messages?maxResults=" + std::to_string(result_limit(query)) +
                            "&q=" + net::percent_encode(search_expression(query));
    auto list = get_list_json(m_http, access_token, url);
    if (!list) {
        return std::unexpected(list.error());
    }
    std::vector<providers::FoundMessage> found;
    found.reserve(list->messages.size());
    for (MessageRef& ref : list->messages) {
        // Asks for headers without the body. The three named here are the ones to_summary reads,
        // so a header added there must be requested here too, or it will come out empty in
        // searches.
        auto message = get_json(m_http, access_token,
                                message_url(ref.id,
                                            "?format=metadata&metadataHeaders=From"
                                            "&metadataHeaders=Subject&metadataHeaders=Date"));
        // One message that cannot be fetched fails the whole search; those already collected are
        // dropped, not returned as a partial result.
        if (!message) {
            return std::unexpected(message.error());
        }
        // The id is moved out only here, after the URL has been built from it.
        found.emplace_back(std::move(ref.id), to_summary(*message));
    }
    return found;
}

ProviderResult<types::MessageDetail> GmailProvider::get_message(
    const types::ConnectedAccount&, std::string_view access_token,
    std::string_view provider_message_id) const {
    auto message = get_json(m_http, access_token, message_url(provider_message_id, "?format=full"));
    if (!message) {
        return std::unexpected(message.error());
    }
    types::MessageDetail detail;
    // Without a payload the body, attachments and HTML flag keep their initial values, and the
    // summary is still filled in.
    if (message->payload) {
        // The freshly made detail has an empty body_text, which collect_parts needs in order to
        // fill it.
        collect_parts(*message->payload, detail.body_text, detail.attachments);
        detail.body_html_available = contains_mime(*message->payload, "text/html");
    }
    detail.summary = to_summary(*message);
    return detail;
}

ProviderResult<types::RawDraft> GmailProvider::create_draft(const types::ConnectedAccount&,
                                                            std::string_view access_token,
                                                            const types::DraftInput& draft) const {
    const std::string mime =
        build_mime(draft.to, draft.cc, draft.bcc, draft.subject, draft.body_text, {});
    // The empty second field means no thread id, so the draft is not attached to an existing
    // conversation.
    return post_draft(m_http, access_token, DraftMessage{net::encode_base64url(mime, true), {}},
                      draft.subject);
}

// Fetches the original's headers first, since the recipients, subject and threading of the reply
// all come from them. The original's text is not fetched or quoted: the body is the caller's text
// alone.
ProviderResult<types::RawDraft> GmailProvider::create_draft_reply(
    const types::ConnectedAccount& account, std::string_view access_token,
    std::string_view provider_message_id, bool reply_all, std::string_view body_text) const {
    auto original = get_json(
        m_http, access_token,
        message_url(provider_message_id,
                    "?format=metadata&metadataHeaders=From&metadataHeaders=To"
                    "&metadataHeaders=Cc&metadataHeaders=Subject&metadataHeaders=Message-ID"));
    if (!original) {
        return std::unexpected(original.error());
    }
    const std::string from = header_value(*original, "From");
    const std::string message_id = header_value(*original, "Message-ID");
    std::vector<std::string> cc;
    if (reply_all) {
        // The account's own address is left out, so the user is not copied on the reply, and so is
        // a piece equal to From, which already stands in To.
        cc = reply_all_cc(account.email, from, header_value(*original, "To"),
                          header_value(*original, "Cc"));
    }
    std::string subject = reply_subject(header_value(*original, "Subject"));
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // These headers let mail programs file the reply under the message it answers. If the original
    // has no Message-ID, both are left out instead of being written empty.
    if (!message_id.empty()) {
        extra_headers = {{"In-Reply-To", message_id}, {"References", message_id}};
    }
    const std::string mime = build_mime({from}, cc, {}, subject, body_text, extra_headers);
    DraftMessage message{net::encode_base64url(mime, true), std::nullopt};
    // Gmail's own link to the conversation, set apart from the headers above. An empty id leaves
    // the field unset, so none is sent as if it were real.
    if (!original->thread_id.empty()) {
        message.thread_id = original->thread_id;
    }
    // The subject may be moved from here because build_mime has already copied it into the
    // message.
    return post_draft(m_http, access_token, std::move(message), std::move(subject));
}

}  // namespace corvale::gmail
