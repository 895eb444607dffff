#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "providers/microsoft_records.h"
#include "types/message.h"
#include "types/search.h"

// Turning Graph records into the shared records, and building the listing URL.
namespace corvale::microsoft {

// The fields every message request selects.
inline constexpr std::string_view k_message_fields =
    "id,subject,from,toRecipients,ccRecipients,receivedDateTime,sentDateTime,bodyPreview,isRead,"
    "hasAttachments";

// Every UTF-8 byte but A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex digits (space is %20).
std::string urlencode(std::string_view text);

// The address with its name when that is present and not empty, and its address text or "".
types::EmailAddress to_address(const Address& address);

// The summary of a message; local and account fields are left empty.
types::MessageSummary to_summary(const GraphMessage& message);

// The attachment with an empty local id; absent values become "" and 0.
types::AttachmentSummary to_attachment(const GraphAttachment& attachment);

// The query's limit or 20, kept within 1..100.
std::uint32_t page_size(const types::MailSearchQuery& query);

// The listing URL's part after the base: "/messages?$top=..&$select=.." then either $search
// (when free text, from, to or subject give terms) or $orderby and an optional $filter.
std::string search_suffix(const types::MailSearchQuery& query);

// Tags removed (everything from "<" to ">"; a stray ">" dropped), then Unicode white space
// runs collapsed to single spaces and the ends trimmed. Character references stay.
std::string html_to_text(std::string_view html);

// The body text and whether HTML was available: no body gives the preview; a "text" content
// type (ASCII case ignored) gives the content unchanged; anything else is reduced as HTML.
std::pair<std::string, bool> body_text(const GraphMessage& message);

}  // namespace corvale::microsoft
