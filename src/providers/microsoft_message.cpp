/*
 * Maps Graph records to the shared message types, builds the query part of the listing URL and
 * reduces message bodies to plain text. The functions keep no state: each result depends on the
 * arguments alone, and the Graph records are only read, so a caller may still move parts out of
 * them afterwards. Summaries are assembled from the address helpers, while body_text decides
 * whether html_to_text is needed.
 */
#include "providers/microsoft_message.h"

#include <vector>

#include "net/http_client.h"
#include "providers/search_terms.h"
#include "providers/text.h"

namespace corvale::microsoft {
namespace {

// Recipients without an email address record are skipped, and if none remains the result is no
// list rather than an empty one. Three recipients of which one lacks the record give two
// addresses.
std::optional<std::vector<types::EmailAddress>> to_addresses(const std::vector<Recipient>& list) {
    std::vector<types::EmailAddress> addresses;
    for (const Recipient& recipient : list) {
        if (recipient.email_address) {
            addresses.push_back(to_address(*recipient.email_address));
        }
    }
    if (addresses.empty()) {
        return std::nullopt;
    }
    return addresses;
}

}  // namespace

std::string urlencode(std::string_view text) {
    return net::percent_encode(text);
}

types::EmailAddress to_address(const Address& address) {
    types::EmailAddress out;
    if (address.name && !address.name->empty()) {
        out.name = *address.name;
    }
    out.address = address.address.value_or("");
    return out;
}

types::MessageSummary to_summary(const GraphMessage& message) {
    types::MessageSummary summary;
    summary.provider = types::Provider::Microsoft;
    if (message.from && message.from->email_address) {
        summary.from = to_address(*message.from->email_address);
    }
    summary.to = to_addresses(message.to_recipients);
    summary.cc = to_addresses(message.cc_recipients);
    summary.subject = message.subject;
    summary.received_at = message.received_date_time;
    summary.sent_at = message.sent_date_time;
    summary.preview = message.body_preview;
    // The flag is inverted, and is_read starts as false, so a message whose reply had no "isRead"
    // counts as unread.
    summary.unread = !message.is_read;
    summary.has_attachments = message.has_attachments;
    return summary;
}

types::AttachmentSummary to_attachment(const GraphAttachment& attachment) {
    // The values are matched by position, so their order must follow the member order of
    // AttachmentSummary.
    return types::AttachmentSummary{"", attachment.name.value_or(""), attachment.size.value_or(0),
                                    attachment.content_type.value_or("")};
}

std::uint32_t page_size(const types::MailSearchQuery& query) {
    return providers::clamped_limit(query);
}

std::string search_suffix(const types::MailSearchQuery& query) {
    std::string suffix = "/messages?$top=" + std::to_string(page_size(query)) +
                         "&$select=" + std::string(k_message_fields);
    const std::string search = providers::join(providers::text_terms(query), " ");
    if (!search.empty()) {
        // Search terms end the URL here, without $orderby or $filter, because Graph does not
        // combine $search with them on messages. The %22 pair is the double quotes around the
        // whole expression: terms "a" and "b" give $search=%22a%20b%22.
        return suffix + "&$search=%22" + urlencode(search) + "%22";
    }
    suffix += "&$orderby=receivedDateTime%20desc";
    std::vector<std::string> clauses;
    // Unset and false both mean no restriction; false does not ask for read messages only.
    if (query.unread_only.value_or(false)) {
        clauses.emplace_back("isRead eq false");
    }
    if (query.has_attachments.value_or(false)) {
        clauses.emplace_back("hasAttachments eq true");
    }
    // The two dates form a half-open range at midnight UTC: since 2024-01-05 and before 2024-01-07
    // covers the 5th and the 6th.
    if (query.since) {
        clauses.push_back("receivedDateTime ge " + *query.since + "T00:00:00Z");
    }
    if (query.before) {
        clauses.push_back("receivedDateTime lt " + *query.before + "T00:00:00Z");
    }
    if (!clauses.empty()) {
        // Clauses are joined first and escaped once as a whole, so "isRead eq false" becomes
        // isRead%20eq%20false. The "&$filter=" part must stay outside the escaping.
        suffix += "&$filter=" + urlencode(providers::join(clauses, " and "));
    }
    return suffix;
}

// A "<" that is never closed drops the rest of the text, as in_tag then stays set.
std::string html_to_text(std::string_view html) {
    std::string stripped;
    stripped.reserve(html.size());
    bool in_tag = false;
    // Byte-wise is safe: "<" and ">" never occur inside a multi-byte UTF-8 sequence.
    for (char c : html) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            stripped += c;
        }
    }
    // Collapsing comes last because removing a tag can join the white space on both sides of it:
    // "a <b> c" first becomes "a  c", then "a c".
    return providers::collapse_white_space(stripped);
}

std::pair<std::string, bool> body_text(const GraphMessage& message) {
    if (!message.body) {
        return {message.body_preview, false};
    }
    // A body that came without a content type has an empty one here and is therefore treated as
    // HTML.
    if (providers::iequals_ascii(message.body->content_type, "text")) {
        return {message.body->content, false};
    }
    return {html_to_text(message.body->content), true};
}

}  // namespace corvale::microsoft
