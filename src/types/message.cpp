/*
 * Turns messages, attachments and draft results into field-order JSON, splits address text into
 * name and address, and reads a draft back from parsed JSON. The writers build on each other: a
 * detail reuses the summary writer and adds its own keys to the same object, and address lists go
 * through the EmailAddress overload. Address parsing narrows views of the caller's text and copies
 * just the final pieces. Draft reading runs from one table pairing each key with its reader, so
 * the object and array forms share the same type checks.
 */
#include "types/message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"

namespace corvale::types {
namespace {

// Length in bytes of the white-space character that starts at pos, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
    // The cast keeps bytes from 0x80 up positive where char is signed. Byte 0 is read without a
    // bounds check, so callers must pass pos < text.size().
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return is_unicode_white_space(b0) ? 1 : 0;
    }
    // Checking i < left first keeps a sequence cut off at the end of the text from being read past
    // it; it then counts as no white space.
    const auto continuation = [&](std::size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
    if ((b0 & 0xE0) == 0xC0 && continuation(1)) {
        // A no-break space is C2 A0: (0x02 << 6) | 0x20 gives U+00A0, so the width is 2.
        const char32_t c = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
        return is_unicode_white_space(c) ? 2 : 0;
    }
    if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
        const char32_t c = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        return is_unicode_white_space(c) ? 3 : 0;
    }
    return 0;  // no white-space character needs four bytes
}

// Length in bytes of the white-space character that ends just before end, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    // Tries each width backwards, since the last byte alone does not tell where its character
    // starts. For a text ending in C2 A0, width 1 sees the lone continuation byte A0 and gets 0,
    // then width 2 decodes the whole character and matches.
    for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
        if (space_at(text, end - width) == width) {
            return width;
        }
    }
    return 0;
}

// Returns a view into the caller's text, valid as long as that text is. For text that is all white
// space the first loop reaches the end, the second never runs, and the result is empty.
std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t width = space_at(text, begin);
        if (width == 0) {
            break;
        }
        begin += width;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t width = space_before(text, end);
        if (width == 0) {
            break;
        }
        end -= width;
    }
    return text.substr(begin, end - begin);
}

// Strips every quote at either end without pairing them, so ""Ann" also becomes Ann; quotes inside
// the text stay.
std::string_view trim_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '"') {
        text.remove_suffix(1);
    }
    return text;
}

json::Ordered addresses_to_json(const std::vector<EmailAddress>& addresses) {
    json::Ordered out = json::Ordered::array();
    for (const auto& address : addresses) {
        out.push_back(to_json(address));
    }
    return out;
}

// Writes into the caller's object instead of returning one, so that a detail's own keys can follow
// at the same level. The order of the assignments is the order of the keys.
void write_summary(const MessageSummary& summary, json::Ordered& out) {
    out["localMessageId"] = summary.local_message_id;
    if (summary.local_thread_id) {
        out["localThreadId"] = *summary.local_thread_id;
    }
    out["provider"] = to_text(summary.provider);
    out["accountId"] = summary.account_id;
    out["accountAlias"] = summary.account_alias;
    out["accountEmail"] = summary.account_email;
    out["from"] = to_json(summary.from);
    if (summary.to) {
        out["to"] = addresses_to_json(*summary.to);
    }
    if (summary.cc) {
        out["cc"] = addresses_to_json(*summary.cc);
    }
    out["subject"] = summary.subject;
    out["receivedAt"] = summary.received_at;
    if (summary.sent_at) {
        out["sentAt"] = *summary.sent_at;
    }
    out["preview"] = summary.preview;
    out["unread"] = summary.unread;
    // Tests presence, not the flag itself: a known false is still written as false.
    if (summary.important) {
        out["important"] = *summary.important;
    }
    out["hasAttachments"] = summary.has_attachments;
    if (summary.folder_name) {
        out["folderName"] = *summary.folder_name;
    }
    if (summary.labels) {
        out["labels"] = *summary.labels;
    }
}

// Fails on the first element that is not a string, so the caller gets either the whole list or an
// exception. An empty array gives an empty list.
std::vector<std::string> read_text_list(const json::Value& value) {
    if (!value.is_array()) {
        throw Error(json::invalid_type(value, "a sequence"));
    }
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) {
            throw Error(json::invalid_type(element, "a string"));
        }
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// JSON null is rejected like any other non-string; a field may be left out of the object form but
// not set to null.
std::string read_text(const json::Value& value) {
    if (!value.is_string()) {
        throw Error(json::invalid_type(value, "a string"));
    }
    return value.get<std::string>();
}

using DraftField = void (*)(DraftInput&, const json::Value&);

