#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "net/http_client.h"
#include "providers/provider_error.h"

// The Gmail API's wire records and the two request functions every Gmail request goes through.
namespace corvale::gmail {

struct Header {
    std::string name;
    std::string value;
};

struct Body {
    std::uint64_t size = 0;
    std::optional<std::string> data;  // base64url as Gmail delivers it
};

// One node of a message's MIME tree; the payload is the root.
struct Part {
    std::string mime_type;
    std::string filename;
    std::vector<Header> headers;
    Body body;
    std::vector<Part> parts;
};

struct GmailMessage {
    std::string thread_id;
    std::vector<std::string> label_ids;
    std::string snippet;
    std::optional<Part> payload;
};

struct MessageRef {
    std::string id;
};

struct ListResponse {
    std::vector<MessageRef> messages;  // empty when the reply has none (absent or null)
};

struct DraftResponse {
    std::string id;
};

struct DraftMessage {
    std::string raw;
    std::optional<std::string> thread_id;  // left out of the JSON when none
};

struct DraftCreate {
    DraftMessage message;
};

// Record readers: false when the value does not fit the record (wrong type, null where not
// allowed, a required key missing). They move texts out of the value.
bool read(json::Value& value, GmailMessage& out);
bool read(json::Value& value, ListResponse& out);
bool read(json::Value& value, DraftResponse& out);

// {"message":{"raw":...,"threadId":...}} in that key order, threadId only when present.
json::Ordered to_json(const DraftCreate& draft);

// GET with the bearer token; the reply decoded as GmailMessage, or the mapped failure.
providers::ProviderResult<GmailMessage> get_json(const net::HttpClient& http,
                                                 std::string_view access_token,
                                                 const std::string& url);
// As get_json, decoding a ListResponse.
providers::ProviderResult<ListResponse> get_list_json(const net::HttpClient& http,
                                                      std::string_view access_token,
                                                      const std::string& url);
// POST of the record as compact JSON; the reply decoded as DraftResponse, or the mapped failure.
providers::ProviderResult<DraftResponse> post_json(const net::HttpClient& http,
                                                   std::string_view access_token,
                                                   const std::string& url,
                                                   const DraftCreate& request);

}  // namespace corvale::gmail
