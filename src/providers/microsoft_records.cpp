/*
 * Converts between Graph's JSON and the Graph records and sends the requests that carry them.
 * Fetches go through get_record, which turns a failed reply into an error and passes a good one to
 * decode; decode picks the read overload by record type. Posting follows the same path after
 * writing its JSON body. The readers look fields up by key and nest: a list reads messages, a
 * message reads recipients, and a recipient reads its address. No state outlives a call.
 */
#include "providers/microsoft_records.h"

#include "providers/wire.h"

namespace corvale::microsoft {
namespace {

using providers::wire::member;
using providers::wire::Presence;
using providers::wire::read_bool;
using providers::wire::read_list;
using providers::wire::read_text;

// Name and address are both optional, so an entry with only one of them, or neither, is still
// accepted.
bool read_address(json::Value& value, Address& out) {
    return value.is_object() && read_text(value, "name", out.name) &&
           read_text(value, "address", out.address);
}

bool read_recipient(json::Value& value, Recipient& out) {
    if (!value.is_object()) {
        return false;
    }
    json::Value* address = member(value, "emailAddress");
    // A recipient without an address is valid and leaves email_address as it was, which is none in
    // a new Recipient. Consumers must check it before use, as to_addresses and to_summary do.
    if (address == nullptr || address->is_null()) {
        return true;
    }
    out.email_address.emplace();
    return read_address(*address, *out.email_address);
}

// A missing content type leaves the text empty, which body_text later treats as HTML.
bool read_body(json::Value& value, Body& out) {
    return value.is_object() &&
           read_text(value, "contentType", Presence::Defaulted, out.content_type) &&
           read_text(value, "content", Presence::Defaulted, out.content);
}

// Reads an optional nested record: absent or null give none.
template <typename T, typename Read>
bool read_optional(json::Value& object, std::string_view key, std::optional<T>& out,
                   Read read_one) {
    json::Value* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        // Clearing matters when the record is reused, as an older value would otherwise look like
        // part of this reply.
        out.reset();
        return true;
    }
    // The record is created before it is read, so after a failed read it is present but may be
    // incomplete; only the return value tells.
    out.emplace();
    return read_one(*value, *out);
}

// Only "id" is required, because later requests for the message are built from it. The chain stops
// at the first field that does not fit, leaving later ones untouched, so a message that returned
// false must not be used. Listings do not select "body", and out.body is then none.
bool read_message(json::Value& value, GraphMessage& out) {
    return value.is_object() && read_text(value, "id", Presence::Required, out.id) &&
           read_text(value, "subject", Presence::Defaulted, out.subject) &&
           read_optional(value, "from", out.from, read_recipient) &&
           read_list(value, "toRecipients", Presence::Defaulted, out.to_recipients,
                     read_recipient) &&
           read_list(value, "ccRecipients", Presence::Defaulted, out.cc_recipients,
                     read_recipient) &&
           read_text(value, "receivedDateTime", Presence::Defaulted, out.received_date_time) &&
           read_text(value, "sentDateTime", out.sent_date_time) &&
           read_text(value, "bodyPreview", Presence::Defaulted, out.body_preview) &&
           read_bool(value, "isRead", Presence::Defaulted, out.is_read) &&
           read_bool(value, "hasAttachments", Presence::Defaulted, out.has_attachments) &&
           read_optional(value, "body", out.body, read_body);
}

// Each field may be missing. An unknown size stays distinct from 0 in this record; to_attachment
// is where the two become the same.
bool read_attachment(json::Value& value, GraphAttachment& out) {
    return value.is_object() && read_text(value, "name", out.name) &&
           providers::wire::read_u64(value, "size", out.size) &&
           read_text(value, "contentType", out.content_type);
}

// Wraps each address in the nesting Graph expects, keeping order and duplicates: "x" and "y" give
// [{"emailAddress":{"address":"x"}},{"emailAddress":{"address":"y"}}].
json::Ordered recipients(const std::vector<std::string>& addresses) {
    json::Ordered list = json::Ordered::array();
    for (const std::string& address : addresses) {
        json::Ordered inner = json::Ordered::object();
        inner["address"] = address;
        json::Ordered recipient = json::Ordered::object();
        recipient["emailAddress"] = std::move(inner);
        list.push_back(std::move(recipient));
    }
    return list;
}

template <typename Record>
providers::ProviderResult<Record> decode(std::string_view body) {
    // The lambda lets overload resolution pick the reader from the Record type; the overloaded
    // name read could not be passed to the template directly.
    return providers::wire::decode_body<Record>(
        body, [](json::Value& value, Record& record) { return read(value, record); });
}

// The two kinds of failure, a failed request and a body that does not decode, reach the caller
// through the same error type.
template <typename Record>
providers::ProviderResult<Record> get_record(const net::HttpClient& http, const std::string& url,
                                             std::string_view access_token) {
    auto body = providers::reply_body(providers::Service::Graph, http.get(url, access_token));
    if (!body) {
        return std::unexpected(body.error());
    }
    return decode<Record>(*body);
}

}  // namespace

