#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "net/http_client.h"
#include "providers/provider_error.h"
#include "types/message.h"

// Microsoft Graph's wire records and the two request functions every Graph request goes through.
namespace corvale::microsoft {

struct Address {
    std::optional<std::string> name;
    std::optional<std::string> address;
};

struct Recipient {
    std::optional<Address> email_address;
};

struct Body {
    std::string content_type;
    std::string content;
};

struct GraphMessage {
    std::string id;
    std::string subject;
    std::optional<Recipient> from;
    std::vector<Recipient> to_recipients;
    std::vector<Recipient> cc_recipients;
    std::string received_date_time;
    std::optional<std::string> sent_date_time;
    std::string body_preview;
    bool is_read = false;
    bool has_attachments = false;
    std::optional<Body> body;
};

struct MessageList {
    std::vector<GraphMessage> value;
};

struct GraphAttachment {
    std::optional<std::string> name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> content_type;
};

struct AttachmentList {
    std::vector<GraphAttachment> value;
};

struct DraftResponse {
    std::string id;
    std::string subject;
};

// Record readers: false when the value does not fit (wrong type, null where not allowed,
// missing "id"). They move texts out of the value.
bool read(json::Value& value, GraphMessage& out);
bool read(json::Value& value, MessageList& out);
bool read(json::Value& value, AttachmentList& out);
bool read(json::Value& value, DraftResponse& out);

// The draft-creation body: subject, body {contentType "Text", content}, then the non-empty
// recipient lists, each entry {"emailAddress":{"address":...}}, in that key order.
json::Ordered draft_request(const types::DraftInput& draft);
// The reply-creation body: {"comment": body_text}.
json::Ordered reply_comment(std::string_view body_text);

// GET with the bearer token; the reply decoded as the record, or the mapped failure.
providers::ProviderResult<GraphMessage> get_json(const net::HttpClient& http,
                                                 const std::string& url,
                                                 std::string_view access_token);
providers::ProviderResult<MessageList> get_list_json(const net::HttpClient& http,
                                                     const std::string& url,
                                                     std::string_view access_token);
providers::ProviderResult<AttachmentList> get_attachments_json(const net::HttpClient& http,
                                                               const std::string& url,
                                                               std::string_view access_token);
// POST of the body as compact JSON; the reply decoded as DraftResponse, or the mapped failure.
providers::ProviderResult<DraftResponse> post_json(const net::HttpClient& http,
                                                   const std::string& url,
                                                   std::string_view access_token,
                                                   const json::Ordered& body);

// Decodes a listing body as get_list_json does (exposed for measuring the decoding alone).
providers::ProviderResult<MessageList> decode_message_list(std::string_view body);

}  // namespace corvale::microsoft
