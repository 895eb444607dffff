/*
 * Plain value types for mail: addresses, message summaries and details, search criteria and
 * drafts, with the calls that write them as JSON or read a draft from it. A detail holds a
 * summary, which in turn holds addresses; a draft comes in as DraftInput, and DraftResult
 * describes the outcome. Optional members keep "absent" apart from empty or false, and the JSON
 * writers use that to decide which keys appear.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "types/account.h"

namespace corvale::types {

struct EmailAddress {
    std::optional<std::string> name;  // never empty when present
    std::string address;

    // Reads "Name <addr>" or a bare address; never fails.
    static EmailAddress parse(std::string_view text);

    bool operator==(const EmailAddress&) const = default;
};

struct AttachmentSummary {
    std::string local_attachment_id;
    std::string filename;
    std::uint64_t size_bytes = 0;
    std::string mime_type;

    bool operator==(const AttachmentSummary&) const = default;
};

struct MessageSummary {
    std::string local_message_id;
    std::optional<std::string> local_thread_id;
    Provider provider = Provider::Gmail;
    std::string account_id;
    std::string account_alias;
    std::string account_email;
    EmailAddress from;
    // No value leaves the "to" key out of the JSON, while an empty list is written as []; cc works
    // the same way.
    std::optional<std::vector<EmailAddress>> to;
    std::optional<std::vector<EmailAddress>> cc;
    std::string subject;
    std::string received_at;
    std::optional<std::string> sent_at;
    std::string preview;
    bool unread = false;
    std::optional<bool> important;
    bool has_attachments = false;
    std::optional<std::string> folder_name;
    std::optional<std::vector<std::string>> labels;

    bool operator==(const MessageSummary&) const = default;
};

struct MessageDetail {
    // Nested here but flattened in JSON, where its keys come first in the same object as the body
    // and attachments.
    MessageSummary summary;
    std::string body_text;
    bool body_html_available = false;
    std::optional<std::string> body_html;
    std::vector<AttachmentSummary> attachments;

    bool operator==(const MessageDetail&) const = default;
};

// Search criteria; the account selector travels beside it.
struct MailSearchQuery {
    std::optional<std::string> query;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> subject;
    std::optional<std::string> since;
    std::optional<std::string> before;
    std::optional<bool> unread_only;
    std::optional<bool> has_attachments;
    std::optional<std::uint32_t> limit;
};

// The member order matches the positions of the array form that read_draft_input accepts, so a new
// or moved member needs the reader table changed with it.
struct DraftInput {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string body_text;

    bool operator==(const DraftInput&) const = default;
};

// Names no account and has no JSON form here, unlike DraftResult, which carries the account and a
// local id.
struct RawDraft {
    std::string provider_draft_id;
    std::string subject;
};

struct DraftResult {
    std::string local_draft_id;
    std::string account_id;
    std::string account_alias;
    std::string subject;
    // When absent, the JSON has no openInProviderUrl key at all.
    std::optional<std::string> open_in_provider_url;
};

// Field-order JSON with absent optionals left out; convert to json::Value for the sorted form.
json::Ordered to_json(const EmailAddress& address);
json::Ordered to_json(const AttachmentSummary& attachment);
json::Ordered to_json(const MessageSummary& summary);
json::Ordered to_json(const MessageDetail& detail);
json::Ordered to_json(const DraftResult& result);

// Reads a draft from an object or an array; throws corvale::Error with the reader's message.
DraftInput read_draft_input(const json::Value& value);

}  // namespace corvale::types