// Shares read_message with the listing reader, so a single message and a listed one follow the
// same rules. A change there affects both.
bool read(json::Value& value, GraphMessage& out) {
    return read_message(value, out);
}

bool read(json::Value& value, MessageList& out) {
    // A reply object without "value" counts as an empty list, not as a failure.
    return value.is_object() &&
           read_list(value, "value", Presence::Defaulted, out.value, read_message);
}

bool read(json::Value& value, AttachmentList& out) {
    return value.is_object() &&
           read_list(value, "value", Presence::Defaulted, out.value, read_attachment);
}

// The id is required because a draft without one could not be referred to again. The subject may
// be missing, and create_draft then uses its own.
bool read(json::Value& value, DraftResponse& out) {
    return value.is_object() && read_text(value, "id", Presence::Required, out.id) &&
           read_text(value, "subject", Presence::Defaulted, out.subject);
}

json::Ordered draft_request(const types::DraftInput& draft) {
    json::Ordered request = json::Ordered::object();
    request["subject"] = draft.subject;
    json::Ordered body = json::Ordered::object();
    // The content is declared as plain text, so markup in body_text is not meant to be
    // interpreted.
    body["contentType"] = "Text";
    body["content"] = draft.body_text;
    request["body"] = std::move(body);
    // An empty list leaves its key out rather than sending an empty array. A draft with one "to"
    // entry and no cc or bcc has just the keys subject, body and toRecipients.
    if (!draft.to.empty()) {
        request["toRecipients"] = recipients(draft.to);
    }
    if (!draft.cc.empty()) {
        request["ccRecipients"] = recipients(draft.cc);
    }
    if (!draft.bcc.empty()) {
        request["bccRecipients"] = recipients(draft.bcc);
    }
    return request;
}

json::Ordered reply_comment(std::string_view body_text) {
    json::Ordered request = json::Ordered::object();
    // The view is copied into a string, so the JSON does not depend on the caller's buffer.
    request["comment"] = std::string(body_text);
    return request;
}

// The three getters differ only in the record they decode. They give callers outside this unit
// fixed functions, as the get_record template is local to it.
providers::ProviderResult<GraphMessage> get_json(const net::HttpClient& http,
                                                 const std::string& url,
                                                 std::string_view access_token) {
    return get_record<GraphMessage>(http, url, access_token);
}

providers::ProviderResult<MessageList> get_list_json(const net::HttpClient& http,
                                                     const std::string& url,
                                                     std::string_view access_token) {
    return get_record<MessageList>(http, url, access_token);
}

providers::ProviderResult<AttachmentList> get_attachments_json(const net::HttpClient& http,
                                                               const std::string& url,
                                                               std::string_view access_token) {
    return get_record<AttachmentList>(http, url, access_token);
}

providers::ProviderResult<DraftResponse> post_json(const net::HttpClient& http,
                                                   const std::string& url,
                                                   std::string_view access_token,
                                                   const json::Ordered& body) {
    // Creating a draft and creating a reply both come through here with different URLs and bodies,
    // and both replies are decoded as DraftResponse.
    auto reply = providers::reply_body(
        providers::Service::Graph, http.post_json(url, json::write_compact(body), access_token));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return decode<DraftResponse>(*reply);
}

// Works on text already at hand: no request is made and no reply status is checked.
providers::ProviderResult<MessageList> decode_message_list(std::string_view body) {
    return decode<MessageList>(body);
}

}  // namespace corvale::microsoft
