// Gmail replies: the message, listing and draft decoders on any body, then the MIME walk over
// whatever message they accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "common/check.h"
#include "common/decode.h"
#include "providers/gmail_message.h"
#include "providers/gmail_records.h"

namespace {

using corvale::fuzz::decode;
using corvale::fuzz::require;
namespace gmail = corvale::gmail;

// Parts with a file name, counted by recursion (the reader has bounded the depth).
std::size_t named_parts(const gmail::Part& part) {
    std::size_t count = part.filename.empty() ? 0 : 1;
    for (const gmail::Part& child : part.parts) {
        count += named_parts(child);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    decode<gmail::ListResponse>(body);
    decode<gmail::DraftResponse>(body);

    const auto message = decode<gmail::GmailMessage>(body);
    if (!message) {
        require(message.error().display() == "unknown_error: error decoding response body",
                "every refused body is a decoding failure");
        return 0;
    }
    gmail::to_summary(*message);
    gmail::header_value(*message, "Subject");
    if (message->payload) {
        std::string body_text;
        std::vector<corvale::types::AttachmentSummary> attachments;
        gmail::collect_parts(*message->payload, body_text, attachments);
        require(corvale::is_valid_utf8(body_text), "the body text is valid UTF-8");
        require(attachments.size() == named_parts(*message->payload),
                "every part with a file name is an attachment");
        require(gmail::contains_mime(*message->payload, message->payload->mime_type),
                "the walk visits the root");
    }
    return 0;
}
