#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/gmail_records.h"
#include "types/message.h"
#include "types/search.h"

// Turning Gmail records into the shared records, and building searches and draft messages.
namespace corvale::gmail {

// The value of the first payload header whose name equals the name ignoring ASCII case, or
// the empty text (also without payload).
std::string header_value(const GmailMessage& message, std::string_view name);

// The summary of a message; local and account fields are left empty.
types::MessageSummary to_summary(const GmailMessage& message);

// Depth-first walk (part before children, children in order) without recursion, so any depth
// is safe: appends an attachment for every part with a filename and sets the body text to the
// first text/plain part whose strict padded base64url data decodes to a non-empty text
// (invalid UTF-8 becomes U+FFFD).
void collect_parts(const Part& part, std::string& body_text,
                   std::vector<types::AttachmentSummary>& attachments);

// Whether the part or any part below it has exactly this MIME type; walks without recursion.
bool contains_mime(const Part& part, std::string_view mime_type);

// The search expression: free text, from:, to:, subject:, after:, before:, is:unread,
// has:attachment, joined by single spaces.
std::string search_expression(const types::MailSearchQuery& query);

// The query's limit or 20, kept within 1..100.
std::uint32_t result_limit(const types::MailSearchQuery& query);

// The RFC 5322 message with CR LF line ends; CR and LF inside header values become spaces so
// every header stays one line. The body is written unchanged.
std::string build_mime(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                       const std::vector<std::string>& bcc, std::string_view subject,
                       std::string_view body_text,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers);

// "Re: {subject}" unless the subject already begins with "re:" in any ASCII case.
std::string reply_subject(std::string_view subject);

// The reply-all Cc list: pieces of the To then Cc values split at commas and trimmed, leaving
// out empty pieces, pieces containing the own address (both case-folded) and pieces equal to From
// (ASCII case ignored). Throws Error "loading libglib-2.0.so.0" when GLib cannot be loaded.
std::vector<std::string> reply_all_cc(std::string_view own_address, std::string_view from,
                                      std::string_view to, std::string_view cc);

}  // namespace corvale::gmail
