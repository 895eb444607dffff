/*
 * Reads Gmail records into the shared summary, body and attachment records, and builds the texts
 * sent to Gmail: search expressions and draft messages. Whatever looks below a message's top part
 * goes through walk, whose visitor decides by its return value whether to go on. For a reply,
 * reply_subject and reply_all_cc prepare header values, and build_mime cleans and writes them. No
 * state is kept between calls.
 */
#include "providers/gmail_message.h"

#include <algorithm>

#include "net/base64url.h"
#include "providers/search_terms.h"
#include "providers/text.h"

namespace corvale::gmail {
namespace {

// Visits every part depth-first, a part before its children and the children in order, with an
// explicit stack: a hostile message nested thousands of levels deep cannot exhaust the stack.
// Stops early when visit returns true.
template <typename Visit>
bool walk(const Part& root, Visit visit) {
    // Holds pointers into the tree, so a visitor must not add or remove parts.
    std::vector<const Part*> pending{&root};
    while (!pending.empty()) {
        const Part* part = pending.back();
        pending.pop_back();
        if (visit(*part)) {
            return true;
        }
        // Pushed in reverse because the last one pushed is taken first: for children A and B, B
        // goes in before A, so A and everything below it is visited before B.
        for (auto it = part->parts.rbegin(); it != part->parts.rend(); ++it) {
            pending.push_back(&*it);
        }
    }
    return false;
}

// A header value as one line of printable text: a line break would start a header of the
// sender's choosing, and NUL or other controls have no place in a header line. Tab stays, as
// header folding allows it.
std::string one_line(std::string_view value) {
    std::string line(value);
    std::ranges::replace_if(
        line,
        [](char c) {
            // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass as below
            // 0x20 and be blanked. Replacement is byte for byte, so a CR LF becomes two spaces.
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && byte != '\t') || byte == 0x7F;
        },
        ' ');
    return line;
}

std::string with_slashes(std::string_view date) {
    std::string out(date);
    std::ranges::replace(out, '-', '/');
    return out;
}

}  // namespace

// Looks at the top part only, so the headers of a nested part, such as a forwarded message's
// Subject, are not taken for the message's own.
std::string header_value(const GmailMessage& message, std::string_view name) {
    if (!message.payload) {
        return {};
    }
    for (const Header& header : message.payload->headers) {
        if (providers::iequals_ascii(header.name, name)) {
            return header.value;
        }
    }
    return {};
}

types::MessageSummary to_summary(const GmailMessage& message) {
    types::MessageSummary summary;
    summary.provider = types::Provider::Gmail;
    summary.from = types::EmailAddress::parse(header_value(message, "From"));
    summary.subject = header_value(message, "Subject");
    // The header's text as it stands; it is not parsed or converted to another time zone.
    summary.received_at = header_value(message, "Date");
    summary.preview = message.snippet;
    summary.unread = std::ranges::find(message.label_ids, "UNREAD") != message.label_ids.end();
    // Stops at the first part with a filename. That is the test collect_parts uses too, so for the
    // same parts the flag and the attachment list agree; change both together.
    summary.has_attachments = message.payload && walk(*message.payload, [](const Part& p) {
                                  return !p.filename.empty();
                              });
    if (!message.label_ids.empty()) {
        summary.labels = message.label_ids;
    }
    return summary;
}

void collect_parts(const Part& part, std::string& body_text,
                   std::vector<types::AttachmentSummary>& attachments) {
    walk(part, [&](const Part& p) {
        if (!p.filename.empty()) {
            attachments.push_back(
                types::AttachmentSummary{"", p.filename, p.body.size, p.mime_type});
        }
        // An empty body_text means none found yet, so the caller must pass it in empty. A part
        // that fails to decode or decodes to nothing leaves it empty, and the next text/plain part
        // gets its turn.
        if (p.mime_type == "text/plain" && body_text.empty() && p.body.data) {
            if (auto decoded = net::decode_base64url_padded(*p.body.data)) {
                body_text = providers::to_valid_utf8(*decoded);
            }
        }
        // Never stops early, because attachments may follow the part that gave the body.
        return false;
    });
}

bool contains_mime(const Part& part, std::string_view mime_type) {
    return walk(part, [&](const Part& p) { return p.mime_type == mime_type; });
}

std::string search_expression(const types::MailSearchQuery& query) {
    std::vector<std::string> terms = providers::text_terms(query);
    if (query.since) {
        terms.push_back("after:" + with_slashes(*query.since));
    }
    if (query.before) {
        terms.push_back("before:" + with_slashes(*query.before));
    }
    // False and unset are treated alike: false adds no term and does not ask for read mail only.
    // The attachment test below works the same way.
    if (query.unread_only.value_or(false)) {
        terms.emplace_back("is:unread");
    }
    if (query.has_attachments.value_or(false)) {
        terms.emplace_back("has:attachment");
    }
    return providers::join(terms, " ");
}

std::uint32_t result_limit(const types::MailSearchQuery& query) {
    return providers::clamped_limit(query);
}

// An empty recipient list leaves its header out, while Subject is written even when empty.
std::string build_mime(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                       const std::vector<std::string>& bcc, std::string_view subject,
                       std::string_view body_text,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    std::string text;
    // Cleans the value but writes the name as given, which is why the names in extra_headers are
    // cleaned separately below.
    auto header = [&](std::string_view name, std::string_view value) {
        text += name;
        text += ": ";
        text += one_line(value);
        text += "\r\n";
    };
    if (!to.empty()) {
        header("To", providers::join(to, ", "));
    }
    if (!cc.empty()) {
        header("Cc", providers::join(cc, ", "));
    }
    if (!bcc.empty()) {
        header("Bcc", providers::join(bcc, ", "));
    }
    header("Subject", subject);
    for (const auto& [name, value] : extra_headers) {
        header(one_line(name), value);
    }
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
    // The empty line ends the headers; anything appended after it is body.
    text += "\r\n";
    text += body_text;
    return text;
}

// Lower case is used for the test only: "RE: Plan" comes back unchanged, and "Report" becomes "Re:
// Report" because the colon must match too.
std::string reply_subject(std::string_view subject) {
    if (providers::ascii_lower(subject).starts_with("re:")) {
        return std::string(subject);
    }
    return "Re: " + std::string(subject);
}

std::vector<std::string> reply_all_cc(std::string_view own_address, std::string_view from,
                                      std::string_view to, std::string_view cc) {
    // Addresses are not ASCII only: "ÄNN@example.com" must find "änn@example.com".
    const std::string own = providers::fold_case(own_address);
    std::vector<std::string> out;
    for (std::string_view value : {to, cc}) {
        std::size_t start = 0;
        while (start <= value.size()) {
            // Without a comma, find gives npos, and adding 1 to that would wrap to 0 and start
            // over for ever. The cap ends the loop: for "a,b" (size 3) start goes 0, 2, 4.
            const std::size_t comma = std::min(value.find(',', start), value.size());
            const std::string_view piece =
                providers::trim_white_space(value.substr(start, comma - start));
            start = comma + 1;
            if (piece.empty()) {
                continue;
            }
            // Searched for within the piece, not compared with it, because a piece may carry a
            // display name around the address.
            if (providers::fold_case(piece).find(own) != std::string::npos) {
                continue;
            }
            if (providers::iequals_ascii(piece, from)) {
                continue;
            }
            out.emplace_back(piece);
        }
    }
    return out;
}

}  // namespace corvale::gmail