// The draft's fields in their field order, which is also the order of the array form.
constexpr std::array<std::pair<std::string_view, DraftField>, 5> k_draft_fields = {{
    {"to", [](DraftInput& d, const json::Value& v) { d.to = read_text_list(v); }},
    {"cc", [](DraftInput& d, const json::Value& v) { d.cc = read_text_list(v); }},
    {"bcc", [](DraftInput& d, const json::Value& v) { d.bcc = read_text_list(v); }},
    {"subject", [](DraftInput& d, const json::Value& v) { d.subject = read_text(v); }},
    {"bodyText", [](DraftInput& d, const json::Value& v) { d.body_text = read_text(v); }},
}};

}  // namespace

// Uses the first '<' and the first '>'. In "Help Desk" <a@b>, quotes included, they stand at 12
// and 16, so the address is the 16 - 12 - 1 = 3 characters from 13, and the name becomes Help
// Desk. Text after the '>' is dropped.
EmailAddress EmailAddress::parse(std::string_view text) {
    const std::size_t open = text.find('<');
    const std::size_t close = text.find('>');
    EmailAddress parsed;
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        // The order matters: outer spaces go first so that the quotes stand at the ends, and the
        // last trim removes spaces that were inside the quotes.
        const std::string_view name = trim_space(trim_quotes(trim_space(text.substr(0, open))));
        // A name of nothing but quotes and spaces is left absent, which keeps the rule that a
        // present name is never empty.
        if (!name.empty()) {
            parsed.name = std::string(name);
        }
        parsed.address = std::string(trim_space(text.substr(open + 1, close - open - 1)));
    } else {
        // Without a '<' followed by a '>', the whole trimmed text is the address, so blank text
        // gives an empty address.
        parsed.address = std::string(trim_space(text));
    }
    return parsed;
}

json::Ordered to_json(const EmailAddress& address) {
    json::Ordered out = json::Ordered::object();
    if (address.name) {
        out["name"] = *address.name;
    }
    out["address"] = address.address;
    return out;
}

json::Ordered to_json(const AttachmentSummary& attachment) {
    json::Ordered out = json::Ordered::object();
    out["localAttachmentId"] = attachment.local_attachment_id;
    out["filename"] = attachment.filename;
    out["sizeBytes"] = attachment.size_bytes;
    out["mimeType"] = attachment.mime_type;
    return out;
}

json::Ordered to_json(const MessageSummary& summary) {
    json::Ordered out = json::Ordered::object();
    write_summary(summary, out);
    return out;
}

json::Ordered to_json(const MessageDetail& detail) {
    json::Ordered out = json::Ordered::object();
    write_summary(detail.summary, out);
    out["bodyText"] = detail.body_text;
    out["bodyHtmlAvailable"] = detail.body_html_available;
    // The flag and the body are written independently, so a detail can report HTML as available
    // without carrying it.
    if (detail.body_html) {
        out["bodyHtml"] = *detail.body_html;
    }
    json::Ordered attachments = json::Ordered::array();
    for (const auto& attachment : detail.attachments) {
        attachments.push_back(to_json(attachment));
    }
    out["attachments"] = std::move(attachments);
    return out;
}

json::Ordered to_json(const DraftResult& result) {
    json::Ordered out = json::Ordered::object();
    out["localDraftId"] = result.local_draft_id;
    out["accountId"] = result.account_id;
    out["accountAlias"] = result.account_alias;
    out["subject"] = result.subject;
    if (result.open_in_provider_url) {
        out["openInProviderUrl"] = *result.open_in_provider_url;
    }
    return out;
}

// Missing fields keep their empty defaults in both forms. A reader that throws ends the call, so
// no half-filled draft gets out.
DraftInput read_draft_input(const json::Value& value) {
    DraftInput draft;
    if (value.is_object()) {
        // Members come in byte order of their names (bcc, bodyText, cc, subject, to),
        // so the first wrong value in that order is the one reported.
        for (const auto& [key, member_value] : value.items()) {
            // A key that matches no table entry is skipped without an error.
            for (const auto& [name, read] : k_draft_fields) {
                if (key == name) {
                    read(draft, member_value);
                }
            }
        }
        return draft;
    }
    if (value.is_array()) {
        // The smaller count bounds the index on both sides: an array of two fills to and cc and
        // leaves the rest empty, and one of six reads the first five.
        const std::size_t count = std::min(value.size(), k_draft_fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            k_draft_fields[i].second(draft, value[i]);
        }
        // Checked after the reads, so a wrong type among the first five elements is reported ahead
        // of the excess length.
        if (value.size() > k_draft_fields.size()) {
            throw Error(json::invalid_length(value.size(), "fewer elements in array"));
        }
        return draft;
    }
    throw Error(json::invalid_type(value, "struct DraftInput"));
}

}  // namespace corvale::types
