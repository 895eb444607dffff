/*
 * Carries the Gmail requests and converts between JSON and the Gmail records. A reply passes
 * through reply_body, which yields either its text or an error, and then decode_body, which hands
 * the parsed value to the read overload for the wanted record. Those overloads rely on the small
 * readers above them, and read_part calls itself to rebuild the MIME tree. For a new draft,
 * to_json shapes the record before it is posted. Nothing is kept between calls; the HTTP client
 * and token come from the caller.
 */
#include "providers/gmail_records.h"

#include "providers/wire.h"

namespace corvale::gmail {
namespace {

using providers::wire::Presence;
using providers::wire::read_list;
using providers::wire::read_text;

bool read_header(json::Value& value, Header& out) {
    return value.is_object() && read_text(value, "name", Presence::Required, out.name) &&
           read_text(value, "value", Presence::Required, out.value);
}

// The data text stays base64url here; no decoding takes place while reading.
bool read_body(json::Value& value, Body& out) {
    return value.is_object() &&
           providers::wire::read_u64(value, "size", Presence::Defaulted, out.size) &&
           read_text(value, "data", out.data);
}

// Recursion follows the JSON nesting, which the parser has already bounded (128 levels).
bool read_part(json::Value& value, Part& out) {
    // Evaluation stops at the first field that does not fit, so on false the record may be partly
    // filled and must not be used.
    if (!value.is_object() || !read_text(value, "mimeType", Presence::Defaulted, out.mime_type) ||
        !read_text(value, "filename", Presence::Defaulted, out.filename) ||
        !read_list(value, "headers", Presence::Defaulted, out.headers, read_header) ||
        !read_list(value, "parts", Presence::Defaulted, out.parts, read_part)) {
        return false;
    }
    // A part without a "body" key is accepted and keeps size 0 and no data. A body that is present
    // must be an object, or the whole part fails.
    json::Value* body = providers::wire::member(value, "body");
    return body == nullptr || read_body(*body, out.body);
}

bool read_ref(json::Value& value, MessageRef& out) {
    return value.is_object() && read_text(value, "id", Presence::Required, out.id);
}

}  // namespace

bool read(json::Value& value, GmailMessage& out) {
    if (!value.is_object() || !read_text(value, "threadId", Presence::Defaulted, out.thread_id) ||
        !providers::wire::read_text_list(value, "labelIds", Presence::Defaulted, out.label_ids) ||
        !read_text(value, "snippet", Presence::Defaulted, out.snippet)) {
        return false;
    }
    json::Value* payload = providers::wire::member(value, "payload");
    // A message without a payload is valid. The reset drops a tree left in a reused record.
    if (payload == nullptr || payload->is_null()) {
        out.payload.reset();
        return true;
    }
    // read_part fills an existing Part, so an empty one is put in place first.
    out.payload.emplace();
    return read_part(*payload, *out.payload);
}

bool read(json::Value& value, ListResponse& out) {
    return value.is_object() &&
           read_list(value, "messages", Presence::Optional, out.messages, read_ref);
}

bool read(json::Value& value, DraftResponse& out) {
    return value.is_object() && read_text(value, "id", Presence::Required, out.id);
}

json::Ordered to_json(const DraftCreate& draft) {
    json::Ordered message = json::Ordered::object();
    message["raw"] = draft.message.raw;
    // Only presence counts: a thread id that is set but empty would still be written. With raw
    // "abc" and thread id "t1" the result is {"message":{"raw":"abc","threadId":"t1"}}.
    if (draft.message.thread_id) {
        message["threadId"] = *draft.message.thread_id;
    }
    json::Ordered body = json::Ordered::object();
    body["message"] = std::move(message);
    return body;
}

namespace {

// Record selects the read overload, so a further record type needs its own overload before it can
// be fetched this way.
template <typename Record>
providers::ProviderResult<Record> get_record(const net::HttpClient& http,
                                             std::string_view access_token,
                                             const std::string& url) {
    auto body = providers::reply_body(providers::Service::Gmail, http.get(url, access_token));
    if (!body) {
        return std::unexpected(body.error());
    }
    // The lambda is needed because read names several overloads and cannot be passed by name to a
    // template.
    return providers::wire::decode_body<Record>(
        *body, [](json::Value& value, Record& record) { return read(value, record); });
}

}  // namespace

providers::ProviderResult<GmailMessage> get_json(const net::HttpClient& http,
                                                 std::string_view access_token,
                                                 const std::string& url) {
    return get_record<GmailMessage>(http, access_token, url);
}

providers::ProviderResult<ListResponse> get_list_json(const net::HttpClient& http,
                                                      std::string_view access_token,
                                                      const std::string& url) {
    return get_record<ListResponse>(http, access_token, url);
}

providers::ProviderResult<DraftResponse> post_json(const net::HttpClient& http,
                                                   std::string_view access_token,
                                                   const std::string& url,
                                                   const DraftCreate& request) {
    // The record is serialized here, so the client only sees finished JSON text. A failed request
    // returns below before any decoding is tried.
    auto body = providers::reply_body(
        providers::Service::Gmail,
        http.post_json(url, json::write_compact(to_json(request)), access_token));
    if (!body) {
        return std::unexpected(body.error());
    }
    return providers::wire::decode_body<DraftResponse>(
        *body, [](json::Value& value, DraftResponse& record) { return read(value, record); });
}

}  // namespace corvale::gmail
