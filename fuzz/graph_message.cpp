// Microsoft Graph replies: the message, listing, attachment and draft decoders on any body, the
// shared records made from what they accept, and the HTML reduction on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "common/check.h"
#include "common/decode.h"
#include "providers/microsoft_message.h"
#include "providers/microsoft_records.h"

namespace {

using corvale::fuzz::decode;
using corvale::fuzz::require;
namespace microsoft = corvale::microsoft;

// Applied both to the HTML body of a decoded message and to raw input, so the reduction must hold
// for text that was never well-formed HTML.
void check_reduced_html(std::string_view html) {
    const std::string text = microsoft::html_to_text(html);
    require(text.find_first_of("<>") == std::string::npos, "no tag character is left");
    // An empty result passes, so markup without any text is fine. Only the space character is
    // looked for here.
    require(!text.starts_with(' ') && !text.ends_with(' ') && text.find("  ") == std::string::npos,
            "white space is collapsed and trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    decode<microsoft::DraftResponse>(body);
    // The converted records are dropped; the calls only have to finish without throwing or
    // crashing for whatever the decoder accepts.
    if (const auto attachments = decode<microsoft::AttachmentList>(body)) {
        for (const microsoft::GraphAttachment& attachment : attachments->value) {
            microsoft::to_attachment(attachment);
        }
    }
    if (const auto list = microsoft::decode_message_list(body)) {
        for (const microsoft::GraphMessage& message : list->value) {
            microsoft::to_summary(message);
        }
    }
    if (const auto message = decode<microsoft::GraphMessage>(body)) {
        microsoft::to_summary(*message);
        const auto [text, html] = microsoft::body_text(*message);
        if (html) {
            // The HTML flag may be true only for a message that has a body, because the body is
            // dereferenced here on the strength of that flag.
            check_reduced_html(message->body->content);
        }
    }
    // Bytes that are not valid UTF-8 are kept away from this direct call.
    if (corvale::is_valid_utf8(body)) {
        check_reduced_html(body);
    }
    return 0;
}
