/*
 * Turns the parsed arguments into calls on the mail facade and prints the answers as plain text.
 * Subjects, addresses, file names and bodies pass through one helper that makes control characters
 * visible when the output is a terminal; ids and account aliases are printed directly. Facade
 * errors are not caught here and reach the caller.
 */
#include "cli/mail_commands.h"

#include <ostream>
#include <string>
#include <string_view>

#include "core/quillmark.h"
#include "types/message.h"
#include "types/search.h"

namespace corvale::cli {
namespace {

// A mail text as a terminal should get it: C0 and C1 control characters other than line feed
// and tab (an escape, a lone carriage return, ...) become visible stand-ins, so a message cannot
// drive the user's terminal. A carriage return ending a line stays, as it shows nothing.
std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // In "a\r\nb" the carriage return is kept; in "a\rb", or as the last byte of the text, no
        // line feed follows it and it is replaced.
        const bool line_end = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        // The picture's UTF-8 form is E2 90 and then 0x80 plus its number: an escape, 0x1B, gives
        // E2 90 9B (U+241B), and DEL gives E2 90 A1 (U+2421).
        if ((byte < 0x20 && byte != '\n' && byte != '\t' && !line_end) || byte == 0x7F) {
            // The control pictures U+2400 to U+241F, and U+2421 for DEL.
            const unsigned picture = byte == 0x7F ? 0x21 : byte;
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + picture);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a C1 control, U+0080 to U+009F
            // Skips the second byte of the pair, which would otherwise be copied alone after the
            // replacement.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// Output sent to a file or pipe keeps the original bytes.
std::string shown(const Context& context, std::string_view text) {
    return context.out_is_terminal ? terminal_safe(text) : std::string(text);
}

}  // namespace

void run_search(const Context& context, const Command& command) {
    const SearchArgs& args = command.search;
    types::MailSearchQuery query;
    // An empty query text counts as none given, so the search then rests on the other filters.
    if (args.query && !args.query->empty()) {
        query.query = args.query;
    }
    query.from = args.from;
    query.to = args.to;
    query.subject = args.subject;
    query.since = args.since;
    query.before = args.before;
    query.limit = args.limit;
    if (args.unread) {
        query.unread_only = true;
    }

    const types::SearchResults found = context.agent.search(args.account, query);
    // Printed even when accounts failed; their lines then follow on the error stream.
    if (found.results.empty()) {
        context.out << "(no results)\n";
    }
    for (const auto& message : found.results) {
        context.out << message.local_message_id << "  [" << message.account_alias << "]  "
                    << shown(context, message.subject) << "  ("
                    << shown(context, message.from.address) << ")\n";
    }
    // Pushes the results out before the first failure line, so the two keep their order when both
    // streams share one place.
    context.out.flush();
    for (const auto& failure : found.partial_failures) {
        context.err << "! " << failure.account_alias << ": " << failure.reason << "\n";
    }
}

void run_read(const Context& context, const Command& command) {
    // Fetched before anything is printed, so a failed fetch leaves no half-written header.
    const types::MessageDetail message = context.agent.get_message(command.read.local_message_id);
    context.out << "From:    " << shown(context, message.summary.from.address) << "\n";
    context.out << "Subject: " << shown(context, message.summary.subject) << "\n";
    context.out << "Date:    " << shown(context, message.summary.received_at) << "\n";
    context.out << "Account: " << message.summary.account_alias << "\n";
    if (!message.attachments.empty()) {
        context.out << "Attachments:\n";
        for (const auto& attachment : message.attachments) {
            context.out << "  - " << shown(context, attachment.filename) << " ("
                        << attachment.size_bytes << " bytes, "
                        << shown(context, attachment.mime_type) << ")\n";
        }
    }
    context.out << "\n" << shown(context, message.body_text) << "\n";
}

void run_draft_reply(const Context& context, const Command& command) {
    const DraftReplyArgs& args = command.draft_reply;
    const types::DraftResult draft =
        context.agent.create_draft_reply(args.local_message_id, args.body, args.reply_all);
    context.out << "Draft created: " << draft.local_draft_id << " \u2014 \""
                << shown(context, draft.subject) << "\"\n";
}

}  // namespace corvale::cli
